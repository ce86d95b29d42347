// The FAT namespace operations (directories made and removed, entries moved) and the copies between
// host files and volume files.
//
// Write order as in the file interface (CFat16::Commit): data first, then the FAT that links it,
// then the entry that names it; an old entry goes only after its replacement is on the volume, and
// chains are let go last. A directory that grew is written before the FAT links its new cluster,
// so a linked directory cluster never holds stale bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "fs/fat/fat.h"
#include "fs/fs_time.h"
#include "fs/host_io.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using hostio::Fd;
using hostio::ReadFull;
using hostio::WriteAll;

constexpr uint32_t kHostChunk = 655360;
constexpr uint64_t kMaxFatFileSize = 0xFFFFFFFFull;




std::string HostBaseName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  const size_t from = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(from, end - from);
}

std::string FileMarkerName(uintptr_t context, const std::string& key) {
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "%p_", reinterpret_cast<void*>(context));
  return prefix + key;
}

// Entry times are local wall-clock times; host times are seconds since the epoch.
FsFileTime UnixToEntryTime(time_t seconds) {
  struct tm tm {};
  localtime_r(&seconds, &tm);
  FsSystemTime st;
  st.year = static_cast<uint16_t>(tm.tm_year + 1900);
  st.month = static_cast<uint16_t>(tm.tm_mon + 1);
  st.day = static_cast<uint16_t>(tm.tm_mday);
  st.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.hour = static_cast<uint16_t>(tm.tm_hour);
  st.minute = static_cast<uint16_t>(tm.tm_min);
  st.second = static_cast<uint16_t>(tm.tm_sec);
  FsFileTime out;
  SystemTimeToFileTime(st, &out);
  return out;
}

bool EntryTimeToUnix(const FsFileTime& ft, time_t* out) {
  FsSystemTime st;
  if (ft.Ticks() == 0 || !FileTimeToSystemTime(ft, &st)) return false;
  // mktime reads the zone file on every call; the files of one copy mostly share a few hours
  // (a last-access date alone is midnight, so two keys alternate).
  struct HourStart {
    uint32_t key = 0;
    time_t start = 0;
  };
  thread_local HourStart cache[4];
  thread_local unsigned next = 0;
  const uint32_t hourKey = (uint32_t{st.year} << 20) | (uint32_t{st.month} << 16) | (uint32_t{st.day} << 8) | st.hour;
  const HourStart* hit = nullptr;
  for (const HourStart& h : cache)
    if (h.key == hourKey) hit = &h;
  if (hit == nullptr) {
    struct tm tm {};
    tm.tm_year = st.year - 1900;
    tm.tm_mon = st.month - 1;
    tm.tm_mday = st.day;
    tm.tm_hour = st.hour;
    tm.tm_isdst = -1;
    const time_t start = mktime(&tm);
    if (start == static_cast<time_t>(-1)) return false;
    HourStart& slot = cache[next++ % 4];
    slot = {hourKey, start};
    hit = &slot;
  }
  *out = hit->start + time_t{st.minute} * 60 + st.second;
  return true;
}

// "\a\\b\" and "a\b" name the same directory; the key folds case as the lookups do.
std::u16string DirectoryKey(const std::u16string& directory) {
  std::u16string key;
  size_t pos = 0;
  while (pos <= directory.size()) {
    size_t next = directory.find(u'\\', pos);
    if (next == std::u16string::npos) next = directory.size();
    const std::u16string part = directory.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == u".") continue;
    key += u'\\';
    key += FoldName(part);
  }
  return key;
}

}  // namespace

int CFat16::InitDirCluster(uint32_t cluster, uint32_t parentCluster) {
  if (!IsValidCluster(cluster)) return 0;
  std::vector<uint8_t> buffer(bytesPerCluster_, 0);
  const FsSystemTime now = GetLocalTime();
  for (int i = 0; i < 2; ++i) {
    uint8_t* e = buffer.data() + 32 * i;
    std::memset(e, ' ', 11);
    e[0] = '.';
    if (i == 1) e[1] = '.';
    e[11] = kAttrDirectory;
    PackDosEntryTimes(e, &now, &now, &now);
    e[13] = 0x26;
    const uint32_t first = i == 0 ? cluster : parentCluster;
    e[20] = static_cast<uint8_t>(first >> 16);
    e[21] = static_cast<uint8_t>(first >> 24);
    e[26] = static_cast<uint8_t>(first);
    e[27] = static_cast<uint8_t>(first >> 8);
  }
  return WriteSectors(ClusterToSector(cluster), sectorsPerCluster_, buffer.data(), bytesPerCluster_);
}

