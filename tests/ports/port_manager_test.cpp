#include "ports/port_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "port_fakes.h"

namespace kestrum {
namespace {

using testing::FakeConfig;
using testing::FakeDevices;
using testing::FakeFactory;
using testing::FakeRules;
using testing::FakeUi;
using testing::Gate;
using testing::WaitUntil;

struct Ports : ::testing::Test {
  FakeUi ui;
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::shared_ptr<FakeRules> rules = std::make_shared<FakeRules>();
  std::unique_ptr<CPortManager> pm;

  void SetUp() override {
    ui.Run([&] { pm = CPortManager::Create(ui.Window(), 0, {factory, devices, rules}); });
    ASSERT_NE(pm, nullptr);
  }
  void TearDown() override {
    ui.Run([&] { pm.reset(); });
  }
  void Arrive(const std::string& path) {
    ui.Run([&] { pm->OnDiskArrival(path); });
  }
  void Remove(const std::string& path) {
    ui.Run([&] { pm->OnDiskRemoval(path); });
  }
  bool TableEmpty() {
    return WaitUntil([&] {
      size_t n = 1;
      ui.Run([&] { n = pm->DiskRecords().size(); });
      return n == 0;
    });
  }
  testing::FakeStats& stats() { return *factory->stats; }
};

TEST_F(Ports, ArrivalIsPlacedAnnouncedAndRefreshedAndARemovalInAnotherCaseEjectsIt) {
  Arrive("/SYS/Dev/A");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1, 0));
  ASSERT_TRUE(WaitUntil([&] { return stats().refreshes.load() == 1; }));
  EXPECT_EQ(stats().usbInfos.load(), 1);
  for (const auto& s : ui.All())
    if (s.command == "!adddisk") {
      EXPECT_EQ(s.status, "Preparing");
      EXPECT_EQ(s.number1, 1);
    }
  Remove("/sys/dev/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!eject", 1, 0));
  EXPECT_TRUE(WaitUntil([&] { return stats().alive.load() == 0; }));
  EXPECT_TRUE(TableEmpty());
}

