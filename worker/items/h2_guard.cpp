#include "worker/items/h2_guard.h"

#include <algorithm>
#include <cstring>

#include "worker/protocol/vendor.h"

namespace kestrum {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kChunkSectors = 128;
// More than any volume this station formats keeps for itself; a boot sector asking for more
// is no layout this guard knows, and the test goes on without it.
constexpr uint64_t kMaxGuardedSectors = 1u << 20;
constexpr uint32_t kExFatBootRegion = 24;   // main and backup boot regions

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24); }
uint64_t Le64(const uint8_t* p) { return Le32(p) | (uint64_t{Le32(p + 4)} << 32); }

}  // namespace

H2VolumeGuard::H2VolumeGuard(VendorChannel& channel, SectorIo& io, uint32_t partitionStart)
    : channel_(channel), io_(io) {
  std::vector<uint8_t> boot(kSector);
  if (!ReadRange(partitionStart, 1, boot.data())) {
    why_ = "the boot sector cannot be read";
    return;
  }
  const uint8_t* b = boot.data();
  bool ok = partitionStart == 0 || AddRange(0, partitionStart, "partition area");
  if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) {
    // exFAT: BytesPerSectorShift 9 only, as the engine mounts it.
    const uint32_t fatOffset = Le32(b + 80), fatLength = Le32(b + 84), heap = Le32(b + 88);
    const uint32_t rootCluster = Le32(b + 96);
    const uint8_t spcShift = b[109], fats = b[110];
    if (b[108] != 9 || spcShift > 16 || fats < 1 || fats > 2 || rootCluster < 2) {
      why_ = "the exFAT boot sector names no layout";
      return;
    }
    ok = ok && AddRange(partitionStart, kExFatBootRegion, "boot region") &&
         AddRange(partitionStart + fatOffset, uint64_t{fatLength} * fats, "FAT");
    // The allocation bitmap: its entry in the first cluster of the root directory.
    const uint32_t spc = 1u << spcShift;
    const uint64_t root = uint64_t{partitionStart} + heap + (uint64_t{rootCluster} - 2) * spc;
    std::vector<uint8_t> dir(std::size_t{spc} * kSector);
    if (ok && root + spc <= 0xFFFFFFFFull && ReadRange(static_cast<uint32_t>(root), spc, dir.data())) {
      for (std::size_t at = 0; at + 32 <= dir.size(); at += 32) {
        if (dir[at] == 0) break;
        if (dir[at] != 0x81) continue;
        const uint32_t first = Le32(&dir[at + 20]);
        const uint64_t bytes = Le64(&dir[at + 24]);
        if (first < 2) break;
        const uint64_t clusters = (bytes + uint64_t{spc} * kSector - 1) / (uint64_t{spc} * kSector);
        ok = AddRange(static_cast<uint32_t>(std::min<uint64_t>(
                          uint64_t{partitionStart} + heap + (uint64_t{first} - 2) * spc, 0xFFFFFFFFull)),
                      clusters * spc, "allocation bitmap");
        break;
      }
    }
  } else {
    const uint16_t bps = Le16(b + 11), reserved = Le16(b + 14);
    const uint8_t fats = b[16];
    const uint32_t fatSize = Le16(b + 22) ? Le16(b + 22) : Le32(b + 36);
    if (bps != kSector || reserved == 0 || fats < 1 || fats > 2 || fatSize == 0) {
      why_ = "the boot sector names no FAT layout";
      return;
    }
    ok = ok && AddRange(partitionStart, reserved, "boot region") &&
         AddRange(partitionStart + reserved, uint64_t{fatSize} * fats, "FAT");
  }
  if (!ok) {
    if (why_.empty()) why_ = "the volume's own sectors cannot be read";
    ranges_.clear();
    return;
  }
  armed_ = true;
  following_ = true;
  inner_ = io_.write;
  io_.write = [this](uint32_t lba, uint32_t count, std::span<const uint8_t> buffer) {
    const int r = inner_(lba, count, buffer);
    if (r == 1) Follow(lba, count, buffer.data());
    return r;
  };
}

H2VolumeGuard::~H2VolumeGuard() { Release(); }

void H2VolumeGuard::Release() {
  if (!following_) return;
  following_ = false;
  io_.write = std::move(inner_);
}

bool H2VolumeGuard::Armed(std::string* why) const {
  if (why) *why = why_;
  return armed_;
}

bool H2VolumeGuard::AddRange(uint32_t first, uint64_t count, const char* what) {
  uint64_t guarded = 0;
  for (const Range& r : ranges_) guarded += r.count;
  if (count == 0 || guarded + count > kMaxGuardedSectors || uint64_t{first} + count > 0xFFFFFFFFull) {
    why_ = std::string("the ") + what + " is out of range";
    return false;
  }
  Range r;
  r.first = first;
  r.count = static_cast<uint32_t>(count);
  r.what = what;
  r.bytes.resize(std::size_t{r.count} * kSector);
  if (!ReadRange(r.first, r.count, r.bytes.data())) return false;
  ranges_.push_back(std::move(r));
  return true;
}

bool H2VolumeGuard::ReadRange(uint32_t first, uint32_t count, uint8_t* out) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kChunkSectors, count - done);
    if (channel_.VendorReadSectors(first + done, n, std::span<uint8_t>(out + std::size_t{done} * kSector,
                                                                       std::size_t{n} * kSector)) != 1)
      return false;
    done += n;
  }
  return true;
}

void H2VolumeGuard::Follow(uint32_t lba, uint32_t count, const uint8_t* data) {
  const uint64_t end = uint64_t{lba} + count;
  for (Range& r : ranges_) {
    const uint64_t from = std::max<uint64_t>(lba, r.first);
    const uint64_t to = std::min<uint64_t>(end, uint64_t{r.first} + r.count);
    if (from >= to) continue;
    std::memcpy(&r.bytes[(from - r.first) * kSector], data + (from - lba) * kSector, (to - from) * kSector);
  }
}

bool H2VolumeGuard::Unchanged(std::string* why) {
  Release();
  if (!armed_) return true;
  std::vector<uint8_t> now;
  for (const Range& r : ranges_) {
    now.resize(r.bytes.size());
    if (!ReadRange(r.first, r.count, now.data())) {
      if (why) *why = std::string("the ") + r.what + " cannot be read back";
      return false;
    }
    if (std::memcmp(now.data(), r.bytes.data(), now.size()) == 0) continue;
    std::size_t s = 0;
    while (std::memcmp(&now[s * kSector], &r.bytes[s * kSector], kSector) == 0) ++s;
    if (why) *why = std::string("sector ") + std::to_string(r.first + s) + " (" + r.what + ") changed";
    return false;
  }
  return true;
}

}  // namespace kestrum
