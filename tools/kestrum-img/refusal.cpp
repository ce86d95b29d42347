/*
 * Works out, in words, why a command on a volume failed or why a copy into it would fail. Most
 * functions return a text that is empty when they find nothing wrong, so callers ask them in turn
 * and the first text that is not empty wins. FailureCause does this after a failed attempt by
 * looking at the volume as it is now; CopyInPrecheck does it beforehand, from a description of the
 * host tree. For the first, the caller must note the volume's count of failed transfers before it
 * starts, since only a higher count afterwards ties a transfer error to that attempt.
 */
#include "tools/kestrum-img/refusal.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fs/exfat/exfat.h"
#include "fs/fat/fdt.h"
#include "fs/tree_ops.h"
#include "platform/text.h"

namespace kestrum::img {
namespace {

// Callers rule out kFsStatusOk first; a status without a text of its own is shown as its number.
std::string StatusCause(int32_t status) {
  switch (status) {
    case kFsStatusIoError: return "a sector transfer failed (status 1)";
    case kFsStatusNoFileSystem: return "no file system on the image (status 2)";
    case kFsStatusCorrupt: return "the volume's structures are inconsistent (status 3)";
    default: return "volume status " + std::to_string(status);
  }
}

struct Space {
  uint64_t clusterBytes = 0;
  uint64_t freeClusters = 0;
};

// The clusters that can be taken. A FAT part of which cannot be read gives no count of the
// volume, but what can be allocated is exactly what was counted in the rest.
bool GetSpace(CFileSystem* volume, Space* out) {
  uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  const int counted = volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total);
  // A failed count is accepted only when an unreadable part of the FAT explains it. Zero sectors
  // per cluster or bytes per sector means there is no usable geometry.
  if ((!counted && !FatPartUnreadable(volume)) || spc == 0 || bps == 0) return false;
  out->clusterBytes = uint64_t{spc} * bps;
  out->freeClusters = freeClusters;
  return true;
}

// Adds a separator only where one is needed: "\" and "a" give "\a", "\dir" and "a" give "\dir\a".
// An empty dir gives the bare name.
std::u16string Child(const std::u16string& dir, const std::u16string& name) {
  return (dir.empty() || dir.back() == u'\\' ? dir : dir + u"\\") + name;
}

// "\a\b" gives "\a". "\a", whose only separator is the first character, gives the root "\", and so
// does a path without a separator.
std::u16string ParentOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == 0 || slash == std::u16string::npos ? u"\\" : path.substr(0, slash);
}

