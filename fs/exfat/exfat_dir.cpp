/*
 * Holds one exFAT directory in memory as raw 32-byte entries and edits it there until a flush
 * writes it back. Load reads the clusters, and Parse turns the complete entry sets into items,
 * indexed by name. An item refers to its set by entry number, so its getters and setters work on
 * the table's buffer; after setters, UpdateSetChecksum has to follow. AddItem, DeleteItem and
 * SetVolumeLabel change the buffer and note what must be written. Flush writes new clusters, then
 * changes, then removals. Load discards all items and unsaved changes, so item pointers end there.
 */
#include "fs/exfat/exfat_dir.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "fs/exfat/exfat_format.h"

namespace kestrum::exfat {
namespace {

// The largest folder exFAT allows, 256 MiB. Load checks it for folders other than the root, and
// AppendCluster checks it before growing any folder.
constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;

// An incOff of -1 means the field has no 10 ms part, as with the last access time. The UTC offset
// is not looked at, so the result is the civil time as stored.
uint64_t StoredTime(const uint8_t* file, unsigned tsOff, int incOff) {
  const uint8_t inc = incOff >= 0 ? file[incOff] : 0;
  return CivilToFileTime(UnpackTime(Get32(file + tsOff), inc));
}

int64_t StoredUnix(const uint8_t* file, unsigned tsOff, int incOff, unsigned utcOff) {
  const uint8_t inc = incOff >= 0 ? file[incOff] : 0;
  const CivilTime t = UnpackTime(Get32(file + tsOff), inc);
  const uint8_t off = file[utcOff];
  if (off & 0x80) {
    // Bit 7 marks the offset as recorded, and the low 7 bits are a signed count of quarter hours.
    // 0x84 gives 4, or 3600 seconds. 0xFC shifts to 0xF8, which is -8, and back to -4, or -3600
    // seconds.
    const int steps = int8_t(uint8_t(off << 1)) >> 1;  // sign-extend 7 bits
    return CivilToUnix(t, long(steps) * 15 * 60);
  }
  // No offset recorded: the time is local.
  int64_t guess = CivilToUnix(t, 0);
  long local = 0;
  // The zone's offset depends on the moment, and the moment on the offset. So the civil time is
  // first read as UTC to look an offset up, then converted again with that offset.
  LocalCivilTime(guess, 0, &local);
  return CivilToUnix(t, local);
}

// The local time and the offset it was made with are stored together, since StoredUnix needs both
// to get the same moment back.
void StoreTime(uint8_t* file, unsigned tsOff, int incOff, unsigned utcOff, int64_t unixSeconds, long nanos) {
  long offset = 0;
  const CivilTime t = LocalCivilTime(unixSeconds, nanos, &offset);
  const PackedTime p = PackTime(t);
  Put32(file + tsOff, p.timestamp);
  if (incOff >= 0) file[incOff] = p.increment10ms;
  file[utcOff] = UtcOffsetByte(offset);
}

}  // namespace

// ---- items -------------------------------------------------------------------------------

uint8_t* CFdtItemEx::FileEntry() const { return table_->Entry(entry_); }
// The stream entry comes directly after the file entry; Parse checks this before it makes an item.
uint8_t* CFdtItemEx::StreamEntry() const { return table_->Entry(entry_ + 1); }

bool CFdtItemEx::checksumOk() const {
  // The verdict is worked out once and kept. It has to describe the set before any change, because
  // UpdateSetChecksum asks for it after the setters have run, when the stored sum no longer fits
  // even a good set. The setters call BeforeChange before they touch a byte.
  if (checksum_ == kSumUnknown)
    checksum_ = ExFatSetChecksum(FileEntry(), count_) == Get16(FileEntry() + kFileSetChecksum) ? kSumGood : kSumBad;
  return checksum_ == kSumGood;
}

uint8_t CFdtItemEx::GetAttributes() const { return FileEntry()[kFileAttributes]; }
// Like the other setters, this leaves the stored checksum behind; UpdateSetChecksum computes it
// again and marks the sectors for writing.
void CFdtItemEx::SetAttributes(uint8_t attributes) {
  BeforeChange();
  FileEntry()[kFileAttributes] = attributes;
}
uint32_t CFdtItemEx::GetFirstCluster() const { return Get32(StreamEntry() + kStreamFirstCluster); }
void CFdtItemEx::SetFirstCluster(uint32_t cluster) {
  BeforeChange();
  Put32(StreamEntry() + kStreamFirstCluster, cluster);
}
uint8_t CFdtItemEx::GetFlags() const { return StreamEntry()[kStreamFlags]; }
void CFdtItemEx::SetFlags(uint8_t flags) {
  BeforeChange();
  StreamEntry()[kStreamFlags] = flags;
}
bool CFdtItemEx::NoFatChain() const { return (GetFlags() & kFlagNoFatChain) != 0; }
void CFdtItemEx::SetNoFatChain(bool on) {
  // Only this one bit changes; the other flags are kept.
  SetFlags(uint8_t(on ? (GetFlags() | kFlagNoFatChain) : (GetFlags() & ~kFlagNoFatChain)));
}
uint64_t CFdtItemEx::DataLength() const { return Get64(StreamEntry() + kStreamDataLength); }
uint64_t CFdtItemEx::ValidDataLength() const { return Get64(StreamEntry() + kStreamValidDataLength); }
void CFdtItemEx::SetFileSize(uint64_t size) { SetSizes(size, size); }
// validLength is the part of dataLength that holds written data; exFAT reads the rest as zeros. It
// must not exceed dataLength, which is not checked here.
void CFdtItemEx::SetSizes(uint64_t validLength, uint64_t dataLength) {
  BeforeChange();
  Put64(StreamEntry() + kStreamValidDataLength, validLength);
  Put64(StreamEntry() + kStreamDataLength, dataLength);
}

uint64_t CFdtItemEx::GetCreationTime() const {
  return StoredTime(FileEntry(), kFileCreateTimestamp, kFileCreate10ms);
}
uint64_t CFdtItemEx::GetLastAccessTime() const {
  return StoredTime(FileEntry(), kFileLastAccessedTimestamp, -1);
}
uint64_t CFdtItemEx::GetLastWriteTime() const {
  return StoredTime(FileEntry(), kFileLastModifiedTimestamp, kFileLastModified10ms);
}
int64_t CFdtItemEx::CreationUnix() const {
  return StoredUnix(FileEntry(), kFileCreateTimestamp, kFileCreate10ms, kFileCreateUtcOffset);
}
int64_t CFdtItemEx::LastWriteUnix() const {
  return StoredUnix(FileEntry(), kFileLastModifiedTimestamp, kFileLastModified10ms, kFileLastModifiedUtcOffset);
}
int64_t CFdtItemEx::LastAccessUnix() const {
  return StoredUnix(FileEntry(), kFileLastAccessedTimestamp, -1, kFileLastAccessedUtcOffset);
}

void CFdtItemEx::SetTimesUnix(int64_t creation, int64_t lastWrite, int64_t lastAccess) {
  BeforeChange();
  uint8_t* f = FileEntry();
  StoreTime(f, kFileCreateTimestamp, kFileCreate10ms, kFileCreateUtcOffset, creation, 0);
  StoreTime(f, kFileLastModifiedTimestamp, kFileLastModified10ms, kFileLastModifiedUtcOffset, lastWrite, 0);
  StoreTime(f, kFileLastAccessedTimestamp, -1, kFileLastAccessedUtcOffset, lastAccess, 0);
}

void CFdtItemEx::CopyEntryInfo(const CFdtItemEx& other) {
  BeforeChange();
  // The first 4 bytes are left out: type, secondary count and checksum belong to this set, whose
  // name may take a different number of entries than the other's.
  std::memcpy(FileEntry() + 4, other.FileEntry() + 4, kEntryInfoBytes);
}
void CFdtItemEx::GetEntryInfo(uint8_t* out) const { std::memcpy(out, FileEntry() + 4, kEntryInfoBytes); }
void CFdtItemEx::SetEntryInfo(const uint8_t* info) {
  BeforeChange();
  std::memcpy(FileEntry() + 4, info, kEntryInfoBytes);
}

// ---- building sets ------------------------------------------------------------------------

std::vector<uint8_t> MakeEntrySet(std::u16string_view name, bool isFile, const SetContent& content,
                                  const UpcaseTable& upcase) {
  // An invalid name gives an empty result. exFAT names have at most 255 units, so the length fits
  // its one-byte field and 17 name entries are enough.
  if (!IsValidExFatName(name)) return {};
  // Rounded up: 16 units need 2 name entries, so the set has 4 entries or 128 bytes. Its secondary
  // count, which leaves out the file entry, is 3.
  const uint32_t nameEntries = uint32_t((name.size() + kNameCharsPerEntry - 1) / kNameCharsPerEntry);
  std::vector<uint8_t> set(size_t(nameEntries + 2) * kEntrySize, 0);
  uint8_t* file = set.data();
  file[0] = kTypeFile;
  file[kFileSecondaryCount] = uint8_t(nameEntries + 1);
  file[kFileAttributes] = isFile ? 0 : kAttrDirectory;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  StoreTime(file, kFileCreateTimestamp, kFileCreate10ms, kFileCreateUtcOffset, now.tv_sec, now.tv_nsec);
  StoreTime(file, kFileLastModifiedTimestamp, kFileLastModified10ms, kFileLastModifiedUtcOffset, now.tv_sec,
            now.tv_nsec);
  StoreTime(file, kFileLastAccessedTimestamp, -1, kFileLastAccessedUtcOffset, now.tv_sec, now.tv_nsec);

  uint8_t* stream = set.data() + kEntrySize;
  stream[0] = kTypeStream;
  stream[kStreamFlags] = content.flags;
  stream[kStreamNameLength] = uint8_t(name.size());
  // Taken through the up-case table, so names that differ only in case get the same hash.
  Put16(stream + kStreamNameHash, ExFatNameHash(name, upcase));
  Put64(stream + kStreamValidDataLength, content.validLength);
  Put32(stream + kStreamFirstCluster, content.firstCluster);
  Put64(stream + kStreamDataLength, content.dataLength);

  for (uint32_t k = 0; k < nameEntries; ++k) {
    uint8_t* e = set.data() + size_t(k + 2) * kEntrySize;
    e[0] = kTypeFileName;
    for (uint32_t i = 0; i < kNameCharsPerEntry; ++i) {
      const size_t at = size_t(k) * kNameCharsPerEntry + i;
      // Units past the end of the name are written as 0 and fill up the last entry.
      Put16(e + 2 + 2 * i, at < name.size() ? uint16_t(name[at]) : 0);
    }
  }
  // Has to come last, as the sum covers all the entries filled in above.
  Put16(file + kFileSetChecksum, ExFatSetChecksum(set.data(), nameEntries + 2));
  return set;
}

// ---- loading ------------------------------------------------------------------------------

bool CFdtTableEx::Load(const DirLocation& where) {
  // Whatever the table held goes, changes not yet flushed included, so a caller who wants them
  // must flush first. Pointers to items, deleted ones too, end here.
  items_.clear();
  graveyard_.clear();
  byName_.Clear();
  dirtySectors_.clear();
  endMarks_.clear();
  newClusters_ = 0;
  end_ = firstFree_ = 0;
  runHint_.fill(0);
  clusters_.clear();
  data_.clear();
  appended_.clear();
  layoutChanged_ = false;
  where_ = where;
  const uint32_t first = where.root ? volume_.rootCluster() : where.firstCluster;
  if (!where.root && where.dataLength > kMaxDirectoryBytes) return false;
  // The root's length and layout are recorded nowhere, so its chain is followed through the FAT to
  // its end. Any other folder is read as its location says, either as one run or along its chain.
  if (!volume_.GetClusterChain(first, !where.root && where.contiguous, where.root ? 0 : where.dataLength,
                               !where.root, &clusters_))
    return false;
  if (clusters_.empty()) return false;
  if (!ReadClusters()) return false;
  Parse();
  return true;
}

// A copy to try additions on, unflushed changes included. With planOnly_ set, AddItem and
// AppendCluster count the clusters they would need in plannedClusters_ and allocate none. The
// bytes are parsed again because an item is tied to its own table and cannot be shared.
std::unique_ptr<CFdtTableEx> CFdtTableEx::PlanOf(const CFdtTableEx& folder) {
  auto plan = std::make_unique<CFdtTableEx>(folder.volume_);
  plan->planOnly_ = true;
  plan->where_ = folder.where_;
  plan->clusters_ = folder.clusters_;
  plan->data_ = folder.data_;
  plan->sectorDirty_.assign(plan->data_.size() / plan->volume_.bytesPerSector(), Dirt::kNone);
  plan->clusterNew_.assign(plan->clusters_.size(), false);
  plan->Parse();
  return plan;
}

std::unique_ptr<CFdtTableEx> CFdtTableEx::PlanNewFolder(ExFatVolume& volume) {
  auto plan = std::make_unique<CFdtTableEx>(volume);
  plan->planOnly_ = true;
  // The plan begins as one zeroed cluster, which Parse reads as a directory that ends at entry 0.
  // Cluster number 0 is a filler, as nothing is allocated, and this first cluster is not counted
  // in plannedClusters_.
  plan->where_ = DirLocation{false, 0, true, volume.bytesPerCluster()};
  plan->clusters_.push_back(0);
  plan->data_.assign(volume.bytesPerCluster(), 0);
  plan->sectorDirty_.assign(plan->data_.size() / volume.bytesPerSector(), Dirt::kNone);
  plan->clusterNew_.assign(1, false);
  plan->Parse();
  return plan;
}

bool CFdtTableEx::ReadClusters() {
  const uint32_t bpc = volume_.bytesPerCluster();
  const uint32_t spc = volume_.sectorsPerCluster();
  data_.assign(clusters_.size() * size_t(bpc), 0);
  // Consecutive clusters are read in one transfer.
  for (size_t i = 0; i < clusters_.size();) {
    // One transfer takes at most 64 clusters. The chain 10, 11, 12, 20 needs two: three clusters
    // from 10 on, then one.
    size_t j = i + 1;
    while (j < clusters_.size() && clusters_[j] == clusters_[j - 1] + 1 && j - i < 64) ++j;
    if (!volume_.ReadSectors(volume_.ClusterToSector(clusters_[i]), uint32_t((j - i) * spc),
                             data_.data() + i * bpc))
      return false;
    i = j;
  }
  sectorDirty_.assign(data_.size() / volume_.bytesPerSector(), Dirt::kNone);
  clusterNew_.assign(clusters_.size(), false);
  return true;
}

// Builds the items from the buffer in one pass and sets end_ and firstFree_. Only a complete set
// becomes an item. After anything else the scan moves on by a single entry, so a damaged set does
// not hide the good ones behind it.
void CFdtTableEx::Parse() {
  const uint32_t total = entryCount();
  uint32_t g = 0;
  end_ = total;
  firstFree_ = total;
  while (g < total) {
    const uint8_t* e = Entry(g);
    if (e[0] == kTypeEndOfDirectory) {
      end_ = g;
      break;
    }
    if (!(e[0] & kTypeInUse) && g < firstFree_) firstFree_ = g;
    if (e[0] != kTypeFile) {
      ++g;
      continue;
    }
    const uint32_t secondaries = e[kFileSecondaryCount];
    // A set needs a stream entry and at least one name entry, hence 2 secondaries, and has to end
    // inside the buffer. With 128 entries in all, a file entry at 126 with 2 secondaries would
    // reach entry 128 and is passed over.
    if (secondaries < 2 || secondaries > kMaxSecondaryCount || g + secondaries >= total) {
      ++g;
      continue;
    }
    const uint8_t* stream = Entry(g + 1);
    const uint32_t nameLength = stream[kStreamNameLength];
    const uint32_t nameEntries = (nameLength + kNameCharsPerEntry - 1) / kNameCharsPerEntry;
    // One of the secondaries is the stream entry, which leaves secondaries - 1 for the name.
    bool ok = stream[0] == kTypeStream && nameLength > 0 && nameEntries <= secondaries - 1;
    for (uint32_t k = 0; ok && k < nameEntries; ++k) ok = Entry(g + 2 + k)[0] == kTypeFileName;
    // Further secondaries (vendor extensions) belong to the set when they are in use.
    for (uint32_t k = 2 + nameEntries; ok && k <= secondaries; ++k)
      ok = (Entry(g + k)[0] & (kTypeInUse | kTypeSecondary)) == (kTypeInUse | kTypeSecondary);
    if (!ok) {
      ++g;
      continue;
    }
    std::u16string name;
    name.reserve(nameLength);
    for (uint32_t i = 0; i < nameLength; ++i)
      name.push_back(char16_t(Get16(Entry(g + 2 + i / kNameCharsPerEntry) + 2 + 2 * (i % kNameCharsPerEntry))));
    // A set another writer hashed differently is checked against the hash of its name, so that
    // it is still found.
    const NameKeys keys = ExFatNameKeys(name, volume_.upcase());
    AddToIndex(std::make_unique<CFdtItemEx>(this, g, secondaries + 1, std::move(name), false), keys);
    g += secondaries + 1;
  }
  // Entries from the end on are free as well, so the first free one cannot lie beyond it.
  if (firstFree_ > end_) firstFree_ = end_;
}

void CFdtTableEx::AddToIndex(std::unique_ptr<CFdtItemEx> item, NameKeys keys) {
  // The slot lets DeleteItem take the item out of items_ without a search, and the key lets it
  // find the item in byName_. The index holds a bare pointer; items_ owns the object.
  item->slot_ = items_.size();
  item->key_ = keys.key;
  item->nameHash_ = keys.hash;
  byName_.Insert(keys.key, item.get());
  items_.push_back(std::move(item));
}

void CFdtTableEx::NoteWritten(uint32_t first, uint32_t count) {
  // Raises end_ but never lowers it: a set that ends before entry 40 moves an end of 36 to 40, and
  // one inside the used part changes nothing.
  if (first + count > end_) end_ = std::min(first + count, entryCount());
}

bool CFdtTableEx::OpenPath(std::u16string_view path) {
  DirLocation where;  // root
  if (!Load(where)) return false;
  size_t pos = 0;
  while (pos < path.size()) {
    // Leading, doubled and trailing backslashes are skipped, so an empty path leaves the root
    // loaded.
    if (path[pos] == u'\\') {
      ++pos;
      continue;
    }
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    CFdtItemEx* item = FindItem(path.substr(pos, end - pos));
    if (item == nullptr || !item->IsDirectory() || item->GetFirstCluster() == 0) return false;
    // The location is copied out before Load, which frees the item it comes from.
    DirLocation sub;
    sub.root = false;
    sub.firstCluster = item->GetFirstCluster();
    sub.contiguous = item->NoFatChain();
    sub.dataLength = item->DataLength();
    if (!Load(sub)) return false;
    pos = end;
  }
  return true;
}

CFdtItemEx* CFdtTableEx::FindItem(std::u16string_view rawName) const {
  // A name is looked up as AddItem stores it: without the blanks around it. A set another
  // system stored with blanks is still found by its exact name.
  if (CFdtItemEx* exact = FindExact(rawName)) return exact;
  // The second lookup is made only if trimming really changes the name.
  size_t b = 0, e = rawName.size();
  while (b < e && rawName[b] == u' ') ++b;
  while (e > b && rawName[e - 1] == u' ') --e;
  return b != 0 || e != rawName.size() ? FindExact(rawName.substr(b, e - b)) : nullptr;
}

CFdtItemEx* CFdtTableEx::FindExact(std::u16string_view name) const {
  if (name.empty()) return nullptr;
  const NameKeys keys = ExFatNameKeys(name, volume_.upcase());
  CFdtItemEx* found = nullptr;
  // The first set of that name in the directory's order, as a scan would find it.
  byName_.ForEach(keys.key, [&](CFdtItemEx* item) {
    // The key only narrows the search, and different names can share a hash, so the comparison of
    // the names decides.
    if (item->nameHash_ == keys.hash && volume_.upcase().NamesEqual(item->name(), name) &&
        (found == nullptr || item->entryIndex() < found->entryIndex()))
      found = item;
  });
  return found;
}

// ---- changing -----------------------------------------------------------------------------

void CFdtTableEx::MarkEntriesDirty(uint32_t first, uint32_t count, Dirt dirt) {
  const uint32_t bps = volume_.bytesPerSector();
  for (uint64_t byte = uint64_t(first) * 32; byte < uint64_t(first + count) * 32; byte += 32) {
    const size_t s = size_t(byte / bps);
    // A sector joins the list when it turns from clean to dirty. Until it is written its grade can
    // only rise, so a later mark of a lower grade does not weaken an earlier one.
    if (sectorDirty_[s] == Dirt::kNone) dirtySectors_.push_back(uint32_t(s));
    if (dirt > sectorDirty_[s]) sectorDirty_[s] = dirt;
  }
}

// index is an entry number; the whole sector around it is read from the volume, not from data_.
// With 512-byte sectors and 4096-byte clusters, entry 150 is byte 4800, which lies in cluster 1,
// sector 1 of the folder.
bool CFdtTableEx::ReadSectorOf(uint32_t index, uint8_t* sector) {
  const uint32_t bps = volume_.bytesPerSector();
  const uint64_t byte = uint64_t(index) * 32;
  const size_t cluster = size_t(byte / volume_.bytesPerCluster());
  if (cluster >= clusters_.size()) return false;
  const uint32_t inCluster = uint32_t(byte % volume_.bytesPerCluster() / bps);
  return volume_.ReadSectors(volume_.ClusterToSector(clusters_[cluster]) + inCluster, 1, sector);
}

// Puts one set over the volume's present sectors, so that other changes waiting in data_ for the
// same sectors stay unwritten. The dirty marks are not touched. A set that crosses a cluster
// border takes one write for each cluster.
bool CFdtTableEx::WriteSetOnly(const CFdtItemEx* item) {
  const uint32_t bps = volume_.bytesPerSector();
  const uint32_t perSector = bps / 32;
  const uint32_t perCluster = entriesPerCluster();
  const uint32_t first = item->entryIndex();
  const uint32_t count = item->entryCount();
  for (uint32_t from = first; from < first + count;) {
    const uint32_t to = std::min(first + count, (from / perCluster + 1) * perCluster);  // within one cluster
    const uint32_t s0 = from / perSector, s1 = (to - 1) / perSector;
    std::vector<uint8_t> sectors(size_t(s1 - s0 + 1) * bps);
    for (uint32_t s = s0; s <= s1; ++s)
      if (!ReadSectorOf(s * perSector, sectors.data() + size_t(s - s0) * bps)) return false;
    // With 16 entries to a sector, a set at entries 30 to 33 needs sectors 1 and 2, and entry 30
    // lands at place 14 of the buffer.
    for (uint32_t g = from; g < to; ++g) std::memcpy(sectors.data() + size_t(g - s0 * perSector) * 32, Entry(g), 32);
    const uint32_t lba = volume_.ClusterToSector(clusters_[from / perCluster]) + s0 % (perCluster / perSector);
    if (!volume_.WriteSectors(lba, s1 - s0 + 1, sectors.data())) return false;
    from = to;
  }
  return true;
}

bool CFdtTableEx::WriteSectorOf(uint32_t index, const uint8_t* sector) {
  const uint32_t bps = volume_.bytesPerSector();
  const uint64_t byte = uint64_t(index) * 32;
  const size_t cluster = size_t(byte / volume_.bytesPerCluster());
  if (cluster >= clusters_.size()) return false;
  const uint32_t inCluster = uint32_t(byte % volume_.bytesPerCluster() / bps);
  return volume_.WriteSectors(volume_.ClusterToSector(clusters_[cluster]) + inCluster, 1, sector);
}

bool CFdtTableEx::AppendCluster() {
  const uint32_t bpc = volume_.bytesPerCluster();
  if (uint64_t(data_.size()) + bpc > kMaxDirectoryBytes) return false;
  const uint32_t last = clusters_.back();
  uint32_t c = 0;
  // A folder stored as one run does not rely on FAT links, which works only while its clusters are
  // consecutive. A run of 20 to 22 first tries to claim 23; if that fails, 20, 21 and 22 are
  // linked in the FAT before a cluster from elsewhere is added.
  const bool run = !where_.root && where_.contiguous;
  if (planOnly_) {
    ++plannedClusters_;  // counted, not allocated
  } else if (run && volume_.ClaimCluster(last + 1)) {
    c = last + 1;  // the run stays a run
  } else {
    if (run) {
      // The run cannot go on in place: it becomes a FAT chain first.
      for (size_t i = 0; i + 1 < clusters_.size(); ++i)
        if (!volume_.SetFatEntry(clusters_[i], clusters_[i + 1])) return false;
      if (!volume_.SetFatEntry(last, kFatEnd)) return false;
    }
    if (!volume_.AllocCluster(last, &c)) return false;
    // The link makes the cluster part of the directory: it goes after everything else.
    volume_.DeferLink(last);
    if (run) where_.contiguous = false;
  }
  clusters_.push_back(c);
  appended_.push_back(c);
  data_.resize(data_.size() + bpc, 0);
  // A new cluster is written whole by FlushNewClusters, not sector by sector.
  sectorDirty_.resize(data_.size() / volume_.bytesPerSector(), Dirt::kNone);
  clusterNew_.push_back(true);
  ++newClusters_;
  where_.dataLength = data_.size();
  // The length, and perhaps the layout, in where_ now differ from the folder's own entry set. That
  // set lies in the parent folder and is not updated here.
  layoutChanged_ = true;
  return true;
}

// Returns the first of count free entries in a row, or -1 if the folder cannot grow. Deleted
// entries and end markers count alike, as both lack the in-use bit. Nothing is reserved: the
// caller has to fill the entries before the next search.
int64_t CFdtTableEx::FindFreeRun(uint32_t count) {
  const uint32_t perCluster = entriesPerCluster();
  // A set that fits a cluster stays inside one, so that one write carries it; a longer one
  // starts a cluster and takes the following ones whole.
  const bool fits = count <= perCluster;
  const uint32_t total = entryCount();
  uint32_t runStart = 0, runLength = 0;
  bool sawFree = false;
  // Every entry below firstFree_ is in use, so a run cannot start there, nor, for this length,
  // below its hint. A longer set is never placed among others: clusters of its own are written
  // whole, with it, before they are linked.
  uint32_t& hint = runHint_[std::min<size_t>(count, runHint_.size() - 1)];
  // Rounding down to a cluster start lets free entries just before the hint count too. With 10 and
  // 11 free and 12 to 14 deleted later, the hint is at most 12, and a run of 5 is still found at
  // 10.
  const uint32_t from = std::max(firstFree_, hint) / perCluster * perCluster;
  const bool fromFirstFree = from <= firstFree_;  // whether the scan can tell where the first free entry is
  for (uint32_t g = fits ? std::min(from, total) : total; g < total; ++g) {
    // Counting starts again at each cluster border: with 128 entries to a cluster, free entries
    // 126 to 129 do not make a run of 4.
    if (g % perCluster == 0) runLength = 0;
    const uint8_t type = data_[size_t(g) * 32];
    // The first free entry met becomes the new lower bound, but only if the scan began at or
    // before the old one; otherwise free entries could lie in the part it skipped.
    if (fromFirstFree && !sawFree && !(type & kTypeInUse)) {
      firstFree_ = g;
      sawFree = true;
    }
    if (type & kTypeInUse) {
      runLength = 0;
      continue;
    }
    if (runLength == 0) runStart = g;
    if (++runLength == count) {
      hint = runStart;
      return runStart;
    }
  }
  if (!sawFree && fits && fromFirstFree) firstFree_ = total;
  // The present clusters have no place for this length, so the next search for it begins with the
  // new ones. DeleteItem lowers the hint again when entries come free.
  hint = total;
  // The set goes into new clusters of its own.
  const uint32_t start = total;
  while (entryCount() - start < count)
    if (!AppendCluster()) return -1;
  return start;
}

CFdtItemEx* CFdtTableEx::AddItem(std::u16string_view rawName, bool isFile, const SetContent* content) {
  // Blanks around a name are not part of it.
  size_t b = 0, e = rawName.size();
  while (b < e && rawName[b] == u' ') ++b;
  while (e > b && rawName[e - 1] == u' ') --e;
  const std::u16string_view name = rawName.substr(b, e - b);
  // FindItem ignores case, so a name that differs from a present one only in case is refused too.
  if (!IsValidExFatName(name) || FindItem(name) != nullptr) return nullptr;
  SetContent fresh;
  uint32_t newDirCluster = 0;
  if (content != nullptr) {
    fresh = *content;
  } else if (!isFile) {
    // A new folder without given content gets one cluster, and both of its lengths cover that
    // cluster whole. The cluster is only allocated here; its contents are not written.
    if (planOnly_) ++plannedClusters_;
    else if (!volume_.AllocCluster(0, &newDirCluster)) return nullptr;
    fresh.firstCluster = newDirCluster;
    fresh.validLength = fresh.dataLength = volume_.bytesPerCluster();
  }
  std::vector<uint8_t> set = MakeEntrySet(name, isFile, fresh, volume_.upcase());
  const uint32_t n = uint32_t(set.size() / kEntrySize);
  const size_t appendedBefore = appended_.size();
  const int64_t at = FindFreeRun(n);
  if (at < 0) {
    // Nothing of the set is in the buffers: undo the allocations made for it, and the link to
    // the first of them (the table is read again before its next use).
    std::vector<uint32_t> undo(appended_.begin() + long(appendedBefore), appended_.end());
    const size_t kept = clusters_.size() - undo.size();
    if (!undo.empty() && kept > 0 && !where_.contiguous) volume_.SetFatEntry(clusters_[kept - 1], kFatEnd);
    if (newDirCluster != 0) undo.push_back(newDirCluster);
    volume_.UndoAlloc(undo, true);
    return nullptr;
  }
  const uint32_t pos = uint32_t(at);
  // Asked before the set is copied in, because NoteWritten moves the end afterwards.
  const bool pastEnd = FindEndOfDirectory() >= 0 && pos + n > uint32_t(FindEndOfDirectory());
  // The end of the directory lies before the set: the entries from it on stop ending it.
  for (uint32_t g = end_; g < pos && g < entryCount(); ++g) {
    if (Entry(g)[0] != kTypeEndOfDirectory) continue;
    // A reader stops at the first end marker, so one left before the set would hide it. Markers in
    // clusters already on the volume are queued in endMarks_; new clusters are written whole and
    // need no queue.
    Entry(g)[0] = kTypeUnused;
    if (g < uint32_t(clusterNew_.size() * entriesPerCluster()) && !clusterNew_[g / entriesPerCluster()])
      endMarks_.push_back(g);
  }
  std::memcpy(Entry(pos), set.data(), set.size());
  const bool inNewClusters = !clusterNew_.empty() && clusterNew_[pos / entriesPerCluster()];
  if (!inNewClusters) MarkEntriesDirty(pos, n);
  // Entries past a set written over the end of the directory must still read as the end.
  if (pastEnd && pos + n < entryCount() && Entry(pos + n)[0] != kTypeEndOfDirectory) {
    std::memset(Entry(pos + n), 0, kEntrySize);
    MarkEntriesDirty(pos + n, 1);
  }
  NoteWritten(pos, n);
  auto item = std::make_unique<CFdtItemEx>(this, pos, n, std::u16string(name), true);
  item->appendedCluster = appended_.size() > appendedBefore;
  CFdtItemEx* added = item.get();
  AddToIndex(std::move(item), ExFatNameKeys(name, volume_.upcase()));
  return added;
}

bool CFdtTableEx::SetNameCase(CFdtItemEx* item, std::u16string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && raw[b] == u' ') ++b;
  while (e > b && raw[e - 1] == u' ') --e;
  const std::u16string_view name = raw.substr(b, e - b);
  // The checksum is asked for before any byte changes, so the verdict describes the old set. A
  // damaged or deleted set is left alone.
  if (item == nullptr || item->table_ != this || item->deleted_ || !item->checksumOk()) return false;
  if (name == item->name()) return true;
  // Only the case may differ. Length, name hash and index key therefore stay right, and rewriting
  // the units is enough. The stored checksum does not fit afterwards, so UpdateSetChecksum has to
  // follow.
  if (name.size() != item->name().size() || !volume_.upcase().NamesEqual(item->name(), name)) return false;
  for (size_t i = 0; i < name.size(); ++i)
    Put16(Entry(item->entry_ + 2 + uint32_t(i / kNameCharsPerEntry)) + 2 + 2 * (i % kNameCharsPerEntry), uint16_t(name[i]));
  item->name_ = std::u16string(name);
  MarkEntriesDirty(item->entry_, item->count_);
  return true;
}

