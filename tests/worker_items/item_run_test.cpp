// Runs of the test items on simulated drives: every built item in modify then verify mode, each
// item with a fault, the run's error code, and the rows a run leaves.
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "items_fixture.h"

namespace kestrum::testing {
namespace {

// The tests plug simulated drives into a station, publish a settings record that lists the items,
// and let a worker run them. RunDrive returns the rows, verdict, code and log of one run as a
// RunOutcome; tests that need to act between opening and running take the worker themselves.
// Drives are addressed by the order in which they were plugged, so table-driven tests give every
// case a fresh drive and count along. Settings have to be published before the run that is to use
// them. Expectations look at the reported rows and, where a drive was changed, at the simulated
// controller or medium as well.
const std::initializer_list<uint16_t> kBuiltItems = {kItemVidPid, kItemWriteProtect, kItemScsiStrings,
                                                     kItemUsbStrings, kItemBcd, kItemSerialNumber,
                                                     kItemLedFreq, kItemSetVolume, kItemDeleteFiles,
                                                     kItemFwVersion, kItemCheckCapacity};

// The test framework builds a new fixture object for every test, so drive indices start at 0 in
// each one and no settings, rows or faults come over from another test through these members.
class ItemRunTest : public ::testing::Test {
 protected:
  ItemStation station_;
  // Collects the rows of all drives of the station; they are read back by drive index.
  RowRecorder recorder_;
};

// Both runs use the same drive: the modify run leaves it holding what the verify record expects,
// so the second run also confirms that the values written are the ones checked.
TEST_F(ItemRunTest, ModifyThenVerifyEveryBuiltItem) {
  station_.Plug(SmallDrive());
  station_.UseSettings(ItemsRecord(kBuiltItems, 0));
  const RunOutcome modify = RunDrive(station_, recorder_, 0);
  ASSERT_EQ(modify.result, 0) << modify.Dump();
  EXPECT_EQ(modify.verdict, "!success");
  EXPECT_EQ(modify.code, "0x00");
  for (const char* pass : {"Modify Vid/Pid pass", "Modify Write protect pass", "Modify SCSI Vendor/Product info pass",
                           "Modify USB Vendor/Product info pass", "Modify S/N pass", "Modify Led Freq pass",
                           "Check Capacity pass"})
    EXPECT_TRUE(modify.Has(pass)) << pass << "\n" << modify.Dump();
  // The BCD item is judged by the absence of its failure row, as no pass row is expected of it in
  // modify mode.
  EXPECT_FALSE(modify.Has("Modify SCSI Rev fail"));
  EXPECT_EQ(modify.rows.front().command, "");
  EXPECT_EQ(modify.rows.front().status, "Processing");
  EXPECT_EQ(modify.rows[1].command, "!startTime");
  const Row last = modify.Final();
  EXPECT_EQ(last.status, "Pass");
  EXPECT_EQ(last.textColor, kColorGreen);

  // The rows only tell what the worker reported; the controller is asked directly what it now
  // holds.
  auto& c = *station_.At(0).controller;
  EXPECT_EQ(c.Vid(), 0x1234);
  EXPECT_EQ(c.Pid(), 0xABCD);
  EXPECT_EQ(c.UsbVendor(), "Acme Corp");
  EXPECT_EQ(c.UsbProduct(), "Acme Stick");
  EXPECT_EQ(c.SerialNumber(), "KS000101");
  EXPECT_EQ(c.LedSetting(), 4);
  EXPECT_FALSE(c.WriteProtected(0));

  // Asserted because the verify record below is given this same value. That record is built anew,
  // so the counter the modify run left has to be carried over by hand.
  ASSERT_EQ(FieldTextUtf8(WorkerSettings::Instance().Snapshot()->snValue), "000101");
  SettingsRecord verifyRecord = ItemsRecord(kBuiltItems, 1);
  SetFieldTextUtf8(verifyRecord.snValue, "000101");
  station_.UseSettings(verifyRecord);
  const RunOutcome verify = RunDrive(station_, recorder_, 0);
  ASSERT_EQ(verify.result, 0) << verify.Dump();
  EXPECT_EQ(verify.verdict, "!success");
  EXPECT_EQ(verify.code, "0x0F") << "all four checks that own error bytes passed";
  for (const char* pass : {"Verify VID_PID pass", "Verify Write protect pass", "Verify SCSI Vendor pass",
                           "Verify SCSI Product pass", "Verify USB Vendor pass", "Verify USB Product pass",
                           "Verify SCSI BCD pass", "Verify S/N pass", "Verify Led Freq pass", "Verify Volume pass",
                           "Verify FW Version pass", "Check Capacity pass"})
    EXPECT_TRUE(verify.Has(pass)) << pass << "\n" << verify.Dump();
  EXPECT_TRUE(verify.Has("Pass"));
  EXPECT_EQ(FieldTextUtf8(WorkerSettings::Instance().Snapshot()->snValue), "000102")
      << "the increase-mode check takes a value of the counter, as a write does";
}

// One way to make a modify item fail, with the row text expected for it.
struct ModifyFault {
  uint16_t item;
  const char* message;
  // Called before the drive is plugged and the settings are published, so it may alter either of
  // them.
  std::function<void(sim::DriveDescription&, SettingsRecord&)> setUp;
};

TEST_F(ItemRunTest, EachModifyItemFailsWithItsFault) {
  // Makes a setUp that refuses one command code. The code is captured by value because the inner
  // function is kept in the table after this call has returned.
  const auto refuse = [](uint8_t op) {
    return [op](sim::DriveDescription& d, SettingsRecord&) {
      d.faults.commands.push_back({sim::CommandFaultKind::Refuse, true, op, 0});
    };
  };
  // Four items share the command 0xD5, so only their texts tell the failures apart. The capacity
  // item appears twice: a maximum of 50, and a minimum that is not a number. Ordered comparisons
  // with NaN are false, so a check that only asked whether the size is below the minimum would let
  // the second one through. The format and Bastion entries have an empty setUp: these items fail
  // on a sound drive with ordinary settings.
  const ModifyFault cases[] = {
      {kItemVidPid, "Modify Vid/Pid fail", refuse(0xD1)},
      {kItemWriteProtect, "Modify Write protect fail", refuse(0xD2)},
      {kItemScsiStrings, "Modify SCSI Vendor/Product info fail", refuse(0xD5)},
      {kItemUsbStrings, "Modify USB Vendor/Product info fail", refuse(0xD5)},
      {kItemBcd, "Modify SCSI Rev fail", refuse(0xD5)},
      {kItemSerialNumber, "Modify S/N fail or could not find the TXT file", refuse(0xD5)},
      {kItemLedFreq, "Modify Led Freq fail", [](sim::DriveDescription&, SettingsRecord& s) { s.ledFreqIndex = 9; }},
      {kItemCheckCapacity, "Check Capacity fail",
       [](sim::DriveDescription&, SettingsRecord& s) { s.capTotalMax = 50; }},
      {kItemCheckCapacity, "Check Capacity fail",
       [](sim::DriveDescription&, SettingsRecord& s) { s.capTotalMin = std::nan(""); }},
      {kItemSetVolume, " -- Set volumeFail",
       [](sim::DriveDescription& d, SettingsRecord&) { d.faults.badSectors.push_back(0); }},
      {kItemDeleteFiles, "Flash Write Protect!", [](sim::DriveDescription& d, SettingsRecord&) { d.writeProtected = true; }},
      {kItemFormat, " -- FormatFail", [](sim::DriveDescription&, SettingsRecord&) {}},
      {kItemBastionDisk, "MAke Bastion fail ", [](sim::DriveDescription&, SettingsRecord&) {}},
  };
  // Index of the drive plugged in the current round; it has to advance once per Plug, or the run
  // would address an earlier case's drive.
  int i = 0;
  for (const ModifyFault& c : cases) {
    // Built anew for every case, so the faults of one case do not pile up in the next.
    sim::DriveDescription d = SmallDrive();
    // The failing item comes first; the VID item after it must never run.
    SettingsRecord s = ItemsRecord({c.item, kItemVidPid}, 0);
    c.setUp(d, s);
    station_.Plug(d);
    station_.UseSettings(s);
    const RunOutcome out = RunDrive(station_, recorder_, i);
    EXPECT_EQ(out.result, -1) << c.message << "\n" << out.Dump();
    EXPECT_TRUE(out.Has(c.message)) << c.message << "\n" << out.Dump();
    EXPECT_EQ(out.verdict, "!fail");
    EXPECT_NE(out.code, "0x00") << "a failed run never reports the code of a pass";
    // "!stoptime", then the red "Fail".
    ASSERT_GE(out.rows.size(), 3u);
    // Counted back from the end, since the number of rows before differs by item; the verdict row
    // comes after these two.
    EXPECT_EQ(out.rows[out.rows.size() - 3].command, "!stoptime") << out.Dump();
    const Row& last = out.rows[out.rows.size() - 2];
    EXPECT_EQ(last.status, "Fail") << c.message;
    EXPECT_EQ(last.textColor, kColorRed);
    // An unchanged VID proves that the second entry did not run. In the case where the VID item is
    // itself the failing one, this would say nothing about the second entry, so it is left out.
    if (c.item != kItemVidPid) {
      EXPECT_EQ(station_.At(i).controller->Vid(), d.vid) << c.message << ": the walk stops at the first failure";
    }
    ++i;
  }
}

// A controller put in front of a drive once its worker knows it, answering every command alike:
// refused with nothing moved, or "answered" with bytes that are no answer.
class AnswersEverythingAlike final : public sim::CommandModel {
 public:
  // Refuse moves no data. The other three fill the buffer of a read with garbage and differ in
  // status and length: WrongStatus is a failed status over the full length, ShortGarbage a good
  // status over half, GoodGarbage a good status over the full length.
  enum class Way { Refuse, WrongStatus, ShortGarbage, GoodGarbage };
  explicit AnswersEverythingAlike(Way way) : way_(way) {}
  // Every path returns a reply and none an empty optional, so each command is answered here.
  std::optional<sim::TargetReply> Execute(const sim::TargetCommand& c) override {
    // Has to come before the fill below: a refused read leaves the host's buffer as it was.
    if (way_ == Way::Refuse) return sim::TargetReply::Check(0x05, 0x24, 0x00);
    // Only reads are filled; in the other direction the buffer holds the host's own data.
    if (c.direction == sim::DataDirection::In)
      for (uint8_t& b : c.data) b = Next();
    // The length is reported for writes too. For 512 bytes ShortGarbage claims 256; for a command
    // without data half of 0 is still 0, so that way then looks like a plain success.
    const auto all = static_cast<uint32_t>(c.data.size());
    switch (way_) {
      case Way::WrongStatus: return sim::TargetReply::Check(0x03, 0x11, 0x00, all);
      case Way::ShortGarbage: return sim::TargetReply::Good(all / 2);
      default: return sim::TargetReply::Good(all);
    }
  }

