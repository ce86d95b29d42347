#include "worker/protocol/vendor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "platform/app_env.h"
#include "platform/files.h"
#include "worker/protocol/param_block.h"

namespace kestrum {

using namespace vendor;
using Dir = device::DataDirection;

namespace {

std::string Hex2(uint8_t v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02X", v);
  return b;
}

}  // namespace

ControllerIdentity IdentifyController(std::span<const uint8_t> info) {
  ControllerIdentity id;
  for (const IdentEntry& e : kIdentTable) {
    const std::size_t need = e.zeroAfter ? 11 : 10;
    if (info.size() < need) continue;
    if (std::memcmp(info.data(), e.text, 10) != 0) continue;
    if (e.zeroAfter && info[10] != 0) continue;
    id.recognised = true;
    id.family = e.family;
    id.model = e.model;
    id.capacityTest = e.capacityTest;
    return id;
  }
  return id;
}

std::string FlashIdText(std::span<const uint8_t> answer) {
  if (answer.size() < kFlashIdOffset + kFlashIdBytes) return "";
  std::string s;
  for (std::size_t i = 0; i < kFlashIdBytes; ++i) s += Hex2(answer[kFlashIdOffset + i]);
  return s;
}

int FindCdromLun0(std::span<const uint8_t> lunTable, uint32_t* sectors) {
  if (lunTable.size() < kLunTableLength) return -1;
  const uint8_t slot = lunTable[44];
  if (slot > 3) return -1;
  if (lunTable[40 + slot] != kCdromSlotType) return 0;
  if (sectors) *sectors = GetBe32(&lunTable[4 * slot]);
  return 1;
}

std::string CodeFilePath(const std::string& stationFolder, int family) {
  std::string folder = stationFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  if (family == kFamilyVellAB) return folder + "code/8463/code.bin";
  if (family == kFamilyVell) return folder + "code/8563/code.bin";
  return "";
}

VendorChannel::VendorChannel(device::Transport& transport, int family)
    : transport_(transport), family_(family) {}

void VendorChannel::Log(const std::string& line) const {
  if (log_) log_(line);
}

uint32_t VendorChannel::SectorTimeout() const {
  return commandTimeoutSec_ ? commandTimeoutSec_ : kSectorTimeoutFallbackSec;
}

int VendorChannel::Send(const VendorCdb& cdb, Dir dir, std::span<uint8_t> data,
                        uint32_t timeoutSec, const char* what, Examine examine) {
  const uint64_t timeoutMs = std::min<uint64_t>(uint64_t{timeoutSec} * 1000, UINT32_MAX);
  const device::Command command =
      device::MakeCommand(cdb.bytes, data, dir, static_cast<uint32_t>(timeoutMs));
  const device::CommandResult r = device::SendScsiCommand(transport_, command);
  char line[192];
  if (!r.carried || r.error != device::TransportError::None) {
    std::snprintf(line, sizeof line, "%s (%02X %02X): not carried, %s (error %d)", what,
                  cdb.bytes[0], cdb.bytes[15], device::TransportErrorName(r.error), r.sysError);
    Log(line);
    return -1;
  }
  // Commands whose status the protocol leaves unexamined count as done once carried.
  if (examine == Examine::CallOnly) return 0;
  if (r.scsiStatus != device::kStatusGood) {
    std::snprintf(line, sizeof line, "%s (%02X %02X): SCSI status %02X, sense %X/%02X/%02X", what,
                  cdb.bytes[0], cdb.bytes[15], r.scsiStatus, r.SenseKey(), r.Asc(), r.Ascq());
    Log(line);
    return -1;
  }
  if (r.bytesMoved != data.size()) {
    std::snprintf(line, sizeof line, "%s (%02X %02X): moved %u of %zu bytes", what, cdb.bytes[0],
                  cdb.bytes[15], r.bytesMoved, data.size());
    Log(line);
    return -1;
  }
  return 0;
}

// --- Single commands ---

int VendorChannel::ReadControllerInfo(uint16_t argument, std::span<uint8_t> buffer) {
  return Send(CdbControllerInfo(argument), Dir::In, buffer, kInfoTimeoutSec, "Controller info",
              Examine::CallOnly) == 0 ? 1 : 0;
}

int VendorChannel::SectorTransfer(uint32_t firstLba, uint32_t sectorCount, std::span<uint8_t> buffer,
                                  bool write) {
  const char* what = write ? "Sector write" : "Sector read";
  // LBA 0xFFFFFFFF is the keyed password sector, never a data sector.
  if (sectorCount == 0 || sectorCount > 0xFFFF || buffer.empty() || buffer.size() % sectorCount ||
      uint64_t{firstLba} + sectorCount > 0xFFFFFFFFull) {
    Log(std::string(what) + ": " + std::to_string(sectorCount) + " sectors at " +
        std::to_string(firstLba) + " out of range");
    return 0;
  }
  // Split where the transport takes less in one command.
  const std::size_t perSector = buffer.size() / sectorCount;
  const std::size_t limit = transport_.MaxTransferBytes();
  uint32_t chunk = limit >= perSector
                       ? static_cast<uint32_t>(std::min<std::size_t>(sectorCount, limit / perSector))
                       : sectorCount;
  for (uint32_t done = 0; done < sectorCount;) {
    const uint32_t n = std::min(chunk, sectorCount - done);
    if (Send(CdbSectors(firstLba + done, static_cast<uint16_t>(n), write), write ? Dir::Out : Dir::In,
             buffer.subspan(done * perSector, n * perSector), SectorTimeout(), what) != 0)
      return 0;
    done += n;
  }
  return 1;
}

int VendorChannel::VendorReadSectors(uint32_t firstLba, uint32_t sectorCount,
                                     std::span<uint8_t> buffer) {
  return SectorTransfer(firstLba, sectorCount, buffer, false);
}

int VendorChannel::VendorWriteSectors(uint32_t firstLba, uint32_t sectorCount,
                                      std::span<const uint8_t> buffer) {
  // The transport takes a mutable span for both directions; an out phase is only read.
  return SectorTransfer(firstLba, sectorCount,
                        std::span<uint8_t>(const_cast<uint8_t*>(buffer.data()), buffer.size()), true);
}

int VendorChannel::VendorReadRegisters(uint16_t registerAddress, uint16_t count,
                                       std::span<uint8_t, kRegisterReadLength> buffer) {
  return Send(CdbReadRegisters(registerAddress, count), Dir::In, buffer, kDefaultTimeoutSec,
              "Register read", Examine::CallOnly) == 0 ? 1 : 0;
}

int VendorChannel::ReadRegisterBlock(uint16_t registerAddress, uint16_t count,
                                     std::span<uint8_t> buffer) {
  return Send(CdbReadRegisters(registerAddress, count), Dir::In, buffer, kDefaultTimeoutSec,
              "Register read", Examine::CallOnly);
}

int VendorChannel::ReadCheckedRegister(uint16_t registerAddress, uint16_t count, std::span<uint8_t> buffer) {
  return Send(CdbReadRegisters(registerAddress, count), Dir::In, buffer, kDefaultTimeoutSec, "Register read");
}

int VendorChannel::ReadTransferKey(uint16_t* keyWord) {
  std::array<uint8_t, kInfoKeyLength> info{};
  if (Send(CdbControllerInfo(kInfoArgKey), Dir::In, info, kInfoTimeoutSec, "Transfer key read",
           Examine::CallOnly) != 0)
    return -1;
  *keyWord = TransferKeyWord(GetLe16(&info[kInfoKeySourceOffset]));
  return 0;
}

int VendorChannel::ReadFlashId(std::span<uint8_t, kFlashIdLength> buffer) {
  return Send(CdbFlashId(), Dir::In, buffer, kDefaultTimeoutSec, "Flash ID read");
}

int VendorChannel::ReadCapacity10(uint32_t* lastLba, uint32_t* blockLength) {
  std::array<uint8_t, 8> answer{};
  if (Send(CdbReadCapacity10(), Dir::In, answer, kDefaultTimeoutSec, "Read capacity") != 0)
    return -1;
  *lastLba = GetBe32(&answer[0]);
  *blockLength = GetBe32(&answer[4]);
  return 0;
}

int VendorChannel::ReadCapacitySectors(uint64_t* sectors) {
  uint32_t last = 0, block = 0;
  if (ReadCapacity10(&last, &block) < 0) return -1;
  if (last == 0xFFFFFFFF || block == 0 || block % 512 != 0) {
    Log("Read capacity: last block " + std::to_string(last) + " of " + std::to_string(block) +
        " bytes is no size in 512-byte sectors");
    return -1;
  }
  *sectors = (uint64_t{last} + 1) * (block / 512);
  return 0;
}

int VendorChannel::VendorWriteBlock(uint16_t registerAddress, uint16_t payloadLength,
                                    uint16_t keyWord, std::span<const uint8_t> padded) {
  std::span<uint8_t> out(const_cast<uint8_t*>(padded.data()), padded.size());
  return Send(CdbWriteBlock(registerAddress, payloadLength, keyWord), Dir::Out, out,
              kDefaultTimeoutSec, "Register write", Examine::CallOnly);
}

int VendorChannel::ReadCodeFile(std::span<uint8_t, kMaxCodeLength> buffer, const std::string& path) {
  std::string why;
  const int fd = OpenRegularFile(path, &why);
  if (fd < 0) {
    Log("Controller code file " + path + " cannot be opened (" + why + ")");
    return -1;
  }
  // At most the buffer: a longer file is sent as its first 8192 bytes.
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      Log("Controller code file " + path + " cannot be read");
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == 0) {
    Log("Controller code file " + path + " is empty; not sent");
    return -1;
  }
  return static_cast<int>(got);
}

