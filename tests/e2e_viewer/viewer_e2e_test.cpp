// The log viewer on the simulated bus: an H2 run on a drive whose media flips a bit in some
// sectors fails with detail lines; a line's link re-reads the sector through the worker and the
// compare window shows the flipped byte at its offset. A drive pulled out since says so.
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/dialogs/image_dialog.h"
#include "app/dialogs/log_dialog.h"
#include "app/log_window.h"
#include "app/main_window.h"
#include "ports/port_manager.h"
#include "device/storage.h"
#include "fs/format/own_formatter.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "settings/test_order.h"
#include "sim/bus.h"
#include "sim/controller/emulated_controller.h"
#include "tests/support/controller_code.h"
#include "tests/support/qt_pump.h"
#include "worker/protocol/vendor.h"

namespace kestrum {
namespace {

using testing::PumpUntil;

int VendorRead(uintptr_t ctx, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<VendorChannel*>(ctx)->VendorReadSectors(lba, count, std::span<uint8_t>(buffer, bytes)) == 1;
}
int VendorWrite(uintptr_t ctx, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<VendorChannel*>(ctx)->VendorWriteSectors(lba, count, std::span<const uint8_t>(buffer, bytes)) == 1;
}

void FormatFat32(sim::SimBus& bus, sim::DriveId id, uint32_t sectors) {
  auto keys = bus.Keys(id);
  ASSERT_FALSE(keys.empty());
  auto dev = device::ReadStorageDevice(bus.Roots(), keys[0]);
  ASSERT_TRUE(dev);
  auto transport = device::OpenStorageDevice(*dev, bus.Opener());
  ASSERT_TRUE(transport);
  VendorChannel channel(*transport);
  SectorAccess io{reinterpret_cast<uintptr_t>(&channel), VendorRead, VendorWrite};
  FormatRawDevice(io, u"FAT32", u"H2", sectors, 0, 1, 1);
}

// What the compare window showed when it opened, then closed; or the text of a message box.
struct Seen {
  bool compare = false;
  SectorBytes written{}, read{};
  std::size_t differences = 0;
  std::vector<std::pair<int, int>> redCells;
  QString message;
};

// Closes the next modal window the link opens, noting what it showed.
void WatchModal(Seen* seen) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, seen] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* compare = qobject_cast<CH2DataDialog*>(modal)) {
      seen->compare = true;
      seen->written = compare->Compare().Written();
      seen->read = compare->Compare().Read();
      seen->differences = compare->Compare().DifferenceCount();
      QAbstractItemModel* grid = compare->ReadList()->model();
      for (int r = 0; r < grid->rowCount(); ++r)
        for (int c = 0; c < grid->columnCount(); ++c)
          if (grid->index(r, c).data(Qt::ForegroundRole).value<QColor>() == QColor(Qt::red)) seen->redCells.emplace_back(r, c);
      compare->reject();
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      seen->message = box->text();
      box->reject();
    } else {
      return;
    }
    timer->stop();
    timer->deleteLater();
  });
  timer->start();
}

