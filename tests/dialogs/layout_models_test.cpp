// The partition layout, image and log-viewer models.
#include <gtest/gtest.h>

#include <cstring>

#include "app/dialogs/image_model.h"
#include "app/dialogs/log_model.h"
#include "app/dialogs/partition_model.h"
#include "tests/dialogs/dialog_fixture.h"

namespace kestrum {
namespace {

using testing::BusyRecord;
using testing::DifferingOffsets;

// Three models are exercised here without a single widget. A settings record goes into the
// partition model, which is edited, checked by Validate and written back by Store, so those tests
// compare the record before and after. The image model collects devices and choices, and Validate
// decides whether they can be used. The log functions form a chain: find the links in the text,
// cut out the line of one link, parse it into a request, then compute the sector that request
// should have held. Refusals come back as optional values, where nullopt means accepted.
class PartitionModelTest : public testing::DialogTest {
 protected:
  // A layout a station would have saved: type 3, sizes adding up, the security disk as the
  // dialog writes it.
  SettingsRecord LayoutRecord() {
    // The busy record fills the rest of the settings, so a stray write elsewhere in the record has
    // a value to disturb.
    SettingsRecord r = BusyRecord();
    r.partitionType = 3;
    r.partTotalCapacityMb = 4000;
    r.lun[0].capacityMb = 2500;
    r.lun[1].capacityMb = 500;
    r.lun[2].capacityMb = 1000;
    SetFieldText(r.lun[0].volumeLabel, u"DATA");
    // "DATA" ends with its terminator at index 4, so index 10 lies beyond the text. A Store that
    // rebuilt the whole label from its text could lose this unit, and the no-edit test would
    // report its offset.
    r.lun[0].volumeLabel[10] = u'z';  // bytes after the terminator are carried
    SetFieldText(r.lun[1].initialPassword, u"1234");
    // These security disk values equal what Store forces for the program folder /st/. With others,
    // the no-edit test would see bytes change although nobody edited anything.
    r.lun[1].writeProtect = 1;
    r.lun[1].copyFiles = 1;
    SetFieldText(r.lun[1].copyFolder, u"/st/Login/");
    r.lun[1].reserved1184[2] = 0x42;
    r.lun[1].fileSystem = 2;  // not the dialog's: kept
    r.lun[2].contentMode = 1;
    // The capital extension is deliberate: type 3 with image content has to accept .IMG, while it
    // refuses an .iso.
    SetFieldText(r.lun[2].imagePath, u"/img/Second.IMG");
    r.lun[2].mbrMode = 2;
    r.lun[2].fileSystem = 1;
    // The model holds the tick as true or false, so writing it back blindly would turn 7 into 1.
    // The field has to be left alone while the tick is unchanged.
    r.lun[0].copyFiles = 7;  // a tick stored as 7 stays 7
    // A ticked copy with an empty folder is refused by Validate, so the layout needs this path to
    // be accepted.
    SetFieldText(r.lun[0].copyFolder, u"/srv/files/");
    return r;
  }
};

TEST_F(PartitionModelTest, OkWithoutEditsChangesNoByte) {
  SettingsRecord r = LayoutRecord();
  // Copied before the model is built, so a change made by the constructor would show up as well as
  // one made by Store.
  const SettingsRecord before = r;
  PartitionDialogModel m(r, u"/st/", true);
  ASSERT_EQ(m.Validate(), std::nullopt);
  m.Store();
  EXPECT_EQ(DifferingOffsets(before, r), std::vector<std::size_t>{});
}

// Spoils the three forced fields and stores without any edit, then checks that they are put right
// and that their neighbours in the same LUN survive.
TEST_F(PartitionModelTest, SecurityDiskIsForcedAndOtherFieldsKept) {
  SettingsRecord r = LayoutRecord();
  r.lun[1].writeProtect = 0;
  r.lun[1].copyFiles = 0;
  SetFieldText(r.lun[1].copyFolder, u"/elsewhere/");
  SettingsRecord before = r;
  PartitionDialogModel m(r, u"/st/", true);
  m.Store();
  EXPECT_EQ(r.lun[1].writeProtect, 1u);
  EXPECT_EQ(r.lun[1].copyFiles, 1u);
  // The folder is the program folder given to the constructor, /st/, with Login/ appended.
  EXPECT_EQ(FieldText(r.lun[1].copyFolder), u"/st/Login/");
  EXPECT_EQ(r.lun[1].fileSystem, 2u);
  EXPECT_EQ(r.lun[1].reserved1184[2], 0x42);
  // Only those three fields moved.
  before.lun[1].writeProtect = 1;
  before.lun[1].copyFiles = 1;
  // The text was already checked above. Copying the whole array takes the units after the
  // terminator out of the comparison, so only changes outside this field can fail the test.
  std::memcpy(before.lun[1].copyFolder, r.lun[1].copyFolder, sizeof r.lun[1].copyFolder);
  EXPECT_EQ(DifferingOffsets(before, r), std::vector<std::size_t>{});
}

// Rebalance makes the sizes fill the total by moving one size other than the edited one. Where a
// security size is in play, editing the normal size moves the security size and leaves the third
// alone; editing the security or third size moves the normal one. Without a security disk, as in
// types 2 and 6, the normal and third sizes balance each other.
TEST_F(PartitionModelTest, RebalanceTable) {
  const struct Case {
    int type;
    // Sizes before the call: the total, then normal, security and third. In the type 4 row 100 -
    // 90 - 50 is -40, which in unsigned arithmetic would wrap to a huge size, so the result has to
    // be clamped to 0.
    uint32_t total, n, s, c;
    // Index of the LUN that was just edited; its own size stays as entered. For type 3 with index
    // 2 the normal size becomes 4000 - 1000 - 1000 = 2000.
    int changed;
    uint32_t n2, s2, c2;
  } cases[] = {
      {1, 4000, 3000, 0, 0, 0, 3000, 1000, 0},
      {1, 4000, 3000, 500, 0, 1, 3500, 500, 0},
      {3, 4000, 3500, 0, 1000, 0, 3500, 0, 1000},  // negative clamped to 0
      {3, 4000, 0, 1000, 1000, 2, 2000, 1000, 1000},
      {2, 4000, 1500, 0, 0, 0, 1500, 0, 2500},
      {6, 4000, 0, 0, 100, 2, 3900, 0, 100},
      {4, 100, 90, 0, 50, 0, 90, 0, 50},
      {0, 4000, 10, 20, 30, 0, 10, 20, 30},  // nothing for 0 and 5
      {5, 4000, 10, 20, 30, 2, 10, 20, 30},
  };
  for (const Case& c : cases) {
    SettingsRecord r = MakeFreshRecord();
    // The type has to be in the record before the model is built, because the constructor reads it
    // from there.
    r.partitionType = static_cast<uint32_t>(c.type);
    PartitionDialogModel m(r, u"/st/", true);
    m.SetTotal(c.total);
    // All three sizes are in place before the single Rebalance call, so a row tests one step and
    // not a chain of corrections.
    m.Lun(0).capacity = c.n;
    m.Lun(1).capacity = c.s;
    m.Lun(2).capacity = c.c;
    m.Rebalance(c.changed);
    EXPECT_EQ(m.Lun(0).capacity, c.n2) << "type " << c.type;
    EXPECT_EQ(m.Lun(1).capacity, c.s2) << "type " << c.type;
    EXPECT_EQ(m.Lun(2).capacity, c.c2) << "type " << c.type;
  }
}

// Walks one model through types 0, 5 and 3. The type decides which groups are on, and inside a
// group the content mode and the copy tick decide about single controls.
TEST_F(PartitionModelTest, TypesGiveGroupsCaptionsAndEnableRules) {
  SettingsRecord r = MakeFreshRecord();
  r.partitionType = 0;
  PartitionDialogModel m(r, u"/st/", true);
  // Opened in its stored type's state, not with every group enabled.
  EXPECT_TRUE(m.GroupEnabled(kPartGroupNormal));
  EXPECT_FALSE(m.GroupEnabled(kPartGroupSecurity));
  EXPECT_FALSE(m.GroupEnabled(kPartGroupThird));
  EXPECT_FALSE(m.ThirdIsCdRom());

  // Starts from 0 so that the 1 seen after SelectType(5) can only come from the switch to CD-ROM.
  m.Lun(2).contentMode = 0;
  m.SelectType(5);
  EXPECT_TRUE(m.ThirdIsCdRom());
  EXPECT_EQ(m.Lun(2).contentMode, 1);
  EXPECT_FALSE(m.GroupEnabled(kPartGroupNormal));
  // This is a copy of the state at this moment, keyed by control id. Later changes to the model
  // don't reach it, which is why it is fetched again below.
  auto on = m.EnableState();
  // As a CD-ROM the third LUN loses its label (1096), file system (1116) and copy folder (1111),
  // while the image path stays usable.
  for (int id : {1102, 1116, 1117, 1108, 1111, 1013, 1096}) EXPECT_FALSE(on[id]) << id;
  EXPECT_TRUE(on[1105]);  // the CD-ROM image path
  for (int id : {1077, 1107, 1110, 1012}) EXPECT_FALSE(on[id]) << id;  // security disk, always

  m.SelectType(3);
  EXPECT_FALSE(m.ThirdIsCdRom());
  // Type 5 left the content mode at 1, so Format has to be set by hand before its rules can be
  // checked.
  m.Lun(2).contentMode = 0;
  m.Lun(2).copy = true;
  // The normal LUN gets the opposite mode from the third, so one snapshot covers both Format and
  // Image and shows that the LUNs don't share a rule.
  m.Lun(0).contentMode = 1;
  on = m.EnableState();
  EXPECT_TRUE(on[1096]);   // third label, types 3 and 6
  EXPECT_TRUE(on[1116]);   // third file system under Format
  EXPECT_FALSE(on[1105]);  // third image path under Format
  EXPECT_TRUE(on[1111]);   // third copy folder when ticked
  EXPECT_FALSE(on[1099]);  // normal file system under Image
  EXPECT_TRUE(on[1101]);
  EXPECT_FALSE(on[1109]);  // normal copy folder, not ticked
}

// Each row edits a fresh model and names the text Validate has to give. Most refusals share one
// general message; a size out of range and an overlong label have their own.
TEST_F(PartitionModelTest, OkChecks) {
  const std::string fail = "Save setting fail, please check setting!";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*edit)(PartitionDialogModel&);
    std::string message;  // empty: accepted
  };
  // Sizes are assigned after SelectType, so whatever the switch does to them cannot leak into the
  // row.
  const auto type = [](PartitionDialogModel& m, int t, uint32_t n, uint32_t s, uint32_t c) {
    m.SelectType(t);
    m.Lun(0).capacity = n;
    m.Lun(1).capacity = s;
    m.Lun(2).capacity = c;
  };
  // The row lambdas need the helper above but may not capture it. A static variable can be used
  // without capture, so they reach the helper through this pointer.
  static decltype(type)* t = nullptr;
  t = &type;
  const Case cases[] = {
      {"type 0 with a size", [](PartitionDialogModel& m) { (*t)(m, 0, 4000, 0, 0); }, ""},
      {"type 0 without a size", [](PartitionDialogModel& m) { (*t)(m, 0, 0, 0, 0); }, fail},
      {"size beyond the total", [](PartitionDialogModel& m) { (*t)(m, 0, 4001, 0, 0); },
       "Please enter an integer between 0 and 4000."},
      {"copy without a folder",
       [](PartitionDialogModel& m) {
         (*t)(m, 0, 100, 0, 0);
         // The size is valid here, so the ticked copy without a folder is the only ground for
         // refusal.
         m.Lun(0).copy = true;
         m.Lun(0).copyFolder.clear();
       },
       fail},
      {"type 1 without the security size", [](PartitionDialogModel& m) { (*t)(m, 1, 4000, 0, 0); }, fail},
      {"type 4 ISO in upper case",
       [](PartitionDialogModel& m) {
         (*t)(m, 4, 2000, 1000, 1000);
         // The extension is compared without regard to case, so .ISO counts as .iso.
         m.Lun(2).imagePath = u"/Img/Disk.ISO";
       },
       ""},
      {"type 4 with an .img",
       [](PartitionDialogModel& m) {
         (*t)(m, 4, 2000, 1000, 1000);
         // Same sizes as the accepted row before it; only the extension differs, so it alone
         // causes the refusal.
         m.Lun(2).imagePath = u"/img/disk.img";
       },
       fail},
      {"type 2 with .iso only inside the path",
       [](PartitionDialogModel& m) {
         (*t)(m, 2, 2000, 0, 2000);
         // Only the end of the path counts. A search for .iso anywhere would find it in the folder
         // name x.iso.d and wrongly accept this image.
         m.Lun(2).imagePath = u"/data/x.iso.d/disk.img";
       },
       fail},
      {"type 3 image that is an ISO",
       [](PartitionDialogModel& m) {
         (*t)(m, 3, 2000, 1000, 1000);
         // Content mode 1 selects an image for the third LUN, which brings the path below into the
         // check. Type 3 refuses the .iso that type 4 requires.
         m.Lun(2).contentMode = 1;
         m.Lun(2).imagePath = u"/img/a.iso";
       },
       fail},
      {"type 6 with all sizes 0", [](PartitionDialogModel& m) { (*t)(m, 6, 0, 0, 0); }, fail},
      {"type 6 with both sizes", [](PartitionDialogModel& m) { (*t)(m, 6, 3000, 0, 1000); }, ""},
      {"label of 32 units",
       [](PartitionDialogModel& m) {
         (*t)(m, 0, 100, 0, 0);
         // One unit over the limit of 31, the shortest label that is refused.
         m.Lun(0).label = std::u16string(32, u'L');
       },
       "The text is too long: at most 31 characters."},
      {"no file system chosen",
       [](PartitionDialogModel& m) {
         (*t)(m, 0, 100, 0, 0);
         // -1 is the model's value for no choice, the same one it uses for a stored file system it
         // doesn't know.
         m.Lun(0).fileSystem = -1;
       },
       fail},
  };
  for (const Case& c : cases) {
    SettingsRecord r = MakeFreshRecord();
    // The total is the upper bound for a size and appears in the range message, so 4001 is refused
    // with the text "between 0 and 4000".
    r.partTotalCapacityMb = 4000;
    PartitionDialogModel m(r, u"/st/", true);
    c.edit(m);
    const auto refusal = m.Validate();
    EXPECT_EQ(refusal ? refusal->text : "", c.message) << c.name;
    if (refusal && refusal->text == fail) {
      // The error icon is required only with the general message; for the two specific texts the
      // icon is left open.
      EXPECT_EQ(refusal->icon, MessageIcon::kError) << c.name;
    }
  }
}

