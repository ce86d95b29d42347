// The FAT file interface: searches, handles, transfers, attributes, label, delete, and Commit, the
// one order in which every change reaches the volume.
//
// Write order keeps a pulled drive safe: new data first, then the FAT that links it, then the entry
// that names it; to free, the entry first, then the FAT. So an entry never names clusters that the
// FAT on the volume calls free, no two files come to share clusters, and a cut at any write leaves
// every file as it was or as it is meant to be.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "fs/fat/fat.h"
#include "fs/fs_time.h"
#include "platform/text.h"

namespace kestrum {
namespace {

constexpr uint64_t kMaxFatFileSize = 0xFFFFFFFFull;

// "%p_" of the device: once per file a deletion or an open looks at, so formatted once per device.
const std::string& MarkerPrefix(uintptr_t context) {
  thread_local uintptr_t lastContext = ~uintptr_t{0};
  thread_local std::string lastPrefix;
  if (context != lastContext || lastPrefix.empty()) {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "%p_", reinterpret_cast<void*>(context));
    lastPrefix = prefix;
    lastContext = context;
  }
  return lastPrefix;
}

std::string FileMarkerName(uintptr_t context, const std::string& key) { return MarkerPrefix(context) + key; }

// The marker of a file a handle is making: no entry (and no 8.3 name) yet, so the folder's first
// cluster and the folded name.
std::string NewFileKey(uint32_t folderCluster, const std::u16string& name) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "+%08X\\", folderCluster);
  return prefix + Utf16ToUtf8(FoldName(name));
}

// The marker name of an item into a buffer that keeps its capacity from file to file.
const std::string& FileMarkerNameInto(uintptr_t context, const CFdtTable& table, const CFdtItem* item,
                                      std::string* buffer) {
  *buffer = MarkerPrefix(context);
  table.AppendItemKey(item, buffer);
  return *buffer;
}

}  // namespace

bool CFat16::SplitPath(const std::u16string& path, std::u16string* directory, std::u16string* name) {
  const size_t slash = path.rfind(u'\\');
  // Assigned in place, so that a caller's strings keep their storage from call to call.
  if (slash == std::u16string::npos) {
    directory->clear();
    name->assign(path);
  } else {
    directory->assign(path, 0, slash);
    name->assign(path, slash + 1);
  }
  return true;
}

uint32_t CFat16::FolderKeyOf(uint32_t firstCluster) const {
  // FAT32's root is reached as cluster 0 (".." entries name it so) and by its own cluster.
  if (firstCluster == 0 || (fatBits_ == 32 && firstCluster == rootCluster_)) return fatBits_ == 32 ? rootCluster_ : 0;
  return firstCluster;
}

CFdtTable* CFat16::CachedFolder(uint32_t firstCluster) {
  const uint32_t key = FolderKeyOf(firstCluster);
  if (CFdtTable* cached = folderCache_.Find(key)) {
    // A table that holds deletions was current when they were made: nothing writes before them.
    if (cached->IsCurrent() || cached->holdsDeletions) return cached;
    folderCache_.Erase(key);
  }
  auto table = std::make_unique<CFdtTable>(this);
  if (!table->Load(key == FolderKeyOf(0) ? 0 : key, 0)) return nullptr;
  return folderCache_.Put(std::move(table));
}

CFdtTable* CFat16::FindFolder(const std::u16string& path) {
  CFdtTable* table = CachedFolder(0);
  // The folders on the way, by key: a damaged entry ("." or ".." renamed, a folder pointing at
  // an ancestor) would otherwise lead a walk round and round to the depth limit.
  std::array<uint32_t, kMaxFolderDepth + 1> onTheWay;
  size_t folders = 0;
  onTheWay[folders++] = FolderKeyOf(0);
  std::u16string& component = findScratch_;
  size_t pos = 0;
  int depth = 0;
  while (table != nullptr && pos < path.size()) {
    size_t next = path.find(u'\\', pos);
    if (next == std::u16string::npos) next = path.size();
    component.assign(path, pos, next - pos);
    pos = next + 1;
    if (component.empty() || component == u".") continue;
    if (++depth > kMaxFolderDepth) return nullptr;
    CFdtItem* item = table->FindItem(component);
    // Only directories are walked: a file's data is never read as entries.
    if (item == nullptr || !item->IsDirectory()) return nullptr;
    const uint32_t key = FolderKeyOf(item->GetFirstCluster());
    const auto wayEnd = onTheWay.begin() + static_cast<long>(folders);
    if (std::find(onTheWay.begin(), wayEnd, key) != wayEnd) return nullptr;
    onTheWay[folders++] = key;
    table = CachedFolder(item->GetFirstCluster());
  }
  return table;
}

