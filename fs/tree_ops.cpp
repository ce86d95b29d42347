// Tree walks over the volume interface. Each folder is listed once and its entries are worked from
// that list, so no folder is re-read per child. Every walk reaches folders as deep as the volume
// lets an operation make them (kMaxFolderDepth below the root) and stops past that, which also ends
// a damaged volume whose subdirectory points back at an ancestor. A host tree that would go deeper
// is refused before anything is written.
#include "fs/tree_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "fs/fat/fdt.h"
#include "fs/host_io.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using hostio::Fd;
using hostio::ReadFull;

// Copies, deletes, compares and describes whole trees between a host path and a volume path. A
// copy, deletion or comparison first measures the source, adding bytes or files to the total of
// one progress block, and refuses there what it can; a second walk then does the work and reports
// through that same block. A trailing separator on the source means its contents instead of the
// folder itself. The working walks return 0 to go on and 2 to stop, while the measures and the
// outer calls return 1 for success and 0 for failure, so the two kinds of result must not be
// mixed.
constexpr size_t kCompareChunk = 65536;
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kShareRead = 1;

void DefaultSink(const std::string& line) { std::fprintf(stderr, "kestrum-fs: %s\n", line.c_str()); }
// Holds a callable function at all times: it starts as the default and SetTreeLogSink puts the
// default back for null, so Log needs no test. Being atomic, it can be swapped while another
// thread logs; that thread uses either the old sink or the new one.
std::atomic<TreeLogSink> g_sink{&DefaultSink};

void Log(const std::string& line) { g_sink.load()(line); }



bool EndsWithSeparator(const std::string& s) { return !s.empty() && s.back() == '/'; }
bool EndsWithSeparator(const std::u16string& s) { return !s.empty() && s.back() == u'\\'; }

// Joins without doubling the separator: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string HostChild(const std::string& folder, const std::string& name) {
  return folder + (EndsWithSeparator(folder) ? "" : "/") + name;
}
// Also builds the search pattern for ListVolume: "\" and "*" give "\*", "\x" and "*" give "\x\*".
// The reserve covers the longest result, so the string is allocated at most once.
std::u16string VolumeChild(const std::u16string& folder, const std::u16string& name) {
  std::u16string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  if (!EndsWithSeparator(folder)) path += u'\\';
  path += name;
  return path;
}

// The caller's own path may be a link to the source; everything below it is taken as it is.
bool StatHost(const std::string& path, HostEntryData* out, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  // A device, socket or pipe leaves both flags false. Such a starting path measures as a success
  // that adds nothing, and the copy and compare walks pass over it.
  out->isDirectory = S_ISDIR(st.st_mode);
  out->isRegular = S_ISREG(st.st_mode);
  out->size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Keeps the type and size found while listing beside the name, so that a walk can hand them to its
// child call and spare a second stat.
struct HostChildEntry {
  std::string name;
  HostEntryData data;
};

// Regular files and folders of a host folder, by name; links and special files are logged (unless
// quiet) and left out.
bool ListHost(const std::string& folder, std::vector<HostChildEntry>* out, bool quiet = false) {
  out->clear();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    Log("cannot list host folder " + folder + ": " + std::strerror(errno));
    return false;
  }
  const int dfd = ::dirfd(dir);
  bool ok = true;
  for (;;) {
    // A null from readdir means either the end or an error, and errno alone tells them apart. It
    // is cleared on every turn because the calls further down the loop may have set it.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        Log("cannot list host folder " + folder + ": " + std::strerror(errno));
        ok = false;
      }
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looked up relative to the open folder and without following links, so a link shows as a link
    // and is left out. An entry that vanishes after readdir returned it makes the whole listing
    // fail; the loop is left with break so that closedir still runs.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Log("cannot read " + HostChild(folder, name) + ": " + std::strerror(errno));
      ok = false;
      break;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      if (!quiet)
        Log("skipped " + HostChild(folder, name) + (S_ISLNK(st.st_mode) ? " (symbolic link)" : " (special file)"));
      continue;
    }
    HostChildEntry child;
    child.name = name;
    child.data.isDirectory = S_ISDIR(st.st_mode);
    child.data.isRegular = S_ISREG(st.st_mode);
    child.data.size = static_cast<uint64_t>(st.st_size);
    out->push_back(std::move(child));
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting by bytes makes walks of the same tree repeatable, with
  // "B" before "a".
  std::sort(out->begin(), out->end(), [](const HostChildEntry& a, const HostChildEntry& b) { return a.name < b.name; });
  return ok;
}

// Held in a deque: a folder of many thousand files is listed without copying the list as it grows.
struct VolumeChildEntry {
  std::u16string name;
  FsFileAttributeData data;
};