int CFat16::CreateDirectory(const std::u16string& path, void* /*security*/) {
  std::u16string directory, name;
  SplitPath(path, &directory, &name);
  name = TrimEntryName(name);
  if (name.empty() || VolumePathDepth(path) > kMaxFolderDepth) return 0;
  auto parent = OpenDirectory(directory);
  if (!parent) return 0;
  if (parent->FindItem(name) != nullptr) return 0;
  FatTransaction transaction(this);
  CFdtItem* item = parent->AddItem(name, false);
  if (item == nullptr) return 0;
  // The new cluster holds its dot entries, and the FAT marks it in use, before any entry names it.
  if (!InitDirCluster(item->GetFirstCluster(), parent->GetFirstCluster())) return 0;
  if (!Commit({parent.get()})) return 0;
  transaction.Commit();
  ReturnDirectory(std::move(parent));
  return 1;
}

int CFat16::RemoveDirectory(const std::u16string& path) {
  std::u16string directory, name;
  SplitPath(path, &directory, &name);
  if (TrimEntryName(name).empty()) return 0;  // the root stays
  if (deleteBatch_ > 0) return RemoveHeldDirectory(directory, name);
  // A folder whose files a batch has just deleted is a cached table. Its deleted entries need
  // not reach the volume: its entry in the parent goes first, then the FAT frees its clusters and
  // its files' together, so a drive pulled between leaks clusters and leaves no entry naming them.
  // Other folders' held deletions go to the volume first, the FAT with this one's.
  std::unique_ptr<CFdtTable> held;
  if (heldDeletes_) {
    CFdtTable* cached = FindFolder(path);
    if (cached != nullptr && cached->holdsDeletions && cached->IsCurrent()) held = TakeFolder(cached);
    if (held && !WriteHeldEntriesExcept(nullptr)) {
      folderCache_.Put(std::move(held));
      DropHeldDeletes();
      return 0;
    }
    if (held) heldDeletes_ = false;
  }
  // Any failure before the parent's entry is written: the held deletions go out as usual.
  auto giveBack = [&] {
    if (!held) return;
    folderCache_.Put(std::move(held));
    heldDeletes_ = true;
    WriteHeldDeletes();
  };
  auto parent = OpenDirectory(directory);
  if (!parent) return giveBack(), 0;
  CFdtItem* item = parent->FindItem(name);
  if (item == nullptr || !item->IsDirectory()) return giveBack(), 0;
  const uint32_t first = item->GetFirstCluster();
  if (held && (first == 0 || held->GetFirstCluster() != first)) giveBack();
  if (IsValidCluster(first) && !ChainReadable(first)) return giveBack(), 0;  // it could not be freed
  if (held) {
    if (!held->IsEmpty()) return giveBack(), 0;
  } else if (first != 0) {
    CFdtTable own(this);
    if (!own.Load(first, 0)) return 0;
    if (!own.IsEmpty()) return 0;
  }
  parent->DeleteItem(item);
  if (!parent->Flush()) {
    if (held) {
      folderCache_.Put(std::move(held));
      DropHeldDeletes();
    }
    return 0;
  }
  heldUndo_.clear();
  if (IsValidCluster(first)) {
    FatTransaction transaction(this);
    // The folder's table, which some may hold, is gone, and its clusters may hold another's.
    const uint32_t key = FolderKeyOf(first);
    BumpFolderEpoch(key);
    ForgetFolder(key);
    for (uint32_t c = first, steps = 0; IsValidCluster(c) && steps <= clusterCount_; c = FatEntry(c), ++steps)
      ForgetFolderCluster(key, c);
    FreeFileChain(first);
    // The folder is gone from the volume: a chain left marked there is lost space.
    if (!Flush()) Note(kFsNoteSpaceNotReleased);
    transaction.Commit();
  }
  ReturnDirectory(std::move(parent));
  return 1;
}

