#include "fs/exfat/exfat_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "fs/exfat/exfat_format.h"
#include "fs/host_io.h"
#include "fs/path_depth.h"

namespace kestrum::exfat {
namespace {

using hostio::Fd;
using hostio::ReadFull;
using hostio::WriteAll;

constexpr size_t kCopyChunk = 0xA0000;  // 640 KiB per host transfer
// Parsed folders kept beyond this many buffer bytes are dropped, least recently used first.
constexpr uint64_t kDirCacheBytes = 64ull << 20;

uint64_t ClustersFor(uint64_t bytes, uint32_t bpc) { return (bytes + bpc - 1) / bpc; }




std::string HostBaseName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

}  // namespace

std::u16string HostToVolumeName(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (uint8_t(s[i + 1]) & 0xC0) == 0x80) {
      cp = ((c & 0x1Fu) << 6) | (uint8_t(s[i + 1]) & 0x3Fu);
      len = 2;
      if (cp < 0x80) cp = 0xFFFD;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (uint8_t(s[i + 1]) & 0xC0) == 0x80 &&
               (uint8_t(s[i + 2]) & 0xC0) == 0x80) {
      cp = ((c & 0x0Fu) << 12) | ((uint8_t(s[i + 1]) & 0x3Fu) << 6) | (uint8_t(s[i + 2]) & 0x3Fu);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size() && (uint8_t(s[i + 1]) & 0xC0) == 0x80 &&
               (uint8_t(s[i + 2]) & 0xC0) == 0x80 && (uint8_t(s[i + 3]) & 0xC0) == 0x80) {
      cp = ((c & 0x07u) << 18) | ((uint8_t(s[i + 1]) & 0x3Fu) << 12) | ((uint8_t(s[i + 2]) & 0x3Fu) << 6) |
           (uint8_t(s[i + 3]) & 0x3Fu);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string VolumeToHostName(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// ---- helpers ------------------------------------------------------------------------------

ExFatFiles::ExFatFiles(ExFatVolume& volume) : volume_(volume) {
  volume_.SetAllocationCheck([this] { return AllocationAgrees(); });
}

bool ExFatFiles::AllocationAgrees() {
  std::vector<DirLocation> pending{DirLocation{}};
  std::unordered_set<uint32_t> seen{volume_.rootCluster()};  // a directory pointing back is walked once
  std::vector<uint32_t> chain;
  auto marked = [&](const std::vector<uint32_t>& clusters) {
    for (uint32_t c : clusters)
      if (!volume_.IsClusterMarked(c)) return false;
    return true;
  };
  while (!pending.empty()) {
    const DirLocation where = pending.back();
    pending.pop_back();
    CFdtTableEx table(volume_);
    // A directory that cannot be read is one the engine cannot reach either.
    if (!table.Load(where)) continue;
    if (!marked(table.clusters())) return false;
    for (const auto& item : table.items()) {
      const uint32_t first = item->GetFirstCluster();
      if (first == 0) continue;
      if (!volume_.GetClusterChain(first, item->NoFatChain(), item->DataLength(), true, &chain)) {
        // A broken chain still claims its first cluster.
        if (volume_.IsValidCluster(first) && !volume_.IsClusterMarked(first)) return false;
        continue;
      }
      if (!marked(chain)) return false;
      if (item->IsDirectory() && seen.insert(first).second)
        pending.push_back(DirLocation{false, first, item->NoFatChain(), item->DataLength()});
    }
  }
  return true;
}

ExFatFiles::Split ExFatFiles::SplitPath(std::u16string_view path) {
  Split s;
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos) {
    s.dir = u"\\";
    s.name = std::u16string(path);
  } else {
    s.dir = std::u16string(path.substr(0, slash + 1));
    s.name = std::u16string(path.substr(slash + 1));
  }
  return s;
}

std::shared_ptr<CFdtTableEx> ExFatFiles::Dir(const DirLocation& where) {
  const uint32_t key = DirKey(where);
  auto it = dirs_.find(key);
  if (it != dirs_.end()) {
    const DirLocation& have = it->second.table->location();
    if (have.root == where.root &&
        (where.root || (have.contiguous == where.contiguous && have.dataLength == where.dataLength))) {
      it->second.used = ++useClock_;
      return it->second.table;
    }
    dirs_.erase(it);
  }
  auto table = std::make_shared<CFdtTableEx>(volume_);
  if (!table->Load(where)) return nullptr;
  // Room is made among the folders nobody holds; one in use stays until it is let go. The cache's
  // bytes are summed again only when a bound of them passes the limit, or after as many loads as
  // it holds folders (tables grow after they are cached): a walk of many folders pays the same
  // for each.
  dirBytesBound_ += table->bufferBytes();
  if (dirBytesBound_ <= kDirCacheBytes && ++loadsSinceSum_ < dirs_.size()) {
    dirs_[key] = CachedDir{table, ++useClock_};
    return table;
  }
  uint64_t bytes = table->bufferBytes();
  for (const auto& [k, d] : dirs_) bytes += d.table->bufferBytes();
  while (bytes > kDirCacheBytes) {
    auto oldest = dirs_.end();
    for (auto d = dirs_.begin(); d != dirs_.end(); ++d)
      if (d->second.table.use_count() == 1 && (oldest == dirs_.end() || d->second.used < oldest->second.used))
        oldest = d;
    if (oldest == dirs_.end()) break;
    bytes -= oldest->second.table->bufferBytes();
    dirs_.erase(oldest);
  }
  dirBytesBound_ = bytes;
  loadsSinceSum_ = 0;
  dirs_[key] = CachedDir{table, ++useClock_};
  return table;
}

bool ExFatFiles::IsCached(const CFdtTableEx* table) const {
  auto it = dirs_.find(DirKey(table->location()));
  return it != dirs_.end() && it->second.table.get() == table;
}

void ExFatFiles::DropUnflushedDirs() {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    // Held deletions are unflushed on purpose, and whole: a batched deletion changes its table
    // only once nothing else can fail.
    if (it->second.table->HasUnflushed() && !IsHeld(it->second.table.get()))
      it = dirs_.erase(it);
    else
      ++it;
  }
}

std::shared_ptr<CFdtTableEx> ExFatFiles::OpenDir(std::u16string_view path, bool forDelete) {
  if (!volume_.mounted() || VolumePathDepth(path) > kMaxFolderDepth) return nullptr;
  std::shared_ptr<CFdtTableEx> table = Dir(DirLocation{});
  // The folders on the way: a damaged entry pointing at one of them would lead a walk round and
  // round to the depth limit.
  std::array<uint32_t, kMaxFolderDepth + 1> onTheWay;
  size_t folders = 0;
  onTheWay[folders++] = volume_.rootCluster();
  size_t pos = 0;
  while (table && pos < path.size()) {
    if (path[pos] == u'\\') {
      ++pos;
      continue;
    }
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    CFdtItemEx* item = table->FindItem(path.substr(pos, end - pos));
    if (item == nullptr || !item->IsDirectory() || item->GetFirstCluster() == 0) return nullptr;
    const auto wayEnd = onTheWay.begin() + static_cast<long>(folders);
    if (folders == onTheWay.size() || std::find(onTheWay.begin(), wayEnd, item->GetFirstCluster()) != wayEnd)
      return nullptr;
    onTheWay[folders++] = item->GetFirstCluster();
    table = Dir(DirLocation{false, item->GetFirstCluster(), item->NoFatChain(), item->DataLength()});
    pos = end;
  }
  // Before anything but another deletion reaches the volume, above all a release of clusters,
  // the held entries are written: a drive pulled between the two then leaks clusters and never
  // frees used ones. Deletions in several folders are held together.
  if (!held_.empty() && !forDelete && !WriteHeldDeletes()) return nullptr;
  return table;
}

bool ExFatFiles::IsHeld(const CFdtTableEx* table) const {
  for (const auto& h : held_)
    if (h.get() == table) return true;
  return false;
}

bool ExFatFiles::WriteHeldDeletes() {
  if (held_.empty()) return true;
  const std::vector<std::shared_ptr<CFdtTableEx>> tables = std::move(held_);
  held_.clear();
  // Every held folder's entries, then the release of the clusters they let go of.
  bool ok = true;
  for (const auto& t : tables) ok = ok && t->FlushNewClusters();
  ok = ok && volume_.Flush();
  for (const auto& t : tables) ok = ok && t->Flush();
  if (!ok) {
    volume_.DropPendingFrees();  // the entries may not be on the volume: the clusters stay in use
    return Checked(false);
  }
  ReleaseFrees();
  return true;
}

bool ExFatFiles::EndDeleteBatch() {
  if (deleteBatch_ > 0 && --deleteBatch_ > 0) return true;
  return WriteHeldDeletes();
}

std::u16string ExFatFiles::Key(std::u16string_view path) const {
  // Each name without the blanks around it, as look-ups take it: " a" and "a" are one file.
  std::u16string key;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    size_t b = pos, e = end;
    while (b < e && path[b] == u' ') ++b;
    while (e > b && path[e - 1] == u' ') --e;
    if (e > b) {
      key.push_back(u'\\');
      for (size_t i = b; i < e; ++i) key.push_back(volume_.upcase().Upcase(path[i]));
    }
    pos = end + 1;
  }
  if (key.empty()) key.push_back(u'\\');
  return key;
}

