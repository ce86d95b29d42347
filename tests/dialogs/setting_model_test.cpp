/*
 * Drives the settings dialog's model with no window on screen. A test fills a SettingsRecord,
 * builds a SettingDialogModel on it, sets texts, boxes and list positions by control id, and then
 * calls Ok. The model keeps these edits to itself until Ok accepts them; a refusal carries a
 * message and the control to focus, and leaves the record as it was. SaveToFile runs the same
 * checks before it writes, while LoadFromFile changes the record at once. The last test leaves the
 * model aside and runs the serial port listing on a made-up directory tree.
 */
#include "app/dialogs/setting_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/dialogs/serial_ports.h"
#include "tests/dialogs/dialog_fixture.h"

namespace kestrum {
namespace {

using testing::BusyRecord;
using testing::DifferingOffsets;

class SettingModelTest : public testing::DialogTest {
 protected:
  // Tests pick ports by their place in this list, 0 to 2, so its order matters. The last name has
  // eight characters, one more than the record's port field accepts. The script folder is only
  // named here, not created.
  SettingDialogModel::Environment Env() const {
    return {{u"ttyS0", u"ttyUSB0", u"ttyUSB10"}, dir_ + "/station/script/"};
  }
  // Clicks a box as the dialog does: the new state, then the handler.
  static void Click(SettingDialogModel& m, int id) {
    // ItemClicked is given just the id, so the box must already hold its new state when the
    // handler runs.
    m.SetCheck(id, !m.Check(id));
    m.ItemClicked(id);
  }
  // Copies the whole array with its unused tail, so a comparison also catches entries left over
  // behind the list.
  static std::vector<uint32_t> Order(const SettingsRecord& r) { return {std::begin(r.testOrder), std::end(r.testOrder)}; }
  // Lets one string column of a case table hold both outcomes.
  static std::string RefusalText(const std::optional<Refusal>& r) { return r ? r->text : "<accepted>"; }
};

TEST_F(SettingModelTest, OrderListFollowsTheClicksAndIsWhatOkStores) {
  struct Case {
    std::vector<int> clicks;
    std::vector<uint32_t> expected;  // leading entries; the rest are zero
  };
  // A stored entry is 0x80000000 plus the item's number. Format is item 0, so the high bit is what
  // tells it from an unused slot. In the third row the list runs {1}, {1,0}, {0}, {0,1}: a box
  // ticked again does not get its old place back.
  const Case cases[] = {
      {{kSetCopyFiles, kSetFormat, kSetH2}, {0x80000001, 0x80000000, 0x80000005}},
      {{kSetCopyFiles, kSetFormat, kSetCopyFiles}, {0x80000000}},                       // untick removes
      {{kSetCopyFiles, kSetFormat, kSetCopyFiles, kSetCopyFiles}, {0x80000000, 0x80000001}},  // re-tick goes last
      {{kSetTestRetry, kSetBastion, kSetCpMachine}, {0x80000013, 0x80000012, 0x8000000F}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SettingsRecord r = MakeFreshRecord();
    SettingDialogModel m(r, Env());
    // Ok refuses a ticked Copy Files with no path, and most of the rows tick that box.
    m.SetText(kSetCopyPath, u"/srv/copy");
    for (int id : c.clicks) Click(m, id);
    ASSERT_EQ(m.Ok(), std::nullopt);
    std::vector<uint32_t> expected = c.expected;
    // The padding makes the test demand zeros in the slots behind the list.
    expected.resize(kTestItemCount, 0);
    EXPECT_EQ(Order(r), expected) << "clicks: " << c.clicks.size();
  }
}

TEST_F(SettingModelTest, LoadedOrderDropsBadIdsAndDuplicatesAndTicksEveryListedItem) {
  SettingsRecord r = MakeFreshRecord();
  // Numbers 20 (0x14) and 0xFFFF belong to no item and are dropped, 4 lacks the high bit, and the
  // second 2 is a duplicate. The last entry still counts as item 3, because the bits between the
  // high bit and the low 16 are ignored. That leaves {2, 3}.
  const uint32_t order[] = {0x80000014, 0x8000FFFF, 0x80000002, 0x00000004, 0x80000002, 0x80FF0003};
  std::copy(std::begin(order), std::end(order), r.testOrder);
  SettingDialogModel m(r, Env());
  EXPECT_EQ(m.Order(), (std::vector<uint16_t>{2, 3}));
  // The test filled only testOrder, so the ticks come from the list. Ok later writes the matching
  // itemEnabled flags.
  EXPECT_TRUE(m.Check(kSetVerifyFiles));
  EXPECT_TRUE(m.Check(kSetDeleteFiles));
  EXPECT_FALSE(m.Check(kSetSetVolume));  // entry 4 is not enabled, so not listed
  // Ticking a listed item's box again adds nothing.
  m.SetCheck(kSetVerifyFiles, true);
  m.ItemClicked(kSetVerifyFiles);
  EXPECT_EQ(m.Order().size(), 2u);
  m.SetText(kSetVerifyPath, u"/srv/verify");
  ASSERT_EQ(m.Ok(), std::nullopt);
  EXPECT_EQ(r.testOrder[0], 0x80000002u);
  // Loaded as 0x80FF0003, the entry is written back in the plain form, without the extra bits.
  EXPECT_EQ(r.testOrder[1], 0x80000003u);
  EXPECT_EQ(r.testOrder[2], 0u);
  EXPECT_EQ(r.itemEnabled[2], 1u);
  EXPECT_EQ(r.itemEnabled[3], 1u);
}

TEST_F(SettingModelTest, UpAndDownMoveTheSelectionAndStopAtTheEnds) {
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  Click(m, kSetFormat);
  // With a single entry, index 0 is both the top and the bottom, so neither button has anywhere to
  // move it.
  m.Select(0);
  EXPECT_FALSE(m.UpEnabled());
  EXPECT_FALSE(m.DownEnabled());  // one entry
  Click(m, kSetH2);
  Click(m, kSetVidPid);
  m.Select(0);
  EXPECT_FALSE(m.UpEnabled());
  EXPECT_TRUE(m.DownEnabled());
  // The list is {0, 5, 6} with item 0 selected. The move swaps it with item 5, and the selection
  // follows the item to index 1.
  m.MoveDown();
  EXPECT_EQ(m.Order(), (std::vector<uint16_t>{5, 0, 6}));
  EXPECT_EQ(m.Selection(), 1);
  // Item 6 is now selected at the bottom. MoveDown has to check the end itself, since a call can
  // come while the button is disabled; MoveUp then swaps item 6 with item 0.
  m.Select(2);
  EXPECT_FALSE(m.DownEnabled());
  m.MoveDown();  // nothing
  m.MoveUp();
  EXPECT_EQ(m.Order(), (std::vector<uint16_t>{5, 6, 0}));
  EXPECT_EQ(m.Selection(), 1);
  // Removing the selected entry leaves no selection; removing one above shifts it.
  Click(m, kSetFormat);
  // Format stood at index 2, below the selection, so removing it shifts nothing.
  EXPECT_EQ(m.Selection(), 1);
  // H2 stood at index 0, above the selection. Item 6 moves up from index 1 to 0, and the selection
  // must move with it or it would point past the end of the list.
  Click(m, kSetH2);
  EXPECT_EQ(m.Selection(), 0);
  EXPECT_FALSE(m.Enabled(kSetUp));
}

TEST_F(SettingModelTest, VerifyModeClearsAndDisablesTheWritingItems) {
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  for (int id : {kSetFormat, kSetCopyFiles, kSetDeleteFiles, kSetH2}) Click(m, id);
  // The clicks built the list {0, 1, 3, 5}. Run mode 1 takes out the three writing items and
  // leaves item 5 in place.
  m.SetRunMode(1);
  EXPECT_EQ(m.Order(), (std::vector<uint16_t>{5}));
  for (int id : {kSetFormat, kSetCopyFiles, kSetDeleteFiles}) {
    EXPECT_FALSE(m.Check(id)) << id;
    EXPECT_FALSE(m.Enabled(id)) << id;
  }
  EXPECT_FALSE(m.Enabled(kSetBastion));
  EXPECT_FALSE(m.Enabled(kSetSnFromFile));
  EXPECT_TRUE(m.Enabled(kSetFwVer));
  // The version text needs both verify mode and its own box ticked; the mode alone does not enable
  // it.
  EXPECT_FALSE(m.Enabled(kSetFwText));
  Click(m, kSetFwVer);
  Click(m, kSetCheckCapacity);
  EXPECT_TRUE(m.Enabled(kSetFwText));
  // Going back clears the boxes that belong to verify mode, but does not tick the writing items
  // again. The list therefore stays at {5}, although Format can be clicked once more.
  m.SetRunMode(0);
  EXPECT_FALSE(m.Check(kSetFwVer));
  EXPECT_FALSE(m.Check(kSetCheckCapacity));
  EXPECT_EQ(m.Order(), (std::vector<uint16_t>{5}));
  EXPECT_FALSE(m.Enabled(kSetFwVer));
  EXPECT_TRUE(m.Enabled(kSetFormat));

  // Opening on a record in verify mode applies the same rule.
  SettingsRecord v = MakeFreshRecord();
  v.runMode = 1;
  v.itemEnabled[0] = v.itemEnabled[1] = v.itemEnabled[5] = 1;
  v.testOrder[0] = 0x80000000;
  v.testOrder[1] = 0x80000001;
  v.testOrder[2] = 0x80000005;
  SettingDialogModel mv(v, Env());
  EXPECT_EQ(mv.Order(), (std::vector<uint16_t>{5}));
  EXPECT_FALSE(mv.Check(kSetFormat));
  // The constructor drops items 0 and 1 from the model's list; Ok then carries that into the
  // record, where item 5 moves up from slot 2 to slot 0.
  ASSERT_EQ(mv.Ok(), std::nullopt);
  EXPECT_EQ(v.itemEnabled[0], 0u);
  EXPECT_EQ(v.testOrder[0], 0x80000005u);
}

TEST_F(SettingModelTest, TimeoutMustLieInFiveToSixThousand) {
  // Two checks follow each other: the text must first be an unsigned 32-bit integer, then lie
  // within the limits. So 6001 gets the timeout message, while 4294967296, which is 2^32, already
  // fails as a number.
  const std::pair<std::u16string, std::string> cases[] = {
      {u"4", "Timeout is invalid!"},
      {u"5", "<accepted>"},
      {u"6000", "<accepted>"},
      {u"6001", "Timeout is invalid!"},
      {u"", "Please enter an integer."},
      {u"12a", "Please enter an integer."},
      {u"4294967296", "Please enter an integer between 0 and 4294967295."},
  };
  for (const auto& [text, expected] : cases) {
    SettingsRecord r = MakeFreshRecord();
    SettingDialogModel m(r, Env());
    m.SetText(kSetTimeout, text);
    const auto refusal = m.Ok();
    EXPECT_EQ(RefusalText(refusal), expected) << Utf16ToUtf8(text);
    if (refusal) {
      EXPECT_EQ(refusal->focus, kSetTimeout);
      EXPECT_EQ(r.commandTimeoutSec, 20u);  // nothing stored on a refusal
    } else {
      EXPECT_EQ(r.commandTimeoutSec, std::stoul(Utf16ToUtf8(text)));
    }
  }
}

TEST_F(SettingModelTest, OkChecksRunInOrderWithTheirMessages) {
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  Click(m, kSetCopyFiles);
  Click(m, kSetVerifyFiles);
  Click(m, kSetVidPid);
  // The faults are all set up before the first Ok and then mended one by one, so each new message
  // shows which check comes next: timeout, copy path, verify path, VID/PID, capacity. A changed
  // order in Ok breaks this test even if every check still works.
  m.SetText(kSetTimeout, u"4");
  m.SetText(kSetCapTotalMin, u"8");
  m.SetText(kSetCapTotalMax, u"4");
  m.SetText(kSetNewVid, u"0000");
  m.SetText(kSetNewPid, u"1234");
  EXPECT_EQ(RefusalText(m.Ok()), "Timeout is invalid!");
  m.SetText(kSetTimeout, u"20");
  EXPECT_EQ(RefusalText(m.Ok()), "Please spec copy path!");
  m.SetText(kSetCopyPath, u"/srv/a");
  EXPECT_EQ(RefusalText(m.Ok()), "Please spec verify path!");
  m.SetText(kSetVerifyPath, u"/srv/b");
  EXPECT_EQ(RefusalText(m.Ok()), "Vid/Pid is Invalid!");
  m.SetText(kSetNewVid, u"13fe");
  EXPECT_EQ(RefusalText(m.Ok()), "Capacity is Invalid!");  // tested with Check Capacity clear
  // Equal bounds are accepted; only a minimum above the maximum, such as 8 against 4, is refused.
  m.SetText(kSetCapTotalMax, u"8");
  EXPECT_EQ(m.Ok(), std::nullopt);
  EXPECT_EQ(r.newVid, 0x13FE);
  EXPECT_EQ(r.capTotalMax, 8.0);
  // With the item clear, a zero VID passes.
  SettingsRecord r2 = MakeFreshRecord();
  SettingDialogModel m2(r2, Env());
  m2.SetText(kSetNewVid, u"0000");
  EXPECT_EQ(m2.Ok(), std::nullopt);
}

TEST_F(SettingModelTest, HexFieldsRoundTripAndRefuseMoreThanEightDigits) {
  SettingsRecord r = MakeFreshRecord();
  {
    SettingDialogModel m(r, Env());
    EXPECT_EQ(m.Text(kSetInitData), u"047ECE11");  // 0 shows the pattern's default
    // H5Length is shown without leading zeros, unlike InitData with its eight digits and the VID
    // with its four.
    EXPECT_EQ(m.Text(kSetH5Length), u"0");
    EXPECT_EQ(m.Text(kSetNewVid), u"0000");
    EXPECT_EQ(m.Text(kSetRetryAcParam), u"0000");
    // Ok stores what the edit shows, so a record that held 0 now holds the default itself.
    ASSERT_EQ(m.Ok(), std::nullopt);
    EXPECT_EQ(r.h5InitData, 0x047ECE11u);
  }
  // Stored, the default shows as it did on the fresh record: InitData has one form, eight digits.
  EXPECT_EQ(SettingDialogModel(r, Env()).Text(kSetInitData), u"047ECE11");
  {
    SettingsRecord shortValue = r;
    shortValue.h5InitData = 0x1F;
    EXPECT_EQ(SettingDialogModel(shortValue, Env()).Text(kSetInitData), u"0000001F");
  }
  {
    SettingDialogModel m(r, Env());
    m.SetText(kSetInitData, u"FFFFFFFF");
    // Nine digits would need more than 32 bits. The refusal must not lose the InitData typed just
    // before, which the second Ok stores.
    m.SetText(kSetH5Length, u"1ffffffff");
    EXPECT_EQ(RefusalText(m.Ok()), "Please enter at most 8 hexadecimal digits.");
    m.SetText(kSetH5Length, u"abc");
    ASSERT_EQ(m.Ok(), std::nullopt);
    EXPECT_EQ(r.h5InitData, 0xFFFFFFFFu);
    EXPECT_EQ(r.h5Length, 0xABCu);
  }
  SettingDialogModel again(r, Env());
  EXPECT_EQ(again.Text(kSetInitData), u"FFFFFFFF");
  EXPECT_EQ(again.Text(kSetH5Length), u"ABC");
}

TEST_F(SettingModelTest, NumbersOutsideTheirFieldAreRefusedWithTheRange) {
  // The cases sit on the edges of each range, one step inside or outside. An empty start sector is
  // accepted, whereas an empty timeout is refused, so the fields do not share one rule for empty
  // text.
  const struct {
    int id;
    std::u16string text;
    std::string expected;
  } cases[] = {
      {kSetDataLength, u"0", "Please enter an integer between 1 and 65536."},
      {kSetDataLength, u"65537", "Please enter an integer between 1 and 65536."},
      {kSetDataLength, u"65536", "<accepted>"},
      {kSetRetryStartSector, u"4294967296", "Please enter an integer between 0 and 4294967295."},
      {kSetRetryStartSector, u"4294967295", "<accepted>"},
      {kSetRetryStartSector, u"", "<accepted>"},
      {kSetDataBits, u"256", "Please enter an integer between 0 and 255."},
      {kSetTcpPort, u"65536", "Please enter an integer between 0 and 65535."},
      {kSetCapUsed, u"1.2.3", "Please enter a number."},
      {kSetServerIp, u"10.0.0.256", "Please enter an IPv4 address: four numbers from 0 to 255."},
      {kSetServerIp, u"10.0.0.1", "<accepted>"},
  };
  for (const auto& c : cases) {
    SettingsRecord r = MakeFreshRecord();
    SettingDialogModel m(r, Env());
    m.SetText(c.id, c.text);
    EXPECT_EQ(RefusalText(m.Ok()), c.expected) << c.id << " " << Utf16ToUtf8(c.text);
  }
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  // This value is above 2147483647, so it would turn negative if either the reading or the showing
  // went through a signed 32-bit integer.
  m.SetText(kSetRetryStartSector, u"3000000000");
  ASSERT_EQ(m.Ok(), std::nullopt);
  EXPECT_EQ(r.retryStartSector, 3000000000u);
  EXPECT_EQ(SettingDialogModel(r, Env()).Text(kSetRetryStartSector), u"3000000000");
}

TEST_F(SettingModelTest, LongPathsAndTextsAreRefusedNeverCut) {
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  const std::string path300 = "/" + std::string(299, 'p');
  // A path from the file chooser is checked at once, not first in Ok, and a refused one leaves the
  // edit's text alone.
  const auto refusal = m.SetChosenPath(kSetCopyPath, path300);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, "The path is too long: at most 259 characters.");
  EXPECT_EQ(m.Text(kSetCopyPath), u"");
  const std::string path259 = "/" + std::string(258, 'p');
  EXPECT_EQ(m.SetChosenPath(kSetCopyPath, path259), std::nullopt);
  EXPECT_EQ(m.Text(kSetCopyPath).size(), 259u);

  // A volume label of 64 units without a terminator (from a file) is shown whole and refused.
  SettingsRecord f = MakeFreshRecord();
  std::fill(std::begin(f.volumeLabel), std::end(f.volumeLabel), u'V');
  const SettingsRecord before = f;
  SettingDialogModel mf(f, Env());
  // The field has no terminator, so reading it must stop at the array's length. A read that looked
  // for a zero would run into the next member.
  EXPECT_EQ(mf.Text(kSetVolumeLabel).size(), 64u);
  EXPECT_EQ(RefusalText(mf.Ok()), "The text is too long: at most 63 characters.");
  EXPECT_TRUE(DifferingOffsets(f, before).empty());
  // With 63 characters there is room for the terminator in the 64 units.
  mf.SetText(kSetVolumeLabel, std::u16string(63, u'V'));
  EXPECT_EQ(mf.Ok(), std::nullopt);
}

TEST_F(SettingModelTest, ScriptIsAPlainNameInsideTheScriptFolder) {
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  // Both kinds of slash count as separators, and the bare parent folder name is refused although
  // it contains none.
  for (const std::u16string bad : {u"../x.lua", u"sub/x.lua", u"..", u"a\\b.lua"}) {
    m.SetText(kSetScriptFile, bad);
    const auto refusal = m.Ok();
    ASSERT_TRUE(refusal) << Utf16ToUtf8(bad);
    EXPECT_EQ(refusal->focus, kSetScriptFile);
    EXPECT_EQ(FieldText(r.link.scriptFile), u"");
  }
  EXPECT_EQ(m.SetChosenScript(dir_ + "/station/script/first.lua"), std::nullopt);  // folder not made yet
  EXPECT_EQ(m.Text(kSetScriptFile), u"first.lua");
  // From here on the folder exists, so the check is tried both without it and with it on disk.
  std::filesystem::create_directories(dir_ + "/station/script");
  EXPECT_TRUE(m.SetChosenScript(dir_ + "/elsewhere/x.lua").has_value());
  // The text begins with the script folder, yet the path leads to its parent. Comparing prefixes
  // alone would accept it, so the dots have to be resolved first.
  EXPECT_TRUE(m.SetChosenScript(dir_ + "/station/script/../x.lua").has_value());
  EXPECT_EQ(m.SetChosenScript(dir_ + "/station/script/handler.lua"), std::nullopt);
  EXPECT_EQ(m.Text(kSetScriptFile), u"handler.lua");
  EXPECT_EQ(m.Ok(), std::nullopt);
  EXPECT_EQ(FieldText(r.link.scriptFile), u"handler.lua");
  m.SetText(kSetScriptFile, u"");
  EXPECT_EQ(m.Ok(), std::nullopt);  // no script at all is allowed
}

TEST_F(SettingModelTest, ListExtensionIsTheFileNamesOwnLowerCased) {
  // The folder name v1.2 holds a dot. Looking for the last dot in the whole path would give
  // "2/list" as the extension in the second row, so the search has to start behind the last slash.
  const std::pair<std::string, std::u16string> cases[] = {
      {"/data/v1.2/LIST.TXT", u"txt"},
      {"/data/v1.2/list", u""},
      {"/data/book.XLSX", u"xlsx"},
  };
  for (const auto& [path, ext] : cases) {
    SettingsRecord r = MakeFreshRecord();
    SettingDialogModel m(r, Env());
    ASSERT_EQ(m.SetChosenListFile(path), std::nullopt);
    ASSERT_EQ(m.Ok(), std::nullopt);
    EXPECT_EQ(FieldText(r.snListExt), ext) << path;
    EXPECT_EQ(FieldTextUtf8(r.snListPath), path);
  }
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  // An extension of 13 letters is refused when the file is chosen rather than shortened to fit.
  EXPECT_TRUE(m.SetChosenListFile("/data/serials.longextension").has_value());
  // A typed path gets its extension too.
  m.SetText(kSetSnListPath, u"/data/Serials.Txt");
  // This path came in through SetText, so the extension must not depend on SetChosenListFile
  // having been called.
  ASSERT_EQ(m.Ok(), std::nullopt);
  EXPECT_EQ(FieldText(r.snListExt), u"txt");
}

TEST_F(SettingModelTest, LinkComboSelectionsKeepWhatIsNotOnThisMachine) {
  SettingsRecord r = BusyRecord();
  SettingDialogModel m(r, Env());
  EXPECT_EQ(m.Index(kSetComPort), -1);   // ttyACM9 is not here
  EXPECT_EQ(m.Index(kSetParity), -1);    // 255: none chosen
  EXPECT_EQ(m.Index(kSetBaud), 11);      // 115200
  // An index of -1 means that nothing is selected. Ok must then leave the stored value alone, or
  // opening the dialog on a machine without that port would erase the setting.
  ASSERT_EQ(m.Ok(), std::nullopt);
  EXPECT_EQ(FieldText(r.link.comPortName), u"ttyACM9");
  EXPECT_EQ(r.link.parity, 255);
  // Index 1 is ttyUSB0 in the list from Env. Parity is stored as the index itself, while the baud
  // index is looked up: 6 gives 9600 and 11 gives 115200.
  m.SetIndex(kSetComPort, 1);
  m.SetIndex(kSetParity, 2);
  m.SetIndex(kSetBaud, 6);
  ASSERT_EQ(m.Ok(), std::nullopt);
  EXPECT_EQ(FieldText(r.link.comPortName), u"ttyUSB0");
  EXPECT_EQ(r.link.parity, 2);
  EXPECT_EQ(r.link.baudRate, 9600u);
  // A port name longer than the field holds is refused, not cut to another port's name.
  m.SetIndex(kSetComPort, 2);
  // Cut to seven characters, ttyUSB10 would become ttyUSB1, which names a different port.
  EXPECT_EQ(RefusalText(m.Ok()), "The text is too long: at most 7 characters.");
  EXPECT_EQ(FieldText(r.link.comPortName), u"ttyUSB0");
}

TEST_F(SettingModelTest, EnableRulesFollowBoxesModeAndFactoryDriver) {
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  EXPECT_FALSE(m.Enabled(kSetUsbFlagsVid));
  // SetCheck is enough here. Enabled reflects the boxes as they stand, with no ItemClicked needed
  // in between.
  m.SetCheck(kSetRegister, true);
  EXPECT_TRUE(m.Enabled(kSetUsbFlagsVid));
  EXPECT_FALSE(m.Enabled(kSetTestRetry));
  EXPECT_FALSE(m.Enabled(kSetRetryStartSector));
  EXPECT_FALSE(m.Enabled(kSetCmdStand));
  EXPECT_TRUE(m.Enabled(kSetCheckCapacity));
  EXPECT_FALSE(m.Enabled(kSetCapTotalMin));
  EXPECT_FALSE(m.Enabled(kSetSnDetail));
  Click(m, kSetSnForTxt);
  EXPECT_TRUE(m.Enabled(kSetSnDetail));
  EXPECT_TRUE(m.Enabled(kSetSnFromFile));
  SettingsRecord f = MakeFreshRecord();
  // These controls depend on the record's factoryDriver flag, which is set before the model is
  // built.
  f.factoryDriver = 1;
  SettingDialogModel mf(f, Env());
  EXPECT_TRUE(mf.Enabled(kSetTestRetry));
  EXPECT_TRUE(mf.Enabled(kSetRetryStartSector));
  EXPECT_TRUE(mf.Enabled(kSetCmdPrivate));
}

TEST_F(SettingModelTest, OkWithoutEditsChangesOnlyTheNormalisations) {
  // A fresh record: InitData, BCD and firmware version take their defaults, nothing else moves.
  SettingsRecord fresh = MakeFreshRecord();
  SettingsRecord expected = fresh;
  expected.h5InitData = 0x047ECE11;
  // Five bytes are the four characters and the terminator.
  std::memcpy(expected.bcdText, "2.00", 5);
  SetFieldText(expected.fwVersion, u"1.0.3.36");
  {
    SettingDialogModel m(fresh, Env());
    ASSERT_EQ(m.Ok(), std::nullopt);
  }
  // Comparing with an empty vector makes a failure print the offsets that differ, which lead to
  // the member concerned.
  EXPECT_EQ(DifferingOffsets(fresh, expected), std::vector<std::size_t>{});
  // A second OK on the result changes nothing at all.
  const SettingsRecord once = fresh;
  SettingDialogModel(fresh, Env()).Ok();
  EXPECT_EQ(DifferingOffsets(fresh, once), std::vector<std::size_t>{});

  // A record with many fields set, including ones that do not survive a text round trip.
  SettingsRecord busy = BusyRecord();
  const SettingsRecord before = busy;
  {
    SettingDialogModel m(busy, Env());
    // Fifteen decimals are too few to give back a double such as 1.0 / 3 exactly. Ok must
    // therefore keep the stored number when its text was not edited; reading the text again would
    // change the low bytes.
    EXPECT_EQ(m.Text(kSetCapTotalMin), u"0.333333333333333");
    ASSERT_EQ(m.Ok(), std::nullopt);
  }
  EXPECT_EQ(DifferingOffsets(busy, before), std::vector<std::size_t>{});
}

TEST_F(SettingModelTest, SaveSettingRunsOkChecksAndWritesAFileNamingItself) {
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  const std::string path = dir_ + "/line7.cfg";
  m.SetText(kSetTimeout, u"4");
  // The checks run before the file is opened, so a refusal leaves no file behind.
  EXPECT_EQ(RefusalText(m.SaveToFile(path)), "Timeout is invalid!");
  EXPECT_FALSE(std::filesystem::exists(path));
  m.SetText(kSetCapTotalMin, u"9");
  m.SetText(kSetTimeout, u"30");
  EXPECT_EQ(RefusalText(m.SaveToFile(path)), "Capacity is Invalid!");
  m.SetText(kSetCapTotalMin, u"0");
  ASSERT_EQ(m.SaveToFile(path), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(path));
  // The file is exactly as long as the record, with no header or trailer around it.
  EXPECT_EQ(std::filesystem::file_size(path), kSettingsRecordSize);
  EXPECT_EQ(FieldTextUtf8(r.linkedCfgPath), path);
  EXPECT_EQ(r.commandTimeoutSec, 30u);
  // A folder that cannot hold the file is reported, not passed over.
  EXPECT_TRUE(m.SaveToFile(dir_ + "/no/such/folder/x.cfg").has_value());
}

TEST_F(SettingModelTest, LoadSettingReplacesTheCopyOrRefusesAnOldFile) {
  SettingsRecord saved = BusyRecord();
  saved.factoryDriver = 1;
  const std::string good = dir_ + "/good.cfg";
  {
    std::ofstream out(good, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&saved), sizeof saved);
  }
  const std::string shortFile = dir_ + "/short.cfg";
  {
    std::ofstream out(shortFile, std::ios::binary);
    // The first 100 bytes are valid data, so it is the length that makes the file count as too
    // old.
    out.write(reinterpret_cast<const char*>(&saved), 100);
  }
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  // Starts as true so that the false below must have been written by the call.
  bool loaded = true;
  const auto refusal = m.LoadFromFile(shortFile, &loaded);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, "The config version is too low!!!");
  EXPECT_EQ(refusal->caption, "version wrong!");
  EXPECT_FALSE(loaded);
  EXPECT_EQ(r.commandTimeoutSec, 20u);