// The extension check ignores case, but it must work on a copy. A path stored in lower case would
// name a different file on a case-sensitive file system.
TEST_F(PartitionModelTest, PathsKeepTheirCase) {
  SettingsRecord r = MakeFreshRecord();
  r.partTotalCapacityMb = 4000;
  PartitionDialogModel m(r, u"/st/", true);
  m.SelectType(4);
  m.Lun(0).capacity = 2000;
  m.Lun(1).capacity = 1000;
  m.Lun(2).capacity = 1000;
  m.Lun(2).imagePath = u"/home/op/Images/Disk.ISO";
  ASSERT_EQ(m.Validate(), std::nullopt);
  m.Store();
  EXPECT_EQ(r.partitionType, 4u);
  EXPECT_EQ(FieldText(r.lun[2].imagePath), u"/home/op/Images/Disk.ISO");
}

// Values the dialog has no entry for turn into -1 in the model instead of being used as list
// indexes, and the record keeps what it held.
TEST_F(PartitionModelTest, StoredValuesOutOfRange) {
  SettingsRecord r = MakeFreshRecord();
  r.partitionType = 9;
  r.lun[0].fileSystem = 7;
  r.lun[0].mbrMode = 5;
  r.lun[0].capacityMb = 10;
  r.partTotalCapacityMb = 100;
  const SettingsRecord before = r;
  PartitionDialogModel m(r, u"/st/", true);
  EXPECT_EQ(m.Type(), -1);
  EXPECT_EQ(m.Lun(0).fileSystem, -1);
  // With no valid type the third group is enabled, although type 0 would turn it off.
  EXPECT_TRUE(m.GroupEnabled(kPartGroupThird));
  // Both the type and the file system are -1 here, so OK can't write this layout back until a
  // choice is made.
  ASSERT_NE(m.Validate(), std::nullopt);
  // NTFS is the last entry: without mkntfs a stored NTFS reads as no choice.
  SettingsRecord ntfs = MakeFreshRecord();
  ntfs.lun[0].fileSystem = 3;
  // The last argument says whether NTFS is on offer. The same stored 3 reads as -1 without it and
  // as 3 with it.
  EXPECT_EQ(PartitionDialogModel(ntfs, u"/st/", false).Lun(0).fileSystem, -1);
  EXPECT_EQ(PartitionDialogModel(ntfs, u"/st/", true).Lun(0).fileSystem, 3);
  // Reading the odd type did not correct it: the record still says 9.
  EXPECT_EQ(r.partitionType, before.partitionType);
}

