// The dialogs driven through their controls, offscreen.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <fstream>

#include "app/dialogs/bin_dialog.h"
#include "app/dialogs/login_dialog.h"
#include "app/dialogs/setting_dialog.h"
#include "app/dialogs/sn_setting_dialog.h"
#include "platform/md5.h"
#include "tests/dialogs/dialog_fixture.h"
#include "tests/dialogs/fake_services.h"

namespace kestrum {
namespace {

using testing::BusyRecord;
using testing::DifferingOffsets;
using testing::FakeServices;

// Looks a control up by its object name, which is the decimal text of its id. A miss or a wrong T
// records a non-fatal failure and returns null, so a test that chains a call onto the result would
// crash after the failure is recorded; Click and Type check for null instead.
template <class T>
T* Find(QWidget* root, int id) {
  T* w = root->findChild<T*>(QString::number(id));
  EXPECT_NE(w, nullptr) << "control " << id;
  return w;
}

// Goes through real mouse events at the widget's centre. QAbstractButton covers push buttons,
// check boxes and radio buttons, so one helper serves them all. In these tests id 1 is a dialog's
// OK and id 2 its Cancel.
void Click(QWidget* root, int id) {
  auto* w = Find<QAbstractButton>(root, id);
  if (w) QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// Replaces the whole content by sending keys, so validators, length limits and overwrite handling
// act as they would for an operator, which setText would partly bypass. An empty text leaves the
// edit empty.
void Type(QWidget* root, int id, const QString& text) {
  auto* edit = Find<QLineEdit>(root, id);
  if (!edit) return;
  edit->selectAll();
  // Needed for an empty text: keyClicks would then send nothing and the selected old value would
  // stay.
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

class DialogWidgetTest : public testing::DialogTest {
 protected:
  // Qt widgets can't be constructed before the application object exists, so it is made once ahead
  // of the suite's tests.
  static void SetUpTestSuite() { testing::EnsureApplication(); }
  // The options hold a pointer to fake_, so a dialog built from them must not outlive the fixture;
  // the tests keep their dialogs as locals. The workers' counter returns no value here, and a test
  // that needs one replaces the callback.
  SettingDialogOptions Options() {
    SettingDialogOptions o;
    o.services = &fake_;
    o.comPorts = std::vector<std::u16string>{u"ttyS0", u"ttyUSB0"};
    o.scriptFolder = dir_ + "/station/script/";
    o.workersSerialValue = [] { return std::optional<std::u16string>(); };
    return o;
  }
  // GoogleTest builds a new fixture for each test, so messages and queued answers don't carry over
  // between tests. Within one test they pile up, which is why many checks look at messages.back().
  FakeServices fake_;
};

// Walks one dialog through a refused login, a refused password change and a successful one. A
// refusal has to leave the dialog open, and success has to store the digest of the new password,
// not its text.
TEST_F(DialogWidgetTest, LoginRefusesAWrongPasswordAndChangesIt) {
  SettingsRecord r = MakeFreshRecord();
  CLoginDialog d(r, fake_);
  d.show();
  EXPECT_FALSE(Find<QLineEdit>(&d, kLoginNewPassword)->isVisible());
  Type(&d, kLoginPassword, "guess");
  Click(&d, 1);
  // Comparing the whole vector also proves that the wrong password gave exactly one message.
  ASSERT_EQ(fake_.messages, std::vector<std::string>{"密码不正确!"});
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(Find<QLineEdit>(&d, kLoginPassword)->text(), "");  // cleared after every OK
  EXPECT_EQ(Find<QLineEdit>(&d, kLoginPassword)->echoMode(), QLineEdit::Password);

  Click(&d, kLoginEditPass);
  EXPECT_TRUE(Find<QLineEdit>(&d, kLoginNewPassword)->isVisible());
  EXPECT_TRUE(Find<QLabel>(&d, kLoginConfirmLabel)->isVisible());
  EXPECT_FALSE(Find<QPushButton>(&d, kLoginEditPass)->isEnabled());
  Type(&d, kLoginNewPassword, "line7");
  Type(&d, kLoginConfirm, "line8");
  Click(&d, 1);
  EXPECT_EQ(fake_.messages.back(), "两次密码输入不一致!");
  EXPECT_TRUE(d.isVisible());
  // Both fields are typed again in full; Type clears first, so the test doesn't depend on what the
  // refusal left in them.
  Type(&d, kLoginNewPassword, "line7");
  Type(&d, kLoginConfirm, "line7");
  Click(&d, 1);
  EXPECT_EQ(fake_.messages.back(), "修改密码成功!");
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_TRUE(d.PasswordChanged());
  EXPECT_EQ(FieldText(r.adminPasswordHash), AdminPasswordDigest(u"line7"));
}

// Cancel works in two steps. The first click leaves change mode and hides the new password field
// with the dialog still open; the second closes it with Rejected.
TEST_F(DialogWidgetTest, LoginCancelLeavesChangeModeBeforeClosing) {
  SettingsRecord r = MakeFreshRecord();
  CLoginDialog d(r, fake_);
  d.show();
  Click(&d, kLoginEditPass);
  Click(&d, 2);
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(Find<QLineEdit>(&d, kLoginNewPassword)->isVisible());
  Click(&d, 2);
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Rejected);
}

// Going to a narrower charset cuts the value at the first character that doesn't fit, it doesn't
// filter the rest: "12AB34" becomes "12", not "1234". The record keeps its old text until an OK is
// accepted.
TEST_F(DialogWidgetTest, SerialRuleDialogCutsOnCharsetChangeAndRefusesShortValues) {
  SettingsRecord r = MakeFreshRecord();
  r.snMode = 2;
  r.snCharset = 2;
  SetFieldText(r.snValue, u"12AB34");
  // With nullopt there is no workers' counter, so the dialog starts from the record's own snValue.
  CSNSettingDlg d(r, std::nullopt, fake_);
  d.show();
  auto* charset = Find<QComboBox>(&d, kSnCharset);
  charset->setFocus();
  // Each key moves up one entry, from index 2 to 0. Hex would keep "12AB34" whole, since its
  // characters are all hex digits; the step to Dec makes the cut.
  QTest::keyClick(charset, Qt::Key_Up);
  QTest::keyClick(charset, Qt::Key_Up);  // ASC -> Hex -> Dec
  EXPECT_EQ(charset->currentIndex(), 0);
  EXPECT_EQ(Find<QLineEdit>(&d, kSnValue)->text(), "12");
  // Letters are not typed into a decimal value.
  QTest::keyClicks(Find<QLineEdit>(&d, kSnValue), "A9");
  EXPECT_EQ(Find<QLineEdit>(&d, kSnValue)->text(), "129");
  Type(&d, kSnHeader, "KS");
  Click(&d, 1);
  EXPECT_EQ(fake_.messages, std::vector<std::string>{"Value must >= 4, Please edit!"});
  EXPECT_EQ(FieldText(r.snValue), u"12AB34");
  // Uses keyClicks, not Type, so the digit is appended: "129" becomes "1290" and reaches the
  // minimum of four characters.
  QTest::keyClicks(Find<QLineEdit>(&d, kSnValue), "0");
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(FieldText(r.snValue), u"1290");
  EXPECT_EQ(FieldText(r.snHeader), u"KS");
  EXPECT_EQ(r.snCharset, 0u);
}

// Bins sort by capacity, largest first, and a bin's colour moves with it. Rows 4000, 0, 16000,
// 8000 become 16000, 8000, 4000, 0, so the colour picked in row 2 ends in row 0. Sorting and
// scrolling work on the dialog's table; the record is written at OK.
TEST_F(DialogWidgetTest, BinDialogSortsScrollsAndAsksBeforeSavingAnUnsortedTable) {
  SettingsRecord r = MakeFreshRecord();
  CBinDialog d(r, fake_);
  d.show();
  Type(&d, kBinEditBase + 0, "4000");
  Type(&d, kBinEditBase + 2, "16000");
  Type(&d, kBinEditBase + 3, "8000");
  // The colour the fake hands back when the swatch click asks for one.
  fake_.color = 0x0000FF;
  auto* swatch = d.findChild<CColorStatic*>("swatch2");
  ASSERT_NE(swatch, nullptr);
  QTest::mouseClick(swatch, Qt::LeftButton, {}, swatch->rect().center());
  EXPECT_EQ(swatch->Color(), 0x0000FFu);
  Click(&d, kBinSort);
  EXPECT_EQ(Find<QLineEdit>(&d, kBinEditBase + 0)->text(), "16000");
  EXPECT_EQ(d.findChild<CColorStatic*>("swatch0")->Color(), 0x0000FFu);
  EXPECT_EQ(Find<QLineEdit>(&d, kBinEditBase + 2)->text(), "4000");
  EXPECT_EQ(r.bins[0].minCapacityMb, 0u);  // nothing before OK

  auto* bar = Find<QScrollBar>(&d, kBinScroll);
  // Edits exist just for the rows in view and carry the id of the row they show. At position 30
  // row 79 has an edit and row 0 has none, so a test must scroll before it looks a row up.
  bar->setValue(bar->maximum());
  EXPECT_EQ(d.ScrollPosition(), 30);
  // Calls findChild directly because the next check expects null, which Find would report as a
  // failure.
  EXPECT_NE(d.findChild<QLineEdit*>(QString::number(kBinEditBase + 79)), nullptr);
  EXPECT_EQ(d.findChild<QLineEdit*>(QString::number(kBinEditBase + 0)), nullptr);
  Type(&d, kBinEditBase + 79, "32000");  // the last bin above all others: unsorted again
  bar->setValue(0);
  // Row 0 gets its edit back with the value it had, so the table outlives the widgets that scroll
  // away.
  EXPECT_EQ(Find<QLineEdit>(&d, kBinEditBase + 0)->text(), "16000");

  fake_.answer = Answer::kYes;
  Click(&d, 1);
  // One message in total: the Sort button asked nothing, and OK asked once because row 79 broke
  // the order again.
  ASSERT_EQ(fake_.messages.size(), 1u);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // After Yes the order is 32000, 16000, 8000, 4000, 0. The coloured bin has moved down to index
  // 1, and index 4 is the first empty one.
  EXPECT_EQ(r.bins[0].minCapacityMb, 32000u);
  EXPECT_EQ(r.bins[1].minCapacityMb, 16000u);
  EXPECT_EQ(r.bins[1].color, 0x0000FFu);
  EXPECT_EQ(r.bins[4].minCapacityMb, 0u);
}

// OK on an unsorted table asks first: Yes sorts and stores, No stores the table as shown, and
// Cancel (what Escape gives) goes back to the dialog with nothing stored.
TEST_F(DialogWidgetTest, BinDialogSortQuestionCanBeCancelled) {
  struct Case {
    Answer answer;
    bool accepted;
    uint32_t first;  // bins[0] after the answer
  };
  // 4000 above 8000 counts as unsorted because the largest comes first. Yes gives bins[0] = 8000,
  // No keeps 4000, and Cancel leaves the 0 of the fresh record.
  for (const Case& c : {Case{Answer::kYes, true, 8000}, Case{Answer::kNo, true, 4000},
                        Case{Answer::kCancel, false, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    SettingsRecord r = MakeFreshRecord();
    // A fake of its own for each case, so the message count starts at zero.
    FakeServices fake;
    fake.answer = c.answer;
    CBinDialog d(r, fake);
    d.show();
    Type(&d, kBinEditBase + 0, "4000");
    Type(&d, kBinEditBase + 1, "8000");
    Click(&d, 1);
    ASSERT_EQ(fake.messages.size(), 1u);
    EXPECT_EQ(fake.messages[0], DialogText(1430001));
    EXPECT_EQ(d.isVisible(), !c.accepted);
    // After Cancel the dialog is still open, and Rejected is simply the value QDialog::result()
    // has before a dialog finishes; the visibility check above is what tells the cases apart.
    EXPECT_EQ(d.result(), c.accepted ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_EQ(r.bins[0].minCapacityMb, c.first);
    if (!c.accepted) {
      // Still the dialog as it was: the rows as typed, and OK asks again.
      EXPECT_EQ(Find<QLineEdit>(&d, kBinEditBase + 0)->text(), "4000");
      fake.answer = Answer::kYes;
      Click(&d, 1);
      EXPECT_EQ(fake.messages.size(), 2u);
      EXPECT_EQ(r.bins[0].minCapacityMb, 8000u);
    }
  }
}

// An emptied edit is refused at OK, naming the field, and nothing is stored.
TEST_F(DialogWidgetTest, BinDialogRefusesAnEmptiedField) {
  SettingsRecord r = MakeFreshRecord();
  // A non-zero start value, so an emptied field stored as 0 would show up in the byte comparison.
  r.bins[3].minCapacityMb = 2000;
  const SettingsRecord before = r;
  CBinDialog d(r, fake_);
  d.show();
  Type(&d, kBinEditBase + 3, "");
  Click(&d, 1);
  ASSERT_EQ(fake_.messages.size(), 1u);
  EXPECT_EQ(fake_.messages[0], DialogText(kStrEnterInteger));
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(DifferingOffsets(r, before).empty());
  EXPECT_EQ(d.focusWidget(), Find<QLineEdit>(&d, kBinEditBase + 3));
}

// Sort rearranges the dialog's table, not the record. The bins start in ascending order so that
// Sort has something to change; Cancel must then leave the record identical byte for byte.
TEST_F(DialogWidgetTest, BinDialogCancelAfterSortKeepsTheTable) {
  SettingsRecord r = MakeFreshRecord();
  r.bins[0].minCapacityMb = 4000;
  r.bins[1].minCapacityMb = 8000;
  const SettingsRecord before = r;
  CBinDialog d(r, fake_);
  d.show();
  Click(&d, kBinSort);
  Click(&d, 2);
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_TRUE(DifferingOffsets(r, before).empty());
}

// Ticking a box appends its item to the order list, and the list's order is what OK writes to
// testOrder. The test then moves an entry and goes through the refusals before an accepted OK.
TEST_F(DialogWidgetTest, SettingDialogBuildsTheOrderListFromTheBoxes) {
  SettingsRecord r = MakeFreshRecord();
  CSettingDialog d(r, Options());
  d.show();
  auto* list = Find<QListWidget>(&d, kSetOrderList);
  EXPECT_FALSE(Find<QLineEdit>(&d, kSetCopyPath)->isEnabled());
  Click(&d, kSetCopyFiles);
  Click(&d, kSetFormat);
  Click(&d, kSetH2);
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->item(0)->text(), " -- Copy files");
  EXPECT_EQ(list->item(1)->text(), " -- Format");
  EXPECT_TRUE(Find<QLineEdit>(&d, kSetCopyPath)->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(&d, kSetUp)->isEnabled());
  // The last row can move up but not down.
  list->setCurrentRow(2);
  EXPECT_TRUE(Find<QPushButton>(&d, kSetUp)->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(&d, kSetDown)->isEnabled());
  // H2 Test goes from row 2 to row 1 and the selection follows it, so another click would move the
  // same entry again.
  Click(&d, kSetUp);
  EXPECT_EQ(list->item(1)->text(), " -- H2 Test");
  EXPECT_EQ(list->currentRow(), 1);

  // OK refuses until the copy path is set; a path too long for the record is refused.
  Click(&d, 1);
  EXPECT_EQ(fake_.messages.back(), "Please spec copy path!");
  // A slash and 299 letters make 300 characters, above the limit of 259. The refused path must not
  // reach the edit, not even cut short.
  fake_.folders.push_back(QString("/") + QString(299, 'p'));
  Click(&d, kSetCopyBrowse);
  EXPECT_EQ(fake_.messages.back(), "The path is too long: at most 259 characters.");
  EXPECT_EQ(Find<QLineEdit>(&d, kSetCopyPath)->text(), "");
  fake_.folders.push_back("/srv/copy");
  Click(&d, kSetCopyBrowse);
  EXPECT_EQ(Find<QLineEdit>(&d, kSetCopyPath)->text(), "/srv/copy");
  // One above the largest accepted value; 6000 passes below.
  Type(&d, kSetTimeout, "6001");
  Click(&d, 1);
  EXPECT_EQ(fake_.messages.back(), "Timeout is invalid!");
  EXPECT_EQ(d.focusWidget(), Find<QLineEdit>(&d, kSetTimeout));  // the refusal points at its field
  Type(&d, kSetTimeout, "6000");
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // An entry is the enabled bit 0x80000000 combined with the item number: Copy files is 1, H2 Test
  // 5 and Format 0. Without that bit Format would be written as plain 0.
  EXPECT_EQ(r.testOrder[0], 0x80000001u);
  EXPECT_EQ(r.testOrder[1], 0x80000005u);
  EXPECT_EQ(r.testOrder[2], 0x80000000u);
  EXPECT_EQ(r.commandTimeoutSec, 6000u);
  EXPECT_EQ(FieldText(r.copySourcePath), u"/srv/copy");
}

// Keeps the model's id lists and the dialog's widgets in step: an id added to the model without a
// control of the right type fails here and is named in the message.
TEST_F(DialogWidgetTest, SettingDialogHasAWidgetForEveryMember) {
  SettingsRecord r = MakeFreshRecord();
  CSettingDialog d(r, Options());
  for (int id : SettingDialogModel::CheckIds()) EXPECT_NE(d.findChild<QCheckBox*>(QString::number(id)), nullptr) << id;
  for (int id : SettingDialogModel::EditIds()) EXPECT_NE(d.findChild<QLineEdit*>(QString::number(id)), nullptr) << id;
  for (int id : SettingDialogModel::ComboIds()) EXPECT_NE(d.findChild<QComboBox*>(QString::number(id)), nullptr) << id;
  // A radio group is listed by the id of its first button, and the second button is expected at
  // the next id.
  for (int id : SettingDialogModel::RadioGroupIds()) {
    EXPECT_NE(d.findChild<QRadioButton*>(QString::number(id)), nullptr) << id;
    EXPECT_NE(d.findChild<QRadioButton*>(QString::number(id + 1)), nullptr) << id + 1;
  }
  // Every edit's field limit holds as it is typed into.
  auto* label = Find<QLineEdit>(&d, kSetVolumeLabel);
  Click(&d, kSetSetVolume);
  // Seventy keys are sent and 63 characters stay, so the limit acts while typing and not just at
  // OK.
  QTest::keyClicks(label, QString(70, 'L'));
  EXPECT_EQ(label->text().size(), 63);
}

// The hex and fixed-length edits take typing over what they show, as masked edits do: no need to
// select or clear a full field first.
TEST_F(DialogWidgetTest, HexAndFixedLengthEditsOverwriteInPlace) {
  struct Typing {
    int id;
    int cursor;        // where the operator clicks; -1: select all first
    const char* keys;
    const char* shown;
  };
  // The VID cases start from 1234 and the BCD cases from 2.00. Typing "31" at position 0 of 2.00
  // replaces the 2, steps over the point and replaces the first 0, giving 3.10. The H5 length
  // starts as "0", so a cursor at 1 stands at its end and the keys are appended.
  const Typing cases[] = {
      {kSetNewVid, 0, "ab", "ab34"},         // over the first digits
      {kSetNewVid, 2, "F", "12F4"},          // in the middle
      {kSetNewVid, 4, "5", "1234"},          // full: nothing goes past the end
      {kSetNewVid, 1, "G", "1234"},          // not a hex digit: refused
      {kSetNewVid, -1, "9", "9"},            // a selection is replaced as usual
      {kSetNewPid, 0, "BEEF", "BEEF"},
      {kSetBcdText, 0, "31", "3.10"},        // the point stays: typing steps over it
      {kSetBcdText, 1, ".5", "2.50"},        // typing the point moves past it
      {kSetBcdText, 0, ".", "2.00"},         // the point goes nowhere else
      {kSetInitData, 0, "F", "F47ECE11"},
      {kSetH5Length, 1, "1F", "01F"},        // at the end: appended while there is room
  };
  for (const Typing& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " \"" + c.keys + "\"");
    // A new record and dialog for each case, so text typed in one can't affect the next.
    SettingsRecord r = MakeFreshRecord();
    r.itemEnabled[kItemVidPid] = 1;
    r.itemEnabled[kItemBcd] = 1;
    r.itemEnabled[kItemCopyMachine] = 1;
    r.newVid = 0x1234;
    r.newPid = 0xABCD;
    CSettingDialog d(r, Options());
    d.show();
    auto* edit = Find<QLineEdit>(&d, c.id);
    // Find's own check is non-fatal, so this stops the test before the pointer is used.
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(edit->isEnabled());
    edit->setFocus();
    if (c.cursor < 0) edit->selectAll();
    else edit->setCursorPosition(c.cursor);
    QTest::keyClicks(edit, c.keys);
    EXPECT_EQ(edit->text().toStdString(), c.shown);
  }
  // What was typed is what OK stores.
  SettingsRecord r = MakeFreshRecord();
  r.itemEnabled[kItemVidPid] = 1;
  r.newVid = 0x1234;
  r.newPid = 0xABCD;
  CSettingDialog d(r, Options());
  d.show();
  auto* vid = Find<QLineEdit>(&d, kSetNewVid);
  vid->setFocus();
  vid->setCursorPosition(0);
  QTest::keyClicks(vid, "AB");
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted) << ::testing::PrintToString(fake_.messages);
  // Two digits typed over the front of 1234 leave the last two in place, giving AB34.
  EXPECT_EQ(r.newVid, 0xAB34u);
}

// Verify mode takes Format out: its box is unticked and disabled and its order entry goes, while
// the firmware version check stays available. The test then returns to modify mode, so the
// accepted record has runMode 0.
TEST_F(DialogWidgetTest, SettingDialogVerifyModeAndExpertControls) {
  SettingsRecord r = MakeFreshRecord();
  r.factoryDriver = 1;
  CSettingDialog d(r, Options());
  d.show();
  EXPECT_TRUE(Find<QCheckBox>(&d, kSetTestRetry)->isEnabled());
  EXPECT_TRUE(Find<QRadioButton>(&d, kSetCmdPrivate)->isEnabled());
  Click(&d, kSetFormat);
  Click(&d, kSetVerifyMode);
  EXPECT_FALSE(Find<QCheckBox>(&d, kSetFormat)->isChecked());
  EXPECT_FALSE(Find<QCheckBox>(&d, kSetFormat)->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>(&d, kSetFwVer)->isEnabled());
  EXPECT_EQ(Find<QListWidget>(&d, kSetOrderList)->count(), 0);
  Click(&d, kSetVidPid);
  Type(&d, kSetNewVid, "0000");
  Click(&d, 1);
  EXPECT_EQ(fake_.messages.back(), "Vid/Pid is Invalid!");
  // Hex edits take hexadecimal digits only, at most four.
  Type(&d, kSetNewVid, "13fgZe77");
  EXPECT_EQ(Find<QLineEdit>(&d, kSetNewVid)->text(), "13fe");
  Type(&d, kSetNewPid, "4200");
  // The authorization code is masked until shown.
  auto* code = Find<QLineEdit>(&d, kSetAuthCode);
  EXPECT_EQ(code->echoMode(), QLineEdit::Password);
  Click(&d, kSetModifyMode);
  Click(&d, kSetBastion);
  // This box is named after the edit's id plus "show", so Find and Click, which build names from a
  // number alone, can't reach it.
  auto* show = d.findChild<QCheckBox*>(QString::number(kSetAuthCode) + "show");
  ASSERT_NE(show, nullptr);
  QTest::mouseClick(show, Qt::LeftButton, {}, show->rect().center());
  EXPECT_EQ(code->echoMode(), QLineEdit::Normal);
  Click(&d, 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(r.runMode, 0);
  EXPECT_EQ(r.newVid, 0x13FE);
  EXPECT_EQ(r.newPid, 0x4200);
  // Vid/Pid was ticked in verify mode and kept its place through the switch, so it comes before
  // the item ticked afterwards.
  EXPECT_EQ(r.testOrder[0], 0x80000006u);
  EXPECT_EQ(r.testOrder[1], 0x80000012u);
}

// Passes one fully used record through four dialogs in turn. OK must write back exactly what was
// loaded, including fields a dialog doesn't show, so the comparison is by byte offset. Each block
// destroys its dialog before the next one opens.
TEST_F(DialogWidgetTest, OkWithoutEditsChangesNoByteThroughEveryDialog) {
  SettingsRecord busy = BusyRecord();
  const SettingsRecord before = busy;
  {
    CSettingDialog d(busy, Options());
    d.show();
    Click(&d, 1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(fake_.messages.empty());
  }
  {
    CSNSettingDlg d(busy, std::nullopt, fake_);
    d.show();
    Click(&d, 1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
  }
  {
    CBinDialog d(busy, fake_);
    d.show();
    Click(&d, 1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
  }
  {
    // The login needs a password the test knows, so the hash is swapped for this block and put
    // back after it; otherwise the final comparison would report the swap.
    SetFieldText(busy.adminPasswordHash, AdminPasswordDigest(u"admin"));
    const SettingsRecord withPassword = busy;
    CLoginDialog d(busy, fake_);
    d.show();
    Type(&d, kLoginPassword, "admin");
    Click(&d, 1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(DifferingOffsets(busy, withPassword).empty());
    SetFieldText(busy.adminPasswordHash, FieldText(before.adminPasswordHash));
  }
  // Compared with an empty vector instead of calling empty(), so a failure prints the offsets that
  // differ.
  EXPECT_EQ(DifferingOffsets(busy, before), std::vector<std::size_t>{});
}

// The child dialogs work on the parent's record: what they store at their own OK is in r while the
// setting dialog is still open.
TEST_F(DialogWidgetTest, SettingDialogOpensItsChildDialogsOnTheSameRecord) {
  SettingsRecord r = MakeFreshRecord();
  auto options = Options();
  options.workersSerialValue = [] { return std::optional<std::u16string>(u"0107"); };
  r.snMode = 2;
  r.itemEnabled[kItemSerialNumber] = 1;
  r.testOrder[0] = kTestOrderEnabled | kItemSerialNumber;
  CSettingDialog d(r, options);
  d.show();
  // The serial rule dialog shows the workers' counter; a new head is written with it.
  QTimer::singleShot(0, [] {
    QWidget* child = QApplication::activeModalWidget();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(Find<QLineEdit>(child, kSnValue)->text(), "0107");
    Type(child, kSnHeader, "KS");
    Click(child, 1);
  });
  Click(&d, kSetSnDetail);
  // The counter from the callback was written together with the new header, although the operator
  // typed just the header.
  EXPECT_EQ(FieldText(r.snValue), u"0107");
  EXPECT_EQ(FieldText(r.snHeader), u"KS");
  EXPECT_TRUE(d.SerialFieldsEdited());
  // Opened again, it shows the operator's rule, not the workers' counter.
  SetFieldText(r.snValue, u"0500");
  QTimer::singleShot(0, [] {
    QWidget* child = QApplication::activeModalWidget();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(Find<QLineEdit>(child, kSnValue)->text(), "0500");
    Click(child, 2);
  });
  Click(&d, kSetSnDetail);
  // The bin dialog writes the same record at its OK.
  QTimer::singleShot(0, [] {
    QWidget* child = QApplication::activeModalWidget();
    ASSERT_NE(child, nullptr);
    // The base id is row 0. A single filled bin at the top is already sorted, so OK asks no
    // question.
    Type(child, kBinEditBase, "64000");
    Click(child, 1);
  });
  Click(&d, kSetBinSetting);
  EXPECT_EQ(r.bins[0].minCapacityMb, 64000u);
  // Without a partition dialog its button says so.
  Click(&d, kSetPartition);
  Click(&d, kSetPartitionDetail);
  EXPECT_EQ(fake_.messages.back(), "This dialog is not available in this build.");
}

// Load replaces the record being edited and notes the chosen path in linkedCfgPath at once,
// without OK. Save does the same with its new path, and the dialog stays open after both.
TEST_F(DialogWidgetTest, SettingDialogLoadsAndSavesFiles) {
  SettingsRecord saved = BusyRecord();
  const std::string good = dir_ + "/line7.cfg";
  {
    // A settings file is accepted as the raw bytes of the record. The block closes the stream, so
    // the data is on file before the dialog reads it.
    std::ofstream out(good, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&saved), sizeof saved);
  }
  SettingsRecord r = MakeFreshRecord();
  CSettingDialog d(r, Options());
  d.show();
  fake_.files.push_back(QString::fromStdString(good));
  Click(&d, kSetLoadSetting);
  EXPECT_EQ(Find<QLineEdit>(&d, kSetCopyPath)->text(), "/srv/copy");
  EXPECT_EQ(Find<QListWidget>(&d, kSetOrderList)->count(), 5);
  EXPECT_EQ(FieldTextUtf8(r.linkedCfgPath), good);
  // Save runs OK's checks before asking for a name.
  Type(&d, kSetTimeout, "4");
  Click(&d, kSetSaveSetting);
  EXPECT_EQ(fake_.messages.back(), "Timeout is invalid!");
  Type(&d, kSetTimeout, "30");
  const std::string copy = dir_ + "/copy.cfg";
  fake_.files.push_back(QString::fromStdString(copy));
  Click(&d, kSetSaveSetting);
  ASSERT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(FieldTextUtf8(r.linkedCfgPath), copy);
  // Both choosers start in the station folder, beside Default.cfg, whatever the working folder.
  ASSERT_EQ(fake_.openFolders.size(), 1u);
  EXPECT_EQ(fake_.openFolders.back().toStdString(), GetAppFolder());
  ASSERT_EQ(fake_.saveFolders.size(), 1u);
  EXPECT_EQ(fake_.saveFolders.back().toStdString(), GetAppFolder());
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(d.SerialFieldsEdited());  // Load Setting replaced the serial fields
}

}  // namespace
}  // namespace kestrum
