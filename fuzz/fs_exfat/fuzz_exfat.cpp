// A hostile exFAT volume: patches on a freshly formatted 1 MiB image (512-byte clusters), then
// mount, a bounded walk that reads every file, and a round of changes. Any crash, hang or
// allocation bomb is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "fs/image_device.h"
#include "fuzz/temp_folder.h"
#include "fs/volume.h"

namespace {

std::vector<uint8_t> g_base;

void Walk(kestrum::CFileSystem* v, const std::u16string& dir, int depth, int* budget) {
  if (depth > 6) return;
  kestrum::FsFindData fd;
  kestrum::FsFindHandle* f = v->FindFirstFile(dir + u"*", &fd);
  if (f == kestrum::InvalidFindHandle()) return;
  do {
    if (--*budget < 0) break;
    std::u16string name(fd.fileName);
    if (name.empty() || name == u"." || name == u"..") continue;
    if (fd.attributes & kestrum::kAttrDirectory) {
      Walk(v, dir + name + u"\\", depth + 1, budget);
    } else {
      kestrum::FsFileHandle* h = v->CreateFile(dir + name, 0, 0, nullptr, kestrum::kOpenExisting, 0, nullptr);
      if (h == kestrum::InvalidFileHandle()) continue;
      std::vector<uint8_t> buf(65536);
      uint32_t got = 0;
      for (int i = 0; i < 32 && v->ReadFile(h, buf.data(), uint32_t(buf.size()), &got, nullptr) && got > 0; ++i) {
      }
      v->CloseHandle(h);
    }
  } while (v->FindNextFile(f, &fd));
  v->FindClose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pathText = kestrum::fuzz::TempFolder() + "/base-XXXXXX";
  char* path = pathText.data();
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  close(fd);
  // The path reaches the shell as a quoted variable: whatever $TMPDIR holds stays one word.
  ::setenv("KESTRUM_FUZZ_IMAGE", path, 1);
  const char* cmd =
      "truncate -s 1M \"$KESTRUM_FUZZ_IMAGE\" && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 512 "
      "\"$KESTRUM_FUZZ_IMAGE\" >/dev/null 2>&1";
  if (std::system(cmd) == 0) {
    FILE* f = std::fopen(path, "rb");
    g_base.resize(1 << 20);
    if (f != nullptr) {
      if (std::fread(g_base.data(), 1, g_base.size(), f) != g_base.size()) g_base.clear();
      std::fclose(f);
    }
  }
  unlink(path);
  if (g_base.empty()) g_base.assign(1 << 20, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Patches: u16 offset in 2-byte units (the first 128 KiB, where the metadata is), u8 length, bytes.
  std::vector<uint8_t> image = g_base;
  size_t at = 0;
  while (at + 3 <= size) {
    const size_t off = (size_t(data[at]) | size_t(data[at + 1]) << 8) * 2;
    const size_t len = data[at + 2];
    at += 3;
    for (size_t i = 0; i < len && at < size; ++i, ++at)
      if (off + i < image.size()) image[off + i] = data[at];
  }
  auto dev = kestrum::ImageSectorDevice::InMemory(std::move(image));
  auto holder = kestrum::CVolumeHolder::Open(dev->Context(), kestrum::ImageSectorDevice::Read,
                                             kestrum::ImageSectorDevice::Write, dev->SectorCount());
  if (!holder) return 0;
  kestrum::CFileSystem* v = holder->Volume();
  int budget = 400;
  Walk(v, u"\\", 0, &budget);
  uint32_t spc, bps, freeC, total;
  v->GetDiskFreeSpace(&spc, &bps, &freeC, &total);
  v->GetUsedEndSector();
  char16_t label[260], name[260];
  v->GetVolumeInformation(label, 260, name, 260);
  // Changes on the hostile volume, then a second walk.
  kestrum::FsFileHandle* h = v->CreateFile(u"\\new.bin", 0, 0, nullptr, kestrum::kCreateAlways, 0, nullptr);
  if (h != kestrum::InvalidFileHandle()) {
    std::vector<uint8_t> buf(5000, 0xAB);
    uint32_t w = 0;
    v->WriteFile(h, buf.data(), uint32_t(buf.size()), &w, nullptr, 1);
    v->CloseHandle(h);
  }
  v->CreateDirectory(u"\\dir", nullptr);
  v->MoveFile(u"\\new.bin", u"\\dir");
  v->SetVolumeLabel(u"FUZZ");
  v->DeleteFile(u"\\dir\\new.bin");
  v->RemoveDirectory(u"\\dir");
  budget = 400;
  Walk(v, u"\\", 0, &budget);
  kestrum::CVolumeHolder::Close(std::move(holder));
  return 0;
}