// A capacity answer of -1 means that no drive was found and leaves total and type as they were. A
// real size replaces the total and drops the chosen layout.
TEST_F(PartitionModelTest, CapacityAnswer) {
  SettingsRecord r = MakeFreshRecord();
  r.partitionType = 3;
  r.partTotalCapacityMb = 4000;
  PartitionDialogModel m(r, u"/st/", true);
  m.Lun(0).capacity = 1000;
  const auto refusal = m.ApplyCapacityAnswer(-1);
  ASSERT_NE(refusal, std::nullopt);
  EXPECT_EQ(refusal->text, "No drive attached");
  EXPECT_EQ(m.Total(), 4000u);
  EXPECT_EQ(m.Type(), 3);
  EXPECT_EQ(m.ApplyCapacityAnswer(7600), std::nullopt);
  EXPECT_EQ(m.Total(), 7600u);
  EXPECT_EQ(m.Type(), 0);  // the answer always returns to type 0
}

// Ports count from 0 while their labels count from 1, so port 7 is labelled 8. The LUN list takes
// its length from the third argument: two letters give two entries, and four give three because
// the list stops there.
TEST(ImageModel, DevicesLunsAndOk) {
  ImageDialogModel m;
  // Added in falling port order, so the ascending entries below prove that the model sorts them.
  m.AddDevice(7, u"8  ", u"ab", "/dev/b");
  m.AddDevice(3, u"4  ", u"abcd", "/dev/a");
  const auto entries = m.DeviceEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, 3);
  EXPECT_EQ(entries[1].second, 7);
  // The index refers to the sorted list: 0 is port 3, although that device was added second.
  m.SelectDevice(0);
  EXPECT_EQ(m.LunEntries(), (std::vector<std::u16string>{u"01:", u"02:", u"03:"}));  // four LUNs: three
  m.SelectDevice(1);
  EXPECT_EQ(m.LunEntries(), (std::vector<std::u16string>{u"01:", u"02:"}));  // its own, not by call order
  EXPECT_EQ(m.SelectedLun(), -1);

  const struct Case {
    int mode;
    // Limits are kept as typed text, because a number like 4294967296 (2^32) no longer fits the
    // 32-bit value and must be refused, not wrapped to 0.
    std::u16string start, end, path;
    bool accepted;
    // An empty message in a row that is not accepted means a refusal without text. In mode 2 the
    // start must lie below the end: 0 to 1 passes, 100 to 100 doesn't.
    std::string message;
  } cases[] = {
      {0, u"0", u"0", u"/tmp/a.img", true, ""},
      {2, u"100", u"100", u"/tmp/a.img", false, ""},
      {2, u"0", u"1", u"/tmp/a.img", true, ""},
      {2, u"5", u"0", u"/tmp/a.img", false, ""},
      {2, u"0", u"4294967296", u"/tmp/a.img", false, "Please enter an integer between 0 and 4294967295."},
      {1, u"0", u"0", u"", false, ""},
      {1, u"0", u"0", u"/" + std::u16string(300, u'p'), false, "The path is too long: at most 259 characters."},
  };
  for (const Case& c : cases) {
    // The rows share one model, and selecting a device clears the LUN, so both choices are made
    // again for each row.
    m.SelectDevice(1);
    m.SelectLun(1);
    m.rangeMode = c.mode;
    m.startText = c.start;
    m.endText = c.end;
    m.imagePath = c.path;
    const auto r = m.Validate();
    EXPECT_EQ(!r.has_value(), c.accepted) << c.mode << " " << Utf16ToUtf8(c.end);
    EXPECT_EQ(r ? r->text : "", c.message);
    if (!r) {
      // The result carries the port, 7, and not the list index, 1, that was selected.
      EXPECT_EQ(m.devicePort, 7);
      EXPECT_EQ(m.lunIndex, 1);
    }
  }
  // Selecting the same device again is enough to drop the LUN. Everything else in the model is as
  // the last row left it.
  m.SelectDevice(1);
  EXPECT_NE(m.Validate(), std::nullopt);  // no LUN after a device change
}

