// The drive's LUN layout as the controller keeps it: the 52-byte descriptor (in the parameter
// block at bytes 30-81 and, apart from it, in the live LUN-table register that decides what the
// host sees now), the flash zone information that places slots, and the selection of one slot as
// LUN 0 for formatting or imaging it.
//
// How to use it (every call needs a recognised controller family on the channel):
//
//   PartitionDescriptor live;
//   if (ReadShownLunTable(ch, &live) < 0) fail;         // what the drive shows now, host order
//   auto slot = live.SlotOfLun(lun);                     // nullopt: no such LUN
//   {
//     LunTableGuard guard(ch, live);                     // keeps the table it is given
//     if (SelectLun(ch, live, *slot) < 0) fail;          // slot shown as an unprotected LUN 0
//     ... sector reads and writes reach that slot ...
//   }                                                    // the kept table is written back (and logged)
//
// To leave a different final table (the partition item's new layout), write it with
// WriteLiveLunTable and call guard.Dismiss() once it is in place. Restore() writes the kept table
// at once and may be called before the scope ends; the destructor then does nothing more.
//
// Sector values are 512-byte sectors. The descriptor's fields are the controller's u32/u16; any
// sum or product of them is computed in 64 bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrum {

class VendorChannel;
class ParamBlock;

struct PartitionDescriptor {
  static constexpr std::size_t kBytes = 52;
  static constexpr uint8_t kDiskType = 8;
  static constexpr uint8_t kMbrDiskType = 0;   // a disk slot whose setting has MBR mode HDD

  std::array<uint32_t, 4> slotSize{};
  std::array<uint32_t, 4> slotStart{};
  std::array<uint16_t, 4> slotWord{};
  std::array<uint8_t, 4> slotType{};
  std::array<uint8_t, 4> lunSlot{};
  uint8_t flags = 0;
  uint8_t lunCount = 0;
  std::array<uint8_t, 2> tail{};   // bytes 50-51, kept as read

  // From / to the stored big-endian form.
  static PartitionDescriptor Parse(std::span<const uint8_t, kBytes> stored);
  std::array<uint8_t, kBytes> Bytes() const;
  static PartitionDescriptor FromBlock(const ParamBlock& block);
  void StoreInto(ParamBlock& block) const;

  bool IsCdrom(int slot) const;
  uint64_t SlotEnd(int slot) const { return uint64_t{slotStart[slot]} + slotSize[slot]; }
  // The slot shown as LUN lun, when lun < lunCount and the slot is one of the four.
  std::optional<int> SlotOfLun(uint32_t lun) const;
  bool operator==(const PartitionDescriptor&) const = default;
};

// The flash geometry the controller reports.
struct PartitionZoneInfo {
  static constexpr uint32_t kMaxZones = 8;
  uint32_t zoneCount = 0;
  uint32_t sectorLimit = 0;
  std::array<uint32_t, kMaxZones> zoneStart{};
  std::array<uint16_t, kMaxZones> zoneUnit{};
  std::array<uint8_t, kMaxZones> zoneDivisor{};
};

// Reads the four partition-information blocks: the sector limit, the zone starts, the zone count
// (1 to 8; more is refused, since the answer is the device's) and, per zone, its unit and divisor
// after a one-sector read at the zone's start selects it. In factory-driver mode only zone 0 is
// read, and the zone count is taken as 1. 0, or -1 (logged).
int ReadPartitionInfo(VendorChannel& channel, bool factoryDriver, PartitionZoneInfo* out);

// Sectors to add to x so that a slot starting there falls on its zone's unit: (u - r - 1) x d with
// d the zone's divisor, u its unit / d and r = (x / d) mod u. nullopt when x lies past the sector
// limit or the zone's unit or divisor is 0.
std::optional<uint32_t> Align(const PartitionZoneInfo& zones, uint64_t x);

// The descriptor with slot k shown as an unprotected disk LUN 0 (flags' low four bits cleared,
// lunSlot[0] := k, slotType[k] := 8): what SelectLun writes.
PartitionDescriptor SelectedView(const PartitionDescriptor& d, int slot);
// Writes SelectedView(d, slot) to the live LUN table. 0 / -1.
int SelectLun(VendorChannel& channel, const PartitionDescriptor& d, int slot);
// Writes the descriptor whole to the live LUN table and reads it back: 0 when the drive shows
// exactly that table, else -1 (logged).
int WriteLiveLunTable(VendorChannel& channel, const PartitionDescriptor& d);
// Reads the live LUN table (outside any session): 0, or -1 (logged) when the read was refused
// or came short, or the table shows no LUN, more than four, or a LUN past the four slots.
int ReadLiveLunTable(VendorChannel& channel, PartitionDescriptor* out);

// The live LUN table as an item keeps it to put back afterwards: read as ReadLiveLunTable does,
// and the slot it shows as LUN 0 must hold the sectors READ CAPACITY reports, since a table whose
// sizes the drive does not back would be written back over the drive's own. 0, or -1 (logged).
int ReadShownLunTable(VendorChannel& channel, PartitionDescriptor* out);

// Writes a kept LUN table back when the scope ends, unless dismissed.
class LunTableGuard {
 public:
  // Keeps the given table (the one the drive showed before the first SelectLun).
  LunTableGuard(VendorChannel& channel, const PartitionDescriptor& original);
  ~LunTableGuard();
  LunTableGuard(const LunTableGuard&) = delete;
  LunTableGuard& operator=(const LunTableGuard&) = delete;

  const PartitionDescriptor& Original() const { return original_; }
  // Writes the kept table now and reads it back: 0 when the drive shows it, else -1. Later calls
  // and the destructor do nothing.
  int Restore();
  // The caller has put the table it wants in place; nothing is written back.
  void Dismiss() { armed_ = false; }

 private:
  VendorChannel& channel_;
  PartitionDescriptor original_;
  bool armed_ = true;
};

}  // namespace kestrum