 private:
  // A 32-bit xorshift generator, giving bits 7 to 14 of its state. With the fixed starting state
  // every instance yields the same bytes, so a failure can be repeated.
  uint8_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<uint8_t>(state_ >> 7);
  }
  Way way_;
  // Must not be 0: the shifts and XORs turn 0 into 0 again, and the garbage would be nothing but
  // zero bytes.
  uint32_t state_ = 0x9E3779B9u;
};

// Every item, in both modes, on a controller that refuses or misanswers every command: the item
// fails with its texts, and neither the worker nor the station falls over. Good status over
// garbage is the one way a drive could get a modify item through (it sends no data to check),
// so there only the reading side must fail.
TEST_F(ItemRunTest, AControllerThatRefusesOrMisanswersEverythingFailsEveryItem) {
  using Way = AnswersEverythingAlike::Way;
  // Twenty items against the eleven of kBuiltItems, so items that the pass test leaves out are
  // also shown to fail in an orderly way.
  const std::vector<uint16_t> items = {kItemFormat, kItemCopyFiles, kItemVerifyFiles, kItemDeleteFiles,
                                       kItemSetVolume, kItemH2Test, kItemVidPid, kItemWriteProtect,
                                       kItemScsiStrings, kItemUsbStrings, kItemBcd, kItemSerialNumber,
                                       kItemLedFreq, kItemDiskPartition, kItemWriteImage, kItemCopyMachine,
                                       kItemFwVersion, kItemCheckCapacity, kItemBastionDisk, kItemTestRetry};
  // Four ways in two modes less the one skipped make 7 rounds, or 140 runs with 20 items each.
  for (const Way way : {Way::Refuse, Way::WrongStatus, Way::ShortGarbage, Way::GoodGarbage}) {
    for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
      if (way == Way::GoodGarbage && mode == 0) continue;
      // A station of its own per way and mode: twenty drives fill its hubs.
      ItemStation station;
      RowRecorder recorder;
      // The copy source and the image exist on the host, so a missing file cannot be what makes
      // the copy and image items fail.
      WriteBytes(station.Folder() + "src/a.txt", "content");
      WriteBytes(station.Folder() + "master.img", std::string(4 + 512, '\x11'));
      // Starts over with each round, as the new station has no drives yet.
      int drive = 0;
      for (const uint16_t item : items) {
        const std::string what = "way " + std::to_string(static_cast<int>(way)) + ", mode " +
                                 std::to_string(mode) + ", item " + std::to_string(item);
        station.Plug(SmallDrive());
        SettingsRecord s = ItemsRecord({item}, mode);
        SetFieldTextUtf8(s.copySourcePath, station.Folder() + "src");
        SetFieldTextUtf8(s.writeImagePath, station.Folder() + "master.img");
        s.h5CapMb = 1;
        station.UseSettings(s);
        auto worker = station.Worker(drive, recorder.Window());
        ASSERT_EQ(worker->Open(), 1) << what;
        // Added only after Open has succeeded on the sound drive. Put in earlier, it would test
        // the opening instead of the run, which is also why RunDrive is not used here.
        station.Bus().Target(station.At(drive).id)->AddModel(std::make_shared<AnswersEverythingAlike>(way));
        // Rows already recorded for this drive, such as any posted while opening, are cut off
        // below so that only the run is judged.
        const std::size_t before = recorder.Rows(drive).size();
        EXPECT_EQ(worker->Run(), -1) << what;
        const auto all = recorder.Rows(drive);
        RunOutcome out;
        out.rows.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        out.log = Utf16ToUtf8(worker->LogSnapshot());
        EXPECT_FALSE(out.Has("Abnormal exit")) << what << "\n" << out.Dump();
        // The run ends in a red "Fail" and the fail verdict; nothing says Pass.
        ASSERT_GE(out.rows.size(), 2u) << what;
        EXPECT_EQ(out.rows.back().command, "!fail") << what << "\n" << out.Dump();
        bool redFail = false;
        for (const Row& r : out.rows) {
          // Searched for rather than read from a fixed place, because the "Fail" row stands
          // further from the end in verify mode, where the result array follows it.
          redFail |= r.status == "Fail" && r.textColor == kColorRed;
          EXPECT_NE(r.status, "Pass") << what << "\n" << out.Dump();
        }
        EXPECT_TRUE(redFail) << what << "\n" << out.Dump();
        // The worker still answers: a refresh after the run reports without a fault.
        worker->Refresh();
        EXPECT_EQ(recorder.Count("Abnormal exit"), 0) << what;
        ++drive;
      }
    }
  }
}

