// FAT directory tables: load with long-name assembly, lookup, placement of new entries, deletion,
// write-back of changed sectors, volume label.
#include <algorithm>
#include <array>
#include <functional>
#include <cstdio>
#include <cstring>

#include "fs/fat/fdt.h"
#include "fs/fs_time.h"
#include "platform/text.h"

namespace kestrum {
namespace {

// strchr also matches the terminating zero of its string, so without the second test a NUL byte
// would count as allowed.
bool IsShortNameSpecial(char c) {
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The name in ANSI when it is all ASCII, which both code pages keep as it is; false otherwise.
bool NarrowAscii(const std::u16string& name, std::string* out) {
  // When false is returned, out is left partly filled at the full length of the name, so a caller
  // has to overwrite it before use.
  out->resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] >= 0x80) return false;
    (*out)[i] = static_cast<char>(name[i]);
  }
  return true;
}

void UpperAsciiInPlace(std::string* s) {
  for (char& c : *s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// FNV-1a over what a look-up compares, mixed so that every unit reaches the low bits.
uint64_t LongKey(const std::u16string& name) {
  // Letters are folded exactly as in SameFolded, so two names it calls equal share a key.
  // Different names may share one too, which is why FindLong still compares the names.
  uint64_t h = 0xcbf29ce484222325ull;
  for (char16_t c : name) h = (h ^ FoldChar(c)) * 0x100000001b3ull;
  return MixNameKey(h);
}

// Only a to z are folded here, as in SameUpper. The cast to unsigned char keeps a byte of 0x80 or
// more from being sign-extended into the upper bits of the hash.
uint64_t ShortKey(const char* name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (; *name != 0; ++name) h = (h ^ static_cast<unsigned char>(UpperAscii(*name))) * 0x100000001b3ull;
  return MixNameKey(h);
}

bool SameFolded(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

// The second argument must be in upper case already, since only the display name is folded. The
// final length test rejects a display name that is just the beginning of it.
bool SameUpper(const char* display, const std::string& upper) {
  size_t i = 0;
  for (; display[i] != 0; ++i)
    if (i >= upper.size() || UpperAscii(display[i]) != upper[i]) return false;
  return i == upper.size();
}

}  // namespace

std::u16string TrimEntryName(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == u' ') ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'.')) --e;
  // Trimming dots would turn "." and ".." into nothing, so these two come back whole. Other names
  // made only of dots and blanks, such as "...", do become empty.
  if (e - b == 0 && (s == u"." || s == u"..")) return s;
  return s.substr(b, e - b);
}

CFdtTable::CFdtTable(CFileSystem* owner)
    : owner_(owner),
      bytesPerSector_(owner->GetBytesPerSector()),
      sectorsPerCluster_(owner->GetSectorsPerCluster()),
      rootDirSector_(owner->GetRootDirSector()),
      dataStartSector_(owner->GetDataStartSector()) {}

CFdtTable::~CFdtTable() = default;

size_t CFdtTable::BufferBytes() const {
  // Every record holds one cluster (the fixed root, its one region).
  return records_.empty() ? 0 : records_.size() * records_[0]->buffer.size();
}

// With no records this is 0, and Slot and MarkSlotDirty divide by it, so they may only be called
// once a record exists.
uint32_t CFdtTable::EntriesPerRecord() const { return records_.empty() ? 0 : records_[0]->size / 32; }

uint32_t CFdtTable::TotalSlots() const { return static_cast<uint32_t>(records_.size()) * EntriesPerRecord(); }

// Slots are numbered through all records in chain order. With 4096-byte clusters a record holds
// 128 entries, so slot 130 is entry 2 of record 1, at byte 64 of its buffer.
uint8_t* CFdtTable::Slot(uint32_t global) const {
  const uint32_t e = EntriesPerRecord();
  return records_[global / e]->buffer.data() + size_t{global % e} * 32;
}

// Changes are gathered per record as one range of slots, from the first changed to the last, which
// WriteRecord later turns into sectors. The buffer itself is changed by the caller.
void CFdtTable::MarkSlotDirty(uint32_t global, uint8_t dirt) {
  const uint32_t e = EntriesPerRecord();
  FdtClusterRec& rec = *records_[global / e];
  const auto index = static_cast<int32_t>(global % e);
  if (!rec.dirty) {
    dirtyRecords_.push_back(global / e);
    rec.dirt = 0;
  }
  rec.dirty = 1;
  // The highest kind of change wins, so a record holding both kinds is written in the pass of the
  // higher one.
  if (dirt > rec.dirt) rec.dirt = dirt;
  if (rec.firstDirty < 0 || index < rec.firstDirty) rec.firstDirty = index;
  if (rec.lastDirty < 0 || index > rec.lastDirty) rec.lastDirty = index;
}

// Gives the number of clusters now held, so 0 means failure. With listOnly just the numbers are
// kept in clusters_; otherwise each cluster gets a record with a zeroed buffer that ReadRecords
// fills afterwards.
int CFdtTable::LoadClusters(uint32_t firstCluster, int listOnly) {
  if (listOnly) {
    if (firstCluster == 0) return 0;
    std::vector<uint32_t> chain;
    if (!owner_->GetClusterChain(firstCluster, chain, 0)) return 0;
    clusters_.insert(clusters_.end(), chain.begin(), chain.end());
    return static_cast<int>(clusters_.size());
  }
  std::vector<uint32_t> chain;
  if (!owner_->GetClusterChain(firstCluster, chain, 0) || chain.empty()) return 0;
  // A chain made of the single cluster 0 stands for the fixed root directory, whose size comes
  // from its own sector count and not from the cluster size.
  const bool fixed = chain.size() == 1 && chain[0] == 0;
  const uint32_t size = fixed ? owner_->GetRootDirSectors() * bytesPerSector_ : bytesPerSector_ * sectorsPerCluster_;
  // Less than one entry per record would make EntriesPerRecord 0, and the slot arithmetic divides
  // by it.
  if (size < 32) return 0;
  // A directory holds at most 65536 entries; a longer chain is a damaged volume.
  if (!fixed && uint64_t{chain.size() + records_.size()} * size > kMaxDirectoryBytes) return 0;
  fixedRoot_ = fixed;
  for (uint32_t c : chain) {
    auto rec = std::make_unique<FdtClusterRec>();
    rec->cluster = c;
    rec->size = size;
    rec->buffer.assign(size, 0);
    records_.push_back(std::move(rec));
  }
  return static_cast<int>(records_.size());
}

// Fills the buffers from record number from onwards. Clusters 5, 6, 7 and 20 take two transfers,
// one of three clusters and one of a single cluster.
bool CFdtTable::ReadRecords(size_t from) {
  const uint32_t sectorsPerRecord = records_.empty() ? 0 : records_[0]->size / bytesPerSector_;
  std::vector<uint8_t> run;
  size_t i = from;
  while (i < records_.size()) {
    // Consecutive clusters go out in one transfer.
    size_t j = i + 1;
    // The limit of 64 clusters bounds the size of the scratch buffer.
    while (!fixedRoot_ && j < records_.size() && j - i < 64 && records_[j]->cluster == records_[j - 1]->cluster + 1)
      ++j;
    const uint32_t count = static_cast<uint32_t>(j - i) * sectorsPerRecord;
    const uint32_t lba = owner_->ClusterToSector(records_[i]->cluster);
    // A lone cluster is read straight into its record. A longer run has to pass through the
    // scratch buffer, because each record owns a separate block of memory.
    if (j == i + 1) {
      if (!owner_->ReadSectors(lba, count, records_[i]->buffer.data(), records_[i]->size)) return false;
    } else {
      run.resize(size_t{count} * bytesPerSector_);
      if (!owner_->ReadSectors(lba, count, run.data(), static_cast<uint32_t>(run.size()))) return false;
      for (size_t k = i; k < j; ++k)
        std::memcpy(records_[k]->buffer.data(), run.data() + (k - i) * records_[k]->size, records_[k]->size);
    }
    i = j;
  }
  return true;
}

