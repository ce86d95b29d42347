/*
 * Vendor command blocks for the simulated controller are checked here against the tables of
 * sub-operations and registers, next to the descrambling and checksum helpers. CheckCommand first
 * finds the table row that fits the block's form, then tests the reserved bytes, the fixed data
 * phases and finally the rules of the single code. The first test that fails ends the check and
 * gives the reason. Nothing here keeps state between calls.
 */
#include "sim/controller/command_table.h"

#include <string_view>

namespace kestrum::sim::ctl {

// XORs the data with a byte stream derived from the key alone, so the same call both scrambles and
// descrambles. The stream depends on the position, so decoding must start at the first byte that
// was scrambled.
void Descramble(uint8_t* out, const uint8_t* in, std::size_t n, uint16_t key) {
  uint16_t state = key;
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t fb = static_cast<uint16_t>((state ^ (state >> 1)) & kFeedbackMask);
    state = static_cast<uint16_t>((state >> 8) | (fb << 7));
    out[i] = static_cast<uint8_t>(in[i] ^ (fb & 0xFF));
  }
}

// Folds the big-endian words in front of the checksum field, rotating right by 8 bits before each
// XOR and once more at the end. Two words A and B give ror8(ror8(A) ^ B), so their order matters;
// ror8 turns 0x00000001 into 0x01000000.
uint32_t BlockChecksum(std::span<const uint8_t, block::kBytes> b) {
  const auto ror8 = [](uint32_t v) { return (v >> 8) | (v << 24); };
  uint32_t c = Be32(&b[0]);
  for (std::size_t at = 4; at < block::kChecksum; at += 4) c = ror8(c) ^ Be32(&b[at]);
  return ror8(c);
}

namespace {

// A null name takes the first row with the code. Names are compared as text, so renaming a row in
// the table without changing FormOf turns its commands into "no such form".
const SubOpRow* Row(uint8_t code, const char* name) {
  for (const SubOpRow& r : kSubOps)
    if (r.code == code && (!name || std::string_view(r.name) == name)) return &r;
  return nullptr;
}

// The form a block has, from the bytes that tell the forms of one code apart.
const SubOpRow* FormOf(const Cdb& c) {
  switch (c[15]) {
    case kInfo:
      if (c[1] == 1) return Row(kInfo, "flash ID");
      if (Be16(&c[3]) == kInfoDetectArg) return Row(kInfo, "controller info (detect)");
      if (Be16(&c[3]) == kInfoKeyArg) return Row(kInfo, "controller info (key)");
      return nullptr;
    case kSectors:
      return Be32(&c[2]) == kPasswordLba ? Row(kSectors, "password sector") : Row(kSectors, "sectors");
    default:
      return Row(c[15], nullptr);
  }
}

const RegRow* RegisterAt(uint16_t address, int family, bool write) {
  for (const RegRow& r : kRegs) {
    // Read-only rows are skipped rather than ending the search, so a writable row at the same
    // address is still found. Address 0 means the family lacks the block and never matches.
    if (write && r.writeLength == 0) continue;
    const uint16_t a = AddressOf(r.block, family);
    if (a != 0 && a == address) return &r;
  }
  return nullptr;
}

bool Phased(DataDirection dir, std::size_t length, DataDirection want, std::size_t wantLength) {
  // With nothing to transfer, an Out direction of length 0 passes as well as None; only In is
  // refused.
  if (wantLength == 0) return length == 0 && dir != DataDirection::In;
  return dir == want && length == wantLength;
}

}  // namespace

Checked CheckCommand(int family, const Cdb& c, DataDirection dir, std::size_t length, uint32_t sectorSize) {
  using D = DataDirection;
  Checked k;
  k.row = FormOf(c);
  if (!k.row) {
    k.why = "no such form";
    return k;
  }
  // Byte 15 holds the code itself, so only bytes 1 to 14 are tested. A byte the row does not list
  // as an operand must be zero.
  for (std::size_t i = 1; i < 15; ++i)
    if (!k.row->operand[i] && c[i] != 0) {
      k.why = "reserved byte not zero";
      return k;
    }
  const auto fail = [&](const char* why) {
    k.why = why;
    return k;
  };
  switch (k.row->phase) {
    case Phase::None:
      if (!Phased(dir, length, D::None, 0)) return fail("data phase where none belongs");
      break;
    case Phase::InFixed:
      if (!Phased(dir, length, D::In, k.row->length)) return fail("data phase of the wrong length or direction");
      break;
    case Phase::OutFixed:
      if (!Phased(dir, length, D::Out, k.row->length)) return fail("data phase of the wrong length or direction");
      break;
    default:
      break;
  }
  switch (c[15]) {
    case kInfo:
      if (c[1] == 1 && Be16(&c[11]) != kFlashIdWord) return fail("flash-ID word");
      break;
    case kWriteBlock: {
      k.reg = RegisterAt(Be16(&c[3]), family, true);
      if (!k.reg) return fail("no writable register block there");
      // The block states the exact payload length, while the data phase must have the Round512
      // size of it.
      if (Be16(&c[5]) != k.reg->writeLength) return fail("payload length");
      if (!Phased(dir, length, D::Out, Round512(k.reg->writeLength))) return fail("data phase of the wrong length or direction");
      break;
    }
    case kSectors: {
      if (c[14] > 1) return fail("read/write byte");
      const bool write = c[14] == 1;
      const uint32_t count = Be16(&c[7]);
      const bool password = Be32(&c[2]) == kPasswordLba;
      if (password ? count != 1 : count == 0) return fail("sector count");
      // The password sector is one 512-byte block whatever the medium's sector size. Otherwise 8
      // sectors of 4096 bytes need exactly 32768 bytes.
      const std::size_t want = password ? 512 : std::size_t{count} * sectorSize;
      if (!Phased(dir, length, write ? D::Out : D::In, want)) return fail("data phase of the wrong length or direction");
      break;
    }
    case kReadRegs: {
      k.reg = RegisterAt(Be16(&c[1]), family, false);
      if (!k.reg) return fail("no register block there");
      const uint16_t count = Be16(&c[5]);
      // A zero in counts[1] means the register has no second permitted count. The data length is
      // checked against readLength, not against this count.
      if (count != k.reg->counts[0] && (k.reg->counts[1] == 0 || count != k.reg->counts[1])) return fail("count");
      if (!Phased(dir, length, D::In, k.reg->readLength)) return fail("data phase of the wrong length or direction");
      break;
    }
    case kDownload: {
      const uint16_t n = Be16(&c[5]);
      // Family 0 accepts the command only with length 0 and no data; the others need 1 to kMaxCode
      // bytes.
      if (family == 0) {
        if (n != 0 || !Phased(dir, length, D::None, 0)) return fail("code on a controller without code");
      } else {
        if (n == 0 || n > kMaxCode) return fail("code length");
        if (!Phased(dir, length, D::Out, Round512(n))) return fail("data phase of the wrong length or direction");
      }
      break;
    }
    case kProtect:
      if (c[1] > 3 || c[2] > 1) return fail("LUN or state");
      break;
    case kSetLed:
      if (c[1] < kLedMin || c[1] > kLedMax) return fail("LED setting");
      break;
    default:
      break;
  }
  k.ok = true;
  return k;
}

}  // namespace kestrum::sim::ctl
