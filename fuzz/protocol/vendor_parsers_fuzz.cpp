// Random drive answers for the identification, LUN-table and parameter-block parsers, and for
// whole vendor sequences over a transport whose every answer comes from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "worker/protocol/param_block.h"
#include "worker/protocol/vendor.h"

namespace {

using namespace kestrum;

// A cursor over the fuzz input that hands out zeros once the bytes run out, so callers need no end
// check and still get defined data.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  uint8_t Byte() { return n_ ? (--n_, *p_++) : 0; }
  void Fill(std::span<uint8_t> out) {
    const std::size_t k = std::min(out.size(), n_);
    if (out.empty()) return;   // an empty span may have no address at all
    if (k != 0) std::memcpy(out.data(), p_, k);
    std::memset(out.data() + k, 0, out.size() - k);
    p_ += k;
    n_ -= k;
  }
  // The length byte is reduced to 0..max: with max 6, a byte of 9 asks for 2 characters. Text
  // stops early when the input ends rather than being padded with zeros.
  std::string Text(std::size_t max) {
    std::string s;
    const std::size_t len = Byte() % (max + 1);
    for (std::size_t i = 0; i < len && n_; ++i) s.push_back(static_cast<char>(Byte()));
    return s;
  }
  bool Empty() const { return n_ == 0; }

 private:
  const uint8_t* p_;
  std::size_t n_;
};

// Answers each command from the input: a flags byte (carried, status, short), then the data.
class FuzzTransport : public device::Transport {
 public:
  explicit FuzzTransport(Input& in) : in_(in) {}
  device::CommandResult Execute(const device::Command& c) override {
    device::CommandResult r;
    const uint8_t flags = in_.Byte();
    r.requested = static_cast<uint32_t>(c.data.size());
    // The bit is inverted so that an exhausted input, whose flags read as 0, gives a carried
    // command with good status, full length and zeroed data.
    r.carried = (flags & 1) == 0;
    if (!r.carried) {
      r.error = device::TransportError::DeviceGone;
      return r;
    }
    r.scsiStatus = (flags & 2) ? device::kStatusCheckCondition : device::kStatusGood;
    // Sense bytes are drawn from the input only for a check condition; with good status the next
    // bytes go to the length and data.
    if (r.scsiStatus) {
      r.senseLength = 18;
      in_.Fill(std::span<uint8_t>(r.sense.data(), 18));
    }
    // The modulo keeps a short count within 0..requested. One input byte supplies it, so a short
    // answer reports at most 255 bytes, while the data span below is still filled completely.
    r.bytesMoved = (flags & 4) ? in_.Byte() % (r.requested + 1) : r.requested;
    if (c.direction == device::DataDirection::In) in_.Fill(c.data);
    return r;
  }
  device::TransportKind Kind() const override { return device::TransportKind::BulkOnly; }
  uint32_t MaxTransferBytes() const override { return 1u << 20; }
  std::string Name() const override { return "fuzz"; }

 private:
  Input& in_;
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A patch may change only the variable region and the header's length bytes.
void CheckPatchStayedInside(const ParamBlock& before, const ParamBlock& after) {
  // Compares byte by byte outside the permitted places. The region is half-open: the byte at
  // kVariableEnd must already be unchanged.
  for (std::size_t i = 0; i < ParamBlock::kSize; ++i) {
    if (i >= ParamBlock::kVariableStart && i < ParamBlock::kVariableEnd) continue;
    if (i == ParamBlock::kUsbVendorDescLength || i == ParamBlock::kUsbProductDescLength ||
        i == ParamBlock::kSerialDescLength)
      continue;
    Check(before.bytes[i] == after.bytes[i]);
  }
}

void Parsers(Input& in) {
  // The table is a multiple of nine bytes long, from empty up to 255 * 9 = 2295, and the same
  // bytes go to all three parsers.
  std::vector<uint8_t> info(in.Byte() * 9u);
  in.Fill(info);
  (void)IdentifyController(info);
  (void)FlashIdText(info);
  uint32_t sectors = 0;
  (void)FindCdromLun0(info, &sectors);

  ParamBlock block;
  in.Fill(block.bytes);
  const auto strings = ReadParamBlockStrings(block);
  // A block may be refused, but accepted strings must fit 24 and 12 bytes.
  if (strings) Check(strings->scsiVendor.size() <= 8 * 3 && strings->revision.size() <= 4 * 3);
  for (auto kind : {UsbStringKind::Vendor, UsbStringKind::Product, UsbStringKind::Serial}) {
    (void)ReadUsbString(block, kind);
    // Each kind starts from the untouched block, so a change made for one kind cannot hide or
    // excuse a change made for the next.
    ParamBlock patched = block;
    const std::string text = in.Text(80);
    // A patch that reports success must leave a string that reads back; one that reports failure
    // must leave every byte as it was, never a half-written block.
    if (PatchUsbString(patched, kind, text)) {
      CheckPatchStayedInside(block, patched);
      Check(ReadUsbString(patched, kind).has_value());
    } else {
      Check(patched.bytes == block.bytes);
    }
  }
  ParamBlock patched = block;
  if (PatchScsiStrings(patched, in.Text(20), in.Text(20))) CheckPatchStayedInside(block, patched);
  patched = block;
  if (PatchBcd(patched, in.Text(6))) CheckPatchStayedInside(block, patched);
  (void)ParamBlockChecksum(block.bytes);
  (void)block.CdromTableStart();
}

// Runs one vendor sequence per input. The strings passed in are fixed, so what varies is how the
// drive answers; results are mostly ignored, since the aim is to get through every answer without
// a fault.
void Sequences(Input& in) {
  FuzzTransport transport(in);
  VendorChannel channel(transport, vendor::kFamilyTarn);
  switch (in.Byte() % 10) {
    case 0: (void)ModifyUsbStrings(channel, "Vendor", "Product"); break;
    case 1: (void)ModifyScsiStrings(channel, "VEND", "PROD"); break;
    case 2: (void)ModifySerialNumber(channel, "SERIAL"); break;
    case 3: (void)VerifyBcd(channel, "1.00"); break;
    case 4: {
      ParamBlock b;
      if (ReadParamBlockInSequence(channel, b) == 0) (void)ReadParamBlockStrings(b);
      break;
    }
    // Here -1 is the lowest result allowed, while IsCdromLun below may not return a negative value
    // at all.
    case 5: Check(channel.ReadWriteProtect() >= -1); break;
    case 6: (void)channel.WritePasswordDigest("0123456789abcdef"); break;
    case 7: {
      uint32_t sectors = 0;
      Check(channel.IsCdromLun(&sectors) >= 0);
      break;
    }
    case 8: {
      ParamBlockStrings s;
      (void)ReadDriveStrings(channel, &s);
      break;
    }
    // Only remainder 9 lands here.
    default: {
      uint16_t vid = 0, pid = 0;
      (void)channel.ReadVidPid(&vid, &pid);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  // The low bit of the first byte picks the half to run. An empty input reads as 0 and so runs a
  // sequence against all-zero answers.
  if (in.Byte() & 1)
    Parsers(in);
  else
    Sequences(in);
  return 0;
}