bool CFdtTableEx::UpdateSetChecksum(CFdtItemEx* item) {
  // A set whose sum was wrong before the change is refused, since a fresh sum would make its
  // damage look good.
  if (item == nullptr || item->table_ != this || !item->checksumOk() || item->deleted_) return false;
  Put16(Entry(item->entry_) + kFileSetChecksum, ExFatSetChecksum(Entry(item->entry_), item->count_));
  MarkEntriesDirty(item->entry_, item->count_);
  return true;
}

bool CFdtTableEx::DeleteItem(CFdtItemEx* item) {
  if (item == nullptr || item->table_ != this || item->deleted_) return false;
  // Only the in-use bit is cleared, so a file entry of type 0x85 becomes 0x05. The entries are not
  // zeroed: a type of 0 would end the directory here and hide the sets behind it.
  for (uint32_t k = 0; k < item->count_; ++k) Entry(item->entry_ + k)[0] &= uint8_t(~kTypeInUse);
  MarkEntriesDirty(item->entry_, item->count_, Dirt::kRemoval);
  item->deleted_ = true;
  firstFree_ = std::min(firstFree_, item->entry_);
  // The freed entries may complete a run of any length, so no hint may stay beyond them.
  for (uint32_t& h : runHint_) h = std::min(h, item->entry_);
  byName_.Erase(item->key_, item);
  // Out of the list by swapping with the last; the object itself lives on in graveyard_.
  const size_t slot = item->slot_;
  std::unique_ptr<CFdtItemEx> owned = std::move(items_[slot]);
  // The last item moves into the gap and learns its new slot. If the deleted item is itself the
  // last, there is nothing to move.
  if (slot + 1 != items_.size()) {
    items_[slot] = std::move(items_.back());
    items_[slot]->slot_ = slot;
  }
  items_.pop_back();
  graveyard_.push_back(std::move(owned));
  return true;
}

