// What the host system holds of a drive the station writes below its file system: mounts made by
// other programs (raw writes under them would be overwritten by their stale caches, so they are
// refused), the kernel's cached view of the drive after raw writes (flushed and re-read, then udev
// is waited for), and the node of the drive's volume that mkntfs formats.
//
// Threads: plain functions over the file system and the drive's own nodes; any thread.
#pragma once

#include <string>
#include <vector>

#include "device/sysfs.h"

namespace kestrum {

// The mount points of the device's disk and partitions ("" when none is mounted).
std::vector<std::string> ForeignMounts(const device::SystemRoots& roots, const std::string& devicePath);

// Has the kernel drop what it caches of the drive and read its partition table again: BLKFLSBUF
// and BLKRRPART on the whole-disk node, then `udevadm settle`. Nodes that are no block device (a
// simulated drive's) are left alone. Returns false with a line in *log when a step failed.
bool RescanDrive(const device::SystemRoots& roots, const std::string& devicePath, std::string* log);

// The node of the drive's volume: its first partition, else the whole disk; "" when the device
// has no block node.
std::string VolumeNode(const device::SystemRoots& roots, const std::string& devicePath);

}  // namespace kestrum
