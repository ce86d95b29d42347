#include "worker/items/lun_table.h"

#include <cstring>
#include <vector>

#include "worker/protocol/param_block.h"
#include "worker/protocol/vendor.h"

namespace kestrum {

using namespace vendor;

PartitionDescriptor PartitionDescriptor::Parse(std::span<const uint8_t, kBytes> b) {
  PartitionDescriptor d;
  for (int k = 0; k < 4; ++k) {
    d.slotSize[k] = GetBe32(&b[4 * k]);
    d.slotStart[k] = GetBe32(&b[16 + 4 * k]);
    d.slotWord[k] = GetBe16(&b[32 + 2 * k]);
    d.slotType[k] = b[40 + k];
    d.lunSlot[k] = b[44 + k];
  }
  d.flags = b[48];
  d.lunCount = b[49];
  d.tail = {b[50], b[51]};
  return d;
}

std::array<uint8_t, PartitionDescriptor::kBytes> PartitionDescriptor::Bytes() const {
  std::array<uint8_t, kBytes> b{};
  for (int k = 0; k < 4; ++k) {
    PutBe32(&b[4 * k], slotSize[k]);
    PutBe32(&b[16 + 4 * k], slotStart[k]);
    PutBe16(&b[32 + 2 * k], slotWord[k]);
    b[40 + k] = slotType[k];
    b[44 + k] = lunSlot[k];
  }
  b[48] = flags;
  b[49] = lunCount;
  b[50] = tail[0];
  b[51] = tail[1];
  return b;
}

PartitionDescriptor PartitionDescriptor::FromBlock(const ParamBlock& block) {
  return Parse(std::span<const uint8_t, kBytes>(&block.bytes[ParamBlock::kPartitionDescriptor], kBytes));
}

void PartitionDescriptor::StoreInto(ParamBlock& block) const {
  const auto b = Bytes();
  std::memcpy(&block.bytes[ParamBlock::kPartitionDescriptor], b.data(), kBytes);
}

bool PartitionDescriptor::IsCdrom(int slot) const { return slotType[slot] == kCdromSlotType; }

std::optional<int> PartitionDescriptor::SlotOfLun(uint32_t lun) const {
  if (lun >= lunCount || lun >= 4 || lunSlot[lun] > 3) return std::nullopt;
  return lunSlot[lun];
}

int ReadPartitionInfo(VendorChannel& channel, bool factoryDriver, PartitionZoneInfo* out) {
  const RegisterMap& regs = RegistersForFamily(channel.Family());
  PartitionZoneInfo z;
  std::array<uint8_t, kRegisterReadLength> block{};
  // Each block is read with its own length as the data phase (block 2 is 128 bytes). The
  // geometry places every slot: a refused or short read's zeros are no geometry.
  const auto read = [&](int n) {
    block.fill(0);
    return channel.ReadCheckedRegister(regs.partitionInfo[n], kPartitionInfoLength[n],
                                       std::span<uint8_t>(block.data(), kPartitionInfoLength[n])) == 0;
  };
  if (!read(3)) return -1;
  z.sectorLimit = GetBe32(&block[0]);
  if (!read(2)) return -1;
  for (uint32_t i = 0; i < PartitionZoneInfo::kMaxZones; ++i) z.zoneStart[i] = GetBe32(&block[4 * i]);
  if (!read(0)) return -1;
  z.zoneCount = block[0];
  if (z.zoneCount < 1 || z.zoneCount > PartitionZoneInfo::kMaxZones) {
    channel.Log("Zone count " + std::to_string(z.zoneCount) + " out of range");
    return -1;
  }
  if (factoryDriver) z.zoneCount = 1;
  std::vector<uint8_t> sector(channel.SectorSize());
  for (uint32_t i = 0; i < z.zoneCount; ++i) {
    // The read selects the zone whose unit block 2 then describes. Its status is not examined:
    // a zone past the LUN shown as LUN 0 is selected all the same, and refused as a read.
    if (channel.SelectingRead(z.zoneStart[i], sector) < 0) return -1;
    if (!read(1)) return -1;
    z.zoneDivisor[i] = block[14];
    z.zoneUnit[i] = static_cast<uint16_t>(GetBe16(&block[3]) * block[14]);
    if (z.zoneUnit[i] == 0) {
      channel.Log("Zone " + std::to_string(i) + " has no unit");
      return -1;
    }
  }
  *out = z;
  return 0;
}

std::optional<uint32_t> Align(const PartitionZoneInfo& zones, uint64_t x) {
  if (zones.zoneCount < 1 || zones.zoneCount > PartitionZoneInfo::kMaxZones || x > zones.sectorLimit)
    return std::nullopt;
  uint32_t zone = zones.zoneCount - 1;
  for (uint32_t i = 0; i + 1 < zones.zoneCount; ++i) {
    if (zones.zoneStart[i] <= x && x < zones.zoneStart[i + 1]) {
      zone = i;
      break;
    }
  }
  const uint64_t d = zones.zoneDivisor[zone];
  if (d == 0) return std::nullopt;
  const uint64_t u = zones.zoneUnit[zone] / d;
  if (u == 0) return std::nullopt;
  const uint64_t r = (x / d) % u;
  return static_cast<uint32_t>((u - r - 1) * d);
}

PartitionDescriptor SelectedView(const PartitionDescriptor& d, int slot) {
  PartitionDescriptor v = d;
  v.flags = static_cast<uint8_t>(v.flags & 0xF0);
  v.lunSlot[0] = static_cast<uint8_t>(slot);
  v.slotType[slot] = PartitionDescriptor::kDiskType;
  return v;
}

namespace {

// The live table as the drive answers it: 0, or -1 (logged) when the read was refused or came
// short. A refused read leaves a zeroed buffer, which would parse as a table of no LUN.
int ReadTableBytes(VendorChannel& channel, std::array<uint8_t, PartitionDescriptor::kBytes>* out) {
  std::array<uint8_t, kRegisterReadLength> table{};
  if (channel.ReadCheckedRegister(RegistersForFamily(channel.Family()).lunTable, kLunTableLength, table) < 0) {
    channel.Log("LUN table: the drive does not answer its read");
    return -1;
  }
  std::memcpy(out->data(), table.data(), out->size());
  return 0;
}

}  // namespace

int WriteLiveLunTable(VendorChannel& channel, const PartitionDescriptor& d) {
  const auto bytes = d.Bytes();
  if (channel.WriteScrambledBlock(RegistersForFamily(channel.Family()).lunTable, static_cast<uint16_t>(bytes.size()),
                                  bytes) < 0)
    return -1;
  // The write's status says nothing (the drive may have refused it, or taken a stale key): what
  // the drive shows now decides.
  std::array<uint8_t, PartitionDescriptor::kBytes> shown{};
  if (ReadTableBytes(channel, &shown) < 0) return -1;
  if (shown != bytes) {
    channel.Log("LUN table: the drive does not show the table written");
    return -1;
  }
  return 0;
}

int SelectLun(VendorChannel& channel, const PartitionDescriptor& d, int slot) {
  if (slot < 0 || slot > 3) return -1;
  // A selection the drive did not take would send the next slot's content onto the slot shown
  // before.
  if (WriteLiveLunTable(channel, SelectedView(d, slot)) < 0) {
    channel.Log("Select LUN: the drive does not show slot " + std::to_string(slot));
    return -1;
  }
  return 0;
}

int ReadLiveLunTable(VendorChannel& channel, PartitionDescriptor* out) {
  std::array<uint8_t, PartitionDescriptor::kBytes> bytes{};
  if (ReadTableBytes(channel, &bytes) < 0) return -1;
  const PartitionDescriptor d = PartitionDescriptor::Parse(bytes);
  // The table is put back when an item ends: one that shows no LUN, or a LUN past the four
  // slots, is no table the drive could show, and written back it would leave the drive unusable.
  bool shown = d.lunCount >= 1 && d.lunCount <= 4;
  for (uint32_t lun = 0; shown && lun < d.lunCount; ++lun) shown = d.SlotOfLun(lun).has_value();
  if (!shown) {
    channel.Log("LUN table: the drive answers a table of " + std::to_string(d.lunCount) +
                " LUNs, or one that names a slot past the fourth");
    return -1;
  }
  *out = d;
  return 0;
}

int ReadShownLunTable(VendorChannel& channel, PartitionDescriptor* out) {
  PartitionDescriptor d;
  if (ReadLiveLunTable(channel, &d) < 0) return -1;
  uint64_t reported = 0;
  if (channel.ReadCapacitySectors(&reported) < 0) return -1;
  const int slot = d.lunSlot[0];
  if (reported != d.slotSize[slot]) {
    channel.Log("LUN table: slot " + std::to_string(slot) + " shown as LUN 0 holds " +
                std::to_string(d.slotSize[slot]) + " sectors, the drive reports " + std::to_string(reported));
    return -1;
  }
  *out = d;
  return 0;
}

LunTableGuard::LunTableGuard(VendorChannel& channel, const PartitionDescriptor& original)
    : channel_(channel), original_(original) {}

LunTableGuard::~LunTableGuard() { Restore(); }

int LunTableGuard::Restore() {
  if (!armed_) return 0;
  armed_ = false;
  // Read back and compared, as a selection is: a refused write-back leaves the drive showing
  // the slot selected last.
  const int r = WriteLiveLunTable(channel_, original_);
  channel_.Log(r < 0 ? "LUN table could not be written back; the drive shows one slot until replugged"
                     : "LUN table written back");
  return r;
}

}  // namespace kestrum