bool ListVolume(CFileSystem& volume, const std::u16string& folder, std::deque<VolumeChildEntry>* out) {
  out->clear();
  FsFindData found;
  FsFindHandle* find = volume.FindFirstFile(VolumeChild(folder, u"*"), &found);
  // Either value means the search did not start, so there is no handle to close and found holds
  // nothing to read.
  if (find == InvalidFindHandle() || find == nullptr) {
    Log("cannot list folder " + Utf16ToUtf8(folder) + " on the volume: it cannot be read, or it leads back to a folder on its own path");
    return false;
  }
  // FindFirstFile has already filled found with the first entry, so the body runs before the first
  // FindNextFile. The continue for "." and ".." jumps to the loop condition, which still moves the
  // search on. Without that skip a walk would step into the folder itself or its parent.
  do {
    std::u16string name = ReadFixedText(found.fileName, 260);
    if (name.empty() || name == u"." || name == u"..") continue;
    VolumeChildEntry child;
    child.name = std::move(name);
    child.data.attributes = found.attributes;
    child.data.creationTime = found.creationTime;
    child.data.lastAccessTime = found.lastAccessTime;
    child.data.lastWriteTime = found.lastWriteTime;
    child.data.sizeHigh = found.sizeHigh;
    child.data.sizeLow = found.sizeLow;
    out->push_back(std::move(child));
  } while (volume.FindNextFile(find, &found));
  volume.FindClose(find);
  return true;
}

// A host name as the volume stores it: FAT drops the blanks around a name and its trailing dots,
// exFAT the blanks; empty when the volume cannot hold the name.
std::u16string StoredName(const CFileSystem& volume, const std::u16string& name) {
  std::u16string stored;
  if (volume.TypeCode() == kFsTypeExFat) {
    // On exFAT " a. " has b = 1 and e = 3 and becomes "a.": the dot stays. A name of nothing but
    // blanks leaves b equal to e, and the result is empty, which callers take as a refusal.
    size_t b = 0, e = name.size();
    while (b < e && name[b] == u' ') ++b;
    while (e > b && name[e - 1] == u' ') --e;
    stored = name.substr(b, e - b);
  } else {
    stored = TrimEntryName(name);
  }
  return IsValidLongName(stored) ? stored : std::u16string();
}

bool DistinctOnVolume(const CFileSystem& volume, const std::string& hostFolder,
                      const std::vector<HostChildEntry>& children) {
  // Two host names the volume takes for one (" a" and "a", "A" and "a") cannot both go in.
  std::map<std::u16string, std::string> seen;
  for (const HostChildEntry& child : children) {
    const std::u16string stored = StoredName(volume, Utf8ToUtf16(child.name));
    if (stored.empty()) continue;  // refused with its own line when measured
    // The key is the folded stored name and the value the host name as it was found. When the key
    // is already there, emplace keeps the first host name, so the message can show both. This
    // looks at one folder's children; MeasureHost repeats it for the folders below.
    const auto [it, fresh] = seen.emplace(FoldName(stored), child.name);
    if (!fresh) {
      Log("\"" + it->second + "\" and \"" + child.name + "\" in " + hostFolder + " are one name on the volume");
      return false;
    }
  }
  return true;
}

std::string TooDeep(const std::string& where) {
  return "tree too deep at " + where + ": folders go at most " + std::to_string(kMaxFolderDepth) +
         " levels below the root";
}

bool IsVolumeDirectory(const FsFileAttributeData& d) { return (d.attributes & kAttrDirectory) != 0; }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. A
// high half of 1 and a low half of 5 give 4294967301.
uint64_t VolumeSize(const FsFileAttributeData& d) { return (uint64_t{d.sizeHigh} << 32) | d.sizeLow; }

// A result other than 0 is the callback's request to stop; without a block or a callback the
// answer is 0, go on. The block's currentPath points into the caller's string and must not be used
// once that string is gone. Callers reporting a failure ignore the answer, as they are stopping
// anyway.
uint32_t Notify(FsCopyProgress* b, const std::u16string& path) {
  if (b == nullptr || b->callback == nullptr) return 0;
  b->currentPath = path.c_str();
  return b->callback(b->total, b->done, b->fileSize, b->fileDone, b->stream, b->reason, path.c_str(), nullptr,
                     b->context);
}

FsCopyProgress NewBlock(FsProgressCallback callback, void* context) {
  FsCopyProgress block;
  block.callback = callback;
  block.context = context;
  return block;
}

// A file counts one and needs no path; a folder is walked.
int CountChild(TreeOps& ops, const std::u16string& folder, const VolumeChildEntry& child, uint64_t* total) {
  if (!IsVolumeDirectory(child.data)) {
    *total += 1;
    return 1;
  }
  return ops.CountVolumeTree(VolumeChild(folder, child.name), total, &child.data);
}

// Runs the deletions of one folder's children as one batch, so the volume may write the folder's
// deleted entries and freed clusters together; 2 when a deletion or those writes failed.
template <typename Each>
int InDeleteBatch(CFileSystem& volume, Each each) {
  // Batches nest: DeleteAt opens one for a folder inside the one its parent has open. The batch is
  // therefore closed even when the deletions stopped early, and a failed close turns a 0 from them
  // into 2. The callable must report failure by its result, since an exception would skip the
  // close.
  volume.BeginDeleteBatch();
  const int rc = each();
  return volume.EndDeleteBatch() ? rc : 2;
}

}  // namespace