bool CFdtTableEx::GetVolumeLabel(std::u16string* label) {
  label->clear();
  // If the table holds another folder, the root replaces it, and that folder's items and unsaved
  // changes are gone.
  if (!where_.root || data_.empty()) {
    if (!Load(DirLocation{})) return false;
  }
  for (uint32_t g = 0; g < entryCount(); ++g) {
    const uint8_t* e = Entry(g);
    if (e[0] == kTypeEndOfDirectory) break;
    if (e[0] != kTypeVolumeLabel) continue;
    // Capped at what the entry can hold, should a damaged one claim more.
    const uint32_t count = std::min<uint32_t>(e[kLabelCharacterCount], kLabelMaxChars);
    for (uint32_t i = 0; i < count; ++i) {
      const char16_t c = char16_t(Get16(e + kLabelText + 2 * i));
      if (c == 0) break;
      label->push_back(c);
    }
    return true;
  }
  // A volume without a label entry is no failure; the label is simply empty.
  return true;
}

bool CFdtTableEx::SetVolumeLabel(std::u16string_view label) {
  if (!where_.root || data_.empty()) {
    if (!Load(DirLocation{})) return false;
  }
  if (label.size() > kLabelMaxChars) {
    // Cut to 11 units, never between the halves of a surrogate pair.
    const bool split = label[kLabelMaxChars - 1] >= 0xD800 && label[kLabelMaxChars - 1] <= 0xDBFF;
    // If the 11th unit is the first half of a pair, 10 units are kept, otherwise 11.
    label = label.substr(0, split ? kLabelMaxChars - 1 : kLabelMaxChars);
  }
  for (char16_t c : label)
    if (c < 0x20) return false;
  int64_t at = -1;
  for (uint32_t g = 0; g < entryCount(); ++g) {
    const uint8_t t = Entry(g)[0];
    if (t == kTypeEndOfDirectory) break;
    if (t == kTypeVolumeLabel) {
      at = g;
      break;
    }
  }
  // A present label entry is used again. Only a root without one needs a free entry, and finding
  // it may add a cluster to the root.
  if (at < 0) at = FindFreeRun(1);
  if (at < 0) return false;
  // From here on the steps match AddItem: end markers before the entry are turned into unused
  // ones, and the entry after it must read as the end.
  const bool pastEnd = FindEndOfDirectory() >= 0 && uint32_t(at) >= uint32_t(FindEndOfDirectory());
  for (uint32_t g = end_; g < uint32_t(at) && g < entryCount(); ++g) {
    if (Entry(g)[0] != kTypeEndOfDirectory) continue;
    Entry(g)[0] = kTypeUnused;
    if (!clusterNew_[g / entriesPerCluster()]) endMarks_.push_back(g);
  }
  uint8_t* e = Entry(uint32_t(at));
  std::memset(e, 0, kEntrySize);
  e[0] = kTypeVolumeLabel;
  e[kLabelCharacterCount] = uint8_t(label.size());
  for (size_t i = 0; i < label.size(); ++i) Put16(e + kLabelText + 2 * i, uint16_t(label[i]));
  MarkEntriesDirty(uint32_t(at), 1);
  if (pastEnd && uint32_t(at) + 1 < entryCount() && Entry(uint32_t(at) + 1)[0] != kTypeEndOfDirectory) {
    std::memset(Entry(uint32_t(at) + 1), 0, kEntrySize);
    MarkEntriesDirty(uint32_t(at) + 1, 1);
  }
  NoteWritten(uint32_t(at), 1);
  return true;
}

