// Serial-number rules and list files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "items_fixture.h"
#include "platform/text.h"
#include "sheet_fixtures.h"
#include "worker/crash_guard.h"
#include "worker/items/serial_number.h"

namespace kestrum::testing {
namespace {

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

struct StepCase {
  uint32_t charset;
  const char* before;
  const char* after;   // nullptr: the step wraps and is refused
};

TEST(SerialCounter, StepsKeepTheLengthAndRefuseToWrap) {
  const StepCase cases[] = {
      {kSnCharsetDec, "0001", "0002"}, {kSnCharsetDec, "0999", "1000"}, {kSnCharsetDec, "12x9", "1210"},
      {kSnCharsetDec, "9999", nullptr}, {kSnCharsetDec, "", nullptr},
      {kSnCharsetHex, "00ff", "0100"}, {kSnCharsetHex, "FFFE", "FFFF"}, {kSnCharsetHex, "0FFFFFFFF", "100000000"},
      {kSnCharsetHex, "1FFFFFFFFFF", "20000000000"}, {kSnCharsetHex, "FFFF", nullptr},
      {kSnCharsetAsc, "AZ", "A_"}, {kSnCharsetAsc, "A_", "B0"}, {kSnCharsetAsc, "A9", "AA"},
      {kSnCharsetAsc, "Z_", "_0"}, {kSnCharsetAsc, "__", nullptr},
  };
  for (const StepCase& c : cases) {
    SerialGenerator g(kSnModeIncrease, c.charset, u"H", Utf8ToUtf16(c.before));
    std::string error;
    const bool ok = NextCounterValue(g, &error);
    if (c.after) {
      EXPECT_TRUE(ok) << c.before << ": " << error;
      EXPECT_EQ(U8(g.value), c.after) << c.before;
    } else {
      EXPECT_FALSE(ok) << c.before;
      EXPECT_EQ(U8(g.value), c.before) << "a refused step leaves the value";
      EXPECT_FALSE(error.empty());
    }
  }
  SerialGenerator unknown(kSnModeIncrease, 7, u"", u"0001");
  std::string error;
  EXPECT_FALSE(NextCounterValue(unknown, &error)) << "a counter that cannot move would repeat numbers";
}

TEST(SerialRule, FixedAndIncrease) {
  std::u16string serial;
  std::string error;
  SerialGenerator fixed(kSnModeFixed, kSnCharsetDec, u"AB", u"1234");
  ASSERT_TRUE(MakeSerialNumber(3, fixed, &serial, &error));
  EXPECT_EQ(U8(serial), "AB1234");
  EXPECT_EQ(U8(fixed.GetValue()), "1234");

  SerialGenerator inc(kSnModeIncrease, kSnCharsetDec, u"KS", u"0001");
  ASSERT_TRUE(MakeSerialNumber(0, inc, &serial, &error));
  EXPECT_EQ(U8(serial), "KS0002") << "the first drive gets the value after the start value";
  ASSERT_TRUE(MakeSerialNumber(0, inc, &serial, &error));
  EXPECT_EQ(U8(serial), "KS0003");

  // An empty fixed rule falls back to the Auto mode rather than an empty number.
  SerialGenerator empty(kSnModeFixed, kSnCharsetDec, u"", u"");
  EXPECT_TRUE(empty.current.empty());
  ASSERT_TRUE(MakeSerialNumber(5, empty, &serial, &error));
  EXPECT_FALSE(serial.empty());
}

// The C library generator seeded with 1 draws 41, 18467, 6334, 26500, ...: R is "1846741".
TEST(SerialRule, AutoSerialLayout) {
  const struct {
    const char* value;
    const char* machine;
    const char* expected;
  } cases[] = {
      {"0123456789", "GenuineIntel123", "l123036741"},   // machine tail, slot 03, tail of R
      {"012345", "GenuineIntel123", "l46741"},           // short: one machine character, five of R
      {"0123456789ABCDEF", "GenuineIntel123", "l1230318BE846741"},  // a 3-character fill chunk (6334)
      {"0123456789", "", "6334036741"},                  // no processor text: a draw stands in
  };
  for (const auto& c : cases) {
    SerialGenerator g(kSnModeAuto, kSnCharsetDec, u"HD", Utf8ToUtf16(c.value));
    EXPECT_EQ(U8(MakeAutoSerial(g, 3, 1, c.machine)), c.expected) << c.value << " / " << c.machine;
  }
}

TEST(SerialRule, MachineTextFromTheProcessor) {
#if defined(__x86_64__) || defined(__i386__)
  const std::string m = GetMachineText();
  ASSERT_GT(m.size(), 12u);
  EXPECT_NE(m.find_first_of("0123456789", 12), std::string::npos);
  EXPECT_EQ(m.find_first_not_of("0123456789", 12), std::string::npos) << m;
#else
  EXPECT_TRUE(GetMachineText().empty());
#endif
}

TEST(SerialList, TextLines) {
  struct Case {
    std::string file;
    uint32_t offset;
    const char* serial;   // nullptr: refused
    uint32_t next;
  };
  const std::string thirty(30, 'X');
  const Case cases[] = {
      {"A001\r\nA002\r\n", 0, "A001", 6},
      {"A001\r\nA002\r\n", 6, "A002", 12},
      {"A001\r\nA002\r\n", 12, nullptr, 0},                 // past the end: used up
      {"A001\nA002\n", 5, "A002", 10},                       // LF ends read the same
      {"A001\r\nA002", 6, "A002", 10},                       // a last line without its line end
      {thirty + "\r\n", 0, thirty.c_str(), 32},
      {thirty + "Y\r\n", 0, nullptr, 0},                     // 31 characters
      {"\r\nA002\r\n", 0, "", 2},                            // an empty line gives an empty number
      {"A001\r\n#end\r\nA003\r\n", 6, nullptr, 0},           // "#" ends the list
      {"A001\r\nA002\r\n", 3, nullptr, 0},                   // a position inside a line
  };
  for (const Case& c : cases) {
    std::string error;
    const auto e = TextListLine(c.file, c.offset, &error);
    if (!c.serial) {
      EXPECT_FALSE(e) << c.file << " @" << c.offset;
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_TRUE(e) << c.file << " @" << c.offset << ": " << error;
    EXPECT_EQ(e->serial, c.serial);
    EXPECT_EQ(e->nextOffset, c.next);
  }
  EXPECT_EQ(ListKindOf(u"TXT"), ListKind::Text);
  EXPECT_EQ(ListKindOf(u"xlsx"), ListKind::Xlsx);
  EXPECT_EQ(ListKindOf(u"Xls"), ListKind::Xls);
  EXPECT_EQ(ListKindOf(u"csv"), ListKind::Unknown);
}

class SheetTest : public ::testing::TestWithParam<ListKind> {
 protected:
  void SetUp() override { dir_ = MakeTempDir("kestrum-sheet"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::vector<SheetCell>& cells) {
    const std::string path = dir_ + (GetParam() == ListKind::Xls ? "list.xls" : "list.xlsx");
    EXPECT_TRUE(GetParam() == ListKind::Xls ? WriteXls(path, cells) : WriteXlsx(path, cells));
    return path;
  }
  std::string dir_;
};

TEST_P(SheetTest, ColumnAOfTheFirstSheet) {
  std::vector<SheetCell> cells = {
      {SheetCell::Shared, 0, "SN-0001", 0, 0},
      {SheetCell::Shared, 1, "SN-0002", 0, 0},
      {SheetCell::Number, 2, "", 12345, 0},
      {SheetCell::Shared, 3, "B only", 0, 1},
      {SheetCell::Number, 5, "", 1.5, 0},
  };
  if (GetParam() == ListKind::Xlsx) cells.push_back({SheetCell::Inline, 6, "INLINE7", 0, 0});
  std::string error;
  const auto column = ReadSheetColumnA(Write(cells), GetParam(), &error);
  ASSERT_TRUE(column) << error;
  ASSERT_GE(column->size(), 6u);
  EXPECT_EQ((*column)[0], "SN-0001");
  EXPECT_EQ((*column)[1], "SN-0002");
  EXPECT_EQ((*column)[2], "12345") << "a number reads as a general cell shows it";
  EXPECT_EQ((*column)[3], "") << "a row without a cell in column A";
  EXPECT_EQ((*column)[4], "");
  EXPECT_EQ((*column)[5], "1.5");
  if (GetParam() == ListKind::Xlsx) {
    EXPECT_EQ((*column)[6], "INLINE7");
  }
}

TEST_P(SheetTest, NotAWorkbook) {
  const std::string path = dir_ + "bad";
  WriteBytes(path, "A001\r\nA002\r\n");
  std::string error;
  EXPECT_FALSE(ReadSheetColumnA(path, GetParam(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ReadSheetColumnA(dir_ + "missing", GetParam(), &error));
}

// A package of one sheet part, xl/worksheets/sheet1.xml (the part read without a workbook part).
bool WriteRawXlsx(const std::string& path, const std::string& sheetXml) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) return false;
  zip_source_t* src = zip_source_buffer(z, sheetXml.data(), sheetXml.size(), 0);
  if (!src || zip_file_add(z, "xl/worksheets/sheet1.xml", src, 0) < 0) {
    if (src) zip_source_free(src);
    zip_discard(z);
    return false;
  }
  return zip_close(z) == 0;
}

// Small files that inflate into millions of rows or hundreds of megabytes are refused with a
// reason, before they fill memory.
TEST(SheetBounds, XlsxThatInflatesPastTheBoundsIsRefused) {
  const std::string dir = MakeTempDir("kestrum-sheet");
  const std::string head = "<worksheet><sheetData>";
  const std::string tail = "</sheetData></worksheet>";
  struct Case {
    const char* name;
    std::string xml;
    const char* why;   // nullptr: read
  };
  std::string atBound, overBound;
  for (int i = 0; i < (1 << 20); ++i) atBound += "<row><c><v>7</v></c></row>";
  overBound = atBound + "<row><c><v>8</v></c></row>";
  const Case cases[] = {
      {"1048576 rows without r", head + atBound + tail, nullptr},
      {"one row more, without r", head + overBound + tail, "more than 1048576 rows"},
      {"a part of 200 MB", head + std::string(200u << 20, ' ') + tail, "inflates to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "list.xlsx";
    ASSERT_TRUE(WriteRawXlsx(path, c.xml));
    EXPECT_LT(std::filesystem::file_size(path), 1u << 20) << "the package stays small";
    std::string error;
    const auto column = ReadSheetColumnA(path, ListKind::Xlsx, &error);
    if (!c.why) {
      ASSERT_TRUE(column) << error;
      EXPECT_EQ(column->size(), 1u << 20);
      EXPECT_EQ(column->back(), "7");
    } else {
      EXPECT_FALSE(column);
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
  }
  std::filesystem::remove_all(dir);
}

// Runs fn on a thread. When it has not returned within 5 s (blocked in the FIFO's open), a writer
// opens the FIFO to let it go, and the result is false.
bool ReturnsWithoutBlocking(const std::string& fifo, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool returned = done;
  while (!done) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
  return returned;
}

// Only the first 65535 bytes of a text list hold numbers: the lines past them, and the line that
// byte 65535 cuts, are never handed out.
TEST(SerialList, OnlyTheFirst65535BytesOfATextListCount) {
  const std::string dir = MakeTempDir("kestrum-list");
  const std::string path = dir + "list.txt";
  std::string text;
  char line[16];
  for (int i = 0; i < 9000; ++i) {  // 8-byte lines: 8191 whole ones in the first 65535 bytes
    std::snprintf(line, sizeof line, "N%05d\r\n", i);
    text += line;
  }
  std::ofstream(path, std::ios::binary) << text;
  std::string error;
  const auto file = ReadListFile(path, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->size(), 8191u * 8);
  const auto last = TextListLine(*file, 8190 * 8, &error);
  ASSERT_TRUE(last) << error;
  EXPECT_EQ(last->serial, "N08190");
  EXPECT_FALSE(TextListLine(*file, 8191 * 8, &error)) << "N08191 ends at byte 65536";
  EXPECT_NE(error.find("used up"), std::string::npos) << error;
  EXPECT_FALSE(TextListLine(*file, 8500 * 8, &error));
  std::filesystem::remove_all(dir);
}

// A FIFO named as the list (or a device) never holds the worker, which has the serial-number lock.
TEST(SerialList, FifoAsTheListIsRefusedWithoutBlocking) {
  const std::string dir = MakeTempDir("kestrum-fifo");
  const std::string fifo = dir + "list";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (ListKind kind : {ListKind::Text, ListKind::Xls, ListKind::Xlsx}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string error;
    bool read = true;
    EXPECT_TRUE(ReturnsWithoutBlocking(fifo, [&] {
      read = kind == ListKind::Text ? ReadListFile(fifo, &error).has_value()
                                    : ReadSheetColumnA(fifo, kind, &error).has_value();
    }));
    EXPECT_FALSE(read);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(ReadListFile("/dev/zero", &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  std::filesystem::remove_all(dir);
}

// Workbooks that the .xls library mishandles (sheets/README: out of bounds on the stack and the
// heap, and a fault), and workbook readers that crash, hang, fail or answer garbage: each fails
// the list with a message that names the file and says what went wrong, and this process, the
// station, goes on to read the next good workbook.
struct ReaderCase {
  const char* name;
  const char* workbook;  // in tests/worker_items/sheets/; null: a good one
  const char* reader;    // a shell script in place of the reader; null: the real one; "": none
  const char* says;      // in the message; null: whatever the build's reader says
};

class WorkbookReader : public ::testing::TestWithParam<ReaderCase> {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kestrum-reader");
    const char* real = std::getenv("KESTRUM_SHEET_READER");
    ASSERT_NE(real, nullptr) << "the tests name the workbook reader of the build tree";
    real_ = real;
  }
  void TearDown() override {
    ::setenv("KESTRUM_SHEET_READER", real_.c_str(), 1);
    SetSheetReaderTimeoutMs(0);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, real_;
};

TEST_P(WorkbookReader, AFailingReaderFailsTheListAndTheStationGoesOn) {
  const ReaderCase& c = GetParam();
  std::string list = dir_ + "list.xls";
  if (c.workbook) {
    const char* src = std::getenv("KESTRUM_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::filesystem::copy_file(std::string(src) + "/tests/worker_items/sheets/" + c.workbook, list);
  } else {
    ASSERT_TRUE(WriteXls(list, {{SheetCell::Shared, 0, "SN-0001", 0, 0}}));
  }
  if (c.reader && *c.reader == '\0') {
    ::setenv("KESTRUM_SHEET_READER", (dir_ + "missing-reader").c_str(), 1);
  } else if (c.reader) {
    const std::string script = dir_ + "reader.sh";
    WriteBytes(script, std::string("#!/bin/sh\n") + c.reader + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    ::setenv("KESTRUM_SHEET_READER", script.c_str(), 1);
  }
  SetSheetReaderTimeoutMs(500);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadSheetColumnA(list, ListKind::Xls, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a bound, not a timing";
  EXPECT_EQ(error.rfind(list + ": ", 0), 0u) << error;
  if (c.says) {
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // The station reads the next good workbook, with the real reader.
  ::setenv("KESTRUM_SHEET_READER", real_.c_str(), 1);
  const std::string good = dir_ + "good.xls";
  ASSERT_TRUE(WriteXls(good, {{SheetCell::Shared, 0, "SN-0001", 0, 0}}));
  const auto column = ReadSheetColumnA(good, ListKind::Xls, &error);
  ASSERT_TRUE(column) << error;
  EXPECT_EQ(column->at(0), "SN-0001");
}

// The reader as it parses: no capability in any set, none to be had, nothing inherited but its
// standard streams, and limits of time, files and processes. Caught blocked on a FIFO, which it
// opens only after all that (the station itself never hands it one).
TEST_F(WorkbookReader, ParsesWithoutPrivilegesOrInheritedFiles) {
  const std::string fifo = dir_ + "list.xls";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int inherited = ::open("/dev/null", O_RDONLY);  // no close-on-exec: the reader inherits it
  ASSERT_GE(inherited, 3);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(quiet, STDOUT_FILENO);
    ::execl(real_.c_str(), real_.c_str(), "xls", fifo.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(inherited);
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  const auto text = [](const std::string& path) {
    std::ostringstream out;
    out << std::ifstream(path).rdbuf();
    return out.str();
  };
  std::string status;
  for (int i = 0; i < 500; ++i) {
    status = text(proc + "status");
    if (status.find("NoNewPrivs:\t1") != std::string::npos && status.find("State:\tS") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "fd")) fds.push_back(e.path().filename());
  const std::string limits = text(proc + "limits");
  // Let it go: it finds no workbook and answers so.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  if (writer >= 0) ::close(writer);
  int code = 0;
  ASSERT_EQ(::waitpid(pid, &code, 0), pid);
  EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;

  for (const char* field : {"CapInh:\t0000000000000000", "CapPrm:\t0000000000000000", "CapEff:\t0000000000000000",
                            "CapAmb:\t0000000000000000", "NoNewPrivs:\t1"})
    EXPECT_NE(status.find(field), std::string::npos) << field << "\n" << status;
  if (::geteuid() == 0) {
    EXPECT_NE(status.find("CapBnd:\t0000000000000000"), std::string::npos) << status;
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << "only its standard streams";
  for (const char* limit : {"Max cpu time              60", "Max core file size        0", "Max processes             0",
                            "Max open files            16"})
    EXPECT_NE(limits.find(limit), std::string::npos) << limit << "\n" << limits;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkbookReader,
    ::testing::Values(
        ReaderCase{"StackUnderflowInTheLibrary", "stack-underflow.xls", nullptr, nullptr},
        ReaderCase{"HeapOverflowInTheLibrary", "heap-overflow.xls", nullptr, nullptr},
        ReaderCase{"FaultInTheLibrary", "segv.xls", nullptr, "the workbook reader"},
        ReaderCase{"ReaderCrashes", nullptr, "kill -SEGV $$", "the workbook reader ended on signal 11"},
        ReaderCase{"ReaderHangs", nullptr, "exec sleep 30", "did not finish within 500 ms and was ended"},
        ReaderCase{"ReaderFails", nullptr, "exit 5", "the workbook reader failed (exit status 5)"},
        ReaderCase{"ReaderAnswersGarbage", nullptr, "echo hello", "the workbook reader gave no whole answer"},
        ReaderCase{"ReaderCutsItsAnswerShort", nullptr, "printf 'KSR1C\\377\\377\\377\\377'",
                   "the workbook reader gave no whole answer"},
        ReaderCase{"NoReaderThere", nullptr, "", "the workbook reader kestrum-sheet-reader is not there"}),
    [](const ::testing::TestParamInfo<ReaderCase>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Kinds, SheetTest, ::testing::Values(ListKind::Xls, ListKind::Xlsx),
                         [](const auto& p) { return p.param == ListKind::Xls ? "xls" : "xlsx"; });

}  // namespace
}  // namespace kestrum::testing

namespace kestrum::testing {
namespace {

// Draws staged while a commit is being written are written together by the next commit, each
// waiter learns the outcome of the commit that covered it, and no waiter returns before then.
TEST(SerialJournal, BatchesDrawsAndReportsEachBatchsOutcome) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<uint32_t> written;
  int calls = 0;
  SerialProgressJournal journal([&](const SerialProgress& p, std::string* error) {
    std::unique_lock lock(m);
    ++calls;
    if (calls == 1) cv.wait(lock, [&] { return open; });
    written.push_back(p.snListRow);
    if (p.snListRow == 4) {
      *error = "disk full";
      return false;
    }
    return true;
  });
  SerialProgress p;
  p.snListRow = 1;
  const uint64_t t1 = journal.Stage(p);
  bool ok1 = false;
  std::thread a([&] { ok1 = journal.WaitCommitted(t1, nullptr); });
  while (true) {
    std::lock_guard lock(m);
    if (calls == 1) break;
  }
  EXPECT_EQ(journal.Base([] { return SerialProgress{}; }).snListRow, 1u) << "draws go on from the staged progress";
  p.snListRow = 2;
  const uint64_t t2 = journal.Stage(p);
  p.snListRow = 3;
  const uint64_t t3 = journal.Stage(p);
  bool ok2 = false, ok3 = false;
  std::thread b([&] { ok2 = journal.WaitCommitted(t2, nullptr); });
  std::thread c([&] { ok3 = journal.WaitCommitted(t3, nullptr); });
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(ok1 && ok2 && ok3);
  EXPECT_EQ(written, (std::vector<uint32_t>{1, 3})) << "one commit for the two draws made meanwhile";

  p.snListRow = 4;
  std::string error;
  EXPECT_FALSE(journal.WaitCommitted(journal.Stage(p), &error));
  EXPECT_EQ(error, "disk full");
  p.snListRow = 5;
  EXPECT_TRUE(journal.WaitCommitted(journal.Stage(p), &error));
  SerialProgress shared;
  shared.snListRow = 9;
  EXPECT_EQ(journal.Base([&] { return shared; }).snListRow, 9u) << "nothing outstanding: the shared progress";
}

// The shared progress a draw starts from is never older than a commit that has ended: a commit
// that ends while the draw reads it must not leave the draw on what the shared copy held before.
TEST(SerialJournal, DrawNeverStartsBelowAnEndedCommit) {
  std::mutex m;
  std::condition_variable cv;
  bool gate = false, committed = false;
  SerialProgress shared;   // what the commit writes, as the settings' copy
  SerialProgressJournal journal([&](const SerialProgress& p, std::string*) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return gate; });
    shared = p;
    return true;
  });
  const auto openGate = [&] {
    gate = true;
    cv.notify_all();
  };
  SerialProgress p;
  p.snListRow = 5;
  const uint64_t ticket = journal.Stage(p);
  std::thread writer([&] {
    journal.WaitCommitted(ticket, nullptr);
    std::lock_guard lock(m);
    committed = true;
    cv.notify_all();
  });
  const SerialProgress base = journal.Base([&] {
    std::unique_lock lock(m);
    const SerialProgress seen = shared;   // still the old copy: the commit waits at the gate
    openGate();
    // Given the chance, the commit ends here; at most a moment is waited for it.
    cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return committed; });
    return seen;
  });
  {
    std::lock_guard lock(m);
    openGate();
  }
  writer.join();
  EXPECT_EQ(base.snListRow, 5u) << "the draw would hand out row 0 again";
}

// A commit that faults ends its write: the drives waiting for it fail instead of waiting for ever,
// and the next draw is committed as usual.
[[gnu::noinline]] __attribute__((no_sanitize("null"))) bool FaultingCommit() {
  volatile int* volatile p = nullptr;
  *p = 1;
  return true;
}

TEST(SerialJournal, CommitThatFaultsReleasesItsWaiters) {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  SerialProgressJournal journal([&](const SerialProgress&, std::string*) {
    if (calls.fetch_add(1) == 0) {
      while (!release.load()) std::this_thread::yield();
      return FaultingCommit();
    }
    return true;
  });
  SerialProgress p;
  p.snListRow = 1;
  const uint64_t t1 = journal.Stage(p);
  FaultRecord fault;
  GuardOutcome outcome = GuardOutcome::Returned;
  std::thread writer([&] { outcome = RunGuarded([&] { journal.WaitCommitted(t1, nullptr); }, &fault); });
  while (calls.load() == 0) std::this_thread::yield();
  p.snListRow = 2;
  const uint64_t t2 = journal.Stage(p);
  std::string error;
  bool ok2 = true;
  std::thread waiter([&] { ok2 = journal.WaitCommitted(t2, &error); });
  release = true;
  writer.join();
  waiter.join();
  EXPECT_EQ(outcome, GuardOutcome::Fault);
  // The waiter's draw was either covered by the broken commit (and failed) or committed after it.
  EXPECT_TRUE(!ok2 ? !error.empty() : calls.load() == 2);
  p.snListRow = 3;
  EXPECT_TRUE(journal.WaitCommitted(journal.Stage(p), nullptr));
  EXPECT_GE(calls.load(), 2);
}

}  // namespace
}  // namespace kestrum::testing
