// The machine cycle, its answer codes and the auto-control modes, on a fake port side and a fake
// link with the real Lua and the example scripts.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/app_env.h"
#include "protocol_fixture.h"

namespace kestrum {
namespace {

using ProtocolTest = testing::ProtocolFixture;
using testing::FakeChannel;
using testing::Wire;

// Takes ints so that characters, counts and codes above 0x7F can share one list without narrowing
// errors. push_back also keeps zero bytes, which a string built from a C literal would stop at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The frame has one digit per port, so "@S101+" asks for ports 0 and 2 and leaves out port 1. The
// acknowledgement goes out at once; the answer waits until neither named port is pending.
TEST_F(ProtocolTest, CycleStartsThePortsItNamesAndAnswersWhenBothRunsEnded) {
  ports_.drives = {0, 2};
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S101+"), 0);
  EXPECT_EQ(ports_.Count(kPortRun, 0), 1);
  EXPECT_EQ(ports_.Count(kPortRun, 1), 0);
  EXPECT_EQ(ports_.Count(kPortRun, 2), 1);
  // 0xFF marks a port whose result is still awaited, and 0x97 one the frame did not ask for. The
  // cycle can be answered once no 0xFF is left.
  EXPECT_EQ(protocol_->PortResultCodes(), (std::vector<uint8_t>{0xFF, 0x97, 0xFF}));
  ASSERT_EQ(wire->sent, (std::vector<std::string>{"@OK+"}));

  RunEnds(0, true, "0x00");
  EXPECT_EQ(wire->sent.size(), 1u);  // port 2 still runs
  RunEnds(2, false, "0x1F");
  // The answer holds two hex digits per port in port order: 00 for port 0, 97 for the skipped port
  // 1 and 1F for port 2. The codes are dropped once it is sent.
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@OK+", "@R00971F+"}));
  EXPECT_EQ(ScriptCalls("answer"), 1);
  EXPECT_TRUE(protocol_->PortResultCodes().empty());

  // The cycle is over: a late result asks the script with no codes, which answers nothing.
  RunEnds(0, false, "0x22");
  EXPECT_EQ(ScriptCalls("answer"), 2);
  EXPECT_EQ(wire->sent.size(), 2u);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// The table pins how a worker's text becomes one byte. A failure reported as 0x00 gets a code of
// its own, or it would read as a pass. 0xFF is replaced too, because it marks a pending port in a
// cycle. Text that is empty, malformed or over one byte is unreadable even when the run succeeded,
// while a readable code such as 0xF0 passes through unchanged.
TEST(PortCodeTest, RunEndsAnswerWithACodeThatNeverHidesAFailure) {
  struct Case {
    bool success;
    const char* text;
    int code;
  } cases[] = {
      {true, "0x00", 0x00},  {false, "0x1F", 0x1F}, {true, "0xF0", 0xF0},
      {false, "0x00", kCodeFailedWithoutCode},      {false, "junk", kCodeUnreadable},
      {true, "", kCodeUnreadable},                  {false, "0x100", kCodeUnreadable},
      {true, "0xFF", kCodeWorkerFF},                {false, "0xff", kCodeWorkerFF},
      {false, "1f", 0x1F},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RunAnswerCode(c.success, c.text), c.code) << (c.success ? "!success " : "!fail ") << c.text;
  // The station's own codes are distinct and none reads as a pass.
  const std::vector<int> own = {kCodeFailedWithoutCode, kCodeUnreadable, kCodeWorkerFF, kCodePortTimeout,
                                kCodeNoDrive, kCodeStartFailed, kCodeNotTested};
  // A set drops duplicates, so the sizes match only if no two of these codes are equal; a shared
  // value would leave the machine unable to tell two causes apart.
  EXPECT_EQ(std::set<int>(own.begin(), own.end()).size(), own.size());
  for (int c : own) EXPECT_NE(c, 0);
}

TEST_F(ProtocolTest, EveryWayAPortEndsGivesItsCode) {
  // One cycle of six ports, each ended another way.
  ports_.drives = {0, 1, 2, 5};
  // The fake port side answers -1 for ports 3 and 4, which have no drive, so both start out
  // waiting for one. The four others accept the start.
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S111111+"), 0);
  EXPECT_TRUE(protocol_->WaitingForDrive(3));
  EXPECT_TRUE(protocol_->WaitingForDrive(4));

  protocol_->SetPortResultCode(0, true, "0x00");  // a run from before the cycle: no start seen
  EXPECT_EQ(protocol_->PortResultCodes()[0], 0xFF);
  RunEnds(0, false, "0x00");                      // failed with no code
  RunEnds(1, true, "0xFF");                       // a worker code of 0xFF
  RunEnds(2, false, "bad");                       // a code that does not parse
  // Port 4 was still waiting for a drive. The reported failure settles it as 0x96, and the tick
  // below must not turn that into the 0x95 of a wait that ran out.
  protocol_->OnPortResult(4, -1);                 // its start failed
  // Settings() gives an initTimeoutSec of 10, so 10,000 ms is exactly when the wait for a drive
  // ends.
  now_ += 10 * 1000;                              // port 3's drive never came
  protocol_->Tick();
  // In port order: failed without a code 0x91, worker code 0xFF 0x93, unreadable 0x92, no drive
  // 0x95, start failed 0x96, and port 5 still pending. That one 0xFF holds back the answer, so the
  // acknowledgement is still the sole send.
  EXPECT_EQ(protocol_->PortResultCodes(),
            (std::vector<uint8_t>{0x91, 0x93, 0x92, 0x95, 0x96, 0xFF}));
  EXPECT_EQ(wire->sent.size(), 1u);
  RunEnds(5, true, "0x00");
  ASSERT_EQ(wire->sent.size(), 2u);
  EXPECT_EQ(wire->sent[1], "@R919392959600+");
}

// A result counts for the cycle only if its run was seen to start within it. Here the start was
// reported before the frame, so the first result frees the port without filling its code, and the
// start has to be asked for again.
TEST_F(ProtocolTest, APortBusyWithAnEarlierRunIsAskedAgainWhenThatRunEnds) {
  ports_.drives = {0};
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  protocol_->OnPortStarted(0);  // a run from before the cycle is going on
  ASSERT_EQ(protocol_->OnLinkText("@S1+"), 0);
  EXPECT_EQ(ports_.Count(kPortRun, 0), 1);  // the worker drops this start: it is busy
  protocol_->SetPortResultCode(0, false, "0x44");  // the earlier run's result does not count
  EXPECT_EQ(protocol_->PortResultCodes()[0], 0xFF);
  // The clock has not moved since the frame, so this stops one millisecond short of kBusyRetryMs.
  // The count must stay at 1 here and reach 2 on the next millisecond.
  now_ += kBusyRetryMs - 1;
  protocol_->Tick();
  EXPECT_EQ(ports_.Count(kPortRun, 0), 1);
  now_ += 1;
  protocol_->Tick();
  EXPECT_EQ(ports_.Count(kPortRun, 0), 2);
  // RunEnds reports a start before the result, so this run belongs to the cycle and its code is
  // taken.
  RunEnds(0, true, "0x00");
  EXPECT_EQ(wire->sent.back(), "@R00+");
}

// With no port manager the start is not even tried, so no command is recorded. Port 0 gets 0x96
// and port 1, which was not asked for, 0x97. Nothing is pending, so acknowledgement and answer
// both go out within the one OnLinkText call.
TEST_F(ProtocolTest, WithoutAPortManagerAStartFailsAtOnce) {
  ports_.portManager = false;
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S10+"), 0);
  EXPECT_TRUE(ports_.commands.empty());
  ASSERT_EQ(wire->sent.size(), 2u);
  EXPECT_EQ(wire->sent[1], "@R9697+");
}

// The frame names four ports on a station of two. Ports 2 and 3 get 0x97 without a command, yet
// keep their places in the answer, so the machine still receives as many codes as it sent digits.
TEST_F(ProtocolTest, PortsPastTheStationsCountAnswerNotTestedAtOnce) {
  ports_.portCount = 2;
  ports_.drives = {0, 1};
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S1111+"), 0);
  EXPECT_EQ(protocol_->PortResultCodes(), (std::vector<uint8_t>{0xFF, 0xFF, 0x97, 0x97}));
  EXPECT_EQ(ports_.Count(kPortRun, 2) + ports_.Count(kPortRun, 3), 0);
  RunEnds(0, true, "0x00");
  RunEnds(1, true, "0x00");
  EXPECT_EQ(wire->sent.back(), "@R00009797+");
}

// RunEnds and OnPortResult each lead to one call of the script's answer function, which makes two.
// The start that RunEnds reports first does not ask the script.
TEST_F(ProtocolTest, WithoutACycleEachPortResultAsksTheScriptWithNoCodes) {
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  RunEnds(3, false, "0x12");
  protocol_->OnPortResult(3, 1);
  EXPECT_EQ(ScriptCalls("answer"), 2);
  // The example script answers a count of 0 for no codes: nothing is sent.
  EXPECT_TRUE(wire->sent.empty());
}

// RecvMessage accepts the frame but gives a port count of 0. That is a valid cycle with nothing to
// wait for, so the answer follows the acknowledgement directly.
TEST_F(ProtocolTest, AFrameNamingNoPortIsAcknowledgedAndAnswered) {
  WriteScript("empty.lua", R"(
    seen = "none"
    function RecvMessage(f, m) return true, 0, ByteArray.btnew(1, 0) end
    function AckPackage(f, m) return "@OK+" end
    function AnswerControler(codes, n, mode)
      seen = tostring(codes) .. " " .. tostring(n)
      return 1, "@E+"
    end
    function Seen() return seen end
  )");
  auto wire = Connect(kAutoCom, Settings("empty.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S+"), 0);
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@OK+", "@E+"}));
  const char* seen = nullptr;
  ASSERT_EQ(CallLuaFunction(*protocol_->Script(), "Seen", ">s", &seen), 1);
  // With no ports the script gets nil in place of a byte array. The count arrives as a Lua float,
  // which tostring prints as "0.0", so a script that builds text from it has to format it.
  EXPECT_STREQ(seen, "nil 0.0");
}

// A count of 0 from AnswerControler means "not yet": nothing is sent and the finished codes stay.
// The script defines no AckPackage, so the wire stays empty until the second call returns
// "@late+", after which the codes are cleared.
TEST_F(ProtocolTest, ACountOfZeroKeepsTheCodesAndTheScriptIsAskedAgain) {
  WriteScript("shy.lua", R"(
    asked = 0
    function RecvMessage(f, m) local b = ByteArray.btnew(1, 1) return true, 1, b end
    function AnswerControler(codes, n, mode)
      asked = asked + 1
      if asked == 1 then return 0, "" end
      return 1, "@late+"
    end
  )");
  ports_.drives = {0};
  auto wire = Connect(kAutoCom, Settings("shy.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@x+"), 0);
  RunEnds(0, true, "0x00");
  EXPECT_TRUE(wire->sent.empty());
  EXPECT_EQ(protocol_->PortResultCodes(), (std::vector<uint8_t>{0x00}));
  protocol_->OnPortResult(7, 1);  // any later event asks again
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@late+"}));
  EXPECT_TRUE(protocol_->PortResultCodes().empty());
}

// A script with HexMode 1 gets its frames as bytes through OnLinkData and answers in bytes. The
// script's own counters show one receive call and no acknowledgement call.
TEST_F(ProtocolTest, HexFramesAreAnsweredInBytesAndNeverAcknowledged) {
  ports_.drives = {0, 2};
  auto wire = Connect(kAutoTcp, Settings("hex_machine.lua"));
  ASSERT_TRUE(wire);
  EXPECT_EQ(protocol_->HexMode(), 1);
  const std::string frame = Bytes({0x00, 'S', 3, 1, 0, 1, 0x09});
  // Pointer and size are passed because the frame begins with a zero byte and would look empty as
  // a C string.
  ASSERT_EQ(protocol_->OnLinkData({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()}), 0);
  EXPECT_EQ(protocol_->PortResultCodes(), (std::vector<uint8_t>{0xFF, 0x97, 0xFF}));
  RunEnds(0, true, "0x00");
  RunEnds(2, false, "0x09");
  ASSERT_EQ(wire->sent.size(), 1u);
  // Each code is one raw byte here, not two hex digits. The first 0x09 is port 2's result and the
  // last one the byte that also closed the incoming frame, so a code may equal the closing byte.
  EXPECT_EQ(wire->sent[0], Bytes({0x00, 'R', 0x00, 0x97, 0x09, 0x09}));
  EXPECT_EQ(ScriptCalls("ack"), 0);
  EXPECT_EQ(ScriptCalls("recv"), 1);
}

// In hex mode the script returns a length and a byte block. Here it claims 4096 bytes for a block
// of 4; sending that many would read past the block, so the answer is dropped and the log says so.
TEST_F(ProtocolTest, AHexAnswerLongerThanItsBlockIsRefused) {
  WriteScript("greedy.lua", R"(
    HexMode = 1
    function RecvMessage(f, len, m) return true, 1, ByteArray.btnew(1, 1) end
    function AnswerControler(codes, n, mode) return 4096, ByteArray.btnew(4, 0x41) end
  )");
  ports_.drives = {0};
  auto wire = Connect(kAutoTcp, Settings("greedy.lua"));
  ASSERT_TRUE(wire);
  const uint8_t frame[] = {0, 1, 9};
  ASSERT_EQ(protocol_->OnLinkData(frame), 0);
  RunEnds(0, true, "0x00");
  EXPECT_TRUE(wire->sent.empty());
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("refused"), std::string::npos) << log_.back();
}

// Each bad frame makes RecvMessage fail another way: a script error, a plain refusal, no array, a
// count of 49, a negative count, and a count of 3 over an array of 2. OnLinkText returns 1 for
// each and leaves no cycle, command or acknowledgement behind.
TEST_F(ProtocolTest, RecvMessageErrorsIgnoreTheFrameAndTheNextOneIsHandled) {
  WriteScript("picky.lua", R"(
    function RecvMessage(frame, mode)
      if frame == "@boom+" then error("cannot read " .. frame) end
      if frame == "@no+" then return false, 0, ByteArray.btnew(1, 0) end
      if frame == "@nil+" then return true, 1, nil end
      if frame == "@many+" then return true, 49, ByteArray.btnew(49, 1) end
      if frame == "@neg+" then return true, -1, ByteArray.btnew(1, 1) end
      if frame == "@short+" then return true, 3, ByteArray.btnew(2, 1) end
      return true, 1, ByteArray.btnew(1, 0)
    end
    function AckPackage(frame, mode) return "@ack+" end
    function AnswerControler(codes, n, mode) return n, "@ans+" end
  )");
  auto wire = Connect(kAutoTcp, Settings("picky.lua"));
  ASSERT_TRUE(wire);
  for (const char* frame : {"@boom+", "@no+", "@nil+", "@many+", "@neg+", "@short+"}) {
    EXPECT_EQ(protocol_->OnLinkText(frame), 1) << frame;
    EXPECT_TRUE(protocol_->PortResultCodes().empty()) << frame;
  }
  EXPECT_TRUE(ports_.commands.empty());
  EXPECT_TRUE(wire->sent.empty());
  ASSERT_EQ(errors_.size(), 1u);  // only the script error is an error of the script
  EXPECT_NE(errors_[0].find("cannot read @boom+"), std::string::npos) << errors_[0];
  // One port with a 0 in its place is a valid frame with nothing to run, so it is acknowledged and
  // answered at once. This shows that the six refusals left no state that blocks the link.
  EXPECT_EQ(protocol_->OnLinkText("@fine+"), 0);
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@ack+", "@ans+"}));
}

TEST_F(ProtocolTest, TwoFramesForEmptyPortsLeaveOneWaitPerPort) {
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S11+"), 0);
  now_ += 4000;
  ASSERT_EQ(protocol_->OnLinkText("@S01+"), 0);  // replaces the cycle: port 0 is not to be tested
  EXPECT_FALSE(protocol_->WaitingForDrive(0));
  EXPECT_TRUE(protocol_->WaitingForDrive(1));

  // Port 0's drive arrives: the old cycle's wait is gone, so nothing starts it.
  ports_.drives = {0};
  protocol_->OnDriveReady(0);
  EXPECT_EQ(ports_.Count(kPortRun, 0), 1);  // only the first frame's attempt
  // Port 1's drive arrives: one start, however many frames asked.
  ports_.drives = {0, 1};
  protocol_->OnDriveReady(1);
  protocol_->OnDriveReady(1);
  // The attempts are the first frame, the second frame and the first OnDriveReady. The second
  // OnDriveReady finds no wait left and adds nothing.
  EXPECT_EQ(ports_.Count(kPortRun, 1), 3);  // two attempts at the frames, one start
  EXPECT_FALSE(protocol_->WaitingForDrive(1));
  // The waits' time runs out: nothing is left to report.
  now_ += 60000;
  protocol_->Tick();
  // Port 1 has started, so its old wait must not turn 0xFF into the no-drive code 0x95. The minute
  // that passed is also far below the cycle's own limit of 3,610 seconds.
  EXPECT_EQ(protocol_->PortResultCodes(), (std::vector<uint8_t>{0x97, 0xFF}));
  RunEnds(1, true, "0x00");
  EXPECT_EQ(wire->sent.back(), "@R9700+");
}

// The wait ends at exactly initTimeoutSec: nothing is sent at 9,999 ms, and 0x95 is answered at
// 10,000 ms. The count of 1 at the end shows that the expiry does not try the start again.
TEST_F(ProtocolTest, AWaitThatRunsOutAnswersNoDrive) {
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S1+"), 0);
  now_ += 9999;
  protocol_->Tick();
  EXPECT_EQ(wire->sent.size(), 1u);
  now_ += 1;
  protocol_->Tick();
  EXPECT_EQ(wire->sent.back(), "@R95+");
  EXPECT_EQ(ports_.Count(kPortRun, 0), 1);
}

TEST_F(ProtocolTest, ACycleThatRunsOutOfTimeAnswersPortTimeoutForThePendingPorts) {
  ports_.drives = {0, 1};
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S11+"), 0);
  RunEnds(0, true, "0x00");
  // A run that never reports holds the cycle until its time (initTimeoutSec + an hour) is up.
  now_ += (10 + 3600) * 1000 - 1;
  protocol_->Tick();
  EXPECT_EQ(wire->sent.size(), 1u);
  now_ += 1;
  protocol_->Tick();
  // The stop goes to port 1, which is still pending, and not to port 0, which already has its
  // result.
  EXPECT_EQ(ports_.Count(kPortTimeoutStop, 1), 1);
  EXPECT_EQ(ports_.Count(kPortTimeoutStop, 0), 0);
  // The timeout notice goes out before the answer. Port 0 keeps its 00, and the pending port 1
  // gets 94.
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@OK+", "@TO+", "@R0094+"}));
  // The stopped run's late result belongs to no cycle.
  RunEnds(1, false, "0x33");
  EXPECT_EQ(wire->sent.size(), 3u);
}

// The script's global CycleTimeOut takes the place of the default 3600 seconds, so the limit
// becomes 10 + 5 = 15 seconds. The script defines neither an acknowledgement nor a timeout notice,
// so the answer "@94+" is the single send.
TEST_F(ProtocolTest, TheScriptSetsTheCycleTime) {
  WriteScript("quick.lua", R"(
    CycleTimeOut = 5
    function RecvMessage(f, m) return true, 1, ByteArray.btnew(1, 1) end
    function AnswerControler(codes, n, mode) return n, string.format("@%02X+", ByteArray.btget(codes, 0)) end
  )");
  ports_.drives = {0};
  auto wire = Connect(kAutoTcp, Settings("quick.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@x+"), 0);
  now_ += 15 * 1000;  // initTimeoutSec 10 + 5
  protocol_->Tick();
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@94+"}));
}

// A timeout reported for one port ends the whole cycle. Port 1 is stopped by number, then a stop
// goes to port -1, which addresses all ports. Port 0's earlier 0x05 is kept, and port 1 answers
// 94.
TEST_F(ProtocolTest, APortTimeoutStopsEveryPortAndAnswersItsPort) {
  ports_.drives = {0, 1};
  auto wire = Connect(kAutoCom, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S11+"), 0);
  RunEnds(0, true, "0x05");
  EXPECT_EQ(protocol_->OnPortTimeout(1), 0);
  EXPECT_EQ(ports_.Count(kPortTimeoutStop, 1), 1);
  EXPECT_EQ(ports_.Count(kPortTimeoutStop, -1), 1);
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@OK+", "@TO+", "@R0594+"}));
  // The return value tells whether a cycle was there to end: 0 for the first call, 1 now that the
  // answer has gone out.
  EXPECT_EQ(protocol_->OnPortTimeout(1), 1);  // no cycle any more
}

TEST_F(ProtocolTest, ChoosingTcpTwiceKeepsTheConnectionAndComToTcpReloadsTheScript) {
  auto tcp = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(protocol_->ScriptLoads(), 1);
  MachineLinkSettings changed = Settings("hex_machine.lua");
  changed.initTimeoutSec = 1;
  // The mode is already connected, so this call opens nothing and loads nothing. The hex script
  // and the one-second wait in the changed settings must show no effect, as the checks down to the
  // tick confirm.
  protocol_->SelectMode(kAutoTcp, changed);  // changed settings wait for the next opening
  EXPECT_EQ(opener_.requests.size(), 1u);
  EXPECT_EQ(protocol_->ScriptLoads(), 1);
  EXPECT_EQ(protocol_->HexMode(), 0);
  ASSERT_EQ(protocol_->OnLinkText("@S1+"), 0);
  now_ += 1000;
  protocol_->Tick();
  EXPECT_TRUE(protocol_->WaitingForDrive(0));  // still the opening's 10 s
  EXPECT_EQ(tcp->closed, 0);
  EXPECT_EQ(protocol_->State(), LinkState::kConnected);

  auto com = Connect(kAutoCom, Settings("text_machine.lua"));
  ASSERT_TRUE(com);
  // The fake channel counts its destruction, so 1 means that the old link was released exactly
  // once when the mode changed.
  EXPECT_EQ(tcp->closed, 1);
  EXPECT_EQ(opener_.requests.back().mode, kAutoCom);
  EXPECT_EQ(opener_.requests.back().settings.comPortName, "ttyS0");
  EXPECT_EQ(protocol_->ScriptLoads(), 2);
  auto tcp2 = Connect(kAutoTcp, Settings("hex_machine.lua"));
  ASSERT_TRUE(tcp2);
  EXPECT_EQ(com->closed, 1);
  EXPECT_EQ(protocol_->ScriptLoads(), 3);
  EXPECT_EQ(protocol_->HexMode(), 1);  // the reloaded script's
  // The opening request carries the script's hex mode, so the new script has to be loaded before
  // the opener is asked.
  EXPECT_EQ(opener_.requests.back().hexMode, 1);

  protocol_->SelectMode(kAutoManual, Settings("hex_machine.lua"));
  EXPECT_EQ(tcp2->closed, 1);
  EXPECT_FALSE(protocol_->HasLink());
  EXPECT_EQ(protocol_->State(), LinkState::kManual);
}

// The frame leaves port 0 waiting for a drive. Going to manual has to drop that wait with the
// cycle; otherwise a drive inserted later would start a run that nobody asked for. The final count
// of 1 is the attempt made at the frame.
TEST_F(ProtocolTest, AModeChangeDropsTheCycleAndItsWaits) {
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  ASSERT_EQ(protocol_->OnLinkText("@S1+"), 0);
  ASSERT_TRUE(protocol_->WaitingForDrive(0));
  protocol_->SelectMode(kAutoManual, Settings("text_machine.lua"));
  EXPECT_FALSE(protocol_->WaitingForDrive(0));
  EXPECT_TRUE(protocol_->PortResultCodes().empty());
  ports_.drives = {0};
  protocol_->OnDriveReady(0);
  EXPECT_EQ(ports_.Count(kPortRun, 0), 1);
}

TEST_F(ProtocolTest, AnOpeningThatReportsLateIsDroppedAndEarlyFramesWaitForTheLink) {
  protocol_->SelectMode(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_EQ(opener_.requests.size(), 1u);
  EXPECT_EQ(protocol_->State(), LinkState::kOpening);
  protocol_->SelectMode(kAutoCom, Settings("text_machine.lua"));
  ASSERT_EQ(opener_.requests.size(), 2u);
  auto stale = std::make_shared<Wire>();
  // This report carries the generation of the first request, which the second choice of mode
  // replaced. Its channel is destroyed at once, and the state stays at opening for the newer
  // request.
  protocol_->OnLinkOpened(opener_.requests[0].generation, std::make_unique<FakeChannel>(stale), LinkReason{});
  EXPECT_EQ(stale->closed, 1);
  EXPECT_EQ(protocol_->State(), LinkState::kOpening);

  // The reader runs as soon as the port is open, so a frame can come before the report.
  ports_.drives = {0};
  // The frame is held, not refused: the call returns 0 but no port starts, since there is no
  // channel yet for an acknowledgement. The matching OnLinkOpened below then handles it.
  EXPECT_EQ(protocol_->OnLinkText("@S1+"), 0);
  EXPECT_TRUE(ports_.commands.empty());
  auto wire = std::make_shared<Wire>();
  protocol_->OnLinkOpened(opener_.requests[1].generation, std::make_unique<FakeChannel>(wire), LinkReason{});
  EXPECT_EQ(protocol_->State(), LinkState::kConnected);
  EXPECT_EQ(ports_.Count(kPortRun, 0), 1);
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@OK+"}));
}

// Every way an opening fails shows Connect Fail, and hands the window its reason: a text of the
// string tables, which the log has in English.
TEST_F(ProtocolTest, OpeningFailuresShowConnectFailWithTheirReason) {
  WriteScript("broken.lua", "function RecvMessage(");
  // The port is above 65535, so the address file is found and read but rejected.
  WriteScript("handle.ini", "[handle]\nIP=127.0.0.1\nPort=70000\n");
  WriteScript("nopath.lua", "function ConfigPath() return '' end");
  const std::string folder = (dir_ / "script").string() + "/";
  struct Case {
    int mode;
    const char* script;
    bool fromScript;
    uint32_t reason;
    std::string says;  // in the English text
  } cases[] = {
      {kAutoTcp, "missing.lua", false, kReasonScriptNotLoaded, "the script missing.lua cannot be loaded: cannot open"},
      {kAutoCom, "broken.lua", false, kReasonScriptNotLoaded, "the script broken.lua cannot be loaded: "},
      {kAutoTcp, "../script/text_machine.lua", false, kReasonScriptName,
       "script \"../script/text_machine.lua\": not a plain file name in the script folder " + folder},
      {kAutoTcp, "", false, kReasonScriptName, "script \"\": not a plain file name in the script folder " + folder},
      {kAutoTcp, "text_machine.lua", true, kReasonConfigPathIncomplete,
       "ConfigPath " + folder + "handle.ini: [handle] needs an IP and a Port of 1 to 65535"},
      {kAutoTcp, "nopath.lua", true, kReasonNoConfigPath, "ConfigPath gave no file"},
  };
  for (const Case& c : cases) {
    MachineLinkSettings s = Settings(c.script);
    s.fromScript = c.fromScript;
    // Cleared for each case, so that the size check below proves one reason per failed opening.
    reasons_.clear();
    protocol_->SelectMode(c.mode, s);
    EXPECT_EQ(protocol_->State(), LinkState::kFailed) << c.script;
    ASSERT_EQ(reasons_.size(), 1u) << c.script;
    EXPECT_EQ(reasons_[0].id, c.reason) << c.script;
    // rfind with position 0 can match only at the start, so this is a prefix test. It leaves room
    // for the details that follow the expected text in some cases.
    EXPECT_EQ(reasons_[0].English().rfind(c.says, 0), 0u) << reasons_[0].English();
    EXPECT_EQ(log_.back(), reasons_[0].English());
    protocol_->SelectMode(kAutoManual, s);
  }
  // All the cases fail while the script or its address is being prepared, before the opener is
  // asked for anything.
  EXPECT_TRUE(opener_.requests.empty());

  // The opener's own failure.
  reasons_.clear();
  protocol_->SelectMode(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_EQ(opener_.requests.size(), 1u);
  // A null channel with a reason is how the opener reports failure.
  protocol_->OnLinkOpened(opener_.requests[0].generation, nullptr,
                          LinkReason{kReasonCannotConnect, {"127.0.0.1:5000", "Connection refused"}});
  EXPECT_EQ(protocol_->State(), LinkState::kFailed);
  EXPECT_EQ(log_.back(), "link: cannot connect to 127.0.0.1:5000: Connection refused");
  ASSERT_EQ(reasons_.size(), 1u);
  // The sentence comes from the language's table, while the arguments, here the address and the
  // system's error text, are inserted as they are.
  EXPECT_EQ(reasons_[0].Text(kLangChinese), "无法连接到 127.0.0.1:5000：Connection refused");
}

TEST_F(ProtocolTest, ConfigPathGivesTheAddressAndPort) {
  WriteScript("handle.ini", "[handle]\nIP=10.1.2.3\nPort=6001\n");
  MachineLinkSettings s = Settings("text_machine.lua");
  s.fromScript = true;
  auto wire = Connect(kAutoTcp, s);
  ASSERT_TRUE(wire);
  EXPECT_EQ(opener_.requests[0].settings.serverIp, "10.1.2.3");
  EXPECT_EQ(opener_.requests[0].settings.tcpPort, 6001u);
}

TEST_F(ProtocolTest, AutoDownloadFramesAndScriptsWithoutIsAutoDownload) {
  MachineLinkSettings s = Settings("text_machine.lua");
  s.fromScript = true;
  WriteScript("handle.ini", "[handle]\nIP=127.0.0.1\nPort=6001\n");
  auto wire = Connect(kAutoTcp, s);
  ASSERT_TRUE(wire);
  EXPECT_EQ(protocol_->OnLinkText("@D+"), 0);
  // The command goes to port -1, meaning all ports. The frame starts no test cycle, so "@DL+" is
  // sent without the usual "@OK+".
  EXPECT_EQ(ports_.Count(kPortAutoDownload, -1), 1);
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@DL+"}));

  // A script without IsAutoDownload still gets its frames.
  WriteScript("plain.lua", R"(
    function ConfigPath() return "handle.ini" end
    function RecvMessage(f, m) return true, 1, ByteArray.btnew(1, 0) end
    function AnswerControler(codes, n, mode) return n, "@plain+" end
  )");
  // Choosing TCP while it is connected would keep the old link and script, so the test passes
  // through manual to have plain.lua loaded.
  protocol_->SelectMode(kAutoManual, s);
  s.scriptFile = "plain.lua";
  auto plain = Connect(kAutoTcp, s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(protocol_->OnLinkText("@D+"), 0);
  EXPECT_EQ(plain->sent, (std::vector<std::string>{"@plain+"}));
}

// The "@sly+" frame wraps its loop in pcall inside another loop, so an error raised in the script
// would be caught and the loop would go on. Ending the script's host works for both frames.
TEST_F(ProtocolTest, ALoopingScriptIsEndedWithAClearErrorAndTheStationGoesOn) {
  WriteScript("loop.lua", R"(
    function RecvMessage(frame, mode)
      if frame == "@spin+" then while true do end end
      if frame == "@sly+" then while true do pcall(function() while true do end end) end end
      return true, 1, ByteArray.btnew(1, 0)
    end
    function AnswerControler(codes, n, mode) return n, "@ok+" end
  )");
  auto wire = Connect(kAutoTcp, Settings("loop.lua"));
  ASSERT_TRUE(wire);
  // Set after Connect, so the short budget applies to the calls under test and not to the first
  // load of the script.
  protocol_->Script()->SetTimeBudget(100);
  for (const char* frame : {"@spin+", "@sly+"}) {
    errors_.clear();
    EXPECT_EQ(protocol_->OnLinkText(frame), 1);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "script time limit exceeded (100 ms) in RecvMessage: the script was ended with the "
                          "programs it started, and started afresh");
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back(), "script time limit exceeded (100 ms) in RecvMessage; the script was ended with the "
                           "programs it started and started afresh");
  }
  // One restart per looping frame. The fresh script then answers the next frame over the same
  // link, so the connection outlives the restarts.
  EXPECT_EQ(protocol_->Script()->Restarts(), 2);
  EXPECT_EQ(protocol_->OnLinkText("@next+"), 0);
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@ok+"}));
}

// A script whose fresh start fails too: every frame tries to start it again, and the first one
// after the fault is gone is answered.
struct BrokenStart {
  // Becomes the last part of the test's name through the generator below, so it may hold only
  // characters that GoogleTest accepts there.
  const char* name;
  // kMainChunkLoops makes the script hang while it loads, kSyntaxError makes it fail to compile,
  // and kFileGone leaves no file to load.
  enum Fault { kMainChunkLoops, kSyntaxError, kFileGone } fault;
};

// Adds the parameter to the ordinary fixture, so these tests keep its fakes and its set-up.
class ProtocolStarts : public testing::ProtocolFixture, public ::testing::WithParamInterface<BrokenStart> {};

TEST_P(ProtocolStarts, AScriptThatCannotStartAfreshIsTriedAgainAtEveryFrame) {
  const BrokenStart& c = GetParam();
  // The script loops in its main chunk when this file exists. The file is absent during Connect,
  // so the first load works, and creating it later spoils only the fresh starts.
  const std::string flag = (dir_ / "broken").string();
  const std::string script = "FLAG = '" + flag + "'\n" + R"(
    if io.open(FLAG) then while true do end end
    function RecvMessage(frame, mode)
      if frame == "@hang+" then while true do end end
      return true, 0, ByteArray.btnew(1, 0)
    end
    function AnswerControler(codes, n, mode) return 1, "@ok+" end
  )";
  WriteScript("fragile.lua", script);
  auto wire = Connect(kAutoTcp, Settings("fragile.lua"));
  ASSERT_TRUE(wire);
  protocol_->Script()->SetTimeBudget(200);
  // The fault is put in place while the script is already running, so it goes unnoticed until the
  // "@hang+" frame forces a restart.
  switch (c.fault) {
    case BrokenStart::kMainChunkLoops: std::ofstream(flag) << "x"; break;
    case BrokenStart::kSyntaxError: WriteScript("fragile.lua", "function RecvMessage("); break;
    case BrokenStart::kFileGone: std::filesystem::remove(dir_ / "script" / "fragile.lua"); break;
  }
  EXPECT_EQ(protocol_->OnLinkText("@hang+"), 1);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "script time limit exceeded (200 ms) in RecvMessage; the script was ended with the programs "
                         "it started and could not be started afresh: the frames go unanswered until it can");
  EXPECT_FALSE(protocol_->Script()->Running());
  // This frame would be handled by a working script. It returns 1 because the attempt to start the
  // script fails again, and the log now has the shorter message, as no time limit was exceeded in
  // RecvMessage.
  EXPECT_EQ(protocol_->OnLinkText("@next+"), 1);
  EXPECT_EQ(log_.back(), "the link script could not be started afresh: the frames go unanswered until it can");
  EXPECT_TRUE(wire->sent.empty());
  // Removing a file that does not exist is no error, so the same two lines undo any of the three
  // faults.
  std::filesystem::remove(flag);
  WriteScript("fragile.lua", script);
  // No call restarts the script explicitly: the frame itself triggers the start and is then
  // answered by the new script.
  EXPECT_EQ(protocol_->OnLinkText("@next+"), 0);
  EXPECT_EQ(wire->sent, (std::vector<std::string>{"@ok+"}));
  EXPECT_TRUE(protocol_->Script()->Running());
}

INSTANTIATE_TEST_SUITE_P(Table, ProtocolStarts,
                         ::testing::Values(BrokenStart{"MainChunkLoops", BrokenStart::kMainChunkLoops},
                                           BrokenStart{"SyntaxError", BrokenStart::kSyntaxError},
                                           BrokenStart{"FileGone", BrokenStart::kFileGone}),
                         [](const ::testing::TestParamInfo<BrokenStart>& p) { return std::string(p.param.name); });

// Choosing a connected mode again does nothing, but after a loss the same choice has to open a new
// link and release the old channel.
TEST_F(ProtocolTest, ALostLinkIsShownAndChoosingItsModeAgainReopens) {
  auto wire = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(wire);
  protocol_->OnLinkClosed(0);
  EXPECT_EQ(protocol_->State(), LinkState::kLost);
  EXPECT_EQ(states_.back(), LinkState::kLost);
  auto again = Connect(kAutoTcp, Settings("text_machine.lua"));
  ASSERT_TRUE(again);
  EXPECT_EQ(wire->closed, 1);

  // A send that fails marks the link lost as well.
  ports_.portManager = false;
  again->failSends = true;
  // The frame still counts as handled, hence the 0, though the channel refuses what is sent. The
  // failed send shows up in the link state instead.
  EXPECT_EQ(protocol_->OnLinkText("@S1+"), 0);
  EXPECT_EQ(protocol_->State(), LinkState::kLost);
}

}  // namespace
}  // namespace kestrum