int VendorChannel::DownloadCode() {
  std::array<uint8_t, kMaxCodeLength> code{};
  std::size_t length = 0;
  if (family_ == kFamilyVell || family_ == kFamilyVellAB) {
    const std::string folder = stationFolder_.empty() ? GetAppFolder() : stationFolder_;
    const int n = ReadCodeFile(code, CodeFilePath(folder, family_));
    if (n < 0) return -1;
    length = static_cast<std::size_t>(n);
  }
  std::span<uint8_t> data(code.data(), RoundUp512(length));
  return Send(CdbDownloadCode(static_cast<uint16_t>(length)),
              length ? Dir::Out : Dir::None, data, kDefaultTimeoutSec, "Code download");
}

int VendorChannel::EndVendorSession() {
  return Send(CdbEndSession(), Dir::None, {}, kDefaultTimeoutSec, "Session end");
}

int VendorChannel::ReadParamBlock(ParamBlock& block) {
  return Send(CdbReadParamBlock(), Dir::In, block.bytes, kDefaultTimeoutSec,
              "Parameter block read");
}

int VendorChannel::WriteParamBlock(const ParamBlock& block) {
  ParamBlock copy = block;
  return Send(CdbWriteParamBlock(), Dir::Out, copy.bytes, kDefaultTimeoutSec,
              "Parameter block write");
}