// Whatever the table held is dropped first, even if the load then fails, so CFdtItem pointers
// obtained earlier are invalid after this call.
int CFdtTable::Load(uint32_t firstCluster, int listOnly) {
  Clear();
  listOnly_ = listOnly != 0;
  if (LoadClusters(firstCluster, listOnly) == 0) return 0;
  firstCluster_ = firstCluster;
  // The epoch is taken before the sectors are read. A write to the folder that raises it during
  // the read then leaves this table behind, not wrongly up to date.
  epoch_ = owner_->FolderEpoch(FolderKey());
  if (listOnly_) return 1;
  for (const auto& rec : records_) owner_->NoteFolderCluster(FolderKey(), rec->cluster);
  if (!ReadRecords(0)) return 0;
  ParseEntries();
  return 1;
}

CFdtItem* CFdtTable::NewItem(uint32_t global) {
  const uint32_t e = EntriesPerRecord();
  // Items live in chunks that never move, side by side in memory: a folder of thousands is
  // walked and looked up without a cache miss per item.
  constexpr size_t kChunk = 1024;
  // A chunk that has reached its reserved capacity is left alone and a new one begun. Growing it
  // would move its items and leave the pointers in items_ and in both indexes dangling.
  if (itemChunks_.empty() || itemChunks_.back().size() == itemChunks_.back().capacity()) {
    itemChunks_.emplace_back();
    itemChunks_.back().reserve(kChunk);
  }
  itemChunks_.back().emplace_back(Slot(global), static_cast<int32_t>(global % e));
  CFdtItem* item = &itemChunks_.back().back();
  item->record_ = global / e;
  item->cluster_ = records_[item->record_]->cluster;
  item->highWord_ = owner_->TypeCode() == kFsTypeFat32;
  // The rising number settles ties: when several items answer to one name, the look-ups return the
  // one with the lowest order_, as a walk through items_ would.
  item->order_ = nextOrder_++;
  items_.push_back(item);
  return item;
}

// A long name is stored in front of its 8.3 entry, last part first. A name of 20 characters comes
// as ordinal 2 with the 0x40 flag, then ordinal 1, then the 8.3 entry; expected counts down with
// them, and a gap, a deleted slot or a different checksum throws the collected parts away.
void CFdtTable::ParseEntries() {
  const uint32_t e = EntriesPerRecord();
  const uint32_t total = TotalSlots();
  bool active = false;
  uint32_t expected = 0;
  uint8_t checksum = 0;
  std::vector<std::u16string> parts;
  std::vector<uint32_t> slots;
  auto reset = [&] {
    active = false;
    parts.clear();
    slots.clear();
  };
  for (uint32_t g = 0; g < total; ++g) {
    uint8_t* raw = Slot(g);
    if (raw[0] == 0x00) break;  // the end of the directory; nothing after it is looked at
    if (raw[0] == 0xE5) {
      reset();
      continue;
    }
    const uint8_t kind = FdtKindFromAttributes(raw[11]);
    if (kind == kFdtLongName) {
      const uint32_t ordinal = raw[0] & 0x3F;
      // An entry carries 13 characters; the fourteenth place is for the terminator, which the
      // assignment to parts relies on to find the end.
      char16_t chars[14];
      CFdtItem piece(raw, 0);
      piece.GetLfnChars(chars);
      // The flagged entry opens a new set even when another was still being collected; that
      // earlier one never reached its 8.3 entry and is dropped.
      if (raw[0] & 0x40) {
        reset();
        if (ordinal >= 1 && ordinal <= kMaxLfnOrdinal) {
          active = true;
          expected = ordinal;
          checksum = raw[13];
          parts.assign(ordinal, std::u16string());
          parts[ordinal - 1] = chars;
          slots.push_back(g);
        }
      } else if (active && ordinal >= 1 && ordinal + 1 == expected && raw[13] == checksum) {
        // Reached only when the ordinal is one below the last and the checksum agrees, so the
        // parts are known to be complete once expected is 1.
        expected = ordinal;
        parts[ordinal - 1] = chars;
        slots.push_back(g);
      } else {
        reset();
      }
      continue;
    }
    if (kind == kFdtLongNameDir) {
      reset();
      continue;
    }
    CFdtItem* item = NewItem(g);
    // The checksum ties the long name to this very 8.3 entry. If the short name was changed
    // without touching the long-name entries, they no longer match and the item goes by its 8.3
    // name alone.
    if (active && expected == 1 && kind != kFdtVolumeLabel && owner_->ShortNameChecksum(raw) == checksum) {
      std::u16string name;
      for (const auto& p : parts) name += p;
      if (!name.empty() && name.size() <= kMaxLongNameChars) {
        item->longName_ = name;
        // The slots were collected in the order they lie in the folder, so the first is the one
        // with the highest ordinal. Each is kept as record and index, since a set may run over
        // into the next record.
        item->firstLfnIndex_ = static_cast<int32_t>(slots.front() % e);
        for (uint32_t s : slots) item->lfnSlots_.emplace_back(s / e, static_cast<int32_t>(s % e));
      }
    }
    reset();
  }
}

void CFdtTable::BuildIndex() {
  // Built when a name is first looked up: a listing never pays for it.
  longIndex_.Clear();
  shortIndex_.Clear();
  tails_.clear();
  // This has to be set before the loop below, because IndexItem does nothing while the table is
  // not indexed.
  indexed_ = true;
  // Sized once for the folder, so building it never grows it.
  shortIndex_.Reserve(items_.size());
  size_t named = 0;
  for (const CFdtItem* item : items_) named += !item->longName_.empty();
  longIndex_.Reserve(named);
  for (CFdtItem* item : items_) IndexItem(item);
}

// Several items may carry the same long name on a damaged or foreign volume; the earliest in
// order_ is returned, and null when none matches.
CFdtItem* CFdtTable::FindLong(const std::u16string& name) const {
  CFdtItem* first = nullptr;
  longIndex_.ForEach(LongKey(name), [&](CFdtItem* item) {
    if ((first == nullptr || item->order_ < first->order_) && SameFolded(item->longName_, name)) first = item;
  });
  return first;
}

CFdtItem* CFdtTable::FindShort(const std::string& upper) const {
  return FindShortKeyed(ShortKey(upper.c_str()), upper);
}

// Takes the key ready-made so that IndexItem and UnindexItem can use the stored one. The name must
// be in upper case.
CFdtItem* CFdtTable::FindShortKeyed(uint64_t key, const std::string& upper) const {
  CFdtItem* first = nullptr;
  shortIndex_.ForEach(key, [&](CFdtItem* item) {
    if ((first == nullptr || item->order_ < first->order_) && SameUpper(item->displayName_, upper)) first = item;
  });
  return first;
}

