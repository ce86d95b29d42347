// The file items: Copy files, Verify files and Delete files, on the host road (the system's NTFS
// mount of the drive, walked here with directory descriptors) and on the own road (the volume
// engine's guarded tree operations with per-file progress callbacks).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "fs/tree_ops.h"
#include "fs/volume.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "worker/items/file_walks.h"
#include "worker/i2c_object.h"
#include "worker/item_texts.h"

namespace kestrum {

namespace {

constexpr uint32_t kStrCopyFail = 3021;
constexpr uint32_t kStrCreateDirFail = 3022;
constexpr uint32_t kStrDirNotExist = 3023;
constexpr uint32_t kStrFileNotExist = 3024;
constexpr uint32_t kStrVerifyFail = 3025;
constexpr uint32_t kStrDeleteFail = 3026;
constexpr uint32_t kStrDeleteDirFail = 3027;
constexpr uint32_t kCaptionCopy = kStrItemCaption + 1;
constexpr uint32_t kCaptionVerify = kStrItemCaption + 2;
constexpr uint32_t kCaptionDelete = kStrItemCaption + 3;
// Progress rows of one file come at most this often (the first of each file always).
constexpr auto kRowInterval = std::chrono::milliseconds(100);

// The tree operations log through one process-wide sink; the lines of a walk belong to the
// worker whose thread runs it.
thread_local CI2CObject* t_treeWorker = nullptr;

void WorkerTreeSink(const std::string& line) {
  if (t_treeWorker) {
    t_treeWorker->AppendLog(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

struct TreeLogScope {
  explicit TreeLogScope(CI2CObject* worker) {
    static std::once_flag once;
    std::call_once(once, [] { SetTreeLogSink(&WorkerTreeSink); });
    previous = t_treeWorker;
    t_treeWorker = worker;
  }
  ~TreeLogScope() { t_treeWorker = previous; }
  CI2CObject* previous;
};

enum class WalkKind { kCopy, kVerify, kDelete };

// What a walk's callbacks share: the worker, whether this call found a failure, and the row limiter.
struct WalkContext {
  WalkContext(CI2CObject* w, WalkKind k) : worker(w), kind(k) {}
  CI2CObject* worker = nullptr;
  WalkKind kind = WalkKind::kCopy;
  bool failed = false;
  std::u16string lastPath;
  std::chrono::steady_clock::time_point lastRow{};
};

void StopRow(CI2CObject& w) {
  w.PostRow(LoadResString(kStrUserStopped).c_str(), "Fail", kColorRed, kColorKeep);
}

bool StopIfFail(CI2CObject& w) { return w.Settings().stopIfFail != 0; }

// ---- the host road's callback ----

int HostTreeCallback(void* context, int code, const std::string& path) {
  auto& c = *static_cast<WalkContext*>(context);
  CI2CObject& w = *c.worker;
  if (w.GetStop() != 0) {
    StopRow(w);
    return 0;
  }
  if (code == 0) {
    const char* verb = c.kind == WalkKind::kCopy ? "Copy " : c.kind == WalkKind::kVerify ? "Verify " : "Del ";
    w.PostRow((verb + path + "...").c_str(), nullptr, kColorKeep, kColorKeep);
    return 1;
  }
  if (code == kWalkSkipped) {
    w.AppendLog("skipped " + path + " (not a regular file or folder)");
    return 1;
  }
  if (code == kWalkBadName) {
    w.AppendLog("name not allowed on the volume: " + path);
    c.failed = true;
    return 0;
  }
  if (code == kWalkNotListed) {
    w.AppendLog(ResFormat(kStrDirNotExist, path));
    c.failed = true;
    return 0;
  }
  if (c.kind == WalkKind::kVerify) {
    const std::string line = ResFormat(code == kWalkMissing ? kStrFileNotExist : kStrVerifyFail, path);
    w.AppendLog(line);
    w.PostRow(line.c_str(), nullptr, kColorRed, kColorKeep);
    w.verifyFailed = 1;
    c.failed = true;
    return StopIfFail(w) ? 0 : 1;
  }
  if (c.kind == WalkKind::kCopy)
    w.AppendLog(ResFormat(code == kWalkMissing ? kStrCopyFail : kStrCreateDirFail, path));
  else
    w.AppendLog(ResFormat(code == kWalkMissing ? kStrDeleteFail : kStrDeleteDirFail, path));
  c.failed = true;
  return 0;
}

// ---- the own road's callbacks ----

int32_t VolumeStatusOf(CI2CObject& w) {
  OwnVolume* v = w.Volume();
  CVolumeHolder* h = v ? v->Holder() : nullptr;
  return h && h->Volume() ? h->Volume()->Status() : -1;
}

std::string Percent(uint64_t total, uint64_t done) {
  const int p = total == 0 ? 0 : static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
  return std::to_string(p) + "%";
}

// A progress row, unless one for the same file went out a moment ago.
void ProgressRow(WalkContext& c, const char* verb, const char16_t* path, uint64_t total, uint64_t done) {
  const auto now = std::chrono::steady_clock::now();
  const std::u16string p = path ? std::u16string(path) : std::u16string();
  if (p == c.lastPath && now - c.lastRow < kRowInterval) return;
  c.lastPath = p;
  c.lastRow = now;
  const std::string text = std::string(verb) + Utf16ToUtf8(p) + "...";
  c.worker->PostRow(text.c_str(), Percent(total, done).c_str(), kColorKeep, kColorKeep);
}

uint32_t OwnCallback(uint64_t total, uint64_t done, uint64_t, uint64_t, uint32_t, uint32_t reason,
                     const char16_t* path, void*, void* context) {
  auto& c = *static_cast<WalkContext*>(context);
  CI2CObject& w = *c.worker;
  if (w.GetStop() != 0) {
    StopRow(w);
    return 1;
  }
  const std::string shown = path ? Utf16ToUtf8(path) : std::string();
  const std::string status = std::to_string(VolumeStatusOf(w));
  switch (c.kind) {
    case WalkKind::kCopy:
      if (reason == 1) {
        w.AppendLog("Copy " + shown + " fail, LastError: " + status);
        c.failed = true;
        return 0;
      }
      ProgressRow(c, "Copy ", path, total, done);
      return 0;
    case WalkKind::kDelete:
      if (reason == 1) {
        w.AppendLog("Delete file " + shown + " fail, LastError: " + status);
        c.failed = true;
        return 0;
      }
      ProgressRow(c, "Delete ", path, total, done);
      return 0;
    case WalkKind::kVerify:
      if (reason == 1 || reason == 2) {
        const std::string line = reason == 1 ? "file " + shown + " is not exist, LastError: " + status
                                             : "verify file " + shown + " fail";
        if (line != w.lastVerifyError) {
          w.AppendLog(line);
          w.lastVerifyError = line;
        }
        w.PostRow(line.c_str(), nullptr, kColorRed, kColorKeep);
        w.verifyFailed = 1;
        c.failed = true;
        return StopIfFail(w) ? 2 : 0;
      }
      ProgressRow(c, "Verify ", path, total, done);
      return 0;
  }
  return 0;
}

std::string AsFolder(const std::string& path) {
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

}  // namespace

// The verdict texts shared by the three items: 0 passed, -1 failed.
int32_t CI2CObject::FileItemVerdict(uint32_t captionId, bool ok) {
  const std::string C = LoadResString(captionId), F = LoadResString(kStrFail);
  if (ok) {
    AppendLog(C + LoadResString(kStrSucceed));
    return 0;
  }
  if (GetStop() != 0) {
    const std::string U = LoadResString(kStrUserStopped);
    AppendLog(C + F + ", " + U + "!");
    PostRow((C + F + ", " + U).c_str(), nullptr, kColorKeep, kColorKeep);
  } else {
    AppendLog(C + F + "!");
    PostRow((C + F).c_str(), nullptr, kColorKeep, kColorKeep);
  }
  return -1;
}

int32_t CI2CObject::CopyFiles(const std::string& sourcePath) {
  const std::string source = AsFolder(sourcePath);
  WalkContext c(this, WalkKind::kCopy);
  TreeLogScope scope(this);
  bool ok;
  if (GetVolumeFileSystem(0, 0) == 1) {
    const std::string root = HostVolumeRoot();
    ok = !root.empty() && CopyDirectoryTree(root, source, &HostTreeCallback, &c) == 1;
  } else {
    CVolumeHolder* holder = volume_ ? volume_->Holder() : nullptr;
    ok = CVolumeHolder::CopyTree(holder, source, &OwnCallback, &c) == 1;
  }
  return FileItemVerdict(kCaptionCopy, ok && !c.failed);
}

int32_t CI2CObject::VerifyFiles(const std::string& sourcePath) {
  const std::string source = AsFolder(sourcePath);
  // The log starts empty with each run: a line kept from an earlier run must not hide this one's.
  lastVerifyError.clear();
  WalkContext c(this, WalkKind::kVerify);
  TreeLogScope scope(this);
  bool ok;
  if (GetVolumeFileSystem(0, 0) == 1) {
    const std::string root = HostVolumeRoot();
    ok = !root.empty() && VerifyDirectoryTree(root, source, &HostTreeCallback, &c, [this] { return GetStop() != 0; }) == 1;
  } else {
    CVolumeHolder* holder = volume_ ? volume_->Holder() : nullptr;
    ok = CVolumeHolder::CompareTree(holder, source, &OwnCallback, &c) == 1;
  }
  // This call's own failures decide it; an earlier verify of the run does not.
  return FileItemVerdict(kCaptionVerify, ok && !c.failed);
}

int32_t CI2CObject::DeleteHostTree(const std::string& root) {
  WalkContext c(this, WalkKind::kDelete);
  const int r = DeleteDirectoryTree(AsFolder(root), &HostTreeCallback, &c);
  return r == 1 && !c.failed ? 0 : -1;
}

int32_t CI2CObject::DeleteFiles() {
  bool ok;
  TreeLogScope scope(this);
  if (GetVolumeFileSystem(0, 0) == 1) {
    const std::string root = HostVolumeRoot();
    ok = !root.empty() && DeleteHostTree(root) == 0;
  } else {
    WalkContext c(this, WalkKind::kDelete);
    CVolumeHolder* holder = volume_ ? volume_->Holder() : nullptr;
    if (holder)
      ok = CVolumeHolder::DeleteTree(holder, &OwnCallback, &c) == 1 && !c.failed;
    else  // a volume of another engine empties itself
      ok = volume_ && volume_->DeleteTree([this] { return GetStop() != 0; }) == 1;
  }
  return FileItemVerdict(kCaptionDelete, ok);
}

}  // namespace kestrum
