// FAT geometry, the in-memory FAT, its write-back and the cluster operations.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "fs/fat/fat.h"
#include "platform/text.h"

namespace kestrum {
namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The one decoder of a FAT entry: cluster n's entry in a FAT image of Bits-bit entries (FAT32's
// top four bits are reserved and read as 0).
template <int Bits>
uint32_t EntryAt(const uint8_t* base, uint32_t n) {
  if constexpr (Bits == 12) {
    const uint8_t* p = base + size_t{n} + n / 2;
    const uint32_t w = p[0] | p[1] << 8;
    return (n & 1) ? w >> 4 : w & 0xFFF;
  } else if constexpr (Bits == 16) {
    return Le16(base + size_t{n} * 2);
  } else {
    return Le32(base + size_t{n} * 4) & 0x0FFFFFFF;
  }
}

// EntryAt of one width as a type of its own, so that a loop over many entries is compiled for it.
template <int Bits>
struct EntryDecoder {
  uint32_t operator()(const uint8_t* base, uint32_t n) const { return EntryAt<Bits>(base, n); }
};

// Calls visit with the decoder of the FAT's width.
template <typename Visit>
decltype(auto) WithDecoder(int fatBits, Visit&& visit) {
  if (fatBits == 12) return visit(EntryDecoder<12>{});
  if (fatBits == 16) return visit(EntryDecoder<16>{});
  return visit(EntryDecoder<32>{});
}

constexpr uint32_t kFsInfoLead = 0x41615252;
constexpr uint32_t kFsInfoStruct = 0x61417272;
constexpr uint32_t kFsInfoTrail = 0xAA550000;

}  // namespace

bool ComputeFatGeometry(const uint8_t* boot, uint64_t limitSectors, FatGeometry* g) {
  *g = FatGeometry{};
  g->bytesPerSector = Le16(boot + 11);
  g->sectorsPerCluster = boot[13];
  g->reservedSectors = Le16(boot + 14);
  g->numberOfFats = boot[16];
  g->rootEntries = Le16(boot + 17);
  const uint32_t total16 = Le16(boot + 19);
  const uint32_t fatSize16 = Le16(boot + 22);
  const uint32_t total32 = Le32(boot + 32);
  // All LBAs are device sectors of 512 bytes.
  if (g->bytesPerSector != 512) return false;
  if (!IsPowerOfTwo(g->sectorsPerCluster) || g->sectorsPerCluster > 128) return false;
  if (g->reservedSectors == 0 || g->numberOfFats == 0 || g->numberOfFats > 4) return false;
  g->totalSectors = total16 != 0 ? total16 : total32;
  if (fatSize16 != 0) {
    g->fatSize = fatSize16;
  } else {
    g->fatSize = Le32(boot + 36);
    if (g->rootEntries != 0) return false;  // a FAT32 layout has no fixed root
    g->rootCluster = Le32(boot + 44);
    g->fsInfoSector = Le16(boot + 48);
    g->backupBootSector = Le16(boot + 50);
  }
  if (g->fatSize == 0 || g->totalSectors == 0) return false;
  if (limitSectors != 0 && g->totalSectors > limitSectors) return false;
  g->rootDirSectors = (g->rootEntries * 32 + g->bytesPerSector - 1) / g->bytesPerSector;
  const uint64_t dataOffset = uint64_t{g->reservedSectors} + uint64_t{g->numberOfFats} * g->fatSize +
                              g->rootDirSectors;
  if (dataOffset >= g->totalSectors) return false;
  g->dataOffset = static_cast<uint32_t>(dataOffset);
  g->clusterCount = (g->totalSectors - g->dataOffset) / g->sectorsPerCluster;
  if (g->clusterCount == 0) return false;
  if (fatSize16 == 0) {
    g->bits = 32;
    if (g->clusterCount > 0x0FFFFFF5) return false;
    if (g->rootCluster < 2 || g->rootCluster > g->clusterCount + 1) return false;
  } else if (g->clusterCount < 4085) {
    g->bits = 12;
  } else if (g->clusterCount <= 65524) {
    g->bits = 16;
  } else {
    return false;  // too many clusters for FAT16, and no FAT32 layout
  }
  // The FAT must hold an entry for every cluster and the two reserved ones.
  const uint64_t fatBits = uint64_t{g->fatSize} * g->bytesPerSector * 8;
  if (fatBits / static_cast<uint64_t>(g->bits) < uint64_t{g->clusterCount} + 2) return false;
  return true;
}

