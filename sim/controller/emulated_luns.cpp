/*
 * Works out what the host sees through a 52-byte LUN table and keeps the partition-information
 * registers matched to the selected zone. View reads the table bytes it is given and cuts a slot
 * at the end of the flash. SelectZoneAt changes the selected zone, and WriteInfoBlocks reads that
 * same choice when it fills the blocks.
 */
#include "sim/controller/emulated_luns.h"

#include <algorithm>
#include <cstdio>

#include "sim/controller/command_table.h"

namespace kestrum::sim {

using namespace kestrum::sim::ctl;

EmulatedLuns::EmulatedLuns(uint64_t flashSectors, uint8_t zones, uint16_t unit, uint8_t divisor)
    : flashSectors_(flashSectors) {
  const uint8_t n = std::clamp<uint8_t>(zones, 1, 8);
  const uint8_t d = divisor ? divisor : 1;
  // The division comes first, so 1000 sectors in 3 zones start at 0, 333 and 666.
  for (uint8_t z = 0; z < n; ++z)
    zones_.push_back(ZoneGeometry{static_cast<uint32_t>(flashSectors / n * z), static_cast<uint16_t>(unit / d), d});
}

LunView EmulatedLuns::View(std::span<const uint8_t> lt, uint32_t lun) const {
  LunView v;
  if (lt.size() < kTableBytes || lun > 3) return v;
  // LUN 0 is always there; a table naming no slot for it shows slot 0.
  const uint8_t count = lt[49] ? lt[49] : 1;
  if (lun >= count || (lun > 0 && lt[44 + lun] > 3)) return v;
  const int slot = lt[44 + lun] > 3 ? 0 : lt[44 + lun];
  v.present = true;
  v.slot = slot;
  v.base512 = Be32(&lt[16 + 4 * slot]);
  uint64_t size512 = Be32(&lt[4 * slot]);
  // A slot starting past the flash stays present with no sectors. One that overruns is shortened:
  // start 900 and size 200 on 1000 sectors leaves 100.
  if (v.base512 >= flashSectors_)
    size512 = 0;
  else if (v.base512 + size512 > flashSectors_)
    size512 = flashSectors_ - v.base512;
  v.sectorSize = lt[40 + slot] == kCdromType ? 2048 : 512;
  v.sectors = static_cast<uint32_t>(size512 / (v.sectorSize / 512));
  return v;
}

void EmulatedLuns::WriteInfoBlocks(std::span<uint8_t> regs, const std::array<uint16_t, 4>& at) const {
  regs[at[0]] = ReportedZoneCount();
  for (std::size_t z = 0; z < 8; ++z)
    SetBe32(&regs[at[2] + 4 * z], z < zones_.size() ? zones_[z].start : 0);
  SetBe32(&regs[at[3]], static_cast<uint32_t>(std::min<uint64_t>(flashSectors_, 0xFFFFFFFFu)));
  // SetZones leaves the selection alone, so the index may lie past a shorter list; block 2 then
  // keeps its bytes.
  if (selectedZone_ < zones_.size()) {
    SetBe16(&regs[at[1] + 3], zones_[selectedZone_].unitWord);
    regs[at[1] + 14] = zones_[selectedZone_].divisor;
  }
}

bool EmulatedLuns::SelectZoneAt(uint64_t flashSector, std::span<uint8_t> regs, const std::array<uint16_t, 4>& at) {
  for (uint32_t z = 0; z < zones_.size(); ++z) {
    // Only the exact first sector counts, and the earliest zone wins if two share a start.
    if (zones_[z].start != flashSector) continue;
    selectedZone_ = z;
    // Only block 2 follows the selection; the other blocks keep what was set.
    SetBe16(&regs[at[1] + 3], zones_[z].unitWord);
    regs[at[1] + 14] = zones_[z].divisor;
    return true;
  }
  return false;
}

std::string EmulatedLuns::DescribeTable(std::span<const uint8_t> t) {
  if (t.size() < kTableBytes) return "short table\n";
  std::string out;
  char line[160];
  for (int k = 0; k < 4; ++k) {
    std::snprintf(line, sizeof line, "slot %d: start %u size %u word %04X type %02X\n", k, Be32(&t[16 + 4 * k]),
                  Be32(&t[4 * k]), Be16(&t[32 + 2 * k]), t[40 + k]);
    out += line;
  }
  std::snprintf(line, sizeof line, "luns %u: slots %u %u %u %u, flags %02X\n", t[49], t[44], t[45], t[46], t[47],
                t[48]);
  return out + line;
}

}  // namespace kestrum::sim
