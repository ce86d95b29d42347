/*
 * Resolves the device path through sysfs on every call, so nothing is kept between calls and a
 * drive that has gone is noticed each time. The mount and node lookups only read; the rescan acts
 * on the kernel through ioctls and a udevadm child. After raw writes that change the partition
 * table, the rescan has to come before the node lookup, because partitions are found by their
 * sysfs entries.
 */
#include "worker/drive_host.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/storage.h"
#include "fs/format/child_process.h"

namespace kestrum {

std::vector<std::string> ForeignMounts(const device::SystemRoots& roots, const std::string& devicePath) {
  std::vector<std::string> out;
  const auto device = device::ReadStorageDevice(roots, devicePath);
  // An absent device gives the same empty list as a drive with nothing mounted.
  if (!device) return out;
  for (const auto& m : device::FindMounts(roots, *device)) out.push_back(m.mountPoint);
  return out;
}

bool RescanDrive(const device::SystemRoots& roots, const std::string& devicePath, std::string* log) {
  const auto device = device::ReadStorageDevice(roots, devicePath);
  if (!device || device->blockNode.empty()) return true;
  struct stat st {};
  if (::stat(device->blockNode.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return true;
  const auto say = [&](const std::string& line) {
    if (log) *log += line + "\n";
  };
  const int fd = ::open(device->blockNode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    say("Rescan: " + device->blockNode + " cannot be opened: " + std::strerror(errno));
    return false;
  }
  bool ok = true;
  // The flush comes first so that the table is then read from the drive and not from old buffers.
  // If it fails, the re-read is still tried.
  if (::ioctl(fd, BLKFLSBUF, 0) != 0) {
    say("Rescan: buffers of " + device->blockNode + " not flushed: " + std::strerror(errno));
    ok = false;
  }
  // A partition in use (EBUSY) keeps the old table; that is a failure the caller reports.
  if (::ioctl(fd, BLKRRPART, 0) != 0) {
    say("Rescan: partitions of " + device->blockNode + " not re-read: " + std::strerror(errno));
    ok = false;
  }
  ::close(fd);
  for (const char* udevadm : {"/usr/bin/udevadm", "/bin/udevadm", "/sbin/udevadm"}) {
    if (::access(udevadm, X_OK) != 0) continue;
    // Just the first executable udevadm is run, and a failure to settle is logged without changing
    // the result.
    const ChildResult r = RunChild({udevadm, "settle", "--timeout=10"}, {"PATH=/usr/bin:/bin"}, 15000);
    if (!r.exited || r.exitCode != 0) say("Rescan: udev did not settle");
    break;
  }
  return ok;
}

std::string VolumeNode(const device::SystemRoots& roots, const std::string& devicePath) {
  const auto device = device::ReadStorageDevice(roots, devicePath);
  if (!device || device->blockName.empty()) return "";
  const std::string blockDir = device->key + "/block/" + device->blockName;
  std::vector<std::string> parts;
  for (const auto& name : device::sysfs::List(blockDir))
    if (name.size() > device->blockName.size() && name.rfind(device->blockName, 0) == 0 &&
        device::sysfs::ReadAttr(blockDir + "/" + name, "partition", 16))
      parts.push_back(name);
  // Name order puts sdb1 ahead of sdb2, so the front entry is sdb1 when both exist.
  std::sort(parts.begin(), parts.end());
  if (parts.empty()) return device->blockNode;
  return roots.dev + "/" + parts.front();
}

}  // namespace kestrum
