#include "app/port_rows.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace kestrum {
namespace {

PortStatusRecord Text(const std::string& status, int32_t textColor = -1, int32_t backColor = -1) {
  PortStatusRecord r{};
  WriteFixedTextUtf8(r.statusText, 1040, status);
  r.textColor = textColor;
  r.backColor = backColor;
  for (auto& c : r.cellColors) c = -1;
  for (auto& c : r.cellColors2) c = -1;
  return r;
}

PortStatusRecord Command(const std::string& word) {
  PortStatusRecord r{};
  WriteFixedTextUtf8(r.command, 260, word);
  return r;
}

TEST(PortRows, RecordsOutsideThePortCountChangeNothing) {
  PortRows rows(0);
  auto fx = rows.Apply(20, Text("Fail", 255), 0);
  EXPECT_TRUE(fx.changedRows.empty());
  EXPECT_EQ(rows.PortCount(), 16);
  rows.Init(2);
  rows.Apply(20, Text("Fail", 255), 0);
  EXPECT_EQ(rows.Row(20).textColor, 255);
  EXPECT_EQ(rows.Row(20).cells[16], "Fail");
}

TEST(PortRows, ProgressAndResultTextsCarryTheElapsedTime) {
  PortRows rows(0);
  rows.Apply(3, Command("!startTime"), 1000);
  EXPECT_EQ(rows.RunningTestCount(), 1);
  rows.OnTimer(1000 + 3725 * 1000);
  rows.Apply(3, Text("12%"), 0);
  EXPECT_EQ(rows.Row(3).cells[16], "12%\n01:02:05");
  rows.Apply(3, Text("PASS"), 0);
  EXPECT_EQ(rows.Row(3).cells[16], "PASS\n01:02:05");
  // A result with a bin before the word is shown unchanged.
  rows.Apply(3, Text("Bin1 Pass"), 0);
  EXPECT_EQ(rows.Row(3).cells[16], "Bin1 Pass");
  rows.OnTimer(1000 + 100u * 3600 * 1000);
  rows.Apply(3, Text("Fail"), 0);
  EXPECT_EQ(rows.Row(3).cells[16], "Fail\n100:00:00");
}

TEST(PortRows, ElapsedTimeBeforeTheFirstTickStaysAtZero) {
  PortRows rows(0);
  rows.OnTimer(500);
  rows.Apply(0, Command("!startTime"), 10000);  // the timer's last tick is older than the start
  rows.Apply(0, Text("1%"), 0);
  EXPECT_EQ(rows.Row(0).cells[16], "1%\n00:00:00");
  // Without any run started the text stands alone.
  rows.Apply(1, Text("Pass"), 0);
  EXPECT_EQ(rows.Row(1).cells[16], "Pass");
}

TEST(PortRows, TimerRunsWhileAnyRunIsOpen) {
  PortRows rows(0);
  EXPECT_TRUE(rows.Apply(0, Command("!startTime"), 1).startTimer);
  EXPECT_FALSE(rows.Apply(0, Command("!STARTTIME"), 2).startTimer);
  auto fx = rows.Apply(0, Command("!stoptime"), 3);
  EXPECT_FALSE(fx.stopTimer);
  EXPECT_EQ(rows.RunningTestCount(), 1);
  EXPECT_TRUE(rows.Apply(0, Command("!stoptime"), 4).stopTimer);
  EXPECT_TRUE(rows.Apply(0, Command("!stoptime"), 5).stopTimer);  // unmatched: stays at 0
  EXPECT_EQ(rows.RunningTestCount(), 0);
}

TEST(PortRows, ElapsedTimeRunsOnAcrossTheTickWrap) {
  PortRows rows(0);
  const uint32_t start = 0xFFFFFFFFu - 1500;  // 1.5 s before the 32-bit tick count wraps
  rows.OnTimer(start - 1000);
  rows.Apply(0, Command("!startTime"), start);
  rows.OnTimer(start + 65 * 1000);  // wrapped: smaller than start
  rows.Apply(0, Text("40%"), 0);
  EXPECT_EQ(rows.Row(0).cells[16], "40%\n00:01:05");
}

TEST(PortRows, LoweringTheDeviceCountEndsTheTimersBeyondIt) {
  PortRows rows(1);  // 32 ports
  EXPECT_TRUE(rows.Apply(20, Command("!startTime"), 1).startTimer);
  EXPECT_TRUE(rows.Init(0).stopTimer);  // 16 ports: the run on port 20 cannot report its end
  EXPECT_EQ(rows.RunningTestCount(), 0);
  EXPECT_TRUE(rows.Timers().empty());
  // A run inside the new count keeps its timer.
  rows.Init(1);
  rows.Apply(3, Command("!startTime"), 1);
  rows.Apply(25, Command("!startTime"), 1);
  EXPECT_FALSE(rows.Init(0).stopTimer);
  EXPECT_EQ(rows.RunningTestCount(), 1);
  EXPECT_TRUE(rows.Apply(3, Command("!stoptime"), 2).stopTimer);
}

TEST(PortRows, DeviceInformationLineNeedsExactlyFourteenFields) {
  PortRows rows(0);
  std::string line;
  for (int i = 1; i <= 14; ++i) line += ",f" + std::to_string(i);
  rows.Apply(2, Text(line), 0);
  EXPECT_EQ(rows.Row(2).cells[1], "f1");
  EXPECT_EQ(rows.Row(2).cells[14], "f14");
  rows.Apply(2, Text(",a,,b,c"), 0);  // runs of commas are one delimiter; 3 fields empty the row
  EXPECT_EQ(rows.Row(2).cells[1], "");
  EXPECT_EQ(rows.Row(2).cells[14], "");
  EXPECT_EQ(SplitCsvFields(",a,,b"), (std::vector<std::string>{"a", "b"}));
}

TEST(PortRows, EjectLightensAndRefreshClearsEveryRowsCellColours) {
  PortRows rows(0);
  rows.Apply(5, Command("!adddisk"), 0);
  EXPECT_TRUE(rows.Present(5));
  rows.Apply(5, Text("Fail", 255), 0);
  rows.Apply(5, Command("!eject"), 0);
  EXPECT_EQ(rows.Row(5).textColor, 0x6464FF);
  EXPECT_FALSE(rows.Present(5));
  EXPECT_EQ(LightenColor(0), 0x646464);

  PortStatusRecord cells = Text("");
  cells.cellColors[3] = 255;
  rows.Apply(1, cells, 0);
  rows.Apply(7, cells, 0);
  EXPECT_TRUE(rows.Row(1).cellColorsSet);
  EXPECT_EQ(rows.Row(1).cellColors[0], kColorGreen);  // -1 entries draw green
  EXPECT_EQ(rows.Row(1).cellColors[3], 255);
  auto fx = rows.Apply(4, Command("!refresh"), 0);
  EXPECT_TRUE(fx.allRows);
  EXPECT_FALSE(rows.Row(1).cellColorsSet);
  EXPECT_FALSE(rows.Row(7).cellColorsSet);
}

TEST(PortRows, CommandWordsCarryTheirArguments) {
  PortRows rows(0);
  PortStatusRecord sn = Command("!SNnum");
  sn.number1 = 12;
  sn.number2 = 340;
  auto fx = rows.Apply(0, sn, 0);
  ASSERT_TRUE(fx.snListPosition);
  EXPECT_EQ(*fx.snListPosition, std::make_pair(12, 340));

  PortStatusRecord done = Command("!fail");
  WriteFixedTextUtf8(done.statusText, 1040, "0x2A");
  fx = rows.Apply(0, done, 0);
  ASSERT_TRUE(fx.resultCode);
  EXPECT_EQ(*fx.resultCode, "0x2A");
  EXPECT_FALSE(fx.resultIsSuccess);

  PortStatusRecord usb = Command("!usbinfo");
  for (auto& c : usb.usbInfo) c = u'D';  // no terminator: read stops at the field's end
  rows.Apply(0, usb, 0);
  EXPECT_EQ(rows.UsbInfo(0).size(), 260u);

  PortStatusRecord text = Text("");
  WriteFixedTextUtf8(text.command, 260, "Formatting");
  EXPECT_TRUE(rows.Apply(0, text, 0).enableReset);
  EXPECT_EQ(rows.Row(0).cells[15], "Formatting");
}

TEST(PortRows, EjectAllClearsEveryRow) {
  PortRows rows(1);
  rows.Apply(30, Text(",a,b,c,d,e,f,g,h,i,j,k,l,m,n", 0xC000), 0);
  rows.Apply(30, Command("!adddisk"), 0);
  ASSERT_TRUE(rows.Present(30));
  auto fx = rows.Apply(0, Command("!ejectall"), 0);
  EXPECT_FALSE(rows.Present(30)) << "the row lost its drive until it is placed again";
  EXPECT_TRUE(fx.allRows);
  EXPECT_EQ(rows.Row(30).cells[1], "");
  EXPECT_EQ(rows.Row(30).cells[0], "31");
  EXPECT_EQ(rows.Row(30).textColor, 0);
}

PortStatusRecord MovedFrom(int row) {
  PortStatusRecord r = Command("!newport");
  r.number1 = row + 1;
  return r;
}

// A drive's row with its device line, usage and a run's progress.
void FillRow(PortRows& rows, int port, const std::string& serial, const std::string& status) {
  PortStatusRecord line = Text("," + serial + ",b,c,d,e,f,g,h,i,j,k,l,m,n", 0);
  rows.Apply(port, line, 0);
  PortStatusRecord usage = Text(status);
  WriteFixedTextUtf8(usage.command, 260, "Used: 1 KB / 126 MB " + serial);
  rows.Apply(port, usage, 0);
}

// The motions of the line during runs, each word in the order the port side sends it: every run
// that is pulled ends its count and its row's timer, a run that moves rows keeps its timer on the
// new row, and a row a drive moved onto shows that drive in every cell.
TEST(PortRows, RunsThatArePulledOrMoveEndTheirTimersOnce) {
  struct Step {
    int port;
    PortStatusRecord record;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int running;                 // runs still open afterwards
    std::vector<int> timed;      // ports with a timer afterwards
    bool timerStopped;           // the elapsed-time timer was stopped on the way
  };
  const std::vector<Case> cases = {
      {"a running drive is pulled", {{2, Command("!startTime")}, {2, Command("!eject")}}, 0, {}, true},
      {"an idle drive is pulled beside a run",
       {{2, Command("!startTime")}, {5, Command("!eject")}}, 1, {2}, false},
      {"three runs, two pulled, the third ends",
       {{1, Command("!startTime")}, {2, Command("!startTime")}, {3, Command("!startTime")},
        {1, Command("!eject")}, {3, Command("!eject")}, {2, Command("!stoptime")}},
       0, {}, true},
      {"a pulled row's fresh drive runs",
       {{2, Command("!startTime")}, {2, Command("!eject")}, {2, Command("!adddisk")}, {2, Command("!startTime")}},
       1, {2}, true},
      // FillFreedSlot: the owner of row 2 is pulled, its guest on row 9 (running) goes home.
      {"a running guest moves home",
       {{2, Command("!startTime")}, {9, Command("!startTime")}, {2, Command("!eject")}, {2, MovedFrom(9)},
        {9, Command("!clear")}, {9, Command("!eject")}},
       1, {2}, false},
      {"a running guest moves home and then ends",
       {{9, Command("!startTime")}, {2, Command("!eject")}, {2, MovedFrom(9)}, {9, Command("!clear")},
        {9, Command("!eject")}, {2, Command("!stoptime")}},
       0, {}, true},
      // SayMovedLocked: an owner takes row 4 from its running guest, which moves to row 7.
      {"an owner pushes a running guest",
       {{4, Command("!startTime")}, {7, MovedFrom(4)}, {4, Command("!clear")}, {4, Command("!adddisk")}},
       1, {7}, false},
      {"a pushed guest and its row's owner both run and end",
       {{4, Command("!startTime")}, {7, MovedFrom(4)}, {4, Command("!clear")}, {4, Command("!startTime")},
        {7, Command("!stoptime")}, {4, Command("!stoptime")}},
       0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortRows rows(0);
    bool stopped = false;
    for (const Step& step : c.steps) stopped |= rows.Apply(step.port, step.record, 1000).stopTimer;
    EXPECT_EQ(rows.RunningTestCount(), c.running);
    std::vector<int> timed;
    for (const auto& [port, entry] : rows.Timers()) timed.push_back(port);
    EXPECT_EQ(timed, c.timed);
    EXPECT_EQ(stopped, c.timerStopped);
  }
}

TEST(PortRows, ARowADriveMovesOntoShowsThatDriveInEveryCell) {
  for (const bool home : {true, false}) {
    SCOPED_TRACE(home ? "a guest goes home onto a pulled drive's row" : "an owner pushes its guest to a free row");
    PortRows rows(0);
    const int from = home ? 9 : 4, to = home ? 2 : 7;
    // The row the drive moves onto showed another drive, which is gone now.
    FillRow(rows, to, "OLDSERIAL", "Pass");
    PortStatusRecord red = Text("", 255);
    for (auto& cell : red.cellColors) cell = 255;
    rows.Apply(to, red, 0);
    rows.Apply(to, Command("!eject"), 0);
    FillRow(rows, from, "MOVED", "42%");
    rows.Apply(from, Command("!startTime"), 1000);
    const PortRow before = rows.Row(from);
    rows.Apply(to, MovedFrom(from), 2000);
    rows.Apply(from, Command("!clear"), 2000);
    const PortRow& moved = rows.Row(to);
    EXPECT_EQ(moved.cells[0], home ? "03" : "08") << "column 0 keeps the row's own port";
    for (int cell = 1; cell < kPortColumns; ++cell)
      EXPECT_EQ(moved.cells[static_cast<std::size_t>(cell)], before.cells[static_cast<std::size_t>(cell)])
          << "column " << cell;
    EXPECT_EQ(moved.cells[1], "MOVED");
    EXPECT_EQ(moved.textColor, before.textColor);
    EXPECT_EQ(moved.cellColorsSet, before.cellColorsSet);
    EXPECT_TRUE(rows.Present(to));
    for (int cell = 1; cell < kPortColumns; ++cell)
      EXPECT_EQ(rows.Row(from).cells[static_cast<std::size_t>(cell)], "") << "column " << cell;
    ASSERT_EQ(rows.Timers().count(to), 1u);
    EXPECT_EQ(rows.Timers().at(to).startTick, 1000u) << "the run's time goes on";
  }
}

}  // namespace
}  // namespace kestrum
