/*
 * Drives MainWindow through the messages and events it gets in service and checks the cells, rows
 * and settings that come out. The plain fixture sends status records straight to the window
 * handle; the station fixture adds an event hub and fake services, so that a published event makes
 * the port manager attach or drop a fake worker. Each test has an application folder to itself, as
 * a window reads its settings there when it is built. The effects of a published event are awaited
 * in the event pump.
 */
#include "app/main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/app_env.h"
#include "platform/text.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("app_gui_tests"); }
  void SetUp() override {
    // The process id and the test's name keep the folders apart, between processes running at once
    // and between tests of one process, so no test reads another's Default.cfg.
    station_ = ::testing::TempDir() + "/gui_station_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SetAppFolder(station_);
  }
  void TearDown() override {
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(station_, ec);
  }

  // Sends the record from another thread, as a worker does, while the GUI thread runs its loop.
  static void SendFromWorker(HWND hwnd, int port, const PortStatusRecord& record) {
    // The GUI thread pumps until the sender sets the flag and joins only then, so it can handle
    // messages while the send is under way. Callers read the model right after the return and
    // count on the record having been applied by then.
    std::atomic<bool> sent{false};
    std::thread t([&] {
      PostPortStatus(hwnd, port, record);
      sent = true;
    });
    while (!sent) QApplication::processEvents(QEventLoop::AllEvents, 5);
    t.join();
  }

  std::string station_;
};

// Colours are 0x00BBGGRR: 255 is red and 0x00FFFF yellow. The cell colours become -1 because the
// zero left by the initialiser would itself be a colour, black; with -1 the row's two colours show
// through.
PortStatusRecord StatusRecord(const std::string& status, int32_t textColor, int32_t backColor) {
  PortStatusRecord r{};
  WriteFixedTextUtf8(r.statusText, 1040, status);
  r.textColor = textColor;
  r.backColor = backColor;
  for (auto& c : r.cellColors) c = -1;
  for (auto& c : r.cellColors2) c = -1;
  return r;
}

