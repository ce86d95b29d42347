// The H2 test pattern: what every 512-byte sector of the H2 test files holds, computed from the
// sector's byte offset X in the test data (file N starts at (N - 1) GiB). The sector is 64
// little-endian 64-bit words: w[0] = X, w[i] = w[i - 1] * (2^32 + 15) + 17 (mod 2^64). The files
// of f3write hold the same pattern under the same names, so each tool reads the other's files.
//
// Used by the H2 test, the test retry and the log viewer's compare window. Plain functions, any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrum::h2 {

constexpr uint32_t kSectorBytes = 512;
constexpr uint64_t kFileBytes = 1ull << 30;   // every test file but the last
constexpr uint64_t kMiB = 1ull << 20;

// Byte offset in the test data of sector `sector` of file `fileNumber` (1-based).
constexpr uint64_t SectorOffset(uint32_t fileNumber, uint64_t sector) {
  return (uint64_t{fileNumber} - 1) * kFileBytes + sector * kSectorBytes;
}

// How Fill and Compare run: kAuto takes the fastest this machine has (what the station uses);
// the others name one, so that tests check and benchmarks measure each.
enum class Kernel { kAuto, kAvx512, kAvx2, kBaseline };
// True when this machine can run the kernel (kAuto and kBaseline always).
bool KernelAvailable(Kernel kernel);

// Fills out (whole sectors; a partial last sector is left alone) with the sectors starting at
// offset `first`.
void Fill(uint64_t first, std::span<uint8_t> out, Kernel kernel = Kernel::kAuto);
// Fills one sector.
void FillSector(uint64_t offset, std::span<uint8_t, kSectorBytes> out);
// True when the sector holds the pattern of its offset.
bool SectorMatches(uint64_t offset, std::span<const uint8_t, kSectorBytes> data);
// The sectors of `data` (whole sectors only) that differ from the pattern starting at `first`,
// by index within data; calls onDiffer for each in order. Returns how many differed.
std::size_t Compare(uint64_t first, std::span<const uint8_t> data,
                    void (*onDiffer)(std::size_t index, void* context) = nullptr, void* context = nullptr,
                    Kernel kernel = Kernel::kAuto);

}  // namespace kestrum::h2