class ViewerE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::EnsureQtApplication("e2e_viewer_test"); }
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrum_viewer_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern + "/";
    SetAppFolder(folder_);
    SetThreadUiLanguage(kLangEnglish);
    testing::WriteControllerCode();
    SettingsRecord r = MakeFreshRecord();
    r.testOrder[0] = kTestOrderEnabled | kItemH2Test;
    r.runMode = 1;  // verify mode: the H2 test alone
    r.stopIfFail = 0;
    WriteSettings(r);
  }
  static void WriteSettings(SettingsRecord r) {
    std::string error;
    ASSERT_EQ(SaveSettings(r, SerialMerge::kKeepWorkers, &error), 0) << error;
  }
  void TearDown() override {
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // A station window on a bus with one 64 MiB FAT32 drive with the flipped sectors, run once
  // to its Fail; the drive's port and its log window once the run's command has ended.
  struct Station {
    std::unique_ptr<sim::SimBus> bus;
    std::unique_ptr<MainWindow> window;
    sim::DriveId drive = -1;
    int port = -1;
    bool Idle() const {
      WorkerPtr worker = window->PortManager()->Engine()->SlotMap().GetObject(port);
      bool busy = true;
      if (worker) worker->With([&](CEnObject& o) { busy = o.GetWorking() != 0; });
      return !busy;
    }
  };
  void RunToFail(Station& st, std::vector<uint32_t> flipped) {
    st.bus = std::make_unique<sim::SimBus>(folder_ + "bus/");
    sim::SimBus& bus = *st.bus;
    const sim::HubId root = bus.AddController(0x1e2d, 1);
    const sim::HubId hub = bus.AddHub(root, 1, 4, "HUB1");
    StationOptions options;
    options.languageOverride = kLangEnglish;
    UseSimulatedBus(options, bus);
    st.window = std::make_unique<MainWindow>(std::move(options));
    MainWindow& w = *st.window;
    ASSERT_NE(w.PortManager(), nullptr);
    sim::DriveDescription d;
    d.model = sim::ControllerModel::Vell;
    d.capacitySectors = 131072;  // 64 MiB
    d.faults.flippedSectors = std::move(flipped);
    st.drive = bus.Plug(hub, 1, sim::DriveSpecFor(d));
    ASSERT_GE(st.drive, 0);
    sim::AttachController(*bus.Target(st.drive), d);
    FormatFat32(bus, st.drive, d.capacitySectors);
    ASSERT_TRUE(PumpUntil([&] {
      for (int r = 0; r < w.Rows().PortCount(); ++r)
        if (w.Rows().Present(r) && !w.Rows().Row(r).cells[12].empty()) st.port = r;
      return st.port >= 0;
    }));
    w.StartAll();
    ASSERT_TRUE(PumpUntil([&] { return w.Rows().Row(st.port).cells[16].rfind("Fail", 0) == 0; }))
        << w.Rows().Row(st.port).cells[16];
    // The row says Fail a moment before the run's command has ended; a click before then is
    // refused as busy.
    ASSERT_TRUE(PumpUntil([&] { return st.Idle(); }));
    w.RequestPortLog(st.port);
    ASSERT_TRUE(PumpUntil([&] { return w.Log() != nullptr && !w.Log()->Loading(); }));
  }
  std::string folder_;
};