std::unique_ptr<CFdtTable> CFat16::OpenDirectory(const std::u16string& directory, bool forDelete) {
  // Deletions a batch holds wait only for more deletions, in any folder; anything else writes
  // them first.
  if (heldDeletes_ && !forDelete && !WriteHeldDeletes()) return nullptr;
  CFdtTable* table = FindFolder(directory);
  return table != nullptr ? TakeFolder(table) : nullptr;
}

std::unique_ptr<CFdtTable> CFat16::TakeFolder(CFdtTable* table) {
  if (folderCache_.Peek(table->FolderKey()) != table) return nullptr;
  return folderCache_.Take(table->FolderKey());
}

void CFat16::ForgetFolder(uint32_t key) {
  const CFdtTable* cached = folderCache_.Peek(key);
  if (cached != nullptr && !cached->holdsDeletions) folderCache_.Erase(key);
}

void CFat16::ReturnDirectory(std::unique_ptr<CFdtTable> table) {
  if (!table || table->IsListOnly() || table->GetClusterCount() == 0) return;
  const uint32_t key = table->FolderKey();
  // One table per folder: another of the same folder, with deletions still held, goes out first.
  if (const CFdtTable* cached = folderCache_.Peek(key); cached != nullptr && cached->holdsDeletions && !WriteHeldDeletes())
    return;
  ForgetFolder(key);
  if (table->IsCurrent() || table->holdsDeletions) {
    folderCache_.Put(std::move(table));
    TrimCache();
  }
}

void CFat16::TrimCache() {
  while (folderCache_.Size() > 1 && (folderCache_.Size() > kCachedFolders || folderCache_.Bytes() > kCacheBytes)) {
    const uint32_t oldest = folderCache_.Oldest();
    // Held deletions go to the volume before their table leaves.
    auto holds = [&] {
      const CFdtTable* t = folderCache_.Peek(oldest);
      return t != nullptr && t->holdsDeletions;
    };
    if (holds() && (!WriteHeldDeletes() || holds())) return;
    folderCache_.Erase(oldest);
  }
}

bool CFat16::WriteHeldEntriesExcept(const CFdtTable* keep) {
  bool ok = true;
  folderCache_.ForEach([&](CFdtTable& t) {
    if (!ok || !t.holdsDeletions || &t == keep) return;
    if (!t.FlushDeletions()) ok = false;
    else t.holdsDeletions = false;
  });
  return ok;
}

int CFat16::WriteHeldDeletes() {
  if (!heldDeletes_) return 1;
  // The entries go first, every held folder's: a drive pulled before the FAT is written leaks
  // the clusters, and no entry is left naming clusters that are free.
  if (!WriteHeldEntriesExcept(nullptr)) {
    DropHeldDeletes();
    return 0;
  }
  heldDeletes_ = false;
  heldUndo_.clear();
  // The deletions are on the volume; the chains stay marked there until a flush gets through.
  if (!Flush()) Note(kFsNoteSpaceNotReleased);
  return 1;
}

int CFat16::Commit(std::initializer_list<CFdtTable*> tables, std::initializer_list<uint32_t> freeAfter) {
  for (CFdtTable* t : tables)
    if (!t->FlushGrowth()) return 0;
  if (!Flush()) return 0;
  for (CFdtTable* t : tables)
    if (!t->FlushChanges()) return 0;
  for (CFdtTable* t : tables)
    if (!t->FlushRemovals()) return 0;
  bool any = false;
  for (uint32_t first : freeAfter) any = any || IsValidCluster(first);
  if (!any) return 1;
  FatTransaction transaction(this);
  for (uint32_t first : freeAfter)
    if (IsValidCluster(first)) FreeFileChain(first);
  // The change is on the volume: a chain that stays marked there is lost space, not a failure.
  if (!Flush()) Note(kFsNoteSpaceNotReleased);
  transaction.Commit();
  return 1;
}

bool CFat16::FreeHeldChain(uint32_t first) {
  FatTransaction transaction(this);
  const size_t mark = undo_.size();
  if (!FreeFileChain(first)) return false;
  heldUndo_.insert(heldUndo_.end(), undo_.begin() + static_cast<long>(mark), undo_.end());
  transaction.Commit();
  return true;
}

void CFat16::DropHeldDeletes() {
  // The entries the tables wrote before one failed leave their clusters leaked, never free.
  const int depth = transactionDepth_;
  transactionDepth_ = 0;
  for (auto u = heldUndo_.rbegin(); u != heldUndo_.rend(); ++u) SetFatEntry(u->cluster, u->value);
  transactionDepth_ = depth;
  heldUndo_.clear();
  heldDeletes_ = false;
  folderCache_.Clear();
  BumpAllFolderEpochs();
}

