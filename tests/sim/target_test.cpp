/*
 * Sends SCSI commands to one simulated drive and checks the replies, with no bus around it. The
 * path runs from a transport to a target, which answers from its command models and from a medium
 * kept in a file. Faults added to the target change the outcome of matching commands, which lets
 * the tests bring about refusals, short transfers, bad sectors, delays and unplugging. The checks
 * keep apart a command that was carried but failed with sense data and one that the transport
 * could not carry at all.
 */
#include "sim/target.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "tests/support/temp_dir.h"

namespace kestrum::sim {
namespace {

using device::Cdb;
using device::Command;
using device::DataDirection;
using device::MakeCommand;

using kestrum::testing::TempDir;

// Builds a 10-byte READ (0x28) or WRITE (0x2A) with the address in bytes 2 to 5 and the block
// count in bytes 7 and 8, high byte first. For example, address 4095 gives 0, 0, 0x0F, 0xFF.
Cdb Rw10(uint8_t op, uint32_t lba, uint16_t count) {
  Cdb c{};
  c[0] = op;
  c[2] = uint8_t(lba >> 24); c[3] = uint8_t(lba >> 16); c[4] = uint8_t(lba >> 8); c[5] = uint8_t(lba);
  c[7] = uint8_t(count >> 8); c[8] = uint8_t(count);
  return c;
}

class SimTargetTest : public ::testing::Test {
 protected:
  // Done here and not in a constructor, because ASSERT_TRUE needs a function that returns void.
  // Each test gets a fresh medium of 4096 sectors.
  void SetUp() override {
    medium = Medium::Create(dir.File("drive.img"), 4096);
    ASSERT_TRUE(medium);
    target = std::make_shared<SimTarget>(medium, GenericScsiModel::Identity{});
    transport = std::make_unique<SimTransport>(target, "sim0");
  }
  // One call is one command, with no retry in between. The tests that count commands with After()
  // and Times() depend on that.
  device::CommandResult Run(const Cdb& cdb, std::span<uint8_t> data, DataDirection direction) {
    return transport->Execute(MakeCommand(cdb, data, direction));
  }
  TempDir dir;
  std::shared_ptr<Medium> medium;
  std::shared_ptr<SimTarget> target;
  std::unique_ptr<SimTransport> transport;
};

TEST_F(SimTargetTest, MediumIsSparse) {
  struct stat st {};
  ASSERT_EQ(::stat(medium->Path().c_str(), &st), 0);
  // The file has its full length of 2 MiB, yet takes up little disk space. st_blocks counts units
  // of 512 bytes.
  EXPECT_EQ(st.st_size, 4096 * 512);
  EXPECT_LT(st.st_blocks * 512, 64 * 1024);
}

TEST_F(SimTargetTest, InquiryAndCapacity) {
  std::vector<uint8_t> buf(96, 0xEE);
  Cdb inq{0x12, 0, 0, 0, 96};
  auto r = Run(inq, buf, DataDirection::In);
  ASSERT_TRUE(r.Good());
  EXPECT_EQ(r.bytesMoved, 36u);  // short of the allocation: the caller sees it
  EXPECT_FALSE(r.Done());
  // The vendor field is 8 bytes wide and padded with spaces. Bit 7 of byte 1, checked next, marks
  // the medium as removable.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[8]), 8), "Kestrum ");
  EXPECT_EQ(buf[1], 0x80);

  std::vector<uint8_t> cap(8);
  r = Run(Cdb{0x25}, cap, DataDirection::In);
  ASSERT_TRUE(r.Done());
  // READ CAPACITY returns the address of the last sector, not the count, so 4096 sectors read as
  // 4095.
  EXPECT_EQ((cap[0] << 24) | (cap[1] << 16) | (cap[2] << 8) | cap[3], 4095);
  EXPECT_EQ((cap[6] << 8) | cap[7], 512);

  std::vector<uint8_t> cap16(32);
  // READ CAPACITY(16) is opcode 0x9E with service action 0x10. Byte 13 is the low byte of the
  // allocation length, and the reply starts with an 8-byte address.
  Cdb rc16{0x9E, 0x10};
  rc16[13] = 32;
  r = Run(rc16, cap16, DataDirection::In);
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(cap16[7], 0xFF);  // 4095 = 0x0FFF
  EXPECT_EQ(cap16[6], 0x0F);
}

TEST_F(SimTargetTest, WriteThenReadBothSizes) {
  std::vector<uint8_t> out(1024), in(1024);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + 1);
  ASSERT_TRUE(Run(Rw10(0x2A, 100, 2), out, DataDirection::Out).Done());
  // READ(16) has its address in bytes 2 to 9 and its count in bytes 10 to 13. It must return what
  // the 10-byte write stored.
  Cdb r16{0x88};
  r16[9] = 100;
  r16[13] = 2;
  auto r = Run(r16, in, DataDirection::In);
  ASSERT_TRUE(r.Done());
  EXPECT_EQ(in, out);
}

TEST_F(SimTargetTest, ErrorsAreChecksWithSense) {
  std::vector<uint8_t> buf(1024);
  struct Case { Cdb cdb; DataDirection dir; uint8_t key, asc; };
  // The order matters at the end: the unknown opcode has to stay last, because the REQUEST SENSE
  // check below expects its code 0x20. The second case needs 1536 bytes but has a buffer of 1024.
  const Case cases[] = {
      {Rw10(0x28, 4095, 2), DataDirection::In, 0x05, 0x21},   // runs past the end
      {Rw10(0x28, 0, 3), DataDirection::In, 0x05, 0x24},      // buffer smaller than the count
      {Rw10(0x2A, 0, 1), DataDirection::In, 0x05, 0x24},      // wrong direction
      {Cdb{0x5A}, DataDirection::In, 0x05, 0x20},             // unknown opcode
  };
  for (const auto& c : cases) {
    auto r = Run(c.cdb, buf, c.dir);
    // The command did reach the drive; the failure is in the SCSI status and the sense data, not
    // in the transport.
    EXPECT_TRUE(r.carried);
    EXPECT_EQ(r.scsiStatus, device::kStatusCheckCondition);
    EXPECT_EQ(r.SenseKey(), c.key);
    EXPECT_EQ(r.Asc(), c.asc);
    EXPECT_FALSE(r.Good());
  }
  // REQUEST SENSE returns the last failure's sense once.
  std::vector<uint8_t> sense(18);
  ASSERT_TRUE(Run(Cdb{0x03, 0, 0, 0, 18}, sense, DataDirection::In).Done());
  EXPECT_EQ(sense[2], 0x05);
  EXPECT_EQ(sense[12], 0x20);
}

TEST_F(SimTargetTest, FakeCapacityFailsOrWraps) {
  // The drive now claims 8192 sectors while the medium still holds 4096.
  target->Generic().SetReportedSectors(8192);
  std::vector<uint8_t> cap(8);
  ASSERT_TRUE(Run(Cdb{0x25}, cap, DataDirection::In).Done());
  EXPECT_EQ((cap[2] << 8) | cap[3], 8191);
  // Two sectors across the real end: the first moves, the second fails.
  std::vector<uint8_t> buf(1024, 0xAB);
  auto r = Run(Rw10(0x2A, 4095, 2), buf, DataDirection::Out);
  EXPECT_EQ(r.SenseKey(), 0x03);
  EXPECT_EQ(r.bytesMoved, 512u);
  // Address 8192 lies beyond even the claimed end, so it is refused as out of range (0x21), not as
  // a medium error.
  EXPECT_EQ(Run(Rw10(0x28, 8192, 1), std::span(buf).first(512), DataDirection::In).Asc(), 0x21);
  // Wrapping: sector 4096 is sector 0 again.
  target->Generic().SetReportedSectors(8192, true);
  ASSERT_TRUE(Run(Rw10(0x2A, 4095, 2), buf, DataDirection::Out).Done());
  std::vector<uint8_t> first(512);
  // Reads the medium directly, past the target, to show that the wrapped write really landed in
  // sector 0.
  ASSERT_TRUE(medium->Read(0, first));
  EXPECT_EQ(first, std::vector<uint8_t>(512, 0xAB));
}

// A model in front sees the commands first and passes on what it does not know.
class VendorEcho : public CommandModel {
 public:
  // Returning nullopt passes the command on to the next model. For its own opcode it fills the
  // buffer with CDB byte 15 and reports the full length, without which the result would not be
  // Done.
  std::optional<TargetReply> Execute(const TargetCommand& c) override {
    if (c.cdb[0] != 0xF1) return std::nullopt;
    ++seen;
    for (auto& b : c.data) b = c.cdb[15];
    return TargetReply::Good(static_cast<uint32_t>(c.data.size()));
  }
  int seen = 0;
};

TEST_F(SimTargetTest, ChainedModelTakesVendorCommands) {
  auto vendor = std::make_shared<VendorEcho>();
  target->AddModel(vendor);
  std::vector<uint8_t> buf(4);
  Cdb v{0xF1};
  v[15] = 0xA0;
  ASSERT_TRUE(Run(v, buf, DataDirection::In).Done());
  EXPECT_EQ(buf[3], 0xA0);
  // TEST UNIT READY is not the vendor model's opcode, so it is answered behind it and the count
  // stays at 1.
  EXPECT_TRUE(Run(Cdb{0x00}, {}, DataDirection::None).Done());
  EXPECT_EQ(vendor->seen, 1);
}

TEST_F(SimTargetTest, Faults) {
  std::vector<uint8_t> buf(8 * 512, 0x11);
  ASSERT_TRUE(Run(Rw10(0x2A, 0, 8), buf, DataDirection::Out).Done());

  // Refused once, after one good command.
  target->AddFault(FaultRule::Refuse(0x02, 0x3A).OnOpcode(0x00).After(1).Times(1));
  EXPECT_TRUE(Run(Cdb{0x00}, {}, DataDirection::None).Good());
  auto r = Run(Cdb{0x00}, {}, DataDirection::None);
  EXPECT_TRUE(r.carried);
  EXPECT_EQ(r.SenseKey(), 0x02);
  EXPECT_EQ(r.Asc(), 0x3A);
  EXPECT_TRUE(Run(Cdb{0x00}, {}, DataDirection::None).Good());

  // Short transfer: good status, fewer bytes, never Done.
  target->AddFault(FaultRule::ShortTransfer(1000).OnOpcode(0x28).Times(1));
  r = Run(Rw10(0x28, 0, 8), buf, DataDirection::In);
  EXPECT_TRUE(r.Good());
  EXPECT_EQ(r.bytesMoved, 1000u);
  EXPECT_FALSE(r.Done());

  // Bad sector 5: a read of 0..7 moves sectors 0..4 and fails with a medium error.
  target->AddFault(FaultRule::BadSector(5));
  // Cleared so that the 0x11 found in the last byte of sector 4 must come from this read and not
  // from earlier contents.
  std::fill(buf.begin(), buf.end(), 0);
  r = Run(Rw10(0x28, 0, 8), buf, DataDirection::In);
  EXPECT_EQ(r.scsiStatus, device::kStatusCheckCondition);
  EXPECT_EQ(r.SenseKey(), 0x03);
  EXPECT_EQ(r.bytesMoved, 5u * 512);
  EXPECT_EQ(buf[5 * 512 - 1], 0x11);
  // Sectors 6 and 7 do not touch the bad one, so the read succeeds with the fault still set.
  EXPECT_TRUE(Run(Rw10(0x28, 6, 2), std::span(buf).first(1024), DataDirection::In).Done());
  target->ClearFaults();
  EXPECT_TRUE(Run(Rw10(0x28, 0, 8), buf, DataDirection::In).Done());
}

TEST_F(SimTargetTest, UnplugMidCommandCallsHandlerAndStaysGone) {
  int calls = 0;
  target->SetUnplugHandler([&] { ++calls; });
  target->AddFault(FaultRule::Unplug().OnOpcode(0x28).Times(1));
  std::vector<uint8_t> buf(512);
  auto r = Run(Rw10(0x28, 0, 1), buf, DataDirection::In);
  EXPECT_FALSE(r.carried);
  EXPECT_EQ(r.error, device::TransportError::DeviceGone);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(target->Present());
  // This opcode does not match the fault, so the error comes from the target being gone. It stays
  // gone until Replug().
  EXPECT_EQ(Run(Cdb{0x00}, {}, DataDirection::None).error, device::TransportError::DeviceGone);
  target->Replug();
  EXPECT_TRUE(Run(Cdb{0x00}, {}, DataDirection::None).Good());
}

TEST_F(SimTargetTest, LatencyAndSilence) {
  target->AddFault(FaultRule::Latency(std::chrono::milliseconds(30)).Times(1));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Run(Cdb{0x00}, {}, DataDirection::None).Good());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  target->AddFault(FaultRule::NoResponse().Times(1));
  auto r = Run(Cdb{0x00}, {}, DataDirection::None);
  EXPECT_FALSE(r.carried);
  EXPECT_EQ(r.error, device::TransportError::Timeout);
}

