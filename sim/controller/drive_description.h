// What a simulated drive is: its controller model, capacity, identity strings and the faults it
// injects. Tests build the struct directly; the demo reads the text form:
//
//   # comment
//   model = Vell              Tarn, Vell, VellS, Wisp, VellAB or Other (not recognised)
//   capacity = 131072         sectors of 512 bytes
//   scsi_vendor = KESTRUM     scsi_product, revision, usb_vendor, usb_product, serial likewise
//   vid = 1F3A                pid, hexadecimal
//   firmware = 1.0.3.2        shown order (bytes 1019.1018.1017.1016)
//   flash_id = 98DE98927A56   six bytes, hexadecimal
//   led = 1                   LED setting 1 to 7
//   write_protect = 1         LUN 0 starts protected
//   lun0_cdrom = 1            LUN 0 is a CD-ROM slot (2048-byte sectors)
//   zones = 2                 flash zones (1 to 8), starting at equal steps
//   zone_unit = 64            sectors per zone unit, a multiple of zone_divisor
//   zone_divisor = 8
//   id_text = tavoL 2015      the identification text, when not the model's own
//   fault = refuse D4 [n]     refuse vendor sub-operation D4 (every time, or only the n-th);
//   fault = short AC [n]      moves half the data phase ("scsi25" names a standard opcode)
//   fault = drop DF [n]       the command gets no answer (not carried, time-out)
//   fault = status AC [n]     the whole data phase moves but the status is CHECK CONDITION; a
//                             read's buffer is left as the host gave it
//   fault = flip 100          reads of sector 100 come back with bit 0 flipped
//   fault = bad 200           sector 200 cannot be read or written
//   fault = retry 300 2 5A    sector 300 reads right only while retry register 2 holds 5A
//   fault = fake_capacity 32768 [alias [FROM]|drop]   only this many sectors exist; higher
//                             ones alias onto them (LBA modulo the real size; with FROM they
//                             wrap onto the sectors from FROM on, those below it are never hit),
//                             or with "drop" their writes are answered and lost and they read
//                             erased (0xFF)
//   fault = read_error 400    sector 400 cannot be read (MEDIUM ERROR); its writes land
//   fault = write_error 500   writes of sector 500 fail; reads answer what is there
//   fault = capacity_unknown  READ CAPACITY answers last block 0xFFFFFFFF
//   fault = lun0_capacity N   family 0: the LUN-0 capacity register answers N sectors, whatever
//                             LUN 0 shows
//   fault = unplug 12         gone after 12 commands
//   fault = latency 5         milliseconds per command
//   fault = latency_us 250    microseconds per command of the controller
//   fault = bandwidth 30      data moves at 30 MiB/s
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::sim {

enum class ControllerModel { Tarn, Vell, VellS, Wisp, VellAB, Unrecognised };

const char* ModelName(ControllerModel model);
std::optional<ControllerModel> ModelFromName(std::string_view name);
int FamilyOf(ControllerModel model);   // 0, 1, 2, or -1 for Unrecognised
// The ten identification characters the model answers (byte 10 is 0).
const char* IdentText(ControllerModel model);

enum class CommandFaultKind { Refuse, Short, Drop, StatusFail };

struct CommandFault {
  CommandFaultKind kind = CommandFaultKind::Refuse;
  bool vendor = true;     // matches vendor sub-operation `code`, else the standard opcode `code`
  uint8_t code = 0;
  uint32_t nth = 0;       // 0: every time; n: only the n-th matching command
};

struct RetrySectorFault {
  uint32_t lba = 0;
  uint8_t reg = 0;        // retry register index (block byte 21 + reg)
  uint8_t value = 0;
};

enum class FakeCapacityMode { Alias, DropWrites };

struct DriveFaults {
  std::vector<CommandFault> commands;
  std::vector<uint32_t> flippedSectors;
  std::vector<uint32_t> badSectors;
  std::vector<RetrySectorFault> retrySectors;
  uint32_t realSectors = 0;       // nonzero: fake capacity
  uint32_t aliasFrom = 0;         // the first real sector an aliased sector can land on
  bool capacityUnknown = false;
  std::optional<uint32_t> lun0Capacity;   // what family 0's LUN-0 capacity register answers
  int64_t unplugAfter = -1;       // commands answered before the drive is gone
  uint32_t latencyMs = 0;
  // The media model (media_faults.h).
  FakeCapacityMode fakeMode = FakeCapacityMode::Alias;
  std::vector<uint32_t> readErrorSectors;
  std::vector<uint32_t> writeErrorSectors;
  uint32_t commandUs = 0;
  uint32_t bandwidthMBps = 0;
};

struct DriveDescription {
  ControllerModel model = ControllerModel::Vell;
  std::string idText;             // empty: the model's own
  uint32_t capacitySectors = 131072;
  std::string scsiVendor = "KESTRUM";
  std::string scsiProduct = "Flash Disk";
  std::string revision = "1.00";
  std::string usbVendor = "Kestrum";
  std::string usbProduct = "USB Flash Disk";
  std::string serial = "0123456789AB";
  uint16_t vid = 0x1F3A;
  uint16_t pid = 0x1000;
  std::array<uint8_t, 4> firmware{2, 3, 0, 1};   // bytes 1016..1019: shown "1.0.3.2"
  std::array<uint8_t, 6> flashId{0x98, 0xDE, 0x98, 0x92, 0x7A, 0x56};
  uint8_t ledSetting = 1;
  bool writeProtected = false;
  bool lun0Cdrom = false;
  uint8_t zones = 1;
  uint16_t zoneUnit = 64;
  uint8_t zoneDivisor = 8;
  DriveFaults faults;
};

// Parses the text form; on a bad line returns nullopt and says which in *error.
std::optional<DriveDescription> ParseDriveDescription(std::string_view text, std::string* error);
std::optional<DriveDescription> LoadDriveDescription(const std::string& path, std::string* error);

}  // namespace kestrum::sim
