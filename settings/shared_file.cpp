// The linked settings file that several stations share, perhaps under several accounts of one
// group: found where its path leads, locked there, and rewritten as the file it is.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/record_io.h"
#include "settings/settings.h"

namespace kestrum::settings_io {
namespace {

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file and why (errno), in the calling thread's language.
std::string Why(const std::string& path, bool creating = false) { return FileFailureText(path, errno, creating); }

std::string Said(uint32_t id, const std::vector<std::string>& args = {}) { return LoadResText(id, args); }

// The file that this account cannot write, with whose it is, and why.
std::string NotWritable(const std::string& path, const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Said(33000, {path, Said(33020, {std::to_string(st.st_uid), std::to_string(st.st_gid), mode,
                                         FileErrorText(errno)})});
}

bool WriteAll(int fd, const uint8_t* bytes, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Replace { kDone, kCannotKeep, kFailed };

// Through a temporary file beside it, renamed over it: never torn. The new file gets the old one's
// owner, group and mode before it takes its place; when this account cannot give it those (another
// account owns the file, or it is not in the file's group) nothing is replaced: kCannotKeep.
Replace ReplaceKeepingOwner(const std::string& path, const struct stat& st, const SettingsRecord& record,
                            std::string* error) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // A folder this account may not add to: the file itself may still take the change.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return Replace::kCannotKeep;
    *error = Why(path, true);
    return Replace::kFailed;
  }
  const auto drop = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
  };
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    drop();
    return Replace::kCannotKeep;
  }
  // After the owner: a change of owner clears the set-id bits a mode may hold.
  if (::fchmod(fd, st.st_mode & 07777) != 0 ||
      !WriteAll(fd, reinterpret_cast<const uint8_t*>(&record), sizeof record, 0) || ::fsync(fd) != 0) {
    *error = Why(path);
    drop();
    return Replace::kFailed;
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = Why(path);
    ::unlink(tmp.c_str());
    return Replace::kFailed;
  }
  const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Replace::kDone;
}

// Over the file itself: only the bytes that differ are written. The inode, and with it the owner,
// group, mode and every other name of the file, stays. The serial-number position of a draw lies
// within one sector per field, so a crash during the write leaves each field old or new, never
// torn; the file keeps its size.
bool RewriteInPlace(const std::string& path, const struct stat& st, const SettingsRecord& record,
                    std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *error = NotWritable(path, st);
    return false;
  }
  HandleGuard guard(&fd);
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode) ||
      now.st_size != static_cast<off_t>(sizeof record)) {
    *error = Said(33000, {path, Said(33021)});
    return false;
  }
  uint8_t current[sizeof record];
  std::size_t got = 0;
  while (got < sizeof current) {
    const ssize_t n = ::pread(fd, current + got, sizeof current - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n == 0 ? Said(33000, {path, Said(33022)}) : Why(path);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  const auto* next = reinterpret_cast<const uint8_t*>(&record);
  for (std::size_t i = 0; i < sizeof record;) {
    if (current[i] == next[i]) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < sizeof record && current[end] != next[end]) ++end;
    if (!WriteAll(fd, next + i, end - i, static_cast<off_t>(i))) {
      *error = Why("cannot write " + path);
      return false;
    }
    i = end;
  }
  if (::fdatasync(fd) != 0) {
    *error = Why("cannot write " + path);
    return false;
  }
  return true;
}

bool CanLockWithin(int fd, std::chrono::steady_clock::time_point until, int* error) {
  struct flock lk{};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) return true;
    *error = errno;
    if ((*error != EAGAIN && *error != EACCES && *error != EINTR) || std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string ResolveLinkedPath(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    target[n] = '\0';
    p = target[0] == '/' ? std::string(target) : FolderOf(p) + "/" + target;
  }
  const auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return p;
  char folder[PATH_MAX];
  if (::realpath(FolderOf(p).c_str(), folder) == nullptr) return p;
  const std::string base = folder;
  return (base == "/" ? "" : base) + "/" + p.substr(slash + 1);
}

