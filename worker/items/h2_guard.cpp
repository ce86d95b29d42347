#include "worker/items/h2_guard.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "fs/volume.h"
#include "worker/protocol/vendor.h"

namespace kestrum {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kChunkSectors = 128;
// More than any volume this station formats keeps for itself; a boot sector asking for more
// is no layout this guard knows, and the test goes on without it.
constexpr uint64_t kMaxGuardedSectors = 1u << 20;
constexpr uint32_t kExFatBootRegion = 24;   // main and backup boot regions
// File data watched, in sectors: read once before the test and once after, kept as hashes. More
// file data than this is watched in runs of kSampleRun sectors spread evenly over it.
constexpr uint64_t kFileDataBudget = 32768;
constexpr uint32_t kSampleRun = 128;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24); }
uint64_t Le64(const uint8_t* p) { return Le32(p) | (uint64_t{Le32(p + 4)} << 32); }

uint64_t SectorHash(const uint8_t* p) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t i = 0; i < kSector; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace

H2VolumeGuard::H2VolumeGuard(VendorChannel& channel, SectorIo& io, CFileSystem& volume)
    : channel_(channel), io_(io) {
  // One geometry: the kind, the FATs, the root and where the clusters lie are the engine's, so
  // every layout the engine mounts is watched as the engine uses it.
  switch (volume.TypeCode()) {
    case kFsTypeFat12: geometry_.kind = Geometry::kFat12; break;
    case kFsTypeFat16: geometry_.kind = Geometry::kFat16; break;
    case kFsTypeFat32: geometry_.kind = Geometry::kFat32; break;
    case kFsTypeExFat: geometry_.kind = Geometry::kExFat; break;
    default:
      why_ = "the volume is of no kind the guard knows";
      return;
  }
  geometry_.heap = volume.GetDataStartSector();
  geometry_.spc = volume.GetSectorsPerCluster();
  geometry_.clusters = volume.ClusterCount();
  const uint32_t start = volume.VolumeStart();
  bool ok = start == 0 || AddRange(0, start, "partition area");
  ok = ok && (geometry_.kind == Geometry::kExFat ? WatchExFat(volume) : WatchFat(volume));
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

bool H2VolumeGuard::WatchBootAndFat(CFileSystem& v, uint32_t bootSectors, uint32_t fatFirst, uint64_t fatEnd) {
  // The FAT whose entries the guard reads is the one the engine follows.
  const uint32_t followed = v.FirstFatSector();
  if (followed < fatFirst || followed + uint64_t{v.FatSectors()} > fatEnd) {
    why_ = "the FAT is out of range";
    return false;
  }
  if (!AddRange(v.VolumeStart(), bootSectors, "boot region")) return false;
  geometry_.fatRange = ranges_.size();
  geometry_.fatOffset = std::size_t{followed - fatFirst} * kSector;
  geometry_.fatBytes = std::size_t{v.FatSectors()} * kSector;
  return AddRange(fatFirst, fatEnd - fatFirst, "FAT");
}

bool H2VolumeGuard::WatchRootChain(CFileSystem& v, std::vector<uint8_t>* dir) {
  std::vector<uint32_t> root;
  if (!v.GetClusterChain(0, root, 0) || root.empty() || !AddClusters(root, "root folder", dir)) {
    if (why_.empty()) why_ = "the root folder is out of range";
    return false;
  }
  return true;
}

bool H2VolumeGuard::WatchExFat(CFileSystem& v) {
  // Every FAT copy lies between the boot regions and the cluster heap, with the alignment the
  // volume keeps around them; the engine names the copy it follows.
  if (!WatchBootAndFat(v, kExFatBootRegion, v.VolumeStart() + kExFatBootRegion, geometry_.heap)) return false;
  std::vector<uint8_t> dir;
  if (!WatchRootChain(v, &dir)) return false;
  // The root names the allocation bitmap and the up-case table, and the folders below it.
  for (std::size_t at = 0; at + 32 <= dir.size(); at += 32) {
    const uint8_t type = dir[at];
    if (type == 0) break;
    if (type != 0x81 && type != 0x82) continue;
    const uint32_t first = Le32(&dir[at + 20]);
    const uint64_t bytes = Le64(&dir[at + 24]);
    const uint64_t count = (bytes + geometry_.ClusterBytes() - 1) / geometry_.ClusterBytes();
    if (count == 0) continue;
    const auto chain = Chain(first, count, Entry(first) == 0);
    if (chain.size() != count || !AddClusters(chain, type == 0x81 ? "allocation bitmap" : "up-case table", nullptr)) {
      if (why_.empty()) why_ = type == 0x81 ? "the allocation bitmap is out of range" : "the up-case table is out of range";
      return false;
    }
  }
  WatchFolders(dir);
  WatchFileData();
  return true;
}

bool H2VolumeGuard::WatchFat(CFileSystem& v) {
  // The reserved sectors before the first FAT, then the FATs end to end.
  const uint32_t fatFirst = v.FirstFatSector();
  const uint64_t fatEnd = fatFirst + uint64_t{v.FatSectors()} * v.NumberOfFats();
  if (fatFirst <= v.VolumeStart() || !WatchBootAndFat(v, fatFirst - v.VolumeStart(), fatFirst, fatEnd)) {
    if (why_.empty()) why_ = "the boot region is out of range";
    return false;
  }
  std::vector<uint8_t> dir;
  if (geometry_.kind == Geometry::kFat32) {
    if (!WatchRootChain(v, &dir)) return false;
  } else {
    // FAT12 and FAT16 keep their root in the fixed region before cluster 2.
    const uint32_t root = v.GetRootDirSector();
    if (root < fatEnd || root >= geometry_.heap) {
      why_ = "the root folder is out of range";
      return false;
    }
    if (!AddRange(root, geometry_.heap - root, "root folder")) return false;
    dir = ranges_.back().bytes;
  }
  WatchFolders(dir);
  WatchFileData();
  return true;
}

void H2VolumeGuard::WatchFolders(const std::vector<uint8_t>& root) {
  // Folders below the root, each once, while the budget lasts: what the guard cannot hold it
  // leaves unwatched rather than watch nothing.
  std::vector<std::vector<uint8_t>> pending{root};
  std::set<uint32_t> seen;
  const bool exfat = geometry_.kind == Geometry::kExFat;
  while (!pending.empty()) {
    const std::vector<uint8_t> dir = std::move(pending.back());
    pending.pop_back();
    // An exFAT folder is named by its file entry and the stream extension after it.
    const std::size_t entryBytes = exfat ? 64 : 32;
    for (std::size_t at = 0; at + entryBytes <= dir.size(); at += 32) {
      const uint8_t* e = &dir[at];
      if (e[0] == 0) break;
      uint32_t first = 0;
      uint64_t count = 0;
      bool contiguous = false;
      if (exfat) {
        if (e[0] != 0x85 || e[32] != 0xC0) continue;
        first = Le32(e + 32 + 20);
        const uint64_t bytes = Le64(e + 32 + 24);
        count = (bytes + geometry_.ClusterBytes() - 1) / geometry_.ClusterBytes();
        contiguous = (e[32 + 1] & 0x02) != 0;
        if (!(Le16(e + 4) & 0x10)) {
          if (first >= 2 && bytes > 0) files_.push_back({first, bytes, contiguous});
          continue;
        }
      } else {
        if (e[0] == 0xE5 || e[0] == '.' || (e[11] & 0x3F) == 0x0F || (e[11] & 0x08)) continue;
        first = Le16(e + 26) | (geometry_.kind == Geometry::kFat32 ? uint32_t{Le16(e + 20)} << 16 : 0);
        if (!(e[11] & 0x10)) {
          if (first >= 2 && Le32(e + 28) > 0) files_.push_back({first, Le32(e + 28), false});
          continue;
        }
      }
      if (first < 2 || !seen.insert(first).second) continue;
      const auto chain = Chain(first, count, contiguous);
      std::vector<uint8_t> child;
      if (chain.empty() || !AddClusters(chain, "folder", &child)) {
        why_.clear();
        return;
      }
      pending.push_back(std::move(child));
    }
  }
}

void H2VolumeGuard::WatchFileData() {
  // The files' sectors that hold data, as runs in the order of the files and their chains.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  uint64_t total = 0;
  for (const FileData& f : files_) {
    const uint64_t clusters = (f.bytes + geometry_.ClusterBytes() - 1) / geometry_.ClusterBytes();
    uint64_t left = (f.bytes + kSector - 1) / kSector;
    for (const uint32_t c : Chain(f.first, clusters, f.contiguous)) {
      const uint64_t at = geometry_.heap + uint64_t{c - 2} * geometry_.spc;
      const uint64_t n = std::min<uint64_t>(left, geometry_.spc);
      if (n == 0 || at + n > 0xFFFFFFFFull) break;
      if (!runs.empty() && uint64_t{runs.back().first} + runs.back().second == at)
        runs.back().second += static_cast<uint32_t>(n);
      else
        runs.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(n));
      total += n;
      left -= n;
    }
  }
  if (total == 0) return;
  // All of it, or runs of up to kSampleRun sectors at even steps through it.
  const bool all = total <= kFileDataBudget;
  const uint64_t step = all ? kSampleRun : total / (kFileDataBudget / kSampleRun);
  std::vector<std::pair<uint32_t, uint32_t>> picked;
  uint64_t passed = 0;   // file sectors before the current run
  uint64_t next = 0;     // where the next sample starts, counted in file sectors
  for (const auto& [at, n] : runs) {
    if (all) next = passed;   // each run from its start
    while (next < passed + n) {
      const uint64_t offset = next - passed;
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(kSampleRun, n - offset));
      picked.emplace_back(static_cast<uint32_t>(at + offset), count);
      next += step;
    }
    passed += n;
  }
  std::sort(picked.begin(), picked.end());
  std::vector<uint8_t> bytes(std::size_t{kSampleRun} * kSector);
  for (const auto& [first, count] : picked) {
    if (!samples_.empty() && uint64_t{samples_.back().first} + samples_.back().count > first) continue;
    // A file sector that cannot be read now is no sample; the test itself reads no user data.
    if (!ReadRange(first, count, bytes.data())) continue;
    Sample sample{first, count, {}};
    for (uint32_t k = 0; k < count; ++k) sample.hashes.push_back(SectorHash(&bytes[std::size_t{k} * kSector]));
    samples_.push_back(std::move(sample));
  }
}