int CFat16::EndDeleteBatch() {
  if (deleteBatch_ > 0) --deleteBatch_;
  // A batch inside another (a folder's files inside deltree's) ends with the outer one.
  if (deleteBatch_ > 0) return 1;
  return WriteHeldDeletes();
}

void CFat16::FillFindData(CFdtItem* item, FsFindData* data) {
  *data = FsFindData{};
  data->attributes = item->GetAttributes();
  item->GetCreationTime(&data->creationTime);
  item->GetLastAccessTime(&data->lastAccessTime);
  item->GetLastWriteTime(&data->lastWriteTime);
  data->sizeHigh = item->GetFileSizeHigh();
  data->sizeLow = item->GetFileSize();
  const char* shortName = item->DisplayName();
  bool ascii = true;
  for (const char* p = shortName; *p != 0 && ascii; ++p) ascii = static_cast<unsigned char>(*p) < 0x80;
  if (ascii) {
    // Both code pages keep ASCII as it is: no conversion, nothing allocated.
    size_t n = 0;
    for (; shortName[n] != 0 && n < 13; ++n) data->alternateName[n] = static_cast<char16_t>(shortName[n]);
    if (item->LongName().empty()) std::copy_n(data->alternateName, n, data->fileName);
  } else {
    const std::u16string alternate = AnsiToUtf16(shortName);
    std::copy_n(alternate.begin(), std::min<size_t>(alternate.size(), 13), data->alternateName);
    if (item->LongName().empty()) std::copy_n(alternate.begin(), std::min<size_t>(alternate.size(), 259), data->fileName);
  }
  const std::u16string& name = item->LongName();
  if (!name.empty()) std::copy_n(name.begin(), std::min<size_t>(name.size(), 259), data->fileName);
}

// ---- searches ----

FsFindHandle* CFat16::FindFirstFile(const std::u16string& path, FsFindData* data) {
  std::u16string directory, pattern;
  SplitPath(path, &directory, &pattern);
  // Inside a delete batch (deltree lists each folder before it deletes what it holds) a folder is
  // listed without writing what the batch holds first, unless the folder holds some of it itself:
  // the find takes its table out of the cache, where the batch's end looks for held deletions.
  bool keepHeld = false;
  if (deleteBatch_ > 0 && heldDeletes_) {
    const CFdtTable* cached = FindFolder(directory);
    keepHeld = cached != nullptr && !cached->holdsDeletions;
  }
  auto table = OpenDirectory(directory, keepHeld);
  if (!table) return InvalidFindHandle();
  auto* find = new FsFindHandle();
  find->table = std::move(table);
  find->volume = this;
  find->generation = generation_;
  openFinds_.insert(find);
  RegisterHandle(find);
  if (!FindNextFile(find, data)) {
    // An empty directory still answers, with "." as the root's stand-in.
    *data = FsFindData{};
    data->fileName[0] = u'.';
    data->attributes = kAttrDirectory;
    find->currentIndex = -1;
    find->table->Clear();
  }
  return find;
}

int CFat16::FindNextFile(FsFindHandle* find, FsFindData* data) {
  if (!IsLiveFind(find) || !find->table) return 0;
  for (int i = find->currentIndex + 1; i < find->table->GetItemCount(); ++i) {
    CFdtItem* item = find->table->GetItem(i);
    // Labels and deleted entries are never files, wherever they stand.
    if (item == nullptr || item->IsDeleted() || item->IsVolumeLabel()) continue;
    find->currentIndex = i;
    FillFindData(item, data);
    return 1;
  }
  find->currentIndex = find->table->GetItemCount();
  return 0;
}

int CFat16::FindClose(FsFindHandle* find) {
  if (!IsLiveFind(find)) return 0;
  openFinds_.erase(find);
  UnregisterHandle(find);
  ReturnDirectory(std::move(find->table));
  delete find;
  return 1;
}

// ---- handles ----

