/*
 * Turns a UTF-16 label into the forms that volumes store: eleven padded ANSI bytes with a matching
 * root-directory entry for FAT, or at most eleven UTF-16 units for exFAT.
 */
#include "fs/format/volume_label.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace kestrum::format {
namespace {

bool IsSurrogateLead(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Bytes that the FAT specification does not allow in a short name, which the label is.
bool IsBadFatNameByte(std::uint8_t b) {
  if (b < 0x20 || b == 0x7F) return true;
  return std::strchr("\"*+,./:;<=>?[\\]|", b) != nullptr && b != 0;
}

}  // namespace

FatLabel MakeFatLabel(std::u16string_view label) {
  FatLabel out;
  std::string bytes;
  for (std::size_t i = 0; i < label.size();) {
    // Converts one character at a time, a surrogate pair as a whole, so the 11-byte limit falls
    // between characters: with 10 bytes used, a two-byte character ends the loop.
    const std::size_t units = IsSurrogateLead(label[i]) && i + 1 < label.size() ? 2 : 1;
    const std::string ansi = Utf16ToAnsi(label.substr(i, units));
    if (bytes.size() + ansi.size() > 11) break;
    bytes += ansi;
    i += units;
  }
  while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
  for (char& c : bytes) {
    if (IsBadFatNameByte(static_cast<std::uint8_t>(c))) c = '_';
  }
  // A first byte of 0xE5 marks a deleted directory entry, so FAT stores 0x05 instead. This must
  // follow the loop above, which would turn 0x05 into '_'.
  if (!bytes.empty() && static_cast<std::uint8_t>(bytes[0]) == 0xE5) bytes[0] = 0x05;
  if (bytes.empty()) {
    std::memcpy(out.bootLabel.data(), "NO NAME    ", 11);
    return out;
  }
  out.hasLabel = true;
  out.bootLabel.fill(' ');
  std::memcpy(out.bootLabel.data(), bytes.data(), bytes.size());
  std::copy(out.bootLabel.begin(), out.bootLabel.end(), out.rootEntry.begin());
  out.rootEntry[11] = 0x08;
  return out;
}

std::u16string MakeExFatLabel(std::u16string_view label) {
  std::size_t n = std::min<std::size_t>(label.size(), 11);
  // A pair at units 10 and 11 would be split by the cut, so only 10 units are kept.
  if (n == 11 && n < label.size() && IsSurrogateLead(label[10])) n = 10;
  return std::u16string(label.substr(0, n));
}

}  // namespace kestrum::format
