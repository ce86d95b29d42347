// kestrum_settings: the settings record, its files and the workers' process-wide copy.
//
// Files: Default.cfg in the station folder holds the raw 9608-byte record; the record may name a
// linked .cfg file (linkedCfgPath) that is read over Default.cfg at start and written beside it on
// every save; the operator's saved .cfg files are the same raw record. Default.cfg and every new
// file are written through a temporary file, fsync and rename (never a torn file), owner-only. A
// linked or saved file that exists, which several stations and accounts may share, is written
// where its path leads (a link stays a link) and keeps its owner, group, mode and other names
// (record_io.h). Reads accept regular files only and take the record in one read of at most 9609
// bytes.
//
// Threads: the record helpers and the file functions may be called from any thread; writes of
// Default.cfg and the linked file are serialised in-process. The main and editing copies belong to
// the user-interface thread; WorkerSettings is the one copy shared by the pool threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sync.h"
#include "platform/text.h"
#include "settings/record.h"

namespace kestrum {

// ---- The record -----------------------------------------------------------------------------

// The record that replaces a missing or damaged Default.cfg: all zero, then the tag, WIN7 layout,
// 20 s command time-out, 128 sectors per copy-machine transfer, the port-list font Arial at height
// -14, the device-information line shown, and the digest of the empty password.
SettingsRecord MakeFreshRecord();

// A text field read within its array: up to the first NUL or the array's end.
template <std::size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  return ReadFixedText(field, N);
}
template <std::size_t N>
std::string FieldTextUtf8(const char16_t (&field)[N]) {
  return ReadFixedTextUtf8(field, N);
}
// Writes text and zero-fills the rest of the array. Text that does not fit with its terminator is
// refused (false, field unchanged): a cut path would name another file.
bool SetFieldText(char16_t* field, std::size_t count, std::u16string_view text);
template <std::size_t N>
bool SetFieldText(char16_t (&field)[N], std::u16string_view text) {
  return SetFieldText(field, N, text);
}
template <std::size_t N>
bool SetFieldTextUtf8(char16_t (&field)[N], std::string_view utf8) {
  return SetFieldText(field, N, Utf8ToUtf16(utf8));
}
// Cuts text to count-1 code units, never between the halves of a surrogate pair.
std::u16string CutToField(std::u16string_view text, std::size_t count);

// bcdText, an 8-bit field of the system code page.
std::string BcdText(const SettingsRecord& record);

// The name the window title shows: the linked file's name after its last '/', or "Default.cfg".
std::string SettingsTitleName(const SettingsRecord& record);

// ---- Default.cfg and the linked file --------------------------------------------------------

inline constexpr const char* kDefaultCfgName = "Default.cfg";
// The string-table text for a settings file that could not be written: "Save data fail!".
inline constexpr uint32_t kStrSaveDataFail = 3001;
// GetAppFolder() + "Default.cfg".
std::string DefaultCfgPath();

struct SettingsLoadResult {
  // 1: Default.cfg was read (and the linked file when one is named); 0: a fresh record was made
  // and written to a new Default.cfg; -1: the linked file was not read whole (the record holds
  // Default.cfg's content), or the fresh record could not be written.
  int result = 0;
  std::string titleName;   // "Default.cfg" or the linked file's name
  std::string backupPath;  // where a damaged Default.cfg was kept; empty when none was
  std::string damaged;     // why an existing Default.cfg could not be used; empty when it could
  std::string error;       // what failed, for the log
};

// Fills the main copy at start. A Default.cfg that is missing, not exactly 9608 bytes, or
// unreadable gives the fresh record, written at once; a damaged file is first moved aside to
// "Default.cfg.bad" (or "Default.cfg.bad.N" when that exists), and when it cannot be moved the
// fresh record stays in memory only. The tag is not tested. A linked file read whole replaces
// the record, whose linkedCfgPath then names the file actually read.
SettingsLoadResult LoadSettings(SettingsRecord& main);

// When Default.cfg names a linked file that cannot be read whole: the file and why, for the
// operator at start (the window says it in its language). path is empty when there is none.
struct LinkedSettingsProblem {
  std::string path;
  bool absolute = true;  // false: the path is not absolute, so it was not read at all
  int error = 0;         // errno of the open or read (EINVAL: not a regular file); 0: too short
  std::size_t size = 0;  // bytes read when error is 0
};
LinkedSettingsProblem FindLinkedSettingsProblem();

// How a save of the main copy treats the serial-number progress the workers wrote back.
enum class SerialMerge {
  kKeepWorkers,   // the workers' latest progress goes into the main copy before it is written
  kOperatorEdit,  // the operator changed the serial fields in this settings flow: main wins
};

// SaveSettings's result when the linked file the station ran on (the one Default.cfg named), which
// other stations may share, is gone and the save keeps the workers' progress: Default.cfg was
// written, the linked file was not made again (the line may have drawn from it since this station
// last read it); *error says so.
inline constexpr int kSaveLinkedFileGone = -2;

