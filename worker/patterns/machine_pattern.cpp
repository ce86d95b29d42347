#include "worker/patterns/machine_pattern.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the words are stored as the host holds them");

namespace kestrum::machine {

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