// ---- construction ----

CFat16::CFat16(uintptr_t context, const CFileSystem& probe) : CFat16(context, probe, 16, kFsTypeFat16) {}

CFat16::CFat16(uintptr_t context, const CFileSystem& probe, int bits, int32_t typeCode) {
  TakeProbe(context, probe);
  typeCode_ = typeCode;
  fatBits_ = bits;
  std::memcpy(volumeBoot_, bootSector_, 512);
  InitGeometry();
}

CFat16::~CFat16() { WriteHeldDeletes(); }

CFat12::CFat12(uintptr_t context, const CFileSystem& probe) : CFat16(context, probe, 12, kFsTypeFat12) {}

CFat32::CFat32(uintptr_t context, const CFileSystem& probe) : CFat16(context, probe, 32, kFsTypeFat32) {}

void CFat16::InitGeometry() {
  uint64_t limit = partitionSectors_;
  if (limit == 0 && deviceSectors_ != 0) limit = deviceSectors_ - partitionStart_;
  geometryValid_ = ComputeFatGeometry(volumeBoot_, limit, &geometry_) && geometry_.bits == fatBits_;
  if (!geometryValid_) return;
  bytesPerSector_ = static_cast<uint16_t>(geometry_.bytesPerSector);
  volumeSectors_ = geometry_.totalSectors;
  sectorsPerCluster_ = geometry_.sectorsPerCluster;
  bytesPerCluster_ = bytesPerSector_ * sectorsPerCluster_;
  fatSize_ = geometry_.fatSize;
  numberOfFats_ = geometry_.numberOfFats;
  firstFatSector_ = partitionStart_ + geometry_.reservedSectors;
  secondFatSector_ = numberOfFats_ >= 2 ? firstFatSector_ + fatSize_ : 0;
  clusterCount_ = geometry_.clusterCount;
  dataStartSector_ = partitionStart_ + geometry_.dataOffset;
  if (fatBits_ == 32) {
    rootCluster_ = geometry_.rootCluster;
    rootDirSector_ = dataStartSector_ + (rootCluster_ - 2) * sectorsPerCluster_;
  } else {
    rootDirSector_ = firstFatSector_ + numberOfFats_ * fatSize_;
  }
}

int CFat16::Mount() {
  if (!geometryValid_) {
    SetStatus(kFsStatusNoFileSystem);
    mountFailure_ = "the boot sector's geometry is wrong";
    return 0;
  }
  // Pages of the copy are only touched where a piece is read.
  fatBytes_ = static_cast<size_t>(fatSize_) * bytesPerSector_;
  fat_ = std::make_unique_for_overwrite<uint8_t[]>(fatBytes_);
  fatDisk_ = std::make_unique_for_overwrite<uint8_t[]>(fatBytes_);
  fatPieces_.assign((fatBytes_ + kFatPieceBytes - 1) / kFatPieceBytes, FatPiece::kAbsent);
  fatReadFailed_ = false;
  // The first piece holds the reserved entries and, on most volumes, the root's chain: a drive that
  // cannot give it is not mounted.
  if (!LoadFatPiece(0)) {
    mountFailure_ = "the FAT's first sectors cannot be read";
    return 0;
  }
  fatSectorDirty_.assign(fatSize_, 0);
  dirtyLow_ = UINT32_MAX;
  dirtyHigh_ = 0;
  dirtyFatSectors_.clear();
  undo_.clear();
  undoFloor_ = 0;
  freeClusters_ = 0;
  freeKnown_ = false;
  freeDelta_ = 0;
  fsInfoMountFree_ = 0xFFFFFFFF;
  freeSearchHint_ = 0;
  fsInfoValid_ = false;
  if (fatBits_ == 32 && geometry_.fsInfoSector != 0 && geometry_.fsInfoSector < geometry_.reservedSectors) {
    uint8_t info[512];
    if (!ReadSectors(partitionStart_ + geometry_.fsInfoSector, 1, info, sizeof info)) {
      mountFailure_ = "the FSInfo sector cannot be read";
      return 0;
    }
    if (Le32(info) == kFsInfoLead && Le32(info + 484) == kFsInfoStruct && Le32(info + 508) == kFsInfoTrail) {
      fsInfoValid_ = true;
      fsInfoFree_ = Le32(info + 488);
      fsInfoNext_ = Le32(info + 492);
      fsInfoMountFree_ = fsInfoFree_;
    }
  }
  return 1;
}

