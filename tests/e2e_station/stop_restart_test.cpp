// The whole station, its drives formatting with every command slowed down, meets the operator's
// Stop All, a lock-type change, a port-lock reset or a device-count change part way through the
// Format. Each drive ends with a volume that fsck calls clean: the format finished before its run
// ended or its worker was destroyed.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "app/main_window.h"
#include "app/sim_station.h"
#include "fs/format/child_process.h"
#include "ports/port_lock.h"
#include "ports/port_manager.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "sim/controller/emulated_controller.h"
#include "tests/support/controller_code.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

constexpr int kDrives = 4;
constexpr uint32_t kDriveMb = 64;

enum class Action { kStopAll, kLockType, kReset, kDeviceCount };

struct RestartCase {
  const char* name;
  Action action;
  int atWrite;  // drive 0's sector write that the action follows
};

const std::string kLabel = "STOPTEST";

bool IsSectorWrite(const sim::Cdb& c) { return c[0] == 0xF1 && c[15] == 0xAC && c[14] == 1; }

class StopRestartE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("e2e_stop_restart_test"); }
  void SetUp() override {
    folder_ = ::testing::TempDir() + "/e2e_stop_restart_" + std::to_string(::getpid());
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  void TearDown() override {
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  static QMessageBox* Box(MainWindow& w, const char* name) {
    for (auto* b : w.findChildren<QMessageBox*>(name))
      if (b->isVisible()) return b;
    return nullptr;
  }

  // The drive's volume, behind its MBR when sector 0 holds one, copied into a sparse image and
  // handed to fsck.fat -n.
  std::string CheckVolume(sim::Medium& m, const std::string& image) {
    std::vector<uint8_t> s0(512);
    if (!m.Read(0, s0)) return "sector 0 cannot be read";
    uint64_t start = 0;
    if (s0[510] == 0x55 && s0[511] == 0xAA && s0[0] != 0xEB && s0[450] != 0)
      start = s0[454] | (s0[455] << 8) | (s0[456] << 16) | (uint64_t{s0[457]} << 24);
    std::vector<uint8_t> boot(512);
    if (!m.Read(start, boot)) return "the boot sector cannot be read";
    // The label this format writes: the volume is the new one, not the drive's old one.
    if (std::search(boot.begin(), boot.end(), kLabel.begin(), kLabel.end()) == boot.end()) return "an old volume";
    const uint64_t total = uint64_t{kDriveMb} * 2048;
    const int out = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (out < 0 || ::ftruncate(out, static_cast<off_t>((total - start) * 512)) != 0) return "no image";
    std::vector<uint8_t> buf(1 << 20);
    const int in = m.Fd();
    for (off_t at = static_cast<off_t>(start * 512), end = static_cast<off_t>(total * 512); at < end;) {
      const off_t data = ::lseek(in, at, SEEK_DATA);
      if (data < 0 || data >= end) break;
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0 || hole > end) hole = end;
      for (off_t p = data; p < hole;) {
        const auto n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
        if (::pread(in, buf.data(), n, p) != static_cast<ssize_t>(n) ||
            ::pwrite(out, buf.data(), n, p - static_cast<off_t>(start * 512)) != static_cast<ssize_t>(n)) {
          ::close(out);
          return "copy failed";
        }
        p += static_cast<off_t>(n);
      }
      at = hole;
    }
    ::close(out);
    const ChildResult r =
        RunChild({"/usr/sbin/fsck.fat", "-n", image}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, 60000);
    std::filesystem::remove(image);
    return r.exited && r.exitCode == 0 ? "" : "fsck: " + r.output;
  }

  std::string folder_;
};

