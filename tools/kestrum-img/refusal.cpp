#include "tools/kestrum-img/refusal.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fs/exfat/exfat.h"
#include "fs/path_depth.h"
#include "platform/text.h"

namespace kestrum::img {
namespace {

std::string StatusCause(int32_t status) {
  switch (status) {
    case kFsStatusIoError: return "a sector transfer failed";
    case kFsStatusNoFileSystem: return "no file system on the image";
    case kFsStatusCorrupt: return "the volume's structures are inconsistent";
    default: return "volume status " + std::to_string(status);
  }
}

struct Space {
  uint64_t clusterBytes = 0;
  uint64_t freeClusters = 0;
};

bool GetSpace(CFileSystem* volume, Space* out) {
  uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  if (!volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total) || spc == 0 || bps == 0) return false;
  out->clusterBytes = uint64_t{spc} * bps;
  out->freeClusters = freeClusters;
  return true;
}

bool IsExFat(CFileSystem* volume) { return volume->TypeCode() == kFsTypeExFat; }

// Directory entries a name takes: exFAT's File and Stream entries and a Name entry per 15
// characters; on FAT one 8.3 entry, and long-name entries of 13 characters unless the name is a
// plain 8.3 name (a guess on the safe side for names of special characters).
uint64_t EntriesFor(const std::u16string& name, bool exfat) {
  if (exfat) return 2 + (name.size() + 14) / 15;
  const size_t dot = name.find(u'.');
  const std::u16string base = name.substr(0, dot);
  const std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
  bool plain = !base.empty() && base.size() <= 8 && ext.size() <= 3 && (dot == std::u16string::npos || !ext.empty());
  for (const std::u16string* part : {&base, &ext}) {
    bool upper = false, lower = false;
    for (char16_t c : *part) {
      upper |= c >= u'A' && c <= u'Z';
      lower |= c >= u'a' && c <= u'z';
      if (!(c >= u'A' && c <= u'Z') && !(c >= u'a' && c <= u'z') && !(c >= u'0' && c <= u'9') && c != u'_' &&
          c != u'-')
        plain = false;
    }
    if (upper && lower) plain = false;
  }
  return plain ? 1 : 1 + (name.size() + 12) / 13;
}

uint64_t Clusters(uint64_t bytes, uint64_t clusterBytes) { return (bytes + clusterBytes - 1) / clusterBytes; }

// What a host tree needs on the volume.
struct Need {
  uint64_t clusters = 0;
  std::string problem;  // a reason it cannot be copied at all
};

constexpr uint64_t kMaxFatFolderEntries = 65536;
constexpr uint64_t kMaxExFatFolderBytes = 256ull << 20;

// Adds what the host entry `path` named `name` needs, as a child of a new or existing folder, at
// the given depth below the root (the entry's own); *entries gains the entries its parent holds
// for it.
void Measure(const std::filesystem::path& path, const std::u16string& name, int depth, int top, bool exfat,
             uint64_t clusterBytes, Need* need, uint64_t* entries) {
  if (!need->problem.empty()) return;
  std::error_code ec;
  // As the copy takes them: the tree's own path followed when a link, nothing below it.
  const auto status = depth == top ? std::filesystem::status(path, ec) : std::filesystem::symlink_status(path, ec);
  if (ec) {
    need->problem = path.string() + ": cannot be read";
    return;
  }
  if (!std::filesystem::is_directory(status) && !std::filesystem::is_regular_file(status)) return;  // not copied
  *entries += EntriesFor(name, exfat);
  if (std::filesystem::is_directory(status)) {
    if (depth > kMaxFolderDepth) return;  // the copy's own measure refuses it, with its reason
    uint64_t inside = exfat ? 0 : 2;  // "." and ".."
    for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      Measure(it->path(), Utf8ToUtf16(it->path().filename().string()), depth + 1, top, exfat, clusterBytes, need,
              &inside);
    if (ec && need->problem.empty()) need->problem = path.string() + ": cannot be listed";
    if (!need->problem.empty()) return;
    if (exfat ? inside * 32 > kMaxExFatFolderBytes : inside > kMaxFatFolderEntries) {
      need->problem = path.string() + " holds more entries than a folder can";
      return;
    }
    need->clusters += std::max<uint64_t>(1, Clusters(inside * 32, clusterBytes));
  } else {
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) {
      need->problem = path.string() + ": cannot be read";
      return;
    }
    need->clusters += Clusters(size, clusterBytes);
  }
}

std::u16string Child(const std::u16string& dir, const std::u16string& name) {
  return (dir.empty() || dir.back() == u'\\' ? dir : dir + u"\\") + name;
}

}  // namespace