void SetTreeLogSink(TreeLogSink sink) { g_sink.store(sink != nullptr ? sink : &DefaultSink); }

std::string HostLastComponent(const std::string& path) {
  // "/a/b//" is cut to "/a/b" and gives "b". The loop stops at one character, so "/" keeps its
  // slash and gives an empty name, as does an empty path; the test of end against 0 keeps end - 1
  // from wrapping around.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  const size_t from = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(from, end - from);
}

std::u16string VolumeLastComponent(const std::u16string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == u'\\') --end;
  const size_t slash = end == 0 ? std::u16string::npos : path.rfind(u'\\', end - 1);
  const size_t from = slash == std::u16string::npos ? 0 : slash + 1;
  return path.substr(from, end - from);
}

// The name is about to become one part of a host path. A "/" in it would split into further parts
// and ".." would climb out of the target folder, so both are refused here, along with control
// characters. An empty name, as VolumeLastComponent gives for "\", is refused too.
bool IsSafeHostName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == 0x7F) return false;
  return true;
}

// Outside exFAT the limit is the largest size 32 bits can hold: 4294967295 bytes pass and
// 4294967296 are refused. With UINT64_MAX the size test in MeasureHost can never be true.
TreeOps::TreeOps(CFileSystem& volume)
    : volume_(volume), maxFileSize_(volume.TypeCode() == kFsTypeExFat ? UINT64_MAX : 0xFFFFFFFFull) {}

// ---- measures ----

int TreeOps::MeasureHostTree(const std::string& hostPath, uint64_t* total, const HostEntryData* data) {
  // Depth 1 measures the tree as if it landed directly below the root. CopyTreeFromHost and
  // CompareTree pass the depth of their real target instead.
  return MeasureHost(hostPath, total, data, 1);
}

// Adds the bytes of the regular files to total and stops at the first entry the volume cannot
// take. After a 0 the total holds only part of the tree and must not be used.
int TreeOps::MeasureHost(const std::string& hostPath, uint64_t* total, const HostEntryData* data, int depth) {
  HostEntryData own;
  if (data == nullptr) {
    if (!StatHost(hostPath, &own, true)) {
      Log("missing host path " + hostPath);
      return 0;
    }
    data = &own;
  }
  const std::string name = HostLastComponent(hostPath);
  // Names the volume cannot hold are refused here, before anything is written.
  if (!name.empty() && name != "." && StoredName(volume_, Utf8ToUtf16(name)).empty()) {
    Log("name not allowed on the volume: " + hostPath);
    return 0;
  }
  if (data->isRegular) {
    if (data->size > maxFileSize_) {
      Log("file too large for this volume (4 GiB or more): " + hostPath);
      return 0;
    }
    *total += data->size;
    return 1;
  }
  if (!data->isDirectory) return 1;
  // The test comes after the one for regular files, so it limits folders alone: a folder at depth
  // 128 passes, a file inside it is measured with depth 129 and still passes, and a folder there
  // is refused.
  if (depth > kMaxFolderDepth) {
    Log(TooDeep(hostPath));
    return 0;
  }
  std::vector<HostChildEntry> children;
  if (!ListHost(hostPath, &children) || !DistinctOnVolume(volume_, hostPath, children)) return 0;
  for (const HostChildEntry& child : children)
    if (!MeasureHost(HostChild(hostPath, child.name), total, &child.data, depth + 1)) return 0;
  return 1;
}

int TreeOps::MeasureVolume(const std::u16string& volumePath, uint64_t* total, const FsFileAttributeData* data,
                           bool count, int depth) {
  FsFileAttributeData own;
  if (data == nullptr) {
    if (!volume_.GetFileAttributesEx(volumePath, 0, &own)) return 0;
    data = &own;
  }
  // With count set a file adds 1, otherwise its size: deletions report progress in files, copies
  // in bytes. Folders add nothing in either case, and an empty file still counts as one.
  if (!IsVolumeDirectory(*data)) {
    *total += count ? 1 : VolumeSize(*data);
    return 1;
  }
  if (depth > kMaxFolderDepth) {
    Log(TooDeep(Utf16ToUtf8(volumePath)));
    return 0;
  }
  std::deque<VolumeChildEntry> children;
  if (!ListVolume(volume_, volumePath, &children)) return 0;
  for (const VolumeChildEntry& child : children)
    if (!MeasureVolume(VolumeChild(volumePath, child.name), total, &child.data, count, depth + 1)) return 0;
  return 1;
}

int TreeOps::MeasureVolumeTree(const std::u16string& volumePath, uint64_t* total, const FsFileAttributeData* data) {
  // The depth comes from the path itself, so "\a\b" starts at 2 and the limit is measured from the
  // root of the volume, wherever the walk begins.
  return MeasureVolume(volumePath, total, data, false, VolumePathDepth(volumePath));
}

int TreeOps::CountVolumeTree(const std::u16string& volumePath, uint64_t* count, const FsFileAttributeData* data) {
  return MeasureVolume(volumePath, count, data, true, VolumePathDepth(volumePath));
}