TEST_F(StopRestartE2e, EveryDriveKeepsACleanVolumeWhateverEndsItsFormat) {
  const RestartCase cases[] = {
      {"Stop All at the zeroed boot sector", Action::kStopAll, 1},
      {"Stop All in the middle", Action::kStopAll, 6},
      {"lock type at the zeroed boot sector", Action::kLockType, 1},
      {"lock type in the middle", Action::kLockType, 6},
      {"Reset in the middle", Action::kReset, 6},
      {"device count in the middle", Action::kDeviceCount, 6},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string station = folder_ + "/" + std::to_string(&c - cases) + "/";
    SetAppFolder(station);
    testing::WriteControllerCode();
    SettingsRecord r = MakeFreshRecord();
    r.testOrder[0] = kTestOrderEnabled | kItemFormat;
    r.fatFormat = 1;
    r.itemEnabled[kItemSetVolume] = 1;
    SetFieldTextUtf8(r.volumeLabel, "STOPTEST");
    std::string error;
    ASSERT_EQ(SaveSettings(r, SerialMerge::kOperatorEdit, &error), 0) << error;

    SimStation sim(station + "sim", kDrives);
    sim.SetDriveSizeMb(kDriveMb);
    StationOptions options;
    options.languageOverride = kLangEnglish;
    UseSimulatedBus(options, sim.Bus());
    MainWindow w(std::move(options));
    ASSERT_NE(w.PortManager(), nullptr);
    sim.PlugAll();
    const std::vector<sim::DriveId> drives = sim.Bus().Drives();
    ASSERT_EQ(static_cast<int>(drives.size()), kDrives);
    auto rowsFilled = [&] {
      int n = 0;
      for (int row = 0; row < w.Rows().PortCount(); ++row)
        n += w.Rows().Present(row) && !w.Rows().Row(row).cells[12].empty();
      return n;
    };
    ASSERT_TRUE(PumpUntil([&] { return rowsFilled() == kDrives; })) << rowsFilled();

    // Every command of every drive takes 2 ms; drive 0's writes are counted for the action.
    std::atomic<int> writes{0};
    for (const sim::DriveId id : drives) {
      sim.Bus().Target(id)->AddFault(sim::FaultRule::Latency(std::chrono::milliseconds(2)));
    }
    sim.Bus().Target(drives[0])->AddFault(sim::FaultRule::Latency(std::chrono::microseconds(0)).When([&](const sim::Cdb& cdb) {
      writes += IsSectorWrite(cdb);
      return false;
    }));
    w.StartAll();
    ASSERT_TRUE(PumpUntil([&] { return writes.load() >= c.atWrite; }, 60000));
    const auto actedAt = std::chrono::steady_clock::now();
    switch (c.action) {
      case Action::kStopAll: w.StopAll(); break;
      case Action::kLockType: w.SelectLockType(kLockSortingBoard); break;
      case Action::kReset: w.ResetLocks(); break;
      case Action::kDeviceCount: w.SelectDeviceCount(1); break;
    }
    if (c.action != Action::kStopAll) {
      // The runs are asked about first; the operator goes on.
      ASSERT_TRUE(PumpUntil([&] { return Box(w, "lockRestartQuestion") != nullptr || !w.LockRestartPending(); }));
      if (QMessageBox* box = Box(w, "lockRestartQuestion")) box->button(QMessageBox::Yes)->click();
      ASSERT_TRUE(PumpUntil([&] { return !w.LockRestartPending(); }, 60000));
    }
    // Idle everywhere: the drives' rows are back (after a restart the new workers wait for the
    // old ones to be gone) and no worker runs.
    auto engine = [&] { return w.PortManager()->Engine(); };
    ASSERT_TRUE(PumpUntil([&] {
      int idle = 0;
      for (int row = 0; row < engine()->SlotCount(); ++row) {
        WorkerPtr worker = engine()->SlotMap().GetObject(row);
        int working = 1;
        if (worker && worker->With([&](CEnObject& o) { working = o.GetWorking(); }) && working == 0) ++idle;
      }
      return idle == kDrives;
    }, 60000));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - actedAt).count();
    std::printf("%s: idle again %.0f ms after it (drive 0 at write %d)\n", c.name, ms, c.atWrite);
    EXPECT_LT(ms, 10000.0);
    w.Shutdown();
    for (int k = 0; k < kDrives; ++k) {
      auto target = sim.Bus().Target(drives[static_cast<size_t>(k)]);
      target->ClearFaults();
      const std::string verdict = CheckVolume(*target->GetMedium(), station + "drive.img");
      EXPECT_EQ(verdict, "") << "drive " << k;
    }
  }
}

}  // namespace
}  // namespace kestrum