TEST_F(MainWindowTest, StatusRecordsFromWorkerThreadsDriveOnlyTheirRows) {
  StationOptions options;
  options.languageOverride = kLangEnglish;
  MainWindow w(options);
  w.resize(1300, 900);
  w.show();
  QAbstractItemModel* model = w.List()->model();
  ASSERT_EQ(model->rowCount(), 16);

  SendFromWorker(w.Hwnd(), 4, StatusRecord("Fail", 255, 0x00FFFF));
  EXPECT_EQ(model->index(4, 16).data().toString(), "Fail");
  EXPECT_EQ(model->index(4, 1).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
  EXPECT_EQ(model->index(4, 1).data(Qt::BackgroundRole).value<QColor>(), QColor(255, 255, 0));
  // Neighbours keep the alternating default and the grey of an empty row.
  EXPECT_EQ(model->index(3, 1).data(Qt::BackgroundRole).value<QColor>(), QColor(0xEB, 0xEB, 0xEB));
  EXPECT_EQ(model->index(5, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(0x80, 0x80, 0x80));
  EXPECT_EQ(model->index(5, 16).data().toString(), "");

  // A record with a command instead of a status: it starts the row's clock. A status text after it
  // gets the elapsed time as a second line, still 00:00:00 because that record follows at once.
  PortStatusRecord start{};
  WriteFixedTextUtf8(start.command, 260, "!startTime");
  SendFromWorker(w.Hwnd(), 4, start);
  SendFromWorker(w.Hwnd(), 4, StatusRecord("50%", -1, -1));
  EXPECT_EQ(model->index(4, 16).data().toString(), "50%\n00:00:00");
}

TEST_F(MainWindowTest, DeviceCountRebuildsTheRowsAndIsRemembered) {
  StationOptions options;
  MainWindow w(options);
  // The argument is an index, not a number of drives: 0 gives 16 rows and 2 gives 48. Rows count
  // from 0 but are labelled from 1, so row 47 reads "48".
  w.SelectDeviceCount(2);
  EXPECT_EQ(w.List()->model()->rowCount(), 48);
  EXPECT_EQ(w.List()->model()->index(47, 0).data().toString(), "48");
  // A record for port 40 now lands; with 16 rows it would have been dropped.
  SendFromWorker(w.Hwnd(), 40, StatusRecord("Pass", 0xC000, -1));
  EXPECT_EQ(w.List()->model()->index(40, 16).data().toString(), "Pass");
  w.SelectDeviceCount(0);
  EXPECT_EQ(w.List()->model()->rowCount(), 16);
  MainWindow again(options);
  EXPECT_EQ(again.DeviceCountIndex(), 0);
}

TEST_F(MainWindowTest, LanguageSwitchRelabelsButtonsAndHeaders) {
  StationOptions options;
  options.languageOverride = kLangEnglish;
  MainWindow w(options);
  auto startButton = [&]() -> QString {
    // An absent button gives an empty string, so the comparison fails with a message instead of
    // the test crashing on a null pointer.
    auto* b = w.findChild<QPushButton*>("start");
    return b ? b->text() : QString();
  };
  EXPECT_EQ(startButton(), "&Start");
  EXPECT_EQ(w.List()->model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Driver");
  w.SelectLanguage(kLangChinese);
  EXPECT_EQ(startButton(), QString::fromUtf8("开始(&S)"));
  EXPECT_EQ(w.List()->model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(),
            QString::fromUtf8("盘符"));
  w.SelectLanguage(kLangEnglish);
}

TEST_F(MainWindowTest, QueriesWithoutAPortManager) {
  StationOptions options;
  MainWindow w(options);
  auto cap = std::make_shared<PortStatusRecord>();
  WriteFixedTextUtf8(cap->command, 260, "!GetCap");
  // With no port manager the capacity query answers -1, while a command it does not know answers
  // 0, so a caller can tell the two apart. The idle query below answers 1, as no worker can be
  // busy.
  EXPECT_EQ(SendMessage(w.Hwnd(), WM_QUERY_CAPACITY, 0, 0, cap), -1);
  auto other = std::make_shared<PortStatusRecord>();
  WriteFixedTextUtf8(other->command, 260, "!Other");
  EXPECT_EQ(SendMessage(w.Hwnd(), WM_QUERY_CAPACITY, 0, 0, other), 0);
  EXPECT_EQ(SendMessage(w.Hwnd(), WM_QUERY_PORT_IDLE, 3), 1);
}

}  // namespace
}  // namespace kestrum

#include "device/events.h"
#include "ports/port_manager.h"
#include "tests/ports/port_fakes.h"

namespace kestrum {
namespace {

using kestrum::testing::FakeDevices;
using kestrum::testing::FakeFactory;

using kestrum::testing::PumpUntil;

// The window's options point into this fixture: the address of events_, and a lister that captures
// this. A test's window is a local variable, so it is destroyed before these members are; a window
// kept longer would be left with dangling pointers.
class StationTest : public MainWindowTest {
 protected:
  StationOptions Options() {
    StationOptions o;
    o.languageOverride = kLangEnglish;
    o.deviceEvents = &events_;
    o.libusbLister = [this] {
      std::lock_guard<std::mutex> lock(libusbMutex_);
      return libusb_;
    };
    o.makeServices = kestrum::testing::FakeServices(factory_, devices_);
    return o;
  }
  void Publish(device::DeviceEventKind kind, const std::string& key) {
    device::DeviceEvent e;
    e.kind = kind;
    e.subsystem = "scsi";
    e.key = key;
    events_.Publish(e);
  }
  device::DeviceEventHub events_;
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
  std::mutex libusbMutex_;
  std::vector<std::string> libusb_;
};

TEST_F(StationTest, PluggedDrivesTakeRowsAndUnpluggedOnesLeaveThem) {
  MainWindow w(Options());
  QAbstractItemModel* model = w.List()->model();
  ASSERT_NE(w.PortManager(), nullptr);
  const std::string a = "/sys/devices/fake/host1/target1:0:0/1:0:0:0";
  const std::string b = "/sys/devices/fake/host2/target2:0:0/2:0:0:0";
  // The presence list changes before the event is published, here and at the removal, so whatever
  // acts on the event already finds the drives in their new state.
  devices_->SetPresent({a, b});
  Publish(device::DeviceEventKind::Arrival, a);
  Publish(device::DeviceEventKind::Arrival, b);
  ASSERT_TRUE(PumpUntil([&] { return w.Rows().Present(0) && w.Rows().Present(1); }));
  // "!adddisk" marks the port present and shows nothing itself: the worker's refresh fills it.
  EXPECT_EQ(model->index(0, 16).data().toString(), "");
  EXPECT_FALSE(w.Rows().Present(2));

  devices_->SetPresent({b});
  Publish(device::DeviceEventKind::Removal, a);
  // The two attaches run side by side, so either drive may hold row 0: one row stays.
  ASSERT_TRUE(PumpUntil([&] { return w.Rows().Present(0) != w.Rows().Present(1); }));
  const int left = w.Rows().Present(0) ? 1 : 0;
  // The ejected row is lightened, the other keeps its drive.
  EXPECT_NE(w.Rows().Row(left).textColor, w.Rows().Row(1 - left).textColor);
  // The row frees before the pulled drive's worker is gone; the worker follows.
  EXPECT_TRUE(PumpUntil([&] { return factory_->stats->alive.load() == 1; }));
  w.Shutdown();
  EXPECT_EQ(factory_->stats->alive.load(), 0);
}

TEST_F(StationTest, ShutdownStopsARunningWorkerAndWaitsForIt) {
  const std::string a = "/sys/devices/fake/host1/target1:0:0/1:0:0:0";
  kestrum::testing::FakeConfig busy;
  busy.runGate = std::make_shared<kestrum::testing::Gate>();  // the run lasts until it is stopped
  factory_->Configure(a, busy);
  MainWindow w(Options());
  devices_->SetPresent({a});
  Publish(device::DeviceEventKind::Arrival, a);
  ASSERT_TRUE(PumpUntil([&] { return w.Rows().Present(0); }));
  ASSERT_EQ(w.PortManager()->Engine()->RunCommand(nullptr, kCmdRun, 0), 0);
  // Shutdown has to meet a run in progress. Without this wait it could come before the run began,
  // and runsEnded might never reach 1.
  ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runs.load() == 1; }));
  w.Shutdown();  // returns only once the worker has ended its run and is gone
  EXPECT_EQ(factory_->stats->runsEnded.load(), 1);
  EXPECT_EQ(factory_->stats->alive.load(), 0);
  EXPECT_EQ(w.PortManager(), nullptr);
}

