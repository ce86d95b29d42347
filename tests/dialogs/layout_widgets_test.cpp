// The partition layout, image, log and compare dialogs driven through their controls, offscreen.
#include <QCheckBox>
#include <QFile>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#include "app/dialogs/image_dialog.h"
#include "app/dialogs/log_dialog.h"
#include "app/dialogs/partition_dialog.h"
#include "tests/dialogs/dialog_fixture.h"
#include "tests/dialogs/fake_services.h"

namespace kestrum {
namespace {

using testing::DifferingOffsets;
using testing::FakeServices;

// The dialogs are worked as a user would work them: controls are found by number, then clicked,
// typed into or chosen from, and the tests look at the settings record, the dialog's model and the
// messages. Message boxes and file choosers are replaced by a fake that records texts and hands
// out queued paths. Capacity queries and sector reads are replaced by callbacks that the tests
// keep and answer later, even after the dialog has been destroyed. A path must therefore be queued
// before the click that asks for it.
template <class T>
T* Find(QWidget* root, int id) {
  // A control's object name is its id in decimal. A missing control is recorded as a failure but
  // still comes back as null, so the helpers below test for it before use.
  T* w = root->findChild<T*>(QString::number(id));
  EXPECT_NE(w, nullptr) << "control " << id;
  return w;
}

// Looks for the common button base class, so push buttons, check boxes and radio buttons all work.
// A real mouse event is used, so a disabled button does not react.
void Click(QWidget* root, int id) {
  auto* w = Find<QAbstractButton>(root, id);
  if (w) QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// Clears the field and types key by key, so the dialog reacts to each intermediate text: "3000"
// passes through 3, 30 and 300.
void Type(QWidget* root, int id, const QString& text) {
  auto* edit = Find<QLineEdit>(root, id);
  if (!edit) return;
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

void Choose(QWidget* root, int id, int index) {
  auto* combo = Find<QComboBox>(root, id);
  if (!combo) return;
  combo->setCurrentIndex(index);
  // Changing the index from code does not emit activated, which Qt reserves for a choice by the
  // user, so it is sent by hand.
  emit combo->activated(index);
}

QString Text(QWidget* root, int id) {
  auto* edit = Find<QLineEdit>(root, id);
  return edit ? edit->text() : QString();
}

class LayoutWidgetTest : public testing::DialogTest {
 protected:
  // Qt needs its application object before the first widget is created; once for the whole suite
  // is enough.
  static void SetUpTestSuite() { testing::EnsureApplication(); }
  // The options point to the fixture's fake and capture the fixture itself, so a dialog built from
  // them must not outlive the test.
  PartitionDialogOptions Options() {
    PartitionDialogOptions o;
    o.services = &fake_;
    o.programFolder = u"/st/";
    o.ntfsAvailable = true;
    // Keeps the callback instead of calling it. The query stays open until the test answers, which
    // makes the waiting state visible.
    o.queryCapacity = [this](std::function<void(int64_t)> answer) { pending_.push_back(std::move(answer)); };
    return o;
  }
  // A layout that passes OK for type 0: the whole total is in the normal LUN. The security disk
  // already holds what the dialog forces, so saving without edits changes nothing.
  SettingsRecord Layout(uint32_t type) {
    SettingsRecord r = MakeFreshRecord();
    r.partitionType = type;
    r.partTotalCapacityMb = 4000;
    r.lun[0].capacityMb = 4000;
    r.lun[1].writeProtect = 1;
    r.lun[1].copyFiles = 1;
    SetFieldText(r.lun[1].copyFolder, u"/st/Login/");
    return r;
  }
  FakeServices fake_;
  // Callbacks in the order of the clicks that caused them; calling one delivers the capacity in
  // MB, or -1 for no drive.
  std::vector<std::function<void(int64_t)>> pending_;
};

// Covers OK without edits first, then a change of type followed by typing, where each size field
// updates the other.
TEST_F(LayoutWidgetTest, PartitionOpensInItsTypeRebalancesAsTypedAndSavesAtOk) {
  SettingsRecord r = Layout(0);
  const SettingsRecord before = r;
  {
    CDiskPartionDlg d(r, Options());
    d.show();
    EXPECT_TRUE(Find<QGroupBox>(&d, kPartGroupNormal)->isEnabled());
    EXPECT_FALSE(Find<QGroupBox>(&d, kPartGroupSecurity)->isEnabled());
    EXPECT_FALSE(Find<QGroupBox>(&d, kPartGroupThird)->isEnabled());
    // Control 1 is the OK button.
    Click(&d, 1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
  }
  EXPECT_EQ(DifferingOffsets(before, r), std::vector<std::size_t>{});

  // A second dialog on the same record, which the first one left byte for byte as it was.
  CDiskPartionDlg d(r, Options());
  d.show();
  Choose(&d, kPartType, 1);
  EXPECT_TRUE(Find<QGroupBox>(&d, kPartGroupSecurity)->isEnabled());
  EXPECT_EQ(Text(&d, 1089), "0");  // 4000 - 4000
  Type(&d, 1088, "3000");
  // 4000 - 3000 = 1000, filled in by the typing alone, before the field is left.
  EXPECT_EQ(Text(&d, 1089), "1000");
  Type(&d, 1089, "500");
  // The balance works in the other direction too: 4000 - 500 = 3500 goes back into the normal
  // size.
  EXPECT_EQ(Text(&d, 1088), "3500");
  EXPECT_FALSE(Find<QCheckBox>(&d, 1077)->isEnabled());  // the security disk's protection
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(r.partitionType, 1u);
  EXPECT_EQ(r.lun[0].capacityMb, 3500u);
  EXPECT_EQ(r.lun[1].capacityMb, 500u);
}

TEST_F(LayoutWidgetTest, PartitionCdRomTypeAndRefusedLayout) {
  SettingsRecord r = Layout(0);
  const SettingsRecord before = r;
  CDiskPartionDlg d(r, Options());
  d.show();
  Choose(&d, kPartType, 5);
  EXPECT_EQ(Find<QGroupBox>(&d, kPartGroupThird)->title(), "CD_ROM");
  EXPECT_FALSE(Find<QWidget>(&d, 1102)->isEnabled());
  EXPECT_FALSE(Find<QWidget>(&d, 1116)->isEnabled());
  EXPECT_TRUE(Find<QWidget>(&d, 1105)->isEnabled());
  // No third size: refused, nothing written, the dialog stays open.
  d.show();
  // The normal LUN holds all 4000, but type 5 uses only the third one, whose size is still 0.
  Click(&d, 1);
  EXPECT_TRUE(d.isVisible());
  ASSERT_EQ(fake_.messages.size(), 1u);
  EXPECT_EQ(fake_.messages[0], "Save setting fail, please check setting!");
  // The new type was chosen on screen, yet the record still has the old one: the dialog works on
  // its own state until OK succeeds.
  EXPECT_EQ(DifferingOffsets(before, r), std::vector<std::size_t>{});
  // The browse offers ISO for the CD-ROM.
  fake_.files.push_back("/img/Boot.ISO");
  // The path queued above is what this browse button receives from the fake file chooser.
  Click(&d, 1010);
  ASSERT_FALSE(fake_.filters.empty());
  EXPECT_TRUE(fake_.filters.back().startsWith("Iso file")) << fake_.filters.back().toStdString();
  // The size that was missing at the first OK; with it and the ISO path the same dialog is
  // accepted.
  Type(&d, 1090, "4000");
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(FieldText(r.lun[2].imagePath), u"/img/Boot.ISO");
}

// Asks three times and answers each query at a different moment: with no drive, with a size, and
// after the dialog is gone.
TEST_F(LayoutWidgetTest, GetTotalCapaAnswersLaterAndOnlyToAnOpenDialog) {
  SettingsRecord r = Layout(3);
  {
    CDiskPartionDlg d(r, Options());
    d.show();
    Click(&d, kPartGetTotal);
    // Stops the test here if no query was started, since the index below would then be out of
    // range.
    ASSERT_EQ(pending_.size(), 1u);
    EXPECT_TRUE(d.QueryRunning());
    // The button stays off while a query runs, so a second one can't be started beside it.
    EXPECT_FALSE(Find<QPushButton>(&d, kPartGetTotal)->isEnabled());
    EXPECT_FALSE(d.findChild<QLabel*>("busy")->text().isEmpty());
    pending_[0](-1);
    EXPECT_FALSE(d.QueryRunning());
    ASSERT_EQ(fake_.messages.size(), 1u);
    EXPECT_EQ(fake_.messages[0], "No drive attached");
    // A failed query costs the user nothing: the total and the chosen type are still there.
    EXPECT_EQ(Text(&d, kPartTotal), "4000");
    EXPECT_EQ(Find<QComboBox>(&d, kPartType)->currentIndex(), 3);

    Click(&d, kPartGetTotal);
    ASSERT_EQ(pending_.size(), 2u);
    pending_[1](7600);
    EXPECT_EQ(Text(&d, kPartTotal), "7600");
    // The new total resets the type to 0, so the layout has to be chosen again for the drive's
    // real size.
    EXPECT_EQ(Find<QComboBox>(&d, kPartType)->currentIndex(), 0);
    // Left unanswered on purpose; the dialog is destroyed at the end of this block with its query
    // still open.
    Click(&d, kPartGetTotal);
  }
  // The dialog is gone before its third answer: nothing is touched.
  ASSERT_EQ(pending_.size(), 3u);
  // The callback itself is still alive in the fixture, so it has to notice that its dialog is gone
  // instead of writing to it.
  pending_[2](1234);
  // Neither 7600 nor 1234 got here, because a total reaches the record only through OK.
  EXPECT_EQ(r.partTotalCapacityMb, 4000u);
}

TEST_F(LayoutWidgetTest, ImageDialogListsByPortAndHandsOverItsChoice) {
  CImageDialog d(&fake_);
  // The higher port is added first, so the order of the list below comes from sorting.
  d.AddDevice("8  ", 7, "ab", "/dev/b");
  d.AddDevice("4  ", 3, "abcd", "/dev/a");
  // Returns the path each device was added with, so the check at OK finds both drives still in
  // place.
  d.SetIdentityCheck([](int port) { return std::string(port == 7 ? "/dev/b" : "/dev/a"); });
  d.show();
  auto* devices = Find<QComboBox>(&d, kImgDevice);
  ASSERT_EQ(devices->count(), 2);
  // Each entry carries its port number as data, which stays right whatever its row.
  EXPECT_EQ(devices->itemData(0).toInt(), 3);
  EXPECT_EQ(devices->itemData(1).toInt(), 7);
  // No drive is preselected; the user has to pick one.
  EXPECT_EQ(devices->currentIndex(), -1);
  Choose(&d, kImgDevice, 1);
  auto* luns = Find<QComboBox>(&d, kImgLun);
  ASSERT_EQ(luns->count(), 2);
  EXPECT_EQ(luns->itemText(1), "02:");
  // No LUN chosen: a silent refusal.
  Click(&d, 1);
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(fake_.messages.empty());
  // No activated signal is sent here, so the dialog must take the LUN from the list's current
  // index.
  luns->setCurrentIndex(1);
  Click(&d, kImgCustom);
  Type(&d, kImgStart, "100");
  // Equal limits form no valid range, so the OK below must leave the dialog open.
  Type(&d, kImgEnd, "100");
  fake_.files.push_back("/tmp/Out.img");
  Click(&d, kImgBrowse);
  EXPECT_EQ(Text(&d, kImgPath), "/tmp/Out.img");
  Click(&d, 1);
  EXPECT_TRUE(d.isVisible());  // start not below end
  Type(&d, kImgEnd, "200");
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // Port 7 sat in row 1, and the port is what gets handed over.
  EXPECT_EQ(d.Model().devicePort, 7);
  EXPECT_EQ(d.Model().lunIndex, 1);
  EXPECT_EQ(d.Model().rangeMode, 2);
  EXPECT_EQ(d.Model().startLba, 100u);
  EXPECT_EQ(d.Model().endLba, 200u);
  EXPECT_EQ(d.Model().imagePath, u"/tmp/Out.img");
}

// A reader that keeps the requests and answers when the test says.
struct FakeReader {
  // Copies of the requests; the answer to a request has the same index in the list below.
  std::vector<DetailRequest> requests;
  std::vector<std::function<void(DetailReadResult)>> answers;
  // The returned function points back to this object, so the fake reader has to outlive the log
  // dialog that uses it.
  DetailReader Reader() {
    return [this](const DetailRequest& r, bool, std::function<void(DetailReadResult)> done) {
      requests.push_back(r);
      answers.push_back(std::move(done));
    };
  }
};

// All three lines carry the same token. If a click were matched to the wrong line, only the file
// number, sector or kind would reveal it.
QString ThreeLinks() {
  return "H2 test\r\n"
         "Verify data at 1.h2w offset at 0MB, at 7 sector fail!{{Detail}} 01000005\r\n"
         "Verify data at 2.h2w offset at 1024MB, at 12 sector fail!{{Detail}} 01000005\r\n"
         "Error: Start Sector = 300, Len = 8 Sectors, InitData = 1000 {{Detail}} 01000005\r\n";
}

// Follows one link from the mouse click through the parsed request and the delayed answer to the
// compare window, then a second one that fails.
TEST_F(LayoutWidgetTest, ClickingTheSecondLinkReadsItsOwnLineAndShowsTheCompare) {
  FakeReader reader;
  std::vector<std::pair<SectorBytes, SectorBytes>> shown;
  LogDialogOptions o;
  o.services = &fake_;
  o.reader = reader.Reader();
  // Records the pair of sectors instead of opening a compare window.
  o.showCompare = [&](QWidget*, const SectorBytes& w, const SectorBytes& r) { shown.emplace_back(w, r); };
  CLogDialog log(o);
  log.resize(900, 400);
  log.show();
  log.SetLogText(ThreeLinks(), false, 0x1000, 3);
  // Loading is normally spread over the event loop. This finishes it at once, so the links exist
  // when they are used below.
  log.FinishLoading();
  ASSERT_EQ(log.Links().size(), 3u);
  // A real click on the middle of the second link's word.
  QPlainTextEdit* edit = log.Editor();
  QTextCursor at(edit->document());
  // Four characters in lands inside the link word and not on its edge.
  at.setPosition(static_cast<int>(log.Links()[1] + 4));
  const QPoint where = edit->cursorRect(at).center();
  // The click goes to the viewport, because that is the widget of a scrolling editor that receives
  // mouse events, and the cursor rectangle uses its coordinates.
  QTest::mouseClick(edit->viewport(), Qt::LeftButton, {}, where);
  ASSERT_EQ(reader.requests.size(), 1u);
  EXPECT_EQ(reader.requests[0].kind, DetailKind::kH2);
  EXPECT_EQ(reader.requests[0].fileNumber, 2u);
  EXPECT_EQ(reader.requests[0].sector, 12u);
  EXPECT_TRUE(log.ReadPending());
  EXPECT_FALSE(log.findChild<QLabel*>("status")->text().isEmpty());
  log.ClickAt(log.Links()[0]);  // one re-read at a time
  EXPECT_EQ(reader.requests.size(), 1u);

  DetailReadResult result;
  result.status = ReadStatus::kOk;
  // Built from the request just received, so the byte flipped below is the only difference.
  result.expected = ExpectedSector(reader.requests[0]);
  result.data = result.expected;
  result.data[3] ^= 0xFF;
  reader.answers[0](result);
  ASSERT_EQ(shown.size(), 1u);
  // The expected sector comes first and the data read from the drive second.
  EXPECT_EQ(shown[0].first, ExpectedH2Sector(2, 12));
  EXPECT_EQ(shown[0].second, result.data);

  // The copy-machine line carries the settings' pattern length to the reader.
  log.ClickAt(log.Links()[2] + 1);
  ASSERT_EQ(reader.requests.size(), 2u);
  EXPECT_EQ(reader.requests[1].kind, DetailKind::kMachine);
  EXPECT_EQ(reader.requests[1].sector, 300u);
  EXPECT_EQ(reader.requests[1].initData, 0x1000u);
  // The length is not in the log line; it is the 3 that was passed to SetLogText.
  EXPECT_EQ(reader.requests[1].h5Length, 3u);
  reader.answers[1](DetailReadResult{ReadStatus::kBusy, {}, {}});
  ASSERT_EQ(fake_.messages.size(), 1u);
  // A busy drive gives the general text first and then the reason. No compare window opens, so the
  // count stays at one.
  EXPECT_EQ(fake_.messages[0].rfind("Read Data fail!", 0), 0u) << fake_.messages[0];
  EXPECT_NE(fake_.messages[0].find("running a command"), std::string::npos);
  EXPECT_EQ(shown.size(), 1u);
}

// The window is destroyed with its read still open, and the answer arrives afterwards.
TEST_F(LayoutWidgetTest, AnAnswerForAClosedLogWindowIsDropped) {
  FakeReader reader;
  int shown = 0;
  {
    LogDialogOptions o;
    o.services = &fake_;
    o.reader = reader.Reader();
    o.showCompare = [&](QWidget*, const SectorBytes&, const SectorBytes&) { ++shown; };
    CLogDialog log(o);
    log.SetLogText(ThreeLinks(), false, 0, 0);
    log.FinishLoading();
    log.ClickAt(log.Links()[0]);
  }
  ASSERT_EQ(reader.answers.size(), 1u);
  // Even a successful answer must have no effect now: no compare window and no message.
  reader.answers[0](DetailReadResult{ReadStatus::kOk, {}, {}});
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(fake_.messages.empty());
}

TEST_F(LayoutWidgetTest, ABigLogIsPutInOverSeveralTurnsOfTheEventLoop) {
  QString text;
  // Enough lines that the log can't go in as one piece; the only link comes at the very end, so it
  // is found only if everything arrives.
  for (int i = 0; i < 20000; ++i) text += QString("line %1 of the log, some progress text\r\n").arg(i);
  text += "Verify data at 1.h2w offset at 0MB, at 7 sector fail!{{Detail}} 01000005\r\n";
  // No reader and no compare function are given, which the last check relies on.
  CLogDialog log(LogDialogOptions{&fake_, {}, {}});
  bool loaded = false;
  QObject::connect(&log, &CLogDialog::loaded, [&] { loaded = true; });
  log.SetLogText(text, false, 0, 0);
  EXPECT_TRUE(log.Loading());  // not all at once
  // Loading advances only while events are processed. The limit of 1000 turns makes a stalled load
  // fail the test instead of hanging it.
  for (int i = 0; i < 1000 && !loaded; ++i) QApplication::processEvents();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(log.Editor()->toPlainText(), log.Text());
  // Inserting the text must not leave the view at the end; the log opens at its first line.
  EXPECT_EQ(log.Editor()->textCursor().position(), 0);
  ASSERT_EQ(log.Links().size(), 1u);
  // The link got its format.
  QTextCursor c(log.Editor()->document());
  // A text cursor reports the format of the character before it, so one past the start looks at
  // the link's first character.
  c.setPosition(static_cast<int>(log.Links()[0] + 1));
  EXPECT_TRUE(c.charFormat().fontUnderline());
  // Without a reader a link says the data cannot be read.
  log.ClickAt(log.Links()[0]);
  ASSERT_EQ(fake_.messages.size(), 1u);
  EXPECT_EQ(fake_.messages[0], "Read Data fail!");
}

TEST_F(LayoutWidgetTest, CompareMarksTheDifferingByteInBothGridsAndSaves) {
  SectorBytes written = ExpectedH2Sector(1, 0);
  SectorBytes read = written;
  // 0x25 is 37, which is row 2, column 5 at 16 bytes to a row.
  read[0x25] ^= 0x40;
  CH2DataDialog d(written, read, &fake_);
  d.show();
  for (QTableView* view : {d.WrittenList(), d.ReadList()}) {
    QAbstractItemModel* m = view->model();
    // 32 rows of 16 bytes make up the 512 bytes of a sector.
    ASSERT_EQ(m->rowCount(), 32);
    ASSERT_EQ(m->columnCount(), 16);
    EXPECT_EQ(m->headerData(15, Qt::Horizontal).toString(), "0f");
    // Counts over the whole grid, so a cell marked by mistake is found as well as one that was
    // missed.
    int red = 0;
    for (int r = 0; r < 32; ++r)
      for (int c = 0; c < 16; ++c) red += m->index(r, c).data(Qt::ForegroundRole).value<QColor>() == QColor(Qt::red);
    EXPECT_EQ(red, 1);
    EXPECT_EQ(m->index(2, 5).data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
  }
  // The read grid must show the altered byte, not the written one.
  EXPECT_EQ(d.ReadList()->model()->index(2, 5).data().toString(),
            QString::asprintf("%02x", read[0x25]));

  const std::string path = dir_ + "/read.bin";
  fake_.files.push_back(QString::fromStdString(path));
  // Control 1081 saves the sector that was read.
  Click(&d, 1081);
  QFile saved(QString::fromStdString(path));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QByteArray bytes = saved.readAll();
  // The file is the raw sector, one byte for each cell, not the text of the grid.
  ASSERT_EQ(bytes.size(), 512);
  // The array holds plain char, which may be signed, so the byte is converted before it is
  // compared.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0x25]), read[0x25]);
  EXPECT_TRUE(fake_.messages.empty());
  // The folder does not exist, so the file can't be created and the other save button has to
  // report it.
  fake_.files.push_back(QString::fromStdString(dir_ + "/no/such/folder/x.bin"));
  Click(&d, 1080);
  ASSERT_EQ(fake_.messages.size(), 1u);
  EXPECT_EQ(fake_.messages[0], "Save file fail!");
}

}  // namespace
}  // namespace kestrum
