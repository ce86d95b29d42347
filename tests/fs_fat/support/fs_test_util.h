// Helpers shared by the volume engine's tests: a volume on an in-memory or file image, shell
// commands for the oracle tools.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/image_device.h"
#include "tests/fs_fat/support/fat_fixture.h"
#include "tests/support/temp_dir.h"

namespace kestrum::testing {

struct MountedVolume {
  std::unique_ptr<ImageSectorDevice> device;
  std::unique_ptr<CFileSystem> volume;
  int32_t status = 0;
  CFat16* fat() { return dynamic_cast<CFat16*>(volume.get()); }
};

MountedVolume MountImage(std::vector<uint8_t> image);
MountedVolume MountFile(const std::string& path);
// Remounts the device's current content (memory images only).
MountedVolume Remount(MountedVolume& mounted);

// Writes a whole file through the engine; true when every call succeeded.
bool WriteWholeFile(CFileSystem* volume, const std::u16string& path, const std::vector<uint8_t>& data,
                    uint32_t disposition = kCreateAlways, uint32_t chunk = 1 << 20, int flushFat = 1);
bool ReadWholeFile(CFileSystem* volume, const std::u16string& path, std::vector<uint8_t>* data);
std::vector<uint8_t> Pattern(size_t size, uint32_t seed);

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};
// Runs a shell command line (tests build it from fixed parts and quoted temp paths).
CommandResult RunCommand(const std::string& command);
std::string Quote(const std::string& s);

bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> ReadHostFile(const std::string& path);

}  // namespace kestrum::testing
