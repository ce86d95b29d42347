// NTFS, the one file system the station does not build itself: a quick format of the drive's
// volume by the system's format utility, here mkntfs (ntfs-3g) run as a child process with an
// argument vector and a time-out. Workers call it from their own threads at the same time, each
// for its own drive; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum {

constexpr int kNtfsFormatSlots = 48;  // one per port row

struct NtfsFormatOptions {
  std::string mkntfsPath;         // empty: found in /usr/sbin, /sbin, /usr/bin, /bin
  int timeoutMs = 120000;         // per run
  bool allowImageFile = false;    // the image tool and tests format regular files too
};

// Quick-formats the volume at volumePath (the partition's block device node, or the whole disk
// of a drive without a partition table) as NTFS with the given label. A failed run is run once
// more. Returns nonzero when formatted, 0 when not: a slot outside 0..47, a name other than
// "NTFS", a path that is no disk (or a mounted one), a missing mkntfs, or two failed runs. The
// child's output goes to log when given.
std::uint32_t FormatWithFmifs(std::u16string_view label, int slotIndex, const std::string& volumePath,
                              std::u16string_view fsName, const NtfsFormatOptions& options = {},
                              std::string* log = nullptr);

}  // namespace kestrum