bool ExFatFiles::Commit(std::initializer_list<Changed> changed) {
  auto among = [&](const CFdtTableEx* t) {
    for (const Changed& c : changed)
      if (c.table == t) return true;
    return false;
  };
  // Held deletions of another folder go first: the release below would free their clusters too.
  bool others = false;
  for (const auto& h : held_) others = others || !among(h.get());
  if (others && !WriteHeldDeletes()) return false;
  held_.clear();  // those left are among the changed tables and go out with them
  bool ok = true;
  for (const Changed& c : changed) ok = ok && c.table->FlushNewClusters();
  ok = ok && volume_.Flush();
  for (const Changed& c : changed) {
    if (!ok || !c.table->layoutChanged()) continue;
    ok = UpdateDirEntry(c.dirPath, *c.table);
    if (ok) c.table->LayoutRecorded();
  }
  for (const Changed& c : changed) ok = ok && c.table->FlushChanges();
  for (const Changed& c : changed) ok = ok && c.table->FlushRemovals();
  if (!ok) {
    // The set that let go of these clusters may not be on the volume: they stay in use.
    volume_.DropPendingFrees();
    return false;
  }
  ReleaseFrees();
  return true;
}

void ExFatFiles::ReleaseFrees() {
  if (!volume_.hasPendingFrees()) return;
  volume_.ReleasePendingFrees();
  // The change is on the volume; the clusters stay marked there until a flush gets through.
  if (!volume_.Flush()) spaceNotReleased_ = true;
}

bool ExFatFiles::UpdateDirEntry(std::u16string_view dirPath, const CFdtTableEx& table) {
  // dirPath names the directory ("\a\b\" or "\a\b"); the root is recorded nowhere.
  std::u16string p(dirPath);
  while (!p.empty() && p.back() == u'\\') p.pop_back();
  if (p.empty()) return true;
  Split s = SplitPath(p);
  auto parent = OpenDir(s.dir);
  if (!parent) return false;
  CFdtItemEx* item = parent->FindItem(s.name);
  if (item == nullptr || !item->IsDirectory()) return false;
  item->SetFileSize(uint64_t(table.clusterCount()) * volume_.bytesPerCluster());
  item->SetNoFatChain(table.location().contiguous);
  if (!parent->UpdateSetChecksum(item)) return false;
  // Only the folder's own set: the parent may hold a change of the same operation (the old set of
  // a move into this folder) that goes later, after what replaces it.
  return parent->WriteSetOnly(item);
}

