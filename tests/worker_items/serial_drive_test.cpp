// Serial numbers reaching simulated drives: each rule, each list kind, a wrapping counter, and no
// number handed out twice when many drives draw at once and the station restarts between them.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "fs/volume.h"
#include "items_fixture.h"
#include "settings/record_io.h"
#include "sheet_fixtures.h"
#include "worker/items/serial_number.h"

namespace kestrum::testing {
namespace {

class SerialDriveTest : public ::testing::Test {
 protected:
  SettingsRecord DefaultCfg() {
    SettingsRecord r{};
    std::ifstream in(station_.Folder() + "Default.cfg", std::ios::binary);
    in.read(reinterpret_cast<char*>(&r), sizeof r);
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(sizeof r));
    return r;
  }
  SettingsRecord Rule(uint32_t mode, const char* header, const char* value, uint8_t runMode = 0) {
    SettingsRecord s = ItemsRecord({kItemSerialNumber}, runMode);
    s.snMode = mode;
    SetFieldTextUtf8(s.snHeader, header);
    SetFieldTextUtf8(s.snValue, value);
    return s;
  }
  SettingsRecord List(const std::string& path, const char* ext, uint8_t runMode = 0) {
    SettingsRecord s = ItemsRecord({kItemSerialNumber}, runMode);
    s.snFromFile = 1;
    SetFieldTextUtf8(s.snListPath, path);
    SetFieldTextUtf8(s.snListExt, ext);
    return s;
  }
  std::string Serial(int i) { return station_.At(i).controller->SerialNumber(); }

