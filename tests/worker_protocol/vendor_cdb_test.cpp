/*
 * Pins the worker's command blocks, register addresses and scrambling to literal values, with no
 * drive or emulated controller involved. Each builder's 16 bytes are compared with an array
 * written out by hand, so a change made alike on both sides of the protocol still shows up here.
 * The scrambler is checked first against a known keystream, then by a round trip. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "worker/protocol/cdb.h"

namespace kestrum {
namespace {

using Bytes = std::array<uint8_t, 16>;

// The block is built while the table is initialised; the name serves only to identify the row on
// failure.
struct CdbCase {
  const char* name;
  VendorCdb cdb;
  Bytes expected;
};

// Every command block the worker builds, byte for byte.
TEST(VendorCdb, EverySubOperationMatchesItsLayout) {
  // Byte 0 is the opcode and byte 15 the sub-operation, except in the plain read capacity row.
  // Multi-byte values go high byte first: length 344 is 0x01, 0x58 in bytes 5 and 6. The VID/PID
  // row is the exception, with 0x1234 sent as 0x34, 0x12. Sector commands carry the LBA in bytes 2
  // to 5, the count in bytes 7 and 8, and 1 in byte 14 for a write.
  const CdbCase cases[] = {
      {"controller info, detection", CdbControllerInfo(0x0000),
       {0xF1, 0, 0, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}},
      {"controller info, key", CdbControllerInfo(0x0040),
       {0xF1, 0, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}},
      {"flash id", CdbFlashId(), {0xF1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x13, 0xAE, 0, 0, 0xA0}},
      {"write block 344 at retry", CdbWriteBlock(0x32EC, 344, 0xBEEF),
       {0xF1, 0, 0, 0x32, 0xEC, 0x01, 0x58, 0, 0, 0, 0, 0xBE, 0xEF, 0, 0, 0xA2}},
      {"sector read LBA 1", CdbSectors(1, 1, false),
       {0xF1, 0, 0x00, 0x00, 0x00, 0x01, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xAC}},
      {"sector read LBA 256", CdbSectors(256, 128, false),
       {0xF1, 0, 0x00, 0x00, 0x01, 0x00, 0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0xAC}},
      {"sector write", CdbSectors(0x12345678, 0x0102, true),
       {0xF1, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x01, 0x02, 0, 0, 0, 0, 0, 1, 0xAC}},
      {"password write", CdbPasswordSector(0xA55A, true),
       {0xF1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x01, 0, 0, 0xA5, 0x5A, 0, 1, 0xAC}},
      {"password read", CdbPasswordSector(0x0102, false),
       {0xF1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x01, 0, 0, 0x01, 0x02, 0, 0, 0xAC}},
      {"register read, WP families 0 and 1", CdbReadRegisters(0x3658, 16),
       {0xF1, 0x36, 0x58, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0xB1}},
      {"register read, LUN table family 2", CdbReadRegisters(0x3BAC, 52),
       {0xF1, 0x3B, 0xAC, 0, 0, 0x00, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0xB1}},
      {"code download 6000", CdbDownloadCode(6000),
       {0xF1, 0, 0, 0, 0, 0x17, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0xD0}},
      {"code download Tarn", CdbDownloadCode(0), {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD0}},
      {"VID/PID low byte first", CdbSetVidPid(0x1234, 0xABCD),
       {0xF1, 0x34, 0x12, 0xCD, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD1}},
      {"write protect LUN 1 on", CdbWriteProtect(1, true),
       {0xF1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD2}},
      {"write protect LUN 0 off", CdbWriteProtect(0, false),
       {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD2}},
      {"read parameter block", CdbReadParamBlock(), {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD4}},
      {"write parameter block", CdbWriteParamBlock(), {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD5}},
      {"LED setting 7", CdbSetLed(7), {0xF1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD6}},
      {"session end", CdbEndSession(), {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xDF}},
      {"read capacity", CdbReadCapacity10(), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // A failed EXPECT does not stop the loop, so one run reports every row that differs.
  for (const CdbCase& c : cases) EXPECT_EQ(c.cdb.bytes, c.expected) << c.name;
}

// The samples are chosen across families; write protect, for one, sits at 0x3658 in family 0 and
// 0x3C30 in family 2.
TEST(VendorCdb, RegisterMapsDifferByFamily) {
  EXPECT_EQ(vendor::RegistersForFamily(0).writeProtect, 0x3658);
  EXPECT_EQ(vendor::RegistersForFamily(1).vidPid, 0x3654);
  EXPECT_EQ(vendor::RegistersForFamily(2).writeProtect, 0x3C30);
  EXPECT_EQ(vendor::RegistersForFamily(2).led, 0x3C31);
  EXPECT_EQ(vendor::RegistersForFamily(2).lunTable, 0x3BAC);
  EXPECT_EQ(vendor::RegistersForFamily(2).retryBlock, 0x32EC);
  EXPECT_EQ(vendor::RegistersForFamily(1).partitionInfo[3], 0x3580);
  EXPECT_EQ(vendor::RegistersForFamily(2).partitionInfo[0], 0x3782);
}

// Hand-computed from the register definition: feedback = (s ^ s >> 1) & mask,
// s = s >> 8 | feedback << 7 (16 bits), out = in ^ low byte of feedback.
TEST(ScrambleBuffer, KeystreamMatchesHandComputedVector) {
  // XOR with zero leaves the keystream itself in the output. For the first byte, 0x1234 ^ 0x091A
  // is 0x1B2E, and the mask reduces the low byte 0x2E to 0x26.
  std::array<uint8_t, 8> zeros{};
  std::array<uint8_t, 8> out{};
  vendor::ScrambleBuffer(out, zeros, 0x1234);
  const std::array<uint8_t, 8> expected{0x26, 0x83, 0x42, 0xE1, 0xE1, 0x80, 0x40, 0x60};
  EXPECT_EQ(out, expected);
}

TEST(ScrambleBuffer, TouchesOnlyThePayloadAndUndoesItself) {
  std::array<uint8_t, 40> payload{};
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  std::array<uint8_t, 48> buf{};
  // The buffer is 8 bytes longer than the payload; the filler in that tail reveals a write past
  // the span.
  buf.fill(0xCC);
  vendor::ScrambleBuffer(std::span<uint8_t>(buf.data(), 40), payload, 0x7E21);
  for (std::size_t i = 40; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xCC);
  // A scrambler that merely copied its input would pass the round trip below, so the output must
  // first be shown to differ.
  EXPECT_NE(0, std::memcmp(buf.data(), payload.data(), 40));
  std::array<uint8_t, 40> back{};
  // The same call undoes the scrambling because XOR with an equal keystream cancels out. That
  // requires the same key and a register that starts afresh from it on each call.
  vendor::ScrambleBuffer(back, std::span<const uint8_t>(buf.data(), 40), 0x7E21);
  EXPECT_EQ(back, payload);
}

}  // namespace
}  // namespace kestrum