int CFat16::RemoveHeldDirectory(const std::u16string& directory, const std::u16string& name) {
  // In a batch the folder goes as its files do: its entry in the parent is held with theirs, its
  // clusters freed in memory with theirs, and the batch's end writes every held entry, then the
  // FAT once. The folder's own deleted entries need not reach the volume: its entry goes first.
  auto parent = OpenDirectory(directory, true);
  if (!parent) return 0;
  CFdtItem* item = parent->FindItem(name);
  const uint32_t first = item != nullptr ? item->GetFirstCluster() : 0;
  auto refuse = [&] {
    ReturnDirectory(std::move(parent));
    return 0;
  };
  if (item == nullptr || !item->IsDirectory()) return refuse();
  if (IsValidCluster(first) && !ChainReadable(first)) return refuse();  // it could not be freed
  const uint32_t key = FolderKeyOf(first);
  if (first != 0) {
    CFdtTable* own = CachedFolder(first);
    if (own == nullptr || !own->IsEmpty()) return refuse();
  }
  if (IsValidCluster(first)) {
    for (uint32_t c = first, steps = 0; IsValidCluster(c) && steps <= clusterCount_; c = FatEntry(c), ++steps)
      ForgetFolderCluster(key, c);
    if (!FreeHeldChain(first)) return refuse();
  }
  // The folder's table, with the deletions it held, is gone; so are other copies of it.
  if (first != 0) folderCache_.Erase(key);
  BumpFolderEpoch(key);
  parent->DeleteItem(item);
  heldDeletes_ = true;
  parent->holdsDeletions = true;
  ReturnDirectory(std::move(parent));
  return 1;
}

int CFat16::MoveFile(const std::u16string& from, const std::u16string& to) {
  if (FoldName(from) == FoldName(to) || !MoveStaysWithinDepth(from, to)) return 0;
  std::u16string fromDir, fromName, toDir, toName;
  SplitPath(from, &fromDir, &fromName);
  SplitPath(to, &toDir, &toName);
  toName = TrimEntryName(toName);
  if (toName.empty() && DirectoryKey(fromDir) == DirectoryKey(toDir)) return 0;

  auto source = OpenDirectory(fromDir);
  if (!source) return 0;
  CFdtItem* item = source->FindItem(fromName);
  if (item == nullptr || item->IsVolumeLabel()) return 0;
  if (item->IsFile() && NamedMarker::Exists(FileMarkerName(deviceContext_, source->ItemKey(item)))) return 0;
  const bool isFile = item->IsFile();
  const uint32_t movedCluster = item->GetFirstCluster();
  const std::u16string sourceName = item->ShownName();
  FatEntryBytes saved;
  std::memcpy(saved.data(), item->Raw(), 32);

  // The target directory, walked from the root; a directory never goes below itself.
  std::u16string targetDir = toDir;
  std::u16string newName = toName.empty() ? sourceName : toName;
  auto target = std::make_unique<CFdtTable>(this);
  auto descend = [&](const std::u16string& dir) {
    if (!target->Load(0, 0)) return false;
    size_t pos = 0;
    while (pos <= dir.size()) {
      size_t next = dir.find(u'\\', pos);
      if (next == std::u16string::npos) next = dir.size();
      const std::u16string part = dir.substr(pos, next - pos);
      pos = next + 1;
      if (part.empty() || part == u".") continue;
      CFdtItem* step = target->FindItem(part);
      if (step == nullptr || !step->IsDirectory()) return false;
      const uint32_t c = step->GetFirstCluster();
      if (!isFile && c == movedCluster) return false;
      if (!target->Load(c, 0)) return false;
    }
    return true;
  };
  if (!descend(targetDir)) return 0;
  if (CFdtItem* existing = target->FindItem(newName)) {
    if (!existing->IsDirectory() || toName.empty()) return 0;
    // Into the directory, under the source name.
    const uint32_t c = existing->GetFirstCluster();
    if (!isFile && c == movedCluster) return 0;
    targetDir = toDir + u"\\" + newName;
    newName = sourceName;
    if (!target->Load(c, 0)) return 0;
    if (target->FindItem(newName) != nullptr) return 0;
  }
  // A folder moves no deeper than a new one could be made.
  if (!isFile && VolumePathDepth(targetDir) + 1 > kMaxFolderDepth) return 0;
  const bool sameDirectory = target->GetFirstCluster() == source->GetFirstCluster();
  CFdtTable* into = sameDirectory ? source.get() : target.get();
  if (sameDirectory) {
    item = source->FindItem(fromName);
    if (item == nullptr) return 0;
  }

  FatTransaction transaction(this);
  // A folder keeps its own cluster.
  CFdtItem* added = into->AddItemNaming(newName, isFile, isFile ? 0 : movedCluster);
  if (added == nullptr) return 0;
  uint8_t* raw = added->Raw();
  raw[11] = saved[11];
  std::memcpy(raw + 13, saved.data() + 13, 19);
  into->MarkItemDirty(added);
  if (sameDirectory) {
    item = source->FindItem(fromName);
    if (item == nullptr || item == added) return 0;
  }
  // The new entry reaches the volume before the old one goes (in one write when one record holds
  // both): a drive pulled between leaves the entry under both names for a moment, never under
  // neither. A folder's ".." follows it in between.
  const bool movesFolder = !isFile && !sameDirectory && movedCluster != 0;
  if (!movesFolder) {
    source->DeleteItem(item);
    if (!(sameDirectory ? Commit({source.get()}) : Commit({target.get(), source.get()}))) return 0;
    transaction.Commit();
    return 1;
  }
  if (!Commit({target.get()})) return 0;
  transaction.Commit();
  CFdtTable moved(this);
  if (!moved.Load(movedCluster, 0)) return 0;
  for (int i = 0; i < moved.GetItemCount(); ++i) {
    CFdtItem* dot = moved.GetItem(i);
    if (dot == nullptr || dot->IsDeleted() || std::strcmp(dot->DisplayName(), "..") != 0) continue;
    dot->SetFirstCluster(target->GetFirstCluster());
    moved.MarkItemDirty(dot);
    break;
  }
  if (!moved.Flush()) return 0;
  item = source->FindItem(fromName);
  if (item == nullptr) return 0;
  source->DeleteItem(item);
  return Commit({source.get()});
}

