// The controller's vendor command protocol over one device: single commands, the vendor
// sequence (sector-0 read, code download, the command, session end) and the operations built on
// it, the keyed and scrambled transfers, and controller identification.
//
// One VendorChannel per worker; it is used from the worker's thread only (not thread-safe).
// Results follow the worker's convention: 0 or above on success, -1 on failure, except the
// single-transfer calls marked "1 done / 0 failed" that the volume engine's sector callbacks
// take as they are. A command counts as done when it was carried, its SCSI status is 0 and it
// moved the whole data phase, except the controller-info reads (0xA0), register reads (0xB1),
// register writes (0xA2), the keyed password sector and the sequence's one-sector reads, which
// count as done once carried:
// what they return is judged instead. Failures append a line to the log sink.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "worker/protocol/cdb.h"
#include "worker/protocol/protocol.h"
#include "device/transport.h"

namespace kestrum {

class ParamBlock;

// What the identification text at the start of the controller info block says.
struct ControllerIdentity {
  bool recognised = false;
  int family = vendor::kFamilyNone;
  std::string model = "Other";
  bool capacityTest = false;   // Vell, VellS and VellAB must also answer READ CAPACITY(10)
};

// Compares the info block with the identification texts in their order; a block shorter than the
// compared bytes matches nothing.
ControllerIdentity IdentifyController(std::span<const uint8_t> info);

// The flash identification of a flash-ID answer: bytes 80 to 85 as "%02X" pairs; "" when short.
std::string FlashIdText(std::span<const uint8_t> answer);

// LUN-table check of the slot shown as LUN 0: 1 when it is a CD-ROM slot (its size in sectors goes
// to *sectors), 0 when not, -1 when the table is short or names a slot past the fourth.
int FindCdromLun0(std::span<const uint8_t> lunTable, uint32_t* sectors);

// Path of the controller code file of a family under the station folder; "" for families without one.
std::string CodeFilePath(const std::string& stationFolder, int family);

class VendorChannel {
 public:
  using LogSink = std::function<void(const std::string&)>;

  explicit VendorChannel(device::Transport& transport, int family = vendor::kFamilyNone);

  int Family() const { return family_; }
  void SetFamily(int family) { family_ = family; }
  uint32_t SectorSize() const { return sectorSize_; }
  void SetSectorSize(uint32_t bytes) { sectorSize_ = bytes; }
  // commandTimeoutSec of the settings; 0 means 60 s.
  void SetCommandTimeoutSec(uint32_t seconds) { commandTimeoutSec_ = seconds; }
  // Station folder holding code/8463 and code/8563; empty (the default) means GetAppFolder().
  void SetStationFolder(std::string folder) { stationFolder_ = std::move(folder); }
  void SetLog(LogSink sink) { log_ = std::move(sink); }
  void Log(const std::string& line) const;

  // --- Single commands ---
  // 1 done / 0 failed. Sector transfers move buffer.size() bytes (the count's sectors of
  // buffer.size() / count bytes each), split where the transport takes less per command.
  int ReadControllerInfo(uint16_t argument, std::span<uint8_t> buffer);
  int VendorReadSectors(uint32_t firstLba, uint32_t sectorCount, std::span<uint8_t> buffer);
  int VendorWriteSectors(uint32_t firstLba, uint32_t sectorCount, std::span<const uint8_t> buffer);
  int VendorReadRegisters(uint16_t registerAddress, uint16_t count,
                          std::span<uint8_t, vendor::kRegisterReadLength> buffer);
  // 0 / -1.
  int ReadRegisterBlock(uint16_t registerAddress, uint16_t count, std::span<uint8_t> buffer);
  // A register read whose answer is compared or believed: 0 only when the status is good and the
  // whole buffer came, else -1 (logged). A refused read leaves nothing to compare.
  int ReadCheckedRegister(uint16_t registerAddress, uint16_t count, std::span<uint8_t> buffer);
  int ReadTransferKey(uint16_t* keyWord);
  int ReadFlashId(std::span<uint8_t, vendor::kFlashIdLength> buffer);
  int ReadCapacity10(uint32_t* lastLba, uint32_t* blockLength);
  // READ CAPACITY(10) as a size in 512-byte sectors, (last LBA + 1) x (block length / 512): 0, or
  // -1 (logged) when the command fails, the size is unknown (last LBA 0xFFFFFFFF) or the block
  // length is not a whole number of 512-byte sectors.
  int ReadCapacitySectors(uint64_t* sectors);
  int VendorWriteBlock(uint16_t registerAddress, uint16_t payloadLength, uint16_t keyWord,
                       std::span<const uint8_t> padded);
  int DownloadCode();
  int EndVendorSession();
  int ReadParamBlock(ParamBlock& block);
  int WriteParamBlock(const ParamBlock& block);
  int PasswordSectorIo(bool write, uint16_t keyWord, std::span<uint8_t, 512> sector);

