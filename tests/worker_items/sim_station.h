// Simulated drives on a simulated bus with station workers over them, a window that records every
// row the workers report, and a small volume kept in sector 0 of each drive (label, cluster
// counts) that stands in for the volume engine. Shared by the item tests and the benchmark, so
// it needs no test framework: set-up failures throw.
#pragma once

#include <stdexcept>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worker/port_status.h"
#include "platform/app_env.h"
#include "platform/msg.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "sim/bus.h"
#include "sim/controller/emulated_controller.h"
#include "worker/i2c_object.h"

namespace kestrum::testing {

// A fresh folder whose path has no upper-case letter: the port side keys device paths without
// regard to case, so the simulated sysfs tree inside it must not depend on case.
// No folder is a fault of the run: an empty path would put the station in the working folder.
inline std::string MakeTempDir(const char* tag) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  if (base.string().find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
    throw std::runtime_error("the temporary folder " + base.string() + " has upper-case letters");
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string tmpl = (base / (std::string(tag) + "-XXXXXX")).string();
    const char* d = ::mkdtemp(tmpl.data());
    if (!d) throw std::runtime_error("no folder can be made in " + base.string());
    const std::string dir(d);
    if (dir.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) return dir + "/";
    ::rmdir(d);
  }
  throw std::runtime_error("no lower-case folder name found in " + base.string());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One row report as the window received it.
struct Row {
  std::string rowText, command, status;
  int32_t textColor = 0, backColor = 0, number1 = 0, number2 = 0;
  std::array<int32_t, 17> cells{};
};

// A message window on a thread of its own, pumping until it goes (the user-interface thread of
// the port side, as far as the workers can tell).
class WindowThread {
 public:
  explicit WindowThread(WindowProc proc) {
    thread_ = std::thread([this, proc = std::move(proc)] {
      window_ = CreateMessageWindow(proc);
      ready_.store(true);
      while (!stop_.load()) {
        WaitMessage(20);
        DrainQueue();
      }
      DestroyWindow(window_);
      DestroyThreadQueue();
    });
    while (!ready_.load()) std::this_thread::yield();
  }
  ~WindowThread() {
    stop_.store(true);
    thread_.join();
  }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;
  HWND Window() const { return window_; }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
  HWND window_ = nullptr;
};

// A window on its own thread that keeps every report, by port.
class RowRecorder {
 public:
  static constexpr UINT kRunOnThread = WM_USER + 77;
  HWND Window() const { return window_.Window(); }
  // Runs fn on the window's thread (the user-interface thread of the port side) and waits.
  void Run(std::function<void()> fn) {
    SendMessage(Window(), kRunOnThread, 0, 0, std::make_shared<std::function<void()>>(std::move(fn)));
  }
  // Rows of every port whose command is the given word.
  int Count(const std::string& command) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [port, rows] : rows_)
      for (const Row& r : rows) n += r.command == command;
    return n;
  }
  std::vector<int> Ports() {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& [port, rows] : rows_) out.push_back(port);
    return out;
  }
  std::vector<Row> Rows(int port) {
    std::lock_guard lock(mutex_);
    return rows_[port];
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    rows_.clear();
  }
  // The texts of column 15 (command) and 16 (status) in order, one "command|status" per row.
  std::vector<std::string> Lines(int port) {
    std::vector<std::string> out;
    for (const Row& r : Rows(port)) out.push_back(r.command + "|" + r.status);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<Row>> rows_;
  std::vector<std::string> managerLog_;
  // Last, so that it stops before what its handler fills goes.
  WindowThread window_{[this](HWND, UINT m, WPARAM w, LPARAM, const Payload& p) -> LRESULT {
    if (m == kRunOnThread && p) {
      (*static_cast<std::function<void()>*>(p.get()))();
      return 0;
    }
    if (m == WM_PM_LOG && p) {
      std::lock_guard lock(mutex_);
      managerLog_.push_back(*static_cast<const std::string*>(p.get()));
      return 0;
    }
    if (m != WM_PORT_STATUS || !p) return 0;
    const auto& r = *static_cast<const PortStatusRecord*>(p.get());
    Row row;
    row.rowText = ReadFixedTextUtf8(r.rowText, 260);
    row.command = ReadFixedTextUtf8(r.command, 260);
    row.status = ReadFixedTextUtf8(r.statusText, 1040);
    row.textColor = r.textColor;
    row.backColor = r.backColor;
    row.number1 = r.number1;
    row.number2 = r.number2;
    std::memcpy(row.cells.data(), r.cellColors, sizeof r.cellColors);
    std::lock_guard lock(mutex_);
    rows_[static_cast<int>(static_cast<intptr_t>(w))].push_back(row);
    return 0;
  }};

 public:
  // What the port manager logged (WM_PM_LOG).
  std::vector<std::string> ManagerLog() {
    std::lock_guard lock(mutex_);
    return managerLog_;
  }
};

