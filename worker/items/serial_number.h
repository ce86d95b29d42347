// Serial numbers: the rule of the settings (Auto, Fixed, Increase over a Dec, Hex or ASC counter),
// the operator's list files (.txt lines, column A of an .xls or .xlsx sheet) and the process-wide
// lock under which every worker takes its number.
//
// A number is never handed out twice: the counter and the list position are taken from the
// workers' shared progress (never a command's settings copy) and committed to the settings files
// under SerialNumberLock before the number goes to a drive; a counter that would wrap is refused.
//
// Threads: the functions are pure, except GetMachineText (reads the processor) and MakeAutoSerial
// (a per-thread pseudo-random generator). Callers hold SerialNumberLock around a draw and its commit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "settings/settings.h"

namespace kestrum {

// Held from the first look at the progress until it is committed; never while a drive is written.
StationMutex& SerialNumberLock();

// The serial-number progress on its way to the settings files. A worker that took a number stages
// the advanced progress under SerialNumberLock, releases the lock, then waits until a commit that
// covers it has been written: workers that draw while a commit is being written are covered
// together by the next one, so the files are written once per batch rather than once per drive,
// and still before any of those numbers reaches a drive.
//
// Threads: Base and Stage under SerialNumberLock; WaitCommitted from any thread, without it.
class SerialProgressJournal {
 public:
  using CommitFn = std::function<bool(const SerialProgress&, std::string*)>;
  explicit SerialProgressJournal(CommitFn commit) : commit_(std::move(commit)) {}
  // The journal of the station: commits through WorkerSettings::CommitSerialProgress.
  static SerialProgressJournal& Instance();

  // The progress to draw from: the latest staged one while a commit is outstanding, else the
  // shared one. shared is read under the journal's lock: read before it, a commit that ended in
  // between would leave the draw on a progress older than the one just written.
  SerialProgress Base(const std::function<SerialProgress()>& shared) const;
  // Stages the progress after a draw; returns the draw's ticket.
  uint64_t Stage(const SerialProgress& progress);
  // Blocks until the ticket's progress is written (writing it when no commit runs). false with
  // *error when the commit that covered it failed.
  bool WaitCommitted(uint64_t ticket, std::string* error);

 private:
  CommitFn commit_;
  mutable StationMutex mutex_;
  std::condition_variable_any changed_;
  SerialProgress latest_;
  uint64_t staged_ = 0, done_ = 0;
  bool writing_ = false;
  struct Outcome {
    bool ok;
    std::string error;
  };
  std::map<uint64_t, Outcome> outcomes_;   // by the last ticket each commit covered
  void Finish(uint64_t target, Outcome outcome);   // under mutex_
};

constexpr uint32_t kSnModeAuto = 0, kSnModeFixed = 1, kSnModeIncrease = 2;
constexpr uint32_t kSnCharsetDec = 0, kSnCharsetHex = 1, kSnCharsetAsc = 2;
// The most characters of a serial number that reach the drive (96 bytes of UTF-16).
constexpr std::size_t kSerialMaxChars = 48;

// The rule taken from the settings for one use.
class SerialGenerator {
 public:
  SerialGenerator(uint32_t mode, uint32_t charset, std::u16string header, std::u16string value);
  std::u16string GetValue() const { return value; }

  uint32_t mode;
  uint32_t charset;
  std::u16string header;
  std::u16string value;     // advanced in place by the Increase mode
  std::u16string current;   // header + value; empty in Fixed mode when both are empty
  int32_t valueLength;      // characters of value at construction: the length Auto makes
};

// One counter step. Every step keeps the text's length; *carryOut is set when the step wrapped
// past the largest value (an empty text always does: it has no digit to count with).
std::u16string IncrementDecimalText(std::u16string_view text, bool* carryOut = nullptr);
std::u16string IncrementHexText(std::u16string_view text, bool* carryOut = nullptr);
std::u16string IncrementAscText(std::u16string_view text, bool* carryOut = nullptr);

// Advances generator.value by one step of its character set. False (value unchanged, *error set)
// when the counter would wrap or the character set is unknown: either would repeat numbers.
bool NextCounterValue(SerialGenerator& generator, std::string* error);

// The processor's vendor text (CPUID leaf 0: EBX, EDX, ECX) followed by the feature word EDX of
// leaf 1 in decimal; empty where the instruction is not available.
std::string GetMachineText();

// The made part of the Auto mode, with the calling thread's generator seeded from the tick count.
std::u16string MakeAutoSerial(const SerialGenerator& generator, int32_t slot);
// The same with the seed and the machine text given (tests).
std::u16string MakeAutoSerial(const SerialGenerator& generator, int32_t slot, uint32_t seed,
                              std::string_view machineText);

// The next serial number by the rule. Increase mode advances generator.value; false with *error
// when it cannot (see NextCounterValue).
bool MakeSerialNumber(int32_t slot, SerialGenerator& generator, std::u16string* serial,
                      std::string* error);

// ---- List files ------------------------------------------------------------------------------

enum class ListKind { Text, Xls, Xlsx, Unknown };
// By the list's extension, in any letter case.
ListKind ListKindOf(std::u16string_view extension);

// The longest line a text list may hold, without its line end.
constexpr std::size_t kTextListMaxLine = 30;

struct TextListEntry {
  std::string serial;        // UTF-8, from the system code page
  uint32_t nextOffset = 0;   // byte after the line end
};

// The line at byte offset of a text list: one serial number per line, LF or CR LF, at most 30
// characters; a line that begins with "#", or the end of the file, ends the list. A last line
// without a line end counts. nullopt with *error when the list is used up, the offset does not
// begin a line, or the line is too long.
std::optional<TextListEntry> TextListLine(std::string_view file, uint32_t offset, std::string* error);

// The texts of column A of a workbook's first sheet, by row index (rows without a cell in column
// A hold ""). Numbers read as Excel shows them in a general cell ("12345", not "12345.0").
// nullopt with *error when the file is not a readable workbook of its kind. The file is parsed by
// the workbook reader, a child without privileges (kestrum-sheet-reader, beside the station's
// program or where the install puts it; KESTRUM_SHEET_READER names another for a station without
// privileges); one that crashes, or takes longer than the time-out, fails the list with a message
// that says so.
std::optional<std::vector<std::string>> ReadSheetColumnA(const std::string& path, ListKind kind,
                                                         std::string* error);
constexpr int kSheetReaderTimeoutMs = 60000;
// How long the workbook reader may take (tests shorten it); 0 or less: the default.
void SetSheetReaderTimeoutMs(int ms);

// The bytes of a text list that hold numbers: the first 65535 of the file.
constexpr std::size_t kTextListMaxBytes = 65535;

// Reads a text list file: its first maxBytes bytes, less a line they cut in two (the list ends
// before it). nullopt with *error when the file is not a readable regular file.
std::optional<std::string> ReadListFile(const std::string& path, std::string* error,
                                        std::size_t maxBytes = kTextListMaxBytes);

}  // namespace kestrum
