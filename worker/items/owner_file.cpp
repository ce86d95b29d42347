/*
 * Writes a file under a temporary name and renames it over the target once its data is flushed.
 * Create, Write and Commit must run in that order; fd_ and temp_ record how far the work got, and
 * Abandon uses them to clean up from any point. The free functions add a checked open for reading
 * and a free-space test.
 */
#include "worker/items/owner_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrum {

namespace {

// "a.bin" gives ".", "/a.bin" gives "/" and "/x/a.bin" gives "/x".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so it must run right after the failed call.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

OwnerFile::~OwnerFile() { Abandon(); }

bool OwnerFile::Create(const std::string& path, std::string* error) {
  Abandon();
  if (path.empty() || path.back() == '/') {
    *error = "no file name";
    return false;
  }
  target_ = path;
  // The temporary file shares the target's folder because rename cannot cross file systems.
  std::string name = path + ".partial-XXXXXX";
  // mkostemp: O_CREAT | O_EXCL, mode 0600; O_EXCL never follows a symlink.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot create");
    return false;
  }
  fd_ = fd;
  temp_ = name;
  return true;
}

bool OwnerFile::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written for a non-empty request counts as failure; retrying it could loop
    // forever.
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));  // a short write: the rest goes on from there
  }
  return true;
}

bool OwnerFile::Commit(std::string* error) {
  if (fd_ < 0) {
    *error = "not open";
    return false;
  }
  if (::fsync(fd_) != 0) {
    *error = Reason("cannot flush");
    // Follows Reason, since close and unlink may change errno.
    Abandon();
    return false;
  }
  ::close(fd_);
  // Cleared before the rename so that Abandon cannot close the descriptor twice.
  fd_ = -1;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    *error = Reason("cannot rename");
    Abandon();
    return false;
  }
  temp_.clear();
  // The target is already in place, so a folder that cannot be opened does not fail the commit.
  const int dir = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void OwnerFile::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

int OpenRegularForRead(const std::string& path, uint64_t* size, std::string* error) {
  // O_NONBLOCK keeps a FIFO from blocking the open; fstat then checks the very file that was
  // opened. The caller closes the descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = Reason("cannot open");
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    ::close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool FolderHasRoom(const std::string& path, uint64_t bytes, std::string* error) {
  struct statvfs st {};
  if (::statvfs(FolderOf(path).c_str(), &st) != 0) {
    *error = Reason("cannot ask the folder for its free space");
    return false;
  }
  // f_bavail counts the blocks open to unprivileged users: 1000 blocks of 4096 bytes give 4096000.
  const uint64_t room = uint64_t{st.f_bavail} * st.f_frsize;
  if (room >= bytes) return true;
  *error = "the folder has " + std::to_string(room) + " bytes free, the file needs " + std::to_string(bytes);
  return false;
}

bool WriteOwnerFile(const std::string& path, std::span<const uint8_t> data, std::string* error) {
  if (!FolderHasRoom(path, data.size(), error)) return false;
  // Every early return below leaves the temporary file to this object's destructor.
  OwnerFile f;
  if (!f.Create(path, error)) return false;
  if (!f.Write(data)) {
    *error = Reason("cannot write");
    return false;
  }
  return f.Commit(error);
}

}  // namespace kestrum