int VendorChannel::PasswordSectorIo(bool write, uint16_t keyWord, std::span<uint8_t, 512> sector) {
  return Send(CdbPasswordSector(keyWord, write), write ? Dir::Out : Dir::In, sector,
              kPasswordTimeoutSec, write ? "Password sector write" : "Password sector read",
              Examine::CallOnly);
}

// --- The vendor sequence ---

int VendorChannel::ReadSector0() {
  std::vector<uint8_t> sector(sectorSize_);
  return SelectingRead(0, sector);
}

int VendorChannel::SelectingRead(uint32_t lba, std::span<uint8_t> sector) {
  return Send(CdbSectors(lba, 1, false), Dir::In, sector, SectorTimeout(), "Sector read", Examine::CallOnly);
}

int VendorChannel::RunSequence(const std::function<int()>& own, EndRule rule) {
  if (ReadSector0() < 0) return -1;
  // After a failed step the session end is not sent.
  if (DownloadCode() < 0) return -1;
  const int result = own();
  if (result < 0) return -1;
  const int end = EndVendorSession();
  if (rule == EndRule::Required && end < 0) return -1;
  return result;
}

int VendorChannel::ModifyVidPid(uint16_t vid, uint16_t pid) {
  return RunSequence([&] {
    return Send(CdbSetVidPid(vid, pid), Dir::None, {}, kDefaultTimeoutSec, "Set VID/PID");
  });
}

