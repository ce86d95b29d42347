/*
 * Wraps POSIX file calls so that callers get a whole result or a failure, with operator-facing
 * text built from errno. Errors run through one path: an errno value becomes a table string in
 * FileErrorText, FileFailureText adds the path, and a save's failure exits do both through Fail.
 * Because errno carries the cause, cleanup between the failing call and that text must preserve
 * it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/app_env.h"

namespace kestrum {
namespace {

// "x.ini" gives ".", "/x.ini" gives "/" and "/a/x.ini" gives "/a".
std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string FileErrorText(int error, bool creating) {
  switch (error) {
    case ENOENT: return LoadResString(creating ? 33001 : 33002);
    case EACCES:
    case EPERM: return LoadResString(33003);
    case EROFS: return LoadResString(33004);
    case ENOSPC: return LoadResString(33005);
    case EDQUOT: return LoadResString(33006);
    case ENOTDIR: return LoadResString(33007);
    case EISDIR: return LoadResString(33008);
    case ENAMETOOLONG: return LoadResString(33009);
    case ELOOP: return LoadResString(33010);
    case EIO: return LoadResString(33011);
    case EBUSY:
    case ETXTBSY: return LoadResString(33012);
    default: {
      const char* name = ::strerrorname_np(error);
      return LoadResText(33013, {std::to_string(error), name ? name : "?"});
    }
  }
}

std::string FileFailureText(const std::string& path, int error, bool creating) {
  return LoadResText(33000, {path, FileErrorText(error, creating)});
}

namespace {

// The target, never the temporary file beside it, is what the operator knows.
bool Fail(std::string* error, const std::string& path, bool creating = false) {
  if (error) *error = FileFailureText(path, errno, creating);
  return false;
}

}  // namespace

bool AtomicWriteFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                     std::string* error) {
  static std::atomic<unsigned> counter{0};
  // The process id and counter keep concurrent saves apart, and staying in the target's folder
  // keeps the rename on one file system. RemoveStaleTempFiles parses this name, so the two must
  // change together.
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(error, path, true);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      // A write that returns 0 sets no errno, so EIO stands in when none is there to report.
      errno = saved ? saved : EIO;
      return Fail(error, path);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return Fail(error, path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return Fail(error, path);
  }
  // The new file is already in place, so failing to open or sync the folder does not fail the
  // save.
  int dfd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool AtomicWriteFile(const std::string& path, const std::string& text, mode_t mode,
                     std::string* error) {
  return AtomicWriteFile(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      mode, error);
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  HandleGuard guard(&fd);
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // A file of exactly maxBytes passes; one byte more discards everything read instead of
    // returning a truncated copy.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return std::nullopt;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

int OpenRegularFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (error) *error = FileFailureText(path, errno);
    return -1;
  }
  struct stat st{};
  // Testing the open descriptor rather than the path ensures that the file checked is the file
  // later read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error) *error = LoadResText(33000, {path, LoadResString(33014)});
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" makes "/a", then the search ends
    // and substr takes all of "/a/b".
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    // A plain file as the last component also gives EEXIST; the stat below turns it down.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

HandleGuard::~HandleGuard() {
  if (!released_ && fd_ && *fd_ >= 0) {
    ::close(*fd_);
    *fd_ = -1;
  }
}

}  // namespace kestrum