int CFat16::CopyFileFromHost(const std::string& hostPath, const std::u16string& volumePath, int failIfExists,
                             FsCopyProgress* progress) {
  Fd host(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  // Only regular files: a FIFO or a device would block or never end.
  if (host.fd < 0 || ::fstat(host.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const auto hostSize = static_cast<uint64_t>(st.st_size);
  if (hostSize > kMaxFatFileSize) return 0;  // the entry's size field holds 32 bits
  const uint64_t needed = (hostSize + bytesPerCluster_ - 1) / bytesPerCluster_;

  std::u16string directory, name;
  SplitPath(volumePath, &directory, &name);
  if (TrimEntryName(name).empty()) name.clear();
  const std::u16string hostName = TrimEntryName(Utf8ToUtf16(HostBaseName(hostPath)));
  if (hostName.empty()) return 0;
  auto table = OpenDirectory(directory);
  if (!table) return 0;
  std::u16string target = hostName;
  if (!name.empty()) {
    CFdtItem* named = table->FindNamed(name);
    if (named != nullptr && named->IsDirectory()) {
      directory = directory + u"\\" + (table->FindItem(name) == named ? name : TrimEntryName(name));
      ReturnDirectory(std::move(table));
      table = OpenDirectory(directory);
      if (!table) return 0;
    } else if (named != nullptr && named->IsFile()) {
      target = name;
    }
  }

  uint64_t reclaimable = 0;
  CFdtItem* old = table->FindNamed(target);
  if (old != nullptr) {
    if (!old->IsFile() || failIfExists) return 0;
    if (NamedMarker::Exists(FileMarkerName(deviceContext_, table->ItemKey(old)))) return 0;  // open
    if (IsValidCluster(old->GetFirstCluster()) && !ChainReadable(old->GetFirstCluster())) return 0;
    uint32_t length = 0;
    if (IsValidCluster(old->GetFirstCluster()) && ChainLength(old->GetFirstCluster(), &length)) reclaimable = length;
  }
  const uint64_t free = GetFreeClusterCount();
  if (free + reclaimable < needed) return 0;
  uint32_t replaced = 0;
  if (old != nullptr && free < needed) {
    // No room for the new data beside the old: the old file goes first, in its own step, and
    // the new data takes its clusters (a cut in between leaves neither).
    const uint32_t first = old->GetFirstCluster();
    table->DeleteItem(old);
    if (!Commit({table.get()}, {first})) return 0;
    old = nullptr;
  } else if (old != nullptr) {
    // Beside it: the entry switches to the new chain once that is on the volume, then lets go
    // of the old one.
    replaced = old->GetFirstCluster();
  }

  FatTransaction transaction(this);
  CFdtItem* item = old != nullptr ? old : table->AddItem(target, true);
  if (item == nullptr) return 0;
  CFdtTable clusters(this);
  // Not zero-filled: small files would pay for 640 KiB of memset each.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kHostChunk);
  const std::u16string shownPath = progress ? Utf8ToUtf16(hostPath) : std::u16string();
  uint64_t position = 0;
  bool stopped = false;
  for (;;) {
    const ssize_t got = ReadFull(host.fd, buffer.get(), kHostChunk);
    if (got < 0) return 0;
    if (got == 0) break;
    if (position + static_cast<uint64_t>(got) > kMaxFatFileSize) return 0;  // grew while copied
    int added = 0;
    if (!WriteAtSized(clusters, position, position, buffer.get(), static_cast<uint32_t>(got), &added)) return 0;
    position += static_cast<uint64_t>(got);
    if (progress != nullptr) {
      progress->fileSize = hostSize;
      progress->done += static_cast<uint64_t>(got);
      progress->fileDone += static_cast<uint64_t>(got);
      if (progress->callback != nullptr &&
          progress->callback(progress->total, progress->done, progress->fileSize, progress->fileDone,
                             progress->stream, progress->reason, shownPath.c_str(), nullptr, progress->context) != 0) {
        stopped = true;
        break;
      }
    }
  }
  const uint64_t have = static_cast<uint64_t>(clusters.GetClusterCount());
  if (!stopped && have != (position + bytesPerCluster_ - 1) / bytesPerCluster_) return 0;
  if (!stopped && position != hostSize) return 0;  // changed while copied

  uint32_t first = 0;
  if (have > 0) clusters.GetCluster(0, &first);
  item->SetFirstCluster(first);
  uint8_t attributes = kAttrArchive;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= kAttrReadOnly;
  item->SetAttributes(attributes);
  const FsFileTime written = UnixToEntryTime(st.st_mtim.tv_sec);
  const FsFileTime accessed = UnixToEntryTime(st.st_atim.tv_sec);
  SetFatEntryTimes(&written, item->Raw(), &written, &accessed);
  item->SetFileSize(position);
  table->MarkItemDirty(item);
  if (!Commit({table.get()}, {replaced})) return 0;
  transaction.Commit();
  ReturnDirectory(std::move(table));
  return stopped ? 0 : 1;
}

int CFat16::CopyFileToHost(const std::u16string& volumePath, const std::string& hostPath, int failIfExists,
                           FsCopyProgress* progress) {
  std::u16string directory, name;
  SplitPath(volumePath, &directory, &name);
  auto table = OpenDirectory(directory);
  if (!table) return 0;
  CFdtItem* item = table->FindItem(name);
  if (item == nullptr || !item->IsFile()) return 0;

  std::string target = hostPath;
  struct stat st {};
  const bool hostExists = ::lstat(hostPath.c_str(), &st) == 0;
  // The caller's own path may be a link to its folder.
  const bool intoFolder = hostExists && (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && ::stat(hostPath.c_str(), &st) == 0 &&
                                                                 S_ISDIR(st.st_mode)));
  if (intoFolder) {
    // A name from the volume stays one component inside the target folder.
    const std::u16string shown = item->ShownName();
    if (!IsValidLongName(shown) || shown == u"." || shown == u"..") return 0;
    target = hostPath + (hostPath.empty() || hostPath.back() != '/' ? "/" : "") + Utf16ToUtf8(shown);
  }
  const uint32_t first = item->GetFirstCluster();
  const uint64_t size = (uint64_t{item->GetFileSizeHigh()} << 32) + item->GetFileSize();
  FsFileTime written, accessed;
  item->GetLastWriteTime(&written);
  item->GetLastAccessTime(&accessed);
  const bool readOnly = (item->GetAttributes() & kAttrReadOnly) != 0;
  CFdtTable clusters(this);
  if (first != 0 && !clusters.Load(first, 1)) return 0;
  if (static_cast<uint64_t>(clusters.GetClusterCount()) != (size + bytesPerCluster_ - 1) / bytesPerCluster_) {
    SetStatus(kFsStatusCorrupt);
    return 0;
  }
  ReturnDirectory(std::move(table));

  // Never through a link planted at the target: an existing name is removed, then made anew.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  Fd out(::open(target.c_str(), flags, 0666));
  if (out.fd < 0 && errno == EEXIST) {
    if (failIfExists || ::lstat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    if (::unlink(target.c_str()) != 0) return 0;
    out.fd = ::open(target.c_str(), flags, 0666);
  }
  if (out.fd < 0) return 0;
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::min<uint64_t>(size, kHostChunk)) + 1);
  for (uint64_t position = 0; position < size;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(size - position, kHostChunk));
    if (!ReadAt(clusters, position, buffer.get(), n)) return 0;
    if (!WriteAll(out.fd, buffer.get(), n)) return 0;
    position += n;
    if (progress != nullptr) {
      progress->done += n;
      progress->fileDone += n;
      progress->fileSize = size;
      if (progress->callback != nullptr &&
          progress->callback(progress->total, progress->done, progress->fileSize, progress->fileDone,
                             progress->stream, progress->reason, volumePath.c_str(), nullptr,
                             progress->context) != 0)
        return 0;
    }
  }
  // Times after the data, which would otherwise move them; the read-only bit last.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  time_t t = 0;
  if (EntryTimeToUnix(accessed, &t)) times[0] = {t, 0};
  if (EntryTimeToUnix(written, &t)) times[1] = {t, 0};
  if (::futimens(out.fd, times) != 0) return 0;
  if (readOnly) {
    struct stat now {};
    if (::fstat(out.fd, &now) != 0 || ::fchmod(out.fd, now.st_mode & ~mode_t{0222}) != 0) return 0;
  }
  return 1;
}