  ItemStation station_;
  RowRecorder recorder_;
};

TEST_F(SerialDriveTest, IncreaseFixedAndAuto) {
  for (int i = 0; i < 5; ++i) station_.Plug(SmallDrive());
  station_.UseSettings(Rule(kSnModeIncrease, "KS", "0099"));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(RunDrive(station_, recorder_, i).result, 0);
  EXPECT_EQ(Serial(0), "KS0100");
  EXPECT_EQ(Serial(1), "KS0101");
  EXPECT_EQ(FieldTextUtf8(DefaultCfg().snValue), "0101") << "the last value given out, on disk";

  station_.UseSettings(Rule(kSnModeFixed, "AB", "1234"));
  ASSERT_EQ(RunDrive(station_, recorder_, 2).result, 0);
  EXPECT_EQ(Serial(2), "AB1234");
  EXPECT_EQ(FieldTextUtf8(DefaultCfg().snValue), "1234") << "Fixed stores nothing";

  station_.UseSettings(Rule(kSnModeAuto, "AU", "0123456789"));
  ASSERT_EQ(RunDrive(station_, recorder_, 3).result, 0);
  ASSERT_EQ(RunDrive(station_, recorder_, 4).result, 0);
  for (int i : {3, 4}) {
    ASSERT_EQ(Serial(i).size(), 12u) << Serial(i);
    EXPECT_EQ(Serial(i).substr(0, 2), "AU");
    EXPECT_EQ(Serial(i).substr(6, 2), "0" + std::to_string(i)) << "the slot digits";
  }

  // A serial number longer than the descriptor holds is written as its first 48 characters.
  station_.Plug(SmallDrive());
  station_.UseSettings(Rule(kSnModeFixed, std::string(30, 'H').c_str(), std::string(30, '7').c_str()));
  ASSERT_EQ(RunDrive(station_, recorder_, 5).result, 0);
  EXPECT_EQ(Serial(5), std::string(30, 'H') + std::string(18, '7'));
}

TEST_F(SerialDriveTest, WrappingCounterIsRefused) {
  station_.Plug(SmallDrive());
  station_.UseSettings(Rule(kSnModeIncrease, "W", "99"));
  const RunOutcome out = RunDrive(station_, recorder_, 0);
  EXPECT_EQ(out.result, -1);
  EXPECT_TRUE(out.Has("Modify S/N fail or could not find the TXT file")) << out.Dump();
  EXPECT_NE(out.log.find("serial range exhausted"), std::string::npos) << out.log;
  EXPECT_EQ(Serial(0), "SIM1000") << "nothing was written to the drive";
  EXPECT_EQ(FieldTextUtf8(DefaultCfg().snValue), "99");
}

// A number whose progress cannot be written never reaches the drive; the next drive gets the
// next number all the same.
TEST_F(SerialDriveTest, UnsavedProgressKeepsTheNumberFromTheDrive) {
  station_.Plug(SmallDrive());
  station_.Plug(SmallDrive());
  const SettingsRecord rule = Rule(kSnModeIncrease, "KS", "0041");
  station_.UseSettings(rule);
  std::filesystem::remove(station_.Folder() + "Default.cfg");
  const RunOutcome out = RunDrive(station_, recorder_, 0);
  EXPECT_EQ(out.result, -1);
  EXPECT_NE(out.log.find("progress was not saved"), std::string::npos) << out.log;
  EXPECT_EQ(Serial(0), "SIM1000");
  // The file is back (as the last save left it); the copy in memory kept the advanced value.
  WriteBytes(station_.Folder() + "Default.cfg", std::string(reinterpret_cast<const char*>(&rule), sizeof rule));
  ASSERT_EQ(RunDrive(station_, recorder_, 1).result, 0);
  EXPECT_EQ(Serial(1), "KS0043");
  EXPECT_EQ(FieldTextUtf8(DefaultCfg().snValue), "0043");
}

// Each increase-mode check takes a value of the counter, as a write does, and compares the head
// and the length of the number.
TEST_F(SerialDriveTest, VerifyInIncreaseModeTakesAValue) {
  station_.Plug(SmallDrive());
  station_.Plug(SmallDrive());
  station_.UseSettings(Rule(kSnModeIncrease, "KS", "0007"));
  ASSERT_EQ(RunDrive(station_, recorder_, 0).result, 0);
  station_.UseSettings(Rule(kSnModeIncrease, "KS", "0008", 1));
  const RunOutcome pass = RunDrive(station_, recorder_, 0);
  EXPECT_EQ(pass.result, 0) << pass.Dump();
  EXPECT_TRUE(pass.Has("Verify S/N pass"));
  EXPECT_EQ(FieldTextUtf8(DefaultCfg().snValue), "0009");
  // Drive 1 still has its factory number: wrong head, wrong length.
  const RunOutcome fail = RunDrive(station_, recorder_, 1);
  EXPECT_EQ(fail.result, -1);
  EXPECT_TRUE(fail.Has("Verify S/N fail"));
  EXPECT_EQ(FieldTextUtf8(DefaultCfg().snValue), "0010");
  EXPECT_EQ(FieldTextUtf8(WorkerSettings::Instance().Snapshot()->snValue), "0010");
}

enum class ListFile { TxtCrLf, TxtLf, Xls, Xlsx };

class SerialListTest : public SerialDriveTest, public ::testing::WithParamInterface<ListFile> {
 protected:
  // A list of the given numbers; returns the settings that use it.
  SettingsRecord MakeList(const std::vector<std::string>& numbers, uint8_t runMode = 0) {
    std::vector<SheetCell> cells;
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      cells.push_back({SheetCell::Shared, static_cast<uint32_t>(i), numbers[i], 0, 0});
      text += numbers[i] + (GetParam() == ListFile::TxtLf ? "\n" : "\r\n");
    }
    switch (GetParam()) {
      case ListFile::TxtCrLf:
      case ListFile::TxtLf:
        WriteBytes(station_.Folder() + "list.txt", text);
        return List(station_.Folder() + "list.txt", "txt", runMode);
      case ListFile::Xls:
        EXPECT_TRUE(WriteXls(station_.Folder() + "list.xls", cells));
        return List(station_.Folder() + "list.xls", "xls", runMode);
      case ListFile::Xlsx:
        break;
    }
    EXPECT_TRUE(WriteXlsx(station_.Folder() + "list.xlsx", cells));
    return List(station_.Folder() + "list.xlsx", "XLSX", runMode);
  }
  bool Text() const { return GetParam() == ListFile::TxtCrLf || GetParam() == ListFile::TxtLf; }
};