FsFileHandle* CFat16::CreateFile(const std::u16string& path, uint32_t /*access*/, uint32_t /*share*/,
                                 void* /*security*/, uint32_t disposition, uint32_t /*flags*/,
                                 void* /*templateFile*/) {
  std::u16string directory, name;
  SplitPath(path, &directory, &name);
  if (TrimEntryName(name).empty()) return InvalidFileHandle();
  auto parent = OpenDirectory(directory);
  if (!parent) return InvalidFileHandle();
  CFdtItem* item = parent->FindNamed(name);
  if (item != nullptr && !item->IsFile()) return InvalidFileHandle();  // directories and labels are no files

  NamedMarker marker;
  auto mark = [&](const std::string& key) {
    bool existed = false;
    marker = NamedMarker::Open(FileMarkerName(deviceContext_, key), &existed);
    return !existed;
  };

  auto mode = FsFileHandle::Mode::kOpened;
  const std::u16string trimmed = TrimEntryName(name);
  if (item != nullptr) {
    if (disposition == kCreateNew) return InvalidFileHandle();
    if (!mark(parent->ItemKey(item))) return InvalidFileHandle();  // open elsewhere
    if (disposition == kCreateAlways) {
      // Created anew: the new data goes into clusters of its own, and the entry names the old
      // chain until the file reaches the volume, which then lets go of it.
      const uint32_t first = item->GetFirstCluster();
      if (first >= 2 && !ChainReadable(first)) return InvalidFileHandle();  // it could not be freed
      mode = FsFileHandle::Mode::kReplacing;
    }
  } else {
    if (disposition != kCreateNew && disposition != kCreateAlways && disposition != kOpenAlways)
      return InvalidFileHandle();
    // The entry is made when the file reaches the volume, with its data: until then the volume
    // has no such file. A full fixed root refuses it now.
    if (!IsValidLongName(trimmed) || !parent->HasRoomFor(trimmed)) return InvalidFileHandle();
    if (!mark(NewFileKey(parent->GetFirstCluster(), trimmed))) return InvalidFileHandle();  // made elsewhere
    mode = FsFileHandle::Mode::kNew;
  }

  auto file = std::make_unique<FsFileHandle>();
  file->clusterTable = std::make_unique<CFdtTable>(this);
  uint32_t first = 0;
  uint64_t size = 0;
  if (mode == FsFileHandle::Mode::kOpened) {
    first = item->GetFirstCluster();
    size = (uint64_t{item->GetFileSizeHigh()} << 32) + item->GetFileSize();
    if (first != 0) {
      if (!file->clusterTable->Load(first, 1)) return InvalidFileHandle();
      const auto have = static_cast<uint32_t>(file->clusterTable->GetClusterCount());
      if (uint64_t{have} * bytesPerCluster_ < size) {  // a chain too short for its size
        SetStatus(kFsStatusCorrupt);
        return InvalidFileHandle();
      }
    } else if (size != 0) {  // data without clusters
      SetStatus(kFsStatusCorrupt);
      return InvalidFileHandle();
    }
  }
  file->mode = mode;
  file->parentFirstCluster = parent->GetFirstCluster();
  file->firstCluster = first;
  file->position = 0;
  file->size = size;
  file->heldClusters = static_cast<uint32_t>(file->clusterTable->GetClusterCount());
  // A new or replaced file reaches the volume at the close even without data.
  file->directoryDirty = mode != FsFileHandle::Mode::kOpened ? 1 : 0;
  const std::u16string& shown = mode == FsFileHandle::Mode::kNew ? trimmed : name;
  std::copy_n(shown.begin(), std::min<size_t>(shown.size(), 259), file->name);
  file->marker = std::move(marker);
  if (mode == FsFileHandle::Mode::kNew) {
    file->directory = directory;
    ReturnDirectory(std::move(parent));
  } else {
    file->item = item;
    file->parentTable = std::move(parent);
  }
  file->volume = this;
  file->generation = generation_;
  FsFileHandle* raw = file.release();
  openFiles_.insert(raw);
  RegisterHandle(raw);
  return raw;
}

bool CFat16::FinishPendingEntry(FsFileHandle* file) {
  if (!file->entryPending) return true;
  if (!Flush()) return false;
  if (!file->parentTable->FlushItem(file->item)) return false;
  file->entryPending = false;
  return true;
}

bool CFat16::WriteHandle(FsFileHandle* file) {
  switch (file->mode) {
    case FsFileHandle::Mode::kOpened:
      return FinishPendingEntry(file) && Flush() != 0;
    case FsFileHandle::Mode::kNew: {
      auto parent = OpenDirectory(file->directory);
      const std::u16string name(file->name);
      // A file of the name made meanwhile, by another writer, is not replaced.
      if (!parent || parent->FindNamed(name) != nullptr) return false;
      FatTransaction transaction(this);
      CFdtItem* item = parent->AddItem(name, true);
      if (item == nullptr) return false;
      item->SetFirstCluster(file->firstCluster);
      item->SetFileSize(file->size);
      parent->MarkItemDirty(item);
      if (!Commit({parent.get()})) return false;
      transaction.Commit();
      file->item = item;
      file->parentFirstCluster = parent->GetFirstCluster();
      file->parentTable = std::move(parent);
      break;
    }
    case FsFileHandle::Mode::kReplacing: {
      CFdtItem* item = file->item;
      const uint32_t old = item->GetFirstCluster();
      const uint32_t oldSize = item->GetFileSize();
      item->SetFirstCluster(file->firstCluster);
      item->SetFileSize(file->size);
      // The new chain on the volume, then the entry in one write, then the old chain let go.
      if (!Flush() || !file->parentTable->FlushItem(item)) {
        item->SetFirstCluster(old);
        item->SetFileSize(oldSize);
        return false;
      }
      if (IsValidCluster(old)) {
        FatTransaction transaction(this);
        FreeFileChain(old);
        if (!Flush()) Note(kFsNoteSpaceNotReleased);
        transaction.Commit();
      }
      break;
    }
  }
  file->mode = FsFileHandle::Mode::kOpened;
  file->heldClusters = static_cast<uint32_t>(file->clusterTable->GetClusterCount());
  file->directoryDirty = 0;
  file->entryPending = false;
  return true;
}

