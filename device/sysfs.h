// Small readers over a sysfs tree (the real /sys or a fake one in a temp folder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::device {

// The system roots the device code reads, injectable for tests and the simulated bus.
struct SystemRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  std::string mountinfo = "/proc/self/mountinfo";
};

namespace sysfs {

// An attribute's text without its trailing newline; nullopt when it is missing, unreadable or not a
// regular file. At most maxBytes are read.
std::optional<std::string> ReadAttr(const std::string& dir, const std::string& name, std::size_t maxBytes = 4096);
std::optional<long long> ReadInt(const std::string& dir, const std::string& name, int base = 10);
// Canonical path (symlinks resolved); empty when it does not exist.
std::string Canonical(const std::string& path);
// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> List(const std::string& dir);
// The last path element.
std::string BaseName(const std::string& path);
std::string Parent(const std::string& path);
// The basename of a symlink's target (a "driver" link gives the driver's name); empty when none.
std::string LinkName(const std::string& link);
bool IsDir(const std::string& path);

}  // namespace sysfs

// Device-supplied text made safe for keys, rows and logs: printable ASCII only, the separators
// the station's own formats use replaced by '_', surrounding blanks trimmed, at most maxLength.
std::string SanitizeDeviceText(const std::string& text, std::size_t maxLength = 64);

}  // namespace kestrum::device