TEST_P(SerialListTest, NumbersFromTheListThenUsedUp) {
  for (int i = 0; i < 3; ++i) station_.Plug(SmallDrive());
  station_.UseSettings(MakeList({"LST-A1", "LST-A2"}));
  const std::size_t line = GetParam() == ListFile::TxtLf ? 7 : 8;
  for (int i = 0; i < 2; ++i) {
    const RunOutcome out = RunDrive(station_, recorder_, i);
    ASSERT_EQ(out.result, 0) << out.Dump();
    bool reported = false;
    for (const Row& r : out.rows) {
      if (r.command != "!SNnum") continue;
      reported = true;
      EXPECT_EQ(r.number1, i + 1);
      EXPECT_EQ(static_cast<std::size_t>(r.number2), Text() ? line * (i + 1) : 0u);
    }
    EXPECT_TRUE(reported);
  }
  EXPECT_EQ(Serial(0), "LST-A1");
  EXPECT_EQ(Serial(1), "LST-A2");
  EXPECT_EQ(DefaultCfg().snListRow, 2u);
  EXPECT_EQ(DefaultCfg().snListTextOffset, Text() ? 2 * line : 0u);

  const RunOutcome third = RunDrive(station_, recorder_, 2);
  EXPECT_EQ(third.result, -1);
  EXPECT_TRUE(third.Has("Modify S/N fail or could not find the TXT file")) << third.Dump();
  EXPECT_EQ(Serial(2), "SIM1002");
  EXPECT_EQ(DefaultCfg().snListRow, 2u);

  // Verify in list mode checks by the rule, not the list: a number with the rule's head and
  // length passes, also one the list never handed out here (after a reset of the list, say).
  SettingsRecord verify = MakeList({"OTHER"}, 1);
  SetFieldTextUtf8(verify.snListPath, station_.Folder() + "missing.txt");   // never read
  verify.snMode = kSnModeFixed;
  SetFieldTextUtf8(verify.snHeader, "LST-");
  SetFieldTextUtf8(verify.snValue, "Z9");
  station_.UseSettings(verify);
  EXPECT_EQ(RunDrive(station_, recorder_, 1).result, 0);
  EXPECT_EQ(RunDrive(station_, recorder_, 2).result, -1);   // SIM1002: another head and length
  SetFieldTextUtf8(verify.snHeader, "LSX-");
  station_.UseSettings(verify);
  EXPECT_EQ(RunDrive(station_, recorder_, 1).result, -1);   // the head differs
  // With an empty head only the length counts.
  SetFieldTextUtf8(verify.snHeader, "");
  SetFieldTextUtf8(verify.snValue, "XXXXXX");
  station_.UseSettings(verify);
  EXPECT_EQ(RunDrive(station_, recorder_, 1).result, 0);    // LST-A2
  EXPECT_EQ(RunDrive(station_, recorder_, 2).result, -1);   // SIM1002 is one longer
}

// The operator replaces the list between two drives: the second drive reads the new file.
TEST_P(SerialListTest, AnEditedListIsReadAgain) {
  station_.Plug(SmallDrive());
  station_.Plug(SmallDrive());
  const SettingsRecord first = MakeList({"OLD-01", "OLD-02"});
  station_.UseSettings(first);
  ASSERT_EQ(RunDrive(station_, recorder_, 0).result, 0);
  MakeList({"NEW-001", "NEW-002", "NEW-003"});
  const RunOutcome second = RunDrive(station_, recorder_, 1);
  EXPECT_EQ(Serial(0), "OLD-01");
  if (Text()) {
    // A text list keeps its byte position, which begins no line of the new file: refused
    // rather than a number cut out of the middle of a line.
    EXPECT_EQ(second.result, -1);
    EXPECT_NE(second.log.find("does not begin a line"), std::string::npos) << second.log;
    EXPECT_EQ(Serial(1), "SIM1001");
  } else {
    EXPECT_EQ(second.result, 0) << second.Dump();
    EXPECT_EQ(Serial(1), "NEW-002");
  }
}

