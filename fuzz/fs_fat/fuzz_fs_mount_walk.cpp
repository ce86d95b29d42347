// Mounts a hostile FAT volume, walks it, reads every file, changes it, mounts it again and walks
// again. The input patches bytes of one of six prepared volumes (FAT12/16/32, with and without a
// partition table), so most inputs mount and reach deep. A write outside the volume is a crash.
//
// A seventh volume is a FAT32 one whose FAT spans five transfers; one of them may be unreadable.
//
// Input: byte 0 picks the volume (0xF0 and above: the seventh, its low three bits the unreadable
// piece, 5 to 7 none); then records of [u16 sector][u16 offset][u8 length][bytes].
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/image_device.h"
#include "tests/fs_fat/support/fat_fixture.h"

using namespace kestrum;

namespace {

struct Sector {
  uint8_t bytes[512];
};

struct SparseDevice {
  std::map<uint32_t, Sector> sectors;
  uint64_t count = 0;
  uint32_t writableFirst = 0;
  uint64_t writableEnd = 0;
  uint64_t budget = 0;  // transfers left before the device goes away
  uint32_t badFirst = 0, badEnd = 0;  // reads touching these sectors fail
  uint32_t mirror = 0;                // nonzero: the same piece of the second FAT is never written either

  static int Read(uintptr_t context, uint32_t lba, uint32_t n, uint8_t* buffer, uint32_t bytes) {
    auto* d = reinterpret_cast<SparseDevice*>(context);
    if (n == 0 || n > 128 || bytes != n * 512u || uint64_t{lba} + n > d->count || d->budget == 0) return 0;
    if (lba < d->badEnd && lba + n > d->badFirst) return 0;
    --d->budget;
    for (uint32_t i = 0; i < n; ++i) {
      auto it = d->sectors.find(lba + i);
      if (it == d->sectors.end()) std::memset(buffer + i * 512, 0, 512);
      else std::memcpy(buffer + i * 512, it->second.bytes, 512);
    }
    return 1;
  }
  static int Write(uintptr_t context, uint32_t lba, uint32_t n, uint8_t* buffer, uint32_t bytes) {
    auto* d = reinterpret_cast<SparseDevice*>(context);
    if (n == 0 || n > 128 || bytes != n * 512u || uint64_t{lba} + n > d->count || d->budget == 0) return 0;
    // The engine writes only inside the volume it mounted, never the partition table.
    if (lba < d->writableFirst || uint64_t{lba} + n > d->writableEnd) std::abort();
    // A FAT piece the engine could not read is never written back, to either copy.
    if (d->mirror != 0 && ((lba < d->badEnd && lba + n > d->badFirst) ||
                           (lba < d->badEnd + d->mirror && lba + n > d->badFirst + d->mirror)))
      std::abort();
    --d->budget;
    for (uint32_t i = 0; i < n; ++i) std::memcpy(d->sectors[lba + i].bytes, buffer + i * 512, 512);
    return 1;
  }
};

struct Template {
  std::map<uint32_t, Sector> sectors;
  uint64_t count = 0;
  uint32_t fatStart = 0;
  uint32_t fatSize = 0;
};

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

Template MakeTemplate(int bits, bool mbr, bool largeFat = false) {
  testing::FatFixtureShape shape;
  shape.bits = bits;
  shape.partitionStart = mbr ? 63 : 0;
  shape.label = "FUZZ";
  if (bits == 12) {
    shape.totalSectors = 1500;
    shape.sectorsPerCluster = 1;
    shape.rootEntries = 64;
  } else if (bits == 16) {
    shape.totalSectors = 9000;
    shape.sectorsPerCluster = 1;
    shape.rootEntries = 64;
  } else {
    // A FAT32 layout below 65525 clusters still mounts: small and fast. The large one has a FAT
    // of 547 sectors, five pieces of the engine's FAT reads.
    shape.totalSectors = largeFat ? 70000 : 6000;
    shape.sectorsPerCluster = 1;
    shape.reservedSectors = 32;
  }
  testing::FatFixture f = testing::BuildFatFixture(shape);
  if (largeFat) {
    // A file whose chain runs through the second and fourth pieces.
    const uint32_t chain[] = {3, 20000, 50000};
    for (int i = 0; i < 3; ++i) f.SetFat(chain[i], i < 2 ? chain[i + 1] : 0x0FFFFFFF);
    uint8_t entry[32] = {};
    std::memcpy(entry, "SPREAD  BIN", 11);
    entry[11] = 0x20;
    Put16(entry + 26, 3);
    Put16(entry + 28, 1500);
    f.SetRootEntry(2, entry);
  }
  // A subdirectory with its dot entries, then files through the engine itself.
  const uint32_t sub = 10;
  uint8_t dir[32] = {};
  std::memcpy(dir, "SUBDIR     ", 11);
  dir[11] = 0x10;
  Put16(dir + 26, sub);
  f.SetRootEntry(1, dir);
  f.SetFat(sub, bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF);
  uint8_t* c = f.Cluster(sub);
  std::memcpy(c, ".          ", 11);
  c[11] = 0x10;
  Put16(c + 26, sub);
  std::memcpy(c + 32, "..         ", 11);
  c[32 + 11] = 0x10;
  Template t;
  t.count = f.image.size() / 512;
  t.fatStart = f.fatStart;
  t.fatSize = f.fatSize;
  auto device = ImageSectorDevice::InMemory(std::move(f.image));
  {
    auto v = CFileSystem::OpenVolume(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                     device->SectorCount(), nullptr);
    if (v) {
      const char16_t* names[] = {u"\\A long file name.txt", u"\\SUBDIR\\inner file with name.bin", u"\\SHORT.TXT",
                                 u"\\SUBDIR\\中文.txt"};
      uint32_t size = 700;
      for (const char16_t* name : names) {
        FsFileHandle* h = v->CreateFile(name, 0, 0, nullptr, kCreateAlways, 0, nullptr);
        if (h == InvalidFileHandle()) continue;
        std::vector<uint8_t> data(size, 0x5A);
        uint32_t n = 0;
        v->WriteFile(h, data.data(), size, &n, nullptr, 1);
        v->CloseHandle(h);
        size = size * 3 + 1;
      }
    }
  }
  const auto& image = device->Memory();
  static const uint8_t kZero[512] = {};
  for (uint32_t s = 0; s < t.count; ++s) {
    const uint8_t* p = image.data() + size_t{s} * 512;
    if (std::memcmp(p, kZero, 512) != 0) std::memcpy(t.sectors[s].bytes, p, 512);
  }
  return t;
}

const std::vector<Template>& Templates() {
  static const std::vector<Template> templates = [] {
    std::vector<Template> out;
    for (int bits : {12, 16, 32})
      for (bool mbr : {false, true}) out.push_back(MakeTemplate(bits, mbr));
    out.push_back(MakeTemplate(32, false, true));
    return out;
  }();
  return templates;
}

// A hostile directory may hold up to 65536 entries; the walk visits only so many of them, so one
// input stays well under a second.
void Walk(CFileSystem* v, const std::u16string& dir, int depth, int* budget) {
  if (depth > 6 || *budget <= 0) return;
  *budget -= 40;  // each directory costs a load
  FsFindData data;
  FsFindHandle* find = v->FindFirstFile(dir + u"\\*", &data);
  if (find == InvalidFindHandle()) return;
  std::vector<std::pair<std::u16string, bool>> entries;
  do {
    std::u16string name = data.fileName;
    if (name == u"." || name == u".." || name.empty()) continue;
    entries.emplace_back(name, (data.attributes & kAttrDirectory) != 0);
  } while (--*budget > 0 && v->FindNextFile(find, &data));
  v->FindClose(find);
  std::vector<uint8_t> buffer(8192);
  for (const auto& [name, isDir] : entries) {
    const std::u16string path = dir + u"\\" + name;
    if (*budget <= 0) break;
    if (isDir) {
      Walk(v, path, depth + 1, budget);
      continue;
    }
    *budget -= 10;
    FsFileHandle* h = v->CreateFile(path, 0, 0, nullptr, kOpenExisting, 0, nullptr);
    if (h == InvalidFileHandle()) continue;
    for (int i = 0; i < 16; ++i) {
      uint32_t got = 0;
      if (!v->ReadFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, nullptr) || got == 0) break;
    }
    v->SetFilePointer(h, 100, nullptr, kFileBegin);
    uint32_t n = 0;
    v->WriteFile(h, buffer.data(), 300, &n, nullptr, 1);
    v->CloseHandle(h);
    v->GetFileAttributes(path);
  }
}