// ---- fitting new entries ----

namespace {

// Places the entries into a planning table as the copy makes them, a folder's own entries into
// a planning table of its own; adds the clusters files and new folders take. False, with why in
// fit, at the first entry a folder cannot take.
bool PlanInto(CFileSystem* volume, CFdtTable& table, const std::u16string& path, const std::vector<FsNewEntry>& entries,
              FsFit* fit) {
  std::vector<FatEntryBytes> made;
  for (const FsNewEntry& e : entries) {
    const std::u16string name = TrimEntryName(e.name);
    if (table.AddItem(name, !e.isFolder) == nullptr) {
      fit->folder = path;
      fit->name = e.name;
      const bool nameFits = IsValidLongName(name) && table.MakeEntries(name, !e.isFolder, &made);
      fit->answer = nameFits ? FsFit::Answer::kFolderFull : FsFit::Answer::kNameRefused;
      return false;
    }
    if (e.isFolder) {
      auto inside = CFdtTable::PlanNewFolder(volume);
      if (!PlanInto(volume, *inside, (path == u"\\" ? u"" : path) + u"\\" + name, e.children, fit)) return false;
      fit->clustersNeeded += inside->PlannedClusters();
    } else {
      fit->clustersNeeded += (e.size + fit->clusterBytes - 1) / fit->clusterBytes;
    }
  }
  return true;
}

}  // namespace

