// The port-lock controls of the window (offscreen): a lock-type change during a run asks and "no"
// leaves the run going; the restart never holds up the event loop; LoadMP_bin resolves the whole
// file first, so a bad one leaves LockPort.ini byte for byte; Reset comes back after its restart;
// a device-count change drops the lock type with the learned positions and shows the default.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/lock_port_file.h"
#include "app/main_window.h"
#include "device/events.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "ports/port_lock.h"
#include "ports/port_manager.h"
#include "tests/support/qt_pump.h"
#include "tests/ports/lock_fakes.h"
#include "tests/ports/port_fakes.h"

namespace kestrum {
namespace {

using kestrum::testing::FakeConfig;
using kestrum::testing::FakeDevices;
using kestrum::testing::FakeFactory;
using kestrum::testing::FakeUsbTree;
using kestrum::testing::Gate;

using testing::PumpUntil;

// Runs the event loop for the whole time given, with no early end. It serves the checks that
// something does not happen, where PumpUntil would have no condition to wait for.
void Pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::string Slurp(const std::string& path) {
  auto data = ReadWholeFile(path);
  return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

// The drives present, counting the starts of the port manager (each start lists them once).
class CountingDevices final : public PortDeviceAccess {
 public:
  // Shared so that a test can still change which drives are present after the window has been
  // given the devices.
  std::shared_ptr<FakeDevices> inner = std::make_shared<FakeDevices>();
  std::atomic<int> starts{0};
  std::vector<std::string> ListStorageDevices() override {
    ++starts;
    return inner->ListStorageDevices();
  }
  // Passed on without counting: only a listing stands for a start.
  bool ProbeOpen(const std::string& path, bool useLibusb) override { return inner->ProbeOpen(path, useLibusb); }
};

// Fixture that runs a real MainWindow and a real PortLock on a LockPort.ini in a temporary folder,
// with drives, workers and the USB tree faked. Tests watch three things: the file, the count from
// Starts(), and the factory's run statistics.
class LockControlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::EnsureQtApplication("app_lock_gui_tests"); }
  void SetUp() override { SetAppFolder(dir_.Path()); }
  void TearDown() override { SetAppFolder(""); }

  std::string LockPortPath() const { return dir_.Path() + "/LockPort.ini"; }

  StationOptions Options() {
    StationOptions o;
    o.languageOverride = kLangEnglish;
    o.deviceEvents = &events_;
    // Each call makes a new PortLock on the same file, while the factory and the devices are the
    // fixture's own, so their counters carry on over a restart. The lambda holds the fixture's
    // address; the windows are locals of the test bodies and so end before it.
    o.makeServices = [this] {
      auto s = std::make_unique<WorkerServices>();
      s->factory = factory_;
      s->devices = devices_;
      s->slotRules = std::make_shared<PortLock>(LockPortPath(), tree_.Factory());
      return s;
    };
    return o;
  }
  // A drive arrives and its worker starts a run that lasts until it is stopped.
  void AttachRunningDrive(MainWindow& w, const std::string& key, bool honourStop = true) {
    // The gate has to be configured before the arrival is published, because the worker made for
    // this key takes its behaviour from the factory. With honourStop false a stop request does not
    // end the run, and the test must open runGate_ itself.
    FakeConfig busy;
    busy.runGate = runGate_;
    busy.honourStop = honourStop;
    factory_->Configure(key, busy);
    devices_->inner->SetPresent({key});
    device::DeviceEvent e;
    e.kind = device::DeviceEventKind::Arrival;
    e.subsystem = "scsi";
    e.key = key;
    events_.Publish(e);
    // The arrival is handled as the event loop turns, so the slot is known only after pumping;
    // FindByPath gives a negative number until then.
    ASSERT_TRUE(PumpUntil([&] { return w.PortManager()->Engine()->SlotMap().FindByPath(key) >= 0; }));
    const int port = w.PortManager()->Engine()->SlotMap().FindByPath(key);
    // The command is sent again on each turn until it returns 0, since a slot can be mapped before
    // its worker takes commands.
    ASSERT_TRUE(PumpUntil([&] { return w.PortManager()->Engine()->RunCommand(nullptr, kCmdRun, port) == 0; }));
    // Waits for the run itself and not just the accepted command, so that a later runsEnded count
    // speaks of a run that had really begun.
    ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runs.load() >= 1; }));
  }
  // findChildren also returns boxes that are closed but not yet deleted, so only a visible one
  // counts as being asked.
  static QMessageBox* Box(MainWindow& w, const char* name) {
    for (auto* b : w.findChildren<QMessageBox*>(name))
      if (b->isVisible()) return b;
    return nullptr;
  }
  // Waits for the box to close as well as to open; otherwise a second question of the same name
  // could be mistaken for the one just answered.
  static void Answer(MainWindow& w, const char* name, QMessageBox::StandardButton button) {
    ASSERT_TRUE(PumpUntil([&] { return Box(w, name) != nullptr; }));
    Box(w, name)->button(button)->click();
    ASSERT_TRUE(PumpUntil([&] { return Box(w, name) == nullptr; }));
  }

  testing::TempDir dir_;
  FakeUsbTree tree_;
  device::DeviceEventHub events_;
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::shared_ptr<CountingDevices> devices_ = std::make_shared<CountingDevices>();
  int Starts() const { return devices_->starts.load(); }
  // Stays closed unless a test opens it, which keeps a started run going for as long as the test
  // needs.
  std::shared_ptr<Gate> runGate_ = std::make_shared<Gate>();
};