// The stand-in volume: sector 0 holds "KSTVOL01", the label (32 bytes, UTF-8) and the counts.
struct SectorVolumeLayout {
  static constexpr std::size_t kMagic = 0, kLabel = 8, kSpc = 40, kBps = 44, kFree = 48, kTotal = 52;
};

inline std::vector<uint8_t> MakeVolumeSector(const std::string& label, uint32_t spc, uint32_t freeClusters,
                                             uint32_t totalClusters) {
  std::vector<uint8_t> s(512, 0);
  std::memcpy(&s[0], "KSTVOL01", 8);
  std::memcpy(&s[SectorVolumeLayout::kLabel], label.data(), std::min<std::size_t>(label.size(), 32));
  const uint32_t bps = 512;
  std::memcpy(&s[SectorVolumeLayout::kSpc], &spc, 4);
  std::memcpy(&s[SectorVolumeLayout::kBps], &bps, 4);
  std::memcpy(&s[SectorVolumeLayout::kFree], &freeClusters, 4);
  std::memcpy(&s[SectorVolumeLayout::kTotal], &totalClusters, 4);
  return s;
}

class SectorVolume : public OwnVolume {
 public:
  explicit SectorVolume(const SectorIo& io) : io_(io) {}
  bool Load() { return io_.read(0, 1, sector_) == 1 && std::memcmp(sector_.data(), "KSTVOL01", 8) == 0; }
  int GetDiskFreeSpace(uint32_t* spc, uint32_t* bps, uint32_t* freeClusters, uint32_t* total) override {
    std::memcpy(spc, &sector_[SectorVolumeLayout::kSpc], 4);
    std::memcpy(bps, &sector_[SectorVolumeLayout::kBps], 4);
    std::memcpy(freeClusters, &sector_[SectorVolumeLayout::kFree], 4);
    std::memcpy(total, &sector_[SectorVolumeLayout::kTotal], 4);
    return 1;
  }
  int GetVolumeInformation(std::string* label, std::string* fsName) override {
    const char* l = reinterpret_cast<const char*>(&sector_[SectorVolumeLayout::kLabel]);
    *label = std::string(l, strnlen(l, 32));
    *fsName = "FAT32";
    return 1;
  }
  int SetVolumeLabel(const std::string& label) override {
    std::memset(&sector_[SectorVolumeLayout::kLabel], 0, 32);
    std::memcpy(&sector_[SectorVolumeLayout::kLabel], label.data(), std::min<std::size_t>(label.size(), 11));
    return io_.write(0, 1, sector_);
  }
  int DeleteTree(const std::function<bool()>& stop) override {
    if (stop()) return 0;
    std::memcpy(&sector_[SectorVolumeLayout::kFree], &sector_[SectorVolumeLayout::kTotal], 4);
    return io_.write(0, 1, sector_);
  }

 private:
  SectorIo io_;
  std::vector<uint8_t> sector_ = std::vector<uint8_t>(512);
};

inline OwnVolumeOpener SectorVolumeOpener() {
  return [](const SectorIo& io) -> std::unique_ptr<OwnVolume> {
    auto v = std::make_unique<SectorVolume>(io);
    if (!v->Load()) return nullptr;
    return v;
  };
}

// Settings every test starts from: the fresh record with the given items in order, modify mode.
inline SettingsRecord ItemsRecord(std::initializer_list<uint16_t> items, uint8_t runMode = 0) {
  SettingsRecord r = MakeFreshRecord();
  int i = 0;
  for (uint16_t id : items) r.testOrder[i++] = kTestOrderEnabled | id;
  r.runMode = runMode;
  r.newVid = 0x1234;
  r.newPid = 0xABCD;
  r.writeProtect = 0;
  SetFieldTextUtf8(r.scsiVendor, "ACME");
  SetFieldTextUtf8(r.scsiProduct, "Stick 64");
  SetFieldTextUtf8(r.usbVendor, "Acme Corp");
  SetFieldTextUtf8(r.usbProduct, "Acme Stick");
  std::memcpy(r.bcdText, "2.10", 5);
  SetFieldTextUtf8(r.fwVersion, "1.0.3.2");
  SetFieldTextUtf8(r.volumeLabel, "KESTRUMDISK");
  r.ledFreqIndex = 3;
  r.snMode = 2;
  r.snCharset = 0;
  SetFieldTextUtf8(r.snHeader, "KS");
  SetFieldTextUtf8(r.snValue, "000100");
  // 64 MiB drives: 7.0 to 70.0 MB of total capacity in MB; nothing used.
  r.capTotalUnit = 1;
  r.capTotalMin = 60;
  r.capTotalMax = 70;
  r.capUsedUnit = 0;
  r.capUsed = 0;
  return r;
}

