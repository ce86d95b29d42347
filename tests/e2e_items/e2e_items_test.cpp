// The station on the simulated bus: 16 drives attached through the port manager, every port
// started at once, each row ends with its bin and "Pass" except the drive with a fault.
#include <gtest/gtest.h>

#include <chrono>

#include "ports/ports.h"
#include "device/storage.h"
#include "items_fixture.h"
#include "tests/support/sim_port_devices.h"
#include "worker/worker_factory.h"

namespace kestrum::testing {
namespace {

// Runs sixteen drives in parallel and checks both the rows shown and the state left in the
// simulated controllers. One drive refuses a command; its failure must stay its own, with the
// other fifteen passing.
TEST(StationItems, SixteenDrivesRunAtOnce) {
  constexpr int kDrives = 16;
  constexpr int kFaulty = 11;
  ItemStation station;
  RowRecorder ui;
  for (int i = 0; i < kDrives; ++i) {
    sim::DriveDescription d = SmallDrive();
    // The refused command makes the Vid/Pid item fail, which the row checks below look for.
    if (i == kFaulty) d.faults.commands.push_back({sim::CommandFaultKind::Refuse, true, 0xD1, 0});
    station.Plug(d);
  }
  SettingsRecord s = ItemsRecord({kItemVidPid, kItemWriteProtect, kItemScsiStrings, kItemUsbStrings, kItemBcd,
                                  kItemSerialNumber, kItemLedFreq, kItemSetVolume, kItemFwVersion,
                                  kItemCheckCapacity},
                                 0);
  // A low minimum capacity, so the passing drives land in the first bin and their last row starts
  // with "Bin1".
  s.bins[0] = {32, 0x0000FF00};
  station.UseSettings(s);

  WorkerServices services{std::make_shared<I2CWorkerFactory>(station.Env()),
                          std::make_shared<SimDevices>(station.Bus()), nullptr};
  std::unique_ptr<CPortManager> pm;
  ui.Run([&] { pm = CPortManager::Create(ui.Window(), 0, services); });
  ASSERT_NE(pm, nullptr);
  ui.Run([&] { ASSERT_EQ(pm->Start(ui.Window()), 1); });
  ASSERT_TRUE(WaitUntil([&] { return ui.Count("!adddisk") == kDrives; }, std::chrono::seconds(60)))
      << ui.Count("!adddisk") << " " << ::testing::PrintToString(ui.ManagerLog());
  // Each attach ends with its refresh row; wait until every port has shown its capacity.
  ASSERT_TRUE(WaitUntil([&] {
    for (int port : ui.Ports()) {
      bool refreshed = false;
      for (const Row& r : ui.Rows(port)) refreshed |= r.command.rfind("Used: ", 0) == 0;
      if (!refreshed) return false;
    }
    // With no ports recorded yet the loop above finds nothing to reject, so the count is what
    // keeps the wait from ending early.
    return ui.Ports().size() == kDrives;
  }));

  const std::vector<int> ports = ui.Ports();
  // The runs are started in one go, before any result is awaited, so they overlap.
  ui.Run([&] {
    for (int port : ports) EXPECT_GE(pm->Engine()->RunCommand(nullptr, 0, port), 0) << port;
  });
  ASSERT_TRUE(WaitUntil([&] { return ui.Count("!success") + ui.Count("!fail") == kDrives; }));

  int passed = 0, failed = 0;
  // kFaulty is a plug index, not a port number, so verdicts are counted here and the failing port
  // is recognised by its rows.
  for (int port : ports) {
    const std::vector<Row> rows = ui.Rows(port);
    std::string verdict;
    for (const Row& r : rows)
      if (r.command == "!success" || r.command == "!fail") verdict = r.command;
    if (verdict == "!success") {
      ++passed;
      const Row last = FinalRow(rows);
      EXPECT_EQ(last.command.rfind("Bin1, Used: ", 0), 0u) << "port " << port << ": " << last.command;
      EXPECT_EQ(last.status, "Pass") << port;
      EXPECT_EQ(last.textColor, kColorGreen) << port;
    } else {
      ++failed;
      bool vidFail = false, redFail = false;
      for (const Row& r : rows) {
        vidFail |= r.command == "Modify Vid/Pid fail";
        redFail |= r.status == "Fail" && r.textColor == kColorRed;
      }
      EXPECT_TRUE(vidFail) << port;
      EXPECT_TRUE(redFail) << port;
    }
  }
  EXPECT_EQ(passed, kDrives - 1);
  EXPECT_EQ(failed, 1);
  std::set<std::string> serials;
  for (int i = 0; i < kDrives; ++i) {
    const auto& c = *station.At(i).controller;
    if (i == kFaulty) {
      // The refused change left the drive with the Vid it came with.
      EXPECT_EQ(c.Vid(), 0x1F3A);
      continue;
    }
    EXPECT_EQ(c.Vid(), 0x1234) << i;
    EXPECT_EQ(c.UsbProduct(), "Acme Stick") << i;
    // insert() reports false for a repeated value, so two drives given the same serial number by
    // parallel workers would fail here.
    EXPECT_TRUE(serials.insert(c.SerialNumber()).second) << c.SerialNumber();
  }
  // Stopped and released through ui.Run, as it was created, and before the locals it works with go
  // out of scope.
  ui.Run([&] {
    pm->Stop(1);
    pm.reset();
  });
}

}  // namespace
}  // namespace kestrum::testing
