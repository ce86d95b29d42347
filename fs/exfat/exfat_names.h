// Name handling of exFAT: the up-case table that decides which names are equal, the NameHash that
// the stream extension carries, and the entry-set checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::exfat {

// A full 65536-entry up-case map. A volume's own table (entry 0x82, stored compressed) decides
// case on that volume; without one the built-in mapping stands in.
class UpcaseTable {
 public:
  // The built-in mapping: every character the C.UTF-8 locale up-cases, ASCII at the least.
  UpcaseTable();

  // Loads a table as stored on a volume (0xFFFF n = n characters mapped to themselves). Returns
  // false, leaving the table unchanged, when the bytes do not decode or their checksum differs.
  bool LoadCompressed(const uint8_t* data, size_t bytes, uint32_t expectedChecksum);

  char16_t Upcase(char16_t c) const { return map_[c]; }
  std::u16string Upcase(std::u16string_view name) const;
  bool NamesEqual(std::u16string_view a, std::u16string_view b) const;

 private:
  std::vector<char16_t> map_;
};

// Checksum of an up-case table's stored bytes (rotate right by one bit, 32-bit, add byte).
uint32_t UpcaseTableChecksum(const uint8_t* data, size_t bytes);

// NameHash over the up-cased name, UTF-16LE bytes in order (rotate right 16-bit, add byte).
uint16_t ExFatNameHash(std::u16string_view name, const UpcaseTable& upcase);

// What a directory's index files a name under: a 64-bit hash of the whole up-cased name, which
// spreads names that differ only in a few digits, and the NameHash a set stores (a cheap check
// before names are compared). Equal names have equal keys.
struct NameKeys {
  uint64_t key = 0;
  uint16_t hash = 0;
};
NameKeys ExFatNameKeys(std::u16string_view name, const UpcaseTable& upcase);

// EntrySetChecksum over the entries of a set, bytes 2-3 of the first entry skipped.
uint16_t ExFatSetChecksum(const uint8_t* entries, size_t entryCount);

// A name that an exFAT entry set may carry: 1 to 255 characters, none below U+0020 and none of
// " * / : < > ? \ |.
bool IsValidExFatName(std::u16string_view name);

}  // namespace kestrum::exfat