  // A missing file gives no refusal, yet nothing was loaded. Callers have to look at the flag,
  // since an empty result alone does not mean success.
  EXPECT_EQ(m.LoadFromFile(dir_ + "/missing.cfg", &loaded), std::nullopt);
  EXPECT_FALSE(loaded);

  ASSERT_EQ(m.LoadFromFile(good, &loaded), std::nullopt);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(m.ReplacedByLoad());
  // The loaded values are in the record straight away, without an Ok, and the controls checked
  // below show them too.
  EXPECT_EQ(r.commandTimeoutSec, 6000u);
  EXPECT_EQ(FieldTextUtf8(r.linkedCfgPath), good);
  EXPECT_EQ(r.factoryDriver, 0u);  // this session's box, not the file's
  EXPECT_EQ(m.Text(kSetCopyPath), u"/srv/copy");
  EXPECT_EQ(m.Order(), (std::vector<uint16_t>{1, 0, 5, 6, 11}));
}

TEST_F(SettingModelTest, FontCaptionIsFaceAndPointSize) {
  SettingsRecord r = MakeFreshRecord();
  SettingDialogModel m(r, Env());
  // The argument is the resolution in pixels per inch, needed to turn the font's pixel height into
  // points.
  EXPECT_EQ(m.FontCaption(96), u"Arial(11)");
  LogFontW font = r.listFont;
  font.lfHeight = -20;
  SetFieldText(font.lfFaceName, u"DejaVu Sans");
  m.SetFont(font);
  // 20 pixels * 72 / 96 = 15 points. The negative height is the usual way to give the character
  // height without the line's inner spacing.
  EXPECT_EQ(m.FontCaption(96), u"DejaVu Sans(15)");
  ASSERT_EQ(m.Ok(), std::nullopt);
  EXPECT_EQ(r.listFont.lfHeight, -20);
}

