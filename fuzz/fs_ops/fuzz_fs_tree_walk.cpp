// Hostile FAT volumes through the tree walks: names with "/", "..", control characters, directory
// loops, broken chains. Each input patches the directory area of a prepared volume that holds a
// small tree, then the volume is measured, copied out into a folder inside a canary folder, compared
// and deleted. Anything the copy makes outside its target folder is a crash.
//
// Input: records of [u16 sector within the first 96][u16 offset][u8 length][bytes].
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fs/fs.h"
#include "fs/image_device.h"
#include "fs/tree_ops.h"
#include "fuzz/temp_folder.h"
#include "tests/fs_fat/support/fat_fixture.h"

using namespace kestrum;

namespace {

void Quiet(const std::string&) {}

std::unique_ptr<CFileSystem> Mount(ImageSectorDevice& device, SectorIoCallback write = &ImageSectorDevice::Write) {
  int32_t status = 0;
  return CFileSystem::OpenVolume(device.Context(), &ImageSectorDevice::Read, write, device.SectorCount(), &status);
}

// FAT16 with one-sector clusters and a tree: root files, nested folders, long names.
const std::vector<uint8_t>& Prepared() {
  static const std::vector<uint8_t> image = [] {
    testing::FatFixtureShape shape;
    shape.totalSectors = 8192;
    shape.sectorsPerCluster = 1;
    shape.rootEntries = 64;
    auto device = ImageSectorDevice::InMemory(testing::BuildFatFixture(shape).image);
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

// One device for every input, put back between inputs: the sectors an input's patch reaches and
// every sector the engine wrote, rather than a fresh copy of the whole image each time.
constexpr uint32_t kSector = 512;
struct Reused {
  std::unique_ptr<ImageSectorDevice> device = ImageSectorDevice::InMemory(Prepared());
  std::vector<std::pair<uint32_t, uint32_t>> written;  // runs of sectors: first, count
};
Reused& Shared() {
  static Reused reused;
  return reused;
}
int TrackedWrite(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  Shared().written.emplace_back(lba, count);
  return ImageSectorDevice::Write(context, lba, count, buffer, bytes);
}
void PutBack(uint64_t first, uint64_t count) {
  std::vector<uint8_t>& memory = Shared().device->Memory();
  const std::vector<uint8_t>& prepared = Prepared();
  const uint64_t begin = std::min<uint64_t>(first * kSector, memory.size());
  const uint64_t end = std::min<uint64_t>((first + count) * kSector, memory.size());
  std::copy(prepared.begin() + static_cast<std::ptrdiff_t>(begin), prepared.begin() + static_cast<std::ptrdiff_t>(end),
            memory.begin() + static_cast<std::ptrdiff_t>(begin));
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
  // The directory area and the first clusters: root region and the tree's directory clusters.
  const uint32_t windowSectors = 96;
  const uint32_t windowStart = 1;
  Reused& reused = Shared();
  for (const auto& [first, count] : reused.written) PutBack(first, count);
  reused.written.clear();
  PutBack(0, windowStart + windowSectors + 1);  // a patch may run a little past the window
  std::vector<uint8_t>& image = reused.device->Memory();
  for (size_t i = 0; i + 5 <= size;) {
    const uint32_t sector = (uint32_t{data[i]} | uint32_t{data[i + 1]} << 8) % windowSectors;
    const uint32_t offset = (uint32_t{data[i + 2]} | uint32_t{data[i + 3]} << 8) % 512;
    const size_t length = std::min<size_t>(data[i + 4], size - (i + 5));
    const size_t at = (size_t{windowStart} + sector) * 512 + offset;
    for (size_t k = 0; k < length && at + k < image.size(); ++k) image[at + k] = data[i + 5 + k];
    i += 5 + length;
  }
  auto volume = Mount(*reused.device, &TrackedWrite);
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