void ExFatFiles::Fill(const CFdtItemEx& item, FindData* data) {
  *data = FindData{};
  data->attributes = item.GetAttributes();
  data->creationTime = item.GetCreationTime();
  data->lastAccessTime = item.GetLastAccessTime();
  data->lastWriteTime = item.GetLastWriteTime();
  data->size = item.DataLength();
  data->name = item.name();
}

// ---- searches -----------------------------------------------------------------------------

std::unique_ptr<ExFatFind> ExFatFiles::FindFirstFile(std::u16string_view path, FindData* data) {
  // The name part (a pattern) is ignored: the whole directory is listed.
  auto table = OpenDir(SplitPath(path).dir);
  if (!table) return nullptr;
  auto find = std::make_unique<ExFatFind>();
  std::vector<const CFdtItemEx*> order;
  order.reserve(table->items().size());
  for (const auto& item : table->items()) order.push_back(item.get());
  std::sort(order.begin(), order.end(),
            [](const CFdtItemEx* a, const CFdtItemEx* b) { return a->entryIndex() < b->entryIndex(); });
  find->entries.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) Fill(*order[i], &find->entries[i]);
  *data = FindData{};
  if (find->entries.empty()) {
    data->name = u".";
    data->attributes = kAttrDirectory;
    find->index = -1;
    return find;
  }
  find->index = 0;
  *data = find->entries[0];
  return find;
}

bool ExFatFiles::FindNextFile(ExFatFind* find, FindData* data) {
  if (find == nullptr || find->index < 0) return false;
  if (size_t(find->index) + 1 >= find->entries.size()) return false;
  ++find->index;
  *data = find->entries[size_t(find->index)];
  return true;
}

// ---- handles ------------------------------------------------------------------------------

bool ExFatFiles::LoadClusters(ExFatFile* f) {
  f->clusters.clear();
  f->firstCluster = f->item->GetFirstCluster();
  f->contiguous = f->item->NoFatChain();
  f->size = f->item->DataLength();
  f->validLength = std::min(f->item->ValidDataLength(), f->size);
  if (f->firstCluster == 0) return f->size == 0;
  return volume_.GetClusterChain(f->firstCluster, f->contiguous, f->size, true, &f->clusters) &&
         f->clusters.size() >= ClustersFor(f->size, volume_.bytesPerCluster());
}

std::unique_ptr<ExFatFile> ExFatFiles::CreateFile(std::u16string_view path, uint32_t disposition) {
  return Checked(CreateFileImpl(path, disposition));
}

std::unique_ptr<ExFatFile> ExFatFiles::CreateFileImpl(std::u16string_view path, uint32_t disposition) {
  if (!volume_.mounted()) return nullptr;
  const std::u16string key = Key(path);
  if (open_.count(key) != 0) return nullptr;  // open through another handle
  Split s = SplitPath(path);
  auto table = OpenDir(s.dir);
  if (!table) return nullptr;
  CFdtItemEx* item = table->FindItem(s.name);
  if (item != nullptr && item->IsDirectory()) return nullptr;
  auto file = std::make_unique<ExFatFile>();
  file->path = std::u16string(path);
  file->key = key;
  file->dirPath = s.dir;
  file->name = s.name;
  if (item == nullptr) {
    if (disposition != kCreateNew && disposition != kCreateAlways && disposition != kOpenAlways) return nullptr;
    size_t b = 0, e = s.name.size();
    while (b < e && s.name[b] == u' ') ++b;
    while (e > b && s.name[e - 1] == u' ') --e;
    if (!volume_.writable() || !IsValidExFatName(std::u16string_view(s.name).substr(b, e - b))) return nullptr;
    // Its set is made at the close, with its data: until then the volume has no such file.
    file->mode = ExFatFile::Mode::kNew;
    file->dirDirty = true;
  } else if (disposition == kCreateNew) {
    return nullptr;
  } else if (disposition == kCreateAlways) {
    if (!item->checksumOk() || !volume_.writable()) return nullptr;
    // The new data goes into clusters of its own; the set names the old ones until the close.
    file->mode = ExFatFile::Mode::kReplacing;
    file->item = item;
    file->dirDirty = true;
  } else if (disposition < kCreateNew || disposition > kTruncateExisting) {
    return nullptr;
  } else {
    file->item = item;
    if (!LoadClusters(file.get())) return nullptr;
    file->heldClusters = uint32_t(file->clusters.size());
  }
  file->parent = std::move(table);
  open_.insert(key);
  return file;
}

bool ExFatFiles::WriteOwnEntries(ExFatFile* f) {
  // The handle's table left the cache (a failed change, a change behind the engine): only the
  // file's own entries are taken from it; the rest of each sector is what the volume holds.
  if (!f->parent->WriteSetOnly(f->item)) return false;
  // A cached copy of the folder no longer matches the volume.
  EvictDir(DirKey(f->parent->location()));
  return true;
}

bool ExFatFiles::CloseHandle(std::unique_ptr<ExFatFile> file) {
  if (!file) return false;
  open_.erase(file->key);
  return Checked(CloseHandleImpl(file.get()));
}

bool ExFatFiles::CloseHandleImpl(ExFatFile* file) {
  if (file->failed) {
    Discard(file);
    return false;
  }
  if (!file->dirDirty && !file->volumeDirty) return true;
  const bool ok = file->mode == ExFatFile::Mode::kNew ? MakeSet(file) : UpdateSet(file);
  if (!ok) Discard(file);
  return ok;
}

bool ExFatFiles::FlushFile(ExFatFile* file) {
  if (file == nullptr || file->failed) return false;
  if (!file->dirDirty && !file->volumeDirty) return true;
  if (!(file->mode == ExFatFile::Mode::kNew ? MakeSet(file) : UpdateSet(file))) return false;
  // From here on an existing file, its set on the volume.
  file->mode = ExFatFile::Mode::kOpened;
  file->heldClusters = uint32_t(file->clusters.size());
  file->dirDirty = file->volumeDirty = false;
  return true;
}

