// Hostile FAT volumes through the tree walks: names with "/", "..", control characters, directory
// loops, broken chains. Each input patches the directory area of a prepared volume that holds a
// small tree, then the volume is measured, copied out into a folder inside a canary folder, compared
// and deleted. Anything the copy makes outside its target folder is a crash.
//
// Input: records of [u16 sector within the first 96][u16 offset][u8 length][bytes].
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/image_device.h"
#include "fs/tree_ops.h"
#include "fuzz/temp_folder.h"
#include "tests/fs_fat/support/fat_fixture.h"

using namespace kestrum;

namespace {

void Quiet(const std::string&) {}

std::unique_ptr<CFileSystem> Mount(ImageSectorDevice& device) {
  int32_t status = 0;
  return CFileSystem::OpenVolume(device.Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                 device.SectorCount(), &status);
}

// FAT16 with one-sector clusters and a tree: root files, nested folders, long names.
const std::vector<uint8_t>& Prepared() {
  static const std::vector<uint8_t> image = [] {
    testing::FatFixtureSpec spec;
    spec.totalSectors = 8192;
    spec.sectorsPerCluster = 1;
    spec.rootEntries = 64;
    auto device = ImageSectorDevice::InMemory(testing::BuildFatFixture(spec).image);
    auto volume = Mount(*device);
    if (!volume) std::abort();
    const std::u16string dirs[] = {u"\\a", u"\\a\\Long folder name", u"\\a\\Long folder name\\c", u"\\b"};
    for (const auto& d : dirs) volume->CreateDirectory(d, nullptr);
    const std::u16string files[] = {u"\\top.txt", u"\\a\\x.bin", u"\\a\\Long folder name\\y with spaces.txt",
                                    u"\\a\\Long folder name\\c\\z", u"\\b\\w.dat"};
    std::vector<uint8_t> data(700, 0x5A);
    for (const auto& f : files) {
      FsFileHandle* h = volume->CreateFile(f, 0, 0, nullptr, kCreateAlways, 0, nullptr);
      if (h == InvalidFileHandle()) std::abort();
      uint32_t written = 0;
      volume->WriteFile(h, data.data(), static_cast<uint32_t>(data.size()), &written, nullptr, 1);
      volume->CloseHandle(h);
    }
    volume->CloseAllHandles();
    return device->Memory();
  }();
  return image;
}

const std::string& Canary() {
  static const std::string dir = [] {
    std::string canary = fuzz::TempFolder() + "/tree";
    if (::mkdir(canary.c_str(), 0700) != 0) std::abort();
    return canary;
  }();
  return dir;
}

// The canary folder holds the target folder and nothing else.
void CheckCanary() {
  DIR* dir = ::opendir(Canary().c_str());
  if (dir == nullptr) std::abort();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "target") std::abort();
  }
  ::closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetTreeLogSink(&Quiet);
  std::vector<uint8_t> image = Prepared();
  // The directory area and the first clusters: root region and the tree's directory clusters.
  const uint32_t windowSectors = 96;
  const uint32_t windowStart = 1;
  for (size_t i = 0; i + 5 <= size;) {
    const uint32_t sector = (uint32_t{data[i]} | uint32_t{data[i + 1]} << 8) % windowSectors;
    const uint32_t offset = (uint32_t{data[i + 2]} | uint32_t{data[i + 3]} << 8) % 512;
    const size_t length = std::min<size_t>(data[i + 4], size - (i + 5));
    const size_t at = (size_t{windowStart} + sector) * 512 + offset;
    for (size_t k = 0; k < length && at + k < image.size(); ++k) image[at + k] = data[i + 5 + k];
    i += 5 + length;
  }
  auto device = ImageSectorDevice::InMemory(std::move(image));
  auto volume = Mount(*device);
  if (!volume) return 0;
  TreeOps ops(*volume);
  uint64_t total = 0;
  ops.MeasureVolumeTree(u"\\a", &total, nullptr);
  ops.CountVolumeTree(u"\\b", &total, nullptr);
  const std::string target = Canary() + "/target";
  std::filesystem::remove_all(target);
  ::mkdir(target.c_str(), 0755);
  volume->CopyTreeToHost(u"\\", target, nullptr, nullptr, 0, 2048);
  CheckCanary();
  volume->CompareTree(target + "/", u"\\", nullptr, nullptr);
  volume->DeleteTree(u"\\", nullptr, nullptr);
  volume->CloseAllHandles();
  std::filesystem::remove_all(target);
  return 0;
}
