// The copy-machine test pattern: a run of little-endian u32 words counted k = 0, 1, 2, ... from
// the first word of sector 0, word k = init + (k mod (length + 1)) modulo 2^32 (with length
// 0xFFFFFFFF the words simply count on). A sector is 128 words. One exception: a sector whose
// first word would be 0 begins with init instead, and the count goes on from there.
//
// Used by the Test As Machine item and the log viewer's compare window. A generator is a small
// value; one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrum::machine {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSectorWords = kSectorBytes / 4;
// The first word a record that never set one (0) stands for, as the settings dialog stores it.
constexpr uint32_t kDefaultInitData = 0x047ECE11;
constexpr uint32_t EffectiveInitData(uint32_t initData) { return initData == 0 ? kDefaultInitData : initData; }

// The warning for a pattern that repeats within the sectors tested (a drive that maps addresses
// onto each other then passes), or "" when the period covers them. sectorsTested 0: the whole
// drive, of unknown size, which only the largest length covers.
std::string PeriodWarning(uint32_t length, uint64_t sectorsTested);

class MachinePattern {
 public:
  MachinePattern(uint32_t initData, uint32_t length) : init_(initData), period_(uint64_t{length} + 1) { Restart(); }

  // Back to sector 0.
  void Restart() {
    word_ = init_;
    count_ = 0;
  }
  // The state at the start of `sector` (from sector 0, one step per sector, no data written).
  void Seek(uint64_t sector);
  // Fills whole sectors and moves on past them.
  void Fill(std::span<uint8_t> out);
  // One sector; returns the word that follows it.
  uint32_t FillSector(std::span<uint8_t, kSectorBytes> out);

  uint32_t NextWord() const { return word_; }
  // Words since the pattern last restarted.
  uint64_t WordCount() const { return count_; }
  // Words before the pattern repeats.
  uint64_t Period() const { return period_; }

 private:
  void Advance(uint64_t words);
  uint32_t init_;
  uint64_t period_;
  uint32_t word_ = 0;
  uint64_t count_ = 0;
};

}  // namespace kestrum::machine
