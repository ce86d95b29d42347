// Drives on the simulated bus with workers over them: a station folder with the controller code
// files, a user-interface thread whose message window records every row report, and a small
// test volume that the worker opens through its own vendor sector reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "worker/port_status.h"
#include "device/storage.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/msg.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "sim/bus.h"
#include "sim/controller/emulated_controller.h"
#include "worker/i2c_object.h"

namespace kestrum::testing {

// One row report copied out of its message on the user-interface thread, so a test can read it
// after the payload is gone. A default Row, with empty texts and zeros, stands for no report.
struct Row {
  UINT message = 0;
  // The index the worker was given; a worker without one reports -1.
  int port = 0;
  std::string command, status;
  int32_t textColor = 0, backColor = 0, number1 = 0, number2 = 0;
  std::vector<char16_t> usbInfo;
  std::array<int32_t, 17> cellColors{};
};

// Asks every 5 ms until the condition holds or ms have passed; the result is the condition's, so
// callers can assert on it.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asked once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return done();
}

// The user-interface thread and its window: records the rows, runs closures.
class RowWindow {
 public:
  // Proc casts this message's payload to a std::function without a check, so it has to be sent
  // through Run.
  static constexpr UINT kRunOnUi = WM_USER + 7001;

  RowWindow() {
    Event ready(true, false);
    thread_ = std::thread([this, &ready] {
      window_ = CreateMessageWindow(
          [this](HWND, UINT m, WPARAM w, LPARAM l, const Payload& p) { return Proc(m, w, l, p); });
      // window_ is set before this and not changed afterwards, so Window() needs no lock once the
      // constructor has returned.
      ready.Set();
      Msg msg;
      while (GetMessage(msg)) DispatchMessage(msg);
      // The window and the queue are taken down on the thread that made them, after its loop has
      // ended.
      DestroyWindow(window_);
      DestroyThreadQueue();
    });
    ready.Wait();
  }
  ~RowWindow() {
    // The quit has to be posted from the window's own thread to end that thread's loop, so it goes
    // through Run; the join then waits for the clean-up.
    Run([] { PostQuitMessage(0); });
    thread_.join();
  }
  HWND Window() const { return window_; }
  // Callers capture locals by reference and read the results on the next line, so this relies on
  // SendMessage returning after fn has run.
  void Run(std::function<void()> fn) {
    SendMessage(window_, kRunOnUi, 0, 0, std::make_shared<std::function<void()>>(std::move(fn)));
  }
  // Called on the user-interface thread for every other message.
  void OnMessage(std::function<void(UINT, WPARAM, LPARAM, const Payload&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // -100 asks for the rows of all ports, because -1 is a port that rows really carry. The result
  // is a copy, so the caller can walk it while workers go on reporting.
  std::vector<Row> Rows(int port = -100) {
    std::lock_guard lock(mu_);
    std::vector<Row> out;
    for (const Row& r : rows_)
      if (port == -100 || r.port == port) out.push_back(r);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    rows_.clear();
  }
  // Rows takes mu_, which is not recursive, so it must not be held here.
  int Count(const std::string& command, int port = -100) {
    int n = 0;
    for (const Row& r : Rows(port))
      if (r.command == command) ++n;
    return n;
  }

 private:
  LRESULT Proc(UINT m, WPARAM w, LPARAM l, const Payload& p) {
    // Handled before any lock is taken, so the closure may itself call Rows or Clear.
    if (m == kRunOnUi) {
      (*static_cast<std::function<void()>*>(p.get()))();
      return 0;
    }
    if (m == WM_PORT_STATUS && p) {
      const auto* rec = static_cast<const PortStatusRecord*>(p.get());
      Row r;
      r.message = m;
      // The way through intptr_t brings a port of -1 back as -1 from the unsigned WPARAM.
      r.port = static_cast<int>(static_cast<intptr_t>(w));
      r.command = ReadFixedTextUtf8(rec->command, 260);
      r.status = ReadFixedTextUtf8(rec->statusText, 1040);
      r.textColor = rec->textColor;
      r.backColor = rec->backColor;
      r.number1 = rec->number1;
      r.number2 = rec->number2;
      // Eight units are kept, enough for a list of four LUNs and the zeros after it.
      r.usbInfo.assign(rec->usbInfo, rec->usbInfo + 8);
      std::copy(std::begin(rec->cellColors), std::end(rec->cellColors), r.cellColors.begin());
      std::lock_guard lock(mu_);
      rows_.push_back(r);
      return 0;
    }
    std::function<void(UINT, WPARAM, LPARAM, const Payload&)> hook;
    {
      // The hook is copied out under the lock and called without it, so it may use this window's
      // methods, even OnMessage.
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook(m, w, l, p);
    return 0;
  }

  // Started in the constructor's body, when the members below it already exist; its window
  // procedure uses them.
  std::thread thread_;
  HWND window_ = nullptr;
  std::mutex mu_;
  std::vector<Row> rows_;
  std::function<void(UINT, WPARAM, LPARAM, const Payload&)> hook_;
};

// The test volume: sector 0 holds "KESTVOL1", then sectors per cluster, total and free clusters
// (u32 little-endian), a 16-byte label and an 8-byte file-system name. Anything else, or a
// failed read, is no volume.
struct TestVolumeLayout {
  uint32_t sectorsPerCluster = 8;
  uint32_t totalClusters = 0;
  uint32_t freeClusters = 0;
  std::string label = "KESTRUM";
  std::string fsName = "FAT32";
};

// Answers from the layout read when the volume was opened; a later write to sector 0 shows after
// the next open.
class TestVolume : public OwnVolume {
 public:
  explicit TestVolume(TestVolumeLayout layout) : layout_(std::move(layout)) {}
  int GetDiskFreeSpace(uint32_t* spc, uint32_t* bps, uint32_t* freeC, uint32_t* totalC) override {
    *spc = layout_.sectorsPerCluster;
    *bps = 512;
    *freeC = layout_.freeClusters;
    *totalC = layout_.totalClusters;
    return 1;
  }
  int GetVolumeInformation(std::string* label, std::string* fsName) override {
    *label = layout_.label;
    *fsName = layout_.fsName;
    return 1;
  }

 private:
  TestVolumeLayout layout_;
};

// The counterpart of OpenTestVolume. A text shorter than its field is followed by zeros, a longer
// one is cut and fills the field without a terminator.
inline std::vector<uint8_t> TestVolumeSector(const TestVolumeLayout& v) {
  std::vector<uint8_t> s(512, 0);
  std::memcpy(s.data(), "KESTVOL1", 8);
  auto put = [&](std::size_t at, uint32_t x) { std::memcpy(&s[at], &x, 4); };
  put(8, v.sectorsPerCluster);
  put(12, v.totalClusters);
  put(16, v.freeClusters);
  std::memcpy(&s[20], v.label.data(), std::min<std::size_t>(16, v.label.size()));
  std::memcpy(&s[36], v.fsName.data(), std::min<std::size_t>(8, v.fsName.size()));
  return s;
}

inline std::unique_ptr<OwnVolume> OpenTestVolume(const SectorIo& io) {
  std::vector<uint8_t> s(512);
  if (!io.read(0, 1, s) || std::memcmp(s.data(), "KESTVOL1", 8) != 0) return nullptr;
  TestVolumeLayout v;
  auto get = [&](std::size_t at) {
    uint32_t x;
    std::memcpy(&x, &s[at], 4);
    return x;
  };
  v.sectorsPerCluster = get(8);
  v.totalClusters = get(12);
  v.freeClusters = get(16);
  // strnlen stops at the field's end, as a label of 16 bytes has no terminator.
  v.label.assign(reinterpret_cast<const char*>(&s[20]), strnlen(reinterpret_cast<const char*>(&s[20]), 16));
  v.fsName.assign(reinterpret_cast<const char*>(&s[36]), strnlen(reinterpret_cast<const char*>(&s[36]), 8));
  return std::make_unique<TestVolume>(v);
}

// A fresh folder whose name has no capital letters: the port manager compares device paths
// without case, as drive paths were on the original platform.
inline std::string MakeStationDir(const char* name) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string dir = (std::filesystem::temp_directory_path() / name).string() + "-";
    for (int i = 0; i < 8; ++i) dir.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36]);
    if (mkdir(dir.c_str(), 0700) == 0) return dir + "/";
  }
  return {};
}