// Before the index exists nothing is filed, and nothing is lost by it: BuildIndex goes through
// items_ later and picks up the item then. Deleted items and volume labels stay out, so a look-up
// by name cannot return them.
void CFdtTable::IndexItem(CFdtItem* item) {
  if (!indexed_ || item->IsDeleted() || item->IsVolumeLabel()) return;
  if (!item->longName_.empty()) longIndex_.Insert(LongKey(item->longName_), item);
  if (item->displayName_[0] != 0) {
    item->shortKey_ = ShortKey(item->displayName_);
    // Only names with a numeric tail are noted; the tail is taken by the first item of the name,
    // and a second of it adds nothing.
    if (std::strchr(item->displayName_, '~') != nullptr) {
      std::string& upper = lookupScratch_;
      upper = item->displayName_;
      UpperAsciiInPlace(&upper);
      // The search comes before the insertion below; the other way round it would find the item
      // itself and the tail would not be noted.
      if (FindShortKeyed(item->shortKey_, upper) == nullptr) NoteShortName(upper, true);
    }
    shortIndex_.Insert(item->shortKey_, item);
  }
}

// The reverse of IndexItem. The item is taken out first and then its name searched for again, so
// the numeric tail is given back only when no other item still uses the same 8.3 name.
void CFdtTable::UnindexItem(CFdtItem* item) {
  if (!indexed_) return;
  if (!item->longName_.empty()) longIndex_.Erase(LongKey(item->longName_), item);
  if (item->displayName_[0] != 0) {
    // Under the key it was filed by, whatever its entry says now.
    if (!shortIndex_.Erase(item->shortKey_, item)) return;
    if (std::strchr(item->displayName_, '~') == nullptr) return;  // no tail to give back
    std::string& upper = lookupScratch_;
    upper = item->displayName_;
    UpperAsciiInPlace(&upper);
    if (FindShortKeyed(item->shortKey_, upper) == nullptr) NoteShortName(upper, false);
  }
}

namespace {

// "STEM~N.EXT" as the tail key (stem and extension) and N; false for any other 8.3 name.
bool SplitTail(const std::string& upper, std::string* key, uint32_t* number) {
  // "FOO~12.TXT" gives the number 12 and a key made of FOO, a zero byte and TXT. GenerateShortName
  // builds its keys in the same form, so the two must be changed together.
  const size_t dot = upper.find('.');
  const std::string base = upper.substr(0, dot);
  // The last tilde counts, so "A~B~3" has the stem "A~B".
  const size_t tilde = base.rfind('~');
  if (tilde == std::string::npos || tilde + 1 >= base.size() || base.size() - tilde - 1 > 6 || base[tilde + 1] == '0')
    return false;
  // At most 6 digits get this far, so the number stays below 1000000 and cannot overflow. Tails
  // with a leading zero, such as ~0 or ~01, were turned away above, so a number has just one
  // spelling.
  uint32_t n = 0;
  for (size_t i = tilde + 1; i < base.size(); ++i) {
    if (!IsDigit(base[i])) return false;
    n = n * 10 + uint32_t(base[i] - '0');
  }
  *key = base.substr(0, tilde);
  // The zero byte keeps stem and extension apart: without it, stem AB with extension C and stem A
  // with extension BC would share a key.
  key->push_back('\0');
  if (dot != std::string::npos) key->append(upper, dot + 1);
  *number = n;
  return true;
}

}  // namespace

void CFdtTable::NoteShortName(const std::string& upper, bool taken) {
  if (upper.find('~') == std::string::npos) return;  // no numeric tail
  std::string key;
  uint32_t n = 0;
  if (!SplitTail(upper, &key, &n)) return;
  if (taken) {
    tails_[key].Take(n);
  } else if (auto it = tails_.find(key); it != tails_.end()) {
    it->second.Give(n);
    // A stem without taken numbers is removed, and GenerateShortName reads a missing stem as one
    // with every number free.
    if (it->second.runs.empty()) tails_.erase(it);
  }
}

// The map holds the first and last number of each run, and runs neither overlap nor touch. With
// 1-3 and 5-5 taken, taking 4 extends the first run to 4 and then merges the second, leaving 1-5.
void CFdtTable::TailRuns::Take(uint32_t n) {
  auto next = runs.upper_bound(n);
  if (next != runs.begin()) {
    auto prev = std::prev(next);
    if (n <= prev->second) return;  // taken already
    if (prev->second + 1 == n) {
      prev->second = n;
      if (next != runs.end() && next->first == n + 1) {
        prev->second = next->second;
        runs.erase(next);
      }
      return;
    }
  }
  if (next != runs.end() && next->first == n + 1) {
    // Only the following run touches n. Its start is the key of the map and cannot be changed in
    // place, so the run is filed again under n, with its end saved before the erase.
    const uint32_t last = next->second;
    runs.erase(next);
    runs.emplace(n, last);
    return;
  }
  runs.emplace(n, n);
}

// Cuts one number out of its run: giving back 3 from 1-5 leaves 1-2 and 4-5. A number that is not
// taken changes nothing.
void CFdtTable::TailRuns::Give(uint32_t n) {
  auto next = runs.upper_bound(n);
  if (next == runs.begin()) return;
  auto run = std::prev(next);
  const uint32_t first = run->first, last = run->second;
  if (n > last) return;
  runs.erase(run);
  if (first < n) runs.emplace(first, n - 1);
  if (n < last) runs.emplace(n + 1, last);
}

// As touching runs are merged, the number after the end of a run is free. With 1-4 and 7-7 taken,
// a search from 2 gives 5 and one from 6 gives 6.
uint32_t CFdtTable::TailRuns::FirstFreeFrom(uint32_t n) const {
  auto next = runs.upper_bound(n);
  if (next == runs.begin()) return n;
  auto run = std::prev(next);
  return n <= run->second ? run->second + 1 : n;
}

// The table itself does the walking and is loaded anew for each component, so after a failure it
// holds the last folder it tried and not the one it held before. An empty path opens the root.
int CFdtTable::OpenPath(const std::u16string& path, int listOnly) {
  if (Load(0, 0) == 0) return 0;
  // The folders on the way, by first cluster: a damaged entry ("." or ".." renamed, a folder
  // pointing at an ancestor) would otherwise lead a walk round and round to the depth limit.
  std::array<uint32_t, kMaxFolderDepth + 1> onTheWay;
  // The array has one place for the root and one for each level the depth check allows, so it
  // cannot overflow.
  size_t folders = 0;
  onTheWay[folders++] = records_.empty() ? 0 : records_[0]->cluster;
  size_t pos = 0;
  int depth = 0;
  // The last component puts pos one past the size, which ends the loop. Leading, doubled and
  // trailing backslashes give empty components, and these are skipped.
  while (pos <= path.size()) {
    size_t next = path.find(u'\\', pos);
    if (next == std::u16string::npos) next = path.size();
    const std::u16string component = path.substr(pos, next - pos);
    pos = next + 1;
    if (component.empty() || component == u".") continue;
    if (++depth > kMaxFolderDepth) return 0;
    CFdtItem* item = FindItem(component);
    // Only directories are walked: a file's data is never read as entries.
    if (item == nullptr || !item->IsDirectory()) return 0;
    // Copied out before the load, which destroys the item.
    const uint32_t cluster = item->GetFirstCluster();
    if (Load(cluster, 0) == 0) return 0;
    // The cluster is read from the loaded record and not from the entry, since an entry may hold 0
    // for the root, which is loaded under the number of its real first cluster. A ".." component
    // leads back to a folder already passed and so fails here too.
    const uint32_t first = records_[0]->cluster;
    if (std::find(onTheWay.begin(), onTheWay.begin() + static_cast<long>(folders), first) !=
        onTheWay.begin() + static_cast<long>(folders))
      return 0;
    onTheWay[folders++] = first;
  }
  // The entries are loaded already, so the records stay; GetCluster and GetClusterCount go on
  // using them because they turn to clusters_ only when there are none.
  if (listOnly) listOnly_ = true;
  return 1;
}

