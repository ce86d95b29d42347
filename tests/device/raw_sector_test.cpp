/*
 * Checks the raw sector functions by the commands they send and by what ends up on a simulated
 * medium. A Recorder notes each command and passes it to a transport over the simulated target,
 * unless the test's hook answers in its place; the after callback can alter what came back. The
 * medium is also read directly, past the recorder, to see what was really stored. FakeClock
 * supplies the time, so retries and their pauses take no real time.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "device/raw_sector.h"
#include "sim/bulk_pipe.h"
#include "sim/sector_model.h"
#include "sim/target.h"
#include "tests/support/temp_dir.h"

namespace kestrum::device {
namespace {

using sim::SectorModel;

struct Sent {
  uint32_t lba;
  uint16_t count;
  bool write;
};

// Wraps a transport, records the sector commands and lets a test tamper with results.
class Recorder : public Transport {
 public:
  explicit Recorder(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  CommandResult Execute(const Command& c) override {
    // The sector address is stored high byte first in bytes 2 to 5 and the count in bytes 7 and 8,
    // so 128 sectors arrive as 00 80. Byte 14 is 1 for a write.
    const uint32_t lba = (uint32_t{c.cdb[2]} << 24) | (uint32_t{c.cdb[3]} << 16) | (uint32_t{c.cdb[4]} << 8) | c.cdb[5];
    // Noted before the hook runs, so commands the hook answers count too, and the number given to
    // both callbacks starts at 1 for the first command.
    sent.push_back({lba, static_cast<uint16_t>((c.cdb[7] << 8) | c.cdb[8]), c.cdb[14] == 1});
    if (hook) {
      if (auto r = hook(c, sent.size())) return *r;
    }
    CommandResult r = inner_->Execute(c);
    if (after) after(c, sent.size(), r);
    return r;
  }
  TransportKind Kind() const override { return TransportKind::PassThrough; }
  // The wrapped transport's limit still counts when it is the smaller one, which the 32 KiB test
  // depends on.
  uint32_t MaxTransferBytes() const override { return std::min(limit, inner_->MaxTransferBytes()); }
  std::string Name() const override { return "recorder"; }
  uint32_t limit = 1u << 20;
  std::vector<Sent> sent;
  std::function<std::optional<CommandResult>(const Command&, std::size_t)> hook;
  std::function<void(const Command&, std::size_t, CommandResult&)> after;

 private:
  std::unique_ptr<Transport> inner_;
};

class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now; }
  // Moves the clock on instead of waiting, so pauses between tries still count towards time
  // limits.
  void Sleep(std::chrono::milliseconds ms) override { now += ms; }
  std::chrono::steady_clock::time_point now{};
};

class RawSectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    medium = sim::Medium::Create(tmp.Path() + "/raw.img", 8192);
    target = std::make_shared<sim::SimTarget>(medium, sim::GenericScsiModel::Identity{});
    target->AddModel(std::make_shared<SectorModel>(medium));
    rec = std::make_unique<Recorder>(std::make_unique<sim::SimTransport>(target, "raw"));
  }
  static std::vector<uint8_t> Image(std::size_t bytes) {
    std::vector<uint8_t> v(bytes);
    // The byte depends on i * 131 modulo 2048, so the pattern repeats every four sectors of 512
    // bytes while neighbouring sectors differ.
    for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>((i * 131) >> 3);
    return v;
  }
  std::vector<uint8_t> OnDevice(uint32_t lba, std::size_t bytes) {
    std::vector<uint8_t> v(bytes);
    EXPECT_TRUE(medium->Read(lba, v));
    return v;
  }
  kestrum::testing::TempDir tmp;
  std::shared_ptr<sim::Medium> medium;
  std::shared_ptr<sim::SimTarget> target;
  std::unique_ptr<Recorder> rec;
  FakeClock clock;
};

TEST_F(RawSectorTest, PiecesFollowASmallerTransportLimit) {
  // usb-storage takes only 32 KiB in one command on some drives: a bulk-only transport of that limit.
  Recorder bot(std::make_unique<BotTransport>(std::make_unique<sim::SimBulkPipe>(target), BotEndpoints{}, "bot",
                                              32 * 1024));
  auto image = Image(1 << 20);
  ASSERT_TRUE(WriteImageVerified(bot, image, 63, clock));
  EXPECT_EQ(OnDevice(0, image.size()), image);
  uint32_t largest = 0;
  for (const auto& s : bot.sent) largest = std::max<uint32_t>(largest, s.count);
  // 32 KiB are 64 sectors of 512 bytes, and the 1 MiB image makes 32 such pieces: 4 + 3 * 32 = 100
  // commands.
  EXPECT_EQ(largest, 64u);
  EXPECT_EQ(bot.sent.size(), 4u + 3u * 32u);  // boot sector zeroed and written; 32 pieces written, read, verified
}

TEST_F(RawSectorTest, MebibyteImageTakesFiftyTwoCommandsInOrder) {
  auto image = Image(1 << 20);
  // The image must come back unchanged, so a copy is kept to compare with.
  const auto original = image;
  ASSERT_TRUE(WriteImageVerified(*rec, image, 63, clock));
  EXPECT_EQ(image, original);
  EXPECT_EQ(OnDevice(0, image.size()), original);
  // Pieces are 128 sectors, so 1 MiB makes 16. Commands 0 and 1 write and read back the zeroed
  // boot sector, 2 to 33 write and read back each piece in turn, 34 to 49 read all pieces again,
  // and 50 and 51 write and read back the real boot sector.
  ASSERT_EQ(rec->sent.size(), 52u);
  EXPECT_TRUE(rec->sent[0].write);
  EXPECT_EQ(rec->sent[0].lba, 63u);
  EXPECT_EQ(rec->sent[0].count, 1);
  EXPECT_FALSE(rec->sent[1].write);
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(rec->sent[2 + 2 * i].write);
    EXPECT_EQ(rec->sent[2 + 2 * i].lba, 128u * i);
    EXPECT_EQ(rec->sent[2 + 2 * i].count, 128);
    EXPECT_FALSE(rec->sent[3 + 2 * i].write);
    EXPECT_FALSE(rec->sent[34 + i].write);
    EXPECT_EQ(rec->sent[34 + i].lba, 128u * i);
  }
  // Sector 63 also lies inside the first piece. Its real contents go out only here, after all
  // pieces have been verified, so an interrupted run leaves no valid boot sector.
  EXPECT_TRUE(rec->sent[50].write);
  EXPECT_EQ(rec->sent[50].lba, 63u);
  EXPECT_FALSE(rec->sent[51].write);
}

TEST_F(RawSectorTest, DifferingLastByteFailsAndBootSectorStaysZero) {
  auto image = Image(256 * 1024);
  const auto original = image;
  // The read-back of the second piece loses its last byte.
  rec->after = [](const Command& c, std::size_t n, CommandResult&) {
    // Commands 1 and 2 handle the boot sector, 3 and 4 the first piece, 5 and 6 the second; the
    // sixth is therefore its read-back. The run must end there, with two of the four pieces never
    // sent.
    if (n == 6 && c.direction == DataDirection::In) c.data.back() ^= 1;
  };
  EXPECT_FALSE(WriteImageVerified(*rec, image, 0, clock));
  EXPECT_EQ(image, original);
  EXPECT_EQ(OnDevice(0, 512), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(rec->sent.size(), 6u);
}

TEST_F(RawSectorTest, ReadThatClaimsDataButMovesNoneFails) {
  auto image = std::vector<uint8_t>(128 * 1024, 0);  // zeros: stale zeros must not pass
  rec->hook = [](const Command& c, std::size_t) -> std::optional<CommandResult> {
    if (c.direction != DataDirection::In) return std::nullopt;
    CommandResult r;
    // The result looks complete, carried and with all bytes moved, while c.data is left as it was.
    // Only the buffer's contents can show that nothing arrived.
    r.carried = true;
    r.requested = r.bytesMoved = static_cast<uint32_t>(c.data.size());
    return r;
  };
  EXPECT_FALSE(WriteImageVerified(*rec, image, 0, clock));
}

TEST_F(RawSectorTest, ShortOrRefusedSectorCommandIsNotDone) {
  // Moves 512 of the 4096 bytes asked for, on each command with opcode 0xF1.
  target->AddFault(sim::FaultRule::ShortTransfer(512).When([](const Cdb& c) { return c[0] == 0xF1; }));
  std::vector<uint8_t> buf(4096);
  EXPECT_FALSE(ReadSectorsCmd(*rec, 0, 8, buf, clock));
  EXPECT_EQ(rec->sent.size(), 10u);  // every try failed
  target->ClearFaults();
  EXPECT_TRUE(ReadSectorsCmd(*rec, 0, 8, buf, clock));
  // Eight sectors need 4096 bytes, so a span of 100 is refused.
  EXPECT_FALSE(ReadSectorsCmd(*rec, 0, 8, std::span(buf).first(100), clock));  // buffer of the wrong size
}

// Three refusals before any command is sent: 1000 bytes are not whole sectors, boot sector 128
// lies just past a 64 KiB image of sectors 0 to 127, and an empty image has nothing to write.
TEST_F(RawSectorTest, BadArgumentsWriteNothing) {
  auto odd = Image(1000);
  EXPECT_FALSE(WriteImageVerified(*rec, odd, 0, clock));
  auto image = Image(64 * 1024);
  EXPECT_FALSE(WriteImageVerified(*rec, image, 128, clock));
  std::vector<uint8_t> none;
  EXPECT_FALSE(WriteImageVerified(*rec, none, 0, clock));
  EXPECT_TRUE(rec->sent.empty());
}

TEST_F(RawSectorTest, TimeoutRetriedOnlyWithinFiveSeconds) {
  // Each try times out after 2 s: tries at 0, 2.1 and 4.2 s; after the third 6.2 s have passed.
  rec->hook = [this](const Command&, std::size_t) -> std::optional<CommandResult> {
    clock.now += std::chrono::seconds(2);
    CommandResult r;
    r.error = TransportError::Timeout;
    return r;
  };
  std::vector<uint8_t> buf(512);
  EXPECT_FALSE(ReadSectorsCmd(*rec, 0, 1, buf, clock));
  EXPECT_EQ(rec->sent.size(), 3u);

  // Another failure in between restarts the window; ten tries at most.
  rec->sent.clear();
  rec->hook = [this](const Command&, std::size_t n) -> std::optional<CommandResult> {
    clock.now += std::chrono::seconds(2);
    CommandResult r;
    // Odd tries end in a transient error and even ones in a timeout, so no two timeouts follow
    // each other. All ten tries run although they take 20 s of clock time.
    r.error = n % 2 ? TransportError::Transient : TransportError::Timeout;
    return r;
  };
  EXPECT_FALSE(ReadSectorsCmd(*rec, 0, 1, buf, clock));
  EXPECT_EQ(rec->sent.size(), 10u);

  // Success on a later try; a device that is gone ends it at once.
  rec->sent.clear();
  rec->hook = [](const Command&, std::size_t n) -> std::optional<CommandResult> {
    // From the fourth try on the hook steps aside and the simulated target answers.
    if (n >= 4) return std::nullopt;
    CommandResult r;
    r.error = TransportError::Transient;
    return r;
  };
  EXPECT_TRUE(ReadSectorsCmd(*rec, 0, 1, buf, clock));
  EXPECT_EQ(rec->sent.size(), 4u);
  rec->sent.clear();
  rec->hook = [](const Command&, std::size_t) -> std::optional<CommandResult> {
    CommandResult r;
    r.error = TransportError::DeviceGone;
    return r;
  };
  EXPECT_FALSE(ReadSectorsCmd(*rec, 0, 1, buf, clock));
  EXPECT_EQ(rec->sent.size(), 1u);
}

}  // namespace
}  // namespace kestrum::device
