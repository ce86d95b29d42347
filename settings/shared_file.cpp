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
#include <optional>
#include <string_view>
#include <thread>
#include <vector>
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
// account owns the file, or it is not in the file's group) nothing is replaced: kCannotKeep. With
// kRefuse a file removed meanwhile stays removed: the new one is exchanged with the one there.
Replace ReplaceKeepingOwner(const std::string& path, const struct stat& st, const SettingsRecord& record,
                            IfMissing missing, std::string* error) {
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
  if (::close(fd) != 0) {
    *error = Why(path);
    ::unlink(tmp.c_str());
    return Replace::kFailed;
  }
  bool exchanged = false;
  if (missing == IfMissing::kRefuse) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      exchanged = true;
    } else {
      const int e = errno;
      // A file system without the exchange: the file is looked for just before the rename instead.
      const bool noExchange = e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
      struct stat there{};
      if (e == ENOENT || (noExchange && ::stat(path.c_str(), &there) != 0)) {
        *error = Said(33000, {path, Said(33028)});
        ::unlink(tmp.c_str());
        return Replace::kFailed;
      }
      if (!noExchange) {
        *error = FileFailureText(path, e);
        ::unlink(tmp.c_str());
        return Replace::kFailed;
      }
    }
  }
  if (exchanged) {
    ::unlink(tmp.c_str());  // the old file, now under the temporary name
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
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
      *error = Why(path);
      return false;
    }
    i = end;
  }
  if (::fdatasync(fd) != 0) {
    *error = Why(path);
    return false;
  }
  // A file that lost its name meanwhile (removed, or another file put in its place) took the
  // change where no station reads it.
  struct stat named{};
  if (::fstat(fd, &now) != 0 || now.st_nlink == 0 || ::stat(path.c_str(), &named) != 0 ||
      named.st_dev != now.st_dev || named.st_ino != now.st_ino) {
    *error = Said(33000, {path, Said(33029)});
    return false;
  }
  return true;
}

// A line of /proc/self/mountinfo: which part of which file system is mounted where.
struct Mount {
  uint64_t id = 0;
  std::string device;  // "major:minor"
  std::string root;    // the folder or file of the file system that is mounted
  std::string point;   // where it is mounted
};