// Writes the main copy to Default.cfg (created when missing) and then to the linked file. A
// failure at Default.cfg skips the linked file. Returns 0, kSaveLinkedFileGone, or -1 with *error
// set (the file and why, in the calling thread's language); the caller shows "Save data fail!"
// (kStrSaveDataFail). With kKeepWorkers, main receives the workers' progress first and the linked
// file the station ran on stays gone when it is; a file named anew, or a save with kOperatorEdit,
// makes it.
int SaveSettings(SettingsRecord& main, SerialMerge merge = SerialMerge::kKeepWorkers,
                 std::string* error = nullptr);

// ---- Saved .cfg files (Load Setting, Save Setting) ------------------------------------------

inline constexpr const char* kConfigVersionTooLowText = "The config version is too low!!!";
inline constexpr const char* kConfigVersionTooLowCaption = "version wrong!";

enum class CfgLoadStatus {
  kLoaded,         // the editing copy was replaced; its linkedCfgPath names the chosen file
  kUnreadable,     // could not be opened or read (or is not a regular file); copy unchanged
  kVersionTooLow,  // fewer than 9608 bytes or another tag: show the two texts above; copy unchanged
  kPathTooLong,    // the path does not fit linkedCfgPath (259 code units); copy unchanged
};

CfgLoadStatus LoadCfgFile(const std::string& path, SettingsRecord& editing,
                          std::string* error = nullptr);
// Sets linkedCfgPath to path (the saved file names itself) and writes the record there. False with
// *error when the path is not absolute, too long, or the file cannot be written; the editing copy
// is then unchanged.
bool SaveCfgFile(const std::string& path, SettingsRecord& editing, std::string* error = nullptr);

// ---- The workers' process-wide copy ---------------------------------------------------------

// The serial-number position the workers keep: the counter value and the list position.
struct SerialProgress {
  std::u16string snValue;
  uint32_t snListRow = 0;
  uint32_t snListTextOffset = 0;
};

// The settings every worker reads. A command takes Snapshot() once and works on that fixed copy,
// so a reload in the middle never changes a running command. Loads replace the copy whole.
// Serial items hold the workers' serial-number lock from CurrentSerialProgress() to
// CommitSerialProgress(), never reading the position from their command's snapshot.
class WorkerSettings {
 public:
  static WorkerSettings& Instance();

  std::shared_ptr<const SettingsRecord> Snapshot() const;
  // Reads Default.cfg and then the linked file it names. Each file replaces the copy only when it
  // gives 9608 bytes (neither tag nor size is tested beforehand; no fresh record is made). False
  // with *error when either file failed; a failed linked file leaves Default.cfg's content.
  bool LoadSettingsFile(std::string* error = nullptr);
  // Replaces the copy (process start without files, tests).
  void Set(const SettingsRecord& record);
  // Counts the loads and Sets of the whole copy (not the serial-number commits): the settings a
  // run of drives works with, so that what it learnt of its files can be forgotten when they are
  // applied again.
  uint64_t Generation() const;

  SerialProgress CurrentSerialProgress() const;
  // Puts the progress into the copy (snValue cut to 48 characters) and writes the three fields
  // into Default.cfg, which must exist, and into the linked file when it exists; every other byte
  // of those files stays as the last save left it. False with *error (beginning "Save data
  // fail!") when either file was not written: the start-up reads both, so the progress is
  // durable only when both hold it. The copy keeps the advanced progress either way, so the next
  // drive gets the next number.
  bool CommitSerialProgress(const SerialProgress& progress, std::string* error = nullptr);
  // The draw of a station whose settings name a linked file, which several stations may share:
  // under an exclusive lock on "<linked>.lock" beside the file the path leads to (held across
  // stations, waited for at most kLinkedLockWaitMs), the progress is read from it as it is now, draw
  // advances it, and with advances set it is written to the linked file and then to Default.cfg
  // before the lock is released. No number is taken while the linked file cannot be read whole:
  // false with *error naming the file (also when it cannot be locked or written, or when draw
  // fails with its own *error). The caller holds the serial-number lock.
  using SerialDraw = std::function<bool(SerialProgress& progress, std::string* error)>;
  static constexpr int kLinkedLockWaitMs = 10000;
  bool DrawFromLinkedFile(const std::string& linkedPath, bool advances, const SerialDraw& draw,
                          SerialProgress* drawn, std::string* error);
  // The progress committed since the operator last set the serial fields, if any.
  std::optional<SerialProgress> CommittedSerialProgress() const;
  void ForgetCommittedSerialProgress();

 private:
  WorkerSettings();
  mutable StationMutex mutex_;
  std::shared_ptr<const SettingsRecord> current_;
  uint64_t generation_ = 0;
  std::optional<SerialProgress> committed_;
};

}  // namespace kestrum