// Many drives draw at once, the station restarts (its memory of the progress is lost and it
// reads Default.cfg again), and more drives draw: no number repeats, and a drive whose write
// failed after the draw does not give its number back to the next one.
TEST_P(SerialListTest, NoDuplicateAcrossARestartInTheMiddle) {
  std::vector<std::string> numbers;
  for (int i = 0; i < 12; ++i) numbers.push_back("N" + std::to_string(100 + i));
  const SettingsRecord start = MakeList(numbers);
  for (int i = 0; i < 8; ++i) {
    sim::DriveDescription d = SmallDrive();
    if (i == 2) d.faults.commands.push_back({sim::CommandFaultKind::Refuse, true, 0xD5, 0});
    station_.Plug(d);
  }
  station_.UseSettings(start);
  const auto batch = [&](int first) {
    std::vector<std::thread> threads;
    for (int i = first; i < first + 4; ++i) threads.emplace_back([&, i] { RunDrive(station_, recorder_, i); });
    for (auto& t : threads) t.join();
  };
  batch(0);
  WorkerSettings::Instance().Set(start);  // the restart: the old position in memory...
  ASSERT_TRUE(WorkerSettings::Instance().LoadSettingsFile());  // ...then what the start reads
  batch(4);
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    if (i == 2) continue;
    EXPECT_EQ(Serial(i).substr(0, 2), "N1") << i;
    EXPECT_TRUE(seen.insert(Serial(i)).second) << "duplicate " << Serial(i);
  }
  EXPECT_EQ(DefaultCfg().snListRow, 8u) << "eight numbers taken, one of them lost with its drive";
}

INSTANTIATE_TEST_SUITE_P(Lists, SerialListTest,
                         ::testing::Values(ListFile::TxtCrLf, ListFile::TxtLf, ListFile::Xls, ListFile::Xlsx),
                         [](const auto& p) {
                           switch (p.param) {
                             case ListFile::TxtCrLf: return "txt_crlf";
                             case ListFile::TxtLf: return "txt_lf";
                             case ListFile::Xls: return "xls";
                             default: return "xlsx";
                           }
                         });