void CFat16::DiscardHandle(FsFileHandle* file) {
  CFdtTable& clusters = *file->clusterTable;
  const auto have = static_cast<uint32_t>(clusters.GetClusterCount());
  if (have <= file->heldClusters) return;
  // What the handle added is named by no entry on the volume: the chain goes back to where the
  // entry ends it.
  uint32_t next = 0;
  if (!clusters.GetCluster(file->heldClusters, &next)) return;
  FatTransaction transaction(this);
  uint32_t last = 0;
  if (file->heldClusters > 0 && clusters.GetCluster(file->heldClusters - 1, &last)) SetFatEntry(last, EndOfChainMark());
  FreeFileChain(next);
  clusters.TruncateClusters(file->heldClusters);
  Flush();
  transaction.Commit();
}

int CFat16::CloseHandle(FsFileHandle* file) {
  if (!IsLiveFile(file)) return 0;
  // The held deletions first: this file's entry may rewrite a sector the held folder shares.
  bool ok = WriteHeldDeletes() != 0 && !file->failed;
  // A handle a write of which failed puts nothing on the volume.
  if (ok) ok = WriteHandle(file);
  if (!ok) DiscardHandle(file);
  openFiles_.erase(file);
  UnregisterHandle(file);
  file->item = nullptr;
  // A table whose entry could not be written holds what the volume does not.
  if (ok) ReturnDirectory(std::move(file->parentTable));
  delete file;
  return ok ? 1 : 0;
}

int CFat16::ReadFile(FsFileHandle* file, void* buffer, uint32_t bytes, uint32_t* bytesRead,
                     void* /*overlapped*/) {
  if (bytesRead) *bytesRead = 0;
  if (!IsLiveFile(file)) return 0;
  const uint64_t left = file->size > file->position ? file->size - file->position : 0;
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(bytes, left));
  if (count == 0) return 1;
  if (!ReadAt(*file->clusterTable, file->position, buffer, count)) return 0;
  file->position += count;
  if (bytesRead) *bytesRead = count;
  return 1;
}

int CFat16::WriteFile(FsFileHandle* file, const void* buffer, uint32_t bytes, uint32_t* bytesWritten,
                      void* /*overlapped*/, int flushFat) {
  if (bytesWritten) *bytesWritten = 0;
  if (!IsLiveFile(file) || bytes == 0 || file->failed) return 0;
  if (!WriteHeldDeletes()) return 0;
  const uint64_t end = file->position + bytes;
  if (end > kMaxFatFileSize) return 0;  // the entry's size field holds 32 bits
  CFdtTable& clusters = *file->clusterTable;
  const bool opened = file->mode == FsFileHandle::Mode::kOpened;
  auto attempt = [&](int* added) {
    const auto had = static_cast<uint32_t>(clusters.GetClusterCount());
    FatTransaction transaction(this);
    *added = 0;
    // Only an opened file's chain is linked on the volume now; a new or replaced file's is its own.
    if (!WriteAtSized(clusters, file->size, file->position, buffer, bytes, added) ||
        (*added && flushFat && opened && !Flush())) {
      clusters.TruncateClusters(had);
      return false;
    }
    transaction.Commit();
    return true;
  };
  int added = 0;
  bool wrote = attempt(&added);
  const uint64_t want = (end + bytesPerCluster_ - 1) / bytesPerCluster_;
  if (!wrote && file->mode == FsFileHandle::Mode::kReplacing && !fatReadFailed_ &&
      uint64_t{FreeCount()} < want - std::min<uint64_t>(want, static_cast<uint64_t>(clusters.GetClusterCount()))) {
    // Without room for the new data beside the old, the file switches to what it has so far and
    // lets go of its old chain, which the rest then takes (a cut from here on leaves it short).
    wrote = WriteHandle(file) && attempt(&added);
  }
  if (!wrote) {
    // A file whose data did not all reach the volume is not put on it: what the handle holds
    // past what its entry names goes back at the close (a write that flushes names it at once).
    file->failed = true;
    return 0;
  }
  uint32_t first = 0;
  clusters.GetCluster(0, &first);
  file->firstCluster = first;
  if (end > file->size) file->size = end;
  file->position = end;
  if (file->mode != FsFileHandle::Mode::kOpened) {
    // The entry waits for the close, or for a write that flushes.
    file->directoryDirty = 1;
    if (flushFat && !WriteHandle(file)) {
      file->failed = true;
      return 0;
    }
  } else {
    if (file->item->GetFirstCluster() != first) file->item->SetFirstCluster(first);
    file->item->SetFileSize(file->size);
    if (added && !flushFat) {
      // The new clusters reach the FAT on the volume at close; the entry must not name them before.
      file->entryPending = true;
    } else {
      if (file->entryPending ? !FinishPendingEntry(file) : !file->parentTable->FlushItem(file->item)) {
        file->failed = true;
        return 0;
      }
      // The entry on the volume names every cluster now.
      file->heldClusters = static_cast<uint32_t>(clusters.GetClusterCount());
    }
  }
  if (bytesWritten) *bytesWritten = bytes;
  return 1;
}