// Growth goes first, then the records with changes, then the rest. The first failure stops the
// sequence and what has not been written stays pending for another call.
int CFdtTable::Flush() { return FlushGrowth() && FlushChanges() && FlushRemovals() ? 1 : 0; }

int CFdtTable::FlushDeletions() { return FlushGrowth() && FlushRecords(true) ? 1 : 0; }

int CFdtTable::FlushChanges() { return FlushRecords(false, kDirtChange); }

int CFdtTable::FlushRemovals() { return FlushRecords(true); }

// First the old end marks are replaced on the volume, then the new clusters written whole. The
// marks are patched into sectors read afresh, so other unsaved changes in the same sectors do not
// go out early.
int CFdtTable::FlushGrowth() {
  if (!endMarks_.empty()) {
    // Sorting brings the marks of one sector together, so each sector is read and written once.
    // With 128 entries per record and 16 per sector, mark 150 is entry 22 of record 1, in its
    // sector 1.
    std::sort(endMarks_.begin(), endMarks_.end());
    std::vector<uint8_t> sector(bytesPerSector_);
    const uint32_t e = EntriesPerRecord();
    const uint32_t perSector = bytesPerSector_ / 32;
    for (size_t i = 0; i < endMarks_.size();) {
      const uint32_t record = endMarks_[i] / e;
      const uint32_t s = endMarks_[i] % e / perSector;
      const uint32_t lba = owner_->ClusterToSector(records_[record]->cluster) + s;
      if (!owner_->ReadSectors(lba, 1, sector.data(), bytesPerSector_)) return 0;
      for (; i < endMarks_.size() && endMarks_[i] / e == record && endMarks_[i] % e / perSector == s; ++i) {
        // Only a slot that still reads 0x00 on the volume is changed; one that has other contents
        // there keeps them.
        uint8_t& first = sector[size_t(endMarks_[i] % perSector) * 32];
        if (first == 0x00) first = 0xE5;
      }
      NoteOwnWrite();
      if (!owner_->WriteSectors(lba, 1, sector.data(), bytesPerSector_)) return 0;
    }
    // Forgotten only when all sectors are written. After a failure the whole list is gone through
    // again, and slots marked the first time no longer read 0x00 and stay as they are.
    endMarks_.clear();
  }
  // Records written here remain listed in dirtyRecords_; FlushRecords drops them when it finds
  // their dirty flag cleared.
  for (size_t k = 0; k < dirtyRecords_.size(); ++k) {
    FdtClusterRec& rec = *records_[dirtyRecords_[k]];
    if (!rec.isNew || !rec.dirty || rec.buffer.empty()) continue;
    if (!WriteRecord(rec)) return 0;
  }
  return 1;
}

void CFdtTable::NoteOwnWrite() {
  // The table's own write keeps it current (unless it was stale already); other copies of the
  // folder are stale from now on.
  const bool current = IsCurrent();
  // Whether the table was current has to be asked before this call, since raising the epoch makes
  // its own stored value out of date.
  owner_->BumpFolderEpoch(FolderKey());
  if (current) epoch_ = owner_->FolderEpoch(FolderKey());
}

bool CFdtTable::WriteRecord(FdtClusterRec& rec) {
  // Noted ahead of the write, so other copies count as stale even if the write fails partway.
  NoteOwnWrite();
  const uint32_t lba = owner_->ClusterToSector(rec.cluster);
  // A new record goes out whole; another from the sector of its first changed slot to that of its last.
  const bool whole = rec.isNew || rec.firstDirty < 0;
  // With 512-byte sectors, changed slots 20 to 40 begin at bytes 640 and 1280, so sectors 1 and 2
  // of the record are written.
  const uint32_t first = whole ? 0 : static_cast<uint32_t>(rec.firstDirty) * 32 / bytesPerSector_;
  const uint32_t last = whole ? rec.size / bytesPerSector_ - 1 : static_cast<uint32_t>(rec.lastDirty) * 32 / bytesPerSector_;
  if (!owner_->WriteSectors(lba + first, last - first + 1, rec.buffer.data() + size_t{first} * bytesPerSector_,
                            (last - first + 1) * bytesPerSector_))
    return false;
  // The state is reset only after the write succeeded; a record that failed stays dirty with its
  // range and can be written again.
  rec.dirty = 0;
  rec.isNew = 0;
  rec.dirt = 0;
  rec.firstDirty = -1;
  rec.lastDirty = -1;
  return true;
}

// Records whose dirt is below least are kept for a later pass. Going backwards matters for a
// deleted set that spans records: its 8.3 entry lies last and is removed first, so an interruption
// leaves stray long-name entries, which ParseEntries ignores, and not a file stripped of its long
// name.
int CFdtTable::FlushRecords(bool lastFirst, uint8_t least) {
  // In the folder's order, as a walk over every record would write them, or backwards.
  if (lastFirst) std::sort(dirtyRecords_.begin(), dirtyRecords_.end(), std::greater<uint32_t>());
  else std::sort(dirtyRecords_.begin(), dirtyRecords_.end());
  std::vector<uint32_t> left;
  for (size_t k = 0; k < dirtyRecords_.size(); ++k) {
    FdtClusterRec& rec = *records_[dirtyRecords_[k]];
    // A record can be listed though it is clean, or listed twice if it was changed again after
    // FlushGrowth wrote it; the flag ensures it is written once.
    if (!rec.dirty || rec.buffer.empty()) continue;
    if (rec.dirt < least) {
      left.push_back(dirtyRecords_[k]);
      continue;
    }
    if (!WriteRecord(rec)) {
      // The failed record and all those after it stay listed along with the ones held back, so no
      // change is forgotten.
      left.insert(left.end(), dirtyRecords_.begin() + static_cast<long>(k), dirtyRecords_.end());
      dirtyRecords_ = std::move(left);
      return 0;
    }
  }
  dirtyRecords_ = std::move(left);
  return 1;
}

int CFdtTable::FlushItem(CFdtItem* item) {
  FdtClusterRec& rec = *records_[item->record_];
  if (rec.buffer.empty()) return 0;
  const uint32_t offset = static_cast<uint32_t>(item->entryIndex_) * 32;
  const uint32_t sector = offset / bytesPerSector_;
  const uint32_t lba = owner_->ClusterToSector(rec.cluster) + sector;
  // The sector is read anew and only the 32 bytes of this entry are replaced, so neighbours go
  // back as the volume has them and not with their unsaved changes.
  std::vector<uint8_t> fresh(bytesPerSector_);
  if (!owner_->ReadSectors(lba, 1, fresh.data(), bytesPerSector_)) return 0;
  std::memcpy(fresh.data() + offset % bytesPerSector_, rec.buffer.data() + offset, 32);
  NoteOwnWrite();
  if (!owner_->WriteSectors(lba, 1, fresh.data(), bytesPerSector_)) return 0;
  std::memcpy(rec.buffer.data() + size_t{sector} * bytesPerSector_, fresh.data(), bytesPerSector_);
  return 1;
}

