/*
 * Turns names into the forms that exFAT compares and stores. An UpcaseTable maps each UTF-16 unit
 * on its own, so up-casing never changes a name's length. Name equality, the NameHash and the
 * index key all go through that one map, so hashes made under one table mean nothing under
 * another. The two checksums work on raw stored bytes and need no table.
 */
#include "fs/exfat/exfat_names.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace kestrum::exfat {

UpcaseTable::UpcaseTable() : map_(0x10000) {
  // towupper_l on a private C.UTF-8 locale: independent of the process locale, which scripts may
  // change.
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  for (uint32_t c = 0; c < 0x10000; ++c) {
    char16_t u = char16_t(c);
    if (c >= 'a' && c <= 'z') {
      u = char16_t(c - 'a' + 'A');
    } else if (loc != locale_t(0) && c >= 0x80 && (c < 0xD800 || c > 0xDFFF)) {
      wint_t up = towupper_l(wint_t(c), loc);
      // A result outside 16 bits, WEOF included, cannot be held in the map, so the character stays
      // as it is.
      if (up < 0x10000) u = char16_t(up);
    }
    map_[c] = u;
  }
  if (loc != locale_t(0)) freelocale(loc);
}

bool UpcaseTable::LoadCompressed(const uint8_t* data, size_t bytes, uint32_t expectedChecksum) {
  if (data == nullptr || bytes < 2 || bytes % 2 != 0) return false;
  if (UpcaseTableChecksum(data, bytes) != expectedChecksum) return false;
  std::vector<char16_t> map(0x10000);
  uint32_t next = 0;
  size_t count = bytes / 2;
  for (size_t i = 0; i < count && next < 0x10000; ++i) {
    char16_t v = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    // The units FFFF 0061 0041 map the first 0x61 characters to themselves and then 'a' to 'A'. A
    // marker in the last unit has no count after it and is stored as a plain mapping.
    if (v == 0xFFFF && i + 1 < count) {
      uint32_t run = uint32_t(data[2 * i + 2] | (data[2 * i + 3] << 8));
      ++i;
      for (uint32_t k = 0; k < run && next < 0x10000; ++k, ++next) map[next] = char16_t(next);
      continue;
    }
    map[next] = v;
    ++next;
  }
  // Characters the table does not reach map to themselves.
  for (; next < 0x10000; ++next) map[next] = char16_t(next);
  map_ = std::move(map);
  return true;
}

std::u16string UpcaseTable::Upcase(std::u16string_view name) const {
  std::u16string out(name);
  for (char16_t& c : out) c = map_[c];
  return out;
}

bool UpcaseTable::NamesEqual(std::u16string_view a, std::u16string_view b) const {
  // Lengths can be compared first because the mapping is one unit to one unit.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (map_[a[i]] != map_[b[i]]) return false;
  return true;
}

uint32_t UpcaseTableChecksum(const uint8_t* data, size_t bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum = ((sum >> 1) | (sum << 31)) + data[i];
  return sum;
}

uint16_t ExFatNameHash(std::u16string_view name, const UpcaseTable& upcase) {
  uint16_t hash = 0;
  for (char16_t c : name) {
    char16_t u = upcase.Upcase(c);
    hash = uint16_t(((hash >> 1) | (hash << 15)) + (u & 0xFF));
    hash = uint16_t(((hash >> 1) | (hash << 15)) + (u >> 8));
  }
  return hash;
}

NameKeys ExFatNameKeys(std::u16string_view name, const UpcaseTable& upcase) {
  uint16_t hash = 0;
  uint64_t key = 0xcbf29ce484222325ull;  // FNV-1a over the up-cased units
  for (char16_t c : name) {
    const char16_t u = upcase.Upcase(c);
    // These two steps must stay the same as in ExFatNameHash, or lookups would miss sets whose
    // stored hash came from there.
    hash = uint16_t(((hash >> 1) | (hash << 15)) + (u & 0xFF));
    hash = uint16_t(((hash >> 1) | (hash << 15)) + (u >> 8));
    key = (key ^ u) * 0x100000001b3ull;
  }
  // A final mix, so that the low bits a bucket index takes depend on every unit.
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdull;
  key ^= key >> 33;
  return {key, hash};
}

uint16_t ExFatSetChecksum(const uint8_t* entries, size_t entryCount) {
  uint16_t sum = 0;
  size_t bytes = entryCount * 32;
  for (size_t i = 0; i < bytes; ++i) {
    // Bytes 2 and 3 hold the checksum itself, so a set gives the same sum before and after it is
    // stored.
    if (i == 2 || i == 3) continue;
    sum = uint16_t(((sum >> 1) | (sum << 15)) + entries[i]);
  }
  return sum;
}

bool IsValidExFatName(std::u16string_view name) {
  // The limit counts UTF-16 units, so a character outside the BMP uses two of the 255.
  if (name.empty() || name.size() > 255) return false;
  for (char16_t c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\':
      case u'|':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace kestrum::exfat
