// fs/format: fresh volumes for the station's drives. Part of kestrum_fs.
//
// What others may call:
//   disk_image.h     CDiskImage (the volume image builder), DiskImageFsType, ImageLayoutMode,
//                    FormatFsRequest, VolumeGeometry and ComputeVolumeGeometry (the same layout
//                    worked out without building it), NextPowerOfTwo, ExFatBootChecksum.
//   own_formatter.h  FormatRawDevice, GetFormatReservedSectors, GetFat32DataStart,
//                    FormatRequestFromName, ProbeSectorZero.
//   ntfs_format.h    FormatWithFmifs: NTFS through mkntfs as a child process.
//   sector_access.h  SectorAccess: the read and write sector callbacks the formatter writes
//                    through (the engine's SectorIoCallback shape).
//   image_file.h     ImageFile: sector access over an image file, for tools and tests.
//   child_process.h  RunChild: a program run with an argument vector and a time-out.
//
// Threads: every call works on its own objects; separate drives format at the same time.
#pragma once

#include "fs/format/child_process.h"
#include "fs/format/disk_image.h"
#include "fs/format/image_file.h"
#include "fs/format/ntfs_format.h"
#include "fs/format/own_formatter.h"
#include "fs/format/sector_access.h"
