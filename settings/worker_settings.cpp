#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/record_io.h"
#include "settings/settings.h"

namespace kestrum {

using namespace settings_io;

namespace {

// "Save data fail!" in the calling thread's language.
std::string SaveFail() { return LoadResString(kStrSaveDataFail); }

}  // namespace

WorkerSettings& WorkerSettings::Instance() {
  static WorkerSettings instance;
  return instance;
}

// Until the files are read the workers run on the fresh record, never on an all-zero one.
WorkerSettings::WorkerSettings() : current_(std::make_shared<const SettingsRecord>(MakeFreshRecord())) {}

std::shared_ptr<const SettingsRecord> WorkerSettings::Snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void WorkerSettings::Set(const SettingsRecord& record) {
  auto copy = std::make_shared<const SettingsRecord>(record);
  std::lock_guard lock(mutex_);
  current_ = std::move(copy);
  ++generation_;
}

uint64_t WorkerSettings::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool WorkerSettings::LoadSettingsFile(std::string* error) {
  // Under the file lock, so a reload never reads a file older than a progress just committed.
  std::lock_guard fileLock(FileMutex());
  const std::string path = DefaultCfgPath();
  const FileRead read = ReadRecordFile(path);
  if (!read.Whole()) {
    if (error) {
      *error = DescribeRead(path, read);
    }
    return false;
  }
  SettingsRecord record = read.record;
  bool ok = true;
  const std::u16string linked = FieldText(record.linkedCfgPath);
  if (!linked.empty()) {
    const std::string linkedPath = Utf16ToUtf8(linked);
    if (linkedPath.front() != '/') {
      ok = false;
      if (error) {
        *error = "linked settings file \"" + linkedPath + "\" is not an absolute path";
      }
    } else if (const FileRead linkedRead = ReadRecordFile(linkedPath); linkedRead.Whole()) {
      record = linkedRead.record;
      if (FieldText(record.linkedCfgPath) != linked) {
        SetFieldText(record.linkedCfgPath, linked);
      }
    } else {
      ok = false;
      if (error) {
        *error = DescribeRead(linkedPath, linkedRead);
      }
    }
  }
  Set(record);
  return ok;
}

SerialProgress WorkerSettings::CurrentSerialProgress() const {
  const auto record = Snapshot();
  SerialProgress progress;
  progress.snValue = FieldText(record->snValue);
  progress.snListRow = record->snListRow;
  progress.snListTextOffset = record->snListTextOffset;
  return progress;
}

std::optional<SerialProgress> WorkerSettings::CommittedSerialProgress() const {
  std::lock_guard lock(mutex_);
  return committed_;
}

void WorkerSettings::ForgetCommittedSerialProgress() {
  std::lock_guard lock(mutex_);
  committed_.reset();
}

bool WorkerSettings::CommitSerialProgress(const SerialProgress& progress, std::string* error) {
  std::lock_guard fileLock(FileMutex());
  std::shared_ptr<const SettingsRecord> record;
  {
    std::lock_guard lock(mutex_);
    auto updated = std::make_shared<SettingsRecord>(*current_);
    ApplyProgress(*updated, progress);
    current_ = updated;
    record = current_;
    SerialProgress cut = progress;
    cut.snValue = FieldText(updated->snValue);
    committed_ = std::move(cut);
  }

  // Only the serial fields change in the files: whatever the last save wrote stays.
  const auto patch = [&](const std::string& path, bool shared, std::string* why) {
    const FileRead read = ReadRecordFile(path);
    if (read.error == ENOENT) {
      if (why) {
        *why = FileFailureText(path, ENOENT);
      }
      return false;
    }
    SettingsRecord onDisk = read.Exact() ? read.record : *record;
    ApplyProgress(onDisk, progress);
    return shared ? WriteSharedRecordFile(path, onDisk, IfMissing::kRefuse, why) : WriteRecordFile(path, onDisk, why);
  };

  std::string why;
  if (!patch(DefaultCfgPath(), false, &why)) {
    if (error) *error = SaveFail() + " " + why;
    return false;
  }
  // The linked file is read over Default.cfg at start: a position it does not hold would be
  // handed out again after a restart, so a linked file that cannot take it fails the commit.
  const std::string linked = FieldTextUtf8(record->linkedCfgPath);
  const std::string target = linked.empty() ? linked : ResolveLinkedPath(linked);
  struct stat st;
  if (!linked.empty() && ::stat(target.c_str(), &st) == 0) {
    if (!LinkedFileReplaceable(target, &why) || !patch(target, true, &why)) {
      if (error) *error = SaveFail() + " " + why;
      return false;
    }
  }
  return true;
}

bool WorkerSettings::DrawFromLinkedFile(const std::string& linkedPath, bool advances, const SerialDraw& draw,
                                        SerialProgress* drawn, std::string* error) {
  const auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (linkedPath.empty() || linkedPath.front() != '/')
    return fail("the linked settings file \"" + linkedPath + "\" is not an absolute path");
  // Locked and written where the path leads: a station that names the file through a link and one
  // that names it as it is share one lock and one file.
  const std::string target = ResolveLinkedPath(linkedPath);
  settings_io::LinkedLock lock;
  std::string why;
  if (!lock.Take(target, kLinkedLockWaitMs, &why)) return fail(why);
  // Read anew under the lock: another station may have taken numbers since the last look.
  const FileRead linked = ReadRecordFile(target);
  if (!linked.Whole())
    return fail("the linked settings file cannot be read, so no serial number is taken: " +
                DescribeRead(linkedPath, linked));
  SerialProgress progress;
  progress.snValue = FieldText(linked.record.snValue);
  progress.snListRow = linked.record.snListRow;
  progress.snListTextOffset = linked.record.snListTextOffset;
  if (!draw(progress, &why)) return fail(why);
  if (drawn) *drawn = progress;
  if (!advances) return true;

  std::lock_guard fileLock(FileMutex());
  if (!LinkedFileReplaceable(target, &why)) return fail(SaveFail() + " " + why);
  SettingsRecord onDisk = linked.record;
  ApplyProgress(onDisk, progress);
  if (!WriteSharedRecordFile(target, onDisk, IfMissing::kRefuse, &why)) return fail(SaveFail() + " " + why);
  {
    std::lock_guard copyLock(mutex_);
    auto updated = std::make_shared<SettingsRecord>(*current_);
    ApplyProgress(*updated, progress);
    current_ = updated;
    SerialProgress cut = progress;
    cut.snValue = FieldText(updated->snValue);
    committed_ = std::move(cut);
  }
  // Default.cfg follows, so that this station starts from the line's position too.
  const FileRead local = ReadRecordFile(DefaultCfgPath());
  if (local.error == ENOENT) return fail(SaveFail() + " " + FileFailureText(DefaultCfgPath(), ENOENT));
  SettingsRecord mine = local.Exact() ? local.record : *Snapshot();
  ApplyProgress(mine, progress);
  if (!WriteRecordFile(DefaultCfgPath(), mine, &why)) return fail(SaveFail() + " " + why);
  return true;
}

}  // namespace kestrum