int VendorChannel::ProbeSectorSize() {
  // A CD-ROM slot shown as LUN 0 answers sector 0 only in 2048-byte sectors.
  std::vector<uint8_t> probe(2048);
  if (VendorReadSectors(0, 1, std::span<uint8_t>(probe.data(), 512))) {
    sectorSize_ = 512;
    return 0;
  }
  if (VendorReadSectors(0, 1, probe)) {
    sectorSize_ = 2048;
    return 0;
  }
  return -1;
}

int VendorChannel::SetWriteProtect(uint8_t lun, bool on) {
  ProbeSectorSize();   // when neither size reads, the sequence's own sector-0 read fails it
  return RunSequence([&] {
    return Send(CdbWriteProtect(lun, on), Dir::None, {}, kDefaultTimeoutSec, "Write protect");
  });
}

int VendorChannel::VerifyWriteProtect(uint32_t writeProtectSetting) {
  const RegisterMap& regs = RegistersForFamily(family_);
  std::array<uint8_t, kRegisterShortLength> reg{};
  // A register that reads otherwise is the answer, not a failed step: the session is ended. A
  // read the drive refused or cut short leaves no answer to compare (its zeroed buffer would pass
  // the setting 0): it fails the check.
  if (RunSequence([&] { return ReadCheckedRegister(regs.writeProtect, kRegisterShortLength, reg); },
                  EndRule::Ignored) < 0)
    return -1;
  // The whole byte: other bits set mean a state the setting did not ask for.
  if (reg[0] != writeProtectSetting) {
    Log("Write protection reads " + std::to_string(reg[0]) + ", the setting is " +
        std::to_string(writeProtectSetting));
    return -1;
  }
  return 0;
}

int VendorChannel::ReadWriteProtect() {
  const RegisterMap& regs = RegistersForFamily(family_);
  if (ReadSector0() < 0) return -1;
  // Without the code, or without the register, the drive counts as not protected: the items
  // after this check then fail with their own cause.
  if (DownloadCode() < 0) return 0;
  std::array<uint8_t, kRegisterShortLength> reg{};
  // A refused read's zeros or a failed status's garbage say nothing either way.
  if (ReadCheckedRegister(regs.writeProtect, kRegisterShortLength, reg) < 0) return 0;
  if (EndVendorSession() < 0) return 0;
  return reg[0] & 1;
}

int VendorChannel::ReadVidPid(uint16_t* vid, uint16_t* pid) {
  const RegisterMap& regs = RegistersForFamily(family_);
  return RunSequence(
      [&] {
        // The verify compares these words with the settings: zeros of a refused read are no answer.
        std::array<uint8_t, kRegisterShortLength> reg{};
        if (ReadCheckedRegister(regs.vidPid, kRegisterShortLength, reg) < 0) return -1;
        *vid = GetLe16(&reg[0]);
        *pid = GetLe16(&reg[2]);
        return 0;
      },
      EndRule::Ignored);
}

