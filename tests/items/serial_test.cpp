// Serial-number rules and list files.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "items_fixture.h"
#include "platform/text.h"
#include "sheet_fixtures.h"
#include "worker/crash_guard.h"
#include "worker/serial_number.h"

namespace kestrum::testing {
namespace {

// Checks how serial numbers are made, read from lists and recorded. Table-driven tests step
// counters, build fixed, increasing and automatic numbers, and read text lines by byte offset; a
// parameterised fixture writes small workbooks and reads their first column back. The journal
// tests run several threads: a draw is staged, which gives a ticket, and WaitCommitted on that
// ticket returns the outcome of the commit that covered it. Their commit callbacks block the first
// write on purpose, so that further draws are staged while it is still under way.
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

struct StepCase {
  uint32_t charset;
  const char* before;
  const char* after;   // nullptr: the step wraps and is refused
};

TEST(SerialCounter, StepsKeepTheLengthAndRefuseToWrap) {
  // A character outside the set counts as 0: in 12x9 the 9 becomes 0 and the carry turns x into 1.
  // The hex rows of nine and eleven digits do not fit in 32 bits, so the step has to work on the
  // characters. The third set runs 0 to 9, A to Z, then the underscore, which is why A9 gives AA,
  // AZ gives A_ and A_ carries to B0.
  const StepCase cases[] = {
      {kSnCharsetDec, "0001", "0002"}, {kSnCharsetDec, "0999", "1000"}, {kSnCharsetDec, "12x9", "1210"},
      {kSnCharsetDec, "9999", nullptr}, {kSnCharsetDec, "", nullptr},
      {kSnCharsetHex, "00ff", "0100"}, {kSnCharsetHex, "FFFE", "FFFF"}, {kSnCharsetHex, "0FFFFFFFF", "100000000"},
      {kSnCharsetHex, "1FFFFFFFFFF", "20000000000"}, {kSnCharsetHex, "FFFF", nullptr},
      {kSnCharsetAsc, "AZ", "A_"}, {kSnCharsetAsc, "A_", "B0"}, {kSnCharsetAsc, "A9", "AA"},
      {kSnCharsetAsc, "Z_", "_0"}, {kSnCharsetAsc, "__", nullptr},
  };
  for (const StepCase& c : cases) {
    // The prefix H is no part of the value: the step changes the value alone, and the expected
    // texts have no H.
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
  // A character set that the counter does not know is refused like a wrap.
  SerialGenerator unknown(kSnModeIncrease, 7, u"", u"0001");
  std::string error;
  EXPECT_FALSE(NextCounterValue(unknown, &error)) << "a counter that cannot move would repeat numbers";
}

TEST(SerialRule, FixedAndIncrease) {
  std::u16string serial;
  std::string error;
  SerialGenerator fixed(kSnModeFixed, kSnCharsetDec, u"AB", u"1234");
  // The drive number 3 leaves no trace in a fixed number, and the value stays as it was, so every
  // drive gets the same one.
  ASSERT_TRUE(MakeSerialNumber(3, fixed, &serial, &error));
  EXPECT_EQ(U8(serial), "AB1234");
  EXPECT_EQ(U8(fixed.GetValue()), "1234");

  SerialGenerator inc(kSnModeIncrease, kSnCharsetDec, u"KS", u"0001");
  ASSERT_TRUE(MakeSerialNumber(0, inc, &serial, &error));
  EXPECT_EQ(U8(serial), "KS0002") << "the first drive gets the value after the start value";
  // The step is kept in the generator itself: the same drive asking again gets the next number,
  // not the same one.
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
  // The value gives only the length of the result, and the prefix HD does not appear. For ten
  // characters that is l123 from the end of the machine text, 03 for the drive and 6741 from the
  // end of R; without a machine text the draw 6334 takes the first four places.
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
    // The arguments after the generator are the drive, 3, and the seed, 1. The fixed seed makes
    // the draws, and so the expected texts, repeatable.
    EXPECT_EQ(U8(MakeAutoSerial(g, 3, 1, c.machine)), c.expected) << c.value << " / " << c.machine;
  }
}

TEST(SerialRule, MachineTextFromTheProcessor) {
#if defined(__x86_64__) || defined(__i386__)
  const std::string m = GetMachineText();
  // The first 12 characters are the processor's vendor text, the length that CPUID returns. At
  // least one more must follow, and from index 12 on there may be digits only.
  ASSERT_GT(m.size(), 12u);
  EXPECT_NE(m.find_first_of("0123456789", 12), std::string::npos);
  EXPECT_EQ(m.find_first_not_of("0123456789", 12), std::string::npos) << m;
#else
  // Other processors give an empty text, the case that the last row of the automatic layout
  // covers.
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
  // Offsets count bytes, line ends included: A001 with CR and LF leads to 6, with LF alone to 5,
  // and a last line without an end stops at the file size, 10. Thirty characters are the longest
  // accepted, giving 32 with the line end. For refused rows the next offset is not checked.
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
      // A refused line has no entry to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(e) << c.file << " @" << c.offset << ": " << error;
    EXPECT_EQ(e->serial, c.serial);
    EXPECT_EQ(e->nextOffset, c.next);
  }
  // The kind is taken from the extension whatever its case; one that is not known gives Unknown
  // rather than being read as text.
  EXPECT_EQ(ListKindOf(u"TXT"), ListKind::Text);
  EXPECT_EQ(ListKindOf(u"xlsx"), ListKind::Xlsx);
  EXPECT_EQ(ListKindOf(u"Xls"), ListKind::Xls);
  EXPECT_EQ(ListKindOf(u"csv"), ListKind::Unknown);
}

// Each test runs once for each of the two workbook kinds, and GetParam chooses both the writer and
// the reader.
class SheetTest : public ::testing::TestWithParam<ListKind> {
 protected:
  void SetUp() override { dir_ = MakeTempDir("kestrum-sheet"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::vector<SheetCell>& cells) {
    const std::string path = dir_ + (GetParam() == ListKind::Xls ? "list.xls" : "list.xlsx");
    // The path is returned even when writing failed; the failure is recorded here, and the reader
    // then meets whatever is there.
    EXPECT_TRUE(GetParam() == ListKind::Xls ? WriteXls(path, cells) : WriteXlsx(path, cells));
    return path;
  }
  std::string dir_;
};

TEST_P(SheetTest, ColumnAOfTheFirstSheet) {
  // A cell is given as kind, row, text, number and column, with rows and columns from 0. Row 3 has
  // a cell in column B only and row 4 has none at all; both must come back as empty texts, so that
  // an index in the result remains the row number.
  std::vector<SheetCell> cells = {
      {SheetCell::Shared, 0, "SN-0001", 0, 0},
      {SheetCell::Shared, 1, "SN-0002", 0, 0},
      {SheetCell::Number, 2, "", 12345, 0},
      {SheetCell::Shared, 3, "B only", 0, 1},
      {SheetCell::Number, 5, "", 1.5, 0},
  };
  // Only the xlsx case gets an inline text, a cell that carries its own string and does not point
  // into the shared table.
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
  // The content would be a valid text list, so the reader has to judge the file by its bytes and
  // not fall back to reading lines.
  WriteBytes(path, "A001\r\nA002\r\n");
  std::string error;
  EXPECT_FALSE(ReadSheetColumnA(path, GetParam(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ReadSheetColumnA(dir_ + "missing", GetParam(), &error));
}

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
    // Holds the first commit until the test opens the gate. Waiting on the condition variable
    // gives up the mutex, so the test can go on reading the call count.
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
  // The next two draws may be staged only once the first commit has begun; earlier, they could be
  // covered by it and the expected rows would change.
  while (true) {
    std::lock_guard lock(m);
    if (calls == 1) break;
  }
  EXPECT_EQ(journal.Base({}).snListRow, 1u) << "draws go on from the staged progress";
  p.snListRow = 2;
  const uint64_t t2 = journal.Stage(p);
  p.snListRow = 3;
  const uint64_t t3 = journal.Stage(p);
  bool ok2 = false, ok3 = false;
  std::thread b([&] { ok2 = journal.WaitCommitted(t2, nullptr); });
  std::thread c([&] { ok3 = journal.WaitCommitted(t3, nullptr); });
  {
    std::lock_guard lock(m);
    // Set under the mutex that the commit checks it with, so the wake-up cannot slip in between
    // its check and its wait.
    open = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(ok1 && ok2 && ok3);
  // Row 2 is never written by itself: the commit of row 3 holds the later progress and covers both
  // tickets. The joins above make it possible to read the list without the lock.
  EXPECT_EQ(written, (std::vector<uint32_t>{1, 3})) << "one commit for the two draws made meanwhile";

  p.snListRow = 4;
  std::string error;
  EXPECT_FALSE(journal.WaitCommitted(journal.Stage(p), &error));
  EXPECT_EQ(error, "disk full");
  p.snListRow = 5;
  // The failure belongs to the commit of row 4 alone; the next draw is written and succeeds.
  EXPECT_TRUE(journal.WaitCommitted(journal.Stage(p), &error));
  SerialProgress shared;
  shared.snListRow = 9;
  // Every ticket has its outcome by now, so Base returns the progress passed in and not the last
  // one staged.
  EXPECT_EQ(journal.Base(shared).snListRow, 9u) << "nothing outstanding: the shared progress";
}

// A commit that faults ends its write: the drives waiting for it fail instead of waiting for ever,
// and the next draw is committed as usual.
[[gnu::noinline]] __attribute__((no_sanitize("null"))) bool FaultingCommit() {
  // Both the pointer and its target are volatile, so the compiler must load the pointer and carry
  // out the store instead of dropping or replacing it.
  volatile int* volatile p = nullptr;
  *p = 1;
  return true;
}

TEST(SerialJournal, CommitThatFaultsReleasesItsWaiters) {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  SerialProgressJournal journal([&](const SerialProgress&, std::string*) {
    // fetch_add returns the count before the call, so only the first commit gets 0. It spins until
    // released, which leaves time to stage a second draw, and then faults.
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
  // RunGuarded turns the fault into an outcome on this thread, so the process lives on and the
  // journal's handling of the broken commit can be checked.
  std::thread writer([&] { outcome = RunGuarded([&] { journal.WaitCommitted(t1, nullptr); }, &fault); });
  while (calls.load() == 0) std::this_thread::yield();
  p.snListRow = 2;
  const uint64_t t2 = journal.Stage(p);
  std::string error;
  bool ok2 = true;
  std::thread waiter([&] { ok2 = journal.WaitCommitted(t2, &error); });
  // Nothing makes sure that the waiter has begun to wait by now, so the check after the joins has
  // to accept two outcomes.
  release = true;
  writer.join();
  waiter.join();
  EXPECT_EQ(outcome, GuardOutcome::Fault);
  // The waiter's draw was either covered by the broken commit (and failed) or committed after it.
  EXPECT_TRUE(!ok2 ? !error.empty() : calls.load() == 2);
  p.snListRow = 3;
  EXPECT_TRUE(journal.WaitCommitted(journal.Stage(p), nullptr));
  // The commit that faulted and the one for row 3 make at least two; the waiter's draw may add
  // another.
  EXPECT_GE(calls.load(), 2);
}

}  // namespace
}  // namespace kestrum::testing
