// The log viewer and the compare window without widgets: the "{{Detail}}" links of a log, the
// line a link sits on and what it names (an H2 test file's sector, or a copy-machine sector, and
// the worker token), the sector the test wrote there, and the bytes where two sectors differ.
// Plain functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs/dialog_model.h"

namespace kestrum {

inline constexpr std::u16string_view kDetailWord = u"{{Detail}}";
inline constexpr std::size_t kDetailLineChars = 512;
inline constexpr std::size_t kSectorBytes = 512;
using SectorBytes = std::array<uint8_t, kSectorBytes>;

enum LogStringId : uint32_t {
  kStrLogCaption = 1340000,
  kStrReadDataFail = 1340001,   // "Read Data fail!"
  kStrDetailGone = 1340002,     // the drive of the line is no longer attached
  kStrDetailBusy = 1340003,     // the drive is running a command
  kStrDetailReading = 1340004,  // the busy text while the sector is read
  kStrLogOk = 1340005,
  kStrLogSave = 1340006,        // "SavatoFile"
  kStrCompareCaption = 1350000,
  kStrWrittenData = 1350001,
  kStrReadData = 1350002,
  kStrCompareSave = 1350003,
  kStrSaveFileFail = 1350004,   // "Save file fail!"
};

// The log as the window shows it: "\r\n" line ends as "\n".
std::u16string DisplayText(std::u16string_view log);

// Where each "{{Detail}}" starts; each search starts one character after the previous match.
std::vector<std::size_t> FindDetailLinks(std::u16string_view text);

// The line holding the character at pos (at most 512 characters from its start) and where the
// link lies in it.
struct LinkLine {
  std::u16string line;
  std::size_t linkInLine = 0;
};
LinkLine LineOfLink(std::u16string_view text, std::size_t pos);

enum class DetailKind { kH2, kMachine };

struct DetailRequest {
  DetailKind kind = DetailKind::kMachine;
  uint32_t token = 0;           // the worker: slot + 1 (high byte) and its generation (24 bits)
  uint32_t fileNumber = 0;      // H2: test file "\N.h2w", 1-based
  uint32_t sector = 0;          // H2: sector in the file; copy machine: the drive's sector
  uint32_t initData = 0;        // copy machine: the pattern's start value (0 read as 0x047ECE11)
  uint32_t h5Length = 0;        // copy machine: the pattern length of the settings (not in the line)
};

// What a link's line asks for; a refusal ("Read Data fail!") when the line names no sector that
// can be read: no token, token 0 or not hexadecimal, file number 0, a sector beyond the file or
// a negative one.
std::optional<Refusal> ParseDetailLine(std::u16string_view line, std::size_t linkInLine, DetailRequest* out);

// The token's parts: the port slot (0-based) and the generation.
inline int TokenSlot(uint32_t token) { return static_cast<int>(token >> 24) - 1; }
inline uint32_t TokenGeneration(uint32_t token) { return token & 0xFFFFFF; }

// The H2 sector the test wrote at sector `sector` of test file `fileNumber`.
SectorBytes ExpectedH2Sector(uint32_t fileNumber, uint32_t sector);

// The answer of a sector re-read.
enum class ReadStatus { kOk, kGone, kBusy, kFailed };
struct DetailReadResult {
  ReadStatus status = ReadStatus::kFailed;
  SectorBytes data{};      // what the drive holds
  SectorBytes expected{};  // what the test wrote there (ExpectedSector)
};
// The message for a re-read that did not give a sector.
Refusal ReadRefusal(ReadStatus status);

// The compare window's grids: 32 rows of 16 bytes, "%02x", and which cells differ.
class CompareModel {
 public:
  CompareModel(const SectorBytes& written, const SectorBytes& read);
  static constexpr int kRows = 32, kColumns = 16;
  const SectorBytes& Written() const { return written_; }
  const SectorBytes& Read() const { return read_; }
  bool Differs(int row, int column) const;
  std::size_t DifferenceCount() const;
  static std::u16string CellText(const SectorBytes& bytes, int row, int column);

 private:
  SectorBytes written_, read_;
};

}  // namespace kestrum

namespace kestrum {

// The copy-machine sector at `startSector` as the test wrote it (the shared machine pattern).
SectorBytes ExpectedMachineSector(uint32_t startSector, uint32_t initData, uint32_t h5Length);
// The sector the request's test wrote: H2 or copy machine. The copy-machine pattern steps
// through the sectors before it, so this may take a while for a far sector: off the window's
// thread.
SectorBytes ExpectedSector(const DetailRequest& request);

}  // namespace kestrum