bool ExFatFiles::MakeSet(ExFatFile* f) {
  auto table = OpenDir(f->dirPath);
  // Another handle or writer made the name meanwhile: this one does not replace it.
  if (!table || table->FindItem(f->name) != nullptr) return false;
  SetContent content;
  content.flags = uint8_t(kFlagAllocationPossible | (f->contiguous ? kFlagNoFatChain : 0));
  content.firstCluster = f->firstCluster;
  content.validLength = f->validLength;
  content.dataLength = f->size;
  CFdtItemEx* item = table->AddItem(f->name, true, &content);
  if (item == nullptr) return false;
  if (!Commit({{table.get(), f->dirPath}})) return false;
  f->parent = std::move(table);
  f->item = item;
  return true;
}

bool ExFatFiles::UpdateSet(ExFatFile* f) {
  std::shared_ptr<CFdtTableEx> table = f->parent;
  CFdtItemEx* item = f->item;
  if (!IsCached(table.get())) {
    // The folder was read again meanwhile (it grew, say): the set is taken from the new copy.
    auto current = OpenDir(f->dirPath);
    CFdtItemEx* found = current ? current->FindItem(f->name) : nullptr;
    if (found != nullptr && found->GetFirstCluster() == item->GetFirstCluster() && found->checksumOk()) {
      table = std::move(current);
      item = found;
    }
  }
  const bool replacing = f->mode == ExFatFile::Mode::kReplacing;
  const uint32_t old = item->GetFirstCluster();
  if (replacing && old != 0 &&
      !volume_.FreeClusters(old, item->NoFatChain(), uint32_t(ClustersFor(item->DataLength(), volume_.bytesPerCluster()))))
    return false;
  item->SetFirstCluster(f->firstCluster);
  item->SetNoFatChain(f->contiguous);
  item->SetSizes(f->validLength, f->size);
  if (replacing) {
    // A file created anew takes the name as the caller gave it, as a new set would.
    table->SetNameCase(item, f->name);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    item->SetTimesUnix(now.tv_sec, now.tv_sec, now.tv_sec);
  }
  table->UpdateSetChecksum(item);
  if (IsCached(table.get())) {
    if (!Commit({{table.get(), f->dirPath}})) return false;
    f->parent = std::move(table);
    f->item = item;
    return true;
  }
  // The folder is no longer where its path leads: the file's own entries, after the allocation.
  if (!volume_.Flush() || !WriteOwnEntries(f)) {
    volume_.DropPendingFrees();
    return false;
  }
  ReleaseFrees();
  return true;
}

void ExFatFiles::Discard(ExFatFile* f) {
  // What the handle added is named by no set on the volume: it goes back.
  const size_t own = f->mode == ExFatFile::Mode::kOpened ? std::min<size_t>(f->heldClusters, f->clusters.size()) : 0;
  if (own < f->clusters.size()) {
    std::vector<uint32_t> added(f->clusters.begin() + long(own), f->clusters.end());
    volume_.UndoAlloc(added, true);
    if (own > 0 && !f->contiguous) volume_.SetFatEntry(f->clusters[own - 1], kFatEnd);
    f->clusters.resize(own);
  }
}

bool ExFatFiles::ReadAt(ExFatFile* f, uint64_t pos, uint8_t* buffer, uint64_t bytes) {
  const uint32_t bpc = volume_.bytesPerCluster();
  const uint32_t bps = volume_.bytesPerSector();
  // Bytes past the valid length read as zeros.
  uint64_t valid = pos >= f->validLength ? 0 : std::min(bytes, f->validLength - pos);
  std::memset(buffer + valid, 0, size_t(bytes - valid));
  std::vector<uint8_t> bounce;
  bool first = true;
  while (valid > 0) {
    const uint64_t ci = pos / bpc;
    if (ci >= f->clusters.size()) return false;
    // The longest run of physically consecutive clusters from here.
    uint64_t cj = ci + 1;
    const uint64_t endCluster = (pos + valid - 1) / bpc;
    while (cj <= endCluster && f->clusters[cj] == f->clusters[cj - 1] + 1) ++cj;
    const uint64_t runBytes = std::min<uint64_t>(valid, cj * bpc - pos);
    const uint32_t lba0 = volume_.ClusterToSector(f->clusters[ci]);
    const uint64_t offInRun = pos - ci * bpc;
    const uint32_t lba = lba0 + uint32_t(offInRun / bps);
    const uint32_t head = uint32_t(offInRun % bps);
    const uint32_t sectors = uint32_t((head + runBytes + bps - 1) / bps);
    if (first) {
      lastReadSector_ = lba;
      first = false;
    }
    if (head == 0 && runBytes % bps == 0) {
      if (!volume_.ReadSectors(lba, sectors, buffer)) return false;
    } else {
      bounce.resize(size_t(sectors) * bps);
      if (!volume_.ReadSectors(lba, sectors, bounce.data())) return false;
      std::memcpy(buffer, bounce.data() + head, size_t(runBytes));
    }
    buffer += runBytes;
    pos += runBytes;
    valid -= runBytes;
  }
  return true;
}

bool ExFatFiles::ReadFile(ExFatFile* f, void* buffer, uint32_t bytes, uint32_t* bytesRead) {
  if (f == nullptr) return false;
  uint64_t n = f->position >= f->size ? 0 : std::min<uint64_t>(bytes, f->size - f->position);
  if (bytesRead != nullptr) *bytesRead = uint32_t(n);
  if (n == 0) return true;
  if (!ReadAt(f, f->position, static_cast<uint8_t*>(buffer), n)) {
    if (bytesRead != nullptr) *bytesRead = 0;
    return false;
  }
  f->position += n;
  return true;
}