TEST_F(Ports, SecondArrivalOfAPathWaitsAndIsAttachedAfterTheFirstsEject) {
  Arrive("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  Arrive("/d/a");
  std::vector<DiskRecord> records;
  ui.Run([&] { records = pm->DiskRecords(); });
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].state, kDiskWaiting);
  EXPECT_EQ(stats().created.load(), 1);
  Remove("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 2));
  EXPECT_EQ(stats().created.load(), 2);
  EXPECT_EQ(stats().alive.load(), 1);
  ui.Run([&] { records = pm->DiskRecords(); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, kDiskAttached);
}

TEST_F(Ports, RemovalsPostedBackToBackEachReachADifferentRecord) {
  Arrive("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  Arrive("/d/a");
  Arrive("/d/a");
  ui.Run([&] {
    for (int i = 0; i < 3; ++i) pm->OnDiskRemoval("/d/a");
  });
  EXPECT_TRUE(TableEmpty());
  EXPECT_TRUE(WaitUntil([&] { return stats().alive.load() == 0; }));
  const int added = ui.Count(WM_PORT_STATUS, "!adddisk");
  // Had two removals met one record, a waiting record would stay behind and block the path.
  Arrive("/d/a");
  EXPECT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", added + 1));
}

TEST_F(Ports, RemovalDuringTheAttachLeavesNoWorkerBehind) {
  FakeConfig slow;
  slow.openGate = std::make_shared<Gate>();
  factory->Configure("/d/a", slow);
  Arrive("/d/a");
  ASSERT_TRUE(WaitUntil([&] { return stats().created.load() == 1; }));
  Remove("/d/a");
  slow.openGate->Open();
  EXPECT_TRUE(TableEmpty());
  EXPECT_TRUE(WaitUntil([&] { return stats().alive.load() == 0; }));
  EXPECT_EQ(ui.Count(WM_PORT_STATUS, "!adddisk"), 0);
  factory->Configure("/d/a", {});
  Arrive("/d/a");
  EXPECT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
}

TEST_F(Ports, FailedAttachIsLoggedAndTheWaitingRecordIsAttached) {
  FakeConfig failing;
  failing.openResult = 0;
  failing.openGate = std::make_shared<Gate>();
  factory->Configure("/d/a", failing);
  Arrive("/d/a");
  ASSERT_TRUE(WaitUntil([&] { return stats().created.load() == 1; }));
  Arrive("/d/a");
  factory->Configure("/d/a", {});
  failing.openGate->Open();
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  std::vector<std::string> logs = ui.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find(", /d/a fail"), std::string::npos) << logs[0];
  EXPECT_EQ(logs[0].rfind("Add Disk ", 0), 0u) << logs[0];
}

TEST_F(Ports, AutoStartResultReachesTheMainWindowWithTheSamePortAndCode) {
  ASSERT_TRUE(PostThreadMessage(pm->ManagerThreadId(), WM_PM_AUTOSTART_RESULT, 5, -1));
  ASSERT_TRUE(ui.WaitCount(WM_PORT_RESULT, "", 1, 5));
  EXPECT_EQ(ui.All().back().lParam, -1);
  int queued = -2;
  ui.Run([&] { queued = pm->RequestAutoStart(9, 0); });  // no drive: time-out after one poll
  EXPECT_EQ(queued, 0);
  ASSERT_TRUE(ui.WaitCount(WM_PORT_RESULT, "", 1, 9));
  for (const auto& s : ui.All())
    if (s.message == WM_PORT_RESULT && s.port == 9) {
      EXPECT_EQ(s.lParam, 1);
    }
}

TEST_F(Ports, AutoStartRunsOnceTheDriveIsPlaced) {
  int queued = -2;
  ui.Run([&] { queued = pm->RequestAutoStart(0, 10); });
  ASSERT_EQ(queued, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Arrive("/d/a");
  EXPECT_TRUE(WaitUntil([&] { return stats().runs.load() == 1; }));
  EXPECT_EQ(ui.Count(WM_PORT_RESULT), 0);
}

TEST_F(Ports, FactoryDriverSwitchRemovesEveryRecord) {
  FakeConfig slow;
  slow.openGate = std::make_shared<Gate>();
  factory->Configure("/d/c", slow);
  Arrive("/d/a");
  Arrive("/d/b");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 2));
  Arrive("/d/a");  // waits behind the first
  Arrive("/d/c");  // its attach is still running
  ASSERT_TRUE(WaitUntil([&] { return stats().created.load() == 3; }));
  ui.Run([&] {
    pm->SetFactoryDriver(1);
    pm->RemoveAllDisks();
  });
  slow.openGate->Open();
  EXPECT_TRUE(TableEmpty());
  EXPECT_TRUE(WaitUntil([&] { return stats().alive.load() == 0; }));
  EXPECT_EQ(pm->Engine()->FactoryDriver(), 1);
}