TEST_F(LockControlsTest, LockTypeChangeDuringARunAsksAndNoLeavesTheRunGoing) {
  MainWindow w(Options());
  ASSERT_NE(w.PortManager(), nullptr);
  AttachRunningDrive(w, "/sys/devices/fake/host1/target1:0:0/1:0:0:0");
  auto* combo = w.findChild<QComboBox*>("lockType");
  auto* loadMpBin = w.findChild<QPushButton*>("loadMpBin");
  // Starting the window has already listed the drives, so the later checks compare with this count
  // and not with zero.
  const int before = Starts();

  w.SelectLockType(kLockSortingBoard);
  Answer(w, "lockRestartQuestion", QMessageBox::No);
  // Gives a wrongly started restart 200 ms to show itself before the counts are read.
  Pump(200);
  EXPECT_EQ(factory_->stats->runsEnded.load(), 0);  // the run goes on
  EXPECT_EQ(factory_->stats->alive.load(), 1);
  EXPECT_EQ(Starts(), before);  // no restart
  // The file had no lock type before, and "No" must not write one; the combo box therefore goes
  // back to kLockHub, the type in force.
  EXPECT_FALSE(IniFile(LockPortPath()).HasKey("LockType", "LockType"));
  EXPECT_EQ(combo->currentIndex(), kLockHub);
  // This window is never shown, so isVisible() would be false for each of its children. isHidden()
  // tells whether the button itself was hidden.
  EXPECT_TRUE(loadMpBin->isHidden());
  EXPECT_TRUE(combo->isEnabled());

  // "Yes": the run is stopped, then the port manager starts again with the new type.
  w.SelectLockType(kLockSortingBoard);
  Answer(w, "lockRestartQuestion", QMessageBox::Yes);
  ASSERT_TRUE(PumpUntil([&] { return !w.LockRestartPending(); }));
  // The gate was not opened: this run ended because it honoured the stop request.
  EXPECT_EQ(factory_->stats->runsEnded.load(), 1);
  EXPECT_EQ(Starts(), before + 1);
  EXPECT_EQ(IniFile(LockPortPath()).GetInt("LockType", "LockType", -1), kLockSortingBoard);
  EXPECT_EQ(combo->currentIndex(), kLockSortingBoard);
  EXPECT_FALSE(loadMpBin->isHidden());
  w.Shutdown();
}