// ---- copy onto the volume ----

int TreeOps::CopyPathFromHost(const std::string& hostPath, const std::u16string& volumeFolder, FsCopyProgress* block,
                              const HostEntryData* data) {
  HostEntryData own;
  if (data == nullptr) {
    if (!StatHost(hostPath, &own, true)) return 2;
    data = &own;
  }
  const std::u16string target = VolumeChild(volumeFolder, Utf8ToUtf16(HostLastComponent(hostPath)));
  if (data->isDirectory) {
    // The folder has to be made before its children, whose paths lie below it. On a later failure
    // nothing here removes the folders and files already made.
    if (!volume_.CreateDirectory(target, nullptr)) {
      Log("cannot create folder " + Utf16ToUtf8(target) + " on the volume");
      return 2;
    }
    std::vector<HostChildEntry> children;
    if (!ListHost(hostPath, &children)) return 2;
    for (const HostChildEntry& child : children)
      if (CopyPathFromHost(HostChild(hostPath, child.name), target, block, &child.data) != 0) return 2;
    return 0;
  }
  if (!data->isRegular) return 0;
  // Moves the block on to the next file: stream goes up by one for a file and fileDone starts
  // again at 0, while total and done run on over the whole tree. The bytes are not added here; the
  // block is handed to CopyFileFromHost.
  block->stream += 1;
  block->fileDone = 0;
  if (volume_.CopyFileFromHost(hostPath, target, 1, block)) return 0;
  // Reason 1 marks a failure in the blocks reported from this walk, and the host path tells the
  // callback which file it was.
  block->reason = 1;
  Notify(block, Utf8ToUtf16(hostPath));
  return 2;
}

int TreeOps::CopyTreeFromHost(const std::string& hostPath, const std::u16string& volumePath,
                              FsProgressCallback callback, void* context) {
  FsCopyProgress block = NewBlock(callback, context);
  // The folder copied into must be there; nothing is made on the way to it.
  if (VolumePathDepth(volumePath) != 0) {
    const uint32_t attributes = volume_.GetFileAttributes(volumePath);
    if (attributes == kInvalidFileAttributes || (attributes & kAttrDirectory) == 0) {
      Log("no folder " + Utf16ToUtf8(volumePath) + " on the volume to copy into");
      return 0;
    }
  }
  // For the target "\a\b" the depth is 3, which leaves room for folders at depths 3 to 128, that
  // is 126 levels of the host tree.
  const int depth = VolumePathDepth(volumePath) + 1;  // of what lands in the folder
  if (EndsWithSeparator(hostPath)) {
    std::vector<HostChildEntry> children;
    // The clash test is needed here as well, because MeasureHost applies it only to the children
    // of folders it is given and the top folder is not one of them.
    if (!ListHost(hostPath, &children) || !DistinctOnVolume(volume_, hostPath, children)) return 0;
    for (const HostChildEntry& child : children)
      if (!MeasureHost(HostChild(hostPath, child.name), &block.total, &child.data, depth)) return 0;
    // A second loop, so that a file too large in the last child is found before the first child is
    // written. Merging the loops would leave half a copy behind.
    for (const HostChildEntry& child : children)
      if (CopyPathFromHost(HostChild(hostPath, child.name), volumePath, &block, &child.data) != 0) return 0;
    return 1;
  }
  HostEntryData data;
  if (!StatHost(hostPath, &data, true)) {
    Log("missing host path " + hostPath);
    return 0;
  }
  if (!MeasureHost(hostPath, &block.total, &data, depth)) return 0;
  return CopyPathFromHost(hostPath, volumePath, &block, &data) == 0 ? 1 : 0;
}

// Builds the entries a copy would make without touching the volume. With a trailing separator the
// children become the top entries, otherwise the path itself is the single one. On 0 the reason is
// in problem, and out may still hold the children described before the failure.
int TreeOps::DescribeHostTree(const std::string& hostPath, std::vector<FsNewEntry>* out, std::string* problem) {
  out->clear();
  problem->clear();
  if (EndsWithSeparator(hostPath)) {
    std::vector<HostChildEntry> children;
    if (!ListHost(hostPath, &children, true)) {
      *problem = hostPath + ": cannot be listed";
      return 0;
    }
    for (const HostChildEntry& child : children)
      if (!Describe(HostChild(hostPath, child.name), child.data, 1, out, problem)) return 0;
    return 1;
  }
  HostEntryData data;
  if (!StatHost(hostPath, &data, true)) {
    *problem = hostPath + ": cannot be read";
    return 0;
  }
  return Describe(hostPath, data, 1, out, problem) ? 1 : 0;
}