bool CFat16::LoadFatPiece(size_t piece) {
  if (fatPieces_[piece] == FatPiece::kLoaded) return true;
  if (fatPieces_[piece] == FatPiece::kFailed) return false;
  const size_t at = piece * kFatPieceBytes;
  const size_t bytes = std::min(kFatPieceBytes, fatBytes_ - at);
  const uint32_t sectors = static_cast<uint32_t>(bytes / bytesPerSector_);
  uint8_t* p = fat_.get() + at;
  if (ReadSectors(firstFatSector_ + static_cast<uint32_t>(at / bytesPerSector_), sectors, p,
                  static_cast<uint32_t>(bytes))) {
    fatPieces_[piece] = FatPiece::kLoaded;
    return true;
  }
  // Bad-cluster marks: 0xFF7 pairs (FAT12, whose FAT is all in the first piece), 0xFFF7, 0x0FFFFFF7.
  static constexpr uint8_t kBad12[] = {0xF7, 0x7F, 0xFF}, kBad16[] = {0xF7, 0xFF}, kBad32[] = {0xF7, 0xFF, 0xFF, 0x0F};
  const uint8_t* mark = fatBits_ == 12 ? kBad12 : fatBits_ == 16 ? kBad16 : kBad32;
  const size_t width = fatBits_ == 12 ? 3 : static_cast<size_t>(fatBits_ / 8);
  for (size_t i = 0; i < bytes; ++i) p[i] = mark[i % width];
  fatPieces_[piece] = FatPiece::kFailed;
  fatReadFailed_ = true;
  return false;
}

bool CFat16::LoadWholeFat() {
  bool ok = true;
  for (size_t piece = 0; piece < fatPieces_.size(); ++piece) ok = LoadFatPiece(piece) && ok;
  return ok;
}

uint32_t CFat16::FreeCount() {
  if (!freeKnown_) {
    LoadWholeFat();
    freeClusters_ = CountFreeEntries();
    freeKnown_ = true;
  }
  return freeClusters_;
}

// ---- FAT entries ----

uint32_t CFat16::FatEntry(uint32_t n) {
  const size_t at = EntryOffset(n);
  const size_t end = at + (fatBits_ == 32 ? 4 : 2);
  if (end > fatBytes_) return 0;
  EnsureFatPiece(at);
  if ((end - 1) / kFatPieceBytes != at / kFatPieceBytes) EnsureFatPiece(end - 1);
  return EntryIn(fat_.get(), n);
}

void CFat16::SetFatEntry(uint32_t n, uint32_t value) {
  if (n < 2 || n > LastCluster()) return;
  const uint32_t old = FatEntry(n);
  if (old == value) return;
  const size_t at = EntryOffset(n);
  const size_t last = at + (fatBits_ == 32 ? 3 : 1);
  // What could not be read is not known, so it is not changed.
  if (fatPieces_[at / kFatPieceBytes] != FatPiece::kLoaded || fatPieces_[last / kFatPieceBytes] != FatPiece::kLoaded)
    return;
  if (transactionDepth_ > 0) undo_.push_back({n, old});
  // The sectors' content on the volume, kept from their first change after a flush.
  for (size_t s = at / bytesPerSector_; s <= last / bytesPerSector_; ++s)
    if (!fatSectorDirty_[s])
      std::memcpy(fatDisk_.get() + s * bytesPerSector_, fat_.get() + s * bytesPerSector_, bytesPerSector_);
  const int change = (old == 0 && value != 0) ? -1 : (old != 0 && value == 0) ? 1 : 0;
  if (freeKnown_)
    freeClusters_ += static_cast<uint32_t>(change);
  else
    freeDelta_ += change;
  PutEntryIn(fat_.get(), n, value);
  MarkFatDirty(n);
}

void CFat16::MarkFatDirty(uint32_t cluster) {
  const uint32_t first = fatBits_ == 12 ? (cluster + cluster / 2) / bytesPerSector_
                                        : cluster * (fatBits_ / 8) / bytesPerSector_;
  const uint32_t last = fatBits_ == 12 ? (cluster + cluster / 2 + 1) / bytesPerSector_ : first;
  for (uint32_t s = first; s <= last && s < fatSize_; ++s) {
    if (!fatSectorDirty_[s]) {
      fatSectorDirty_[s] = 1;
      dirtyFatSectors_.push_back(s);
    }
    if (s < dirtyLow_) dirtyLow_ = s;
    if (s > dirtyHigh_) dirtyHigh_ = s;
  }
}