// Without the controller code the protection check lets the walk go on: the next item that needs
// the code fails with its own text, and the log names the missing file.
TEST_F(ItemRunTest, AMissingCodeFileFailsTheItemThatNeedsIt) {
  // Removed before the drive is plugged and its worker made, so no step of the test can have
  // loaded the code beforehand.
  std::filesystem::remove(station_.Folder() + "code/8563/code.bin");
  station_.Plug(SmallDrive());
  station_.UseSettings(ItemsRecord({kItemDeleteFiles, kItemVidPid}, 0));
  const RunOutcome out = RunDrive(station_, recorder_, 0);
  EXPECT_EQ(out.result, -1);
  EXPECT_FALSE(out.Has("Flash Write Protect!")) << out.Dump();
  EXPECT_TRUE(out.Has("Modify Vid/Pid fail")) << out.Dump();
  // The rows carry only the item's general failure text; the cause is looked for in the log.
  EXPECT_NE(out.log.find("code/8563/code.bin"), std::string::npos) << out.log;
}

// A check that must fail in verify mode. The drive is the same small one in every case, and only
// the settings differ.
struct VerifyFault {
  uint16_t item;
  const char* message;
  int column;   // the column coloured red; -1 none of its own
  // Null where the record from ItemsRecord already disagrees with the small drive; it is tested
  // before the call.
  std::function<void(SettingsRecord&)> setUp;
};