int64_t ExFatFiles::SetFilePointer(ExFatFile* f, uint64_t position) {
  if (f == nullptr) return -1;
  // A file's size must stay within the heap.
  if (position > uint64_t(volume_.clusterCount()) * volume_.bytesPerCluster()) return -1;
  f->position = position;
  return int64_t(position);
}

bool ExFatFiles::ExtendTo(ExFatFile* f, uint64_t bytes) {
  const uint64_t needed = ClustersFor(bytes, volume_.bytesPerCluster());
  if (needed > volume_.clusterCount()) return false;
  std::vector<uint32_t> added;
  auto fail = [&] {
    volume_.UndoAlloc(added, true);
    f->clusters.resize(f->clusters.size() - added.size());
    if (f->clusters.empty()) f->firstCluster = 0;
    return false;
  };
  while (f->clusters.size() < needed) {
    uint32_t c = 0;
    if (f->clusters.empty()) {
      if (!volume_.AllocCluster(0, &c)) return fail();
      f->firstCluster = c;
      f->contiguous = false;
    } else if (f->contiguous) {
      const uint32_t last = f->clusters.back();
      if (volume_.ClaimCluster(last + 1)) {
        c = last + 1;  // the run goes on in place
      } else {
        // Another file follows the run: the run becomes a FAT chain.
        for (size_t i = 0; i + 1 < f->clusters.size(); ++i)
          if (!volume_.SetFatEntry(f->clusters[i], f->clusters[i + 1])) return fail();
        if (!volume_.SetFatEntry(last, kFatEnd) || !volume_.AllocCluster(last, &c)) return fail();
        f->contiguous = false;
      }
    } else {
      if (!volume_.AllocCluster(f->clusters.back(), &c)) return fail();
    }
    f->clusters.push_back(c);
    added.push_back(c);
  }
  if (!added.empty()) f->volumeDirty = true;
  return true;
}

bool ExFatFiles::WriteRaw(ExFatFile* f, uint64_t pos, const uint8_t* buffer, uint64_t bytes) {
  const uint32_t bpc = volume_.bytesPerCluster();
  const uint32_t bps = volume_.bytesPerSector();
  std::vector<uint8_t> edge(bps);
  auto partial = [&](uint32_t lba, uint64_t sectorStartInFile, uint32_t off, uint32_t n, const uint8_t* src) {
    // Existing bytes of the sector are kept; past the valid length it is zeros.
    if (sectorStartInFile < f->validLength) {
      if (!volume_.ReadSectors(lba, 1, edge.data())) return false;
    } else {
      std::fill(edge.begin(), edge.end(), 0);
    }
    std::memcpy(edge.data() + off, src, n);
    return volume_.WriteSectors(lba, 1, edge.data());
  };
  while (bytes > 0) {
    const uint64_t ci = pos / bpc;
    uint64_t cj = ci + 1;
    const uint64_t endCluster = (pos + bytes - 1) / bpc;
    while (cj <= endCluster && f->clusters[cj] == f->clusters[cj - 1] + 1) ++cj;
    uint64_t runBytes = std::min<uint64_t>(bytes, cj * bpc - pos);
    const uint64_t offInRun = pos - ci * bpc;
    uint32_t lba = volume_.ClusterToSector(f->clusters[ci]) + uint32_t(offInRun / bps);
    const uint32_t head = uint32_t(offInRun % bps);
    uint64_t fileSector = pos - head;
    const uint8_t* src = buffer;
    uint64_t left = runBytes;
    if (head != 0) {
      const uint32_t n = uint32_t(std::min<uint64_t>(left, bps - head));
      if (!partial(lba, fileSector, head, n, src)) return false;
      src += n;
      left -= n;
      ++lba;
      fileSector += bps;
    }
    const uint64_t whole = left / bps;
    if (whole > 0) {
      if (!volume_.WriteSectors(lba, uint32_t(whole), src)) return false;
      src += whole * bps;
      left -= whole * bps;
      lba += uint32_t(whole);
      fileSector += whole * bps;
    }
    if (left > 0 && !partial(lba, fileSector, 0, uint32_t(left), src)) return false;
    buffer += runBytes;
    pos += runBytes;
    bytes -= runBytes;
  }
  return true;
}

bool ExFatFiles::WriteAt(ExFatFile* f, uint64_t pos, const uint8_t* buffer, uint64_t bytes) {
  const uint64_t end = pos + bytes;
  if (!ExtendTo(f, std::max(end, f->size))) {
    // Without room for the new data beside the old, the file is switched to what it has so far
    // and its old clusters let go, which the rest then takes (a cut from here on leaves the new
    // file short).
    const uint64_t needed = ClustersFor(std::max(end, f->size), volume_.bytesPerCluster());
    if (f->mode != ExFatFile::Mode::kReplacing || volume_.FreeClusterCount() >= needed - f->clusters.size() ||
        !FlushFile(f) || !ExtendTo(f, std::max(end, f->size)))
      return false;
  }
  // A gap between the valid data and the write is zeroed, so that no stale data becomes part of
  // the file.
  if (pos > f->validLength) {
    std::vector<uint8_t> zeros(std::min<uint64_t>(pos - f->validLength, 1u << 20), 0);
    for (uint64_t at = f->validLength; at < pos;) {
      const uint64_t n = std::min<uint64_t>(zeros.size(), pos - at);
      if (!WriteRaw(f, at, zeros.data(), n)) return false;
      at += n;
    }
    f->validLength = pos;
  }
  if (!WriteRaw(f, pos, buffer, bytes)) return false;
  f->validLength = std::max(f->validLength, end);
  f->size = std::max(f->size, end);
  return true;
}

