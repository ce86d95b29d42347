// Helpers for the oracle tests: the Linux tools that judge our volumes, run without a shell, and
// sparse-file handling.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/format/child_process.h"
#include "tests/support/temp_dir.h"

namespace kestrum::test {

inline std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs a tool found by name; exitCode -1 when it is missing or did not end by itself.
inline ChildResult RunTool(const std::string& name, std::vector<std::string> args, int timeoutMs = 120000) {
  const std::string path = FindTool(name);
  if (path.empty()) {
    ChildResult missing;
    missing.output = name + " is not installed";
    return missing;
  }
  args.insert(args.begin(), path);
  return RunChild(args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "MTOOLS_SKIP_CHECK=1",
                         "HOME=/nonexistent"},
                  timeoutMs);
}

using kestrum::testing::TempDir;

// Copies sectors [first, first + count) of src into a new sparse file, data extents only.
inline bool CopySectorsSparse(const std::string& src, std::uint64_t first, std::uint64_t count,
                              const std::string& dst) {
  const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0 && ftruncate(out, static_cast<off_t>(count * 512)) == 0;
  const off_t begin = static_cast<off_t>(first * 512);
  const off_t end = static_cast<off_t>((first + count) * 512);
  std::vector<char> buf(1 << 20);
  for (off_t pos = begin; ok && pos < end;) {
    const off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t at = data; ok && at < hole;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
      const ssize_t got = pread(in, buf.data(), want, at);
      ok = got > 0 && pwrite(out, buf.data(), static_cast<size_t>(got), at - begin) == got;
      at += got > 0 ? got : 0;
    }
    pos = hole;
  }
  if (out >= 0) close(out);
  close(in);
  return ok;
}

}  // namespace kestrum::test