TEST_F(ItemRunTest, EachVerifyCheckFailsOnADriveThatDiffers) {
  // A run ends at its first mismatch, so the product cases first set the vendor to what the drive
  // holds: with "KESTRUM" the SCSI vendor check passes and the product check is reached. The two
  // capacity cases fail on different columns, 3 for the total bounds and 4 for the used size.
  const VerifyFault cases[] = {
      {kItemVidPid, "Verify VID_PID fail", 6, nullptr},
      {kItemScsiStrings, "Verify SCSI Vendor fail", 8, nullptr},
      {kItemScsiStrings, "Verify SCSI Product fail", 9,
       [](SettingsRecord& s) { SetFieldTextUtf8(s.scsiVendor, "KESTRUM"); }},
      {kItemUsbStrings, "Verify USB Vendor fail", 10, nullptr},
      {kItemUsbStrings, "Verify USB Product fail", 11, [](SettingsRecord& s) { SetFieldTextUtf8(s.usbVendor, "Kestrum"); }},
      {kItemFwVersion, "Verify FW Version fail", 14, [](SettingsRecord& s) { SetFieldTextUtf8(s.fwVersion, "9.9.9.9"); }},
      {kItemLedFreq, "Verify Led Freq fail", -1, nullptr},
      {kItemWriteProtect, "Verify Write protect fail", -1, [](SettingsRecord& s) { s.writeProtect = 1; }},
      {kItemBcd, "Verify SCSI BCD fail", -1, nullptr},
      {kItemSerialNumber, "Verify S/N fail", 7, nullptr},
      {kItemSetVolume, "Verify Volume fail", 2, nullptr},
      {kItemSetVolume, "Volume is Empty", 2, [](SettingsRecord& s) { SetFieldTextUtf8(s.volumeLabel, ""); }},
      {kItemCheckCapacity, "Check Capacity fail", 3, [](SettingsRecord& s) { s.capTotalMin = 100; s.capTotalMax = 200; }},
      {kItemCheckCapacity, "Check Capacity fail", 4, [](SettingsRecord& s) { s.capUsed = 1.25; }},
  };
  int i = 0;
  for (const VerifyFault& c : cases) {
    station_.Plug(SmallDrive());
    // The firmware check comes second because it passes with the unchanged record: its pass row
    // would show that the walk went on after the failure.
    SettingsRecord s = ItemsRecord({c.item, kItemFwVersion}, 1);
    if (c.setUp) c.setUp(s);
    station_.UseSettings(s);
    // The index advances inside the call, so after this line i names the next drive.
    const RunOutcome out = RunDrive(station_, recorder_, i++);
    EXPECT_EQ(out.result, -1) << c.message << "\n" << out.Dump();
    EXPECT_TRUE(out.Has(c.message)) << c.message << "\n" << out.Dump();
    EXPECT_EQ(out.verdict, "!fail") << c.message;
    EXPECT_FALSE(out.Has("Verify FW Version pass")) << c.message << ": the walk ends at the failed check";
    // The final rows: "Fail", then the result array with the coloured columns.
    ASSERT_GE(out.rows.size(), 3u);
    const Row& array = out.rows[out.rows.size() - 3];
    EXPECT_EQ(out.rows[out.rows.size() - 4].status, "Fail") << out.Dump();
    // Three checks have no column of their own. Their -1, cast to an unsigned index, would reach
    // far outside the array.
    if (c.column >= 0) {
      EXPECT_EQ(array.cells[static_cast<std::size_t>(c.column)], kColorRed) << c.message;
    }
    // Cells 15 and 16 are red whichever check failed, so these are expected even where the column
    // is -1.
    EXPECT_EQ(array.cells[15], kColorRed) << c.message;
    EXPECT_EQ(array.cells[16], kColorRed) << c.message;
  }
}

