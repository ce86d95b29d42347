// Calendar times of volume entries: FsSystemTime <-> FsFileTime (no time-zone conversion) and the
// packed DOS date and time of FAT entries.
#pragma once

#include <cstdint>

#include "fs/volume.h"

namespace kestrum {

// False (and *out zeroed) when a field cannot exist (month 13, day 0, hour 24 ...).
bool SystemTimeToFileTime(const FsSystemTime& st, FsFileTime* out);
bool FileTimeToSystemTime(const FsFileTime& ft, FsSystemTime* out);
// The local wall-clock time now.
FsSystemTime GetLocalTime();

// DOS date/time, clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
void PackDosDateTime(const FsSystemTime& st, uint16_t* date, uint16_t* time);
// False when the stored date cannot exist; *out then holds zeros.
bool UnpackDosDateTime(uint16_t date, uint16_t time, FsSystemTime* out);

}  // namespace kestrum