int VendorChannel::ModifyLedFreq(uint32_t ledFreqIndex) {
  if (ledFreqIndex >= kLedSettingMax) {
    Log("LED frequency index " + std::to_string(ledFreqIndex) + " out of range");
    return -1;
  }
  return RunSequence([&] {
    return Send(CdbSetLed(static_cast<uint8_t>(ledFreqIndex + 1)), Dir::None, {},
                kDefaultTimeoutSec, "Set LED");
  });
}

int VendorChannel::VerifyLedFreq(uint32_t ledFreqIndex) {
  const RegisterMap& regs = RegistersForFamily(family_);
  std::array<uint8_t, kRegisterShortLength> reg{};
  // As with write protection: a setting that reads otherwise still ends the session, and a read
  // that was refused or cut short fails the check.
  if (RunSequence([&] { return ReadCheckedRegister(regs.led, kRegisterShortLength, reg); }, EndRule::Ignored) < 0)
    return -1;
  if (ledFreqIndex >= kLedSettingMax || reg[0] != ledFreqIndex + 1) {
    Log("LED setting reads " + std::to_string(reg[0]));
    return -1;
  }
  return 0;
}

// --- Outside the sequence ---

int VendorChannel::IsCdromLun(uint32_t* slotSectors) {
  if (ReadSector0() < 0) return 0;
  std::array<uint8_t, kRegisterReadLength> table{};
  // A refused read's zeroed buffer, or garbage under a failed status, is no table to judge by.
  if (ReadCheckedRegister(RegistersForFamily(family_).lunTable, kLunTableLength, table) < 0) return 0;
  const int r = FindCdromLun0(std::span<const uint8_t>(table.data(), kLunTableLength), slotSectors);
  if (r < 0) {
    Log("LUN table names slot " + std::to_string(table[44]) + " for LUN 0; out of range");
    return 0;
  }
  return r;
}

int VendorChannel::LiftWriteProtect(int phase, const ParamBlock& block) {
  if (block.bytes[ParamBlock::kFlagsOffset] != 1) return 0;
  return Send(CdbWriteProtect(0, phase == 0), Dir::None, {}, kDefaultTimeoutSec,
              phase ? "Write protect lift" : "Write protect restore");
}

int VendorChannel::WriteScrambledBlock(uint16_t registerAddress, uint16_t length,
                                       std::span<const uint8_t> data) {
  if (length == 0 || length > data.size()) {
    Log("Register write: length " + std::to_string(length) + " out of range");
    return -1;
  }
  uint16_t key = 0;
  if (ReadTransferKey(&key) < 0) return 0;   // nothing written
  std::vector<uint8_t> padded(RoundUp512(length), 0xCC);
  ScrambleBuffer(std::span<uint8_t>(padded.data(), length), data.first(length), key);
  return VendorWriteBlock(registerAddress, length, key, padded);
}

int VendorChannel::WritePasswordDigest(std::string_view digestText) {
  std::array<uint8_t, kPasswordSectorLength> written{};
  // UTF-16LE of the ASCII digest, the rest of the sector (terminator included) zero.
  for (std::size_t i = 0; i < digestText.size() && 2 * i + 3 < written.size(); ++i) {
    written[2 * i] = static_cast<uint8_t>(digestText[i]);
  }
  uint16_t key = 0;
  if (ReadTransferKey(&key) < 0) return -1;
  std::array<uint8_t, kPasswordSectorLength> out = written;
  if (PasswordSectorIo(true, key, out) < 0) return -1;
  if (ReadTransferKey(&key) < 0) return -1;
  std::array<uint8_t, kPasswordSectorLength> back{};
  if (PasswordSectorIo(false, key, back) < 0) return -1;
  if (back != written) {
    Log("Password sector reads back different");
    return -1;
  }
  return 1;
}

}  // namespace kestrum