TEST_F(ViewerE2e, ADetailLinkShowsTheFlippedByteAndAGoneDriveSaysSo) {
  Station st;
  RunToFail(st, {60000, 60011});
  if (HasFatalFailure()) return;
  MainWindow& w = *st.window;
  const int port = st.port;
  const auto idle = [&] { return st.Idle(); };
  sim::SimBus& bus = *st.bus;
  const sim::DriveId id = st.drive;

  CLogDialog* log = w.Log();
  const std::u16string text = log->Text().toStdU16String();
  ASSERT_EQ(log->Links().size(), 2u) << Utf16ToUtf8(text);

  for (std::size_t k = 0; k < 2; ++k) {
    const std::size_t link = log->Links()[k];
    const LinkLine line = LineOfLink(text, link);
    DetailRequest request;
    ASSERT_EQ(ParseDetailLine(line.line, line.linkInLine, &request), std::nullopt) << Utf16ToUtf8(line.line);
    EXPECT_EQ(request.kind, DetailKind::kH2);
    Seen seen;
    WatchModal(&seen);
    log->ClickAt(link + 3);
    ASSERT_TRUE(PumpUntil([&] { return seen.compare || !seen.message.isEmpty(); })) << Utf16ToUtf8(line.line);
    ASSERT_TRUE(seen.compare) << seen.message.toStdString();
    // The media flips the low bit of each listed sector's first byte, and nothing else.
    EXPECT_EQ(seen.written, ExpectedH2Sector(request.fileNumber, request.sector));
    EXPECT_EQ(seen.differences, 1u);
    EXPECT_EQ(seen.written[0] ^ seen.read[0], 1);
    EXPECT_EQ(seen.redCells, (std::vector<std::pair<int, int>>{{0, 0}}));
  }

  // Create Image: the dialog lists the drive with its LUNs; OK runs the image command on it.
  const std::string image = folder_ + "Part.img";
  ASSERT_TRUE(w.CreateImageFlow([&](CImageDialog& dialog) {
    dialog.show();
    auto* device = dialog.findChild<QComboBox*>("1124");
    EXPECT_EQ(device->count(), 1);
    EXPECT_EQ(device->itemData(0).toInt(), port);
    device->setCurrentIndex(0);
    emit device->activated(0);
    auto* lun = dialog.findChild<QComboBox*>("1148");
    EXPECT_GE(lun->count(), 1);
    lun->setCurrentIndex(0);
    dialog.findChild<QRadioButton*>("1121")->setChecked(true);
    dialog.findChild<QLineEdit*>("1122")->setText("0");
    dialog.findChild<QLineEdit*>("1123")->setText("16");
    dialog.findChild<QLineEdit*>("1125")->setText(QString::fromStdString(image));
    dialog.findChild<QPushButton*>("1")->click();
    return dialog.result() == QDialog::Accepted;
  }));
  ASSERT_TRUE(PumpUntil([&] {
    std::error_code ec;
    return idle() && std::filesystem::file_size(image, ec) >= 16 * 512 && !ec;
  })) << w.Rows().Row(port).cells[16];

  // The drive leaves: its old log's link names a worker that is gone.
  ASSERT_TRUE(bus.Unplug(id));
  ASSERT_TRUE(PumpUntil([&] { return !w.Rows().Present(port); }));
  Seen gone;
  WatchModal(&gone);
  log->ClickAt(log->Links()[0]);
  ASSERT_TRUE(PumpUntil([&] { return gone.compare || !gone.message.isEmpty(); }));
  EXPECT_FALSE(gone.compare);
  EXPECT_TRUE(gone.message.startsWith("Read Data fail!")) << gone.message.toStdString();
  EXPECT_TRUE(gone.message.contains("no longer attached")) << gone.message.toStdString();
  w.Shutdown();
}

// The copy-machine test's detail lines open the same compare window: the pattern the test wrote
// at the line's sector, beside the sector as the drive reads it now.
TEST_F(ViewerE2e, ACopyMachineDetailLinkShowsTheFlippedByte) {
  SettingsRecord r = MakeFreshRecord();
  r.testOrder[0] = kTestOrderEnabled | kItemCopyMachine;
  r.runMode = 0;
  r.h5CapMb = 2;  // the first 4096 sectors
  r.h5Length = 0xFFFF;
  r.h5InitData = 0x1000;
  WriteSettings(r);
  Station st;
  // In the reserved sectors between the boot sectors and the FAT of the 64 MiB FAT32 volume
  // (512-byte clusters put its FATs over sectors 2144 to 4127): only the machine test reads it.
  RunToFail(st, {1000});
  if (HasFatalFailure()) return;
  MainWindow& w = *st.window;
  CLogDialog* log = w.Log();
  const std::u16string text = log->Text().toStdU16String();
  ASSERT_EQ(log->Links().size(), 1u) << Utf16ToUtf8(text);
  const LinkLine line = LineOfLink(text, log->Links()[0]);
  DetailRequest request;
  ASSERT_EQ(ParseDetailLine(line.line, line.linkInLine, &request), std::nullopt) << Utf16ToUtf8(line.line);
  EXPECT_EQ(request.kind, DetailKind::kMachine);
  EXPECT_EQ(request.sector, 1000u);
  EXPECT_EQ(request.initData, 0x1000u);
  Seen seen;
  WatchModal(&seen);
  log->ClickAt(log->Links()[0]);
  ASSERT_TRUE(PumpUntil([&] { return seen.compare || !seen.message.isEmpty(); }));
  ASSERT_TRUE(seen.compare) << seen.message.toStdString();
  EXPECT_EQ(seen.written, ExpectedMachineSector(1000, 0x1000, 0xFFFF));
  EXPECT_EQ(seen.differences, 1u);
  EXPECT_EQ(seen.written[0] ^ seen.read[0], 1);
  EXPECT_EQ(seen.redCells, (std::vector<std::pair<int, int>>{{0, 0}}));
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