uint32_t CFat16::SetFilePointer(FsFileHandle* file, int32_t low, int32_t* high, uint32_t method) {
  if (!IsLiveFile(file)) return kInvalidSetFilePointer;
  int64_t distance = high ? static_cast<int64_t>((uint64_t(static_cast<uint32_t>(*high)) << 32) |
                                                 static_cast<uint32_t>(low))
                          : static_cast<int64_t>(low);
  int64_t target;
  const auto size = static_cast<int64_t>(file->size);
  switch (method) {
    case kFileBegin: target = distance; break;
    case kFileCurrent: target = static_cast<int64_t>(file->position) + distance; break;
    case kFileEnd: target = size + distance; break;
    default: target = static_cast<int64_t>(file->position); break;
  }
  // The position stays within the file: a write never starts past its end.
  target = std::clamp<int64_t>(target, 0, size);
  file->position = static_cast<uint64_t>(target);
  if (high) *high = static_cast<int32_t>(file->position >> 32);
  return static_cast<uint32_t>(file->position);
}

// ---- transfers ----

bool CFat16::BuildRuns(CFdtTable& clusters, uint64_t position, uint32_t bytes, std::vector<FsSectorRun>* runs,
                       std::vector<uint64_t>* offsets) {
  runs->clear();
  offsets->clear();
  while (bytes > 0) {
    const auto index = static_cast<uint32_t>(position / bytesPerCluster_);
    const auto offset = static_cast<uint32_t>(position % bytesPerCluster_);
    uint32_t cluster = 0;
    if (!clusters.GetCluster(index, &cluster) || !IsValidCluster(cluster)) return false;
    FsSectorRun run;
    run.cluster = cluster;
    run.sectorInCluster = offset / bytesPerSector_;
    run.byteOffset = offset % bytesPerSector_;
    run.byteCount = std::min(bytes, bytesPerCluster_ - offset);
    run.sectorCount = static_cast<uint16_t>((run.byteOffset + run.byteCount + bytesPerSector_ - 1) / bytesPerSector_);
    run.lba = ClusterToSector(cluster) + run.sectorInCluster;
    position += run.byteCount;
    bytes -= run.byteCount;
    // Joined as MergeSectorRuns joins them; a joined run keeps the file offset of its first piece.
    if (!runs->empty() && Joins(runs->back(), run)) {
      FsSectorRun& current = runs->back();
      current.sectorCount = static_cast<uint16_t>(current.sectorCount + run.sectorCount);
      current.byteCount += run.byteCount;
      continue;
    }
    runs->push_back(run);
    offsets->push_back(position - run.byteCount);
  }
  return true;
}

bool CFat16::Joins(const FsSectorRun& current, const FsSectorRun& r) const {
  // Only a run that starts on a sector boundary right after the current one joins it.
  return r.lba == current.lba + current.sectorCount && r.byteOffset == 0 &&
         (current.byteOffset + current.byteCount) % bytesPerSector_ == 0 &&
         current.sectorCount + r.sectorCount <= kMaxSectorsPerTransfer;
}

void CFat16::MergeSectorRuns(std::vector<FsSectorRun>& runs) {
  if (runs.empty()) return;
  std::vector<FsSectorRun> out;
  FsSectorRun current = runs[0];
  for (size_t i = 1; i < runs.size(); ++i) {
    const FsSectorRun& r = runs[i];
    if (Joins(current, r)) {
      current.sectorCount = static_cast<uint16_t>(current.sectorCount + r.sectorCount);
      current.byteCount += r.byteCount;
    } else {
      out.push_back(current);
      current = r;
    }
  }
  out.push_back(current);
  runs = std::move(out);
}