  // Reads a code file: the byte count (a longer file gives its first 8192 bytes), or -1 when it
  // cannot be read or is empty; the log line names the file.
  int ReadCodeFile(std::span<uint8_t, vendor::kMaxCodeLength> buffer, const std::string& path);

  // --- The vendor sequence ---
  enum class EndRule { Required, Ignored };
  // Sector 0, DownloadCode, own(), EndVendorSession. A failed step ends the sequence at once,
  // without the session end. own()'s negative result fails the sequence; with EndRule::Required
  // so does a failed end. Returns own()'s result on success.
  int RunSequence(const std::function<int()>& own, EndRule rule = EndRule::Required);

  // Reads sector 0 with 512 bytes, else with 2048, and takes the size that worked as the sector
  // size (unchanged when neither did). 0, or -1 when neither read worked.
  int ProbeSectorSize();
  // One-sector read at lba whose status is not examined: the sector-0 read of a sequence and the
  // zone-selecting reads. 0 when carried, else -1.
  int SelectingRead(uint32_t lba, std::span<uint8_t> sector);

  int ModifyVidPid(uint16_t vid, uint16_t pid);
  int SetWriteProtect(uint8_t lun, bool on);
  // 0 when byte 0 of the write-protect register, the whole byte, equals the setting; -1 when it
  // differs or the register read was refused or came short.
  int VerifyWriteProtect(uint32_t writeProtectSetting);
  // 1 protected, 0 not protected (also when the code, the register read or the session end
  // fails), -1 only when sector 0 cannot be read.
  int ReadWriteProtect();
  // The words as read; -1 when the register read was refused, came short or was not carried.
  int ReadVidPid(uint16_t* vid, uint16_t* pid);
  // ledFreqIndex 0 to 6; others are refused without a command.
  int ModifyLedFreq(uint32_t ledFreqIndex);
  // 0 when byte 0 of the LED register, the whole byte, is ledFreqIndex + 1; -1 otherwise, also
  // when the read was refused or came short.
  int VerifyLedFreq(uint32_t ledFreqIndex);

  // --- Outside the sequence ---
  // Sector 0 and the live LUN table (no download, no session end): 1 when the slot shown as LUN 0
  // is a CD-ROM slot (its size in 512-byte sectors to *slotSectors), else 0, also when a read
  // fails or the table names a slot out of range (logged).
  int IsCdromLun(uint32_t* slotSectors);
  // phase 1 before a parameter-block write, 0 after it; acts only when the block marks LUN 0
  // write-protected (flags byte 1).
  int LiftWriteProtect(int phase, const ParamBlock& block);
  // 0 without writing anything when the transfer key cannot be read; else the write's result.
  int WriteScrambledBlock(uint16_t registerAddress, uint16_t length, std::span<const uint8_t> data);
  // Writes the password digest text (UTF-16LE, NUL-terminated, in a zeroed sector) with a fresh
  // key, reads it back with another fresh key: 1 when the read-back matches, -1 otherwise (the
  // keyed transfers are judged by the read-back, not by their status).
  int WritePasswordDigest(std::string_view digestText);

 private:
  enum class Examine { Status, CallOnly };
  int Send(const VendorCdb& cdb, device::DataDirection dir, std::span<uint8_t> data,
           uint32_t timeoutSec, const char* what, Examine examine = Examine::Status);
  uint32_t SectorTimeout() const;
  int ReadSector0();
  int SectorTransfer(uint32_t firstLba, uint32_t sectorCount, std::span<uint8_t> buffer, bool write);

  device::Transport& transport_;
  int family_;
  uint32_t sectorSize_ = 512;
  uint32_t commandTimeoutSec_ = 0;
  std::string stationFolder_;
  LogSink log_;
};

}  // namespace kestrum