// A drive pulled while a slow command is in flight: the command ends with the connection, as a
// host controller aborts what is outstanding on a disconnect, rather than at its latency's end.
TEST_F(SimTargetTest, ASlowCommandEndsWhenTheDriveIsPulled) {
  // Both rounds stall a command for two minutes and cut it short: once by pulling the drive, which
  // gives DeviceGone, and once by losing the connection, which gives NotConnected. Replug() brings
  // back the drive that the first round pulled.
  for (bool pull : {true, false}) {
    SCOPED_TRACE(pull ? "pulled" : "connection lost");
    target->Replug();
    target->SetTeardown(std::chrono::milliseconds(pull ? 0 : 200));
    target->AddFault(FaultRule::Latency(std::chrono::seconds(120)).Times(1));
    // The count is read before the thread starts, and the loop below waits for it to change, so
    // the drive is pulled only once the command has reached the target.
    const uint64_t before = target->CommandCount();
    device::CommandResult r;
    std::thread host([&] { r = Run(Cdb{0x00}, {}, DataDirection::None); });
    while (target->CommandCount() == before) std::this_thread::yield();
    if (pull) target->Unplug();
    else target->LoseConnection(std::chrono::milliseconds(200));
    // The result is written by the other thread, so it may be read only after the join.
    host.join();
    EXPECT_FALSE(r.carried);
    EXPECT_EQ(r.error, pull ? device::TransportError::DeviceGone : device::TransportError::NotConnected);
  }
}

TEST_F(SimTargetTest, ConcurrentFaultChangesWhileCommandsRun) {
  std::atomic<bool> stop{false};
  std::thread host([&] {
    std::vector<uint8_t> buf(512);
    while (!stop.load()) Run(Rw10(0x28, 1, 1), buf, DataDirection::In);
  });
  while (target->CommandCount() == 0) std::this_thread::yield();
  // Rules come and go while the other thread reads. A read may or may not meet a refusal, so its
  // result is ignored.
  for (int i = 0; i < 200; ++i) {
    target->AddFault(FaultRule::Refuse().Times(1));
    target->ClearFaults();
  }
  stop.store(true);
  host.join();
  std::vector<uint8_t> buf(512);
  // The last round ended with ClearFaults(), so no rule may be left over and the read must
  // succeed.
  EXPECT_TRUE(Run(Rw10(0x28, 1, 1), buf, DataDirection::In).Done());
}

}  // namespace
}  // namespace kestrum::sim