bool TreeOps::Describe(const std::string& hostPath, const HostEntryData& data, int depth,
                       std::vector<FsNewEntry>* into, std::string* problem) {
  if (!data.isDirectory && !data.isRegular) return true;  // not copied
  FsNewEntry entry;
  entry.name = Utf8ToUtf16(HostLastComponent(hostPath));
  entry.isFolder = data.isDirectory;
  entry.size = data.isRegular ? data.size : 0;
  if (data.isDirectory) {
    if (depth > kMaxFolderDepth) {
      *problem = TooDeep(hostPath);
      return false;
    }
    std::vector<HostChildEntry> children;
    if (!ListHost(hostPath, &children, true)) {
      *problem = hostPath + ": cannot be listed";
      return false;
    }
    for (const HostChildEntry& child : children)
      if (!Describe(HostChild(hostPath, child.name), child.data, depth + 1, &entry.children, problem)) return false;
  }
  // Filed only once its whole subtree has been described, so a failure below leaves no half-filled
  // folder in the parent's list.
  into->push_back(std::move(entry));
  return true;
}

// ---- copy to the host ----

int TreeOps::CopyToHostAt(const std::u16string& volumePath, const std::string& hostFolder, FsCopyProgress* block,
                          const FsFileAttributeData* data, int depth) {
  FsFileAttributeData own;
  if (data == nullptr) {
    if (!volume_.GetFileAttributesEx(volumePath, 0, &own)) return 2;
    data = &own;
  }
  const std::u16string name = VolumeLastComponent(volumePath);
  if (!IsSafeHostName(name)) {
    Log("volume name not allowed on the host: " + Utf16ToUtf8(volumePath));
    block->reason = 1;
    Notify(block, volumePath);
    return 2;
  }
  const std::string target = HostChild(hostFolder, Utf16ToUtf8(name));
  if (IsVolumeDirectory(*data)) {
    // Tested before mkdir, so a folder past the limit leaves nothing on the host.
    if (depth > kMaxFolderDepth) {
      Log(TooDeep(Utf16ToUtf8(volumePath)));
      return 2;
    }
    // mkdir fails when the name is already there, so a folder is never merged into an existing
    // one. It also fails when the parent is missing: the host folder copied into has to exist
    // beforehand. The process's umask narrows the 0777.
    if (::mkdir(target.c_str(), 0777) != 0) {
      Log("cannot create host folder " + target + ": " + std::strerror(errno));
      return 2;
    }
    std::deque<VolumeChildEntry> children;
    if (!ListVolume(volume_, volumePath, &children)) return 2;
    for (const VolumeChildEntry& child : children)
      if (CopyToHostAt(VolumeChild(volumePath, child.name), target, block, &child.data, depth + 1) != 0) return 2;
    return 0;
  }
  block->stream += 1;
  block->fileDone = 0;
  if (volume_.CopyFileToHost(volumePath, target, 1, block)) return 0;
  block->reason = 1;
  Notify(block, volumePath);
  return 2;
}

int TreeOps::CopyPathToHost(const std::u16string& volumePath, const std::string& hostFolder, FsCopyProgress* block,
                            const FsFileAttributeData* data) {
  return CopyToHostAt(volumePath, hostFolder, block, data, VolumePathDepth(volumePath));
}

int TreeOps::CopyTreeToHost(const std::u16string& volumePath, const std::string& hostPath,
                            FsProgressCallback callback, void* context) {
  FsCopyProgress block = NewBlock(callback, context);
  if (EndsWithSeparator(volumePath)) {
    std::deque<VolumeChildEntry> children;
    if (!ListVolume(volume_, volumePath, &children)) return 0;
    for (const VolumeChildEntry& child : children)
      if (!MeasureVolumeTree(VolumeChild(volumePath, child.name), &block.total, &child.data)) return 0;
    // The children lie one level below the folder named: for "\" they have depth 1.
    const int depth = VolumePathDepth(volumePath) + 1;
    for (const VolumeChildEntry& child : children)
      if (CopyToHostAt(VolumeChild(volumePath, child.name), hostPath, &block, &child.data, depth) != 0) return 0;
    return 1;
  }
  if (!MeasureVolumeTree(volumePath, &block.total, nullptr)) return 0;
  return CopyToHostAt(volumePath, hostPath, &block, nullptr, VolumePathDepth(volumePath)) == 0 ? 1 : 0;
}

// ---- delete ----

int TreeOps::DeleteAt(const std::u16string& volumePath, FsCopyProgress* block, const FsFileAttributeData* data,
                      int depth) {
  FsFileAttributeData own;
  if (data == nullptr) {
    if (!volume_.GetFileAttributesEx(volumePath, 0, &own)) return 2;
    data = &own;
  }
  if (IsVolumeDirectory(*data)) {
    if (depth > kMaxFolderDepth) {
      Log(TooDeep(Utf16ToUtf8(volumePath)));
      return 2;
    }
    // The listing is finished and its search closed before the first deletion, so no search is
    // open on a folder while its entries go.
    std::deque<VolumeChildEntry> children;
    if (!ListVolume(volume_, volumePath, &children)) return 2;
    // The folder goes in the same batch as its files: then its own entries need not be written.
    return InDeleteBatch(volume_, [&] {
      for (const VolumeChildEntry& child : children)
        if (DeleteAt(VolumeChild(volumePath, child.name), block, &child.data, depth + 1) != 0) return 2;
      // Comes last, when the children are gone, and is reached only if every one of them was
      // deleted. Removing a folder does not raise done, in step with the count, which leaves
      // folders out.
      return volume_.RemoveDirectory(volumePath) ? 0 : 2;
    });
  }
  if (!volume_.DeleteFile(volumePath)) {
    block->reason = 1;
    Notify(block, volumePath);
    return 2;
  }
  // The counters move after the deletion has succeeded. A stop asked for by the callback therefore
  // comes too late for this file and spares the ones after it.
  block->stream += 1;
  block->done += 1;
  return Notify(block, volumePath) != 0 ? 2 : 0;
}