// Validate can be given a function that returns the device path now found at a port. The choice is
// accepted only when this equals the path recorded by AddDevice.
TEST(ImageModel, DriveMustStillBeOnItsPort) {
  // This test runs without the dialog fixture, so it sets the language itself before it looks for
  // English words.
  SetThreadUiLanguage(kLangEnglish);
  ImageDialogModel m;
  m.AddDevice(2, u"3  ", u"a", "/dev/sdb");
  m.SelectDevice(0);
  m.SelectLun(0);
  m.imagePath = u"/tmp/x.img";
  const auto refused = m.Validate([](int) { return std::string("/dev/sdc"); });
  ASSERT_NE(refused, std::nullopt);
  // The message uses the label's counting, so port 2 is reported as port 3.
  EXPECT_NE(refused->text.find("port 3"), std::string::npos) << refused->text;
  // An empty path, meaning nothing found at the port, is refused just like a different drive.
  EXPECT_NE(m.Validate([](int) { return std::string(); }), std::nullopt);
  // The same model passes once the path agrees, so the earlier refusals did not spoil the choice.
  EXPECT_EQ(m.Validate([](int) { return std::string("/dev/sdb"); }), std::nullopt);
}

TEST(LogModel, LinksAndLines) {
  // Link offsets count in the text that DisplayText returns, not in the raw log, so all later
  // calls use this string.
  const std::u16string text = DisplayText(
      u"H2 test\r\n"
      u"Verify data at 1.h2w offset at 0MB, at 7 sector fail!{{Detail}} 01000005\r\n"
      u"Verify data at 2.h2w offset at 1024MB, at 12 sector fail!{{Detail}} 01000005\r\n"
      u"Read error at 3.h2w offset at 2048MB + 4 kb fail!{{Detail}} 01000005\r\n");
  const auto links = FindDetailLinks(text);
  ASSERT_EQ(links.size(), 3u);
  // Carries the line together with the link's position inside it, since the parser sees only the
  // line and not the whole log.
  const LinkLine second = LineOfLink(text, links[1]);
  DetailRequest r;
  ASSERT_EQ(ParseDetailLine(second.line, second.linkInLine, &r), std::nullopt);
  EXPECT_EQ(r.kind, DetailKind::kH2);
  EXPECT_EQ(r.fileNumber, 2u);
  // Taken from "at 12 sector"; the 1024MB offset in the same line plays no part.
  EXPECT_EQ(r.sector, 12u);
  EXPECT_EQ(r.token, 0x01000005u);
  EXPECT_EQ(TokenSlot(r.token), 0);
  const LinkLine third = LineOfLink(text, links[2]);
  ASSERT_EQ(ParseDetailLine(third.line, third.linkInLine, &r), std::nullopt);
  EXPECT_EQ(r.fileNumber, 3u);
  // The request still held sector 12 from the second line, so 0 also shows that the parser resets
  // the field.
  EXPECT_EQ(r.sector, 0u);  // a read-error line: the file's first sector
  // A line longer than 512 characters is cut: its link is then out of reach.
  const std::u16string longLine = std::u16string(600, u'x') + u"{{Detail}} 01000001";
  // The 600 filler characters put the link at offset 600, beyond the 512 that are kept.
  const LinkLine cut = LineOfLink(longLine, 600);
  EXPECT_EQ(cut.line.size(), 512u);
  EXPECT_NE(ParseDetailLine(cut.line, cut.linkInLine, &r), std::nullopt);
}