int CFat16::WriteAt(CFdtTable& clusters, CFdtItem* item, uint64_t position, const void* buffer, uint32_t bytes,
                    int* clustersAdded) {
  return WriteAtSized(clusters, item ? item->GetFileSize() : 0, position, buffer, bytes, clustersAdded);
}

int CFat16::WriteAtSized(CFdtTable& clusters, uint64_t oldSize, uint64_t position, const void* buffer, uint32_t bytes,
                         int* clustersAdded) {
  if (clustersAdded) *clustersAdded = 0;
  // Grow the chain to cover the range first; the data goes only into clusters the file owns.
  const uint64_t needed = (position + bytes + bytesPerCluster_ - 1) / bytesPerCluster_;
  while (static_cast<uint64_t>(clusters.GetClusterCount()) < needed) {
    if (!clusters.AppendCluster(1)) return 0;
    if (clustersAdded) *clustersAdded = 1;
  }
  std::vector<FsSectorRun> runs;
  std::vector<uint64_t> offsets;
  if (!BuildRuns(clusters, position, bytes, &runs, &offsets)) return 0;
  const auto* src = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> bounce;
  for (size_t i = 0; i < runs.size(); ++i) {
    const FsSectorRun& r = runs[i];
    const uint32_t runBytes = uint32_t{r.sectorCount} * bytesPerSector_;
    if (r.byteOffset == 0 && r.byteCount == runBytes) {
      if (!WriteSectors(r.lba, r.sectorCount, src, runBytes)) return 0;
    } else {
      bounce.assign(runBytes, 0);
      // Edge sectors that hold data of the file keep it: they are read before the write.
      const uint64_t sector0 = offsets[i] - r.byteOffset;
      const uint32_t endInRun = r.byteOffset + r.byteCount;
      const uint32_t lastSector = (endInRun - 1) / bytesPerSector_;
      const bool readFirst = r.byteOffset != 0 && sector0 < oldSize;
      const bool readLast = endInRun % bytesPerSector_ != 0 && sector0 + endInRun < oldSize &&
                            !(lastSector == 0 && readFirst);
      if (readFirst && !ReadSectors(r.lba, 1, bounce.data(), bytesPerSector_)) return 0;
      if (readLast && !ReadSectors(r.lba + lastSector, 1, bounce.data() + size_t{lastSector} * bytesPerSector_,
                                   bytesPerSector_))
        return 0;
      std::memcpy(bounce.data() + r.byteOffset, src, r.byteCount);
      if (!WriteSectors(r.lba, r.sectorCount, bounce.data(), runBytes)) return 0;
    }
    src += r.byteCount;
  }
  return 1;
}

int CFat16::ReadAt(CFdtTable& clusters, uint64_t position, void* buffer, uint32_t bytes) {
  std::vector<FsSectorRun> runs;
  std::vector<uint64_t> offsets;
  if (!BuildRuns(clusters, position, bytes, &runs, &offsets)) {
    SetStatus(kFsStatusCorrupt);
    return 0;
  }
  auto* dst = static_cast<uint8_t*>(buffer);
  std::vector<uint8_t> bounce;
  if (!runs.empty()) tailLba_ = runs[0].lba;
  for (const FsSectorRun& r : runs) {
    const uint32_t runBytes = uint32_t{r.sectorCount} * bytesPerSector_;
    if (r.byteOffset == 0 && r.byteCount == runBytes) {
      if (!ReadSectors(r.lba, r.sectorCount, dst, runBytes)) return 0;
    } else {
      bounce.resize(runBytes);
      if (!ReadSectors(r.lba, r.sectorCount, bounce.data(), runBytes)) return 0;
      std::memcpy(dst, bounce.data() + r.byteOffset, r.byteCount);
    }
    dst += r.byteCount;
  }
  return 1;
}

// ---- namespace ----