bool WriteSharedRecordFile(const std::string& path, const SettingsRecord& record, std::string* error) {
  std::string why;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return WriteRecordFile(path, record, error);
    if (error) *error = Why(path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = Said(33000, {path, Said(33014)});
    return false;
  }
  // A file with other names is written where it is: a new file would leave them behind.
  if (st.st_nlink == 1) {
    switch (ReplaceKeepingOwner(path, st, record, &why)) {
      case Replace::kDone:
        return true;
      case Replace::kFailed:
        if (error) *error = why;
        return false;
      case Replace::kCannotKeep:
        break;
    }
  }
  if (!RewriteInPlace(path, st, record, &why)) {
    if (error) *error = why;
    return false;
  }
  return true;
}

namespace {

// Gives the lock file the master's group and mode (read and write bits only), when this account
// may: the lock file is the master's to share.
void ShareLikeMaster(int fd, const struct stat& master) {
  if (::fchown(fd, static_cast<uid_t>(-1), master.st_gid) != 0) {
    // Not a member of the master's group: the lock file stays this account's.
  }
  ::fchmod(fd, master.st_mode & 0666);
}

// Opens the lock file, making it when there is none. A new one appears under its name already
// shared like the master (made aside, then linked in), so that another account never finds it
// still private to the one that made it.
int OpenLockFile(const std::string& path, const std::string& linkedPath) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0 || errno != ENOENT) return fd;
    struct stat master{};
    if (::stat(linkedPath.c_str(), &master) != 0) {
      // No master yet (the save that makes it): a lock file of this account's.
      return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    }
    static std::atomic<unsigned> counter{0};
    const std::string made = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int tfd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tfd < 0) return -1;
    ShareLikeMaster(tfd, master);
    const bool linked = ::link(made.c_str(), path.c_str()) == 0;
    const int saved = errno;
    ::unlink(made.c_str());
    if (linked) return tfd;
    ::close(tfd);
    if (saved == EPERM || saved == EOPNOTSUPP || saved == ENOSYS) {
      // A share without hard links: made in place, shared like the master at once after.
      const int fd2 = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
      if (fd2 >= 0) ShareLikeMaster(fd2, master);
      return fd2;
    }
    if (saved != EEXIST) {
      errno = saved;
      return -1;
    }
    // Another station made it meanwhile: open that one.
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

bool LinkedLock::Take(const std::string& linkedPath, int waitMs, std::string* error) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const std::string path = linkedPath + ".lock";
  fd_ = OpenLockFile(path, linkedPath);
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = fd_ < 0 ? errno : EINVAL;
    // Without the file's folder (a share that is gone) the linked file is the cause, not its lock.
    if (e == ENOENT || e == ENOTDIR)
      *error = Said(33023, {linkedPath, FileErrorText(e)});
    else
      *error = Said(33024, {path, FileErrorText(e)});
    return false;
  }
  // One this account made before (or before the master had its mode) is brought in line.
  struct stat master{};
  if (st.st_uid == ::geteuid() && ::stat(linkedPath.c_str(), &master) == 0 &&
      (st.st_gid != master.st_gid || (st.st_mode & 0777) != (master.st_mode & 0666)))
    ShareLikeMaster(fd_, master);
  int e = 0;
  if (!CanLockWithin(fd_, until, &e)) {
    *error = e == EAGAIN || e == EACCES ? Said(33025, {linkedPath, std::to_string(waitMs / 1000)})
                                        : Said(33026, {path, FileErrorText(e)});
    return false;
  }
  // The master itself too: a station that reaches it by another of its names (a hard link) has
  // another lock file, and such a file is written in place, its inode kept.
  masterFd_ = ::open(linkedPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (masterFd_ >= 0 && (::fstat(masterFd_, &master) != 0 || !S_ISREG(master.st_mode))) {
    ::close(masterFd_);
    masterFd_ = -1;
  }
  if (masterFd_ >= 0 && !CanLockWithin(masterFd_, until, &e)) {
    *error = e == EAGAIN || e == EACCES ? Said(33025, {linkedPath, std::to_string(waitMs / 1000)})
                                        : Said(33027, {linkedPath, FileErrorText(e)});
    return false;
  }
  return true;
}

LinkedLock::~LinkedLock() {
  // Closing releases the locks.
  if (masterFd_ >= 0) ::close(masterFd_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrum::settings_io
