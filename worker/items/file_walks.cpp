/*
 * Copies, verifies and empties folder trees by recursing over open directory descriptors, and
 * compares single files byte by byte. Each public tree function opens its root folders, bundles
 * callback, context and stop test into one Walk, and hands over to a recursive worker that passes
 * child descriptors and printable paths down together. Copy and verify take their entries from the
 * same source filter, so both see the same set of files. A 0 from the callback unwinds every
 * level. A result of 1 says only that the walk ran to its end, so the callback has to remember the
 * failures it chose to continue past.
 */
#include "worker/items/file_walks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kestrum {

namespace {

constexpr std::size_t kChunk = 65536;
// The root is depth 0, so folders down to depth 64 are listed and one at 65 is refused. This
// bounds the recursion and the descriptors held, since copy and verify keep up to two open per
// level.
constexpr int kMaxDepth = 64;

// Sole owner of a descriptor, with -1 for none. A failed open can be stored directly, and the
// destructor then closes nothing.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
};

// Returns -1 when the name is no longer a folder, including when a link has taken its place since
// the listing.
int OpenDirAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct Entry {
  std::string name;
  mode_t mode = 0;
};

// The entries of a directory other than "." and "..", with their lstat modes; false when it
// cannot be listed.
bool List(int dirFd, std::vector<Entry>* out) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller's dirFd stays usable for the openat and unlinkat calls that follow.
  const int copy = ::dup(dirFd);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // start at zero.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out->push_back({e->d_name, st.st_mode});
  }
  // Taken before closedir, which may change errno itself.
  const bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

// Returns fewer than n bytes only at the end of the file, so callers may treat a short count as
// the end. -1 is a read error.
ssize_t ReadFull(int fd, uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool WriteFull(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Fail-if-exists copy of one regular file between two directories.
bool CopyFileAt(int srcDir, int dstDir, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging if a FIFO now has this name; the fstat on the opened
  // descriptor then rejects anything but a regular file.
  Fd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_EXCL makes an existing file a failure. That return comes before the unlinkat below, so the
  // cleanup removes only a file created here.
  Fd out(::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) return false;
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  bool ok = true;
  for (;;) {
    const ssize_t got = ReadFull(in.fd, buffer.get(), kChunk);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!WriteFull(out.fd, buffer.get(), static_cast<std::size_t>(got))) {
      ok = false;
      break;
    }
  }
  if (ok) {
    // Set after the last write, which would otherwise move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
    // A delayed write error can surface at close, so its result counts. Clearing fd keeps the
    // destructor from closing the same number twice.
    ok = ::close(out.fd) == 0;
    out.fd = -1;
  }
  // A half-written copy would pass for the file on the next run's verify.
  if (!ok) ::unlinkat(dstDir, name.c_str(), 0);
  return ok;
}

// Descriptors may be -1, which gives 0. A stop also gives 0, so the result alone does not tell a
// difference from an interruption.
int EqualFds(int a, int b, const std::function<bool()>& stop) {
  struct stat sa {}, sb {};
  if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return 0;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return 0;
  const auto size = static_cast<uint64_t>(sb.st_size);
  if (size == 0) return 1;
  const auto bufA = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  const auto bufB = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (uint64_t done = 0; done < size;) {
    if (stop && stop()) return 0;
    // A file of 150000 bytes is compared as 65536, 65536 and 18928.
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, size - done));
    // A read that ends before the size is a difference, not the end of the compare.
    if (ReadFull(b, bufB.get(), want) != static_cast<ssize_t>(want)) return 0;
    if (ReadFull(a, bufA.get(), want) != static_cast<ssize_t>(want)) return 0;
    if (std::memcmp(bufA.get(), bufB.get(), want) != 0) return 0;
    done += want;
  }
  return 1;
}

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int EqualAt(int driveDir, int srcDir, const std::string& name, const std::function<bool()>& stop) {
  Fd b(::openat(srcDir, name.c_str(), kReadFlags));
  if (b.fd < 0) return 0;
  Fd a(::openat(driveDir, name.c_str(), kReadFlags));
  return EqualFds(a.fd, b.fd, stop);
}

