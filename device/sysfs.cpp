/*
 * Wraps the POSIX file calls so that a failed read, lookup or listing comes back as an empty value
 * or nullopt, without telling the caller why. No state is kept between calls, so two attributes
 * read in a row may belong to different moments. The text cleaner at the end touches no files.
 */
#include "device/sysfs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::device {
namespace sysfs {

std::optional<std::string> ReadAttr(const std::string& dir, const std::string& name, std::size_t maxBytes) {
  const std::string path = dir + "/" + name;
  // O_NOFOLLOW refuses a symlink as the last element, and O_NONBLOCK keeps the open from hanging
  // on a FIFO before fstat can reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  char buf[4096];
  const std::size_t limit = std::min(maxBytes, sizeof buf);
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until end of file or the limit; longer text
  // is cut there, at 4096 bytes at most.
  while (got < limit) {
    const ssize_t n = ::read(fd, buf + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string text(buf, got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// The whole text must be a number: "1.5" gives nullopt, not 1. std::from_chars takes no "0x", so
// base 16 strips it first: "0x1d6b" gives 7531.
std::optional<long long> ReadInt(const std::string& dir, const std::string& name, int base) {
  auto text = ReadAttr(dir, name, 64);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order. This one is by bytes, so "10:0:0:0" comes before "2:0:0:0".
  std::sort(names.begin(), names.end());
  return names;
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Never returns an empty string: "/sys" and a name without a slash both give "/", where the
// callers' upward walks stop.
std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LinkName(const std::string& link) {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return BaseName(std::string(buf, static_cast<std::size_t>(n)));
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace sysfs

// The limit counts leading blanks, as trimming comes last: two blanks and "ABCDEFGH" with a limit
// of 8 give "ABCDEF".
std::string SanitizeDeviceText(const std::string& text, std::size_t maxLength) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= maxLength) break;
    if (c < 0x20 || c > 0x7E || c == '#' || c == '&' || c == '\\' || c == '/' || c == ',' || c == '"')
      out.push_back('_');
    else
      out.push_back(static_cast<char>(c));
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out.erase(0, first);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace kestrum::device
