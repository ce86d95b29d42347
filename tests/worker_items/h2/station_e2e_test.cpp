// The whole station on the simulated bus: eight drives attached through the port manager and
// started at once run Copy files, Verify files and H2 with its closing format; the two fake
// drives among them, one of each kind, are failed and only they.
#include <gtest/gtest.h>

#include <chrono>

#include "device/storage.h"
#include "ports/ports.h"
#include "volume_station.h"
#include "tests/support/sim_port_devices.h"
#include "worker/worker_factory.h"

namespace kestrum::testing {
namespace {

// Plugs the drives in first, then takes the port manager through create, start, one command per
// port and stop, judging the run only by the rows the recorder collected. Each stage waits for the
// rows of the one before.
TEST(StationH2, EveryGoodDrivePassesAndEachFakeFails) {
  constexpr int kDrives = 8;
  VolumeStation station;
  RowRecorder ui;
  const std::string source = station.Folder() + "src/";
  WriteBytes(source + "a.txt", "station data");
  // Lies in a subfolder, and its length is no whole number of sectors: 70000 bytes are 136 sectors
  // of 512 and 368 bytes more.
  WriteBytes(source + "sub/b.bin", std::string(70000, 'b'));
  std::map<std::string, int> fakeByKey;
  for (int i = 0; i < kDrives; ++i) {
    sim::DriveDescription d = SmallDrive();
    if (i == 2 || i == 5) {
      d.faults.realSectors = 98304;   // 48 MiB of the 64 MiB claimed
      d.faults.fakeMode = i == 2 ? sim::FakeCapacityMode::Alias : sim::FakeCapacityMode::DropWrites;
    }
    const std::string key = station.Plug(d).key;
    if (i == 2 || i == 5) fakeByKey[key] = i;
  }
  SettingsRecord s = ItemsRecord({kItemCopyFiles, kItemVerifyFiles, kItemH2Test}, 0);
  // Both items get the same folder, so the files copied are the ones verified.
  SetFieldTextUtf8(s.copySourcePath, source);
  SetFieldTextUtf8(s.verifySourcePath, source);
  s.bins[0] = {32, 0x0000FF00};
  station.UseSettings(s);

  WorkerServices services{std::make_shared<I2CWorkerFactory>(station.Env()),
                          std::make_shared<SimDevices>(station.Station().Bus()), nullptr};
  std::unique_ptr<CPortManager> pm;
  ui.Run([&] { pm = CPortManager::Create(ui.Window(), 0, services); });
  ASSERT_NE(pm, nullptr);
  ui.Run([&] { ASSERT_EQ(pm->Start(ui.Window()), 1); });
  ASSERT_TRUE(WaitUntil([&] { return ui.Count("!adddisk") == kDrives; }, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        // With no ports yet this loop finds nothing to reject, so the count after it is what keeps
        // the wait from ending early.
        for (int port : ui.Ports()) {
          bool refreshed = false;
          for (const Row& r : ui.Rows(port)) refreshed |= r.command.rfind("Used: ", 0) == 0;
          if (!refreshed) return false;
        }
        return ui.Ports().size() == kDrives;
      },
      std::chrono::seconds(60)));
  // Taken once all eight ports have shown up, so the commands and the verdicts below go over the
  // same list.
  const std::vector<int> ports = ui.Ports();
  ui.Run([&] {
    for (int port : ports) EXPECT_GE(pm->Engine()->RunCommand(nullptr, 0, port), 0) << port;
  });
  // Passes and failures are summed, so a failing drive ends the wait just as a passing one does.
  ASSERT_TRUE(WaitUntil([&] { return ui.Count("!success") + ui.Count("!fail") == kDrives; },
                        std::chrono::seconds(240)));

  int passed = 0, failed = 0;
  for (int port : ports) {
    std::string verdict;
    bool h2Failed = false;
    for (const Row& r : ui.Rows(port)) {
      if (r.command == "!success" || r.command == "!fail") verdict = r.command;
      // The row must begin with "H2 " and contain "fail" in lower case; rows of the copy and
      // verify items do not set this flag.
      h2Failed |= r.command.rfind("H2 ", 0) == 0 && r.command.find("fail") != std::string::npos;
    }
    if (verdict == "!success") {
      ++passed;
      EXPECT_FALSE(h2Failed) << port;
      EXPECT_EQ(FinalRow(ui.Rows(port)).status, "Pass") << port;
    } else {
      ++failed;
      EXPECT_TRUE(h2Failed) << "port " << port << " failed elsewhere than in H2";
    }
  }
  EXPECT_EQ(passed, kDrives - 2);
  EXPECT_EQ(failed, 2);
  // The manager is stopped before it is destroyed, inside ui.Run like its creation and start,
  // while the recorder and station still exist.
  ui.Run([&] {
    pm->Stop(1);
    pm.reset();
  });
}

}  // namespace
}  // namespace kestrum::testing
