/*
 * Puts a drive's media faults between the sectors the host addresses and the medium that holds the
 * data. Read and Write check the per-sector fault lists, then ReadRange and WriteRange map
 * addresses past the real flash by wrapping or dropping them. ParseMediaFault fills the settings
 * these methods work from.
 */
#include "sim/controller/media_faults.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kestrum::sim {

namespace {

constexpr uint8_t kErasedByte = 0xFF;

template <typename T>
bool Num(std::string_view s, T* out, int base = 10) {
  // The whole text must be a number. "12x" fails although 12 is already stored in out, so go by
  // the result.
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::chrono::microseconds MediaTiming::CostOf(std::size_t bytes) const {
  uint64_t us = commandUs;
  // A megabyte is 2^20 bytes here: 4096 bytes at 20 MB/s add 195 us. Zero bandwidth adds nothing.
  if (bandwidthMBps) us += uint64_t{bytes} * 1000000 / (uint64_t{bandwidthMBps} << 20);
  return std::chrono::microseconds(us);
}

MediaFaults::MediaFaults(const DriveFaults& faults, std::shared_ptr<Medium> medium)
    : faults_(faults), medium_(std::move(medium)) {
  timing_.commandUs = faults.commandUs;
  timing_.bandwidthMBps = faults.bandwidthMBps;
  // Listed searches by halves, so these lists must be sorted. The retry list is scanned in full
  // and needs no order.
  for (auto* list : {&faults_.badSectors, &faults_.flippedSectors, &faults_.readErrorSectors,
                     &faults_.writeErrorSectors})
    std::sort(list->begin(), list->end());
  perSector_ = !faults_.badSectors.empty() || !faults_.flippedSectors.empty() || !faults_.retrySectors.empty() ||
               !faults_.readErrorSectors.empty() || !faults_.writeErrorSectors.empty();
}

bool MediaFaults::Listed(const std::vector<uint32_t>& list, uint64_t lba) const {
  return std::binary_search(list.begin(), list.end(), lba);
}

// Needs a sector at or past a non-empty flash's end. With 1000 real sectors and aliasFrom 200,
// sector 1000 maps to 200, 1799 to 999 and 1800 to 200 again.
uint64_t MediaFaults::AliasOf(uint64_t sector) const {
  const uint64_t real = medium_->Sectors();
  const uint64_t from = faults_.aliasFrom < real ? faults_.aliasFrom : 0;
  return from + (sector - real) % (real - from);
}

// A range of the address space the host sees, onto the real flash.
bool MediaFaults::ReadRange(uint64_t first, std::span<uint8_t> out) const {
  const uint64_t real = medium_->Sectors();
  if (real == 0) return false;
  // Each pass moves one run that is contiguous on the medium: with 1000 real sectors and aliasFrom
  // 0, 8 sectors at 996 become 996-999, then 0-3. The span must hold whole sectors, or a short
  // tail gives count 0 and no progress.
  while (!out.empty()) {
    const uint64_t count = out.size() / 512;
    if (first < real) {
      const uint64_t n = std::min(count, real - first);
      if (!medium_->Read(first, out.first(n * 512))) return false;
      first += n;
      out = out.subspan(n * 512);
      continue;
    }
    if (faults_.fakeMode == FakeCapacityMode::DropWrites) {
      // Nothing was ever kept there: the flash reads erased.
      std::memset(out.data(), kErasedByte, out.size());
      return true;
    }
    // The address lines beyond the real flash are not wired: the sector wraps onto a low one.
    const uint64_t at = AliasOf(first);
    const uint64_t n = std::min(count, real - at);
    if (!medium_->Read(at, out.first(n * 512))) return false;
    first += n;
    out = out.subspan(n * 512);
  }
  return true;
}

bool MediaFaults::WriteRange(uint64_t first, std::span<const uint8_t> in) {
  const uint64_t real = medium_->Sectors();
  if (real == 0) return false;
  while (!in.empty()) {
    const uint64_t count = in.size() / 512;
    if (first < real) {
      const uint64_t n = std::min(count, real - first);
      if (!medium_->Write(first, in.first(n * 512))) return false;
      first += n;
      in = in.subspan(n * 512);
      continue;
    }
    // A dropping fake answers success and keeps nothing.
    if (faults_.fakeMode == FakeCapacityMode::DropWrites) return true;
    const uint64_t at = AliasOf(first);
    const uint64_t n = std::min(count, real - at);
    if (!medium_->Write(at, in.first(n * 512))) return false;
    first += n;
    in = in.subspan(n * 512);
  }
  return true;
}

bool MediaFaults::Read(uint64_t sector512, std::span<uint8_t> out, std::span<const uint8_t> retryRegisters) const {
  if (!perSector_) return ReadRange(sector512, out);
  for (std::size_t i = 0; i * 512 < out.size(); ++i) {
    const uint64_t lba = sector512 + i;
    // Faults match the address the host used, before wrapping, so a fault on sector 5 does not
    // touch a higher sector that aliases to it.
    if (Listed(faults_.badSectors, lba) || Listed(faults_.readErrorSectors, lba)) return false;
    std::span<uint8_t> one = out.subspan(i * 512, 512);
    if (!ReadRange(lba, one)) return false;
    bool flip = Listed(faults_.flippedSectors, lba);
    // Every entry for this sector must find its register at the wanted value. A flag collects the
    // causes, so two of them cannot flip the bit back.
    for (const RetrySectorFault& r : faults_.retrySectors) {
      if (r.lba != lba) continue;
      if (r.reg >= retryRegisters.size() || retryRegisters[r.reg] != r.value) flip = true;
    }
    if (flip) one[0] ^= 1;
  }
  return true;
}

// Sectors before a failing one stay written: 4 sectors at 10 with 12 listed keep 10 and 11.
// Flipped and retry sectors affect reads only.
bool MediaFaults::Write(uint64_t sector512, std::span<const uint8_t> in) {
  if (!perSector_) return WriteRange(sector512, in);
  for (std::size_t i = 0; i * 512 < in.size(); ++i) {
    const uint64_t lba = sector512 + i;
    if (Listed(faults_.badSectors, lba) || Listed(faults_.writeErrorSectors, lba)) return false;
    if (!WriteRange(lba, in.subspan(i * 512, 512))) return false;
  }
  return true;
}

// A false result with known set means a malformed fault; with known cleared, the word is not a
// media fault.
bool ParseMediaFault(const std::vector<std::string_view>& w, DriveFaults& f, bool* known) {
  *known = true;
  const std::string_view kind = w.empty() ? std::string_view() : w[0];
  if (kind == "read_error" || kind == "write_error") {
    uint32_t lba = 0;
    if (w.size() != 2 || !Num(w[1], &lba)) return false;
    (kind == "read_error" ? f.readErrorSectors : f.writeErrorSectors).push_back(lba);
    return true;
  }
  if (kind == "fake_capacity") {
    if (w.size() < 2 || w.size() > 4 || !Num(w[1], &f.realSectors) || f.realSectors == 0) return false;
    f.fakeMode = FakeCapacityMode::Alias;
    f.aliasFrom = 0;
    if (w.size() >= 3) {
      if (w[2] == "drop")
        f.fakeMode = FakeCapacityMode::DropWrites;
      else if (w[2] != "alias")
        return false;
    }
    // A start for the wrap goes only with alias and must lie inside the real flash, so "1000 alias
    // 200" passes and "1000 drop 200" does not.
    if (w.size() == 4)
      return f.fakeMode == FakeCapacityMode::Alias && Num(w[3], &f.aliasFrom) && f.aliasFrom < f.realSectors;
    return true;
  }
  if (kind == "latency_us") return w.size() == 2 && Num(w[1], &f.commandUs);
  if (kind == "bandwidth") return w.size() == 2 && Num(w[1], &f.bandwidthMBps) && f.bandwidthMBps > 0;
  *known = false;
  return false;
}

}  // namespace kestrum::sim
