/*
 * Checks how SCSI commands travel over two transports: SG_IO pass-through, played by a scripted
 * ioctl, and USB bulk-only, run against a simulated target. Tests call Execute for a single
 * attempt, or SendScsiCommand, which adds retries and cancellation on top. In a result, carried
 * says that the command reached a SCSI status; Good and Done judge that status, and Done also
 * fails on a short transfer. Where pauses matter a fake clock is passed in, so that they take no
 * real time and can be counted.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>
#include <filesystem>
#include <fcntl.h>
#include <scsi/sg.h>
#include <unistd.h>

#include "device/bot.h"
#include "device/raw_sector.h"
#include "device/sg_transport.h"
#include "device/transport.h"
#include "sim/bulk_pipe.h"
#include "sim/target.h"

namespace kestrum::device {
namespace {

class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now; }
  // Moves the time forward instead of waiting, so a loop that reads Now sees its pause pass.
  void Sleep(std::chrono::milliseconds ms) override {
    now += ms;
    ++sleeps;
  }
  // Starts at the epoch, which makes now.time_since_epoch() the total time slept.
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
};

// A host adapter that plays back one outcome per call.
struct Outcome {
  // The ioctl's own result, a negative errno on failure. An Outcome left at its defaults is a
  // complete, successful transfer.
  int rc = 0;
  unsigned host = 0, driver = 0;
  uint8_t status = 0;
  // Bytes that were asked for but not moved, as SG_IO reports them.
  int resid = 0;
  uint8_t senseLen = 0;
};
class ScriptedIoctl : public SgIoctl {
 public:
  int Call(int, sg_io_hdr* h) override {
    // Copied before the outcome is written, so last shows the request as the transport filled it
    // in.
    last = *h;
    // The block lives in the caller's frame only while the call runs.
    lastCdb.assign(static_cast<const uint8_t*>(h->cmdp), static_cast<const uint8_t*>(h->cmdp) + h->cmd_len);
    ++calls;
    // Scripted outcomes are used up in order, one per call; after the last one, fallback answers
    // for good. A test that wants the same outcome each time sets only fallback.
    Outcome o = script.empty() ? fallback : script.front();
    if (!script.empty()) script.pop_front();
    h->host_status = static_cast<unsigned short>(o.host);
    h->driver_status = static_cast<unsigned short>(o.driver);
    h->status = o.status;
    h->resid = o.resid;
    h->sb_len_wr = o.senseLen;
    // 0x70 in the first byte is the response code of fixed-format sense for a current error. The
    // remaining bytes are mere filler, so tests using this check the sense length and not the key.
    if (o.senseLen) std::memset(h->sbp, 0x70, o.senseLen);
    return o.rc;
  }
  std::deque<Outcome> script;
  Outcome fallback;
  sg_io_hdr last{};
  std::vector<uint8_t> lastCdb;
  int calls = 0;
};

std::unique_ptr<SgTransport> MakeSg(std::shared_ptr<ScriptedIoctl> io) {
  // /dev/null supplies a real descriptor, but no command goes to it, as io answers in place of the
  // ioctl. The caller keeps its own pointer to io to script outcomes and inspect calls.
  return std::make_unique<SgTransport>(::open("/dev/null", O_RDWR | O_CLOEXEC), "fake", 64 * 1024, io);
}

TEST(SgTransport, FillsHeader) {
  auto io = std::make_shared<ScriptedIoctl>();
  auto t = MakeSg(io);
  std::vector<uint8_t> buf(4096);
  // READ(10) of 8 sectors from sector 9. 8 * 512 is 4096, the size of the buffer.
  Cdb read10{0x28, 0, 0, 0, 0, 9, 0, 0, 8};
  auto r = t->Execute(MakeCommand(read10, buf, DataDirection::In, 16000));
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(io->last.interface_id, 'S');
  // A Cdb has room for 16 bytes, yet only 10 are announced: that is the length of a command with
  // opcode 0x28.
  EXPECT_EQ(io->last.cmd_len, 10);
  EXPECT_EQ(io->last.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(io->last.dxfer_len, 4096u);
  EXPECT_EQ(io->last.timeout, 16000u);
  ASSERT_EQ(io->lastCdb.size(), 10u);
  EXPECT_EQ(io->lastCdb[5], 9);
  // A vendor block goes whole; no data means no data phase.
  Cdb vendor{0xF1};
  // Sets the last byte of the block. The opcode 0xF1 is vendor specific, so no standard length
  // could justify cutting the block short.
  vendor[15] = 0xA0;
  t->Execute(MakeCommand(vendor, {}, DataDirection::In));
  EXPECT_EQ(io->last.cmd_len, 16);
  EXPECT_EQ(io->last.dxfer_direction, SG_DXFER_NONE);
  EXPECT_EQ(io->last.dxfer_len, 0u);
}

// Without the right SG_IO needs every drive would fail in silence: the station is told once, with
// what is missing and how to grant it.
TEST(SgTransport, MissingRightIsSaidOnceWithHowToGrantIt) {
  std::vector<std::string> said;
  // The handler is global and holds a reference to said, so it has to be cleared before this test
  // returns.
  SetSgAccessDeniedHandler([&](const std::string& text) { said.push_back(text); });
  auto io = std::make_shared<ScriptedIoctl>();
  io->fallback.rc = -EPERM;
  auto sg = MakeSg(io);
  std::vector<uint8_t> buf(512);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sg->Execute(MakeCommand(Cdb{0x28}, buf, DataDirection::In)).carried);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("fake"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("setcap cap_sys_rawio+ep"), std::string::npos) << said[0];
  // The one report is spent for the whole process, and a denial for a different node returns false
  // as well. A test that runs earlier in the same binary must therefore not provoke a denial.
  EXPECT_FALSE(ReportSgAccessDenied("/dev/sg9", EACCES)) << "said once per process";
  SetSgAccessDeniedHandler(nullptr);

  struct Case {
    const char* status;
    bool missing;
  };
  // CapEff is a hex mask of effective capabilities, and CAP_SYS_RAWIO is bit 17, or 0x20000. In
  // 000001fffffdffff the digit d clears just that bit.
  const Case cases[] = {
      {"Name:\tkestrum\nCapEff:\t000001ffffffffff\n", false},
      {"Name:\tkestrum\nCapEff:\t0000000000000000\n", true},
      {"CapEff:\t0000000000020000\n", false},   // CAP_SYS_RAWIO alone
      {"CapEff:\t000001fffffdffff\n", true},    // everything but it
      {"Name:\tkestrum\n", false},              // no capability line: nothing to say
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string text = MissingSgIoRights(c.status);
    EXPECT_EQ(!text.empty(), c.missing) << text;
    if (c.missing) {
      EXPECT_NE(text.find("CAP_SYS_RAWIO"), std::string::npos);
    }
  }
}

TEST(SgTransport, InterpretsOutcomes) {
  struct Case {
    const char* what;
    Outcome o;
    bool carried;
    TransportError error;
    uint32_t moved;
  };
  // Bytes moved are the request less the residue: 512 - 200 gives 312. A residue above the
  // request, 9999, must give 0 and not wrap around. A check condition counts as carried although
  // the driver status is set, because the device did answer.
  const Case cases[] = {
      {"good", {}, true, TransportError::None, 512},
      {"short read", {.resid = 200}, true, TransportError::None, 312},
      {"bogus resid", {.resid = 9999}, true, TransportError::None, 0},
      {"check condition", {.driver = 0x08, .status = 2, .senseLen = 18}, true, TransportError::None, 512},
      {"no connect", {.host = 0x01}, false, TransportError::NotConnected, 0},
      {"host time-out", {.host = 0x03}, false, TransportError::Timeout, 0},
      {"driver time-out", {.driver = 0x06}, false, TransportError::Timeout, 0},
      {"bus reset", {.host = 0x08}, false, TransportError::Transient, 0},
      {"transfer error", {.host = 0x07}, false, TransportError::Transient, 0},
      {"enodev", {.rc = -ENODEV}, false, TransportError::DeviceGone, 0},
      {"einval", {.rc = -EINVAL}, false, TransportError::Invalid, 0},
  };
  for (const auto& c : cases) {
    auto io = std::make_shared<ScriptedIoctl>();
    io->fallback = c.o;
    auto t = MakeSg(io);
    std::vector<uint8_t> buf(512);
    auto r = t->Execute(MakeCommand(Cdb{0x28}, buf, DataDirection::In));
    EXPECT_EQ(r.carried, c.carried) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    // The moved column means something only for carried rows, so it is not compared for the
    // others.
    if (r.carried) {
      EXPECT_EQ(r.bytesMoved, c.moved) << c.what;
    }
  }
  auto io = std::make_shared<ScriptedIoctl>();
  io->fallback = {.driver = 0x08, .status = 2, .senseLen = 18};
  // Carried and good are separate matters: this command reached the device and came back with
  // sense, but it is not Good.
  auto r = MakeSg(io)->Execute(MakeCommand(Cdb{0x00}, {}, DataDirection::None));
  EXPECT_EQ(r.scsiStatus, kStatusCheckCondition);
  EXPECT_EQ(r.senseLength, 18);
  EXPECT_FALSE(r.Good());
}

TEST(SgTransport, RealIoctlOnRegularFileIsNotRetried) {
  char name[] = "/tmp/kestrum-sg-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  // Given no SgIoctl, the transport uses the real one. The file is already unlinked, but its open
  // descriptor keeps it alive.
  SgTransport t(fd, "file", 64 * 1024);
  FakeClock clock;
  auto r = SendScsiCommand(t, MakeCommand(Cdb{0x00}, {}, DataDirection::None), clock);
  EXPECT_FALSE(r.carried);
  EXPECT_EQ(r.sysError, ENOTTY);
  // A regular file does not know SG_IO and answers ENOTTY. That lands in Other, which is final:
  // the clock shows no pause.
  EXPECT_EQ(r.error, TransportError::Other);
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(SgTransport, OpenerAndOversizedRequests) {
  SgNodeOpener opener(RealSgIoctl(), 4096);
  std::string error;
  EXPECT_FALSE(opener.Open("/nonexistent/sg9", &error));
  EXPECT_NE(error.find("/nonexistent/sg9"), std::string::npos);
  // Any node that can be opened will do here; opening it does not show that it takes SCSI
  // commands. The opener passes its 4096 byte limit on to the transport.
  auto t = opener.Open("/dev/null", &error);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->MaxTransferBytes(), 4096u);
  std::vector<uint8_t> big(8192);
  // 8192 bytes exceed the limit of 4096, so the request is refused as Invalid instead of being
  // split or shortened.
  auto r = t->Execute(MakeCommand(Cdb{0x28}, big, DataDirection::In));
  EXPECT_FALSE(r.carried);
  EXPECT_EQ(r.error, TransportError::Invalid);
}

// A brief absence (no connect) and a passing transfer error (what usb-storage reports for a
// glitch on the wire) are retried alike.
TEST(SendScsiCommand, RetriesBriefAbsenceThirtyTries) {
  for (unsigned host : {0x01u, 0x07u})
  for (int failures : {29, 30}) {
    SCOPED_TRACE(testing::Message() << "host status " << host << ", " << failures << " failures");
    auto io = std::make_shared<ScriptedIoctl>();
    for (int i = 0; i < failures; ++i) io->script.push_back({.host = host});
    auto t = MakeSg(io);
    FakeClock clock;
    auto r = SendScsiCommand(*t, MakeCommand(Cdb{0x00}, {}, DataDirection::None), clock);
    // With 29 failures the 30th try meets the default good outcome; with 30 it is the last try and
    // fails as well. Both runs make 30 calls with 29 pauses of 100 ms, 2900 ms in all, as no pause
    // follows the last try.
    EXPECT_EQ(r.carried, failures == 29);
    EXPECT_EQ(io->calls, 30);
    EXPECT_EQ(clock.sleeps, 29);
    EXPECT_EQ(clock.now.time_since_epoch(), std::chrono::milliseconds(2900));
  }
}

TEST(SendScsiCommand, GoneAndCancelledEndAtOnce) {
  auto io = std::make_shared<ScriptedIoctl>();
  io->fallback = {.rc = -ENODEV};
  auto t = MakeSg(io);
  FakeClock clock;
  EXPECT_EQ(SendScsiCommand(*t, MakeCommand(Cdb{0x00}, {}, DataDirection::None), clock).error,
            TransportError::DeviceGone);
  EXPECT_EQ(io->calls, 1);

  // A bus reset is transient and would normally be retried. The transport's own cancel, set
  // beforehand, still lets one call out and then stops the retries.
  io->fallback = {.host = 0x08};
  io->calls = 0;
  t->Cancel();
  EXPECT_EQ(SendScsiCommand(*t, MakeCommand(Cdb{0x00}, {}, DataDirection::None), clock).error,
            TransportError::Cancelled);
  EXPECT_EQ(io->calls, 1);
}

// The clock of a retry loop whose n-th pause is when another thread cancels the command.
class CancellingClock : public FakeClock {
 public:
  CancellingClock(CommandCancel& cancel, int at) : cancel_(cancel), at_(at) {}
  void Sleep(std::chrono::milliseconds ms) override {
    FakeClock::Sleep(ms);
    // The base Sleep has already counted this pause, so at_ counts from 1.
    if (sleeps == at_) cancel_.Cancel();
  }

 private:
  CommandCancel& cancel_;
  int at_;
};

// A holder of no transport (the port engine on Stop or eject) ends the command in progress: the
// retries stop, later commands of the same run end at once, the transport itself is left usable,
// and after a reset the next run's commands go out again.
TEST(CommandCancel, EndsTheCommandInProgressAndThoseAfterIt) {
  auto io = std::make_shared<ScriptedIoctl>();
  io->fallback = {.host = 0x01};
  auto t = MakeSg(io);
  CommandCancel cancel;
  {
    // Makes cancel the current one until the end of the block. SendScsiCommand finds it there,
    // without being handed it as an argument.
    CommandScope scope(cancel);
    EXPECT_EQ(CommandScope::Current(), &cancel);
    CancellingClock clock(cancel, 5);
    EXPECT_EQ(SendScsiCommand(*t, MakeCommand(Cdb{0x00}, {}, DataDirection::None), clock).error,
              TransportError::Cancelled);
    // Pause 5 comes after call 5, and the cancel made in it prevents call 6.
    EXPECT_EQ(io->calls, 5) << "ended at the pause it was cancelled in, not after 30 tries";
    EXPECT_FALSE(t->Cancelled()) << "the cancel was the command's, not the transport's";
    // From here a command that went out would succeed, so a Cancelled result can only come from
    // the scope.
    io->fallback = {};
    EXPECT_EQ(SendScsiCommand(*t, MakeCommand(Cdb{0x00}, {}, DataDirection::None), clock).error,
              TransportError::Cancelled);
    EXPECT_EQ(io->calls, 5) << "nothing is sent under a cancelled scope";
    std::vector<uint8_t> sector(512);
    EXPECT_FALSE(ReadSectorsCmd(*t, 0, 1, sector, clock));
    EXPECT_EQ(io->calls, 5);
    // The reset takes effect inside the same scope; no new CommandScope is needed.
    cancel.Reset();
    EXPECT_TRUE(SendScsiCommand(*t, MakeCommand(Cdb{0x00}, {}, DataDirection::None), clock).Good());
  }
  EXPECT_EQ(CommandScope::Current(), nullptr);
  // Outside a scope the cancel has no reach.
  cancel.Cancel();
  FakeClock clock;
  EXPECT_TRUE(SendScsiCommand(*t, MakeCommand(Cdb{0x00}, {}, DataDirection::None), clock).Good());
}

// ---- Bulk-only over the simulated device end --------------------------------------------------

class TempImage {
 public:
  TempImage() {
    std::string t = (std::filesystem::temp_directory_path() / "kestrum-bot-XXXXXX").string();
    // mkdtemp fills in the name inside t and returns a pointer into it; dir takes a copy before t
    // goes away.
    dir = ::mkdtemp(t.data());
  }
  ~TempImage() { std::filesystem::remove_all(dir); }
  std::string dir;
};

class BotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    medium = sim::Medium::Create(tmp.dir + "/d.img", 2048);
    target = std::make_shared<sim::SimTarget>(medium, sim::GenericScsiModel::Identity{});
    auto p = std::make_unique<sim::SimBulkPipe>(target);
    // The transport takes ownership in the next step, so this raw pointer is kept for injecting
    // faults and reading counters. It is valid only while bot lives.
    pipe = p.get();
    bot = std::make_unique<BotTransport>(std::move(p), BotEndpoints{}, "bot");
  }
  CommandResult Read(uint32_t lba, std::span<uint8_t> buf) {
    Cdb c{0x28};
    // Only the lowest byte of the sector number and of the count is set, so these helpers reach
    // sectors 0 to 255 and expect a buffer of whole 512 byte sectors.
    c[5] = static_cast<uint8_t>(lba);
    c[8] = static_cast<uint8_t>(buf.size() / 512);
    return SendScsiCommand(*bot, MakeCommand(c, buf, DataDirection::In));
  }
  CommandResult Write(uint32_t lba, std::span<uint8_t> buf) {
    Cdb c{0x2A};
    c[5] = static_cast<uint8_t>(lba);
    c[8] = static_cast<uint8_t>(buf.size() / 512);
    return SendScsiCommand(*bot, MakeCommand(c, buf, DataDirection::Out));
  }
  // Declared first and so destroyed last: the folder is removed after the transport, target and
  // medium members are gone.
  TempImage tmp;
  std::shared_ptr<sim::Medium> medium;
  std::shared_ptr<sim::SimTarget> target;
  sim::SimBulkPipe* pipe = nullptr;
  std::unique_ptr<BotTransport> bot;
};

TEST(BotCodec, WrapperLayout) {
  Cdb cdb{0xF1, 1, 2};
  // Numbers in the wrapper are little-endian: the tag 0x11223344 starts with 0x44 at byte 4, and
  // the length 512, or 0x0200, is 00 02 from byte 8. Byte 12 holds the direction, byte 14 the
  // command length, and the command itself starts at byte 15.
  auto w = BuildCbw(0x11223344, 512, true, 0, cdb, 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(w.data()), 4), "USBC");
  EXPECT_EQ(w[4], 0x44);
  EXPECT_EQ(w[8], 0x00);
  EXPECT_EQ(w[9], 0x02);
  EXPECT_EQ(w[12], 0x80);
  EXPECT_EQ(w[14], 16);
  EXPECT_EQ(w[15], 0xF1);
  // Length 0 with direction in sends flags 0.
  EXPECT_EQ(BuildCbw(1, 0, true, 0, cdb, 16)[12], 0x00);
  ParsedCbw p;
  ASSERT_TRUE(ParseCbw(w.data(), w.size(), &p));
  EXPECT_EQ(p.tag, 0x11223344u);
  EXPECT_TRUE(p.dataIn);
  w[0] = 'X';
  EXPECT_FALSE(ParseCbw(w.data(), w.size(), &p));
}

TEST_F(BotTest, RoundTripAndSenseOnFailure) {
  std::vector<uint8_t> out(1024, 0x5C), in(1024);
  ASSERT_TRUE(Write(10, out).Done());
  ASSERT_TRUE(Read(10, in).Done());
  EXPECT_EQ(in, out);
  // A failed status is a CHECK CONDITION with the sense the transport fetched.
  Cdb beyond{0x28, 0, 0, 0, 0x10, 0, 0, 0, 1};
  std::vector<uint8_t> one(512);
  auto r = SendScsiCommand(*bot, MakeCommand(beyond, one, DataDirection::In));
  EXPECT_TRUE(r.carried);
  EXPECT_EQ(r.scsiStatus, kStatusCheckCondition);
  EXPECT_EQ(r.SenseKey(), 0x05);
  EXPECT_EQ(r.Asc(), 0x21);
  // A command that fails with a proper status wrapper is normal traffic and must not trigger a
  // reset recovery.
  EXPECT_EQ(bot->Recoveries(), 0u);
  // An injected refusal carries its own sense across the bulk-only path too.
  target->AddFault(sim::FaultRule::Refuse(0x02, 0x3A, 0x01).OnOpcode(0x00).Times(1));
  r = SendScsiCommand(*bot, MakeCommand(Cdb{0x00}, {}, DataDirection::None));
  EXPECT_EQ(r.scsiStatus, kStatusCheckCondition);
  EXPECT_EQ(r.SenseKey(), 0x02);
  EXPECT_EQ(r.Asc(), 0x3A);
  EXPECT_EQ(r.Ascq(), 0x01);
}

TEST_F(BotTest, BadStatusWrappersFailAndRecover) {
  struct Case {
    const char* what;
    sim::BotFaults faults;
    bool carried;
  };
  // Each fault is set to strike once, which is why the command right after it can succeed.
  sim::BotFaults sig, tag, phase, residue;
  sig.badSignature = 1;
  tag.wrongTag = 1;
  phase.phaseError = 1;
  residue.extraResidue = 1;
  // Half of the 1024 bytes read below: the wrapper is valid, so the command is carried with 512
  // bytes moved, but it is not Done.
  residue.residue = 512;
  const Case cases[] = {
      {"signature", sig, false}, {"tag", tag, false}, {"phase error", phase, false}, {"residue", residue, true}};
  for (const auto& c : cases) {
    const uint32_t before = bot->Recoveries();
    pipe->InjectFaults(c.faults);
    std::vector<uint8_t> in(1024);
    auto r = Read(0, in);
    EXPECT_EQ(r.carried, c.carried) << c.what;
    EXPECT_FALSE(r.Done()) << c.what;
    if (c.carried) {
      EXPECT_EQ(r.bytesMoved, 512u) << c.what;
      EXPECT_EQ(bot->Recoveries(), before) << c.what;
    } else {
      EXPECT_EQ(r.error, TransportError::Protocol) << c.what;
      // A status wrapper that cannot be trusted costs exactly one recovery; the counter adds up
      // over the cases, hence the comparison with before.
      EXPECT_EQ(bot->Recoveries(), before + 1) << c.what;
    }
    // The next command starts clean.
    EXPECT_TRUE(Read(0, in).Done()) << c.what;
  }
  // A residue beyond the requested length is out of protocol.
  residue.residue = 4096;
  pipe->InjectFaults(residue);
  std::vector<uint8_t> in(1024);
  EXPECT_FALSE(Read(0, in).carried);
}

TEST_F(BotTest, DataStallClearsAndStillReadsStatus) {
  sim::BotFaults f;
  f.stallData = 1;
  pipe->InjectFaults(f);
  std::vector<uint8_t> in(1024);
  const int halts = pipe->GetCounters().clearHalts;
  auto r = Read(0, in);
  EXPECT_FALSE(r.Good());
  EXPECT_FALSE(r.Done());
  EXPECT_EQ(r.bytesMoved, 0u);
  // One halt is cleared, that of the data pipe. The transport then goes on to read the status
  // instead of resetting the device.
  EXPECT_EQ(pipe->GetCounters().clearHalts, halts + 1);
  EXPECT_EQ(bot->Recoveries(), 0u);  // the status wrapper was valid
  // The device's sense says why: the stall is not a bare failure.
  EXPECT_EQ(r.scsiStatus, kStatusCheckCondition);
  EXPECT_EQ(r.SenseKey(), 0x04);
  EXPECT_EQ(r.Asc(), 0x44);
  EXPECT_TRUE(Read(0, in).Done());

  // A stalled write data phase and a stalled status read recover too.
  f = {};
  f.stallData = 1;
  pipe->InjectFaults(f);
  r = Write(0, in);
  EXPECT_FALSE(r.Done());
  EXPECT_EQ(r.SenseKey(), 0x04);
  EXPECT_TRUE(Write(0, in).Done());
  f = {};
  f.stallStatus = 1;
  pipe->InjectFaults(f);
  // The data had already arrived, so the second status read is enough to complete the command.
  EXPECT_TRUE(Read(0, in).Done());  // the transport clears the halt and reads the status again
}

TEST_F(BotTest, UnitAttentionIsSentAgain) {
  std::vector<uint8_t> out(512, 0xA5), in(512);
  target->RaiseUnitAttention();
  const uint64_t before = target->CommandCount();
  ASSERT_TRUE(Write(3, out).Done());  // refused once with 6/29, then carried
  EXPECT_EQ(target->CommandCount(), before + 3);  // the write, its REQUEST SENSE, the write again
  ASSERT_TRUE(Read(3, in).Done());
  EXPECT_EQ(in, out);
  // An attention that never clears ends with its sense after a bounded number of tries.
  target->AddFault(sim::FaultRule::Refuse(0x06, 0x28, 0x00).OnOpcode(0x28));
  auto r = Read(3, in);
  EXPECT_EQ(r.SenseKey(), 0x06);
  EXPECT_EQ(r.Asc(), 0x28);
}

TEST(SendScsiCommand, UnitAttentionIsSentAgainOverPassThrough) {
  TempImage tmp;
  auto medium = sim::Medium::Create(tmp.dir + "/ua.img", 64);
  auto target = std::make_shared<sim::SimTarget>(medium, sim::GenericScsiModel::Identity{});
  sim::SimTransport t(target, "ua");
  target->RaiseUnitAttention();
  // INQUIRY does not report it; the next command meets it once and is sent again.
  std::vector<uint8_t> inquiry(36), sector(512);
  EXPECT_TRUE(t.Execute(MakeCommand(Cdb{0x12, 0, 0, 0, 36}, inquiry, DataDirection::In)).Done());
  FakeClock clock;
  auto r = SendScsiCommand(t, MakeCommand(Cdb{0x28, 0, 0, 0, 0, 1, 0, 0, 1}, sector, DataDirection::In), clock);
  EXPECT_TRUE(r.Done());
  // INQUIRY, the refused read and the read sent again. Unlike on the bulk-only path there is no
  // REQUEST SENSE, as pass-through delivers the sense with the status.
  EXPECT_EQ(target->CommandCount(), 3u);
  // A unit attention is sent again at once, without the pause that an absent device gets.
  EXPECT_EQ(clock.sleeps, 0);
  // Without the retry the first command would have been refused with 6/29/00.
  target->RaiseUnitAttention();
  // Execute makes a single attempt, so the attention comes through to the caller.
  r = t.Execute(MakeCommand(Cdb{0x00}, {}, DataDirection::None));
  EXPECT_EQ(r.SenseKey(), 0x06);
  EXPECT_EQ(r.Asc(), 0x29);
}

TEST_F(BotTest, FailedCommandWrapperHasNoFurtherPhase) {
  sim::BotFaults f;
  f.stallCommand = 1;
  pipe->InjectFaults(f);
  std::vector<uint8_t> in(512);
  auto r = Read(0, in);
  EXPECT_FALSE(r.carried);
  EXPECT_EQ(r.error, TransportError::Stall);
  EXPECT_EQ(bot->Recoveries(), 1u);
  // The stall hit the command wrapper itself, so the target did not see a command. The transport
  // recovers once and reports Stall without trying a data or status phase.
  EXPECT_EQ(target->CommandCount(), 0u);
  EXPECT_TRUE(Read(0, in).Done());
}

TEST_F(BotTest, ShortAndGone) {
  target->AddFault(sim::FaultRule::ShortTransfer(100).OnOpcode(0x28).Times(1));
  std::vector<uint8_t> in(1024);
  auto r = Read(0, in);
  EXPECT_TRUE(r.carried);
  // A short read is no transport failure: 100 of 1024 bytes arrive and the command is carried, but
  // only Done tells the caller that data is missing.
  EXPECT_EQ(r.bytesMoved, 100u);
  EXPECT_FALSE(r.Done());
  target->AddFault(sim::FaultRule::Unplug().Times(1));
  r = Read(0, in);
  EXPECT_FALSE(r.carried);
  EXPECT_EQ(r.error, TransportError::DeviceGone);
}

}  // namespace
}  // namespace kestrum::device