struct Walk {
  TreeCallback callback;
  void* context;
  // Left empty by copy and delete. Verify polls it between chunks, so a large file can be
  // interrupted without waiting for the next callback.
  std::function<bool()> stop;
  int Call(int code, const std::string& path) const { return callback(context, code, path); }
};

// The folders and regular files of a source folder: anything else is reported and skipped, a
// name the drive cannot hold fails the walk. 0: the walk is over.
int SourceEntries(const Walk& w, int srcDir, const std::string& src, int depth, std::vector<Entry>* out) {
  // The whole folder is filtered before the caller acts on any entry, so a bad name stops the walk
  // before anything in that folder is touched.
  std::vector<Entry> all;
  if (depth > kMaxDepth || !List(srcDir, &all)) {
    w.Call(kWalkNotListed, src);
    return 0;
  }
  for (Entry& e : all) {
    if (!S_ISDIR(e.mode) && !S_ISREG(e.mode)) {
      if (w.Call(kWalkSkipped, src + e.name) == 0) return 0;
      continue;
    }
    if (!IsPortableFileName(e.name)) {
      w.Call(kWalkBadName, src + e.name);
      return 0;
    }
    out->push_back(std::move(e));
  }
  return 1;
}

int CopyAt(const Walk& w, int dstDir, const std::string& dst, int srcDir, const std::string& src, int depth) {
  std::vector<Entry> entries;
  if (SourceEntries(w, srcDir, src, depth, &entries) == 0) return 0;
  for (const Entry& e : entries) {
    if (S_ISDIR(e.mode)) {
      // A folder that already exists fails here too. The callback's answer becomes this level's
      // result, and the remaining entries are not visited.
      if (::mkdirat(dstDir, e.name.c_str(), 0755) != 0) return w.Call(kWalkFolder, dst + e.name);
      Fd sub(OpenDirAt(dstDir, e.name.c_str()));
      Fd subSrc(OpenDirAt(srcDir, e.name.c_str()));
      if (sub.fd < 0) return w.Call(kWalkFolder, dst + e.name);
      if (subSrc.fd < 0) {
        w.Call(kWalkNotListed, src + e.name + "/");
        return 0;
      }
      if (CopyAt(w, sub.fd, dst + e.name + "/", subSrc.fd, src + e.name + "/", depth + 1) == 0) return 0;
      continue;
    }
    if (w.Call(kWalkFile, e.name) == 0) return 0;
    if (!CopyFileAt(srcDir, dstDir, e.name)) {
      if (w.Call(kWalkMissing, dst + e.name) == 0) return 0;
    }
  }
  return 1;
}

// dstDir may be -1 for a folder absent on the drive. The walk still descends the source, so each
// file below is reported by its own path.
int VerifyAt(const Walk& w, int dstDir, const std::string& dst, int srcDir, const std::string& src, int depth) {
  std::vector<Entry> entries;
  if (SourceEntries(w, srcDir, src, depth, &entries) == 0) return 0;
  for (const Entry& e : entries) {
    if (S_ISDIR(e.mode)) {
      // A folder missing on the drive leaves every file below it missing.
      Fd sub(dstDir >= 0 ? OpenDirAt(dstDir, e.name.c_str()) : -1);
      Fd subSrc(OpenDirAt(srcDir, e.name.c_str()));
      if (subSrc.fd < 0) {
        w.Call(kWalkNotListed, src + e.name + "/");
        return 0;
      }
      if (VerifyAt(w, sub.fd, dst + e.name + "/", subSrc.fd, src + e.name + "/", depth + 1) == 0) return 0;
      continue;
    }
    if (w.Call(kWalkFile, e.name) == 0) return 0;
    struct stat st {};
    const bool present = dstDir >= 0 && ::fstatat(dstDir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode);
    // An interrupted compare is also reported as kWalkFolder, so the callback should test for a
    // stop before treating that code as a mismatch.
    int r;
    if (!present)
      r = w.Call(kWalkMissing, dst + e.name);
    else
      r = EqualAt(dstDir, srcDir, e.name, w.stop) == 1 ? 1 : w.Call(kWalkFolder, dst + e.name);
    if (r == 0) return 0;
  }
  return 1;
}

