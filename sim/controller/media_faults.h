// The emulated drive's flash as the host sees it through the controller: fake capacity (high
// sectors aliasing onto low ones, or writes past the real flash dropped), sectors that cannot be
// read, sectors whose writes fail, sectors that read back with a flipped bit, weak sectors that
// read right only under one read-retry register value, and the time each command takes (a fixed
// cost per command plus the data at a bandwidth).
//
// Built from a drive description's faults (the "fault = ..." lines, see drive_description.h), so
// any emulated model can put it in front of its medium. Thread-safe as the medium is; the
// retry registers are passed in by the caller, who guards them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sim/controller/drive_description.h"
#include "sim/target.h"

namespace kestrum::sim {

// The time model of one drive: 0 and 0 is a drive without delay.
struct MediaTiming {
  uint32_t commandUs = 0;       // every command
  uint32_t bandwidthMBps = 0;   // data of a command (MiB/s); 0: no limit
  std::chrono::microseconds CostOf(std::size_t bytes) const;
  bool Zero() const { return commandUs == 0 && bandwidthMBps == 0; }
};

class MediaFaults {
 public:
  MediaFaults(const DriveFaults& faults, std::shared_ptr<Medium> medium);

  // Sectors of 512 bytes from sector512 on. retryRegisters: the retry register bytes (register i
  // at index i) that weak sectors look at. false: a sector of the range cannot be read.
  bool Read(uint64_t sector512, std::span<uint8_t> out, std::span<const uint8_t> retryRegisters) const;
  // false: a sector of the range cannot be written (sectors before it are written).
  bool Write(uint64_t sector512, std::span<const uint8_t> in);

  const MediaTiming& Timing() const { return timing_; }
  // Sectors the flash really holds.
  uint64_t RealSectors() const { return medium_->Sectors(); }

 private:
  bool Listed(const std::vector<uint32_t>& list, uint64_t lba) const;
  // The real sector a sector past the real flash lands on.
  uint64_t AliasOf(uint64_t sector) const;
  bool ReadRange(uint64_t first, std::span<uint8_t> out) const;
  bool WriteRange(uint64_t first, std::span<const uint8_t> in);

  DriveFaults faults_;
  std::shared_ptr<Medium> medium_;
  MediaTiming timing_;
  bool perSector_ = false;
};

// The description lines of this model: read_error, write_error, flip, bad, retry,
// fake_capacity (with "alias" or "drop"), latency_us, bandwidth. false: not one of them or bad.
bool ParseMediaFault(const std::vector<std::string_view>& words, DriveFaults& faults, bool* known);

}  // namespace kestrum::sim