TEST_F(Ports, RefreshOfAllPortsClearsEmptyRowsAndRefreshesTheDrives) {
  ui.Run([&] { pm->Engine()->SetPortCount(16); });
  rules->Set("/d/two", 2);
  rules->Set("/d/seven", 7);
  Arrive("/d/two");
  Arrive("/d/seven");
  ASSERT_TRUE(WaitUntil([&] { return stats().refreshes.load() == 2; }));
  int result = -2;
  ui.Run([&] { result = pm->Engine()->RunCommand(nullptr, kCmdRefresh, -1); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ui.Count(WM_PORT_STATUS, "!clear"), 14);
  EXPECT_EQ(ui.Count(WM_PORT_STATUS, "!clear", 2) + ui.Count(WM_PORT_STATUS, "!clear", 7), 0);
  EXPECT_TRUE(WaitUntil([&] { return stats().refreshes.load() == 4; }));
}

TEST_F(Ports, CommandForAnEmptyPortIsRefusedAndSendsNothing) {
  int result = 0;
  const size_t before = ui.All().size();
  ui.Run([&] { result = pm->Engine()->RunCommand(nullptr, kCmdRun, 3); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(ui.All().size(), before);
}

TEST_F(Ports, CreateImageHandsTheWhole540ByteRequestToTheWorker) {
  Arrive("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  ASSERT_TRUE(WaitUntil([&] { return stats().refreshes.load() == 1; }));
  int result = -2;
  ui.Run([&] { result = pm->CreateImage(0, 1, 2, 3, 4, "/tmp/a.img"); });
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(WaitUntil([&] { return stats().images.load() == 1; }));
  std::vector<uint8_t> block;
  {
    std::lock_guard lock(stats().mu);
    block = stats().lastImage;
  }
  ASSERT_EQ(block.size(), 540u);
  uint32_t fields[5];
  std::memcpy(fields, block.data(), sizeof fields);
  EXPECT_EQ(fields[0], 540u);
  EXPECT_EQ(fields[1], 2u);
  EXPECT_EQ(fields[2], 3u);
  EXPECT_EQ(fields[3], 4u);
  EXPECT_EQ(fields[4], 1u);
  EXPECT_EQ(ReadFixedTextUtf8(reinterpret_cast<const char16_t*>(block.data() + 20), 260),
            "/tmp/a.img");
  ui.Run([&] { result = pm->CreateImage(0, 1, 2, 3, 4, "/" + std::string(259, 'x')); });
  EXPECT_EQ(result, -1);  // would not fit the request: refused, never cut
}

TEST_F(Ports, OwnersDriveTakesItsSlotFromAGuestWhichMovesAndRefreshes) {
  for (int i = 0; i < 6; ++i) {
    Arrive("/d/g" + std::to_string(i));
    ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1, i));
  }
  ASSERT_TRUE(WaitUntil([&] { return stats().refreshes.load() == 6; }));
  rules->Set("/d/owner", 3);
  Arrive("/d/owner");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!newport", 1, 6));
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 2, 3));
  EXPECT_TRUE(WaitUntil([&] { return stats().refreshes.load() == 8; }));
  EXPECT_EQ(pm->Engine()->SlotMap().GetObject(3)->DevicePath(), "/d/owner");
  EXPECT_EQ(pm->Engine()->SlotMap().GetObject(6)->GetIndex(), 6);
}