void CFdtTable::Clear() {
  items_.clear();
  itemChunks_.clear();
  records_.clear();
  dirtyRecords_.clear();
  endMarks_.clear();
  clusters_.clear();
  longIndex_.Clear();
  shortIndex_.Clear();
  tails_.clear();
  indexed_ = false;
  // Zero is a valid start for all the hints: it claims nothing about the slots, and the next
  // search simply begins at the front.
  freeHint_ = 0;
  endHint_ = 0;
  runHint_.fill(0);
  fixedRoot_ = false;
}

CFdtItem* CFdtTable::FindItem(const std::u16string& name) {
  // Looked up as AddItem stores it (no blanks around it, no trailing dots), unless an entry
  // another system made has the exact name.
  if (CFdtItem* exact = FindExact(name)) return exact;
  const std::u16string trimmed = TrimEntryName(name);
  return trimmed != name ? FindExact(trimmed) : nullptr;
}

// Long and short names are both searched and the item with the lower order_ wins, so the result is
// the one a single walk through the folder would meet first.
CFdtItem* CFdtTable::FindExact(const std::u16string& name) {
  if (name.empty()) return nullptr;
  // The index must be built before the scratch string below is filled, because IndexItem uses the
  // same string.
  if (!indexed_) BuildIndex();
  CFdtItem* best = nullptr;
  if (!longIndex_.Empty()) best = FindLong(name);
  // An 8.3 name matches only a name that ANSI holds exactly.
  std::string& ansi = lookupScratch_;
  const bool ascii = NarrowAscii(name, &ansi);
  if (!ascii) ansi = Utf16ToAnsi(name);
  // A character the code page lacks does not survive the conversion there and back. Without this
  // test the altered name could match the 8.3 name of another file.
  if (ascii || AnsiToUtf16(ansi) == name) {
    UpperAsciiInPlace(&ansi);
    CFdtItem* s = FindShort(ansi);
    if (s != nullptr && (best == nullptr || s->order_ < best->order_)) best = s;
  }
  return best;
}

CFdtItem* CFdtTable::FindNamed(const std::u16string& name) { return FindItem(name); }

CFdtItem* CFdtTable::FindShortName(const std::string& ansi83) {
  if (!indexed_) BuildIndex();
  return FindShort(ToUpperAscii(ansi83));
}

// Works on the buffers only: a flush carries the deletion to the volume, and the clusters of the
// file are not released here. The item stays in items_, so indexes and pointers held by callers
// remain valid.
int CFdtTable::DeleteItem(CFdtItem* item) {
  const uint32_t e = EntriesPerRecord();
  MarkSlotDirty(item->record_ * e + static_cast<uint32_t>(item->entryIndex_), kDirtRemoval);
  item->SetDeleted();
  // The long-name entries go with their 8.3 entry, or they would be orphans.
  for (const auto& [record, index] : item->lfnSlots_) {
    const uint32_t g = record * e + static_cast<uint32_t>(index);
    Slot(g)[0] = 0xE5;
    MarkSlotDirty(g, kDirtRemoval);
    NoteFreed(g);
  }
  NoteFreed(item->record_ * e + static_cast<uint32_t>(item->entryIndex_));
  UnindexItem(item);
  return 1;
}

void CFdtTable::MarkItemDirty(CFdtItem* item) {
  MarkSlotDirty(item->record_ * EntriesPerRecord() + static_cast<uint32_t>(item->entryIndex_));
}

// Items keep their index as long as the folder stays loaded. Deleted items and volume labels are
// among them, so a caller listing files has to skip those.
CFdtItem* CFdtTable::GetItem(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(index)];
}

bool CFdtTable::GetCluster(uint32_t index, uint32_t* cluster) {
  if (listOnly_ && records_.empty()) {
    if (index >= clusters_.size()) return false;
    *cluster = clusters_[index];
    return true;
  }
  if (index >= records_.size()) return false;
  *cluster = records_[index]->cluster;
  return true;
}

bool CFdtTable::GetLastCluster(uint32_t* cluster) {
  const int n = GetClusterCount();
  return n > 0 && GetCluster(static_cast<uint32_t>(n - 1), cluster);
}

int CFdtTable::GetClusterCount() {
  if (listOnly_ && records_.empty()) return static_cast<int>(clusters_.size());
  return static_cast<int>(records_.size());
}

// Shortens the list of numbers only; records are untouched and no cluster is freed on the volume.
void CFdtTable::TruncateClusters(uint32_t count) {
  if (clusters_.size() > count) clusters_.resize(count);
}

// In list mode the cluster is allocated at once behind the last one, or with 0 as its predecessor
// when the list is empty. Otherwise an empty record is added, which FlushGrowth writes later.
int CFdtTable::AppendCluster(int listOnly) {
  if (listOnly) {
    listOnly_ = true;
    const uint32_t previous = clusters_.empty() ? 0 : clusters_.back();
    uint32_t c = 0;
    if (!owner_->AllocCluster(previous, 1, &c) || c == 0) return 0;
    clusters_.push_back(c);
    return 1;
  }
  if (fixedRoot_ || records_.empty()) return 0;  // the fixed root never grows
  const uint32_t size = bytesPerSector_ * sectorsPerCluster_;
  if (uint64_t{records_.size() + 1} * size > kMaxDirectoryBytes) return 0;
  uint32_t c = 0;
  if (!NewCluster(records_.back()->cluster, &c)) return 0;
  auto rec = std::make_unique<FdtClusterRec>();
  rec->cluster = c;
  rec->dirty = 1;
  rec->isNew = 1;
  rec->size = size;
  rec->buffer.assign(size, 0);
  // The record is entered as changed by hand, over its whole range, since it is all new to the
  // volume.
  rec->firstDirty = 0;
  rec->lastDirty = static_cast<int32_t>(size / 32 - 1);
  // The size before the push_back below is the index the new record will have.
  dirtyRecords_.push_back(static_cast<uint32_t>(records_.size()));
  records_.push_back(std::move(rec));
  if (!planOnly_) owner_->NoteFolderCluster(FolderKey(), c);
  return 1;
}

// A plan only counts the clusters it would need and hands out 0 for each, so trying out additions
// on it allocates nothing.
bool CFdtTable::NewCluster(uint32_t previous, uint32_t* cluster) {
  if (planOnly_) {
    ++plannedClusters_;
    *cluster = 0;
    return true;
  }
  return owner_->AllocCluster(previous, 0, cluster) && *cluster != 0;
}

// Gives a copy of the folder in which additions can be tried; plannedClusters_ then tells how many
// clusters they would take. The original is not changed.
std::unique_ptr<CFdtTable> CFdtTable::PlanOf(const CFdtTable& folder) {
  auto plan = std::make_unique<CFdtTable>(folder.owner_);
  plan->planOnly_ = true;
  plan->fixedRoot_ = folder.fixedRoot_;
  plan->firstCluster_ = folder.firstCluster_;
  for (const auto& rec : folder.records_) {
    auto copy = std::make_unique<FdtClusterRec>();
    copy->cluster = rec->cluster;
    copy->size = rec->size;
    copy->buffer = rec->buffer;
    plan->records_.push_back(std::move(copy));
  }
  // The items are parsed anew from the copied buffers, because those of the folder are built over
  // its own.
  plan->ParseEntries();
  return plan;
}