// Empties the folder but leaves it in place; its caller removes it. The listing is complete before
// the first removal, so deleting cannot disturb it.
int DeleteAt(const Walk& w, int dir, const std::string& path, int depth) {
  std::vector<Entry> entries;
  if (depth > kMaxDepth || !List(dir, &entries)) return w.Call(kWalkFolder, path);
  for (const Entry& e : entries) {
    if (S_ISDIR(e.mode)) {
      Fd sub(OpenDirAt(dir, e.name.c_str()));
      if (sub.fd < 0) return w.Call(kWalkFolder, path + e.name);
      if (DeleteAt(w, sub.fd, path + e.name + "/", depth + 1) == 0) return 0;
      // Succeeds only on an empty folder, so a file the callback agreed to leave behind shows up
      // again here as a folder failure.
      if (::unlinkat(dir, e.name.c_str(), AT_REMOVEDIR) != 0) return w.Call(kWalkFolder, path + e.name);
      continue;
    }
    // A link on the drive is removed itself, never followed.
    if (w.Call(kWalkFile, e.name) == 0) return 0;
    if (::unlinkat(dir, e.name.c_str(), 0) != 0) {
      if (w.Call(kWalkMissing, e.name) == 0) return 0;
    }
  }
  return 1;
}

// An empty path stays empty and fails to open; adding the slash would turn it into the root of the
// file system.
std::string Folder(const std::string& p) { return p.empty() || p.back() == '/' ? p : p + "/"; }

}  // namespace

bool IsPortableFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    // Unsigned, so UTF-8 bytes from 0x80 up pass. As a signed char they would be negative and fall
    // under the control character test.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", ch) != nullptr) return false;
  }
  return true;
}

int CopyDirectoryTree(const std::string& destination, const std::string& source, TreeCallback callback,
                      void* context) {
  const Walk w{callback, context, {}};
  const std::string dst = Folder(destination), src = Folder(source);
  Fd srcDir(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (srcDir.fd < 0) {
    w.Call(kWalkNotListed, src);
    return 0;
  }
  Fd dstDir(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dstDir.fd < 0) {
    w.Call(kWalkFolder, dst);
    return 0;
  }
  return CopyAt(w, dstDir.fd, dst, srcDir.fd, src, 0);
}

int VerifyDirectoryTree(const std::string& destination, const std::string& source, TreeCallback callback,
                        void* context, const std::function<bool()>& stop) {
  const Walk w{callback, context, stop};
  const std::string dst = Folder(destination), src = Folder(source);
  Fd srcDir(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (srcDir.fd < 0) {
    w.Call(kWalkNotListed, src);
    return 0;
  }
  // Not checked: with -1 the walk reports every source file as missing.
  Fd dstDir(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return VerifyAt(w, dstDir.fd, dst, srcDir.fd, src, 0);
}

int DeleteDirectoryTree(const std::string& path, TreeCallback callback, void* context) {
  const Walk w{callback, context, {}};
  const std::string p = Folder(path);
  Fd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    w.Call(kWalkFolder, p);
    return 0;
  }
  return DeleteAt(w, dir.fd, p, 0);
}

int FilesEqual(const std::string& driveFile, const std::string& sourceFile, const std::function<bool()>& stop) {
  Fd b(::open(sourceFile.c_str(), kReadFlags));
  if (b.fd < 0) return 0;
  Fd a(::open(driveFile.c_str(), kReadFlags));
  return EqualFds(a.fd, b.fd, stop);
}

}  // namespace kestrum