// ---- writing ------------------------------------------------------------------------------

bool CFdtTableEx::FlushNewClusters() {
  const uint32_t spc = volume_.sectorsPerCluster();
  const uint32_t bpc = volume_.bytesPerCluster();
  const uint32_t bps = volume_.bytesPerSector();
  if (!endMarks_.empty()) {
    // Onto the volume's own copy of each sector: a set that goes from the same sector goes
    // later, after what replaces it.
    std::sort(endMarks_.begin(), endMarks_.end());
    std::vector<uint8_t> sector(bps);
    const uint32_t perSector = bps / 32;
    for (size_t i = 0; i < endMarks_.size();) {
      const uint32_t s = endMarks_[i] / perSector;
      if (!ReadSectorOf(s * perSector, sector.data())) return false;
      for (; i < endMarks_.size() && endMarks_[i] / perSector == s; ++i) {
        uint8_t& type = sector[size_t(endMarks_[i] % perSector) * 32];
        // The byte on the volume decides, so repeating this after a failed write does no harm.
        // endMarks_ is emptied only when all its sectors are written.
        if (type == kTypeEndOfDirectory) type = kTypeUnused;
      }
      if (!WriteSectorOf(s * perSector, sector.data())) return false;
    }
    endMarks_.clear();
  }
  if (newClusters_ == 0) return true;  // the common case: no walk over the clusters
  for (size_t i = 0; i < clusters_.size(); ++i) {
    if (!clusterNew_[i]) continue;
    if (!volume_.WriteSectors(volume_.ClusterToSector(clusters_[i]), spc, data_.data() + i * bpc)) return false;
    // The marks go cluster by cluster, so after a failure only the remaining clusters are written
    // again. The sectors may still be listed in dirtySectors_; FlushRuns passes over them because
    // their grade is now kNone.
    clusterNew_[i] = false;
    --newClusters_;
    for (uint32_t s = 0; s < spc; ++s) sectorDirty_[i * spc + s] = Dirt::kNone;
  }
  return true;
}