// Stands for a folder that does not exist yet: one cluster in which the two dot entries are taken,
// so the first entry added goes to slot 2.
std::unique_ptr<CFdtTable> CFdtTable::PlanNewFolder(CFileSystem* owner) {
  auto plan = std::make_unique<CFdtTable>(owner);
  plan->planOnly_ = true;
  auto rec = std::make_unique<FdtClusterRec>();
  rec->size = plan->bytesPerSector_ * plan->sectorsPerCluster_;
  rec->buffer.assign(rec->size, 0);
  // The dot entries, as a new folder's cluster holds them.
  for (int i = 0; i < 2; ++i) {
    uint8_t* e = rec->buffer.data() + 32 * i;
    std::memset(e, ' ', 11);
    e[0] = '.';
    if (i == 1) e[1] = '.';
    e[11] = kAttrDirectory;
  }
  plan->records_.push_back(std::move(rec));
  plan->ParseEntries();
  return plan;
}

uint32_t CFdtTable::FreeSlots() const {
  const uint32_t total = TotalSlots(), end = EndOfDirectory();
  // Everything from the end mark on is free, and deleted slots before it are added. With 128
  // slots, the end at 40 and 3 deleted ones, the result is 91.
  uint32_t free = total - end;
  for (uint32_t g = 0; g < end; ++g) free += Slot(g)[0] == 0xE5;
  return free;
}

// Gives the first slot reading 0x00, or the total when the clusters are full to the end. It is
// const but moves endHint_ forward.
uint32_t CFdtTable::EndOfDirectory() const {
  // No slot below the end found last reads 0x00: entries only go in at or past it, deleted
  // ones read 0xE5. So a folder whose clusters end in deleted slots is not walked again.
  const uint32_t total = TotalSlots();
  for (uint32_t g = std::max(freeHint_, endHint_); g < total; ++g)
    if (Slot(g)[0] == 0x00) return endHint_ = g;
  return endHint_ = total;
}

// Whoever frees a slot has to call this, or a search starting at the old hints would pass over the
// slot. With the hints at 50, freeing slot 12 brings them all down to 12.
void CFdtTable::NoteFreed(uint32_t global) {
  freeHint_ = std::min(freeHint_, global);
  for (uint32_t& h : runHint_) h = std::min(h, global);
}

bool CFdtTable::PlaceEntries(uint32_t count, uint32_t* start) {
  if (records_.empty()) return false;
  const uint32_t total = TotalSlots();
  const uint32_t end = EndOfDirectory();
  const uint32_t e = EntriesPerRecord();
  // A set lies in one cluster, so that one write puts it on the volume whole: across two, a
  // drive pulled between the writes would leave long-name entries without their 8.3 entry.
  // Only a set longer than a cluster takes several, all new.
  const bool fitsOne = count <= e;
  // Every slot below the free hint is in use, and no run of count free slots lies below the
  // run hint of count: a folder filled file after file is not scanned again, nor are the short
  // runs a grown folder left at its clusters' ends.
  const size_t k = std::min<size_t>(count, runHint_.size() - 1);
  const uint32_t from = std::max(freeHint_, runHint_[k]);
  uint32_t run = 0, runStart = 0;
  uint32_t firstFree = UINT32_MAX;
  // A set too long for one cluster skips the search and goes straight to growth.
  for (uint32_t g = fitsOne ? from : total; g < total; ++g) {
    // A run starts over at each cluster. With 16 entries per cluster and slots 14 and 15 free, a
    // set of 3 is not begun at 14 but at 16 at the earliest.
    if (g % e == 0) run = 0;
    const uint8_t b = Slot(g)[0];
    // Past the end a slot is free whatever it holds, since old bytes may remain behind the end
    // mark.
    if (g >= end || b == 0xE5 || b == 0x00) {
      if (firstFree == UINT32_MAX) firstFree = g;
      if (run == 0) runStart = g;
      if (++run == count) {
        *start = runStart;
        // The free hint may move only if the search began at it, as slots skipped by the run hint
        // were not looked at. With 5 and 8 to 10 free, a set of 3 goes to 8 and the hint becomes
        // 5; had 8 been the first free slot, it would become 11.
        if (from == freeHint_) freeHint_ = runStart == firstFree ? runStart + count : firstFree;
        runHint_[k] = runStart;
        return true;
      }
    } else {
      run = 0;
    }
  }
  if (from == freeHint_ && firstFree != UINT32_MAX) freeHint_ = firstFree;
  // Where no run of this length exists there is none longer either, so the hints of all greater
  // lengths move up as well.
  for (size_t c = k; c < runHint_.size(); ++c) runHint_[c] = std::max(runHint_[c], total);
  if (fixedRoot_) return false;
  // Rounded up to whole clusters: 20 entries at 16 per cluster need (20 + 15) / 16 = 2. The set
  // then starts at the old total, the first slot of the new ones.
  if (!Grow((count + e - 1) / e)) return false;
  *start = total;
  return true;
}

// With 128 slots and the end at 125, slots 125 to 127 become deleted ones in the buffer. They are
// listed in endMarks_ instead of being marked dirty, because FlushGrowth has to write them before
// anything else.
bool CFdtTable::Grow(uint32_t clusters) {
  const uint32_t total = TotalSlots();
  const uint32_t end = EndOfDirectory();
  // The free slots at the end are marked deleted: an end mark before the new cluster would hide
  // what goes into it.
  for (uint32_t g = end; g < total; ++g) {
    Slot(g)[0] = 0xE5;
    endMarks_.push_back(g);
  }
  // A shorter set may still fit the slots left.
  for (size_t c = 1; c < runHint_.size() && c <= total - end; ++c) runHint_[c] = std::min(runHint_[c], end);
  for (uint32_t i = 0; i < clusters; ++i)
    if (!AppendCluster(0)) return false;
  // The commit writes the growth before anything links it: the old end marked and the new
  // clusters whole, with what goes into them; then the FAT, whose link to them goes last. Each
  // step leaves a sound folder.
  return true;
}

// Gives 1 when the code page cannot hold the name, when it is no valid 8.3 name or when it has a
// byte beyond ASCII. So "readme.txt" needs no long name and "ReadMe.txt" does.
int CFdtTable::NeedsLongName(const std::u16string& name) {
  const std::string ansi = Utf16ToAnsi(name);
  if (AnsiToUtf16(ansi) != name) return 1;
  if (!IsValidShortName(ansi)) return 1;
  for (char c : ansi)
    if (static_cast<uint8_t>(c) >= 0x80) return 1;
  return 0;
}

// The name is split at the first dot. "a.b.c" leaves "b.c" as extension, short enough but refused
// because a dot is not among the allowed characters.
int CFdtTable::IsValidShortName(const std::string& ansi) {
  const size_t dot = ansi.find('.');
  const std::string base = ansi.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : ansi.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return 0;
  // A trailing dot with nothing behind it could not be kept in the two blank-padded fields, so the
  // name is refused.
  if (dot != std::string::npos && ext.empty()) return 0;
  for (const std::string* part : {&base, &ext}) {
    for (char c : *part)
      if (!IsAsciiLetter(c) && !IsDigit(c) && !IsShortNameSpecial(c)) return 0;
  }
  // Each part in one case (the case flags keep a lower-case part); mixed case needs a long name.
  auto oneCase = [](const std::string& s) {
    // "readme.TXT" passes, as each part has one case; "Readme.TXT" does not.
    bool hasUpper = false, hasLower = false;
    for (char c : s) {
      hasUpper |= c >= 'A' && c <= 'Z';
      hasLower |= c >= 'a' && c <= 'z';
    }
    return !(hasUpper && hasLower);
  };
  return oneCase(base) && oneCase(ext) ? 1 : 0;
}