uint32_t CFat16::EndOfChainMark() const {
  return fatBits_ == 12 ? 0xFFF : fatBits_ == 16 ? 0xFFFF : 0x0FFFFFFF;
}

bool CFat16::IsEndOfChain(uint32_t value) const {
  return value >= (fatBits_ == 12 ? 0xFF8u : fatBits_ == 16 ? 0xFFF8u : 0x0FFFFFF8u);
}

CFat16::FatTransaction::FatTransaction(CFat16* volume) : volume_(volume), mark_(volume->undo_.size()) {
  ++volume_->transactionDepth_;
}

CFat16::FatTransaction::~FatTransaction() {
  if (!committed_) volume_->RollbackTo(mark_);
  if (--volume_->transactionDepth_ == 0) {
    volume_->undo_.clear();
    volume_->undoFloor_ = 0;
  }
}

void CFat16::RollbackTo(size_t mark) {
  const int depth = transactionDepth_;
  transactionDepth_ = 0;  // restoring records nothing
  while (undo_.size() > std::max(mark, undoFloor_)) {
    const FatUndo u = undo_.back();
    undo_.pop_back();
    SetFatEntry(u.cluster, u.value);
  }
  transactionDepth_ = depth;
}

// ---- write-back ----

uint32_t CFat16::EntryIn(const uint8_t* base, uint32_t n) const {
  return WithDecoder(fatBits_, [&](auto entryAt) { return entryAt(base, n); });
}

uint32_t CFat16::EntryOnVolume(uint32_t n) const {
  return EntryIn(fatSectorDirty_[EntryOffset(n) / bytesPerSector_] ? fatDisk_.get() : fat_.get(), n);
}

bool CFat16::LinkWaits(uint32_t to) const { return IsValidCluster(to) && EntryOnVolume(to) == 0; }

uint32_t CFat16::LetsGo(uint32_t was, uint32_t now) const {
  return now != 0 && IsValidCluster(was) && EntryIn(fat_.get(), was) == 0 ? was : 0;
}