// Writes each run that holds at least one sector of grade least or above and keeps the others
// listed for a later call. A wanted sector takes its dirty neighbours along, lower grades
// included, so that one transfer is enough.
bool CFdtTableEx::FlushRuns(Dirt least) {
  const uint32_t spc = volume_.sectorsPerCluster();
  const uint32_t bps = volume_.bytesPerSector();
  std::sort(dirtySectors_.begin(), dirtySectors_.end());
  std::vector<uint32_t> left;
  size_t i = 0;
  while (i < dirtySectors_.size()) {
    const uint32_t s = dirtySectors_[i];
    if (sectorDirty_[s] == Dirt::kNone) {  // written whole with its new cluster
      ++i;
      continue;
    }
    // A run of consecutive dirty sectors inside one cluster.
    size_t j = i + 1;
    bool wanted = sectorDirty_[s] >= least;
    // With 8 sectors to a cluster, dirty sectors 5 to 8 make two runs, 5 to 7 and 8, because
    // clusters next to each other in the folder may lie apart on the volume.
    while (j < dirtySectors_.size() && dirtySectors_[j] == dirtySectors_[j - 1] + 1 &&
           sectorDirty_[dirtySectors_[j]] != Dirt::kNone && dirtySectors_[j] / spc == s / spc) {
      wanted = wanted || sectorDirty_[dirtySectors_[j]] >= least;
      ++j;
    }
    if (!wanted) {
      left.insert(left.end(), dirtySectors_.begin() + long(i), dirtySectors_.begin() + long(j));
      i = j;
      continue;
    }
    const uint32_t e = dirtySectors_[j - 1] + 1;
    const uint32_t lba = volume_.ClusterToSector(clusters_[s / spc]) + uint32_t(s % spc);
    if (!volume_.WriteSectors(lba, e - s, data_.data() + size_t(s) * bps)) {
      // The failed run and everything after it join the runs passed over. Their grades are
      // unchanged, so the next flush tries them again.
      left.insert(left.end(), dirtySectors_.begin() + long(i), dirtySectors_.end());
      dirtySectors_ = std::move(left);
      return false;
    }
    for (uint32_t k = s; k < e; ++k) sectorDirty_[k] = Dirt::kNone;
    i = j;
  }
  dirtySectors_ = std::move(left);
  return true;
}

bool CFdtTableEx::FlushChanges() { return FlushRuns(Dirt::kChange); }

bool CFdtTableEx::FlushRemovals() { return FlushRuns(Dirt::kRemoval); }

// New clusters are complete on the volume before changed entries are, and sectors that only remove
// sets wait for the last step, apart from those taken along in a run. If writing stops midway, an
// old set is therefore more likely to be left over than a new one to be missing. Each step runs
// only if the one before it succeeded.
bool CFdtTableEx::Flush() { return FlushNewClusters() && FlushChanges() && FlushRemovals(); }

}  // namespace kestrum::exfat