int CFdtTable::GenerateShortName(const std::u16string& name, uint8_t* name8, uint8_t* ext3) {
  std::string ansi = Utf16ToAnsi(name);
  if (ansi.size() > 259) return 0;
  ansi = ToUpperAscii(ansi);
  size_t b = 0, e = ansi.size();
  while (b < e && (ansi[b] == ' ' || ansi[b] == '.')) ++b;
  while (e > b && ansi[e - 1] == ' ') --e;
  // Dots in front are gone by now, so ".profile" gives the stem PROFIL and no extension. Otherwise
  // its last dot would leave an empty base and take the name for an extension.
  ansi = ansi.substr(b, e - b);
  if (ansi.empty()) return 0;
  // The last dot separates the extension here, unlike in IsValidShortName: "archive.tar.gz"
  // becomes ARCHIV and GZ, the inner dot being dropped by the filter.
  const size_t lastDot = ansi.rfind('.');
  std::string base = lastDot == std::string::npos ? ansi : ansi.substr(0, lastDot);
  std::string ext = lastDot == std::string::npos ? std::string() : ansi.substr(lastDot + 1);
  auto filter = [](const std::string& s, size_t keep) {
    std::string out;
    for (char c : s) {
      const auto u = static_cast<uint8_t>(c);
      if (out.size() == keep) break;
      if (u < 0x20 || c == ' ' || c == '.' || u >= 0x80) continue;
      if (IsAsciiLetter(c) || IsDigit(c) || IsShortNameSpecial(c)) out += c;
      else out += '_';  // characters no 8.3 name may hold
    }
    return out;
  };
  // Six characters at most, since the shortest tail takes two of the eight. A base without a
  // usable character becomes empty, and the name is then the tail alone, such as ~1.
  base = filter(base, 6);
  ext = filter(ext, 3);
  // The taken tails are noted only while the index is built, so without it every number would look
  // free.
  if (!indexed_) BuildIndex();
  // The first free tail of ~1 .. ~999999, the stem cut so that stem and tail fit 8 characters:
  // for each tail width, the taken runs of that stem give the first free number at once.
  uint32_t low = 1;
  for (size_t digits = 1; digits <= 6; ++digits, low *= 10) {
    const std::string stem = base.substr(0, std::min(base.size(), 7 - digits));
    std::string key = stem;
    key.push_back('\0');
    key += ext;
    auto it = tails_.find(key);
    const uint32_t n = it == tails_.end() ? low : it->second.FirstFreeFrom(low);
    // All numbers of this width are taken for the stem, so the next width is tried with a shorter
    // one. When ARCHIV~1 to ARCHIV~9 exist, the search goes on with ARCHI from 10.
    if (n > low * 10 - 1) continue;
    const std::string field = stem + "~" + std::to_string(n);
    std::memset(name8, ' ', 8);
    std::memset(ext3, ' ', 3);
    std::memcpy(name8, field.data(), field.size());
    std::memcpy(ext3, ext.data(), ext.size());
    return 1;
  }
  return 0;
}

// Gives the entries in the order they lie in the folder, with the 8.3 entry last, which is where
// AddEntry expects it.
bool CFdtTable::MakeEntries(const std::u16string& name, bool isFile, std::vector<FatEntryBytes>* out) {
  out->clear();
  if (!NeedsLongName(name)) {
    MakeShortEntry(*out, Utf16ToAnsi(name), isFile);
    return true;
  }
  uint8_t name11[11];
  // Both parts go into one 11-byte field, because the checksum that ties the long-name entries to
  // the 8.3 entry is taken over name and extension together.
  if (!GenerateShortName(name, name11, name11 + 8)) return false;
  const uint8_t checksum = owner_->ShortNameChecksum(name11);
  // Rounded up to 13 characters per entry. A name of 20 needs 2 entries with 26 places: the name,
  // one zero and five units of 0xFFFF. A name of exactly 13 fills one entry and gets no
  // terminator.
  const size_t count = (name.size() + 12) / 13;
  std::vector<char16_t> chars(count * 13, 0xFFFF);
  std::copy(name.begin(), name.end(), chars.begin());
  if (name.size() < chars.size()) chars[name.size()] = 0x0000;
  // Runs from the last part to the first; for two parts it makes ordinal 2 with the 0x40 flag and
  // then ordinal 1.
  for (size_t k = count; k-- > 0;)
    MakeLfnEntry(*out, static_cast<uint32_t>(k + 1), chars.data() + 13 * k, k == count - 1 ? 0x40 : 0, checksum,
                 isFile);
  MakeShortEntryRaw(*out, name11, isFile);
  return true;
}

CFdtItem* CFdtTable::AddItem(const std::u16string& name, bool isFile) { return AddEntry(name, isFile, 0); }

// The new folder entry takes the given cluster instead of a fresh one; 0 has AddEntry allocate
// one, as AddItem does.
CFdtItem* CFdtTable::AddItemNaming(const std::u16string& name, bool isFile, uint32_t folderCluster) {
  return AddEntry(name, isFile, folderCluster);
}