// The link must be followed by a usable hexadecimal token: a missing one, 0, letters outside the
// digits, nine digits and 00FFFFFF are all refused. H2 lines also need a file number of at least 1
// and a sector that is neither negative nor too large.
TEST(LogModel, ParserTable) {
  SetThreadUiLanguage(kLangEnglish);
  const struct Case {
    std::u16string line;
    bool ok;
    DetailKind kind;
    // InitData is read as hexadecimal, so 1000 gives 0x1000. A value of 0000, or a line with no
    // InitData at all, gives 0x047ECE11.
    uint32_t file, sector, init;
  } cases[] = {
      {u"Verify data at 2.h2w offset at 1MB, at 5 sector fail!{{Detail}} 0200000A", true, DetailKind::kH2, 2, 5, 0},
      {u"Verify data at 1.h2w offset at 1MB, at -5 sector fail!{{Detail}} 0200000A", false, DetailKind::kH2, 0, 0, 0},
      {u"Verify data at 1.h2w offset at 1MB, at 99999999999 sector fail!{{Detail}} 0200000A", false, DetailKind::kH2, 0, 0, 0},
      {u"Verify data at 0.h2w offset at 1MB, at 5 sector fail!{{Detail}} 0200000A", false, DetailKind::kH2, 0, 0, 0},
      {u"Error: Start Sector = 300, Len = 8 Sectors, InitData = 1000 {{Detail}} 03000001", true, DetailKind::kMachine, 0, 300, 0x1000},
      {u"Error: Start Sector = 300, Len = 8 Sectors, InitData = 0000 {{Detail}} 03000001", true, DetailKind::kMachine, 0, 300, 0x047ECE11},
      {u"something else {{Detail}} 03000001", true, DetailKind::kMachine, 0, 0, 0x047ECE11},
      {u"Verify data at 2.h2w offset at 1MB, at 5 sector fail!{{Detail}}", false, DetailKind::kH2, 0, 0, 0},
      {u"Verify data at 2.h2w offset at 1MB, at 5 sector fail!{{Detail}} 0", false, DetailKind::kH2, 0, 0, 0},
      {u"Verify data at 2.h2w offset at 1MB, at 5 sector fail!{{Detail}} zzzz", false, DetailKind::kH2, 0, 0, 0},
      {u"Verify data at 2.h2w offset at 1MB, at 5 sector fail!{{Detail}} 123456789", false, DetailKind::kH2, 0, 0, 0},
      {u"Verify data at 2.h2w offset at 1MB, at 5 sector fail!{{Detail}} 00FFFFFF", false, DetailKind::kH2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::size_t link = c.line.find(kDetailWord);
    DetailRequest r;
    const auto refusal = ParseDetailLine(c.line, link, &r);
    EXPECT_EQ(!refusal.has_value(), c.ok) << Utf16ToUtf8(c.line);
    if (refusal) {
      EXPECT_EQ(refusal->text, "Read Data fail!");
      // After a refusal the request has no meaning, so its fields are not compared.
      continue;
    }
    EXPECT_EQ(r.kind, c.kind) << Utf16ToUtf8(c.line);
    EXPECT_EQ(r.sector, c.sector) << Utf16ToUtf8(c.line);
    // Only H2 lines name a file; the 0 in the copy-machine rows is a filler and is not checked.
    if (c.kind == DetailKind::kH2) {
      EXPECT_EQ(r.fileNumber, c.file);
    }
    if (c.kind == DetailKind::kMachine) {
      EXPECT_EQ(r.initData, c.init) << Utf16ToUtf8(c.line);
    }
  }
}

// Reads the i-th 8-byte word in the machine's own byte order. Copying the bytes avoids a
// misaligned access; i must stay below 64 for a 512-byte sector.
uint64_t Word64(const SectorBytes& s, int i) {
  uint64_t v = 0;
  std::memcpy(&v, s.data() + i * 8, 8);
  return v;
}
// The same for 4-byte words, of which a sector holds 128, so i runs from 0 to 127.
uint32_t Word32(const SectorBytes& s, int i) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + i * 4, 4);
  return v;
}

