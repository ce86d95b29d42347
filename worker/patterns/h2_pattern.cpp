#include "worker/patterns/h2_pattern.h"

#include <bit>
#include <cstring>

namespace kestrum::h2 {
namespace {

constexpr uint64_t kFactor = (1ull << 32) + 15;
constexpr uint64_t kAddend = 17;
constexpr std::size_t kWords = kSectorBytes / 8;

inline void Store(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline uint64_t Load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

void FillSector(uint64_t offset, std::span<uint8_t, kSectorBytes> out) {
  uint64_t w = offset;
  uint8_t* p = out.data();
  for (std::size_t i = 0; i < kWords; ++i) {
    Store(p + 8 * i, w);
    w = w * kFactor + kAddend;
  }
}

void Fill(uint64_t first, std::span<uint8_t> out) {
  const std::size_t sectors = out.size() / kSectorBytes;
  for (std::size_t s = 0; s < sectors; ++s)
    FillSector(first + s * kSectorBytes, std::span<uint8_t, kSectorBytes>(out.data() + s * kSectorBytes, kSectorBytes));
}

bool SectorMatches(uint64_t offset, std::span<const uint8_t, kSectorBytes> data) {
  uint64_t w = offset;
  const uint8_t* p = data.data();
  uint64_t diff = 0;
  for (std::size_t i = 0; i < kWords; ++i) {
    diff |= Load(p + 8 * i) ^ w;
    w = w * kFactor + kAddend;
  }
  return diff == 0;
}

std::size_t Compare(uint64_t first, std::span<const uint8_t> data, void (*onDiffer)(std::size_t, void*),
                    void* context) {
  std::size_t differing = 0;
  const std::size_t sectors = data.size() / kSectorBytes;
  for (std::size_t s = 0; s < sectors; ++s) {
    if (SectorMatches(first + s * kSectorBytes,
                      std::span<const uint8_t, kSectorBytes>(data.data() + s * kSectorBytes, kSectorBytes)))
      continue;
    ++differing;
    if (onDiffer) onDiffer(s, context);
  }
  return differing;
}

}  // namespace kestrum::h2
