#include "fs/format/ntfs_format.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "fs/format/child_process.h"
#include "platform/text.h"

namespace kestrum {
namespace {

bool IsNtfsName(std::u16string_view name) {
  static constexpr char16_t kNtfs[] = u"NTFS";
  if (name.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char16_t c = name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != kNtfs[i]) return false;
  }
  return true;
}

std::string FindMkntfs(const std::string& configured) {
  if (!configured.empty()) return access(configured.c_str(), X_OK) == 0 ? configured : std::string();
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string candidate = std::string(dir) + "mkntfs";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// "major:minor" of every mounted file system.
std::vector<std::string> MountedDevices() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev;
    if (fields >> id >> parent >> dev) out.push_back(dev);
  }
  return out;
}

std::string DevName(dev_t dev) {
  return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

bool IsWholeDisk(dev_t dev) {
  return access(("/sys/dev/block/" + DevName(dev) + "/partition").c_str(), F_OK) != 0;
}

// True when the device, or for a whole disk any of its partitions, is mounted. A partition's
// /sys/dev/block link resolves into its disk's folder.
bool AnyMounted(const std::vector<std::string>& devices, const std::string& sysDisk) {
  const std::vector<std::string> mounted = MountedDevices();
  for (const std::string& m : mounted) {
    for (const std::string& d : devices) {
      if (m == d) return true;
    }
    // A partition of the disk: /sys/dev/block/<m> resolves into the disk's folder.
    if (!sysDisk.empty()) {
      char resolved[4096];
      const std::string link = "/sys/dev/block/" + m;
      const ssize_t n = readlink(link.c_str(), resolved, sizeof resolved - 1);
      if (n > 0) {
        resolved[n] = 0;
        const std::string target(resolved);
        if (target.find("/" + sysDisk + "/") != std::string::npos) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::uint32_t FormatWithFmifs(std::u16string_view label, int slotIndex, const std::string& volumePath,
                              std::u16string_view fsName, const NtfsFormatOptions& options,
                              std::string* log) {
  if (slotIndex < 0 || slotIndex >= kNtfsFormatSlots || !IsNtfsName(fsName)) return 0;
  struct stat st {};
  if (volumePath.empty() || stat(volumePath.c_str(), &st) != 0) return 0;
  bool force = false;
  if (S_ISBLK(st.st_mode)) {
    const bool wholeDisk = IsWholeDisk(st.st_rdev);
    const std::vector<std::string> devices{DevName(st.st_rdev)};
    std::string diskName;
    if (wholeDisk) {
      char resolved[4096];
      const std::string link = "/sys/dev/block/" + DevName(st.st_rdev);
      const ssize_t n = readlink(link.c_str(), resolved, sizeof resolved - 1);
      if (n > 0) {
        resolved[n] = 0;
        const std::string target(resolved);
        diskName = target.substr(target.find_last_of('/') + 1);
      }
    }
    if (AnyMounted(devices, diskName)) return 0;
    // mkntfs refuses a whole disk without --force; our own mounted check stands in for its own.
    force = wholeDisk;
  } else if (S_ISREG(st.st_mode) && options.allowImageFile) {
    force = true;  // mkntfs formats regular files only when forced
  } else {
    return 0;
  }
  const std::string mkntfs = FindMkntfs(options.mkntfsPath);
  if (mkntfs.empty()) {
    if (log) *log += "mkntfs not found (install ntfs-3g)\n";
    return 0;
  }

  std::vector<std::string> argv{mkntfs, "--quick"};
  if (!label.empty()) {
    argv.push_back("--label");
    argv.push_back(Utf16ToUtf8(label));  // its own element: never parsed as an option
  }
  if (force) argv.push_back("--force");
  // mkntfs takes no "--"; a relative path is kept from reading as an option.
  argv.push_back(volumePath[0] == '/' ? volumePath : "./" + volumePath);
  const std::vector<std::string> env{"LC_ALL=C.UTF-8", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

  for (int run = 0; run < 2; ++run) {
    const ChildResult r = RunChild(argv, env, options.timeoutMs);
    if (log) {
      *log += r.output;
      if (r.timedOut) *log += "mkntfs timed out\n";
    }
    if (r.exited && r.exitCode == 0) return 1;
  }
  return 0;
}

}  // namespace kestrum