inline void WriteBytes(const std::string& path, std::size_t n, uint8_t seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::vector<char> v(n);
  // Byte i is seed + 7i modulo 256: seed 1 gives 1, 8, 15. Different seeds make files that can be
  // told apart.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>(seed + i * 7);
  std::ofstream(path, std::ios::binary).write(v.data(), static_cast<std::streamsize>(n));
}

// A file that cannot be read gives an empty text, which a caller's search or size check then
// reports.
inline std::string ReadText(const std::string& path) {
  const auto bytes = ReadWholeFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

struct PluggedDrive {
  sim::DriveId id = 0;
  std::shared_ptr<sim::EmulatedController> controller;
  std::string key;
};

class WorkerBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    station_ = MakeStationDir("kestrum-worker");
    ASSERT_FALSE(station_.empty());
    WriteBytes(station_ + "code/8563/code.bin", 6000, 1);
    WriteBytes(station_ + "code/8463/code.bin", 4000, 2);
    SetAppFolder(station_);
    SettingsRecord record = MakeFreshRecord();
    // These settings belong to the process, so a fresh record keeps one test's edits out of the
    // next.
    WorkerSettings::Instance().Set(record);
    bus_ = std::make_unique<sim::SimBus>(station_ + "bus/");
    root_ = bus_->AddController(0x1e2d, 12);
    env_ = std::make_shared<I2CWorkerEnv>();
    env_->roots = bus_->Roots();
    // A plain pointer into bus_: no worker may open a device after TearDown has dropped the bus.
    env_->nodeOpener = &bus_->Opener();
    env_->openVolume = OpenTestVolume;
    env_->stationFolder = station_;
    env_->readyRetryDelayMs = 1;
  }
  void TearDown() override {
    // The bus goes before the folder that holds its tree.
    bus_.reset();
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(station_, ec);
  }

  // The controller is attached to the plugged target and answers for it. When plugging fails, the
  // result has no controller and an empty key.
  PluggedDrive Plug(const sim::DriveDescription& d, int port) {
    PluggedDrive p;
    p.id = bus_->Plug(root_, port, sim::DriveSpecFor(d));
    EXPECT_GT(p.id, 0);
    if (p.id <= 0) return p;
    p.controller = sim::AttachController(*bus_->Target(p.id), d);
    p.key = bus_->Keys(p.id).at(0);
    return p;
  }
  std::unique_ptr<CI2CObject> MakeWorker(const std::string& key) {
    return std::make_unique<CI2CObject>(key, ui_.Window(), false, env_);
  }
  // Writes the test volume through the worker's own channel (the worker must be open).
  static void Format(CI2CObject& w, const TestVolumeLayout& v) {
    // A failed assertion leaves Format only; the calling test goes on.
    ASSERT_NE(w.Channel(), nullptr);
    ASSERT_EQ(w.Channel()->VendorWriteSectors(0, 1, TestVolumeSector(v)), 1);
  }
  // Edits a copy and sets it whole, so a snapshot taken earlier keeps its values.
  void SetSettings(const std::function<void(SettingsRecord&)>& edit) {
    SettingsRecord r = *WorkerSettings::Instance().Snapshot();
    edit(r);
    WorkerSettings::Instance().Set(r);
  }

  std::string station_;
  std::unique_ptr<sim::SimBus> bus_;
  sim::HubId root_ = 0;
  std::shared_ptr<I2CWorkerEnv> env_;
  RowWindow ui_;
};

}  // namespace kestrum::testing
