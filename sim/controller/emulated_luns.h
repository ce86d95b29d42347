// The emulated controller's LUN layout: one flash of `flashSectors` 512-byte sectors, up to eight
// zones, four slots placed on it by the live LUN table (slot k covers slotStart[k] to
// slotStart[k] + slotSize[k]), and the LUNs the host sees (lunCount of them, LUN n showing slot
// lunSlot[n]; a slot of type 0x58 is a CD-ROM of 2048-byte sectors). A slot no LUN names (the
// Bastion's private slot 3) is not reachable from the host.
//
// The live table is a register of its own: writes to it change what the host sees at once, and a
// replug (EmulatedController::Replug) loads it again from the parameter block's copy. A table
// written with the low four bits of its flags clear (a selection of one slot) shows LUN 0
// unprotected whatever D2 set; the protection shows again with the next table whose flags have
// those bits, the next D2 command for LUN 0, or a replug. A zone is selected by a one-sector
// read at its first flash sector (whether or not LUN 0 reaches that far): partition-information
// block 2 then describes that zone. Other reads select nothing.
//
// Tests read the state through EmulatedController::LayoutDump() (a text) and LiveTable() /
// StoredTable() (the 52 bytes), and the command trace.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrum::sim {

// Where one LUN of the live table lies on the flash.
struct LunView {
  bool present = false;
  int slot = -1;
  uint64_t base512 = 0;     // first flash sector
  uint32_t sectors = 0;     // in the LUN's own sector size
  uint32_t sectorSize = 512;
};

struct ZoneGeometry {
  uint32_t start = 0;       // first flash sector of the zone
  uint16_t unitWord = 8;    // block 2 bytes 3-4: the unit is unitWord x divisor sectors
  uint8_t divisor = 8;
};

class EmulatedLuns {
 public:
  EmulatedLuns() = default;
  // Equal zones over the flash, each with unit `unit` (a multiple of divisor) and `divisor`.
  EmulatedLuns(uint64_t flashSectors, uint8_t zones, uint16_t unit, uint8_t divisor);

  uint64_t FlashSectors() const { return flashSectors_; }
  const std::vector<ZoneGeometry>& Zones() const { return zones_; }
  void SetZones(std::vector<ZoneGeometry> zones) { zones_ = std::move(zones); }
  // The zone count the controller answers; normally Zones().size(), a test may make it lie.
  uint8_t ReportedZoneCount() const {
    return reportedZoneCount_ >= 0 ? static_cast<uint8_t>(reportedZoneCount_) : static_cast<uint8_t>(zones_.size());
  }
  void SetReportedZoneCount(uint8_t n) { reportedZoneCount_ = n; }

  // The parameter-block checksum of a block write. Kept (the default): the checksum word must be
  // the block's own sum or the word as stored, since some writers send it back as read. Sum: only
  // the block's own sum. A refused block leaves the stored one as it was.
  enum class ChecksumRule { Off, Kept, Sum };
  ChecksumRule Checksum() const { return checksum_; }
  void SetChecksumRule(ChecksumRule rule) { checksum_ = rule; }
  void SetEnforceChecksum(bool on) { checksum_ = on ? ChecksumRule::Sum : ChecksumRule::Kept; }

  // The view of LUN lun through a live table (52 bytes). A slot reaching past the flash is cut at
  // its end.
  LunView View(std::span<const uint8_t> liveTable, uint32_t lun) const;

  // Fills the four partition-information blocks in the register space (zone count, zone starts,
  // sector limit, and block 2 for the selected zone).
  void WriteInfoBlocks(std::span<uint8_t> registers, const std::array<uint16_t, 4>& blockAddress) const;
  // A one-sector read at a zone's first flash sector selects the zone (block 2 follows); false
  // when the sector starts no zone.
  bool SelectZoneAt(uint64_t flashSector, std::span<uint8_t> registers,
                    const std::array<uint16_t, 4>& blockAddress);
  uint32_t SelectedZone() const { return selectedZone_; }

  // A selection shows LUN 0 unprotected until it ends.
  bool SelectionShown() const { return selectionShown_; }
  void LiveTableWritten(uint8_t flags) { selectionShown_ = (flags & 0x0F) == 0; }
  void EndSelection() { selectionShown_ = false; }

  // Text of a 52-byte table, one field per line.
  static std::string DescribeTable(std::span<const uint8_t> table);

 private:
  uint64_t flashSectors_ = 0;
  std::vector<ZoneGeometry> zones_;
  int reportedZoneCount_ = -1;
  uint32_t selectedZone_ = 0;
  ChecksumRule checksum_ = ChecksumRule::Kept;
  bool selectionShown_ = false;
};

}  // namespace kestrum::sim