int TreeOps::DeletePath(const std::u16string& volumePath, FsCopyProgress* block, const FsFileAttributeData* data) {
  return DeleteAt(volumePath, block, data, VolumePathDepth(volumePath));
}

int TreeOps::DeleteTree(const std::u16string& volumePath, FsProgressCallback callback, void* context) {
  FsCopyProgress block = NewBlock(callback, context);
  // Empties the folder and keeps it. This is also the way the root goes: "\" ends with a
  // separator, so RemoveDirectory is not called for it.
  if (EndsWithSeparator(volumePath)) {
    std::deque<VolumeChildEntry> children;
    if (!ListVolume(volume_, volumePath, &children)) return 0;
    for (const VolumeChildEntry& child : children)
      if (!CountChild(*this, volumePath, child, &block.total)) return 0;
    const int depth = VolumePathDepth(volumePath) + 1;
    return InDeleteBatch(volume_, [&] {
             for (const VolumeChildEntry& child : children)
               if (DeleteAt(VolumeChild(volumePath, child.name), &block, &child.data, depth) != 0) return 2;
             return 0;
           }) == 0
               ? 1
               : 0;
  }
  FsFileAttributeData data;
  if (!volume_.GetFileAttributesEx(volumePath, 0, &data)) return 0;
  const int depth = VolumePathDepth(volumePath);
  if (IsVolumeDirectory(data) && depth <= kMaxFolderDepth) {
    // The folder is listed once for the count (which walks the whole tree before anything is
    // deleted) and the deletion.
    std::deque<VolumeChildEntry> children;
    if (!ListVolume(volume_, volumePath, &children)) return 0;
    for (const VolumeChildEntry& child : children)
      if (!CountChild(*this, volumePath, child, &block.total)) return 0;
    // The children start at depth + 1 because this branch does the top folder's part of DeleteAt
    // itself, including its removal inside the batch. It ends with the 0 or 2 of the walk turned
    // into 1 or 0.
    return InDeleteBatch(volume_, [&] {
             for (const VolumeChildEntry& child : children)
               if (DeleteAt(VolumeChild(volumePath, child.name), &block, &child.data, depth + 1) != 0) return 2;
             return volume_.RemoveDirectory(volumePath) ? 0 : 2;
           }) == 0
               ? 1
               : 0;
  }
  // Reached by a file, which counts as 1, and by a folder past the depth limit, for which
  // CountVolumeTree logs the reason and returns 0 before anything is deleted.
  if (!CountVolumeTree(volumePath, &block.total, &data)) return 0;
  return DeleteAt(volumePath, &block, &data, VolumePathDepth(volumePath)) == 0 ? 1 : 0;
}

// ---- compare ----