bool ExFatFiles::WriteFile(ExFatFile* f, const void* buffer, uint32_t bytes, uint32_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = bytes;
  if (f == nullptr || bytes == 0 || f->failed) return false;
  if ((f->item != nullptr && !f->item->checksumOk()) || !volume_.writable() ||
      f->position + bytes > uint64_t(volume_.clusterCount()) * volume_.bytesPerCluster() ||
      !WriteAt(f, f->position, static_cast<const uint8_t*>(buffer), bytes)) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    // A file whose data did not all reach the volume is not put on it: the close gives back
    // what the handle allocated and leaves the set as it is.
    f->failed = true;
    return false;
  }
  f->position += bytes;
  // The recorded size grows to the end of the write; a write inside the file keeps the rest. The
  // set changes at the close.
  f->dirDirty = true;
  return true;
}

// ---- namespace ----------------------------------------------------------------------------

bool ExFatFiles::InitDirCluster(uint32_t cluster) {
  if (!volume_.IsValidCluster(cluster)) return false;
  EvictDir(cluster);  // a folder that once started there is gone
  std::vector<uint8_t> zeros(volume_.bytesPerCluster(), 0);
  return volume_.WriteSectors(volume_.ClusterToSector(cluster), volume_.sectorsPerCluster(), zeros.data());
}

bool ExFatFiles::CreateDirectory(std::u16string_view path) { return Checked(CreateDirectoryImpl(path)); }

bool ExFatFiles::CreateDirectoryImpl(std::u16string_view path) {
  if (!volume_.writable()) return false;
  if (VolumePathDepth(path) > kMaxFolderDepth) return false;
  Split s = SplitPath(path);
  auto table = OpenDir(s.dir);
  if (!table || table->FindItem(s.name) != nullptr) return false;
  CFdtItemEx* item = table->AddItem(s.name, false);
  if (item == nullptr) return false;
  // The new directory's cluster is zeroed before anything on the volume points to it.
  if (!InitDirCluster(item->GetFirstCluster())) {
    volume_.UndoAlloc({item->GetFirstCluster()}, true);
    return false;
  }
  return Commit({{table.get(), s.dir}});
}

namespace {

// Places the entries into a planning table as the copy makes them, a folder's own into a
// planning table of its own; adds the clusters files and new folders take. False, with why in
// fit, at the first entry a folder cannot take.
bool PlanInto(ExFatVolume& volume, CFdtTableEx& table, const std::u16string& path,
              const std::vector<FsNewEntry>& entries, FsFit* fit) {
  for (const FsNewEntry& e : entries) {
    size_t b = 0, end = e.name.size();
    while (b < end && e.name[b] == u' ') ++b;
    while (end > b && e.name[end - 1] == u' ') --end;
    const std::u16string name = e.name.substr(b, end - b);
    if (table.AddItem(name, !e.isFolder) == nullptr) {
      fit->folder = path;
      fit->name = e.name;
      const bool nameFits = IsValidExFatName(name) && table.FindItem(name) == nullptr;
      fit->answer = nameFits ? FsFit::Answer::kFolderFull : FsFit::Answer::kNameRefused;
      return false;
    }
    if (e.isFolder) {
      auto inside = CFdtTableEx::PlanNewFolder(volume);
      if (!PlanInto(volume, *inside, (path == u"\\" ? u"" : path) + u"\\" + name, e.children, fit)) return false;
      fit->clustersNeeded += inside->plannedClusters();
    } else {
      fit->clustersNeeded += ClustersFor(e.size, volume.bytesPerCluster());
    }
  }
  return true;
}

}  // namespace

FsFit ExFatFiles::WouldFit(std::u16string_view folder, const std::vector<FsNewEntry>& entries) {
  FsFit fit;
  fit.clusterBytes = volume_.bytesPerCluster();
  fit.clustersFree = volume_.FreeClusterCount();
  // As a batched deletion finds it: what a batch holds stays held.
  const std::shared_ptr<CFdtTableEx> into = OpenDir(folder, true);
  if (!into) {
    fit.answer = FsFit::Answer::kNoFolder;
    return fit;
  }
  auto plan = CFdtTableEx::PlanOf(*into);
  std::u16string path(folder);
  while (path.size() > 1 && path.back() == u'\\') path.pop_back();
  if (path.empty()) path = u"\\";
  if (!PlanInto(volume_, *plan, path, entries, &fit)) return fit;
  fit.clustersNeeded += plan->plannedClusters();
  if (fit.clustersNeeded > fit.clustersFree) fit.answer = FsFit::Answer::kNoSpace;
  return fit;
}

bool ExFatFiles::DeleteFile(std::u16string_view path) { return Checked(DeleteFileImpl(path)); }

bool ExFatFiles::DeleteFileImpl(std::u16string_view path) {
  if (!volume_.writable()) return false;
  if (open_.count(Key(path)) != 0) return false;
  Split s = SplitPath(path);
  const bool batched = deleteBatch_ > 0;
  auto table = OpenDir(s.dir, batched);
  if (!table) return false;
  CFdtItemEx* item = table->FindItem(s.name);
  // Directories go through RemoveDirectory, so that their content is never orphaned.
  if (item == nullptr || item->IsDirectory()) return false;
  const uint32_t first = item->GetFirstCluster();
  if (first >= 2 &&
      !volume_.FreeClusters(first, item->NoFatChain(),
                            uint32_t(ClustersFor(item->DataLength(), volume_.bytesPerCluster()))))
    return false;
  table->DeleteItem(item);
  if (batched) {
    // Its clusters wait, still in use, until the entry is written.
    if (!IsHeld(table.get())) held_.push_back(std::move(table));
    return true;
  }
  return Commit({{table.get(), s.dir}});
}

bool ExFatFiles::RemoveDirectory(std::u16string_view path) { return Checked(RemoveDirectoryImpl(path)); }