// A drive pushed into a port whose row is still held (its removal not yet heard) waits for the
// row rather than being dropped; one pulled while it waits leaves no worker behind; a guest lent
// another row because its own was held moves there once it frees.
TEST_F(Ports, AttachesWaitForTheirRowAndGuestsGoHome) {
  pm->Engine()->SetPortCount(4);
  for (int i = 0; i < 4; ++i) {
    rules->Set("/d/old" + std::to_string(i), i);
    Arrive("/d/old" + std::to_string(i));
    ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1, i));
  }
  // Full: the fresh drive of port 2 and a drive with no port of its own both wait.
  rules->Set("/d/new2", 2);
  Arrive("/d/new2");
  Arrive("/d/stray");
  ASSERT_TRUE(WaitUntil([&] { return pm->Engine()->AwaitingCount() == 2; }));
  Remove("/d/stray");
  ASSERT_TRUE(WaitUntil([&] { return pm->Engine()->AwaitingCount() == 1 && stats().alive.load() == 5; }));
  // Its row frees: the fresh drive takes it as its owner.
  Remove("/d/old2");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 2, 2));
  EXPECT_EQ(pm->Engine()->SlotMap().GetObject(2)->DevicePath(), "/d/new2");
  EXPECT_TRUE(pm->Engine()->SlotMap().IsOwner(2));
  EXPECT_EQ(pm->Engine()->AwaitingCount(), 0);

  // Half-full: the fresh drive of port 1 arrives before the old one's removal and is lent row 3.
  Remove("/d/old3");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!eject", 1, 3));
  rules->Set("/d/new1", 1);
  Arrive("/d/new1");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 2, 3));
  EXPECT_EQ(pm->Engine()->SlotMap().GetObject(3)->DevicePath(), "/d/new1");
  Remove("/d/old1");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!newport", 1, 1));
  EXPECT_EQ(pm->Engine()->SlotMap().GetObject(1)->DevicePath(), "/d/new1");
  EXPECT_EQ(pm->Engine()->SlotMap().GetObject(1)->GetIndex(), 1);
  EXPECT_TRUE(pm->Engine()->SlotMap().IsOwner(1));
  EXPECT_EQ(pm->Engine()->SlotMap().GetObject(3), nullptr);
  EXPECT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!eject", 2, 3)) << "the row it left shows no drive";
  EXPECT_TRUE(WaitUntil([&] { return stats().alive.load() == 3; }));  // old0, new1, new2
  // The record goes when the manager thread hears the detach, which can come after the worker ends.
  size_t records = 0;
  EXPECT_TRUE(WaitUntil([&] {
    ui.Run([&] { records = pm->DiskRecords().size(); });
    return records == 3u;
  })) << records << " records";
}

TEST_F(Ports, PortInfoSendsTheWorkersLog) {
  FakeConfig config;
  config.log = "item 1 pass\r\n";
  factory->Configure("/d/a", config);
  Arrive("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  int result = -2;
  ui.Run([&] { result = pm->Engine()->SendPortInfo(0); });
  EXPECT_EQ(result, 0);
  ASSERT_EQ(ui.Count(WM_SHOW_LOG), 1);
  EXPECT_EQ(ui.All().back().text, "item 1 pass\r\n");
  ui.Run([&] { result = pm->Engine()->SendPortInfo(1); });
  EXPECT_EQ(result, -1);
}

TEST_F(Ports, SettingsChangedWithoutDrivesAreAppliedBeforeTheNextRun) {
  ui.Run([&] { EXPECT_EQ(pm->Engine()->ApplySettings(), 0); });
  EXPECT_TRUE(pm->Engine()->SettingsChanged());
  Arrive("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  ui.Run([&] { EXPECT_EQ(pm->Engine()->RunCommand(nullptr, kCmdRun, 0), 0); });
  EXPECT_EQ(stats().loads.load(), 1);
  EXPECT_FALSE(pm->Engine()->SettingsChanged());
  EXPECT_TRUE(WaitUntil([&] { return stats().runs.load() == 1; }));
}

TEST_F(Ports, RunQueuedBehindARefreshMeetsNoFreedWorkerWhenTheDriveGoes) {
  FakeConfig config;
  config.refreshGate = std::make_shared<Gate>();  // never opened: the eject's stop ends it
  factory->Configure("/d/a", config);
  Arrive("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  ASSERT_TRUE(WaitUntil([&] { return stats().refreshes.load() == 1; }));
  ui.Run([&] { EXPECT_EQ(pm->Engine()->RunCommand(nullptr, kCmdRun, 0), 0); });
  Remove("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!eject", 1, 0));
  EXPECT_TRUE(WaitUntil([&] { return stats().alive.load() == 0; }));
  EXPECT_EQ(stats().runs.load(), 0);
  EXPECT_EQ(stats().opOnDestroyed.load(), 0);
}

// A command that never stops (a worker stuck for good) does not hold its eject for ever: the drive
// is let go after the wait, the diary says why, and the worker ends with its command.
TEST_F(Ports, EjectOfAWorkerThatDoesNotStopEndsAfterItsWait) {
  FakeConfig config;
  config.runGate = std::make_shared<Gate>();
  config.honourStop = false;
  factory->Configure("/d/a", config);
  pm->Engine()->SetEjectWaitMs(200);
  Arrive("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  ui.Run([&] { EXPECT_EQ(pm->Engine()->RunCommand(nullptr, kCmdRun, 0), 0); });
  ASSERT_TRUE(WaitUntil([&] { return stats().runs.load() == 1; }));
  Remove("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!eject", 1, 0));
  EXPECT_TRUE(TableEmpty());
  bool said = false;
  for (const auto& line : ui.Logs()) said = said || line.find("did not stop") != std::string::npos;
  EXPECT_TRUE(said);
  EXPECT_EQ(stats().alive.load(), 1) << "the worker still runs its command";
  config.runGate->Open();
  EXPECT_TRUE(WaitUntil([&] { return stats().alive.load() == 0; }));
}

// An eject frees its row at once, before its worker's command has stopped: the drive pushed
// into the same port takes that row while the pulled one's command still runs.
TEST_F(Ports, AnEjectFreesItsRowBeforeItsWorkersCommandStops) {
  FakeConfig stuck;
  stuck.runGate = std::make_shared<Gate>();
  stuck.honourStop = false;
  factory->Configure("/d/a", stuck);
  pm->Engine()->SetEjectWaitMs(120000);  // ends with the gate, long before
  Arrive("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1, 0));
  ui.Run([&] { EXPECT_EQ(pm->Engine()->RunCommand(nullptr, kCmdRun, 0), 0); });
  ASSERT_TRUE(WaitUntil([&] { return stats().runs.load() == 1; }));
  Remove("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!eject", 1, 0)) << "the row waited for the command";
  Arrive("/d/b");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 2, 0)) << "the fresh drive waited for the eject";
  EXPECT_EQ(stats().alive.load(), 2) << "the pulled drive's command still runs";
  EXPECT_EQ(pm->Engine()->SlotMap().GetObject(0)->DevicePath(), "/d/b");
  EXPECT_EQ(pm->Engine()->SlotMap().GetObject(1), nullptr);
  stuck.runGate->Open();
  EXPECT_TRUE(WaitUntil([&] { return stats().alive.load() == 1; }));
  EXPECT_EQ(ui.Count(WM_PORT_STATUS, "!eject"), 1) << "the old worker's end touches no row";
}

