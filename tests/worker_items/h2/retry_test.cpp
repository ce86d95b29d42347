// The test retry on a simulated drive with a weak sector: the H2 test finds it, the retry search
// finds the register value that reads it right, and the register block is always put back.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/worker_items/answer_faults.h"
#include "volume_station.h"
#include "worker/items/retry_text.h"
#include "worker/protocol/protocol.h"

namespace kestrum::testing {
namespace {

constexpr uint16_t kRetryBlock = 0x32EC;
constexpr uint32_t kWeakLba = 60000;

TEST(RetryText, RegisterLists) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> regs;
  };
  const Case cases[] = {
      {"01,05", true, {1, 5}}, {"1,5", true, {1, 5}},   {"ff", true, {255}},      {" 0a , 3", true, {10, 3}},
      {"01,02,03,04", false, {}}, {"", false, {}},     {"0g", false, {}},        {"123", false, {}},
      {"01,,02", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> regs;
    std::string why;
    EXPECT_EQ(ParseRegisterList(c.text, &regs, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(regs, c.regs) << c.text;
    }
  }
  std::vector<uint8_t> regs;
  std::string why;
  ParseRegisterList("01,02,03,04", &regs, &why);
  EXPECT_EQ(why, "Reg is too much!");
  const uint8_t bytes[] = {0x00, 0x5A, 0xFF};
  EXPECT_EQ(BytesToHex(bytes, ""), "005AFF");
  EXPECT_EQ(BytesToHex(bytes, ","), "00,5A,FF");
}

std::string Utf16Le(const std::string& ascii, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(RetryText, DetailFilesInEitherEncoding) {
  const std::string text = "Verify data at 2.h2w offset at 1030MB, at 12345 sector fail!{{Detail}} 01000001\r\nRead x\r\n";
  for (const std::string& bytes : {Utf16Le(text, false), Utf16Le(text, true), text}) {
    const auto lines = DetailFileLines(bytes);
    ASSERT_EQ(lines.size(), 2u);
    int32_t file = 0, sector = 0;
    ASSERT_TRUE(ParseDetailLine(lines[0], &file, &sector));
    EXPECT_EQ(file, 2);
    EXPECT_EQ(sector, 12345);
    EXPECT_EQ(lines[1], "Read x");
  }
  EXPECT_EQ(ParseH2FileNumber("Verify data at x.h2w"), -1);
  EXPECT_EQ(ParseFailSector("no sector here"), -1);
}

class Retry : public ::testing::Test {
 protected:
  // A drive whose sector kWeakLba reads right only while retry register `reg` holds 5A, with
  // 16 retry registers.
  void SetUp() override {
    SettingsRecord r = ItemsRecord({kItemH2Test}, 1);
    station_.UseSettings(r);
    sim::DriveDescription d = SmallDrive();
    d.faults.retrySectors = {{kWeakLba, 9, 0x5A}};
    MoreFaults(d.faults);
    ItemStation::Drive& drive = station_.Plug(d);
    controller_ = drive.controller;
    const uint8_t counts[] = {0x20, 0x08};   // R = 2 x 8
    controller_->SetRegisters(kRetryBlock + 2, counts);
    const uint8_t mode = 0x07;
    controller_->SetRegisters(kRetryBlock + 4, std::span<const uint8_t>(&mode, 1));
    worker_ = station_.Worker(0, ui_.Window());
    ASSERT_EQ(worker_->Open(), 1);
    ASSERT_EQ(worker_->CheckReady(), 1);
    original_ = controller_->Registers(kRetryBlock, vendor::kRetryBlockLength);
  }
  virtual void MoreFaults(sim::DriveFaults&) {}
  // Runs H2 and writes its failure lines as the detail file of port 1.
  void WriteDetailFileFromH2() {
    ASSERT_EQ(worker_->RunH2Test(0), -1);
    const std::string log = Utf16ToUtf8(worker_->LogSnapshot());
    std::string lines;
    const std::regex line("Verify data at [^\r\n]*");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      lines += it->str() + "\r\n";
    ASSERT_FALSE(lines.empty()) << log;
    WriteDetail(Utf16Le(lines, false));
  }
  void WriteDetail(const std::string& bytes) { WriteBytes(station_.Folder() + "H2Fail_Detail_1.txt", bytes); }
  int32_t RunRetryItem(const SettingsRecord& r) {
    station_.UseSettings(r);
    worker_->ClearLog();
    worker_->Refresh();   // takes the settings copy, as a command does
    return worker_->RunTestRetryItem();
  }
  SettingsRecord RetryRecord(const std::string& assign = "") {
    SettingsRecord r = ItemsRecord({kItemTestRetry});
    SetFieldTextUtf8(r.retryAssignReg, assign);
    return r;
  }
  std::string Log() { return Utf16ToUtf8(worker_->LogSnapshot()); }

  VolumeStation station_;
  RowRecorder ui_;
  std::shared_ptr<sim::EmulatedController> controller_;
  std::unique_ptr<CI2CObject> worker_;
  std::vector<uint8_t> original_;
};

TEST_F(Retry, TheSearchFindsTheRegisterValueAndPutsTheBlockBack) {
  WriteDetailFileFromH2();
  EXPECT_EQ(RunRetryItem(RetryRecord()), 0) << Log();
  EXPECT_NE(Log().find("Get Retry: register 9 = 5A"), std::string::npos) << Log();
  EXPECT_EQ(worker_->retrySectorAddress, kWeakLba);
  EXPECT_EQ(controller_->Registers(kRetryBlock, vendor::kRetryBlockLength), original_);
}

TEST_F(Retry, ASearchThatFindsNothingFailsAndRestoresTheBlock) {
  WriteDetailFileFromH2();
  // The weak sector wants register 9; with only 8 registers named none of them helps.
  const uint8_t eight[] = {0x10, 0x08};
  controller_->SetRegisters(kRetryBlock + 2, eight);
  original_ = controller_->Registers(kRetryBlock, vendor::kRetryBlockLength);
  EXPECT_EQ(RunRetryItem(RetryRecord()), -1);
  EXPECT_NE(Log().find("no retry value reads sector"), std::string::npos) << Log();
  EXPECT_EQ(controller_->Registers(kRetryBlock, vendor::kRetryBlockLength), original_);
}

// A weak sector that no value of the 16 registers fixes: the search runs through all of them
// (about 12,000 commands) unless it is stopped.
class RetryUnfixable : public Retry {
  void MoreFaults(sim::DriveFaults& f) override { f.retrySectors = {{kWeakLba, 20, 0x5A}}; }
};

TEST_F(RetryUnfixable, AStopDuringTheSearchRestoresTheBlock) {
  WriteDetailFileFromH2();
  station_.UseSettings(RetryRecord());
  worker_->Refresh();
  ui_.Clear();
  // The stop arrives while the search runs: with the drive's 100th register write from here on.
  std::atomic<int> writes{0};
  CI2CObject* worker = worker_.get();
  station_.Station().Bus().Target(station_.Station().At(0).id)->AddFault(
      sim::FaultRule::Latency(std::chrono::microseconds(0)).When([&writes, worker](const device::Cdb& cdb) {
        if (cdb[0] == vendor::kVendorOpcode && cdb[15] == vendor::kOpWriteBlock && ++writes == 100)
          worker->SetStop(1);
        return false;
      }));
  const int32_t r = worker_->RunTestRetryItem();
  worker_->SetStop(0);
  EXPECT_EQ(r, -1) << Log();
  bool aborted = false;
  for (const Row& row : ui_.Rows(0)) aborted |= row.command == "User Abort" && row.status == "Fail";
  EXPECT_TRUE(aborted) << "the search ended before the stop came\n" << Log();
  EXPECT_EQ(controller_->Registers(kRetryBlock, vendor::kRetryBlockLength), original_);
}

// The drive's 300th register write is not carried: one in the middle of the search. (A refused
// one is carried; its status is not examined.)
class RetryRefused : public Retry {
  void MoreFaults(sim::DriveFaults& f) override {
    f.commands.push_back({sim::CommandFaultKind::Drop, true, vendor::kOpWriteBlock, 300});
  }
};

TEST_F(RetryRefused, ALostRegisterWriteEndsTheSearchAndTheBlockIsPutBack) {
  WriteDetailFileFromH2();
  EXPECT_EQ(RunRetryItem(RetryRecord()), -1) << Log();
  EXPECT_NE(Log().find("Register"), std::string::npos) << Log();
  EXPECT_EQ(controller_->Registers(kRetryBlock, vendor::kRetryBlockLength), original_);
}

TEST_F(Retry, AFirstLineThatIsNoFailureTriesNothing) {
  WriteDetail(Utf16Le("Read 10 MB, Speed 3.0 MB/s\r\nVerify data at 1.h2w offset at 0MB, at 3 sector fail!\r\n", false));
  controller_->ClearTrace();
  EXPECT_EQ(RunRetryItem(RetryRecord()), 0);
  EXPECT_NE(Log().find("lists no failing sector"), std::string::npos);
  for (uint8_t op : controller_->TraceSubOps()) EXPECT_NE(op, vendor::kOpWriteBlock);
}

TEST_F(Retry, TheAssignModeSetsTheListedRegistersAndRefusesOthers) {
  WriteDetailFileFromH2();
  const uint8_t set[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  controller_->SetRegisters(kRetryBlock + 21, set);
  EXPECT_EQ(RunRetryItem(RetryRecord("01,05")), 0) << Log();
  const auto regs = controller_->Registers(kRetryBlock + 21, 6);
  EXPECT_EQ(regs, (std::vector<uint8_t>{0x11, 0x00, 0x33, 0x44, 0x55, 0x00}));

  EXPECT_EQ(RunRetryItem(RetryRecord("01,02,03,04")), -1);
  EXPECT_NE(Log().find("Reg is too much!"), std::string::npos);
  EXPECT_EQ(RunRetryItem(RetryRecord("10")), -1);   // register 16 of 16
  EXPECT_NE(Log().find("past the 16 retry registers"), std::string::npos) << Log();
}

}  // namespace
}  // namespace kestrum::testing

namespace kestrum::testing {
namespace {

// The register block is read whole with good status before the search, since it is written back
// whole; a block that is to stay (the original put back, a register list applied) is read back
// and compared, since a register write's status is not examined. A read under a failed status
// whose data would name other retry registers, a read cut short, a write-back refused or sent
// with a stale key: the item fails with a line that says so.
TEST_F(Retry, ABlockTheControllerDidNotAnswerOrTakeFailsTheItem) {
  WriteDetailFileFromH2();
  struct Case {
    const char* name;
    std::string assign;
    CdbMatch match;
    uint32_t nth;
    Answer answer;
    std::function<void(std::span<uint8_t>)> change;
    const char* line;
  };
  const auto otherRegisters = [](std::span<uint8_t> b) { b[3] = 0x01; };
  const auto staleKey = [](std::span<uint8_t> k) { k[16] ^= 0x44; };
  // The search writes the block once per value tried (the first value, 0, is the 1st of register
  // 9's values after 9 x 256 of the others'), then puts it back.
  const uint32_t searchWrites = 9 * 256 + 0x5A + 1;
  const Case cases[] = {
      {"a block under a failed status", "", RegisterRead(kRetryBlock), 1, Answer::kCheckWithData, otherRegisters,
       "retry registers cannot be read"},
      {"a block cut short", "", RegisterRead(kRetryBlock), 1, Answer::kShort, nullptr,
       "retry registers cannot be read"},
      {"the put-back refused", "", RegisterWrite(kRetryBlock), searchWrites + 1, Answer::kRefused, nullptr,
       "could not be written back"},
      {"the put-back with a stale key", "", IsKeyRead, searchWrites + 1, Answer::kValue, staleKey,
       "could not be written back"},
      {"the put-back not read back", "", RegisterRead(kRetryBlock), 2, Answer::kRefused, nullptr,
       "could not be written back"},
      {"a register list refused", "01,05", RegisterWrite(kRetryBlock), 1, Answer::kRefused, nullptr,
       "does not hold the retry registers"},
      {"a register list cut short", "01,05", RegisterWrite(kRetryBlock), 1, Answer::kShort, nullptr,
       "does not hold the retry registers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_->SetRegisters(kRetryBlock, original_);
    const uint8_t set[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    controller_->SetRegisters(kRetryBlock + 21, set);
    auto faulty = FaultyAnswers::Install(*station_.Station().Bus().Target(station_.Station().At(0).id),
                                         controller_, {c.match, c.nth, c.answer, 0, c.change});
    EXPECT_EQ(RunRetryItem(RetryRecord(c.assign)), -1) << Log();
    EXPECT_TRUE(faulty->Fired());
    EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
  }
}

}  // namespace
}  // namespace kestrum::testing
