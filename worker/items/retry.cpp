// The test retry: for sectors that failed an H2 test, search the controller's read-retry
// registers for a value under which the sector reads right, or apply a register list. The
// register block is put back as it was on every way out of the search.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fs/volume.h"
#include "settings/settings.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "worker/i2c_object.h"
#include "worker/item_texts.h"
#include "worker/patterns/h2_pattern.h"
#include "worker/items/retry_text.h"

namespace kestrum {

namespace {

constexpr uint16_t kRetryBlockAddress = 0x32EC;
constexpr std::size_t kRetryBlockBytes = vendor::kRetryBlockLength;
// Register number n of the search and of the assign list is byte 21 + n of the block.
constexpr std::size_t kFirstRetryRegister = 21;
constexpr std::size_t kModeByte = 4;
constexpr int kMaxDetailLines = 1000;
constexpr uint32_t kSectorsPerFile = static_cast<uint32_t>(h2::kFileBytes / h2::kSectorBytes);

}  // namespace

// Finds where sector `sector` of the test file lies on the device, by reading it through the
// volume and noting the address the engine used. Returns 1 with that address in
// retrySectorAddress, or 0 with a log line, in which case the member keeps its former value and
// must not be used.
int32_t CI2CObject::ReadH2Sector(uint32_t fileNumber, uint32_t sector, std::span<uint8_t, 512> out) {
  CVolumeHolder* holder = volume_ ? volume_->Holder() : nullptr;
  if (!holder) {
    AppendLog("Test retry: the drive has no volume of the station's own; the sector cannot be found");
    return 0;
  }
  const std::string name = "\\" + std::to_string(fileNumber) + ".h2w";
  FsFileHandle* f = CVolumeHolder::CreateFile(holder, std::u16string(name.begin(), name.end()), 0x80000000u, 1,
                                              kOpenExisting, 0x20000000u);
  if (f == InvalidFileHandle() || f == nullptr) {
    AppendLog("Test retry: " + name.substr(1) + " is not on the drive");
    return 0;
  }
  // The offset is formed in 64 bits and then split into the low and high halves the seek takes;
  // the low half that comes back must match before anything is read.
  const uint64_t offset = uint64_t{sector} * h2::kSectorBytes;
  int32_t high = static_cast<int32_t>(offset >> 32);
  const uint32_t low = CVolumeHolder::SetFilePointer(f, static_cast<int32_t>(offset & 0xFFFFFFFFu), &high);
  uint32_t got = 0;
  // The device sector behind the file sector is the one the engine reads for it.
  lastSectorRead_ = {};
  const bool read = low == static_cast<uint32_t>(offset) &&
                    CVolumeHolder::ReadFile(f, out.data(), h2::kSectorBytes, &got) && got == h2::kSectorBytes;
  // Copied before the close, so that a read made while closing could not replace it. Only a tap of
  // exactly one sector ties its address to the sector asked for.
  const SectorReadTap tap = lastSectorRead_;
  CVolumeHolder::CloseHandle(f);
  if (!read || !tap.valid || tap.count != 1) {
    AppendLog("Test retry: sector " + std::to_string(sector) + " of " + name.substr(1) + " cannot be read");
    return 0;
  }
  retrySectorAddress = tap.lba;
  return 1;
}

// Handles one sector: 1 when a value was found or the register list was applied, -1 for everything
// else, a user stop included. With fromFile set the sector comes from the arguments, otherwise
// from the settings. Nothing is written to the controller until the block has been read and the
// sector located.
int32_t CI2CObject::RunRetryTest(int32_t fromFile, int32_t fileNumber, int32_t sector) {
  const SettingsRecord& s = Settings();
  if (!channel_) return -1;
  // The 344-byte block comes in a 512-byte data phase. It is written back whole: a refused or
  // short read's zeros (or garbage under a failed status) would go into the controller.
  std::vector<uint8_t> original(vendor::kRegisterReadLength, 0);
  if (channel_->ReadCheckedRegister(kRetryBlockAddress, kRetryBlockBytes, original) < 0) {
    AppendLog("Test retry: the retry registers cannot be read");
    return -1;
  }
  original.resize(kRetryBlockBytes);

  uint32_t file = 0, inFile = 0;
  if (fromFile) {
    file = static_cast<uint32_t>(fileNumber);
    inFile = static_cast<uint32_t>(sector);
  } else if (s.retryErrorFileIndex > 0) {
    file = s.retryErrorFileIndex;
    inFile = s.retryStartSector;
  } else {
    // With no file index set, the file number is derived from retryAcParam: 5000000 / 2048 = 2441,
    // 2441 / 1000 = 2, plus 1 gives file 3. A value of 0 gives file 1.
    file = (s.retryAcParam / 2048) / 1000 + 1;
    inFile = s.retryStartSector;
  }
  if (file < 1 || inFile >= kSectorsPerFile) {
    AppendLog("Test retry: no such sector (file " + std::to_string(file) + ", sector " + std::to_string(inFile) + ")");
    return -1;
  }
  std::array<uint8_t, 512> fileSector{};
  if (ReadH2Sector(file, inFile, fileSector) != 1) return -1;
  std::array<uint8_t, 512> expected{};
  // The reference is computed from the pattern for this position, not taken from fileSector, which
  // may hold the very errors being examined.
  h2::FillSector(h2::SectorOffset(file, inFile), expected);

  // The register count is bits 4-6 of byte 2 times the low four bits of byte 3. Bytes 0x20 and
  // 0x08 give 2 * 8 = 16 registers, at bytes 21 to 36. Both the search and the list check rely on
  // this bound to stay inside the block.
  const uint32_t R = ((original[2] >> 4) & 7u) * (original[3] & 15u);
  if (R == 0 || kFirstRetryRegister + R > kRetryBlockBytes) {
    AppendLog("Test retry: the controller names " + std::to_string(R) + " retry registers");
    return -1;
  }
  std::vector<uint8_t> block = original;
  const auto write = [&](const std::vector<uint8_t>& b) {
    return channel_->WriteScrambledBlock(kRetryBlockAddress, kRetryBlockBytes, b) >= 0;
  };
  // The write's status is not examined: a block that is to stay (the list applied, the original
  // put back) is read back and compared.
  const auto writeChecked = [&](const std::vector<uint8_t>& b) {
    std::vector<uint8_t> back(vendor::kRegisterReadLength, 0);
    if (!write(b) || channel_->ReadCheckedRegister(kRetryBlockAddress, kRetryBlockBytes, back) < 0 ||
        !std::equal(b.begin(), b.end(), back.begin())) {
      AppendLog("Test retry: the controller does not hold the retry registers written");
      return false;
    }
    return true;
  };
  const auto abort = [&] {
    PostRow("User Abort", "Fail", kColorKeep, kColorKeep);
    return -1;
  };

  // A non-empty list selects the assign mode, which returns before the restoring guard exists, so
  // the registers it writes stay in the controller.
  const std::string assign = FieldTextUtf8(s.retryAssignReg);
  if (!assign.empty()) {
    std::vector<uint8_t> regs;
    std::string why;
    if (!ParseRegisterList(assign, &regs, &why)) {
      AppendLog("Test retry: register list \"" + assign + "\": " + why);
      PostRow(why.c_str(), "Fail", kColorRed, kColorKeep);
      return -1;
    }
    // All numbers are checked before the first one is applied, so a bad entry leaves the
    // controller untouched.
    for (uint8_t r : regs) {
      if (r >= R) {
        AppendLog("Test retry: register " + std::to_string(r) + " is past the " + std::to_string(R) +
                  " retry registers");
        return -1;
      }
    }
    if (GetStop() != 0) return abort();
    // Applying a register means setting it to 0: the list "01,05" clears bytes 22 and 26.
    for (uint8_t r : regs) block[kFirstRetryRegister + r] = 0;
    if (!writeChecked(block)) return -1;
    std::array<uint8_t, 512> reread{};
    for (int i = 0; i < 30; ++i) channel_->VendorReadSectors(retrySectorAddress, 1, reread);
    AppendLog("Retry registers applied (" + assign + "), registers 0-7:");
    AppendLog("Get Retry:");
    AppendLog(BytesToHex(std::span<const uint8_t>(&block[kFirstRetryRegister], 8), ","));
    return 1;
  }

  // From here every way out puts the original block back.
  bool restored = false;
  // The flag is set before the write, so the original is put back at most once. The guard holds a
  // copy of this lambda, but the copy refers to the same flag and does nothing after the explicit
  // call below.
  const auto restore = [&] {
    if (restored) return true;
    restored = true;
    if (writeChecked(original)) return true;
    AppendLog("Test retry: the original retry registers could not be written back");
    return false;
  };
  // Covers the early returns of the search. It must stay declared after restore, original and
  // writeChecked, which its destructor still uses.
  struct Guard {
    const std::function<bool()> f;
    ~Guard() { f(); }
  } guard{restore};

  block[kModeByte] = 2;
  int32_t result = -1;
  std::array<uint8_t, 512> reread{};
  // Registers are tried one at a time, with the others at their original values; combinations are
  // not searched. With 16 registers that is up to 16 * 256 = 4096 writes and reads.
  for (uint32_t i = 0; i < R && result < 0; ++i) {
    const uint8_t kept = block[kFirstRetryRegister + i];
    for (uint32_t v = 0; v < 256; ++v) {
      if (GetStop() != 0) return abort();
      block[kFirstRetryRegister + i] = static_cast<uint8_t>(v);
      if (!write(block)) return -1;
      // Clears what an earlier try left, so a match can come only from bytes this read delivered.
      reread.fill(0xA5);
      // A read that fails is just a value that does not work; a write that fails ends the search.
      if (!channel_->VendorReadSectors(retrySectorAddress, 1, reread)) continue;
      if (reread == expected) {
        char line[64];
        std::snprintf(line, sizeof line, "Get Retry: register %u = %02X", i, v);
        AppendLog(line);
        AppendLog(BytesToHex(std::span<const uint8_t>(&block[kFirstRetryRegister], 8), ""));
        result = 1;
        break;
      }
    }
    // Put back before the next register is tried. The value found has been logged by now and does
    // not stay in the controller.
    block[kFirstRetryRegister + i] = kept;
  }
  // A value that was found still counts as a failure if the original block cannot be put back.
  if (!restore()) return -1;
  if (result < 0)
    AppendLog("Test retry: no retry value reads sector " + std::to_string(inFile) + " of " + std::to_string(file) +
              ".h2w right");
  return result;
}

// Runs the retry test for each sector listed in this drive's detail file; the drive with index 0
// reads H2Fail_Detail_1.txt. Without that file, or when the settings name a file index, the one
// sector of the settings is tested instead.
int32_t CI2CObject::RunTestRetryItem() {
  const SettingsRecord& s = Settings();
  const std::string path = StationFolder() + "H2Fail_Detail_" + std::to_string(GetIndex() + 1) + ".txt";
  std::ifstream in(path, std::ios::binary);
  if (!in || s.retryErrorFileIndex > 0) return RunRetryTest(0, 0, 0) < 0 ? -1 : 0;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::vector<std::string> lines = DetailFileLines(bytes.str());
  int tried = 0, found = 0;
  for (std::size_t i = 0; i < lines.size() && i < kMaxDetailLines; ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] != 'V') break;
    // Counted before parsing, so a line that names no usable sector still keeps found below tried
    // and fails the item.
    ++tried;
    int32_t file = 0, sector = 0;
    if (!ParseDetailLine(line, &file, &sector) || file < 1 || sector < 0 ||
        static_cast<uint32_t>(sector) >= kSectorsPerFile) {
      AppendLog("Test retry: line " + std::to_string(i + 1) + " names no sector of a test file");
      continue;
    }
    const int32_t r = RunRetryTest(1, file, sector);
    if (r == 1) ++found;
    // The first sector without a value decides the result, so the rest are not searched: if the
    // second of three fails, found is 1 and tried is 2.
    if (r == -1) break;
  }
  if (tried == 0) AppendLog("Test retry: the detail file lists no failing sector");
  // Only a value for every listed sector makes the drive good.
  return found == tried ? 0 : -1;
}

}  // namespace kestrum