// A drive that refuses the read of the very register a check compares (and only that one) fails
// the check with its message, though its zeroed answer would match the setting of 0.
TEST_F(ItemRunTest, ARefusedRegisterReadFailsItsCheck) {
  // Holds both texts, as the same check is expected to pass first and then fail on the same drive.
  struct Case {
    uint16_t item;
    const char* fail;
    const char* pass;
    uint16_t address;
  };
  // The register addresses depend on the controller family, so they are looked up for the small
  // drive's model and not written as constants.
  const uint16_t wp = vendor::RegistersForFamily(sim::FamilyOf(SmallDrive().model)).writeProtect;
  const uint16_t led = vendor::RegistersForFamily(sim::FamilyOf(SmallDrive().model)).led;
  const Case cases[] = {{kItemWriteProtect, "Verify Write protect fail", "Verify Write protect pass", wp},
                        {kItemLedFreq, "Verify Led Freq fail", "Verify Led Freq pass", led}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    station_.Plug(SmallDrive());
    SettingsRecord s = ItemsRecord({c.item}, 1);
    s.writeProtect = 0;
    // The drive holds the index plus one: a stored setting of 4 matches index 3. The settings must
    // agree with the drive, or the run without a fault would fail.
    s.ledFreqIndex = SmallDrive().ledSetting - 1u;
    station_.UseSettings(s);
    // The run without the fault has to pass. It proves that values and settings agree, so the
    // failure of the second run can only come from the refused read. The index stays put, as both
    // runs use this drive.
    ASSERT_TRUE(RunDrive(station_, recorder_, i).Has(c.pass));
    // A copy for the fault rule to capture by value, so the rule does not depend on the loop's
    // reference.
    const uint16_t address = c.address;
    station_.Bus().Target(station_.At(i).id)->AddFault(sim::FaultRule::Refuse().When([address](const sim::Cdb& cdb) {
      // Matches the read of this one register only. The address stands high byte first in bytes 1
      // and 2 of the command: 0x1234 would be 0x12, then 0x34. Other register reads of the same
      // run are answered as usual.
      return cdb[0] == 0xF1 && cdb[15] == 0xB1 && vendor::GetBe16(&cdb[1]) == address;
    }));
    const RunOutcome out = RunDrive(station_, recorder_, i++);
    EXPECT_EQ(out.result, -1) << out.Dump();
    EXPECT_TRUE(out.Has(c.fail)) << out.Dump();
    EXPECT_FALSE(out.Has(c.pass)) << out.Dump();
    // Shows that the check failed at the read and not in a comparison.
    EXPECT_NE(out.log.find("Register read"), std::string::npos) << out.log;
  }
}