std::string SizeText(uint64_t bytes) {
  char text[48];
  if (bytes >= 1000ull * 1000 * 1000) std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
  else if (bytes >= 100ull * 1000) std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  else if (bytes >= 1000) std::snprintf(text, sizeof text, "%.1f KB", double(bytes) / 1e3);
  else std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

std::string ReadOnlyCause(CFileSystem* volume) {
  auto* exfat = dynamic_cast<CExFat*>(volume);
  if (exfat == nullptr) return "";
  const exfat::ExFatVolume& v = exfat->engine();
  if (!v.mounted()) return "the volume is read-only: it did not mount";
  if (!v.bootChecksumOk()) return "the volume is read-only: its boot region checksum is wrong";
  if (!v.upcaseOk()) return "the volume is read-only: its up-case table checksum is wrong";
  if (!v.allocationAgrees())
    return "the volume is read-only: its allocation bitmap calls free clusters that are in use";
  return "";
}

std::string FailureCause(CFileSystem* volume, const std::u16string& path, bool writes) {
  if (volume->Status() != kFsStatusOk) return StatusCause(volume->Status());
  if (writes) {
    const std::string readOnly = ReadOnlyCause(volume);
    if (!readOnly.empty()) return readOnly;
    Space space;
    if (GetSpace(volume, &space) && space.freeClusters == 0) return "the volume is full";
  }
  if (!path.empty() && volume->GetFileAttributes(path) == kInvalidFileAttributes) {
    // The missing part may be the path's folder.
    const size_t slash = path.rfind(u'\\');
    const std::u16string parent = slash == 0 || slash == std::u16string::npos ? u"\\" : path.substr(0, slash);
    if (parent != u"\\" && volume->GetFileAttributes(parent) == kInvalidFileAttributes)
      return Utf16ToUtf8(parent) + " does not exist";
    return "no such file or folder";
  }
  return writes ? "the volume refused the change" : "the volume refused it";
}

int ReportFailure(CFileSystem* volume, const char* what, const std::string& name, const std::u16string& path,
                  bool writes) {
  std::fprintf(stderr, "kestrum-img: %s %s failed: %s\n", what, name.c_str(),
               FailureCause(volume, path, writes).c_str());
  return 1;
}

std::string CopyInPrecheck(CFileSystem* volume, const std::string& hostPath, const std::u16string& dir) {
  if (volume->Status() != kFsStatusOk) return StatusCause(volume->Status());
  const std::string readOnly = ReadOnlyCause(volume);
  if (!readOnly.empty()) return readOnly;
  const uint32_t dirAttributes = volume->GetFileAttributes(dir);
  if (dir != u"\\" && (dirAttributes == kInvalidFileAttributes || !(dirAttributes & kAttrDirectory)))
    return "";  // the copy says so itself
  const bool contents = !hostPath.empty() && hostPath.back() == '/';
  std::error_code ec;
  const std::filesystem::path host(contents ? hostPath.substr(0, hostPath.size() - 1) : hostPath);
  if (!std::filesystem::exists(host, ec)) return hostPath + ": no such file or folder";
  const bool exfat = IsExFat(volume);
  Space space;
  if (!GetSpace(volume, &space)) return "";  // the copy itself will say
  // What goes into dir directly: the tree itself, or its contents.
  std::vector<std::filesystem::path> top;
  if (contents && std::filesystem::is_directory(host, ec)) {
    for (auto it = std::filesystem::directory_iterator(host, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      top.push_back(it->path());
    if (ec) return hostPath + ": cannot be listed";
  } else {
    top.push_back(host);
  }
  const int baseDepth = VolumePathDepth(dir);
  Need need;
  uint64_t entries = 0;  // that dir gains
  for (const auto& p : top) {
    const std::u16string name = Utf8ToUtf16(p.filename().string());
    const std::u16string target = Child(dir, name);
    if (volume->GetFileAttributes(target) != kInvalidFileAttributes)
      return Utf16ToUtf8(target) + " already exists on the volume";
    Measure(p, name, baseDepth + 1, contents ? -1 : baseDepth + 1, exfat, space.clusterBytes, &need, &entries);
    if (!need.problem.empty()) return need.problem;
  }
  // The folder copied into grows by its new entries: counted as if none of its free entries
  // could take them (a fixed FAT root cannot grow, and has only its free entries).
  const uint32_t rootSectors = volume->GetRootDirSectors();
  if (!exfat && dir == u"\\" && rootSectors != 0) {
    uint64_t used = 0;
    FsFindData data;
    FsFindHandle* find = volume->FindFirstFile(u"\\*", &data);
    if (find != InvalidFindHandle()) {
      do {
        const std::u16string n = data.fileName;
        if (n != u"." && n != u"..") used += EntriesFor(n, false);
      } while (volume->FindNextFile(find, &data));
      volume->FindClose(find);
    }
    const uint64_t slots = uint64_t{rootSectors} * volume->GetBytesPerSector() / 32;
    if (used + 1 + entries > slots)  // one for a label
      return "the root folder has room for " + std::to_string(slots > used + 1 ? slots - used - 1 : 0) +
             " more entries, the tree needs " + std::to_string(entries);
  } else {
    need.clusters += Clusters(entries * 32, space.clusterBytes);
  }
  if (need.clusters > space.freeClusters)
    return "not enough free space: the tree needs " + SizeText(need.clusters * space.clusterBytes) + ", " +
           SizeText(space.freeClusters * space.clusterBytes) + " free";
  return "";
}

}  // namespace kestrum::img