void CFat16::PutEntryIn(uint8_t* base, uint32_t n, uint32_t value) const {
  uint8_t* p = base + EntryOffset(n);
  switch (fatBits_) {
    case 12: {
      uint32_t w = p[0] | p[1] << 8;
      w = (n & 1) ? (w & 0x000F) | (value & 0xFFF) << 4 : (w & 0xF000) | (value & 0xFFF);
      p[0] = static_cast<uint8_t>(w);
      p[1] = static_cast<uint8_t>(w >> 8);
      break;
    }
    case 16:
      p[0] = static_cast<uint8_t>(value);
      p[1] = static_cast<uint8_t>(value >> 8);
      break;
    default:
      // The top four bits are reserved and keep what they held.
      Put32(p, (Le32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
      break;
  }
}

bool CFat16::WriteFatRun(uint32_t first, uint32_t count, const uint8_t* from) {
  for (uint32_t copy = 0; copy < numberOfFats_; ++copy) {
    if (!WriteSectors(firstFatSector_ + copy * fatSize_ + first, count, from + size_t{first} * bytesPerSector_,
                      count * bytesPerSector_))
      return false;
  }
  return true;
}

// The changed FAT sectors go out in runs of at most one transfer, each run to every copy before
// the next, in an order that keeps each copy sound at every write: a link is written only once
// the cluster it names is marked in use on the volume (its end mark, or its own link, written
// before or in the same transfer), and a cluster is freed only once no entry that stays in use
// links to it there. So a drive pulled at any write leaves lost clusters at most, whichever copy
// a driver reads. A run whose changes cannot all go together is written more than once.
int CFat16::Flush() {
  if (heldDeletes_) return WriteHeldDeletes();  // the held entries before the FAT
  if (deferredLinks_.empty()) return FlushFat(false);
  // First everything but the links that grow folders, with those entries as the volume holds
  // them; then the links.
  std::vector<std::pair<uint32_t, uint32_t>> links;
  const int depth = transactionDepth_;
  transactionDepth_ = 0;  // the links are the operation's own, not changes to take back
  for (uint32_t c : deferredLinks_) {
    if (!IsValidCluster(c) || !EntryReadable(c)) continue;
    const uint32_t now = FatEntry(c);
    const uint32_t disk = EntryOnVolume(c);
    if (now == disk) continue;
    links.emplace_back(c, now);
    // Counted as any change: a cluster new in this flush reads free on the volume until its link.
    SetFatEntry(c, disk);
  }
  transactionDepth_ = depth;
  // The links are not on the volume after the first round: what would take them back stays
  // above the floor the round sets.
  std::vector<FatUndo> linkUndo, kept;
  for (size_t i = undoFloor_; i < undo_.size(); ++i) {
    const bool link = std::any_of(links.begin(), links.end(), [&](const auto& l) { return l.first == undo_[i].cluster; });
    (link ? linkUndo : kept).push_back(undo_[i]);
  }
  undo_.resize(undoFloor_);
  undo_.insert(undo_.end(), kept.begin(), kept.end());
  const int first = FlushFat(false);
  undo_.insert(undo_.end(), linkUndo.begin(), linkUndo.end());
  transactionDepth_ = 0;
  for (const auto& [c, value] : links) SetFatEntry(c, value);
  transactionDepth_ = depth;
  if (!first) return 0;  // the links wait for the next flush
  deferredLinks_.clear();
  // The links are the change's visible step: once the first FAT holds them, it is on the volume.
  return FlushFat(true);
}

int CFat16::FlushFat(bool firstCopyDecides) {
  if (dirtyLow_ == UINT32_MAX) return 1;
  struct Change {
    uint32_t cluster;
    uint32_t to;
    uint32_t holds;  // a cluster freed here that this entry links to on the volume while it stays in use
    bool done;
  };
  struct Run {
    uint32_t first, count;
    std::vector<Change> changes;
    size_t left = 0;
  };
  std::vector<Run> runs;
  for (uint32_t s = dirtyLow_; s <= dirtyHigh_;) {
    if (!fatSectorDirty_[s]) {
      ++s;
      continue;
    }
    uint32_t e = s;
    while (e + 1 <= dirtyHigh_ && fatSectorDirty_[e + 1] && e + 1 - s < kMaxSectorsPerTransfer) ++e;
    runs.push_back({s, e - s + 1, {}, 0});
    s = e + 1;
  }
  // The entries each run changes: those that start in its sectors (a FAT12 entry across a
  // sector boundary marks both sectors, so both are in one run).
  const uint32_t entryBits = static_cast<uint32_t>(fatBits_);
  std::unordered_map<uint32_t, uint32_t> heldBy;  // freed cluster -> entries still linking to it
  const uint8_t* disk = fatDisk_.get();
  const uint8_t* mem = fat_.get();
  // Every changed entry of the runs, with its value on the volume and in memory; visit returns
  // false to stop.
  auto eachChange = [&](auto entryAt, auto&& visit) {
    for (Run& run : runs) {
      const uint64_t fromBit = uint64_t{run.first} * bytesPerSector_ * 8;
      const uint64_t toBit = uint64_t{run.first + run.count} * bytesPerSector_ * 8;
      uint32_t n = std::max<uint32_t>(static_cast<uint32_t>((fromBit + entryBits - 1) / entryBits), 2);
      for (; n <= LastCluster() && uint64_t{n} * entryBits < toBit; ++n) {
        const uint32_t was = entryAt(disk, n), now = entryAt(mem, n);
        if (was != now && !visit(run, n, was, now)) return false;
      }
    }
    return true;
  };
  // Most flushes (deletions, a chain that ends in the sectors it starts in, links to clusters
  // already in use) have no change that must wait for another: they go out as they are.
  // Otherwise each change is listed with what it waits for.
  size_t pending = 0;
  auto plan = [&](auto entryAt) {
    // The fast path's test is the rule itself (LinkWaits, LetsGo), as the ordered writes below keep it.
    const bool independent = eachChange(entryAt, [&](Run&, uint32_t, uint32_t was, uint32_t now) {
      return !LinkWaits(now) && LetsGo(was, now) == 0;
    });
    if (independent) return true;
    for (Run& run : runs) run.changes.reserve(size_t{run.count} * bytesPerSector_ * 8 / entryBits);
    eachChange(entryAt, [&](Run& run, uint32_t n, uint32_t was, uint32_t now) {
      Change c{n, now, LetsGo(was, now), false};
      if (c.holds != 0) ++heldBy[c.holds];
      run.changes.push_back(c);
      return true;
    });
    for (Run& run : runs) {
      run.left = run.changes.size();
      pending += run.left;
    }
    return false;
  };
  const bool asTheyAre = WithDecoder(fatBits_, plan);
  bool copiesBehind = false;
  if (asTheyAre && firstCopyDecides && numberOfFats_ > 1) {
    // The first copy, which other systems read, whole first; the other copies after it, which
    // a later flush finishes when they fail.
    for (const Run& run : runs)
      if (!WriteSectors(firstFatSector_ + run.first, run.count, fat_.get() + size_t{run.first} * bytesPerSector_,
                        run.count * bytesPerSector_))
        return 0;
    for (uint32_t copy = 1; copy < numberOfFats_ && !copiesBehind; ++copy)
      for (const Run& run : runs)
        if (!WriteSectors(firstFatSector_ + copy * fatSize_ + run.first, run.count,
                          fat_.get() + size_t{run.first} * bytesPerSector_, run.count * bytesPerSector_)) {
          copiesBehind = true;
          break;
        }
  } else if (asTheyAre) {
    for (const Run& run : runs)
      if (!WriteFatRun(run.first, run.count, fat_.get())) return 0;  // the sectors stay dirty for the next flush
  }
  auto canGo = [&](const Change& c) {
    if (c.to == 0) {
      if (heldBy.empty()) return true;
      const auto it = heldBy.find(c.cluster);
      return it == heldBy.end() || it->second == 0;
    }
    return !LinkWaits(c.to);
  };
  while (pending > 0) {
    bool progress = false;
    // The highest run first: a chain allocated upward ends there.
    for (size_t r = runs.size(); r-- > 0;) {
      Run& run = runs[r];
      if (run.left == 0) continue;
      bool any = false;
      for (bool more = true; more && run.left > 0;) {
        more = false;
        for (size_t i = run.changes.size(); i-- > 0;) {
          Change& c = run.changes[i];
          if (c.done || !canGo(c)) continue;
          PutEntryIn(fatDisk_.get(), c.cluster, c.to);
          if (c.holds != 0) --heldBy[c.holds];
          c.done = true;
          --run.left;
          --pending;
          any = more = true;
        }
      }
      if (!any) continue;
      if (!WriteFatRun(run.first, run.count, fatDisk_.get())) return 0;  // the sectors stay dirty for the next flush
      progress = true;
    }
    if (!progress) {
      // Only a FAT that was inconsistent in memory gets here: what it holds goes out as it is.
      for (Run& run : runs) {
        if (run.left == 0) continue;
        std::memcpy(fatDisk_.get() + size_t{run.first} * bytesPerSector_, fat_.get() + size_t{run.first} * bytesPerSector_,
                    size_t{run.count} * bytesPerSector_);
        if (!WriteFatRun(run.first, run.count, fatDisk_.get())) return 0;
        pending -= run.left;
        run.left = 0;
      }
    }
  }
  undoFloor_ = undo_.size();  // on the volume now: no longer undone
  if (copiesBehind) {
    // Dirty still, for the next flush to write the copies again; the first holds them already.
    for (uint32_t s : dirtyFatSectors_) std::memcpy(fatDisk_.get() + size_t{s} * bytesPerSector_, fat_.get() + size_t{s} * bytesPerSector_, bytesPerSector_);
    Note(kFsNoteFatCopyNotWritten);
    return 1;
  }
  for (uint32_t s : dirtyFatSectors_) fatSectorDirty_[s] = 0;
  dirtyFatSectors_.clear();
  dirtyLow_ = UINT32_MAX;
  dirtyHigh_ = 0;
  // FSInfo is a hint other systems check: a change on the volume stays done without it.
  if (!WriteFsInfo()) Note(kFsNoteHintNotWritten);
  return 1;
}

bool CFat16::WriteFsInfo() {
  if (!fsInfoValid_) return true;
  uint32_t free = 0;
  const int64_t kept = int64_t{fsInfoMountFree_} + freeDelta_;
  if (fatReadFailed_)
    free = 0xFFFFFFFF;  // not known: a part of the FAT could not be read
  else if (freeKnown_)
    free = freeClusters_;
  else if (fsInfoMountFree_ <= clusterCount_ && kept >= 0 && kept <= int64_t{clusterCount_})
    free = static_cast<uint32_t>(kept);
  else
    free = FreeCount();  // FSInfo held no count that can be kept
  const uint32_t next = freeSearchHint_ >= 2 && freeSearchHint_ < LastCluster() ? freeSearchHint_ + 1 : 2;
  if (fsInfoFree_ == free && fsInfoNext_ == next) return true;
  uint8_t info[512];
  const uint32_t lba = partitionStart_ + geometry_.fsInfoSector;
  if (!ReadSectors(lba, 1, info, sizeof info)) return false;
  if (Le32(info) != kFsInfoLead || Le32(info + 484) != kFsInfoStruct) {
    fsInfoValid_ = false;
    return true;
  }
  Put32(info + 488, free);
  Put32(info + 492, next);
  if (!WriteSectors(lba, 1, info, sizeof info)) return false;
  fsInfoFree_ = free;
  fsInfoNext_ = next;
  return true;
}

// ---- cluster operations ----

uint32_t CFat16::ClusterToSector(uint32_t cluster) {
  if (cluster < 2) return rootDirSector_;
  return dataStartSector_ + (cluster - 2) * sectorsPerCluster_;
}

uint32_t CFat16::GetRootDirSectors() { return dataStartSector_ - rootDirSector_; }

bool CFat16::GetClusterChain(uint32_t first, std::vector<uint32_t>& chain, uint64_t /*size*/) {
  if (first == 0 && fatBits_ != 32) {
    chain.push_back(0);  // the fixed root region
    return true;
  }
  uint32_t c = first == 0 ? rootCluster_ : first;
  if (!IsValidCluster(c)) {
    SetStatus(kFsStatusCorrupt);
    return false;
  }
  const size_t start = chain.size();
  for (;;) {
    chain.push_back(c);
    if (chain.size() - start > clusterCount_) {  // longer than the volume: a loop
      SetStatus(kFsStatusCorrupt);
      return false;
    }
    const uint32_t next = FatEntry(c);
    if (IsEndOfChain(next)) return true;
    if (!IsValidCluster(next)) {  // free, reserved, bad or out of range: never followed
      SetStatus(kFsStatusCorrupt);
      return false;
    }
    c = next;
  }
}

bool CFat16::EntryReadable(uint32_t n) {
  const size_t at = EntryOffset(n);
  const size_t last = at + (fatBits_ == 32 ? 3 : 1);
  EnsureFatPiece(at);
  EnsureFatPiece(last);
  return fatPieces_[at / kFatPieceBytes] == FatPiece::kLoaded && fatPieces_[last / kFatPieceBytes] == FatPiece::kLoaded;
}

bool CFat16::ChainReadable(uint32_t first) {
  uint32_t c = first;
  for (uint32_t steps = 0; IsValidCluster(c) && steps <= clusterCount_; ++steps) {
    if (!EntryReadable(c)) return false;
    const uint32_t next = FatEntry(c);
    if (next == 0 || IsEndOfChain(next)) return true;
    c = next;
  }
  return true;  // a broken or looping chain: freed as far as it goes, as before
}

bool CFat16::ChainLength(uint32_t first, uint32_t* length) {
  *length = 0;
  uint32_t c = first;
  while (IsValidCluster(c)) {
    if (++*length > clusterCount_) return false;
    const uint32_t next = FatEntry(c);
    if (IsEndOfChain(next)) return true;
    c = next;
  }
  return false;
}

bool CFat16::AllocCluster(uint32_t previous, uint32_t listOnly, uint32_t* cluster) {
  *cluster = 0;
  if (freeKnown_ && freeClusters_ == 0) return false;
  if (previous != 0 && !IsValidCluster(previous)) return false;
  uint32_t found = 0;
  const uint32_t last = LastCluster();
  const uint32_t from = freeSearchHint_ >= 2 ? freeSearchHint_ + 1 : 2;
  for (uint32_t c = from; c <= last; ++c) {
    if (FatEntry(c) == 0) {
      found = c;
      break;
    }
  }
  if (found == 0) {
    for (uint32_t c = 2; c < from && c <= last; ++c) {
      if (FatEntry(c) == 0) {
        found = c;
        break;
      }
    }
  }
  if (found == 0) {
    FreeCount();  // the scan read every piece: the next call on a full volume returns at once
    return false;
  }
  SetFatEntry(found, EndOfChainMark());
  if (previous != 0) SetFatEntry(previous, found);
  // A folder that grows: the link goes last (see Flush).
  if (previous != 0 && listOnly == 0) deferredLinks_.push_back(previous);
  freeSearchHint_ = found;
  *cluster = found;
  return true;
}

int CFat16::FreeClusterChain(uint32_t first) {
  BumpFolderEpoch(FolderKeyOf(first));  // the chain may have been a directory some table still holds
  return FreeFileChain(first);
}

int CFat16::FreeFileChain(uint32_t first) {
  if (!IsValidCluster(first)) return 0;
  uint32_t c = first;
  // Freed entries read 0, so a loop ends where it comes back.
  while (IsValidCluster(c)) {
    const uint32_t next = FatEntry(c);
    // Where the FAT could not be read the chain is not known: it cannot be freed whole.
    if (fatReadFailed_ && !EntryReadable(c)) return 0;
    if (next == 0) break;
    SetFatEntry(c, 0);
    if (IsEndOfChain(next)) break;
    c = next;
  }
  return 1;
}

uint32_t CFat16::GetFreeClusterCount() { return FreeCount(); }

uint32_t CFat16::GetLastUsedCluster() {
  LoadWholeFat();
  const uint32_t last = LastCluster();
  if (fatBits_ == 16) {
    const uint8_t* p = fat_.get();
    for (uint32_t c = last; c >= 2; --c)
      if (p[c * 2] | p[c * 2 + 1]) return c;
    return 0;
  }
  if (fatBits_ == 32) {
    const uint8_t* p = fat_.get();
    for (uint32_t c = last; c >= 2; --c)
      if ((p[size_t{c} * 4] | p[size_t{c} * 4 + 1] | p[size_t{c} * 4 + 2] | (p[size_t{c} * 4 + 3] & 0x0F)) != 0) return c;
    return 0;
  }
  for (uint32_t c = last; c >= 2; --c)
    if (FatEntry(c) != 0) return c;
  return 0;
}

uint32_t CFat16::CountFreeEntries() const {
  // One loop per width, so the compiler counts many entries at a time.
  const uint32_t last = LastCluster();
  const uint8_t* p = fat_.get();
  return WithDecoder(fatBits_, [&](auto entryAt) {
    uint32_t free = 0;
    for (uint32_t c = 2; c <= last; ++c) free += entryAt(p, c) == 0;
    return free;
  });
}

int CFat16::GetDiskFreeSpace(uint32_t* sectorsPerCluster, uint32_t* bytesPerSector, uint32_t* freeClusters,
                             uint32_t* totalClusters) {
  if (sectorsPerCluster) *sectorsPerCluster = sectorsPerCluster_;
  if (bytesPerSector) *bytesPerSector = bytesPerSector_;
  const uint32_t free = FreeCount();
  if (freeClusters) *freeClusters = free;
  if (totalClusters) *totalClusters = clusterCount_;
  return fatReadFailed_ ? 0 : 1;  // a count over a FAT not all read is no count
}

uint32_t CFat16::GetUsedEndSector() {
  // The end (exclusive) of the last used cluster; the system area when no cluster is used.
  const uint32_t last = GetLastUsedCluster();
  if (last < 2) return dataStartSector_;
  return dataStartSector_ + (last - 1) * sectorsPerCluster_;
}

int CFat16::GetFileSystemName(char16_t* buffer, uint32_t size) {
  const std::u16string name = AnsiToUtf16(std::string(reinterpret_cast<const char*>(volumeBoot_ + 54), 8));
  if (buffer == nullptr || name.size() >= size) return 0;
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  return 1;
}

int CFat32::GetFileSystemName(char16_t* buffer, uint32_t size) {
  const std::u16string name = AnsiToUtf16(std::string(reinterpret_cast<const char*>(volumeBoot_ + 82), 8));
  if (buffer == nullptr || name.size() >= size) return 0;
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  return 1;
}

bool CFat16::WriteBootLabel(const uint8_t* field11) {
  const uint32_t offset = fatBits_ == 32 ? 71 : 43;
  const uint32_t signatureOffset = fatBits_ == 32 ? 66 : 38;
  std::vector<uint32_t> lbas{partitionStart_};
  if (fatBits_ == 32 && geometry_.backupBootSector != 0 && geometry_.backupBootSector < geometry_.reservedSectors)
    lbas.push_back(partitionStart_ + geometry_.backupBootSector);
  for (uint32_t lba : lbas) {
    uint8_t boot[512];
    if (!ReadSectors(lba, 1, boot, sizeof boot)) return false;
    // Only an extended BPB (signature 0x29) carries the label field.
    if (boot[signatureOffset] != 0x29) continue;
    std::memcpy(boot + offset, field11, 11);
    if (!WriteSectors(lba, 1, boot, sizeof boot)) return false;
    if (lba == partitionStart_) std::memcpy(volumeBoot_, boot, 512);
  }
  return true;
}

}  // namespace kestrum