// Stop and a restart (a lock-type or device-count change, a port-lock reset) let the device
// command in progress finish, so a volume write is never cut between its steps; only an eject
// (the drive is gone) cancels it.
TEST_F(Ports, OnlyAnEjectCancelsTheDeviceCommandInProgress) {
  struct Case {
    const char* name;
    bool restart;  // else Stop
  } cases[] = {{"stop", false}, {"restart", true}};
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConfig config;
    config.runOnDevice = true;
    config.deviceGate = std::make_shared<Gate>();
    factory->Configure("/d/a", config);
    Arrive("/d/a");
    ASSERT_TRUE(WaitUntil([&] { return pm->Engine()->SlotMap().GetObject(0) != nullptr; }));
    ui.Run([&] { EXPECT_EQ(pm->Engine()->RunCommand(nullptr, kCmdRun, 0), 0); });
    ++runs;
    ASSERT_TRUE(WaitUntil([&] { return stats().deviceCommands.load() == runs; }));
    const int stops = stats().stopRequests.load();
    if (c.restart) {
      std::thread restart([&] { ui.Run([&] { EXPECT_EQ(pm->Restart(), 1); }); });
      ASSERT_TRUE(WaitUntil([&] { return stats().stopRequests.load() > stops; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(stats().runsEnded.load(), runs - 1) << "the restart cut the command";
      config.deviceGate->Open();
      restart.join();
    } else {
      ui.Run([&] { EXPECT_EQ(pm->Engine()->RunCommand(nullptr, kCmdStop, 0), 0); });
      ASSERT_TRUE(WaitUntil([&] { return stats().stopRequests.load() > stops; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(stats().runsEnded.load(), runs - 1) << "Stop cut the command";
      config.deviceGate->Open();
    }
    ASSERT_TRUE(WaitUntil([&] { return stats().runsEnded.load() == runs; }));
    EXPECT_EQ(stats().answeredCommands.load(), runs);
    EXPECT_EQ(stats().cancelledCommands.load(), 0);
    Remove("/d/a");
    ASSERT_TRUE(WaitUntil([&] { return stats().alive.load() == 0; }));
    ASSERT_TRUE(TableEmpty());
  }
  // An eject: the drive is gone, and the command ends at once.
  FakeConfig config;
  config.runOnDevice = true;
  config.deviceGate = std::make_shared<Gate>();
  factory->Configure("/d/a", config);
  pm->Engine()->SetEjectWaitMs(120000);
  Arrive("/d/a");
  ASSERT_TRUE(WaitUntil([&] { return pm->Engine()->SlotMap().GetObject(0) != nullptr; }));
  ui.Run([&] { EXPECT_EQ(pm->Engine()->RunCommand(nullptr, kCmdRun, 0), 0); });
  ASSERT_TRUE(WaitUntil([&] { return stats().deviceCommands.load() == runs + 1; }));
  Remove("/d/a");
  ASSERT_TRUE(WaitUntil([&] { return stats().alive.load() == 0; }));
  EXPECT_EQ(stats().cancelledCommands.load(), 1);
  for (const auto& line : ui.Logs()) EXPECT_EQ(line.find("did not stop"), std::string::npos) << line;
}

// A drive the rules lend a row says why in its row and in the log the operator always sees; the
// reason follows a guest that its row's owner moves; a refused drive is named as well.
TEST_F(Ports, GuestsAndRefusedDrivesSayWhy) {
  rules->SetReason("/d/guest", "its hub has 7 ports");
  Arrive("/d/guest");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1, 0));
  auto guestRows = [&](int port) {
    int n = 0;
    for (const auto& seen : ui.All())
      n += seen.message == WM_PORT_STATUS && seen.port == port && seen.status == "Guest row: its hub has 7 ports";
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return guestRows(0) == 1; }));
  auto notices = [&](const std::string& has) {
    int n = 0;
    for (const auto& seen : ui.All())
      n += seen.message == WM_PM_LOG && seen.port == static_cast<int>(kPmLogNotice) &&
           seen.text.find(has) != std::string::npos;
    return n;
  };
  EXPECT_EQ(notices("/d/guest: guest row 1, its hub has 7 ports"), 1);

  rules->Set("/d/owner", 0);
  Arrive("/d/owner");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!newport", 1, 1));
  EXPECT_TRUE(WaitUntil([&] { return guestRows(1) == 1; }));
  EXPECT_EQ(ui.Count(WM_PORT_STATUS, "!clear", 0), 1) << "the owner's row drops the guest's text";
  EXPECT_EQ(notices("/d/owner"), 0) << "a drive in its own row is no notice";

  rules->Set("/d/refused", kSlotRefused);
  rules->SetReason("/d/refused", "no free hub group is left for its hub block x:4");
  Arrive("/d/refused");
  EXPECT_TRUE(WaitUntil([&] { return notices("/d/refused: refused, no free hub group") == 1; }));
  EXPECT_TRUE(WaitUntil([&] {
    size_t n = 0;
    ui.Run([&] { n = pm->DiskRecords().size(); });
    return n == 2;
  })) << "the refused drive's record is dropped";
  EXPECT_EQ(pm->Engine()->SlotMap().FindByPath("/d/refused"), -1);
}

// Workers report to their rows synchronously while the user-interface thread, in its handler,
// looks at the slot map and a worker's log: nothing may hold a lock across those reports.
TEST_F(Ports, WorkersReportWhileTheUserInterfaceThreadReadsTheSlotMap) {
  for (int i = 0; i < 8; ++i) {
    FakeConfig config;
    config.reportOnRefresh = true;
    factory->Configure("/d/" + std::to_string(i), config);
  }
  std::atomic<int> looked{0};
  ui.OnStatus([&](const testing::Seen& s) {
    if (s.command != "refreshed") return;
    std::shared_ptr<CPortEngine> engine = pm->Engine();
    for (int slot = 0; slot < 48; ++slot) engine->SlotMap().GetObject(slot);
    engine->SendPortInfo(s.port);
    ++looked;
  });
  ui.Run([&] {
    for (int i = 0; i < 8; ++i) pm->OnDiskArrival("/d/" + std::to_string(i));
  });
  ASSERT_TRUE(WaitUntil([&] { return looked.load() == 8; }));
  // A refresh that meets a worker still finishing its first one is dropped, so ask again until
  // each has answered a second time; a lock held across the reports would stall this for good.
  EXPECT_TRUE(WaitUntil([&] {
    if (looked.load() >= 16) return true;
    ui.Run([&] { EXPECT_EQ(pm->Engine()->RunCommand(nullptr, kCmdRefresh, -1), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return looked.load() >= 16;
  }, 30000));
  ui.OnStatus(nullptr);
}

// The old worker is asked to stop and waited for off the user-interface thread; the new engine
// attaches the drives present only once the old workers have let their devices go.
TEST_F(Ports, RestartDoesNotWaitForABusyWorkerOnTheUserInterfaceThread) {
  FakeConfig busy;
  busy.runGate = std::make_shared<Gate>();
  busy.honourStop = false;
  factory->Configure("/d/a", busy);
  Arrive("/d/a");
  ASSERT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  ASSERT_TRUE(WaitUntil([&] { return stats().refreshes.load() == 1; }));
  ui.Run([&] { EXPECT_EQ(pm->Engine()->RunCommand(nullptr, kCmdRun, 0), 0); });
  ASSERT_TRUE(WaitUntil([&] { return stats().runs.load() == 1; }));
  devices->SetPresent({"/d/b"});
  int restarted = -1;
  ui.Run([&] { restarted = pm->Restart(); });
  EXPECT_EQ(restarted, 1);
  EXPECT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!ejectall", 1, 0));
  EXPECT_EQ(stats().alive.load(), 1);  // still running its command, not killed
  EXPECT_EQ(stats().created.load(), 1);
  busy.runGate->Open();
  EXPECT_TRUE(WaitUntil([&] { return stats().destroyed.load() == 1; }));
  EXPECT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 2));
  EXPECT_EQ(stats().runsEnded.load(), 1);
}

// The port-manager thread is blocked sending to the user-interface thread while that thread stops
// it: the stop keeps serving the send and returns.
TEST_F(Ports, StopWhileTheManagerThreadSendsToTheUserInterfaceThread) {
  ui.Run([&] {
    pm->OnDiskArrival("/d/a");
    EXPECT_TRUE(WaitUntil([&] { return stats().usbInfos.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pm->Stop(1);
  });
  EXPECT_EQ(ui.Count(WM_PORT_STATUS, "!adddisk"), 1);
  EXPECT_EQ(stats().alive.load(), 0);
  EXPECT_EQ(pm->Engine(), nullptr);
}

// Stop on another thread (as at shutdown) while the user-interface thread cannot answer: the
// manager thread, stuck in its "!adddisk" send, is left behind after the bounded wait and still
// finds its disk table when the send returns.
TEST_F(Ports, StopOnAnotherThreadOutlastsAManagerThreadStuckInASend) {
  auto release = std::make_shared<Gate>();
  std::thread busyUi([&] {
    ui.Run([&] {
      pm->OnDiskArrival("/d/a");
      release->Wait();
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return stats().usbInfos.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pm->Stop(1);
  EXPECT_EQ(stats().alive.load(), 0);
  EXPECT_EQ(ui.Count(WM_PORT_STATUS, "!adddisk"), 0);
  release->Open();
  busyUi.join();
  EXPECT_TRUE(ui.WaitCount(WM_PORT_STATUS, "!adddisk", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the left thread end
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// The dialogs' questions to a drive: answered from the pool, refused while the worker runs a
// command, and while the answer is being made no command starts on the worker.
TEST_F(Ports, IdleOnlyWorkIsRefusedWhileACommandRunsAndHoldsOffTheNextOne) {
  FakeConfig config;
  config.runGate = std::make_shared<Gate>();
  config.capacityMb = 7600;
  factory->Configure("/d/a", config);
  Arrive("/d/a");
  ASSERT_TRUE(WaitUntil([&] { return stats().refreshes.load() == 1; }));
  auto engine = pm->Engine();
  std::atomic<int> status{-2};
  std::atomic<bool> gotWorker{false};
  ASSERT_TRUE(engine->QueueOnIdleWorker(0, [&](CEnObject* w, int s) {
    gotWorker = w != nullptr;
    status = s;
  }));
  ASSERT_TRUE(WaitUntil([&] { return status.load() != -2; }));
  EXPECT_EQ(status.load(), 0);
  EXPECT_TRUE(gotWorker.load());

  // While a run holds the worker, the work is refused as busy.
  ui.Run([&] { EXPECT_EQ(engine->RunCommand(nullptr, kCmdRun, 0), 0); });
  ASSERT_TRUE(WaitUntil([&] { return stats().runs.load() == 1; }));
  status = -2;
  ASSERT_TRUE(engine->QueueOnIdleWorker(0, [&](CEnObject* w, int s) {
    gotWorker = w != nullptr;
    status = s;
  }));
  ASSERT_TRUE(WaitUntil([&] { return status.load() != -2; }));
  EXPECT_EQ(status.load(), 1);
  EXPECT_FALSE(gotWorker.load());
  config.runGate->Open();
  ASSERT_TRUE(WaitUntil([&] { return stats().runsEnded.load() == 1; }));

  // Work in progress holds off a run: the run waits for it and never overlaps it.
  Gate inside, release;
  std::atomic<bool> done{false};
  ASSERT_TRUE(engine->QueueOnIdleWorker(0, [&](CEnObject*, int) {
    inside.Open();
    release.Wait([] { return false; });
    done = true;
  }));
  ASSERT_TRUE(inside.Wait([] { return false; }));
  ui.Run([&] { EXPECT_EQ(engine->RunCommand(nullptr, kCmdRun, 0), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stats().runs.load(), 1);  // queued, waiting for the work
  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return stats().runsEnded.load() == 2; }));
  EXPECT_TRUE(done.load());
  EXPECT_EQ(stats().overlapSeen.load(), 0);

  // An empty slot says so; the capacity query answers from the pool.
  status = -2;
  ASSERT_TRUE(engine->QueueOnIdleWorker(5, [&](CEnObject*, int s) { status = s; }));
  ASSERT_TRUE(WaitUntil([&] { return status.load() != -2; }));
  EXPECT_EQ(status.load(), -1);
  std::atomic<int64_t> mb{-2};
  ASSERT_TRUE(engine->QueueCapacityQuery([&](int64_t v) { mb = v; }));
  ASSERT_TRUE(WaitUntil([&] { return mb.load() != -2; }));
  EXPECT_EQ(mb.load(), 7600);
  Remove("/d/a");
  ASSERT_TRUE(WaitUntil([&] { return stats().alive.load() == 0; }));
  mb = -2;
  ASSERT_TRUE(engine->QueueCapacityQuery([&](int64_t v) { mb = v; }));
  ASSERT_TRUE(WaitUntil([&] { return mb.load() != -2; }));
  EXPECT_EQ(mb.load(), -1);  // no drive
}

}  // namespace
}  // namespace kestrum