// Blanks, tabs, line feeds and backslashes in mount paths are written as three octal digits.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::vector<Mount>> ReadMounts() {
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  HandleGuard guard(&fd);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<Mount> mounts;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // mount id, parent id, major:minor, root, mount point, ...
    std::string_view field[5];
    std::size_t from = 0;
    int n = 0;
    for (; n < 5 && from <= line.size(); ++n) {
      const std::size_t blank = std::min(line.find(' ', from), line.size());
      field[n] = line.substr(from, blank - from);
      from = blank + 1;
    }
    if (n < 5 || field[4].empty()) return std::nullopt;
    Mount m;
    for (const char c : field[0]) {
      if (c < '0' || c > '9') return std::nullopt;
      m.id = m.id * 10 + static_cast<uint64_t>(c - '0');
    }
    m.device = std::string(field[2]);
    m.root = Unescape(field[3]);
    m.point = Unescape(field[4]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// path is folder or lies inside it.
bool Within(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Whether a rename over path is seen by every name of the file: it has one name by its link count,
// and no mount shows it, or a folder on its way, anywhere else (a mount of the file itself, a
// bind-mounted folder, the file system mounted twice). Mounts of other namespaces and other
// machines are not seen here: a station that reaches the file only through one finds it without
// a name once it is replaced, and draws nothing from it (LinkedLock::Take).
bool RenameSeenByEveryName(const std::string& path, const struct stat& st) {
  if (st.st_nlink != 1) return false;
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) return false;
  const auto mounts = ReadMounts();
  if (!mounts) return false;
  const Mount* here = nullptr;
  for (const Mount& m : *mounts)
    if (m.id == sx.stx_mnt_id) here = &m;
  // The file itself a mount point, or a folder bound from elsewhere in its file system.
  if (here == nullptr || !Within(path, here->point) || path == here->point || here->root != "/") return false;
  const std::string inFileSystem = here->point == "/" ? path : path.substr(here->point.size());
  for (const Mount& m : *mounts)
    if (&m != here && m.device == here->device && Within(inFileSystem, m.root)) return false;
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

bool WriteSharedRecordFile(const std::string& path, const SettingsRecord& record, IfMissing missing,
                           std::string* error) {
  std::string why;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && missing == IfMissing::kMake) return WriteRecordFile(path, record, error);
    if (error) *error = Why(path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = Said(33000, {path, Said(33014)});
    return false;
  }
  // A file with other names, or with names this station cannot count, is written where it is: a
  // new file would leave them behind, each name on a file of its own.
  if (RenameSeenByEveryName(path, st)) {
    switch (ReplaceKeepingOwner(path, st, record, missing, &why)) {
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

namespace {

// The file descriptor fd still is the file that path names.
bool StillNamed(const std::string& path, int fd) {
  struct stat named{}, held{};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

std::string LockedTooLong(const std::string& linkedPath, int waitMs) {
  return Said(33025, {linkedPath, std::to_string(waitMs / 1000)});
}

}  // namespace

void LinkedLock::Release() {
  // Closing releases the locks.
  if (masterFd_ >= 0) ::close(masterFd_);
  if (fd_ >= 0) ::close(fd_);
  masterFd_ = fd_ = -1;
}

bool LinkedLock::Take(const std::string& linkedPath, int waitMs, std::string* error) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const std::string path = linkedPath + ".lock";
  // A lock holds other stations back only on the files their names lead to: one taken on a lock
  // file or a master that lost its name while this station waited for it (removed, made again,
  // another file renamed over it) is let go and taken again on the file the name leads to now.
  for (;;) {
    Release();
    fd_ = OpenLockFile(path, linkedPath);
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int e = fd_ < 0 ? errno : EINVAL;
      // Without the file's folder (a share that is gone) the linked file is the cause, not its lock.
      if (e == ENOENT || e == ENOTDIR)
        *error = Said(33023, {linkedPath, FileErrorText(e)});
      else
        *error = Said(33024, {path, FileErrorText(e)});
      Release();
      return false;
    }
    // One this account made before (or before the master had its mode) is brought in line.
    struct stat master{};
    if (st.st_uid == ::geteuid() && ::stat(linkedPath.c_str(), &master) == 0 &&
        (st.st_gid != master.st_gid || (st.st_mode & 0777) != (master.st_mode & 0666)))
      ShareLikeMaster(fd_, master);
    int e = 0;
    if (!CanLockWithin(fd_, until, &e)) {
      *error = e == EAGAIN || e == EACCES
                   ? LockedTooLong(linkedPath, waitMs)
                   : Said(33026, {path, FileErrorText(e)});
      Release();
      return false;
    }
    const bool late = std::chrono::steady_clock::now() >= until;
    if (!StillNamed(path, fd_)) {
      if (late) {
        *error = Said(33030, {path, std::to_string(waitMs / 1000)});
        Release();
        return false;
      }
      continue;
    }
    // The master itself too: a station that reaches it by another of its names (a hard link, a
    // mount) has another lock file, and such a file is written in place, its inode kept.
    masterFd_ = ::open(linkedPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (masterFd_ >= 0 && (::fstat(masterFd_, &master) != 0 || !S_ISREG(master.st_mode))) {
      ::close(masterFd_);
      masterFd_ = -1;
    }
    if (masterFd_ < 0) return true;  // none yet, or not this account's to write: the reader says why
    if (!CanLockWithin(masterFd_, until, &e)) {
      *error = e == EAGAIN || e == EACCES
                   ? LockedTooLong(linkedPath, waitMs)
                   : Said(33027, {linkedPath, FileErrorText(e)});
      Release();
      return false;
    }
    if (!StillNamed(linkedPath, masterFd_)) {
      if (std::chrono::steady_clock::now() >= until) {
        *error = Said(33031, {linkedPath, std::to_string(waitMs / 1000)});
        Release();
        return false;
      }
      continue;
    }
    // Reached through a mount only, with no name of its own left: another station replaced it
    // under a name this one cannot see, and the line now draws from that file.
    if (::fstat(masterFd_, &master) == 0 && master.st_nlink == 0) {
      *error = Said(33032, {linkedPath});
      Release();
      return false;
    }
    return true;
  }
}

LinkedLock::~LinkedLock() { Release(); }

}  // namespace kestrum::settings_io
