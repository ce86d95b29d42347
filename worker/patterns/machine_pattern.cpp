#include "worker/patterns/machine_pattern.h"

#include <bit>
#include <cstdio>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the words are stored as the host holds them");

namespace kestrum::machine {

std::string PeriodWarning(uint32_t length, uint64_t sectorsTested) {
  const uint64_t period = uint64_t{length} + 1;
  const uint64_t words = sectorsTested * kSectorWords;
  if (sectorsTested == 0 ? length == 0xFFFFFFFFu : period >= words) return {};
  char text[320];
  if (sectorsTested == 0)
    std::snprintf(text, sizeof text,
                  "warning: the pattern repeats every %llu words; on a drive larger than that, one that maps "
                  "addresses onto each other is not caught",
                  static_cast<unsigned long long>(period));
  else
    std::snprintf(text, sizeof text,
                  "warning: the pattern repeats every %llu words, within the %llu sectors tested; a drive that "
                  "maps addresses onto each other is not caught (a pattern length of %llu or more is)",
                  static_cast<unsigned long long>(period), static_cast<unsigned long long>(sectorsTested),
                  static_cast<unsigned long long>(words - 1));
  return text;
}

void MachinePattern::Advance(uint64_t words) {
  // Within one restart the words are word_ + i; a restart sets the word back to init.
  const uint64_t toRestart = period_ - count_;
  if (words < toRestart) {
    word_ = static_cast<uint32_t>(word_ + words);
    count_ += words;
    return;
  }
  const uint64_t after = (words - toRestart) % period_;
  word_ = static_cast<uint32_t>(init_ + after);
  count_ = after;
}

void MachinePattern::Seek(uint64_t sector) {
  Restart();
  for (uint64_t s = 0; s < sector; ++s) {
    if (word_ == 0) word_ = init_;
    Advance(kSectorWords);
  }
}

uint32_t MachinePattern::FillSector(std::span<uint8_t, kSectorBytes> out) {
  if (word_ == 0) word_ = init_;
  uint32_t words[kSectorWords];
  if (period_ - count_ > kSectorWords) {
    // No restart inside this sector: the common case, a plain count.
    for (uint32_t i = 0; i < kSectorWords; ++i) words[i] = word_ + i;
    word_ += kSectorWords;
    count_ += kSectorWords;
  } else {
    for (uint32_t i = 0; i < kSectorWords; ++i) {
      words[i] = word_;
      if (++count_ == period_) {
        count_ = 0;
        word_ = init_;
      } else {
        ++word_;
      }
    }
  }
  // The words are stored little-endian, as on the host.
  std::memcpy(out.data(), words, kSectorBytes);
  return word_;
}

void MachinePattern::Fill(std::span<uint8_t> out) {
  for (std::size_t at = 0; at + kSectorBytes <= out.size(); at += kSectorBytes)
    FillSector(std::span<uint8_t, kSectorBytes>(out.data() + at, kSectorBytes));
}

}  // namespace kestrum::machine