bool ExFatFiles::RemoveDirectoryImpl(std::u16string_view path) {
  if (!volume_.writable()) return false;
  Split s = SplitPath(path);
  auto table = OpenDir(s.dir);
  if (!table) return false;
  CFdtItemEx* item = table->FindItem(s.name);
  if (item == nullptr || !item->IsDirectory()) return false;
  const uint32_t first = item->GetFirstCluster();
  if (first != 0) {
    auto sub = Dir(DirLocation{false, first, item->NoFatChain(), item->DataLength()});
    if (!sub || !sub->IsEmpty()) return false;
    if (!volume_.FreeClusters(first, item->NoFatChain(),
                              uint32_t(ClustersFor(item->DataLength(), volume_.bytesPerCluster()))))
      return false;
    EvictDir(first);
  }
  table->DeleteItem(item);
  return Commit({{table.get(), s.dir}});
}

bool ExFatFiles::MoveFile(std::u16string_view from, std::u16string_view to) {
  return Checked(MoveFileImpl(from, to));
}

bool ExFatFiles::MoveFileImpl(std::u16string_view from, std::u16string_view to) {
  if (!volume_.writable()) return false;
  const std::u16string fromKey = Key(from);
  const std::u16string toKey = Key(to);
  if (fromKey == toKey || open_.count(fromKey) != 0) return false;
  Split src = SplitPath(from);
  Split dst = SplitPath(to);
  if (dst.name.empty()) return false;
  auto srcTable = OpenDir(src.dir);
  if (!srcTable) return false;
  CFdtItemEx* srcItem = srcTable->FindItem(src.name);
  if (srcItem == nullptr) return false;
  auto dstTable = OpenDir(dst.dir);
  if (!dstTable) return false;
  std::u16string newName = dst.name;
  std::u16string newDirPath = dst.dir;
  if (CFdtItemEx* target = dstTable->FindItem(dst.name)) {
    if (!target->IsDirectory()) return false;
    // Into an existing directory, under the source's name.
    newDirPath = dst.dir + dst.name + u"\\";
    newName = src.name;
    auto inner = OpenDir(newDirPath);
    if (!inner || inner->FindItem(newName) != nullptr) return false;
    dstTable = std::move(inner);
  }
  // A directory cannot move into itself or below itself, nor deeper than a new one could be made.
  if (srcItem->IsDirectory() && VolumePathDepth(newDirPath) + 1 > kMaxFolderDepth) return false;
  if (srcItem->IsDirectory()) {
    const std::u16string srcPrefix = fromKey + u"\\";
    const std::u16string dstDirKey = Key(newDirPath) + u"\\";
    if (dstDirKey.compare(0, srcPrefix.size(), srcPrefix) == 0) return false;
  }
  SetContent content;
  content.flags = srcItem->GetFlags();
  content.firstCluster = srcItem->GetFirstCluster();
  content.validLength = srcItem->ValidDataLength();
  content.dataLength = srcItem->DataLength();
  const bool sameDir = Key(newDirPath) == Key(src.dir);
  CFdtTableEx* target = sameDir ? srcTable.get() : dstTable.get();
  uint8_t info[kEntryInfoBytes];
  srcItem->GetEntryInfo(info);
  const bool isFile = srcItem->IsFile();
  // The new set reaches the volume before the old one goes (in one write when they share a
  // run of sectors): a drive pulled between leaves the entry under both names for a moment,
  // never under neither.
  CFdtItemEx* added = target->AddItem(newName, isFile, &content);
  if (added == nullptr) return false;
  added->SetEntryInfo(info);
  target->UpdateSetChecksum(added);
  srcTable->DeleteItem(srcItem);
  if (sameDir) return Commit({{target, newDirPath}});
  return Commit({{target, newDirPath}, {srcTable.get(), src.dir}});
}

int ExFatFiles::GetFileAttributes(std::u16string_view path) {
  Split s = SplitPath(path);
  if (s.name.empty() && s.dir == u"\\") return volume_.mounted() ? kAttrDirectory : -1;
  auto table = OpenDir(s.dir);
  if (!table) return -1;
  CFdtItemEx* item = table->FindItem(s.name);
  return item == nullptr ? -1 : item->GetAttributes();
}

bool ExFatFiles::SetFileAttributes(std::u16string_view path, uint8_t attributes) {
  return Checked(SetFileAttributesImpl(path, attributes));
}

bool ExFatFiles::SetFileAttributesImpl(std::u16string_view path, uint8_t attributes) {
  if (!volume_.writable()) return false;
  Split s = SplitPath(path);
  auto table = OpenDir(s.dir);
  if (!table) return false;
  CFdtItemEx* item = table->FindItem(s.name);
  if (item == nullptr) return false;
  // The directory bit is the volume's to decide.
  item->SetAttributes(uint8_t((attributes & ~kAttrDirectory) | (item->GetAttributes() & kAttrDirectory)));
  return table->UpdateSetChecksum(item) && table->Flush();
}

bool ExFatFiles::GetFileAttributesEx(std::u16string_view path, FindData* data) {
  if (data == nullptr) return false;
  Split s = SplitPath(path);
  auto table = OpenDir(s.dir);
  if (!table) return false;
  CFdtItemEx* item = table->FindItem(s.name);
  if (item == nullptr) return false;
  Fill(*item, data);
  return true;
}

bool ExFatFiles::GetVolumeLabel(std::u16string* label) {
  if (!volume_.mounted()) return false;
  auto root = Dir(DirLocation{});
  return root && root->GetVolumeLabel(label);
}

bool ExFatFiles::SetVolumeLabel(std::u16string_view label) { return Checked(SetVolumeLabelImpl(label)); }

bool ExFatFiles::SetVolumeLabelImpl(std::u16string_view label) {
  if (!volume_.writable()) return false;
  if (!volume_.mounted()) return false;
  auto root = Dir(DirLocation{});
  if (!root || !root->SetVolumeLabel(label)) return false;
  return Commit({{root.get(), u"\\"}});
}

std::string ExFatFiles::GetFileSystemName() const {
  return std::string(reinterpret_cast<const char*>(volume_.bootSector()) + kBootFileSystemName, 8);
}

// ---- host copies --------------------------------------------------------------------------