std::u16string NameOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The separators are swapped after the conversion to UTF-8, where a backslash byte is never part
// of a longer character.
std::string Shown(const std::u16string& path) {
  std::string s = Utf16ToUtf8(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// The first folder on the way to path that is missing or a file; empty when every one is a folder.
std::string WayProblem(CFileSystem* volume, const std::u16string& path) {
  // Starts at 1 to step over the root's separator. The last component has no separator after it
  // and so is not checked: for "\a\b\c" the loop looks at "\a" and "\a\b".
  size_t at = 1;
  for (size_t slash; (slash = path.find(u'\\', at)) != std::u16string::npos; at = slash + 1) {
    const std::u16string folder = path.substr(0, slash);
    const uint32_t attributes = volume->GetFileAttributes(folder);
    if (attributes == kInvalidFileAttributes) return Shown(folder) + " does not exist";
    if (!(attributes & kAttrDirectory)) return Shown(folder) + " is a file, not a folder";
  }
  return "";
}

// Why a new entry named name cannot go into folder dir: a full fixed root; empty otherwise.
std::string NoRoomFor(CFileSystem* volume, const std::u16string& dir, const std::u16string& name) {
  FsNewEntry entry;
  entry.name = name;
  const FsFit fit = volume->WouldFit(dir, {entry});
  // Other answers, such as too few clusters, are left to the caller's later checks.
  if (fit.answer != FsFit::Answer::kFolderFull || !fit.folderCannotGrow) return "";
  // A directory entry takes 32 bytes: a root of 32 sectors of 512 bytes holds 512. A long name
  // needs several entries in a row, so a root can refuse it while single entries are still free.
  const uint64_t slots = uint64_t{volume->GetRootDirSectors()} * volume->GetBytesPerSector() / 32;
  const uint64_t needed = fit.entriesNeeded;
  return "the root folder is full: a FAT12/16 root holds " + std::to_string(slots) +
         " entries and cannot grow, and " + Shown(Child(u"\\", name)).substr(1) + " needs " + std::to_string(needed) +
         " free " + (needed == 1 ? "entry" : "entries in a row");
}

// Only a known count of exactly zero is called full; when the space cannot be told, the answer is
// empty.
std::string FullCause(CFileSystem* volume) {
  Space space;
  if (GetSpace(volume, &space) && space.freeClusters == 0) return "the volume is full";
  return "";
}

}  // namespace

bool FatPartUnreadable(CFileSystem* volume) { return volume->AllocationPartUnreadable(); }

// Units are decimal, and MB begins at 100,000 bytes: 4096 gives "4.1 KB", 120,000 gives "0.1 MB"
// and 8,100,000 gives "8.1 MB".
std::string SizeText(uint64_t bytes) {
  char text[48];
  if (bytes >= 1000ull * 1000 * 1000) std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
  else if (bytes >= 100ull * 1000) std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  else if (bytes >= 1000) std::snprintf(text, sizeof text, "%.1f KB", double(bytes) / 1e3);
  else std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

// Knows only exFAT causes: for any other volume the cast gives null and the answer is empty. The
// checks run from mounting to the allocation bitmap, and the first that fails is the one named.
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

// The sector is named only if a transfer failed, as transfer.lba is used in no other case. With an
// empty what and sector 0 the text is "its first sectors cannot be read (sector 0, status 1)". A
// corrupt volume without a what gets the general last line.
std::string NoVolumeCause(const FsOpenFailure& f) {
  const std::string sector = f.transferFailed ? "sector " + std::to_string(f.transfer.lba) + ", " : "";
  if (f.status == kFsStatusIoError)
    return (f.what.empty() ? std::string("its first sectors cannot be read") : f.what) + " (" + sector + "status 1)";
  if (f.status == kFsStatusCorrupt && !f.what.empty()) return f.what + " (status 3)";
  return "it holds no FAT12, FAT16, FAT32 or exFAT volume that can be opened";
}

// The bits are independent; the texts of those set are joined with "; ".
std::string NotesText(uint32_t notes) {
  std::string s;
  auto add = [&](const char* text) { s += (s.empty() ? "" : "; ") + std::string(text); };
  if (notes & kFsNoteHintNotWritten)
    add("FSInfo, the free-cluster count kept as a hint, could not be written (other systems count again)");
  if (notes & kFsNoteSpaceNotReleased)
    add("the clusters it let go of could not be marked free and stay in use (a check of the volume reclaims them)");
  if (notes & kFsNoteFatCopyNotWritten)
    add("the second copy of the FAT could not be written (the first, which other systems read, was)");
  if (notes & kFsNoteBootLabelNotWritten)
    add("the boot sector's copy of the label could not be written (the root folder's, which other systems read, was)");
  return s;
}

std::string LabelProblem(const std::u16string& label, bool exfat) {
  // Trailing spaces do not count towards the length: "ABC  " is measured as 3.
  std::u16string t = label;
  while (!t.empty() && t.back() == u' ') t.pop_back();
  if (exfat) {
    // Counts UTF-16 units, so a character outside the basic plane takes two of the 11.
    if (t.size() > 11) return "an exFAT label holds 11 characters, it has " + std::to_string(t.size());
    return "";
  }
  // Converted to the code page and back: a character the code page lacks does not return as
  // itself, and the comparison catches it.
  const std::string ansi = Utf16ToAnsi(t);
  if (AnsiToUtf16(ansi) != t) return "it has characters the volume's code page cannot hold";
  // Leading spaces are left out of the count too: two spaces and 11 letters make 13 bytes but are
  // measured as 11.
  size_t lead = 0;
  while (lead < ansi.size() && ansi[lead] == ' ') ++lead;
  if (ansi.size() - lead > 11)
    return "a FAT label holds 11 bytes, it takes " + std::to_string(ansi.size() - lead);
  // The field is filled and thrown away; only whether MakeLabelField accepts the characters
  // matters here.
  uint8_t field[11];
  if (!CFdtTable::MakeLabelField(t, field))
    return "a FAT label holds none of \" * + , . / : ; < = > ? [ \\ ] | nor control characters";
  return "";
}

// The engine's own account, when a sector transfer failed during the attempt: then whatever a
// look at the volume now would say (a path missing, say) is no cause but a result of it.
std::string TransferCause(CFileSystem* volume, const Attempt& a) {
  // The count must have grown during the attempt. If it was 2 before and is 2 now, the last
  // failure belongs to earlier work and says nothing about this one.
  if (volume->TransferFailures() <= a.failuresBefore) return "";
  const FsTransferFailure& f = volume->LastTransferFailure();
  // The end is exclusive and covers all copies: a FAT starting at sector 32 with 2 copies of 100
  // sectors ends at 232, so 231 is the last sector inside. The sum is made in 64 bits so that it
  // cannot wrap.
  const uint64_t fatEnd = uint64_t{volume->FirstFatSector()} + uint64_t{volume->FatSectors()} * volume->NumberOfFats();
  const bool inFat = f.lba >= volume->FirstFatSector() && f.lba < fatEnd;
  if (!f.write && inFat && FatPartUnreadable(volume)) return "";  // said below, with what it means
  // The range includes its last sector: 8 sectors from 100 read "sectors 100-107".
  const std::string sectors =
      f.count > 1 ? "sectors " + std::to_string(f.lba) + "-" + std::to_string(f.lba + f.count - 1) : "sector " + std::to_string(f.lba);
  return f.write ? sectors + " could not be written (status 1)" : sectors + " cannot be read (status 1)";
}

// Goes from the cause that overrides the others to the vaguest: a read-only volume, a failed
// transfer, the path itself, room in the folder, free space, an unreadable FAT, the volume's
// status, and last a general refusal. Moving a check changes which cause is named when several
// hold.
std::string FailureCause(CFileSystem* volume, const Attempt& a) {
  if (a.writes) {
    const std::string readOnly = ReadOnlyCause(volume);
    if (!readOnly.empty()) return readOnly;
  }
  const std::string transfer = TransferCause(volume, a);
  if (!transfer.empty()) return transfer;
  const std::string& c = a.command;
  if (!a.path.empty()) {
    const std::string way = WayProblem(volume, a.path);
    if (!way.empty()) return way;
    const uint32_t attributes = volume->GetFileAttributes(a.path);
    const bool exists = attributes != kInvalidFileAttributes;
    const bool folder = exists && (attributes & kAttrDirectory);
    const std::string shown = Shown(a.path);
    // These commands may name something that does not exist yet, so its absence is no cause for
    // them.
    const bool needsIt = c != "mkdir" && c != "put" && c != "create" && c != "label";
    if (needsIt && !exists) return "no such file or folder";
    if (c == "rm" && folder)
      return shown + " is a folder: rmdir removes an empty folder, deltree a folder and all it holds";
    if ((c == "get" || c == "open" || c == "put" || c == "create") && folder) return shown + " is a folder";
    if (c == "rmdir" && a.path == u"\\") return "the root folder stays";
    if (c == "rmdir" && !folder) return shown + " is a file: rm removes it";
    if (c == "ls" && !folder) return shown + " is a file, not a folder";
    if (c == "mkdir" && exists) return "it already exists";
    // Where the new entry would go; right for mkdir, put and create as it stands, while mv
    // replaces both values below.
    std::u16string newDir = ParentOf(a.path), newName = NameOf(a.path);
    if (c == "mv") {
      const std::string targetWay = WayProblem(volume, a.target);
      if (!targetWay.empty()) return targetWay;
      const uint32_t there = volume->GetFileAttributes(a.target);
      if (there != kInvalidFileAttributes && !(there & kAttrDirectory))
        return Shown(a.target) + " already exists";
      newDir = ParentOf(a.target);
      newName = NameOf(a.target);
      // An existing target here is a folder, so the source goes into it under its own name. Moving
      // "\a\x" to "\b" gives folder "\b" and name "x" if "\b" exists, and folder "\" and name "b"
      // if it does not.
      if (there != kInvalidFileAttributes) {
        newDir = a.target;
        newName = NameOf(a.path);
        if (volume->GetFileAttributes(Child(a.target, newName)) != kInvalidFileAttributes)
          return Shown(Child(a.target, newName)) + " already exists";
      }
      // The added separators make the comparison stop at whole names: "\ab\" does not start with
      // "\a\", but "\a\c\" does. Moving a folder into itself matches too, as both strings are then
      // equal.
      const std::u16string from = FoldName(a.path) + u"\\", into = FoldName(newDir) + u"\\";
      if (folder && into.compare(0, from.size(), from) == 0) return "a folder cannot move into itself";
    }
    // Only commands that put an entry into a folder are measured; an mv that stays in its folder
    // is left out.
    if (a.writes && (c == "mkdir" || c == "put" || c == "create" || (c == "mv" && ParentOf(a.path) != newDir))) {
      const std::string room = NoRoomFor(volume, newDir, newName);
      if (!room.empty()) return room;
    }
  }
  // Outside the path block, so it also covers writes that name no path, such as setting the label.
  if (a.writes) {
    const std::string full = FullCause(volume);
    if (!full.empty()) return full;
  }
  // Asked before the status, so that this fuller account wins over the short status text.
  if (FatPartUnreadable(volume))
    return "a part of the FAT cannot be read (status 1), and what it lists can be neither followed nor changed";
  if (volume->Status() != kFsStatusOk) return StatusCause(volume->Status());
  return a.writes ? "the volume refused the change" : "the volume refused it";
}

int ReportFailure(CFileSystem* volume, const char* what, const std::string& name, const Attempt& attempt) {
  std::fprintf(stderr, "kestrum-img: %s %s failed: %s\n", what, name.c_str(), FailureCause(volume, attempt).c_str());
  return 1;
}

std::string CopyInPrecheck(CFileSystem* volume, const std::string& hostPath, const std::u16string& dir) {
  // An unreadable part of the FAT does not stop the copy here, since clusters listed in the rest
  // can still be taken; WouldFit decides below.
  if (volume->Status() != kFsStatusOk && !FatPartUnreadable(volume)) return StatusCause(volume->Status());
  const std::string readOnly = ReadOnlyCause(volume);
  if (!readOnly.empty()) return readOnly;
  const uint32_t dirAttributes = volume->GetFileAttributes(dir);
  if (dir != u"\\" && (dirAttributes == kInvalidFileAttributes || !(dirAttributes & kAttrDirectory)))
    return "";  // the copy says so itself
  // A trailing "/" is removed only for the existence test, so "src/" is looked up as "src";
  // DescribeHostTree gets the path unchanged.
  const bool contents = !hostPath.empty() && hostPath.back() == '/';
  std::error_code ec;
  if (!std::filesystem::exists(contents ? hostPath.substr(0, hostPath.size() - 1) : hostPath, ec))
    return hostPath + ": no such file or folder";
  // What the copy makes, as it walks the tree; the volume places it and counts its clusters.
  std::vector<FsNewEntry> tree;
  std::string problem;
  if (!TreeOps(*volume).DescribeHostTree(hostPath, &tree, &problem)) return problem;
  // Checking the top names is enough: what lies deeper goes into folders that the copy itself
  // makes.
  for (const FsNewEntry& top : tree)
    if (volume->GetFileAttributes(Child(dir, top.name)) != kInvalidFileAttributes)
      return Utf16ToUtf8(Child(dir, top.name)) + " already exists on the volume";
  const FsFit fit = volume->WouldFit(dir, tree);
  switch (fit.answer) {
    case FsFit::Answer::kFits:
      return "";
    case FsFit::Answer::kNoSpace: {
      // With 4096-byte clusters, 1001 needed and 1000 free both read "4.1 MB"; the text then adds
      // "(1001 clusters, 1000 free)".
      const std::string needs = SizeText(fit.clustersNeeded * fit.clusterBytes);
      const std::string free = SizeText(fit.clustersFree * fit.clusterBytes);
      // A tree a few clusters too big rounds to the free space: the clusters tell them apart.
      const std::string exact = needs != free ? "" : " (" + std::to_string(fit.clustersNeeded) + " clusters, " +
                                                         std::to_string(fit.clustersFree) + " free)";
      return "not enough free space: the tree needs " + needs + ", " + free + " free" + exact;
    }
    // A folder that cannot grow is the fixed root, where the free entries are worth stating; any
    // other folder has reached the limit on how many entries a folder may hold.
    case FsFit::Answer::kFolderFull:
      if (fit.folderCannotGrow)
        return "the root folder has room for " + std::to_string(fit.entriesFree) + " more entries, the tree needs " +
               std::to_string(fit.entriesNeeded);
      return Shown(fit.folder) + " would hold more entries than a folder can";
    case FsFit::Answer::kNameRefused:
    case FsFit::Answer::kNoFolder:
      break;  // the copy's own measure says why
  }
  return "";
}

}  // namespace kestrum::img
