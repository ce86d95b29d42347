#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/record_io.h"
#include "settings/settings.h"

namespace kestrum {
namespace settings_io {

FileRead ReadRecordFile(const std::string& path) {
  FileRead read;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    read.error = errno;
    return read;
  }
  HandleGuard guard(&fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    read.error = errno;
    return read;
  }
  if (!S_ISREG(st.st_mode)) {
    read.error = EINVAL;
    return read;
  }
  // One byte more than the record tells an exact file from a longer one.
  unsigned char buffer[kSettingsRecordSize + 1];
  while (read.size < sizeof buffer) {
    const ssize_t got = ::read(fd, buffer + read.size, sizeof buffer - read.size);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      read.error = errno;
      return read;
    }
    if (got == 0) {
      break;
    }
    read.size += static_cast<std::size_t>(got);
  }
  if (read.size >= kSettingsRecordSize) {
    std::memcpy(&read.record, buffer, kSettingsRecordSize);
  }
  return read;
}

namespace {

// Why a read did not give a record, without the path.
std::string Why(const FileRead& read) {
  if (read.error == EINVAL) return LoadResString(33014);
  if (read.error != 0) return FileErrorText(read.error);
  if (read.size > kSettingsRecordSize) return LoadResText(33018, {std::to_string(kSettingsRecordSize)});
  return LoadResText(33017, {std::to_string(read.size), std::to_string(kSettingsRecordSize)});
}

}  // namespace

bool WriteRecordFile(const std::string& path, const SettingsRecord& record, std::string* error) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(&record), sizeof record);
  // The write names the file and why: said once.
  return AtomicWriteFile(path, bytes, 0600, error);
}

bool LinkedPathWritable(const std::string& path, std::string* error) {
  if (path.empty() || path.front() != '/') {
    if (error) {
      *error = LoadResText(33000, {path, LoadResString(33015)});
    }
    return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    if (error) {
      *error = LoadResText(33000, {path, LoadResString(33014)});
    }
    return false;
  }
  return true;
}

bool LinkedFileReplaceable(const std::string& path, std::string* error) {
  if (!LinkedPathWritable(path, error)) {
    return false;
  }
  const FileRead read = ReadRecordFile(path);
  if (read.error == ENOENT || read.Exact()) {
    return true;
  }
  if (error) {
    *error = LoadResText(33000, {path, LoadResText(33019, {Why(read)})});
  }
  return false;
}

std::string DescribeRead(const std::string& path, const FileRead& read) {
  return LoadResText(33000, {path, Why(read)});
}

void ApplyProgress(SettingsRecord& record, const SerialProgress& progress) {
  SetFieldText(record.snValue, CutToField(progress.snValue, std::size(record.snValue)));
  record.snListRow = progress.snListRow;
  record.snListTextOffset = progress.snListTextOffset;
}

StationMutex& FileMutex() {
  static StationMutex mutex;
  return mutex;
}

}  // namespace settings_io

using namespace settings_io;

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) {
    *error = text;
  }
}

// Moves a damaged Default.cfg aside without replacing an earlier backup. Empty on failure.
std::string MoveAside(const std::string& path, std::string* error) {
  for (int n = 0; n < 1000; ++n) {
    const std::string backup = n == 0 ? path + ".bad" : path + ".bad." + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      return backup;
    }
    if (errno == EEXIST) {
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // The file system cannot refuse a replacement itself: test first.
      struct stat st;
      if (::lstat(backup.c_str(), &st) == 0) {
        continue;
      }
      if (::rename(path.c_str(), backup.c_str()) == 0) {
        return backup;
      }
    }
    SetError(error, "cannot keep the damaged " + path + ": " + std::strerror(errno));
    return {};
  }
  SetError(error, "cannot keep the damaged " + path + ": too many backups");
  return {};
}

}  // namespace

std::string DefaultCfgPath() { return GetAppFolder() + kDefaultCfgName; }

SettingsLoadResult LoadSettings(SettingsRecord& main) {
  SettingsLoadResult result;
  result.titleName = kDefaultCfgName;
  const std::string path = DefaultCfgPath();
  const FileRead read = ReadRecordFile(path);

  if (!read.Exact()) {
    main = MakeFreshRecord();
    std::lock_guard lock(FileMutex());
    if (read.error != ENOENT) {
      result.damaged = DescribeRead(path, read);
      result.error = result.damaged;
      result.backupPath = MoveAside(path, &result.error);
      if (result.backupPath.empty()) {
        // Keep the damaged file where it is rather than lose it; run on the fresh record.
        result.result = -1;
        return result;
      }
    }
    std::string error;
    if (!WriteRecordFile(path, main, &error)) {
      result.error = error;
      result.result = -1;
      return result;
    }
    result.result = 0;
    return result;
  }

  main = read.record;
  result.result = 1;
  const std::u16string linked = FieldText(main.linkedCfgPath);
  if (linked.empty()) {
    return result;
  }
  const std::string linkedPath = Utf16ToUtf8(linked);
  if (linkedPath.front() != '/') {
    result.error = "linked settings file \"" + linkedPath + "\" is not an absolute path";
    result.result = -1;
    return result;
  }
  const FileRead linkedRead = ReadRecordFile(linkedPath);
  if (!linkedRead.Whole()) {
    result.error = DescribeRead(linkedPath, linkedRead);
    result.result = -1;
    return result;
  }
  main = linkedRead.record;
  // The record names the file it came from, so a copied or renamed file is saved where it is.
  if (FieldText(main.linkedCfgPath) != linked) {
    SetFieldText(main.linkedCfgPath, linked);
  }
  result.titleName = SettingsTitleName(main);
  return result;
}