TEST_F(LockControlsTest, TheRestartWaitsForTheRunWithoutHoldingTheEventLoop) {
  MainWindow w(Options());
  ASSERT_NE(w.PortManager(), nullptr);
  // A run that takes its time to notice the stop request.
  AttachRunningDrive(w, "/sys/devices/fake/host1/target1:0:0/1:0:0:0", false);
  const int before = Starts();
  w.SelectLockType(kLockCustomOrder);
  Answer(w, "lockRestartQuestion", QMessageBox::Yes);
  EXPECT_TRUE(w.LockRestartPending());
  // Meanwhile reports from worker threads are still applied.
  std::atomic<bool> sent{false};
  // Reports from a second thread as a worker would, while the restart is still waiting for the
  // run.
  std::thread reporter([&] {
    PortStatusRecord r = MakePortStatusRecord("");
    WriteFixedTextUtf8(r.statusText, std::size(r.statusText), "Working");
    PostPortStatus(w.Hwnd(), 5, r);
    sent = true;
  });
  // Pumps until the report is sent and joins only then, so the event loop keeps turning while the
  // thread is posting.
  EXPECT_TRUE(PumpUntil([&] { return sent.load(); }));
  reporter.join();
  // Cell 16 holds the status text. Its change shows that the window's thread was free to apply the
  // report.
  EXPECT_EQ(w.Rows().Row(5).cells[16], "Working");
  EXPECT_TRUE(w.LockRestartPending());
  EXPECT_EQ(Starts(), before);
  // The combo box stays disabled while a restart is pending, so no second lock type can be chosen
  // in between.
  EXPECT_FALSE(w.findChild<QComboBox*>("lockType")->isEnabled());
  runGate_->Open();  // the run ends: the restart follows
  ASSERT_TRUE(PumpUntil([&] { return !w.LockRestartPending(); }));
  EXPECT_EQ(Starts(), before + 1);
  EXPECT_EQ(IniFile(LockPortPath()).GetInt("LockType", "LockType", -1), kLockCustomOrder);
  w.Shutdown();
}

TEST_F(LockControlsTest, TheStoredLockTypeChosenAgainRestartsNothing) {
  // Written before the window is made, so that the window starts with this type as its current
  // one.
  ASSERT_TRUE(IniFile(LockPortPath()).WriteInt("LockType", "LockType", kLockAutoMachine));
  MainWindow w(Options());
  const int before = Starts();
  const std::string text = Slurp(LockPortPath());
  w.SelectLockType(kLockAutoMachine);
  // Checked without pumping: choosing the stored type leaves nothing to wait for, neither a
  // question nor a restart.
  EXPECT_EQ(Starts(), before);
  EXPECT_EQ(Slurp(LockPortPath()), text);
  EXPECT_TRUE(w.findChild<QPushButton*>("loadMpBin")->isHidden());
  w.Shutdown();
}