TEST_F(StationTest, FactoryDriverRescansMatchEveryListedNameWithOneRemoval) {
  MainWindow w(Options());
  {
    // Each change of the list has a scope of its own, so the lock is released before the window
    // scans: the lister takes the same mutex, and one thread must not lock a std::mutex twice.
    std::lock_guard<std::mutex> lock(libusbMutex_);
    libusb_ = {"001/004"};
  }
  w.SetFactoryDriver(true);  // the switch-on scan lists it once
  EXPECT_EQ(w.DeviceChanges().KnownLibusbNames(), std::vector<std::string>{"001/004"});
  // The event names no device. What came or went is found by comparing the new listing with the
  // known names: going from 001/004 to both names adds 001/007, and the last listing removes
  // 001/004. That makes two workers created and one left alive.
  device::DeviceEvent any;
  any.subsystem = "usb";
  // A notification rescans: a name already known is not listed again.
  SendMessage(w.Hwnd(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0, std::make_shared<device::DeviceEvent>(any));
  {
    std::lock_guard<std::mutex> lock(libusbMutex_);
    libusb_ = {"001/004", "001/007"};
  }
  SendMessage(w.Hwnd(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0, std::make_shared<device::DeviceEvent>(any));
  {
    std::lock_guard<std::mutex> lock(libusbMutex_);
    libusb_ = {"001/007"};
  }
  SendMessage(w.Hwnd(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0, std::make_shared<device::DeviceEvent>(any));
  EXPECT_EQ(w.DeviceChanges().KnownLibusbNames(), std::vector<std::string>{"001/007"});
  // Both names became libusb workers; the one that left was removed again.
  EXPECT_TRUE(PumpUntil([&] { return factory_->stats->createdLibusb.load() == 2; }));
  EXPECT_TRUE(PumpUntil([&] { return factory_->stats->alive.load() == 1; }));
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum

#include "platform/files.h"

namespace kestrum {
namespace {

TEST_F(MainWindowTest, SettingsAreLoadedAtStartAndSavedWithTheListPosition) {
  {
    StationOptions options;
    MainWindow w(options);
    ASSERT_TRUE(FileExists(GetAppFolder() + "Default.cfg"));  // a fresh record written at start
    PortStatusRecord sn{};
    WriteFixedTextUtf8(sn.command, 260, "!SNnum");
    sn.number1 = 7;
    sn.number2 = 123;
    SendFromWorker(w.Hwnd(), 0, sn);
    EXPECT_EQ(w.Settings().snListRow, 7u);
    w.Shutdown();
  }
  // Read after the window is shut down and destroyed, so whatever it writes on closing is in the
  // file.
  auto bytes = ReadWholeFile(GetAppFolder() + "Default.cfg");
  ASSERT_TRUE(bytes);
  // The file is the bare bytes of the record; the size check keeps the memcpy below from reading
  // past the buffer.
  ASSERT_EQ(bytes->size(), sizeof(SettingsRecord));
  SettingsRecord saved;
  std::memcpy(&saved, bytes->data(), sizeof saved);
  EXPECT_EQ(saved.snListRow, 7u);
  EXPECT_EQ(saved.snListTextOffset, 123u);
}

}  // namespace
}  // namespace kestrum