void Exercise(CFileSystem* v) {
  int budget = 300;
  Walk(v, u"", 0, &budget);
  uint32_t a, b, c, d;
  v->GetDiskFreeSpace(&a, &b, &c, &d);
  char16_t label[260], name[260];
  v->GetVolumeInformation(label, 260, name, 260);
  v->GetUsedEndSector();
  std::vector<uint8_t> data(20000, 0xA5);
  for (const char16_t* path : {u"\\new file.bin", u"\\SUBDIR\\another new one.dat", u"\\A long file name.txt"}) {
    FsFileHandle* h = v->CreateFile(path, 0, 0, nullptr, kCreateAlways, 0, nullptr);
    if (h == InvalidFileHandle()) continue;
    uint32_t n = 0;
    v->WriteFile(h, data.data(), 5000, &n, nullptr, 0);
    v->WriteFile(h, data.data(), 15000, &n, nullptr, 1);
    v->CloseHandle(h);
  }
  v->DeleteFile(u"\\SPREAD.BIN");
  v->DeleteFile(u"\\SHORT.TXT");
  v->DeleteFile(u"\\SUBDIR\\inner file with name.bin");
  v->SetVolumeLabel(u"CHANGED");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool large = data[0] >= 0xF0;
  const Template& t = large ? Templates()[6] : Templates()[data[0] % 6];
  SparseDevice device;
  device.sectors = t.sectors;
  device.count = t.count;
  device.budget = 20000;
  if (large && (data[0] & 7) < 5) {
    device.badFirst = t.fatStart + (data[0] & 7) * 128u;
    device.badEnd = std::min(device.badFirst + 128, t.fatStart + t.fatSize);  // the last piece is shorter
  }
  size_t at = 1;
  while (at + 5 <= size) {
    const uint32_t sector = (data[at] | data[at + 1] << 8) % static_cast<uint32_t>(t.count);
    const uint32_t offset = (data[at + 2] | data[at + 3] << 8) % 512;
    size_t length = data[at + 4];
    at += 5;
    if (length > size - at) length = size - at;
    if (length > 512 - offset) length = 512 - offset;
    std::memcpy(device.sectors[sector].bytes + offset, data + at, length);
    at += length;
  }
  // Where the input left the geometry as it was, the FAT lies where the bad piece was chosen.
  if (device.badEnd != 0 && std::memcmp(device.sectors[0].bytes + 11, t.sectors.at(0).bytes + 11, 37) == 0)
    device.mirror = t.fatSize;
  // The partition table may be hostile too: the volume the probe chose bounds the writes.
  for (int pass = 0; pass < 2; ++pass) {
    auto v = CFileSystem::OpenVolume(reinterpret_cast<uintptr_t>(&device), &SparseDevice::Read, &SparseDevice::Write,
                                     device.count, nullptr);
    if (!v) return 0;
    device.writableFirst = v->VolumeStart();
    device.writableEnd = v->VolumeStart() + v->VolumeSectors();
    if (v->MbrCopy() != nullptr && device.writableFirst == 0) std::abort();  // would overwrite the table
    Exercise(v.get());
    v->CloseAllHandles();
  }
  return 0;
}