// With the device-information line switched off the checks that compare its fields fail and
// say why; the checks that read the drive themselves still run.
TEST_F(ItemRunTest, FieldChecksNeedTheDeviceLine) {
  station_.Plug(SmallDrive());
  SettingsRecord s = ItemsRecord({kItemLedFreq}, 0);
  station_.UseSettings(s);
  // The small drive's LED setting does not match the record at first. This run writes it, so that
  // the LED check can pass below and the walk gets as far as the firmware check.
  ASSERT_EQ(RunDrive(station_, recorder_, 0).result, 0);
  s = ItemsRecord({kItemLedFreq, kItemFwVersion}, 1);
  // The firmware version in the record would match the drive; with the line switched off the check
  // has no field to compare and fails all the same.
  s.uiShowId = 0;
  station_.UseSettings(s);
  const RunOutcome out = RunDrive(station_, recorder_, 0);
  EXPECT_EQ(out.result, -1);
  EXPECT_TRUE(out.Has("Verify Led Freq pass")) << out.Dump();
  EXPECT_TRUE(out.Has("Please Confirm Verify Setting"));
  EXPECT_TRUE(out.Has("Verify FW Version fail"));
}

// A case may take two runs on one drive: a modify run that brings the drive in line with the
// settings, then the verify run whose code is examined.
TEST_F(ItemRunTest, ErrorCodes) {
  struct Case {
    const char* name;
    // Items whose values are to match in the verify run; empty leaves the drive as it was plugged.
    std::initializer_list<uint16_t> modifyFirst;
    std::initializer_list<uint16_t> verify;
    std::function<void(SettingsRecord&)> setUp;
    const char* verdict;
    const char* code;
  };
  // The expected codes fit one pattern. A check that passed sets its bit in the low half, one that
  // did not run sets the same bit in the high half, and a failed one leaves both clear. With VID
  // at bit 2 and SCSI at bit 1, a failed VID gives 1011 0000, or 0xB0, with SCSI still counted as
  // not run. VID passed and SCSI failed gives 1001 0100, or 0x94. The firmware check has no bit,
  // so its pass alone leaves 0xF0.
  const Case cases[] = {
      {"no byte check run", {}, {kItemFwVersion}, nullptr, "!success", "0xF0"},
      {"VID fails first, SCSI would fail too", {}, {kItemVidPid, kItemScsiStrings}, nullptr, "!fail", "0xB0"},
      {"VID passes, SCSI fails", {kItemVidPid}, {kItemVidPid, kItemScsiStrings}, nullptr, "!fail", "0x94"},
      {"label and USB pass", {kItemUsbStrings, kItemSetVolume}, {kItemUsbStrings, kItemSetVolume}, nullptr, "!success", "0x69"},
      // The bytes alone would give 0xF0, the code of a pass: the failed run reports 0x80.
      {"only the firmware check, failing", {}, {kItemFwVersion},
       [](SettingsRecord& s) { SetFieldTextUtf8(s.fwVersion, "0.0.0.0"); }, "!fail", "0x80"},
  };
  int i = 0;
  for (const Case& c : cases) {
    station_.Plug(SmallDrive());
    SettingsRecord s = ItemsRecord(c.modifyFirst, 0);
    // A run without items fails, so an empty list must skip the modify run, or the assertion below
    // would stop the test.
    if (c.modifyFirst.size() > 0) {
      station_.UseSettings(s);
      ASSERT_EQ(RunDrive(station_, recorder_, i).result, 0) << c.name;
    }
    s = ItemsRecord(c.verify, 1);
    // Applied to the verify record only; the modify run uses the plain one.
    if (c.setUp) c.setUp(s);
    station_.UseSettings(s);
    const RunOutcome out = RunDrive(station_, recorder_, i++);
    EXPECT_EQ(out.verdict, c.verdict) << c.name << "\n" << out.Dump();
    EXPECT_EQ(out.code, c.code) << c.name;
  }
}

// One worker is kept for all the runs: a new one starts with code 0, which would hide bytes left
// over from the run before.
TEST_F(ItemRunTest, ErrorBytesStartFreshAtEveryRun) {
  station_.Plug(SmallDrive());
  auto worker = station_.Worker(0, recorder_.Window());
  ASSERT_EQ(worker->Open(), 1);
  EXPECT_EQ(worker->GetErrorCode(), 0) << "a new worker";
  station_.UseSettings(ItemsRecord({kItemFwVersion}, 1));
  ASSERT_EQ(worker->Run(), 0);
  EXPECT_EQ(worker->GetErrorCode(), 0xF0);
  station_.UseSettings(ItemsRecord({kItemFwVersion}, 0));
  ASSERT_EQ(worker->Run(), 0);
  EXPECT_EQ(worker->GetErrorCode(), 0) << "a modify run after a verify run on the same worker";
  station_.UseSettings(ItemsRecord({kItemFormat}, 0));
  EXPECT_EQ(worker->Run(), -1);
  // The failed modify run reports 0x80, the same code as a verify run that fails in a check
  // without a bit of its own.
  EXPECT_EQ(worker->GetErrorCode(), 0x80);
}