TEST_F(SettingModelTest, SerialPortsComeFromTtysWithHardware) {
  namespace fs = std::filesystem;
  const fs::path tty = fs::path(dir_) / "tty";
  // Builds one entry as the system's tty directory has it: a folder named after the port, a device
  // entry if hardware is attached, and a type file unless type is null.
  auto make = [&](const std::string& name, bool device, const char* type) {
    fs::create_directories(tty / name);
    if (device) fs::create_directories(tty / name / "device");
    if (type) std::ofstream(tty / name / "type") << type << "\n";
  };
  make("tty0", false, nullptr);        // a virtual console
  make("ttyS0", true, "4");            // a real 16550A
  make("ttyS1", true, "0");            // no UART behind it
  // USB ports get no type file here and must still be listed; only a type of 0 rules a port out.
  // Number 10 is made before number 2 so that creation order cannot pass for sorting.
  make("ttyUSB10", true, nullptr);
  make("ttyUSB2", true, nullptr);
  make("ttyACM0", true, nullptr);
  // The number at the end is compared as a number. Plain string order would put ttyUSB10 ahead of
  // ttyUSB2.
  EXPECT_EQ(ListSerialPorts(tty.string()),
            (std::vector<std::u16string>{u"ttyACM0", u"ttyS0", u"ttyUSB2", u"ttyUSB10"}));
  // A directory that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(ListSerialPorts((tty / "none").string()).empty());
}

}  // namespace
}  // namespace kestrum