int CFat16::DeleteFile(const std::u16string& path) {
  // rm and deltree delete file after file: the parts of each path reuse the last one's storage.
  std::u16string& directory = deleteDirectory_;
  std::u16string& name = deleteName_;
  SplitPath(path, &directory, &name);
  const bool batched = deleteBatch_ > 0;
  auto parent = OpenDirectory(directory, batched);
  if (!parent) return 0;
  CFdtItem* item = parent->FindItem(name);
  if (item == nullptr || !item->IsFile() ||
      (NamedMarker::AnyOpen() &&
       NamedMarker::Exists(FileMarkerNameInto(deviceContext_, *parent, item, &markerScratch_)))) {  // missing or open
    ReturnDirectory(std::move(parent));
    return 0;
  }
  const uint32_t first = item->GetFirstCluster();
  // The chain is freed in memory first: one listed where the FAT cannot be read could not be
  // freed whole, and then the file stays as it is.
  if (batched) {
    // Held: the folder's entries and the FAT are written when the batch ends or another
    // operation comes, in that order.
    if (IsValidCluster(first) && !FreeHeldChain(first)) {
      ReturnDirectory(std::move(parent));
      return 0;
    }
    parent->DeleteItem(item);
    heldDeletes_ = true;
    parent->holdsDeletions = true;
    ReturnDirectory(std::move(parent));
    return 1;
  }
  if (IsValidCluster(first) && !ChainReadable(first)) {
    ReturnDirectory(std::move(parent));
    return 0;
  }
  parent->DeleteItem(item);
  if (!Commit({parent.get()}, {first})) return 0;  // the entry first, then the FAT
  ReturnDirectory(std::move(parent));
  return 1;
}

uint32_t CFat16::GetFileAttributes(const std::u16string& path) {
  std::u16string directory, name;
  SplitPath(path, &directory, &name);
  auto parent = OpenDirectory(directory);
  if (!parent) return kInvalidFileAttributes;
  uint32_t attributes = kInvalidFileAttributes;
  if (name.empty()) {
    attributes = directory.empty() ? kAttrDirectory : kInvalidFileAttributes;
  } else if (CFdtItem* item = parent->FindItem(name)) {
    attributes = item->GetAttributes();
  }
  // Kept for the next call whether or not the name was there (a copy asks before it creates).
  ReturnDirectory(std::move(parent));
  return attributes;
}

int CFat16::SetFileAttributes(const std::u16string& path, uint32_t attributes) {
  std::u16string directory, name;
  SplitPath(path, &directory, &name);
  auto parent = OpenDirectory(directory);
  if (!parent) return 0;
  CFdtItem* item = parent->FindItem(name);
  if (item == nullptr) return 0;
  // The kind bits (directory, label) are the volume's, not the caller's.
  const uint8_t kept = item->GetAttributes() & (kAttrDirectory | kAttrVolumeLabel);
  item->SetAttributes(static_cast<uint8_t>(kept | (attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive))));
  parent->MarkItemDirty(item);
  return parent->Flush();
}

int CFat16::GetFileAttributesEx(const std::u16string& path, int level, FsFileAttributeData* data) {
  if (level != 0 || data == nullptr) return 0;
  std::u16string directory, name;
  SplitPath(path, &directory, &name);
  auto parent = OpenDirectory(directory);
  if (!parent) return 0;
  CFdtItem* item = parent->FindItem(name);
  if (item != nullptr) {
    *data = FsFileAttributeData{};
    data->attributes = item->GetAttributes();
    item->GetCreationTime(&data->creationTime);
    item->GetLastAccessTime(&data->lastAccessTime);
    item->GetLastWriteTime(&data->lastWriteTime);
    data->sizeHigh = item->GetFileSizeHigh();
    data->sizeLow = item->GetFileSize();
  }
  ReturnDirectory(std::move(parent));
  return item != nullptr ? 1 : 0;
}

// ---- volume information ----

int CFat16::GetVolumeInformation(char16_t* label, uint32_t labelSize, char16_t* fsName, uint32_t nameSize) {
  if (fsName != nullptr && !GetFileSystemName(fsName, nameSize)) return 0;
  if (label != nullptr && !GetVolumeLabel(label, labelSize)) return 0;
  return 1;
}

int CFat16::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (!WriteHeldDeletes()) return 0;
  CFdtTable table(this);
  return table.GetVolumeLabel(buffer, size);
}

int CFat16::SetVolumeLabel(const std::u16string& label) {
  if (!WriteHeldDeletes()) return 0;
  CFdtTable table(this);
  uint32_t unused = 0;
  uint8_t field[11];
  if (!CFdtTable::MakeLabelField(label, field)) return 0;
  FatTransaction transaction(this);
  if (!table.SetVolumeLabel(label, &unused)) return 0;
  if (!Commit({&table})) return 0;  // a root that grew, then the label
  transaction.Commit();
  // The boot sector carries the same label, "NO NAME" without one, as the FAT specification has it.
  // Other systems take the root's: the label is set without it.
  if (field[0] == ' ') std::memcpy(field, "NO NAME    ", 11);
  if (!WriteBootLabel(field)) Note(kFsNoteBootLabelNotWritten);
  return 1;
}

}  // namespace kestrum