// A station folder with the controller code files and Default.cfg, simulated drives on a bus,
// and the worker environment over them.
class ItemStation {
 public:
  ItemStation() : folder_(MakeTempDir("kestrum-items")), bus_(folder_ + "bus/") {
    WriteBytes(folder_ + "code/8563/code.bin", std::string(6000, '\x5A'));
    WriteBytes(folder_ + "code/8463/code.bin", std::string(4000, '\x3C'));
    SetAppFolder(folder_);
    WorkerSettings::Instance().ForgetCommittedSerialProgress();
    root_ = bus_.AddController(0x1e2d, 8);
    auto env = std::make_shared<I2CWorkerEnv>();
    env->roots = bus_.Roots();
    env->nodeOpener = &bus_.Opener();
    env->openVolume = SectorVolumeOpener();
    env->stationFolder = folder_;
    env->readyRetryDelayMs = 1;
    env_ = env;
  }
  ~ItemStation() {
    drives_.clear();
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  const std::string& Folder() const { return folder_; }
  sim::SimBus& Bus() { return bus_; }
  std::shared_ptr<const I2CWorkerEnv> Env() const { return env_; }

  // Writes the record as Default.cfg and makes it the workers' copy.
  void UseSettings(const SettingsRecord& r) {
    WriteBytes(folder_ + "Default.cfg", std::string(reinterpret_cast<const char*>(&r), sizeof r));
    WorkerSettings::Instance().Set(r);
  }

  struct Drive {
    sim::DriveId id = 0;
    std::shared_ptr<sim::EmulatedController> controller;
    std::string key;
  };
  // Plugs a drive (a hub of 8 ports on the root hub per 8 drives) with its volume in sector 0.
  Drive& Plug(sim::DriveDescription d, bool withVolume = true) {
    const int n = static_cast<int>(drives_.size());
    if (n % 8 == 0) hubs_.push_back(bus_.AddHub(root_, n / 8 + 1, 8));
    const sim::HubId hub = hubs_.back();
    if (d.serial == "0123456789AB") d.serial = "SIM" + std::to_string(1000 + n);
    Drive drive;
    drive.id = bus_.Plug(hub, n % 8 + 1, sim::DriveSpecFor(d));
    if (drive.id <= 0) throw std::runtime_error("the simulated bus refused a drive");
    drive.controller = sim::AttachController(*bus_.Target(drive.id), d);
    drive.key = bus_.Keys(drive.id).at(0);
    if (withVolume) {
      // 64 MiB: 16384 clusters of 8 sectors, all free.
      const auto sector = MakeVolumeSector("OLDLABEL", 8, d.capacitySectors / 8, d.capacitySectors / 8);
      if (!bus_.Target(drive.id)->GetMedium()->Write(0, sector))
        throw std::runtime_error("the volume sector could not be written");
    }
    drives_.push_back(drive);
    return drives_.back();
  }
  Drive& At(int i) { return drives_.at(static_cast<std::size_t>(i)); }

  std::unique_ptr<CI2CObject> Worker(int i, HWND window) {
    auto w = std::make_unique<CI2CObject>(At(i).key, window, false, env_);
    w->SetIndex(i);
    return w;
  }

 private:
  std::string folder_;
  sim::SimBus bus_;
  sim::HubId root_ = 0;
  std::vector<sim::HubId> hubs_;
  std::vector<Drive> drives_;
  std::shared_ptr<const I2CWorkerEnv> env_;
};

inline sim::DriveDescription SmallDrive() {
  sim::DriveDescription d;
  d.model = sim::ControllerModel::Vell;
  d.capacitySectors = 131072;  // 64 MiB
  return d;
}

// The row that ends a run: the last one before "!stoptime".
inline Row FinalRow(const std::vector<Row>& rows) {
  for (std::size_t i = rows.size(); i-- > 0;)
    if (rows[i].command == "!stoptime" && i > 0) return rows[i - 1];
  return {};
}

}  // namespace kestrum::testing

namespace kestrum::testing {

// One command's worth of rows and the run's verdict as "!success" / "!fail" carried it.
struct RunOutcome {
  int32_t result = -2;
  std::vector<Row> rows;
  std::string verdict;   // "!success" or "!fail"
  std::string code;      // "0x%02X"
  std::string log;
  bool Has(const std::string& text) const {
    for (const Row& r : rows)
      if (r.command == text || r.status == text) return true;
    return false;
  }
  Row Final() const { return FinalRow(rows); }
  std::string Dump() const {
    std::string out;
    for (const Row& r : rows) out += "  [" + r.command + "] [" + r.status + "]\n";
    return out + log;
  }
};

// Opens a worker for drive i, runs the items once and collects its rows.
inline RunOutcome RunDrive(ItemStation& station, RowRecorder& recorder, int i) {
  auto worker = station.Worker(i, recorder.Window());
  RunOutcome out;
  const size_t before = recorder.Rows(i).size();
  if (worker->Open() != 1) return out;
  out.result = worker->Run();
  const auto all = recorder.Rows(i);
  out.rows.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  for (const Row& r : out.rows) {
    if (r.command == "!success" || r.command == "!fail") {
      out.verdict = r.command;
      out.code = r.status;
    }
  }
  out.log = Utf16ToUtf8(worker->LogSnapshot());
  return out;
}

}  // namespace kestrum::testing