TreeOps::FileResult TreeOps::CompareOne(const std::string& hostPath, const std::u16string& volumePath,
                                        FsCopyProgress* block) {
  const std::u16string shown = Utf8ToUtf16(hostPath);
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The fstat on the open
  // descriptor then turns away anything but a regular file, and its size belongs to the very file
  // that is read below.
  Fd host(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (host.fd < 0 || ::fstat(host.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Log("cannot read host file " + hostPath);
    if (block) {
      block->reason = 1;
      Notify(block, shown);
    }
    return FileResult::kFailed;
  }
  const auto hostSize = static_cast<uint64_t>(st.st_size);
  std::u16string target = volumePath;
  // A volume path with a trailing separator names the folder: "/x/f" against "\a\" is compared
  // with "\a\f".
  if (EndsWithSeparator(target)) target += Utf8ToUtf16(HostLastComponent(hostPath));

  FsFileHandle* file = volume_.CreateFile(target, kGenericRead, kShareRead, nullptr, kOpenExisting, 0, nullptr);
  if (file == InvalidFileHandle() || file == nullptr) {
    Log("missing on the volume: " + Utf16ToUtf8(target));
    if (block) {
      block->fileSize = hostSize;
      // The file's whole size is added at once, so that done can still reach total although
      // nothing is read. A missing file is a difference and not a failure, which lets the tree
      // comparison go on; it does not raise compared_.
      block->done += hostSize;
      block->reason = 1;
      if (Notify(block, shown) != 0) return FileResult::kFailed;
    }
    return FileResult::kDiffers;
  }
  // Closes the volume handle on every return below. It is set up after the test above, so an
  // invalid handle is never passed to CloseHandle.
  struct Closer {
    CFileSystem& v;
    FsFileHandle* f;
    ~Closer() { v.CloseHandle(f); }
  } closer{volume_, file};

  int32_t high = 0;
  const uint32_t low = volume_.SetFilePointer(file, 0, &high, kFileEnd);
  const uint64_t volumeSize = (uint64_t{static_cast<uint32_t>(high)} << 32) | low;
  // The seek to the end left the upper half of the size in high. It is zeroed because the next
  // call takes it as the upper half of the distance, and a leftover 1 would start the reading 4
  // GiB in.
  high = 0;
  volume_.SetFilePointer(file, 0, &high, kFileBegin);
  // A longer or shorter volume file is a difference from its first chunk on.
  bool differs = volumeSize != hostSize;

  const auto hostChunk = std::make_unique_for_overwrite<uint8_t[]>(kCompareChunk);
  const auto volumeChunk = std::make_unique_for_overwrite<uint8_t[]>(kCompareChunk);
  bool reported = false;
  for (;;) {
    // The host file sets the pace and the volume is asked for just as many bytes. A longer volume
    // file is not read past the host's end; the size test has already marked it.
    const ssize_t got = ReadFull(host.fd, hostChunk.get(), kCompareChunk);
    if (got < 0) {
      Log("read failed on host file " + hostPath);
      if (block) {
        block->reason = 1;
        Notify(block, shown);
      }
      return FileResult::kFailed;
    }
    if (got == 0) break;
    uint32_t read = 0;
    if (!volume_.ReadFile(file, volumeChunk.get(), static_cast<uint32_t>(got), &read, nullptr)) {
      Log("read failed on the volume: " + Utf16ToUtf8(target));
      if (block) {
        block->reason = 1;
        Notify(block, shown);
      }
      return FileResult::kFailed;
    }
    // The length is compared first, so memcmp never looks at bytes the volume did not deliver; the
    // buffers start uninitialised. A difference does not end the loop, which lets done reach the
    // full size.
    if (read != static_cast<uint32_t>(got) ||
        std::memcmp(hostChunk.get(), volumeChunk.get(), static_cast<size_t>(got)) != 0)
      differs = true;
    if (block) {
      block->fileSize = hostSize;
      block->done += static_cast<uint64_t>(got);
      block->fileDone += static_cast<uint64_t>(got);
      // Once set, differs stays set. A file of 150000 bytes is read as 65536, 65536 and 18928; if
      // the second chunk is the first to differ, the reasons reported are 0, 2 and 2.
      block->reason = differs ? 2 : 0;
      reported = true;
      if (Notify(block, shown) != 0) return FileResult::kFailed;
    }
  }
  ++compared_;
  if (differs) {
    Log("differs: " + hostPath);
    if (block && !reported) {
      // An empty host file against a longer volume file still gets its line.
      block->fileSize = hostSize;
      block->reason = 2;
      if (Notify(block, shown) != 0) return FileResult::kFailed;
    }
    return FileResult::kDiffers;
  }
  if (block) {
    block->fileSize = hostSize;
    // Sent once after the last chunk of an equal file, so an empty pair also gets a report. It is
    // the one place where reason 255 is set.
    block->reason = 255;
    if (Notify(block, shown) != 0) return FileResult::kFailed;
  }
  return FileResult::kEqual;
}

int TreeOps::CompareFileEx(const std::string& hostPath, const std::u16string& volumePath, FsCopyProgress* block) {
  // Different, missing and unreadable all give 0; a caller that has to tell them apart needs the
  // log or the block's reason.
  return CompareOne(hostPath, volumePath, block) == FileResult::kEqual ? 1 : 0;
}

int TreeOps::CompareFile(const std::string& hostPath, const std::u16string& volumePath) {
  return CompareFileEx(hostPath, volumePath, nullptr);
}

int TreeOps::ComparePath(const std::string& hostPath, const std::u16string& volumeFolder, FsCopyProgress* block,
                         const HostEntryData* data) {
  HostEntryData own;
  if (data == nullptr) {
    if (!StatHost(hostPath, &own, true)) {
      Log("missing host path " + hostPath);
      return 2;
    }
    data = &own;
  }
  const std::u16string target = VolumeChild(volumeFolder, Utf8ToUtf16(HostLastComponent(hostPath)));
  if (data->isDirectory) {
    std::vector<HostChildEntry> children;
    if (!ListHost(hostPath, &children)) return 2;  // an unreadable source never verifies
    // The walk follows the host side: each host file is looked for on the volume, and entries
    // found only on the volume are not noticed.
    for (const HostChildEntry& child : children)
      if (ComparePath(HostChild(hostPath, child.name), target, block, &child.data) != 0) return 2;
    return 0;
  }
  if (!data->isRegular) return 0;
  block->stream += 1;
  block->fileDone = 0;
  switch (CompareOne(hostPath, target, block)) {
    case FileResult::kEqual: return 0;
    // A difference is counted and the walk goes on, so one run reports all differing files. Only a
    // failure or a stop from the callback returns 2.
    case FileResult::kDiffers: ++differences_; return 0;
    case FileResult::kFailed: break;
  }
  return 2;
}

int TreeOps::CompareTree(const std::string& hostPath, const std::u16string& volumePath, FsProgressCallback callback,
                         void* context) {
  FsCopyProgress block = NewBlock(callback, context);
  // Both counters belong to the object and are raised deep in the walk, so they are cleared for
  // each comparison; otherwise a second call would inherit the differences of the first.
  differences_ = 0;
  compared_ = 0;
  bool ok = true;
  const int depth = VolumePathDepth(volumePath) + 1;
  if (EndsWithSeparator(hostPath)) {
    std::vector<HostChildEntry> children;
    if (!ListHost(hostPath, &children)) return 0;
    for (const HostChildEntry& child : children)
      if (!MeasureHost(HostChild(hostPath, child.name), &block.total, &child.data, depth)) return 0;
    for (const HostChildEntry& child : children)
      if (ComparePath(HostChild(hostPath, child.name), volumePath, &block, &child.data) != 0) return 0;
  } else {
    HostEntryData data;
    if (!StatHost(hostPath, &data, true)) {
      Log("missing host path " + hostPath);
      return 0;
    }
    if (!MeasureHost(hostPath, &block.total, &data, depth)) return 0;
    ok = ComparePath(hostPath, volumePath, &block, &data) == 0;
  }
  if (!ok || differences_ != 0) return 0;
  // Without this a source with no regular files would pass as verified, since nothing in it could
  // differ.
  if (compared_ == 0) {
    Log("nothing to compare under " + hostPath);
    return 0;
  }
  return 1;
}

// ---- the volume interface's tree slots ----

namespace {

// Folder levels below a folder (0 when it holds none), counted no further than limit + 1.
int FolderHeight(CFileSystem& volume, const std::u16string& folder, int limit) {
  // With a limit of 0 a single subfolder already gives 1 + 0 = 1, which is over the limit and ends
  // the loop. Stopping there also ends the walk on a folder that leads back to itself.
  if (limit < 0) return 0;
  std::deque<VolumeChildEntry> children;
  if (!ListVolume(volume, folder, &children)) return 0;
  int height = 0;
  for (const VolumeChildEntry& child : children) {
    if (!IsVolumeDirectory(child.data)) continue;
    height = std::max(height, 1 + FolderHeight(volume, VolumeChild(folder, child.name), limit - 1));
    if (height > limit) break;
  }
  return height;
}

}  // namespace

bool CFileSystem::MoveStaysWithinDepth(const std::u16string& from, const std::u16string& to) {
  const uint32_t source = GetFileAttributes(from);
  if (source == kInvalidFileAttributes || (source & kAttrDirectory) == 0) return true;
  // Into a folder that exists (or one named with a trailing separator), the folder goes below it.
  const uint32_t target = GetFileAttributes(to);
  // Moving "\a" to an existing folder "\b\c" puts it at depth 3, not 2.
  const bool into = EndsWithSeparator(to) || (target != kInvalidFileAttributes && (target & kAttrDirectory) != 0);
  const int depth = VolumePathDepth(to) + (into ? 1 : 0);
  // A folder that ends up no deeper than before cannot push its subfolders further down, so the
  // walk is spared.
  if (depth <= VolumePathDepth(from)) return true;
  // At a target depth of 127 the limit is 1: one level of subfolders gives 128 and passes, two
  // give 129 and fail. At depth 129 the limit is -1, FolderHeight returns 0 at once, and 129 fails
  // by itself.
  return depth + FolderHeight(*this, from, kMaxFolderDepth - depth) <= kMaxFolderDepth;
}

int CFileSystem::CopyTreeFromHost(const std::string& hostPath, const std::u16string& volumePath,
                                  FsProgressCallback callback, void* context, uint32_t /*a*/, uint32_t /*b*/) {
  // A TreeOps made for this one call, so no counters carry over between operations on the volume.
  // The two unnamed arguments have no effect.
  return TreeOps(*this).CopyTreeFromHost(hostPath, volumePath, callback, context);
}

int CFileSystem::CopyTreeToHost(const std::u16string& volumePath, const std::string& hostPath,
                                FsProgressCallback callback, void* context, uint32_t /*a*/, uint32_t /*b*/) {
  return TreeOps(*this).CopyTreeToHost(volumePath, hostPath, callback, context);
}

int CFileSystem::DeleteTree(const std::u16string& volumePath, FsProgressCallback callback, void* context) {
  return TreeOps(*this).DeleteTree(volumePath, callback, context);
}

int CFileSystem::CompareFile(const std::string& hostPath, const std::u16string& volumePath) {
  return TreeOps(*this).CompareFile(hostPath, volumePath);
}

int CFileSystem::CompareTree(const std::string& hostPath, const std::u16string& volumePath,
                             FsProgressCallback callback, void* context) {
  return TreeOps(*this).CompareTree(hostPath, volumePath, callback, context);
}

}  // namespace kestrum