// A workbook list that makes the spreadsheet library fault (tests/worker_items/sheets/segv.xls):
// parsed by the workbook reader, a child, it fails the drive's item with the file named, takes no
// number and writes nothing to the drive; the station, unharmed, takes the list's first number
// for the next drive once the list is a good one.
TEST_F(SerialDriveTest, AWorkbookThatMakesTheLibraryFaultFailsTheItemAndLosesNothing) {
  station_.Plug(SmallDrive());
  station_.Plug(SmallDrive());
  const char* src = std::getenv("KESTRUM_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string list = station_.Folder() + "list.xls";
  std::filesystem::copy_file(std::string(src) + "/tests/worker_items/sheets/segv.xls", list);
  station_.UseSettings(List(list, "xls"));
  const RunOutcome hostile = RunDrive(station_, recorder_, 0);
  EXPECT_EQ(hostile.result, -1);
  EXPECT_TRUE(hostile.Has("Modify S/N fail or could not find the TXT file")) << hostile.Dump();
  EXPECT_NE(hostile.log.find(list + ": the workbook reader"), std::string::npos) << hostile.log;
  EXPECT_EQ(Serial(0), "SIM1000") << "nothing reached the drive";
  EXPECT_EQ(DefaultCfg().snListRow, 0u) << "no number was taken";

  std::filesystem::remove(list);
  ASSERT_TRUE(WriteXls(list, {{SheetCell::Shared, 0, "GOOD-01", 0, 0}, {SheetCell::Shared, 1, "GOOD-02", 0, 0}}));
  const RunOutcome good = RunDrive(station_, recorder_, 1);
  ASSERT_EQ(good.result, 0) << good.Dump();
  EXPECT_EQ(Serial(1), "GOOD-01");
  EXPECT_EQ(DefaultCfg().snListRow, 1u);
}

// A workbook list whose read fails is paid for once by the drives of one run, not by each in turn
// (a reader that hangs costs its whole time-out per read): four drives, three of them drawing at
// once, start the reader once and each fails with its reason. The same file changed, another file
// put in its place (same size and time), or the settings applied again: read anew.
TEST_F(SerialDriveTest, AFailedWorkbookReadIsPaidOnceByTheDrivesOfARun) {
  const struct {
    const char* name;
    const char* behaviour;  // what the stand-in reader does after it has counted itself
    const char* says;
  } cases[] = {
      {"hangs", "exec sleep 30", "did not finish within 300 ms"},
      {"crashes", "kill -SEGV $$", "ended on signal 11"},
      {"fails", "exit 5", "failed (exit status 5)"},
      {"answers garbage", "echo hello", "gave no whole answer"},
  };
  for (int i = 0; i < 4; ++i) station_.Plug(SmallDrive());
  const char* real = std::getenv("KESTRUM_SHEET_READER");
  ASSERT_NE(real, nullptr);
  const std::string realReader = real;
  const struct Restore {
    std::string reader;
    ~Restore() {
      ::setenv("KESTRUM_SHEET_READER", reader.c_str(), 1);
      SetSheetReaderTimeoutMs(0);
    }
  } restore{realReader};
  SetSheetReaderTimeoutMs(300);
  const std::string list = station_.Folder() + "list.xls";
  const std::string counted = station_.Folder() + "reads";
  const auto reads = [&] {
    std::ifstream in(counted);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = station_.Folder() + "reader.sh";
    WriteBytes(script, "#!/bin/sh\necho read >> " + counted + "\n" + c.behaviour + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    ::setenv("KESTRUM_SHEET_READER", script.c_str(), 1);
    std::filesystem::remove(counted);
    ASSERT_TRUE(WriteXls(list, {{SheetCell::Shared, 0, "BOOK-01", 0, 0}}));
    station_.UseSettings(List(list, "xls"));
    const auto fails = [&](int drive) {
      const RunOutcome out = RunDrive(station_, recorder_, drive);
      EXPECT_EQ(out.result, -1) << out.Dump();
      EXPECT_NE(out.log.find(list + ": the workbook reader"), std::string::npos) << out.log;
      EXPECT_NE(out.log.find(c.says), std::string::npos) << out.log;
      EXPECT_EQ(Serial(drive), "SIM100" + std::to_string(drive)) << "nothing reached the drive";
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { fails(i); });
    for (auto& t : threads) t.join();
    fails(3);
    EXPECT_EQ(reads(), 1) << "one read for the four drives";

    // The operator edits the list: another size, another time.
    ASSERT_TRUE(WriteXls(list, {{SheetCell::Shared, 0, "BOOK-01", 0, 0}, {SheetCell::Shared, 1, "BOOK-02", 0, 0}}));
    fails(0);
    fails(1);
    EXPECT_EQ(reads(), 2);
    // Another file of the same size and time in its place.
    const std::string copy = list + ".copy";
    std::filesystem::copy_file(list, copy);
    struct stat st{};
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    std::filesystem::rename(copy, list);
    fails(2);
    EXPECT_EQ(reads(), 3);
    // The settings applied again (the operator's OK, say).
    station_.UseSettings(List(list, "xls"));
    fails(3);
    fails(0);
    EXPECT_EQ(reads(), 4);
  }
  // A good workbook after all that: read once, and its numbers go out.
  ::setenv("KESTRUM_SHEET_READER", realReader.c_str(), 1);
  ASSERT_TRUE(WriteXls(list, {{SheetCell::Shared, 0, "GOOD-01", 0, 0}, {SheetCell::Shared, 1, "GOOD-02", 0, 0}}));
  station_.UseSettings(List(list, "xls"));
  ASSERT_EQ(RunDrive(station_, recorder_, 0).result, 0);
  ASSERT_EQ(RunDrive(station_, recorder_, 1).result, 0);
  EXPECT_EQ(Serial(0), "GOOD-01");
  EXPECT_EQ(Serial(1), "GOOD-02");
}

TEST_F(SerialDriveTest, CounterHasNoDuplicateAcrossARestart) {
  for (int i = 0; i < 16; ++i) station_.Plug(SmallDrive());
  const SettingsRecord start = Rule(kSnModeIncrease, "C", "0000");
  station_.UseSettings(start);
  const auto batch = [&](int first) {
    std::vector<std::thread> threads;
    for (int i = first; i < first + 8; ++i) threads.emplace_back([&, i] { RunDrive(station_, recorder_, i); });
    for (auto& t : threads) t.join();
  };
  batch(0);
  WorkerSettings::Instance().Set(start);
  ASSERT_TRUE(WorkerSettings::Instance().LoadSettingsFile());
  batch(8);
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(seen.insert(Serial(i)).second) << "duplicate " << Serial(i);
  EXPECT_EQ(*seen.begin(), "C0001");
  EXPECT_EQ(*seen.rbegin(), "C0016");
  EXPECT_EQ(FieldTextUtf8(DefaultCfg().snValue), "0016");
}

#if defined(__SANITIZE_ADDRESS__)
void LeakCheckOff() { __lsan_disable(); }
void LeakCheckOn() { __lsan_enable(); }
#else
void LeakCheckOff() {}
void LeakCheckOn() {}
#endif

// A null store the sanitizers let through: the test wants the machine fault itself.
[[gnu::noinline]] __attribute__((no_sanitize("null"))) int32_t Fault() {
  volatile int* volatile p = nullptr;
  *p = 1;
  return 0;
}

// A run that faults while it holds one of the station's locks gives it back: 16 other drives then
// draw their numbers at once, and every one passes with a number of its own.
TEST_F(SerialDriveTest, FaultWhileHoldingALockLeavesItFreeForEveryOtherDrive) {
  struct Case {
    const char* name;
    std::function<int32_t(CI2CObject&)> hook;
  };
  std::string marker;
  const Case cases[] = {
      {"serial-number lock", [](CI2CObject&) {
         std::lock_guard lock(SerialNumberLock());
         return Fault();
       }},
      {"settings files lock", [](CI2CObject&) {
         std::lock_guard lock(settings_io::FileMutex());
         return Fault();
       }},
      {"both, nested", [](CI2CObject&) {
         std::unique_lock serial(SerialNumberLock());
         std::lock_guard files(settings_io::FileMutex());
         return Fault();
       }},
      {"serial journal's lock, inside a draw", [](CI2CObject&) {
         std::lock_guard serial(SerialNumberLock());
         // The shared progress is read under the journal's own lock.
         SerialProgressJournal::Instance().Base([] {
           Fault();
           return SerialProgress{};
         });
         return 0;
       }},
      {"volume busy marker", [&](CI2CObject& w) {
         AutoMutex busy(reinterpret_cast<uintptr_t>(&w));
         marker = DeviceMarkerName(reinterpret_cast<uintptr_t>(&w));
         EXPECT_TRUE(NamedMarker::Exists(marker));
         return Fault();
       }},
  };
  for (int i = 0; i < 17; ++i) station_.Plug(SmallDrive());
  uint32_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char value[8];
    std::snprintf(value, sizeof value, "%04u", next);
    station_.UseSettings(Rule(kSnModeIncrease, "F", value));
    auto faulting = station_.Worker(16, recorder_.Window());
    ASSERT_EQ(faulting->Open(), 1);
    faulting->SetRunItemsHookForTest(c.hook);
    // What the abandoned frames had allocated (the marker's name) is lost with them.
    LeakCheckOff();
    EXPECT_EQ(faulting->Run(), -1);
    LeakCheckOn();
    if (!marker.empty()) {
      EXPECT_FALSE(NamedMarker::Exists(marker)) << "the busy marker stays set";
    }
    // Every lock is free again: a stuck one would hang the drives below for ever.
    std::vector<RunOutcome> outcomes(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] { outcomes[i] = RunDrive(station_, recorder_, i); });
    for (auto& t : threads) t.join();
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(outcomes[i].result, 0) << outcomes[i].Dump();
      EXPECT_TRUE(seen.insert(Serial(i)).second) << "duplicate " << Serial(i);
    }
    next += 16;
    std::snprintf(value, sizeof value, "%04u", next);
    EXPECT_EQ(FieldTextUtf8(DefaultCfg().snValue), value);
  }
}

}  // namespace
}  // namespace kestrum::testing