TEST_F(ItemRunTest, NoEnabledItem) {
  station_.Plug(SmallDrive());
  station_.UseSettings(ItemsRecord({}, 0));
  const RunOutcome out = RunDrive(station_, recorder_, 0);
  EXPECT_EQ(out.result, -1);
  ASSERT_GE(out.rows.size(), 3u);
  EXPECT_TRUE(out.Has("--No test item--")) << out.Dump();
  // Final() yields the text row here, so the closing "Fail" status is looked for separately among
  // the rows without a command.
  EXPECT_EQ(out.Final().command, "--No test item--");
  // Never left showing "Processing": the status ends "Fail".
  EXPECT_TRUE(std::any_of(out.rows.begin(), out.rows.end(),
                          [](const Row& r) { return r.command.empty() && r.status == "Fail"; }))
      << out.Dump();
  EXPECT_EQ(out.verdict, "!fail");
  EXPECT_NE(out.log.find("--No test item--!"), std::string::npos);
}

TEST_F(ItemRunTest, BinRowAndItemsWithNothingToDo) {
  station_.Plug(SmallDrive());
  SettingsRecord s = ItemsRecord({kItemFwVersion, kItemVerifyFiles}, 0);
  s.testOrder[1] &= ~kTestOrderEnabled;  // a disabled entry is skipped
  s.bins[0] = {32, 0x00FF8000};
  s.binColorMode = 2;
  station_.UseSettings(s);
  const RunOutcome out = RunDrive(station_, recorder_, 0);
  ASSERT_EQ(out.result, 0) << out.Dump();
  const Row last = out.Final();
  // rfind with position 0 finds the text only at the very start, so this asks whether the row
  // begins with "Bin1, ", the name given to entry 0 of the bins.
  EXPECT_EQ(last.command.rfind("Bin1, ", 0), 0u) << last.command;
  EXPECT_EQ(last.status, "Pass");
  EXPECT_EQ(last.textColor, kColorGreen);
  EXPECT_EQ(last.backColor, 0x00FF8000);
  // The enabled firmware item announces itself in modify mode as well, which tells it from the
  // disabled entry that leaves no row.
  EXPECT_TRUE(out.Has(" -- Check FW Version, Processing..."));
  EXPECT_FALSE(out.Has(" -- Verify files, Processing..."));
}

// Uses the bin that matched the small drive in the test above, so a bin match alone must not bring
// "Pass" into a failed run.
TEST_F(ItemRunTest, VerifyFailureWithABinDoesNotSayPass) {
  station_.Plug(SmallDrive());
  SettingsRecord s = ItemsRecord({kItemVidPid}, 1);
  s.bins[0] = {32, 0x00FF8000};
  station_.UseSettings(s);
  const RunOutcome out = RunDrive(station_, recorder_, 0);
  EXPECT_EQ(out.result, -1);
  EXPECT_FALSE(out.Has("Pass")) << out.Dump();
  EXPECT_TRUE(out.Has("Fail"));
}

TEST_F(ItemRunTest, DriveWithoutVolumeEndsInFail) {
  // The second argument leaves the drive without a volume. The item itself succeeds, and still the
  // run has to end with -1.
  station_.Plug(SmallDrive(), false);
  station_.UseSettings(ItemsRecord({kItemVidPid}, 0));
  const RunOutcome out = RunDrive(station_, recorder_, 0);
  EXPECT_EQ(out.result, -1) << out.Dump();
  EXPECT_TRUE(out.Has("Modify Vid/Pid pass"));
  EXPECT_EQ(out.Final().status, "Fail");
}

TEST_F(ItemRunTest, SetVolumeLiftsAndRestoresWriteProtection) {
  sim::DriveDescription d = SmallDrive();
  // The label can only reach the medium if the protection is lifted for the write, and the flag
  // checked after the run shows that it was put back.
  d.writeProtected = true;
  station_.Plug(d);
  station_.UseSettings(ItemsRecord({kItemSetVolume}, 0));
  const RunOutcome out = RunDrive(station_, recorder_, 0);
  ASSERT_EQ(out.result, 0) << out.Dump();
  EXPECT_TRUE(station_.At(0).controller->WriteProtected(0));
  std::vector<uint8_t> sector(512);
  // Read from the medium itself, past the worker and the controller.
  ASSERT_TRUE(station_.Bus().Target(station_.At(0).id)->GetMedium()->Read(0, sector));
  // The string is taken up to the first zero byte, so the comparison holds only if a zero follows
  // the 11 characters of the label.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sector[SectorVolumeLayout::kLabel])), "KESTRUMDISK");
}

