#include "worker/protocol/param_block.h"

#include <cstdio>
#include <cstring>

#include "platform/text.h"
#include "worker/protocol/vendor.h"

namespace kestrum {

using namespace vendor;

namespace {

constexpr UsbStringLayout kVendorLayout{ParamBlock::kUsbVendorDescOffset,
                                        ParamBlock::kUsbVendorDescLength, 64, 62};
constexpr UsbStringLayout kProductLayout{ParamBlock::kUsbProductDescOffset,
                                         ParamBlock::kUsbProductDescLength, 128, 126};
constexpr UsbStringLayout kSerialLayout{ParamBlock::kSerialDescOffset,
                                        ParamBlock::kSerialDescLength, 96, 96};

constexpr std::array<std::size_t, 8> kHeaderWords{0, 3, 6, 9, 12, 15, 18, 24};

uint32_t Ror8(uint32_t v) { return (v >> 8) | (v << 24); }

bool InVariableRegion(std::size_t start, std::size_t length) {
  return start >= ParamBlock::kVariableStart && length <= ParamBlock::kVariableEnd &&
         start <= ParamBlock::kVariableEnd - length;
}

std::string Bcd4(std::string_view bcdText) {
  std::string r(bcdText.substr(0, 4));
  r.resize(4, ' ');
  return r;
}

}  // namespace

const UsbStringLayout& LayoutOf(UsbStringKind kind) {
  switch (kind) {
    case UsbStringKind::Vendor: return kVendorLayout;
    case UsbStringKind::Product: return kProductLayout;
    case UsbStringKind::Serial: break;
  }
  return kSerialLayout;
}

uint32_t ParamBlockChecksum(std::span<const uint8_t, ParamBlock::kSize> block) {
  uint32_t c = GetBe32(&block[0]);
  for (std::size_t off = 4; off < ParamBlock::kChecksum; off += 4) c = Ror8(c) ^ GetBe32(&block[off]);
  return Ror8(c);
}

void SwapParamHeader(std::span<uint8_t, ParamBlock::kSize> block) {
  for (std::size_t off : kHeaderWords) std::swap(block[off], block[off + 1]);
}

void ParamBlock::RecomputeChecksum() {
  PutBe32(&bytes[kChecksum], 0);
  PutBe32(&bytes[kChecksum], ParamBlockChecksum(bytes));
}

std::string ParamBlock::FirmwareText() const {
  char b[32];
  std::snprintf(b, sizeof b, "%d.%d.%d.%d", bytes[1019], bytes[1018], bytes[1017], bytes[1016]);
  return b;
}

std::optional<std::size_t> ParamBlock::InquiryStart() const {
  const std::size_t s = Word(kInquiryOffset);
  if (!InVariableRegion(s, kInquiryLength)) return std::nullopt;
  return s;
}

std::optional<std::size_t> ParamBlock::CdromTableStart() const {
  const std::size_t s = Word(kCdromTableOffset);
  if (!InVariableRegion(s, kCdromTableLength)) return std::nullopt;
  return s;
}

std::optional<std::string> ReadUsbString(const ParamBlock& block, UsbStringKind kind) {
  const UsbStringLayout& lay = LayoutOf(kind);
  const std::size_t off = block.Word(lay.headerOffset);
  const uint8_t headerLen = block.bytes[lay.headerLength];
  if (!InVariableRegion(off, 2)) return std::nullopt;
  const uint8_t len = block.bytes[off];
  if (len != headerLen || len < 2 || (len & 1) || !InVariableRegion(off, len)) return std::nullopt;
  std::u16string text;
  for (std::size_t i = off + 2; i + 1 < off + len; i += 2)
    text.push_back(static_cast<char16_t>(GetLe16(&block.bytes[i])));
  return Utf16ToUtf8(text);
}

std::optional<ParamBlockStrings> ReadParamBlockStrings(const ParamBlock& block) {
  const auto s = block.InquiryStart();
  if (!s) return std::nullopt;
  auto field = [&](std::size_t at, std::size_t n) {
    return AnsiStringToWide(
        std::string_view(reinterpret_cast<const char*>(&block.bytes[*s + at]), n));
  };
  ParamBlockStrings r;
  r.scsiVendor = field(8, 8);
  r.scsiProduct = field(16, 16);
  r.revision = field(32, 4);
  r.usbVendor = ReadUsbString(block, UsbStringKind::Vendor);
  r.usbProduct = ReadUsbString(block, UsbStringKind::Product);
  r.serial = ReadUsbString(block, UsbStringKind::Serial);
  r.firmware = block.FirmwareText();
  return r;
}

bool PatchScsiStrings(ParamBlock& block, std::string_view vendorText, std::string_view productText) {
  const auto s = block.InquiryStart();
  if (!s) return false;
  const std::string v = WideToAnsi(vendorText);
  const std::string p = WideToAnsi(productText);
  std::memset(&block.bytes[*s + 8], ' ', 24);
  std::memcpy(&block.bytes[*s + 8], v.data(), std::min<std::size_t>(v.size(), 8));
  std::memcpy(&block.bytes[*s + 16], p.data(), std::min<std::size_t>(p.size(), 16));
  return true;
}

bool PatchUsbString(ParamBlock& block, UsbStringKind kind, std::string_view text) {
  const UsbStringLayout& lay = LayoutOf(kind);
  const std::size_t off = block.Word(lay.headerOffset);
  if (!InVariableRegion(off, 2 + lay.areaBytes)) return false;
  std::u16string wide = Utf8ToUtf16(text);
  std::size_t units = std::min(wide.size(), lay.maxTextBytes / 2);
  // Never leave half of a surrogate pair at the cut.
  if (units > 0 && units < wide.size() && wide[units - 1] >= 0xD800 && wide[units - 1] < 0xDC00)
    --units;
  std::memset(&block.bytes[off + 2], 0, lay.areaBytes);
  for (std::size_t i = 0; i < units; ++i) PutLe16(&block.bytes[off + 2 + 2 * i], wide[i]);
  const auto len = static_cast<uint8_t>(2 * units + 2);
  block.bytes[off] = len;
  block.bytes[off + 1] = 3;
  block.bytes[lay.headerLength] = len;
  return true;
}

bool PatchBcd(ParamBlock& block, std::string_view bcdText) {
  const auto s = block.InquiryStart();
  if (!s) return false;
  const std::string r = Bcd4(bcdText);
  std::memcpy(&block.bytes[*s + 32], r.data(), 4);
  return true;
}

namespace {

int RunWriter(VendorChannel& ch, const char* what, bool recompute,
              const std::function<bool(ParamBlock&)>& patch) {
  return ch.RunSequence([&] {
    ParamBlock block;
    if (ch.ReadParamBlock(block) < 0) return -1;
    ParamBlock patched = block;
    if (!patch(patched)) {
      ch.Log(std::string(what) + ": parameter block field out of range; not written");
      return -1;
    }
    if (recompute) patched.RecomputeChecksum();
    if (ch.LiftWriteProtect(1, block) < 0) return -1;
    const int written = ch.WriteParamBlock(patched);
    // Protection goes back on even when the write failed.
    const int restored = ch.LiftWriteProtect(0, block);
    return written < 0 || restored < 0 ? -1 : 0;
  });
}

}  // namespace

int ModifyScsiStrings(VendorChannel& channel, std::string_view vendorText, std::string_view productText) {
  return RunWriter(channel, "SCSI strings", true, [&](ParamBlock& b) {
    return PatchScsiStrings(b, vendorText, productText);
  });
}

int ModifyUsbStrings(VendorChannel& channel, std::string_view vendorText, std::string_view productText) {
  return RunWriter(channel, "USB strings", true, [&](ParamBlock& b) {
    // Check both areas before touching either.
    ParamBlock trial = b;
    if (!PatchUsbString(trial, UsbStringKind::Vendor, vendorText) ||
        !PatchUsbString(trial, UsbStringKind::Product, productText))
      return false;
    b = trial;
    return true;
  });
}

int ModifyBcd(VendorChannel& channel, std::string_view bcdText) {
  return RunWriter(channel, "BCD", false, [&](ParamBlock& b) { return PatchBcd(b, bcdText); });
}

int ModifySerialNumber(VendorChannel& channel, std::string_view serial) {
  return RunWriter(channel, "Serial number", false, [&](ParamBlock& b) {
    return PatchUsbString(b, UsbStringKind::Serial, serial);
  });
}

int VerifyBcd(VendorChannel& channel, std::string_view bcdText) {
  ParamBlock block;
  const int read = channel.RunSequence([&] { return channel.ReadParamBlock(block); },
                                       VendorChannel::EndRule::Ignored);
  if (read < 0) return -1;
  const auto s = block.InquiryStart();
  if (!s) {
    channel.Log("BCD: inquiry data out of range in the parameter block");
    return -1;
  }
  const std::string want = Bcd4(bcdText);
  return std::memcmp(&block.bytes[*s + 32], want.data(), 4) == 0 ? 0 : -1;
}

int ReadParamBlockInSequence(VendorChannel& channel, ParamBlock& block) {
  return channel.RunSequence([&] { return channel.ReadParamBlock(block); });
}

int ReadDriveStrings(VendorChannel& channel, ParamBlockStrings* out) {
  ParamBlock block;
  if (ReadParamBlockInSequence(channel, block) < 0) return -1;
  auto strings = ReadParamBlockStrings(block);
  if (!strings) {
    channel.Log("Parameter block: inquiry data at " +
                std::to_string(block.Word(ParamBlock::kInquiryOffset)) + " out of range");
    return -1;
  }
  *out = std::move(*strings);
  return 0;
}

}  // namespace kestrum