void H2VolumeGuard::FollowSamples(uint32_t lba, uint32_t count, const uint8_t* data) {
  const uint64_t end = uint64_t{lba} + count;
  auto it = std::upper_bound(samples_.begin(), samples_.end(), lba,
                             [](uint32_t x, const Sample& s) { return x < s.first; });
  if (it != samples_.begin()) --it;
  for (; it != samples_.end() && it->first < end; ++it) {
    const uint64_t from = std::max<uint64_t>(lba, it->first);
    const uint64_t to = std::min<uint64_t>(end, uint64_t{it->first} + it->count);
    for (uint64_t s = from; s < to; ++s) it->hashes[s - it->first] = SectorHash(data + (s - lba) * kSector);
  }
}

uint32_t H2VolumeGuard::Entry(uint32_t cluster) const {
  const uint8_t* fat = ranges_[geometry_.fatRange].bytes.data() + geometry_.fatOffset;
  const std::size_t size = geometry_.fatBytes;
  switch (geometry_.kind) {
    case Geometry::kFat12: {
      const std::size_t at = cluster + cluster / 2;
      if (at + 2 > size) return 0;
      const uint16_t v = Le16(&fat[at]);
      return cluster & 1 ? v >> 4 : v & 0x0FFF;
    }
    case Geometry::kFat16:
      return std::size_t{cluster} * 2 + 2 <= size ? Le16(&fat[std::size_t{cluster} * 2]) : 0;
    case Geometry::kFat32:
      return std::size_t{cluster} * 4 + 4 <= size ? Le32(&fat[std::size_t{cluster} * 4]) & 0x0FFFFFFF : 0;
    case Geometry::kExFat:
      return std::size_t{cluster} * 4 + 4 <= size ? Le32(&fat[std::size_t{cluster} * 4]) : 0;
  }
  return 0;
}