TEST_F(LockControlsTest, LoadMpBinWithABadFileLeavesLockPortIniByteIdentical) {
  // LockType=2 is the sorting board, the type that offers LoadMP_bin. Both position sections are
  // filled, so a partial clearing or rewriting would show in the comparison.
  const std::string learned =
      "[LockType]\r\nLockType=2\r\n[LockPort]\r\nHub0=port1\\roothub\\1e2d\\com:1\r\n"
      "Hub1=port2\\roothub\\1e2d\\com:1\r\n[LockOrderPort]\r\nPort0=port1\\port1\\roothub\\1e2d\\com\r\n";
  ASSERT_TRUE(AtomicWriteFile(LockPortPath(), learned));
  std::string root = tree_.RootHub(7);
  // A hub with four ports on port 3 of the root hub; the 3 comes back below as "port3" in the
  // stored position.
  std::string hub1 = tree_.Hub(root, 3, 4, "6&1f&0&3");
  std::string seven = tree_.Hub(root, 4, 7, "6&1f&0&4");
  MainWindow w(Options());
  ASSERT_NE(w.PortManager(), nullptr);
  const int before = Starts();

  const std::string bins = dir_.Path() + "/bins";
  ASSERT_TRUE(MakeDirs(bins));
  // An empty text means that no file is made, "\x01" makes an empty file and "\x02" a folder of
  // that name; other texts are written as they stand.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"missing.ini", ""},
      {"empty.ini", "\x01"},
      {"no_section.ini", "just some text\r\nPort0=" + hub1 + "\r\n"},
      {"unknown_hub.ini", "[LockPort]\r\nPort0=USB#VID_0000&PID_0000#NOSUCH#{f18a0e88}\r\n"},
      {"seven_ports.ini", "[LockPort]\r\nPort1=" + seven + "\r\n"},
      {"beyond_count.ini", "[LockPort]\r\nPort4=" + hub1 + "\r\n"},  // 16 ports: Port0 to Port3
      {"folder.ini", "\x02"},
  };
  // Each entry is compared with the same learned text, so a change left behind by one bad file
  // would also fail the entries after it.
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    const std::string path = bins + "/" + name;
    if (text == "\x01") {
      ASSERT_TRUE(AtomicWriteFile(path, std::string()));
    } else if (text == "\x02") {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else if (!text.empty()) {
      ASSERT_TRUE(AtomicWriteFile(path, text));
    }
    w.LoadMpBin(path);
    ASSERT_TRUE(PumpUntil([&] { return Box(w, "lockMessage") != nullptr; }));
    QMessageBox* box = Box(w, "lockMessage");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(PumpUntil([&] { return Box(w, "lockMessage") == nullptr; }));
    EXPECT_TRUE(Slurp(LockPortPath()) == learned);
    EXPECT_EQ(Starts(), before);
  }

  // The failing entry is named; the others replace [LockPort] in one write.
  w.SelectDeviceCount(1);  // 32 ports: Port0 to Port7; the lock type starts again from LPS HUB
  ASSERT_TRUE(PumpUntil([&] { return !w.LockRestartPending(); }));
  // The count change has dropped the sorting board, so it is chosen again before loading. No run
  // is going, hence no question to answer.
  w.SelectLockType(kLockSortingBoard);
  ASSERT_TRUE(PumpUntil([&] { return !w.LockRestartPending(); }));
  std::string hub2 = tree_.Hub(root, 5, 4, "6&1f&0&5");
  // Taken after both restarts, so that a difference at the end comes from LoadMpBin alone.
  const std::string before2 = Slurp(LockPortPath());
  const std::string good = bins + "/good.ini";
  ASSERT_TRUE(AtomicWriteFile(good, "[LockPort]\r\nPort0=" + hub1 + "\r\nPort1=NOSUCHHUB\r\nPort2=" + hub2 + "\r\n"));
  w.LoadMpBin(good);
  ASSERT_TRUE(PumpUntil([&] { return Box(w, "lockMessage") != nullptr; }));
  EXPECT_NE(Box(w, "lockMessage")->text().indexOf("Port1=NOSUCHHUB"), -1) << Box(w, "lockMessage")->text().toStdString();
  Box(w, "lockMessage")->button(QMessageBox::Ok)->click();
  IniFile ini(LockPortPath());
  // An entry keeps its number: Port0 becomes Hub0 and Port2 becomes Hub2, while the unresolved
  // Port1 leaves a gap and does not shift the next one down.
  EXPECT_EQ(ini.Keys("LockPort"), (std::vector<std::string>{"Hub0", "Hub2"}));
  EXPECT_EQ(ini.GetString("LockPort", "Hub0"), "port3\\roothub\\1e2d\\com:1");
  EXPECT_EQ(ini.GetString("LockPort", "Hub2"), "port5\\roothub\\1e2d\\com:1");
  // Loading replaces the positions only; the lock type in the same file has to survive.
  EXPECT_EQ(ini.GetInt("LockType", "LockType", -1), 2);
  EXPECT_NE(Slurp(LockPortPath()), before2);
  w.Shutdown();
}

