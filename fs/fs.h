// kestrum_fs: the station's own volume engine. It reaches a drive only through two sector callbacks
// (SectorIoCallback) and offers a file interface shaped like Win32's on FAT12, FAT16 and FAT32
// volumes (exFAT in fs/exfat/, the formatters in fs/format/).
//
// What others may call:
//   fs/volume.h  CVolumeHolder (open, close, the guarded calls), CFileSystem (the volume interface),
//                the records FsFileHandle, FsFindHandle, FsFindData, FsSectorRun, FsCopyProgress.
//   fs/fat.h     CFat16, CFat12, CFat32 and ComputeFatGeometry, for the formatters and exFAT.
//   fs/fdt.h     CFdtTable and CFdtItem, the FAT directory tables.
//   fs/fs_time.h entry times.
//   fs/image_device.h ImageSectorDevice, a sector device over an image file or memory (tools, tests).
//
// Threads: one thread at a time per volume; CVolumeHolder's guarded calls refuse a second caller
// on the same device at once.
#pragma once

#include "fs/fat/fat.h"
#include "fs/fat/fdt.h"
#include "fs/fs_time.h"
#include "fs/volume.h"