bool ExFatFiles::CopyFileFromHost(const std::string& hostPath, std::u16string_view volumePath, bool failIfExists,
                                  const CopyProgressFn& progress) {
  return Checked(CopyFileFromHostImpl(hostPath, volumePath, failIfExists, progress));
}

bool ExFatFiles::CopyFileFromHostImpl(const std::string& hostPath, std::u16string_view volumePath,
                                      bool failIfExists, const CopyProgressFn& progress) {
  if (!volume_.writable()) return false;
  if (!volume_.mounted()) return false;
  Fd host(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (host.fd < 0 || ::fstat(host.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t hostSize = uint64_t(st.st_size);
  const uint32_t bpc = volume_.bytesPerCluster();
  const uint64_t needed = ClustersFor(hostSize, bpc);
  if (volume_.FreeClusterCount() < needed) return false;

  Split s = SplitPath(volumePath);
  const std::u16string hostName = HostToVolumeName(HostBaseName(hostPath));
  auto table = OpenDir(s.dir);
  if (!table) return false;
  std::u16string name = s.name.empty() ? hostName : s.name;
  std::u16string dirPath = s.dir;
  if (CFdtItemEx* d = table->FindItem(name); d != nullptr && d->IsDirectory()) {
    dirPath = s.dir + name + u"\\";
    name = hostName;
    table = OpenDir(dirPath);
    if (!table) return false;
  }
  if (open_.count(Key(dirPath + name)) != 0) return false;
  CFdtItemEx* old = table->FindItem(name);
  if (old != nullptr && (old->IsDirectory() || failIfExists || !old->checksumOk())) return false;
  size_t b = 0, e = name.size();
  while (b < e && name[b] == u' ') ++b;
  while (e > b && name[e - 1] == u' ') --e;
  if (old == nullptr && !IsValidExFatName(std::u16string_view(name).substr(b, e - b))) return false;
  // The data first, into clusters of its own (an old file of the name keeps its clusters until
  // the set names the new ones).
  ExFatFile f;
  std::vector<uint8_t> chunk(kCopyChunk);
  uint64_t copied = 0;
  bool stopped = false;
  bool failed = false;
  while (true) {
    const ssize_t got = ReadFull(host.fd, chunk.data(), chunk.size());
    if (got < 0) {
      failed = true;  // a read error is not the end of the file
      break;
    }
    if (got == 0) break;
    if (!WriteAt(&f, copied, chunk.data(), uint64_t(got))) {
      failed = true;
      break;
    }
    copied += uint64_t(got);
    if (progress && !progress(uint64_t(got), hostSize)) {
      stopped = true;
      break;
    }
  }
  if (!failed && !stopped && f.clusters.size() != needed) failed = true;
  if (failed) {
    // Nothing of the copy stays: its clusters go back.
    volume_.UndoAlloc(f.clusters, true);
    return false;
  }
  CFdtItemEx* item = old;
  if (old != nullptr) {
    table->SetNameCase(old, name);  // the name as given, as a new set would have it
    const uint32_t first = old->GetFirstCluster();
    if (first != 0 && !volume_.FreeClusters(first, old->NoFatChain(), uint32_t(ClustersFor(old->DataLength(), bpc)))) {
      volume_.UndoAlloc(f.clusters, true);
      return false;
    }
  } else {
    item = table->AddItem(name, true);
    if (item == nullptr) {
      volume_.UndoAlloc(f.clusters, true);
      return false;
    }
  }
  item->SetFirstCluster(f.firstCluster);
  item->SetNoFatChain(f.contiguous);
  item->SetFileSize(copied);
  item->SetAttributes(uint8_t((st.st_mode & S_IWUSR) ? 0x20 : (0x20 | kAttrReadOnly)));
  item->SetTimesUnix(st.st_mtim.tv_sec, st.st_mtim.tv_sec, st.st_atim.tv_sec);
  table->UpdateSetChecksum(item);
  if (!Commit({{table.get(), dirPath}})) {
    volume_.UndoAlloc(f.clusters, true);
    return false;
  }
  return !stopped;
}

bool ExFatFiles::CopyFileToHost(std::u16string_view volumePath, const std::string& hostPath, bool failIfExists,
                                const CopyProgressFn& progress) {
  Split s = SplitPath(volumePath);
  auto table = OpenDir(s.dir);
  if (!table) return false;
  CFdtItemEx* item = table->FindItem(s.name);
  if (item == nullptr || item->IsDirectory()) return false;
  std::string target = hostPath;
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A name from the volume must stay one component inside the target folder.
    if (!IsValidExFatName(item->name()) || item->name() == u"." || item->name() == u"..") return false;
    target = hostPath + (hostPath.empty() || hostPath.back() != '/' ? "/" : "") + VolumeToHostName(item->name());
  }
  ExFatFile f;
  f.item = item;
  if (!LoadClusters(&f)) return false;
  if (::lstat(target.c_str(), &st) == 0) {
    if (failIfExists || S_ISDIR(st.st_mode)) return false;
    if (::unlink(target.c_str()) != 0) return false;
  }
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.fd < 0) return false;
  std::vector<uint8_t> chunk(kCopyChunk);
  for (uint64_t at = 0; at < f.size;) {
    const uint64_t n = std::min<uint64_t>(chunk.size(), f.size - at);
    if (!ReadAt(&f, at, chunk.data(), n) || !WriteAll(out.fd, chunk.data(), size_t(n))) return false;
    at += n;
    if (progress && !progress(n, f.size)) return false;
  }
  // Times after the data, which would otherwise move them.
  struct timespec times[2] = {{item->LastAccessUnix(), 0}, {item->LastWriteUnix(), 0}};
  if (::futimens(out.fd, times) != 0) return false;
  if ((item->GetAttributes() & kAttrReadOnly) && ::fchmod(out.fd, 0444) != 0) return false;
  return true;
}

}  // namespace kestrum::exfat