FsFit CFat16::WouldFit(const std::u16string& folder, const std::vector<FsNewEntry>& entries) {
  FsFit fit;
  fit.clusterBytes = bytesPerCluster_;
  fit.clustersFree = FreeCount();  // where a FAT piece cannot be read, what the rest has
  CFdtTable* into = FindFolder(folder);
  if (into == nullptr) {
    fit.answer = FsFit::Answer::kNoFolder;
    return fit;
  }
  auto plan = CFdtTable::PlanOf(*into);
  const uint32_t freeBefore = plan->FreeSlots();
  if (!PlanInto(this, *plan, folder.empty() ? u"\\" : folder, entries, &fit)) {
    if (fit.answer == FsFit::Answer::kFolderFull && fit.folder == (folder.empty() ? u"\\" : folder) &&
        plan->IsFixedRoot()) {
      // What the entries want of the root, counted as it places them.
      fit.folderCannotGrow = true;
      fit.entriesFree = freeBefore;
      std::vector<FatEntryBytes> made;
      for (const FsNewEntry& e : entries)
        if (plan->MakeEntries(TrimEntryName(e.name), !e.isFolder, &made)) fit.entriesNeeded += made.size();
    }
    return fit;
  }
  fit.clustersNeeded += plan->PlannedClusters();
  if (fit.clustersNeeded > fit.clustersFree) fit.answer = FsFit::Answer::kNoSpace;
  return fit;
}

}  // namespace kestrum