std::vector<uint32_t> H2VolumeGuard::Chain(uint32_t first, uint64_t count, bool contiguous) const {
  std::vector<uint32_t> out;
  const uint64_t end = uint64_t{geometry_.clusters} + 2;
  if (first < 2 || first >= end) return out;
  if (contiguous) {
    if (count == 0 || first + count > end) return out;
    for (uint64_t c = first; c < first + count; ++c) out.push_back(static_cast<uint32_t>(c));
    return out;
  }
  // The end-of-chain marks of each FAT width; a free, bad or out-of-range link ends the chain
  // too (it is the volume's fault, and what was followed is still watched).
  const uint32_t eoc = geometry_.kind == Geometry::kFat12   ? 0xFF8
                       : geometry_.kind == Geometry::kFat16 ? 0xFFF8
                       : geometry_.kind == Geometry::kFat32 ? 0x0FFFFFF8
                                                            : 0xFFFFFFF8;
  for (uint32_t c = first; out.size() < geometry_.clusters && (count == 0 || out.size() < count);) {
    out.push_back(c);
    const uint32_t next = Entry(c);
    if (next >= eoc || next < 2 || next >= end) break;
    c = next;
  }
  return out;
}

bool H2VolumeGuard::AddClusters(const std::vector<uint32_t>& chain, const char* what, std::vector<uint8_t>* bytes) {
  if (bytes) bytes->clear();
  for (std::size_t i = 0; i < chain.size();) {
    std::size_t n = 1;
    while (i + n < chain.size() && chain[i + n] == chain[i] + n) ++n;
    const uint64_t first = geometry_.heap + uint64_t{chain[i] - 2} * geometry_.spc;
    if (first > 0xFFFFFFFFull || !AddRange(static_cast<uint32_t>(first), uint64_t{n} * geometry_.spc, what))
      return false;
    if (bytes) bytes->insert(bytes->end(), ranges_.back().bytes.begin(), ranges_.back().bytes.end());
    i += n;
  }
  return true;
}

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
  FollowSamples(lba, count, data);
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
  for (const Sample& sample : samples_) {
    now.resize(std::size_t{sample.count} * kSector);
    if (!ReadRange(sample.first, sample.count, now.data())) {
      if (why) *why = "file data at sector " + std::to_string(sample.first) + " cannot be read back";
      return false;
    }
    for (uint32_t k = 0; k < sample.count; ++k) {
      if (SectorHash(&now[std::size_t{k} * kSector]) == sample.hashes[k]) continue;
      if (why) *why = "sector " + std::to_string(sample.first + k) + " (file data) changed";
      return false;
    }
  }
  return true;
}

}  // namespace kestrum
