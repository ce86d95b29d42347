// The controller's 1024-byte parameter block: identity strings, LUN layout, firmware version and
// checksum. Stored big-endian; the accessors here read and write that form directly, so the header
// never needs swapping in place.
//
// Everything the block says about offsets and lengths comes from the drive and is checked against
// the block before use: text areas and the inquiry data must lie between the LUN layout (which
// ends at byte 82) and the Bastion digests (from byte 888).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "worker/protocol/protocol.h"

namespace kestrum {

class VendorChannel;

class ParamBlock {
 public:
  static constexpr std::size_t kSize = vendor::kParamBlockLength;
  static constexpr std::size_t kUsbVendorDescOffset = 3;
  static constexpr std::size_t kUsbVendorDescLength = 5;
  static constexpr std::size_t kUsbProductDescOffset = 6;
  static constexpr std::size_t kUsbProductDescLength = 8;
  static constexpr std::size_t kSerialDescOffset = 9;
  static constexpr std::size_t kSerialDescLength = 11;
  static constexpr std::size_t kInquiryOffset = 15;
  static constexpr std::size_t kCdromTableOffset = 18;
  static constexpr std::size_t kPartitionDescriptor = 30;
  static constexpr std::size_t kFlagsOffset = 78;
  static constexpr std::size_t kLunCountOffset = 79;
  static constexpr std::size_t kBastionEmptyDigest = 888;
  static constexpr std::size_t kBastionCodeDigest = 952;
  static constexpr std::size_t kFirmwareVersion = 1016;
  static constexpr std::size_t kChecksum = 1020;
  // Bounds of the region that drive-given offsets may point into.
  static constexpr std::size_t kVariableStart = 82;
  static constexpr std::size_t kVariableEnd = 888;
  static constexpr std::size_t kInquiryLength = 36;
  static constexpr std::size_t kCdromTableLength = 290;

  std::array<uint8_t, kSize> bytes{};

  uint16_t Word(std::size_t offset) const { return vendor::GetBe16(&bytes[offset]); }
  void SetWord(std::size_t offset, uint16_t v) { vendor::PutBe16(&bytes[offset], v); }
  uint32_t SlotSize(int slot) const { return vendor::GetBe32(&bytes[kPartitionDescriptor + 4 * slot]); }
  uint8_t LunCount() const { return bytes[kLunCountOffset]; }
  uint32_t StoredChecksum() const { return vendor::GetBe32(&bytes[kChecksum]); }
  // checksum := 0, then the checksum of the block.
  void RecomputeChecksum();
  // "%d.%d.%d.%d" of bytes 1019, 1018, 1017, 1016.
  std::string FirmwareText() const;

  // Start of the 36-byte inquiry data, when it lies inside the variable region.
  std::optional<std::size_t> InquiryStart() const;
  // Start of the 290-byte CD-ROM table, when it lies inside the variable region.
  std::optional<std::size_t> CdromTableStart() const;
};

// The three USB string descriptors the block carries.
enum class UsbStringKind { Vendor, Product, Serial };

struct UsbStringLayout {
  std::size_t headerOffset;   // u16 offset of the descriptor
  std::size_t headerLength;   // the header's copy of the descriptor length byte
  std::size_t areaBytes;      // text area that writers clear
  std::size_t maxTextBytes;   // most text bytes a writer stores
};
const UsbStringLayout& LayoutOf(UsbStringKind kind);

// The checksum over the stored form: bytes 0-3 as a big-endian word, then for each following word
// up to bytes 1016-1019 rotate right by 8 and XOR it in, then one more rotation.
uint32_t ParamBlockChecksum(std::span<const uint8_t, ParamBlock::kSize> block);
// Swaps the bytes of the eight header words (offsets 0, 3, 6, 9, 12, 15, 18, 24); twice restores.
void SwapParamHeader(std::span<uint8_t, ParamBlock::kSize> block);

// A descriptor's text (UTF-8) when the header's length byte equals the descriptor's own, the
// length is even and at least 2, and the descriptor lies inside the variable region.
std::optional<std::string> ReadUsbString(const ParamBlock& block, UsbStringKind kind);

// What readers take from the block; nullopt when the inquiry data lies out of range.
struct ParamBlockStrings {
  std::string scsiVendor;     // 8 bytes of inquiry data, as stored (blank-padded)
  std::string scsiProduct;    // 16 bytes
  std::string revision;       // 4 bytes
  std::optional<std::string> usbVendor, usbProduct, serial;
  std::string firmware;
};
std::optional<ParamBlockStrings> ReadParamBlockStrings(const ParamBlock& block);

// Patches; each returns false (block untouched) when the field it writes lies out of range.
// Texts are UTF-8; SCSI texts go in the ANSI code page, USB texts as UTF-16LE.
bool PatchScsiStrings(ParamBlock& block, std::string_view vendorText, std::string_view productText);
bool PatchUsbString(ParamBlock& block, UsbStringKind kind, std::string_view text);
// Inquiry revision := the first four bytes of the text, blank-padded when it is shorter.
bool PatchBcd(ParamBlock& block, std::string_view bcdText);

// The writer and checker operations, each one vendor sequence: sector 0, code download, block
// read, then for a writer the lift of write protection, patch, block write and restore. 0 or -1.
// The SCSI and USB writers recompute the checksum; the BCD and serial writers keep it as read.
int ModifyScsiStrings(VendorChannel& channel, std::string_view vendorText, std::string_view productText);
int ModifyUsbStrings(VendorChannel& channel, std::string_view vendorText, std::string_view productText);
int ModifyBcd(VendorChannel& channel, std::string_view bcdText);
int ModifySerialNumber(VendorChannel& channel, std::string_view serial);
int VerifyBcd(VendorChannel& channel, std::string_view bcdText);
// Reads the block inside its own sequence (the readers of the identity and layout).
int ReadParamBlockInSequence(VendorChannel& channel, ParamBlock& block);
// Reads the block in a sequence and takes its strings: 0, or -1 when a step fails or the block's
// inquiry data lies out of range (logged).
int ReadDriveStrings(VendorChannel& channel, ParamBlockStrings* out);

}  // namespace kestrum