TEST_F(ItemRunTest, DeleteFilesStoppedByTheOperator) {
  station_.Plug(SmallDrive());
  station_.UseSettings(ItemsRecord({kItemDeleteFiles}, 0));
  auto worker = station_.Worker(0, recorder_.Window());
  ASSERT_EQ(worker->Open(), 1);
  // Set before the item is called directly. That call does not clear the request, so the full run
  // further down meets it too; the run clears it, and the last run can pass.
  worker->SetStop(1);
  int32_t h2flag = 0;
  EXPECT_EQ(worker->RunModifyItem(kItemDeleteFiles, &h2flag), -1);
  bool stopped = false;
  for (const Row& r : recorder_.Rows(0)) stopped |= r.command == " -- Delete filesFail, User stoped";
  EXPECT_TRUE(stopped);
  EXPECT_NE(Utf16ToUtf8(worker->LogSnapshot()).find(" -- Delete filesFail, User stoped!"), std::string::npos);
  // A run that meets the stop starts no item and says it was stopped.
  recorder_.Clear();
  EXPECT_EQ(worker->Run(), -1);
  const auto lines = recorder_.Lines(0);
  // Lines join command and status with a bar. No start row means that the stop was noticed before
  // the item began.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " -- Delete files, Processing...|..."), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "User stoped|Fail"), 1);
  EXPECT_EQ(worker->GetStop(), 0) << "the run clears the stop request";
  EXPECT_EQ(worker->Run(), 0) << "the same drive without the stop passes";
}

// Runs the capacity item against bounds just beside the true size. In hundredths of a gigabyte the
// size is 728, so a minimum of 7.29 and a maximum of 7.27 both fail.
TEST(CheckCapacityRule, GigabyteBoundsUseTheSinglePrecisionRounding) {
  // 15,269,888 sectors are 7.28 GB: t = 728 lies within 7.00 to 8.00.
  ItemStation station;
  RowRecorder recorder;
  sim::DriveDescription d = SmallDrive();
  // Plugged without a volume because the test writes its own volume sector, and the sizes in the
  // cases come from that sector.
  station.Plug(d, false);
  // Counted in clusters of 8 sectors: 15,269,888 / 8 = 1,908,736. For 100 MB used, 2048 / 8 * 100
  // = 25,600 clusters are taken off the free count.
  const uint32_t total = 15269888 / 8;
  ASSERT_TRUE(station.Bus().Target(station.At(0).id)->GetMedium()->Write(
      0, MakeVolumeSector("X", 8, total - 2048 / 8 * 100, total)));  // 100 MB used
  const struct {
    uint8_t totalUnit;
    double min, max;
    uint8_t usedUnit;
    double used;
    // 0 for a pass, -1 for a total outside the bounds, -2 for a used size that differs. In
    // megabytes the total is 15,269,888 / 2048 = 7456, which passes with a maximum of 7456, so the
    // upper bound is inclusive. The used size must be met exactly: 100, 102400 and 104857600 are
    // the same amount in three units, while 99 and 100.5 fail.
    int expected;
  } cases[] = {
      {0, 7.0, 8.0, 0, 100, 0},   {0, 7.29, 8.0, 0, 100, -1}, {0, 6.0, 7.27, 0, 100, -1},
      {1, 7455, 7456, 0, 100, 0}, {2, 0, 1, 0, 100, -1},      {0, 7.0, 8.0, 1, 102400, 0},
      {0, 7.0, 8.0, 2, 104857600, 0}, {0, 7.0, 8.0, 0, 100.5, -2}, {0, 7.0, 8.0, 0, 99, -2},
  };
  // Opened once for all cases; the settings published in each round take effect at the next Run.
  auto worker = station.Worker(0, recorder.Window());
  ASSERT_EQ(worker->Open(), 1);
  for (const auto& c : cases) {
    SettingsRecord s = ItemsRecord({kItemCheckCapacity}, 0);
    s.capTotalUnit = c.totalUnit;
    s.capTotalMin = c.min;
    s.capTotalMax = c.max;
    s.capUsedUnit = c.usedUnit;
    s.capUsed = c.used;
    station.UseSettings(s);
    const int expected = c.expected;
    // Run gives -1 for either kind of failure, so -1 and -2 in the table both become -1 here.
    ASSERT_EQ(worker->Run(), expected == 0 ? 0 : -1) << c.min << ".." << c.max << " used " << c.used;
  }
}

}  // namespace
}  // namespace kestrum::testing