TEST(LogModel, ExpectedSectors) {
  const SectorBytes h2 = ExpectedH2Sector(2, 0);
  // 0x40000000 bytes are 1024 MB, the offset at which the log lines place the start of 2.h2w.
  EXPECT_EQ(Word64(h2, 0), 0x40000000u);
  EXPECT_EQ(Word64(h2, 1), 0x40000003C0000011ull);

  const SectorBytes m = ExpectedMachineSector(0, 0x1000, 3);
  // The period is the length plus one: a length of 3 gives four values before the pattern starts
  // over at InitData.
  const uint32_t want[] = {0x1000, 0x1001, 0x1002, 0x1003, 0x1000, 0x1001};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Word32(m, i), want[i]) << i;
  // Sector 1 with a period of 5: word 128 is position 3.
  const SectorBytes m1 = ExpectedMachineSector(1, 0x1000, 4);
  // A sector has 128 words, so sector 1 begins at word 128, and 128 mod 5 = 3. The pattern runs
  // through 0x1004 and then returns to 0x1000.
  EXPECT_EQ(Word32(m1, 0), 0x1003u);
  EXPECT_EQ(Word32(m1, 1), 0x1004u);
  EXPECT_EQ(Word32(m1, 2), 0x1000u);
  // A length of 0xFFFFFFFF is a period of 2^32: the words count on.
  const SectorBytes far = ExpectedMachineSector(3, 5, 0xFFFFFFFF);
  // Sector 3 begins at word 3 * 128 = 384, which is added to the InitData of 5.
  EXPECT_EQ(Word32(far, 0), 5u + 384);
  // A sector whose first word would wrap to 0 starts with InitData, as the test writes it.
  const SectorBytes wrap = ExpectedMachineSector(1, 0xFFFFFF80u, 0xFFFFFFFF);
  // 0xFFFFFF80 plus the 128 words of sector 0 is exactly 2^32, which is 0 in 32 bits.
  EXPECT_EQ(Word32(wrap, 0), 0xFFFFFF80u);
}

TEST(LogModel, CompareMarksExactlyTheDifferingBytes) {
  SectorBytes a = ExpectedH2Sector(1, 3);
  SectorBytes b = a;
  EXPECT_EQ(CompareModel(a, b).DifferenceCount(), 0u);
  // Rows hold 16 bytes, so byte 37 is row 2, column 5 (2 * 16 + 5).
  b[37] ^= 0x10;
  const CompareModel c(a, b);
  EXPECT_EQ(c.DifferenceCount(), 1u);
  EXPECT_TRUE(c.Differs(2, 5));
  EXPECT_FALSE(c.Differs(2, 4));
  // Cells are two hexadecimal digits, with the leading zero kept.
  EXPECT_EQ(CompareModel::CellText(a, 0, 0), u"00");
}

}  // namespace
}  // namespace kestrum
