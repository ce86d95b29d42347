// Volume labels as the FAT and exFAT formats store them. Private to fs/format.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::format {

struct FatLabel {
  bool hasLabel = false;
  std::array<std::uint8_t, 11> bootLabel{};   // BS_VolLab: the label, or "NO NAME    "
  std::array<std::uint8_t, 32> rootEntry{};   // the root directory's volume-label entry
};

// The label in the ANSI code page, cut to 11 bytes at a character boundary, characters that FAT
// names may not hold replaced with '_', padded with spaces. An empty (or all-space) label gives
// no root entry and "NO NAME    " in the boot sector, which is what FAT readers expect.
FatLabel MakeFatLabel(std::u16string_view label);

// The first 11 UTF-16 units of the label, never ending inside a surrogate pair.
std::u16string MakeExFatLabel(std::u16string_view label);

}  // namespace kestrum::format