LinkedSettingsProblem FindLinkedSettingsProblem() {
  LinkedSettingsProblem problem;
  const FileRead local = ReadRecordFile(DefaultCfgPath());
  if (!local.Exact()) {
    return problem;
  }
  const std::string linked = FieldTextUtf8(local.record.linkedCfgPath);
  if (linked.empty()) {
    return problem;
  }
  if (linked.front() != '/') {
    problem.absolute = false;
  } else if (const FileRead read = ReadRecordFile(linked); !read.Whole()) {
    problem.error = read.error;
    problem.size = read.size;
  } else {
    return problem;
  }
  problem.path = linked;
  return problem;
}

int SaveSettings(SettingsRecord& main, SerialMerge merge, std::string* error) {
  std::string ranOn;  // the linked file Default.cfg named before this save
  {
    std::lock_guard lock(FileMutex());
    if (const FileRead before = ReadRecordFile(DefaultCfgPath()); before.Exact()) {
      ranOn = FieldTextUtf8(before.record.linkedCfgPath);
    }
    WorkerSettings& workers = WorkerSettings::Instance();
    if (merge == SerialMerge::kKeepWorkers) {
      if (const auto progress = workers.CommittedSerialProgress()) {
        ApplyProgress(main, *progress);
      }
    } else {
      workers.ForgetCommittedSerialProgress();
    }
    if (!WriteRecordFile(DefaultCfgPath(), main, error)) {
      return -1;
    }
  }
  const std::string linked = FieldTextUtf8(main.linkedCfgPath);
  if (linked.empty()) {
    return 0;
  }
  // Written where the path leads, the link kept (see ResolveLinkedPath).
  const std::string target = ResolveLinkedPath(linked);
  if (!LinkedFileReplaceable(target, error)) {
    return -1;
  }
  // The linked file the station ran on, gone and made again from this station's copy, would hand
  // out anew the numbers that other stations took from it since this one last read it.
  const bool mayMake = merge == SerialMerge::kOperatorEdit || linked != ranOn;
  const auto gone = [&](int e) {
    if (mayMake || (e != ENOENT && e != ENOTDIR)) {
      return false;
    }
    SetError(error, LoadResText(33033, {linked}));
    return true;
  };
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 && gone(errno)) {
    return kSaveLinkedFileGone;
  }
  // Other stations may share the linked file and have taken numbers since this one read it: its
  // serial-number position stays, unless the operator set it now. The stations' lock comes before
  // the file lock, in this order everywhere (a worker's draw holds it while it commits).
  LinkedLock linkedLock;
  if (!linkedLock.Take(target, WorkerSettings::kLinkedLockWaitMs, error)) {
    return -1;
  }
  std::lock_guard lock(FileMutex());
  SettingsRecord out = main;
  if (merge == SerialMerge::kKeepWorkers) {
    const FileRead onDisk = ReadRecordFile(target);
    if (gone(onDisk.error)) {
      return kSaveLinkedFileGone;
    }
    if (onDisk.Exact()) {
      SerialProgress line;
      line.snValue = FieldText(onDisk.record.snValue);
      line.snListRow = onDisk.record.snListRow;
      line.snListTextOffset = onDisk.record.snListTextOffset;
      ApplyProgress(out, line);
    }
  }
  if (!WriteSharedRecordFile(target, out, mayMake ? IfMissing::kMake : IfMissing::kRefuse, error)) {
    return -1;
  }
  return 0;
}

CfgLoadStatus LoadCfgFile(const std::string& path, SettingsRecord& editing, std::string* error) {
  const std::u16string path16 = Utf8ToUtf16(path);
  if (path16.size() >= kPathChars || path16.find(u'\0') != std::u16string::npos) {
    SetError(error, LoadResText(33000, {path, LoadResText(33016, {std::to_string(kPathChars - 1)})}));
    return CfgLoadStatus::kPathTooLong;
  }
  const FileRead read = ReadRecordFile(path);
  if (read.error != 0) {
    SetError(error, DescribeRead(path, read));
    return CfgLoadStatus::kUnreadable;
  }
  if (!read.Whole() || read.record.tag != kSettingsTag) {
    SetError(error, path + ": " + kConfigVersionTooLowText);
    return CfgLoadStatus::kVersionTooLow;
  }
  editing = read.record;
  if (FieldText(editing.linkedCfgPath) != path16) {
    SetFieldText(editing.linkedCfgPath, path16);
  }
  return CfgLoadStatus::kLoaded;
}

bool SaveCfgFile(const std::string& path, SettingsRecord& editing, std::string* error) {
  const std::u16string path16 = Utf8ToUtf16(path);
  if (path16.size() >= kPathChars || path16.find(u'\0') != std::u16string::npos) {
    SetError(error, LoadResText(33000, {path, LoadResText(33016, {std::to_string(kPathChars - 1)})}));
    return false;
  }
  if (!LinkedPathWritable(path, error)) {
    return false;
  }
  SettingsRecord saved = editing;
  if (FieldText(saved.linkedCfgPath) != path16) {
    SetFieldText(saved.linkedCfgPath, path16);
  }
  // A link stays a link, and a file that exists keeps its owner, group and mode. Other stations
  // may draw from it: written under their lock, between two of their draws.
  const std::string target = ResolveLinkedPath(path);
  if (!LinkedPathWritable(target, error)) {
    return false;
  }
  LinkedLock linkedLock;
  struct stat st;
  if ((::stat(target.c_str(), &st) == 0 && !linkedLock.Take(target, WorkerSettings::kLinkedLockWaitMs, error)) ||
      !WriteSharedRecordFile(target, saved, IfMissing::kMake, error)) {
    return false;
  }
  editing = saved;
  return true;
}

}  // namespace kestrum