// A folder that can grow is answered with true at once, which says nothing about free clusters on
// the volume. The fixed root is searched by the rules of PlaceEntries, but from the front and
// without moving its hints.
bool CFdtTable::HasRoomFor(const std::u16string& name) {
  if (!fixedRoot_) return true;
  std::vector<FatEntryBytes> entries;
  if (!MakeEntries(TrimEntryName(name), true, &entries)) return false;
  const uint32_t n = static_cast<uint32_t>(entries.size());
  const uint32_t total = TotalSlots(), end = EndOfDirectory(), e = EntriesPerRecord();
  uint32_t run = 0;
  for (uint32_t g = 0; g < total; ++g) {
    if (g % e == 0) run = 0;
    const uint8_t b = Slot(g)[0];
    run = g >= end || b == 0xE5 || b == 0x00 ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

// The changes stay in the buffers until a flush. Names already present are not looked for, so the
// caller has to do that first. Null comes back for a name that is not valid, one without a free
// 8.3 name or a set that finds no place.
CFdtItem* CFdtTable::AddEntry(const std::u16string& name, bool isFile, uint32_t folderCluster) {
  const std::u16string trimmed = TrimEntryName(name);
  if (!IsValidLongName(trimmed) || records_.empty()) return nullptr;
  std::vector<FatEntryBytes> entries;
  if (!MakeEntries(trimmed, isFile, &entries)) return nullptr;
  const auto n = static_cast<uint32_t>(entries.size());
  uint32_t p = 0;
  const uint32_t end = EndOfDirectory();  // before placing: the placement moves the hint past the new entries
  if (!PlaceEntries(n, &p)) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(Slot(p + i), entries[i].data(), 32);
    MarkSlotDirty(p + i);
  }
  // Written at or past the old end: the entry after them becomes the end mark.
  if (p + n > end && p + n < TotalSlots() && Slot(p + n)[0] != 0) {
    // Old bytes behind the former end would otherwise come to life as entries. With the end at 40
    // and three entries placed there, slot 43 is cleared unless it already reads 0x00.
    std::memset(Slot(p + n), 0, 32);
    MarkSlotDirty(p + n);
  }
  // The item belongs to the last slot of the set, its 8.3 entry. It is appended to items_ even if
  // it filled a gap further up, so the order may differ after a new load.
  CFdtItem* item = NewItem(p + n - 1);
  if (!isFile) {
    uint32_t c = folderCluster;
    if (c == 0 && !NewCluster(0, &c)) return nullptr;
    item->SetFirstCluster(c);
  }
  const uint32_t e = EntriesPerRecord();
  // Set also for a name that needs only an 8.3 entry, where a load leaves longName_ empty; the
  // name is found either way.
  item->longName_ = trimmed;
  if (n > 1) {
    item->firstLfnIndex_ = static_cast<int32_t>(p % e);
    for (uint32_t i = 0; i + 1 < n; ++i) item->lfnSlots_.emplace_back((p + i) / e, static_cast<int32_t>((p + i) % e));
  }
  // Comes last because the item is filed under its long name, which has to be in place.
  IndexItem(item);
  return item;
}

// Deleted entries, volume labels and the two dot entries do not count, so a folder holding only
// these is empty.
int CFdtTable::IsEmpty() {
  for (auto& item : items_) {
    if (item->IsDeleted() || item->IsVolumeLabel()) continue;
    const std::string shown = item->displayName_;
    if (shown != "." && shown != "..") return 0;
  }
  return 1;
}

std::string CFdtTable::ItemKey(const CFdtItem* item) const {
  std::string key;
  AppendItemKey(item, &key);
  return key;
}

void CFdtTable::AppendItemKey(const CFdtItem* item, std::string* out) const {
  // "%08X\\" and the upper-case 8.3 name, built by hand: a deletion asks for it once per file.
  static const char kHex[] = "0123456789ABCDEF";
  const size_t nameLength = std::strlen(item->displayName_);
  const size_t at = out->size();
  out->resize(at + 9 + nameLength);
  char* p = out->data() + at;
  // Takes the cluster four bits at a time from the top. Cluster 0x1A2 and the name a.txt give
  // 000001A2, a backslash and A.TXT.
  for (int i = 0; i < 8; ++i) p[i] = kHex[(firstCluster_ >> (28 - 4 * i)) & 15];
  p[8] = '\\';
  for (size_t i = 0; i < nameLength; ++i) {
    const char c = item->displayName_[i];
    p[9 + i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
}

// Searches the slots and not the items, so a label just set in the buffer is found too. The root
// is loaded only if the table is empty; another folder already loaded is searched as it stands.
bool CFdtTable::FindVolumeLabel(uint32_t* record, int32_t* index) {
  if (records_.empty() && Load(0, 0) == 0) return false;
  const uint32_t e = EntriesPerRecord();
  const uint32_t end = EndOfDirectory();
  for (uint32_t g = 0; g < end; ++g) {
    const uint8_t* raw = Slot(g);
    if (raw[0] == 0xE5) continue;
    if (FdtKindFromAttributes(raw[11]) == kFdtVolumeLabel) {
      *record = g / e;
      *index = static_cast<int32_t>(g % e);
      return true;
    }
  }
  return false;
}

// A volume without a label gives an empty string and success. The size counts characters including
// the terminator, so a label of 11 needs room for 12; a smaller buffer is refused and not filled
// in part.
int CFdtTable::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (records_.empty() && Load(0, 0) == 0) return 0;
  uint32_t record = 0;
  int32_t index = -1;
  std::u16string label;
  if (FindVolumeLabel(&record, &index)) {
    const uint8_t* raw = Slot(record * EntriesPerRecord() + static_cast<uint32_t>(index));
    std::string text(reinterpret_cast<const char*>(raw), 11);
    // A label beginning with the byte 0xE5 is stored with 0x05 in its place, as 0xE5 would mark
    // the entry deleted. MakeLabelField makes the opposite change.
    if (!text.empty() && static_cast<uint8_t>(text[0]) == 0x05) text[0] = static_cast<char>(0xE5);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    label = AnsiToUtf16(text);
  }
  if (label.size() >= size) return 0;
  std::memcpy(buffer, label.c_str(), (label.size() + 1) * sizeof(char16_t));
  return 1;
}

// The field is written only on success. A label that is empty or all blanks gives 11 blanks, which
// SetVolumeLabel takes as a wish to remove the label.
bool CFdtTable::MakeLabelField(const std::u16string& label, uint8_t* field11) {
  std::u16string t = label;
  while (!t.empty() && t.back() == u' ') t.pop_back();
  while (!t.empty() && t.front() == u' ') t.erase(t.begin());
  // A longer label is cut to the 11 bytes the field holds, never inside a character.
  std::string ansi;
  for (size_t i = 0; i < t.size();) {
    // A surrogate pair is converted as one character, since its halves mean nothing on their own.
    const size_t units = t[i] >= 0xD800 && t[i] <= 0xDBFF && i + 1 < t.size() ? 2 : 1;
    const std::u16string one = t.substr(i, units);
    const std::string bytes = Utf16ToAnsi(one);
    if (AnsiToUtf16(bytes) != one) return false;
    // With 10 bytes filled, a character of two bytes no longer fits and the label ends at 10.
    if (ansi.size() + bytes.size() > 11) break;
    ansi += bytes;
    i += units;
  }
  while (!ansi.empty() && ansi.back() == ' ') ansi.pop_back();
  ansi = ToUpperAscii(ansi);
  for (char c : ansi) {
    const auto u = static_cast<uint8_t>(c);
    if (u < 0x20 || u == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) return false;
  }
  std::memset(field11, ' ', 11);
  std::memcpy(field11, ansi.data(), ansi.size());
  if (field11[0] == 0xE5) field11[0] = 0x05;
  return true;
}

// An existing label is overwritten in its slot; otherwise one free slot is taken. Only the buffers
// change, so a flush has to follow, and no CFdtItem is made for a newly placed label.
int CFdtTable::SetVolumeLabel(const std::u16string& label, uint32_t* out) {
  if (out) *out = 0;
  uint8_t field[11];
  if (!MakeLabelField(label, field)) return 0;
  if (records_.empty() && Load(0, 0) == 0) return 0;
  // Blanks at the front were trimmed, so a blank first byte can only mean an empty label.
  const bool remove = field[0] == ' ';
  uint32_t record = 0;
  int32_t index = -1;
  const bool found = FindVolumeLabel(&record, &index);
  const uint32_t e = EntriesPerRecord();
  if (remove) {
    if (found) {
      const uint32_t g = record * e + static_cast<uint32_t>(index);
      Slot(g)[0] = 0xE5;
      MarkSlotDirty(g, kDirtRemoval);
      NoteFreed(g);
    }
    // Removing a label that is not there counts as success.
    return 1;
  }
  uint32_t g = 0;
  if (found) {
    g = record * e + static_cast<uint32_t>(index);
  } else {
    const uint32_t end = EndOfDirectory();
    if (!PlaceEntries(1, &g)) return 0;
    // The same care for the end mark as in AddEntry: old bytes behind a label placed at the end
    // must not be read as an entry.
    if (g + 1 > end && g + 1 < TotalSlots() && Slot(g + 1)[0] != 0) {
      std::memset(Slot(g + 1), 0, 32);
      MarkSlotDirty(g + 1);
    }
  }
  uint8_t* raw = Slot(g);
  // The whole entry is cleared first, so nothing of an earlier label or a deleted file remains in
  // the fields not set below.
  std::memset(raw, 0, 32);
  std::memcpy(raw, field, 11);
  raw[11] = kAttrVolumeLabel;
  const FsSystemTime now = GetLocalTime();
  PackDosEntryTimes(raw, nullptr, &now, nullptr);
  MarkSlotDirty(g);
  return 1;
}

}  // namespace kestrum