TEST_F(LockControlsTest, ResetComesBackWhenItsRestartEndsAndASecondClickDoesNothing) {
  // Both position sections hold an entry, so that clearing just one of them would be noticed.
  ASSERT_TRUE(AtomicWriteFile(LockPortPath(), std::string("[LockType]\r\nLockType=3\r\n[LockPort]\r\nHub0=a:1\r\n"
                                                          "[LockOrderPort]\r\nPort0=b\r\n")));
  MainWindow w(Options());
  auto* reset = w.findChild<QPushButton*>("reset");
  // No drive attached: Reset is enabled again as soon as its restart ends.
  w.ResetLocks();
  ASSERT_TRUE(PumpUntil([&] { return !w.LockRestartPending(); }));
  EXPECT_TRUE(reset->isEnabled());
  IniFile ini(LockPortPath());
  EXPECT_TRUE(ini.Keys("LockPort").empty());
  EXPECT_TRUE(ini.Keys("LockOrderPort").empty());
  // Reset forgets the learned positions but keeps the lock type.
  EXPECT_EQ(ini.GetInt("LockType", "LockType", -1), 3);

  // With a run going, the question is asked once however often Reset is clicked.
  AttachRunningDrive(w, "/sys/devices/fake/host1/target1:0:0/1:0:0:0");
  w.ResetLocks();
  ASSERT_TRUE(PumpUntil([&] { return Box(w, "lockRestartQuestion") != nullptr; }));
  EXPECT_FALSE(reset->isEnabled());
  // Calls the method directly, past the disabled button, so the guard against a second question
  // has to be in ResetLocks itself.
  w.ResetLocks();
  Pump(50);
  // Counts hidden boxes of this name too, so a second one is found even if it is not on screen.
  EXPECT_EQ(w.findChildren<QMessageBox*>("lockRestartQuestion").size(), 1);
  Answer(w, "lockRestartQuestion", QMessageBox::Yes);
  ASSERT_TRUE(PumpUntil([&] { return !w.LockRestartPending(); }));
  EXPECT_TRUE(reset->isEnabled());
  EXPECT_EQ(factory_->stats->runsEnded.load(), 1);
  w.Shutdown();
}

TEST_F(LockControlsTest, DeviceCountChangeDropsTheLockTypeAndShowsTheOneThatRuns) {
  // The file starts with all four sections, so the check of the remaining sections below shows
  // what the count change removes.
  ASSERT_TRUE(AtomicWriteFile(LockPortPath(), std::string("[LockType]\r\nLockType=2\r\n[LockPort]\r\nHub0=a:1\r\n"
                                                          "[LockOrderPort]\r\nPort0=b\r\n[Device]\r\nCount=0\r\n")));
  MainWindow w(Options());
  w.show();
  auto* lockType = w.findChild<QComboBox*>("lockType");
  auto* loadMpBin = w.findChild<QPushButton*>("loadMpBin");
  ASSERT_EQ(lockType->currentIndex(), kLockSortingBoard);
  // This window is shown, so isVisible() is meaningful here.
  ASSERT_TRUE(loadMpBin->isVisible());
  const int before = Starts();
  w.SelectDeviceCount(2);
  ASSERT_TRUE(PumpUntil([&] { return !w.LockRestartPending(); }));
  // The choice is an index in steps of 16 ports: 0 gives 16, 1 gives 32, and 2 gives 48. The
  // window's rows and the engine's slots must agree on it.
  EXPECT_EQ(w.Rows().PortCount(), 48);
  EXPECT_EQ(Starts(), before + 1);
  EXPECT_EQ(w.PortManager()->Engine()->SlotCount(), 48);
  IniFile ini(LockPortPath());
  // Only the new count is left. Positions learned for another number of ports go, and the lock
  // type goes with them.
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Device"}));
  EXPECT_EQ(ini.GetInt("Device", "Count", -1), 2);
  // The port lock reads the default type now; the window says so, and the sorting board's
  // button goes with its type.
  EXPECT_EQ(lockType->currentIndex(), LockPortChoice::kDefaultLockType);
  EXPECT_FALSE(loadMpBin->isVisible());
  w.SelectLockType(kLockSortingBoard);  // differs from the file again: written and applied
  ASSERT_TRUE(PumpUntil([&] { return !w.LockRestartPending(); }));
  EXPECT_EQ(IniFile(LockPortPath()).GetInt("LockType", "LockType", -1), kLockSortingBoard);
  EXPECT_TRUE(loadMpBin->isVisible());
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
