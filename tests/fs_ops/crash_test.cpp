// A drive pulled, or one write failing, in the middle of an operation: every operation that
// kestrum-img and the file interface offer, on FAT12, FAT16, FAT32 and exFAT, cut after each write
// k it makes (the drive takes no write after it) and with write k failing alone (the engine goes
// on, and says what happened). Each volume left is judged by fsck.fat or fsck.exfat (lost
// clusters at most, read with either FAT copy), by a cluster accounting of our own (no cluster
// named twice, none named while free, every ".." pointing to its folder, every entry set's
// checksum whole), by exfat-fuse listing every folder and reading every file, and by what the
// engine reads: the operation's files are there under their old or new names, whole.
//
// At the end the totals are printed: the cut points tried and how many of them lost a file,
// left a torn set or made exfat-fuse refuse a folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <span>
#include <sstream>

#include "platform/md5.h"
#include "platform/text.h"
#include "tests/fs_exfat/exfat_testbench.h"
#include "tests/fs_fat/support/fs_test_util.h"
#include "tools/kestrum-img/run.h"

namespace kestrum {
namespace {

using testing::Pattern;
using testing::Quote;
using testing::RunCommand;
using testing::TempDir;

const char* kSbin = "PATH=$PATH:/usr/sbin:/sbin ";

struct Kind {
  const char* name;
  const char* mkfs;  // run on a sparse file of `bytes`
  uint64_t bytes;
  bool exfat;
  int rootPads;  // small files that leave the root's last cluster too few entries for a long name
  // Clusters of the file after the others: new clusters lie past it, far enough in the FAT from
  // those they are linked to that the FAT sectors a change touches are written apart.
  uint32_t fillerClusters;
};

const Kind kKinds[] = {
    {"FAT12", "mkfs.fat -F 12 -s 1", 2u << 20, false, 0, 2000},
    {"FAT16", "mkfs.fat -F 16 -s 1", 8u << 20, false, 0, 600},
    {"FAT32", "mkfs.fat -F 32 -s 1", 40u << 20, false, 8, 600},
    {"exFAT", "mkfs.exfat -c 512", 8u << 20, true, 2, 600},
};

// Long enough that its entries do not fit the free entries the folder's last cluster has left.
const std::string kLongName = "a name long enough to need a new cluster of its folder for its entries.txt";
// Longer than one cluster of entries holds (512-byte clusters: 16): its set takes two.
const std::string kLongerThanACluster = std::string(236, 'n') + ".bin";

// What a cut may leave of the volume's tree.
enum class Outcome {
  kOldOrNew,       // the tree before the operation or the tree after it
  kOldNewOrBoth,   // a move: also the moved entry under both names for a moment (as mtools does)
  kEachFile,       // a tree operation: every file old or new on its own, the others untouched
};

// One operation: a kestrum-img command (host paths relative to the host folder written
// "{host}/..."), or calls of the file interface.
struct Case {
  const char* name;
  Outcome outcome;
  std::vector<std::string> command;
  std::function<bool(CFileSystem*)> calls;
  std::pair<std::string, std::string> moved;  // a move: the old and new path of what moves
  bool growsRoot = false;  // the root gains a cluster, where it can grow (FAT32, exFAT)
};

// Appends through the file interface: the data reaches the volume at the close.
bool Append(CFileSystem* v, const std::u16string& path, const std::vector<uint8_t>& more) {
  FsFileHandle* f = v->CreateFile(path, 0, 0, nullptr, kOpenExisting, 0, nullptr);
  if (f == InvalidFileHandle()) return false;
  v->SetFilePointer(f, 0, nullptr, kFileEnd);
  uint32_t written = 0;
  const bool wrote = v->WriteFile(f, more.data(), static_cast<uint32_t>(more.size()), &written, nullptr, 0) != 0;
  return v->CloseHandle(f) != 0 && wrote;
}

// A file opened to be created anew and closed without data: cut to nothing.
bool Truncate(CFileSystem* v, const std::u16string& path) {
  FsFileHandle* f = v->CreateFile(path, 0, 0, nullptr, kCreateAlways, 0, nullptr);
  if (f == InvalidFileHandle()) return false;
  return v->CloseHandle(f) != 0;
}

std::vector<Case> Cases() {
  const std::string longPath = "/dir/" + kLongName;
  return {
      {"put a new file into a folder that grows", Outcome::kOldOrNew, {"put", "{host}/new3000.bin", longPath}, {}, {}},
      {"put a new file into the root", Outcome::kOldOrNew, {"put", "{host}/new5000.bin", "/new.bin"}, {}, {}},
      {"put over a larger file", Outcome::kOldOrNew, {"put", "{host}/over2000.bin", "/old.bin"}, {}, {}},
      {"put over a smaller file", Outcome::kOldOrNew, {"put", "{host}/over30000.bin", "/log.bin"}, {}, {}},
      {"append to a file", Outcome::kOldOrNew, {},
       [](CFileSystem* v) { return Append(v, u"\\log.bin", Pattern(3000, 41)); }, {}},
      {"truncate a file", Outcome::kOldOrNew, {}, [](CFileSystem* v) { return Truncate(v, u"\\old.bin"); }, {}},
      {"delete a file", Outcome::kOldOrNew, {"rm", "/filler.bin"}, {}, {}},
      {"delete files of two folders together", Outcome::kEachFile,
       {"rm", "/dir/file 03.txt", "/dir/file 04.txt", "/log.bin"}, {}, {}},
      {"remove an empty folder", Outcome::kOldOrNew, {"rmdir", "/empty"}, {}, {}},
      {"delete a folder with its files", Outcome::kEachFile, {"deltree", "/dir"}, {}, {}},
      {"delete every folder and file", Outcome::kEachFile, {"deltree", "/"}, {}, {}},
      {"make a folder in a folder that grows", Outcome::kOldOrNew, {"mkdir", longPath}, {}, {}},
      {"make a folder in a root that grows", Outcome::kOldOrNew, {"mkdir", "/" + kLongName}, {}, {}, true},
      {"put a file whose entries take more than a cluster", Outcome::kOldOrNew,
       {"put", "{host}/new3000.bin", "/dir/" + kLongerThanACluster}, {}, {}},
      {"rename in place", Outcome::kOldNewOrBoth, {"mv", "/log.bin", "/renamed.bin"}, {}, {"/log.bin", "/renamed.bin"}},
      {"rename to a name that grows the folder", Outcome::kOldNewOrBoth, {"mv", "/dir/file 01.txt", longPath}, {},
       {"/dir/file 01.txt", longPath}},
      {"rename across clusters of a folder", Outcome::kOldNewOrBoth, {"mv", "/dir/file 01.txt", "/dir/file 99.txt"}, {},
       {"/dir/file 01.txt", "/dir/file 99.txt"}},
      {"move a file into a folder", Outcome::kOldNewOrBoth, {"mv", "/old.bin", "/dir/old.bin"}, {},
       {"/old.bin", "/dir/old.bin"}},
      {"move a folder into a folder", Outcome::kOldNewOrBoth, {"mv", "/sub", "/dir/sub"}, {}, {"/sub", "/dir/sub"}},
      {"move a file into a folder that grows", Outcome::kOldNewOrBoth, {"mv", "/old.bin", longPath}, {},
       {"/old.bin", longPath}},
      {"copy a tree in", Outcome::kEachFile, {"copyin", "{host}/t", "/"}, {}, {}},
      {"set the label", Outcome::kOldOrNew, {"label", "NEWLABEL"}, {}, {}},
  };
}

// The host files the commands take.
void MakeHostFiles(const std::string& host) {
  std::filesystem::create_directories(host + "/t/u");
  const std::pair<const char*, std::pair<size_t, uint32_t>> files[] = {
      {"new3000.bin", {3000, 40}},  {"new5000.bin", {5000, 43}},   {"over2000.bin", {2000, 42}},
      {"over30000.bin", {30000, 44}}, {"t/one.txt", {1200, 45}}, {"t/two.txt", {40, 46}},
      {"t/u/three.bin", {5000, 47}},
  };
  for (const auto& [name, spec] : files) testing::WriteHostFile(host + "/" + name, Pattern(spec.first, spec.second));
}

// The volume every operation starts from: a folder of 14 files whose last cluster is nearly
// full, an empty folder, a folder of two files, files before and a large file after them, so
// that each new cluster lies far from the cluster it is linked to (in another FAT sector).
std::vector<uint8_t> MakeBase(const Kind& kind, TempDir& dir) {
  const std::string img = dir.File(std::string(kind.name) + ".img");
  const auto r = RunCommand("rm -f " + Quote(img) + " && truncate -s " + std::to_string(kind.bytes) + " " + Quote(img) +
                            " && " + kSbin + kind.mkfs + " " + Quote(img) + " >/dev/null");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  auto m = testing::MountImage(testing::ReadHostFile(img));
  EXPECT_TRUE(m.volume) << kind.name;
  if (!m.volume) return {};
  CFileSystem* v = m.volume.get();
  EXPECT_EQ(v->SetVolumeLabel(u"OLDLABEL"), 1);
  for (const char16_t* folder : {u"\\dir", u"\\empty", u"\\sub"}) EXPECT_EQ(v->CreateDirectory(folder, nullptr), 1);
  auto put = [&](const std::u16string& path, size_t bytes, uint32_t seed) {
    EXPECT_TRUE(testing::WriteWholeFile(v, path, Pattern(bytes, seed))) << Utf16ToUtf8(path);
  };
  put(u"\\log.bin", 1536, 1);
  put(u"\\old.bin", 20 * 512, 2);
  put(u"\\sub\\a.txt", 700, 4);
  put(u"\\sub\\b.txt", 1300, 5);
  for (int i = 0; i < 14; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    put(u"\\dir\\file " + Utf8ToUtf16(n) + u".txt", 100 + 37 * i, 10 + i);
  }
  put(u"\\filler.bin", size_t{kind.fillerClusters} * 512, 3);
  for (int i = 0; i < kind.rootPads; ++i) put(u"\\pad" + Utf8ToUtf16(std::to_string(i)) + u".bin", 100, 60 + i);
  v->CloseAllHandles();
  m.volume.reset();
  return m.device->Memory();
}

// ---- what the engine reads -----------------------------------------------------------------

// "/path" -> "D" for a folder, "F <size> <md5>" for a file; "label" -> the label. A problem
// reading the volume is put under "!".
using Tree = std::map<std::string, std::string>;

Tree EngineTree(const std::vector<uint8_t>& image) {
  Tree tree;
  auto m = testing::MountImage(image);
  if (!m.volume) {
    tree["!"] = "the engine cannot open the volume (status " + std::to_string(m.status) + ")";
    return tree;
  }
  char16_t label[260] = {};
  if (m.volume->GetVolumeInformation(label, 260, nullptr, 0)) tree["label"] = Utf16ToUtf8(label);
  else tree["!"] += "the label cannot be read; ";
  std::function<void(const std::u16string&)> walk = [&](const std::u16string& folder) {
    FsFindData data;
    FsFindHandle* find = m.volume->FindFirstFile(folder + u"\\*", &data);
    if (find == InvalidFindHandle()) {
      tree["!"] += Utf16ToUtf8(folder) + " cannot be listed; ";
      return;
    }
    std::vector<std::pair<std::u16string, bool>> children;
    do {
      const std::u16string name = data.fileName;
      if (name != u"." && name != u"..") children.emplace_back(name, (data.attributes & kAttrDirectory) != 0);
    } while (m.volume->FindNextFile(find, &data));
    m.volume->FindClose(find);
    for (const auto& [name, isFolder] : children) {
      const std::u16string path = folder + u"\\" + name;
      std::string shown = Utf16ToUtf8(path);
      for (char& c : shown)
        if (c == '\\') c = '/';
      if (isFolder) {
        tree[shown] = "D";
        walk(path);
        continue;
      }
      std::vector<uint8_t> bytes;
      if (!testing::ReadWholeFile(m.volume.get(), path, &bytes)) {
        tree["!"] += shown + " cannot be read; ";
        continue;
      }
      tree[shown] = "F " + std::to_string(bytes.size()) + " " + Md5Hex(bytes);
    }
  };
  walk(u"");
  return tree;
}

// What differs between two trees, for messages.
std::string Difference(const Tree& got, const Tree& want) {
  std::string s;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) s += "  missing " + k + "\n";
    else if (it->second != v) s += "  " + k + " is " + it->second + ", not " + v + "\n";
  }
  for (const auto& [k, v] : got)
    if (!want.count(k)) s += "  extra " + k + " = " + v + "\n";
  return s;
}

Tree Union(const Tree& a, const Tree& b) {
  Tree u = a;
  u.insert(b.begin(), b.end());
  return u;
}

// Empty when the tree is one the outcome allows (with the status the operation gave, when
// statusCounts); else why not.
std::string OutcomeProblem(const Tree& tree, const Tree& before, const Tree& after, Outcome outcome, bool done,
                           bool statusCounts) {
  if (tree.count("!")) return "the engine cannot read the volume: " + tree.at("!");
  const bool old = tree == before, fresh = tree == after;
  if (statusCounts && done && !fresh) return "the operation said it was done, but the tree is not the new one:\n" +
                                             Difference(tree, after);
  switch (outcome) {
    case Outcome::kOldOrNew:
      if (statusCounts && !done && !old) return "the operation said it failed, but the tree is not the old one:\n" +
                                                Difference(tree, before);
      if (old || fresh) return "";
      return "neither the old tree nor the new one; against the old:\n" + Difference(tree, before) +
             "against the new:\n" + Difference(tree, after);
    case Outcome::kOldNewOrBoth: {
      const bool both = tree == Union(before, after);
      if (statusCounts && !done && !old && !both)
        return "the move said it failed, but its entry is not under its old name:\n" + Difference(tree, before);
      if (old || fresh || both) return "";
      return "the moved entry is under neither name, or not whole; against the old:\n" + Difference(tree, before) +
             "against the new:\n" + Difference(tree, after);
    }
    case Outcome::kEachFile: {
      std::string s;
      for (const auto& [k, v] : tree) {
        const auto b = before.find(k), a = after.find(k);
        if (!((b != before.end() && b->second == v) || (a != after.end() && a->second == v)))
          s += "  " + k + " = " + v + " is neither old nor new\n";
      }
      for (const auto& [k, v] : before) {
        const auto a = after.find(k);
        if (a != after.end() && a->second == v && !tree.count(k)) s += "  " + k + ", which the operation keeps, is gone\n";
      }
      return s.empty() ? "" : "a file is neither old nor new:\n" + s;
    }
  }
  return "";
}

// ---- fsck ----------------------------------------------------------------------------------

// fsck.fat's findings that mean no more than clusters in use that nothing names (or, for a file
// whose entry did not get its new size, clusters past its size), the second FAT copy not yet
// like the first, or the boot sector's copy of the label not yet like the root's (which fsck
// takes, as other systems do).
bool FatFindingIsHarmless(const std::string& line) {
  static const std::regex harmless[] = {
      std::regex(R"(^Reclaimed \d+ unused clusters? \(\d+ bytes\)( in \d+ chains?)?\.$)"),
      std::regex(R"(^Checking for unused clusters\.$)"),
      std::regex(R"(^Free cluster summary wrong \(\d+ vs\. really \d+\)$)"),
      std::regex(R"(^  Auto-correcting\.$)"),
      std::regex(R"(^FATs differ but appear to be intact\.$)"),
      std::regex(R"(^  Using first FAT\.$)"),
      std::regex(R"(^FATs differ - using first FAT\.$)"),
      std::regex(R"(^  File size is \d+ bytes, cluster chain length is > \d+ bytes\.$)"),
      std::regex(R"(^  Truncating file to \d+ bytes\.$)"),
      std::regex(R"(^Leaving filesystem unchanged\.$)"),
      std::regex(R"(^Volume label '.*' stored in root directory and label '.*' stored in boot sector and different\.$)"),
      std::regex(R"(^  Auto-copying volume label from root directory to boot sector\.$)"),
      std::regex(R"(^There are differences between boot sector and its backup\.$)"),
      std::regex(R"(^This is mostly harmless\. Differences: \(offset:original/backup\)$)"),
      std::regex(R"(^  (\d+:[0-9a-f]{2}/[0-9a-f]{2}(, )?)+$)"),
      std::regex(R"(^  Not automatically fixing this\.$)"),
  };
  for (const auto& re : harmless)
    if (std::regex_match(line, re)) return true;
  return false;
}

// The findings fsck.fat -n makes that are worse than lost clusters; empty when none. A moved
// entry under both names (allowed) makes fsck.fat call the two cross-linked: those lines go
// when both names are the old and new one of the move.
std::string FatFsckProblems(const std::string& img, const std::pair<std::string, std::string>& moved) {
  const auto r = RunCommand("fsck.fat -n " + Quote(img));
  if (r.exitCode == 0) return "";
  std::istringstream in(r.output);
  std::string line, problems, previous;
  bool any = false;
  static const std::regex shared(R"(^  (?:Cross-linked|Share) .*|^(.*) and (.*) share clusters\.$)");
  while (std::getline(in, line)) {
    // The version banner, the file name and the summary line carry no finding.
    if (line.rfind("fsck.fat ", 0) == 0 || std::regex_match(line, std::regex(R"(^.*: \d+ files, \d+/\d+ clusters$)")))
      continue;
    if (line.empty()) continue;
    // A file's findings follow the line naming it.
    if (line[0] == '/') {
      previous = line;
      continue;
    }
    // The moved entry under both names: fsck.fat calls the second of the two cross-linked and
    // cuts it. What it says of them is left to the accounting, which checks that the two names
    // are the move's old and new one and nothing else shares clusters.
    auto underMoved = [&](const std::string& shown) {
      std::string p = shown, a = moved.first, b = moved.second;
      for (std::string* x : {&p, &a, &b})
        for (char& ch : *x) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto under = [&](const std::string& root) { return p == root || p.rfind(root + "/", 0) == 0; };
      return under(a) || under(b);
    };
    if (!moved.first.empty() &&
        ((underMoved(previous) && line.rfind("  ", 0) == 0) || line.find("share clusters") != std::string::npos))
      continue;
    if (!FatFindingIsHarmless(line)) {
      problems += (previous.empty() ? "" : previous + ": ") + line + "\n";
      any = true;
    }
  }
  if (!any && r.exitCode != 1) problems = "fsck.fat exit " + std::to_string(r.exitCode) + "\n" + r.output;
  return problems;
}

// fsck.exfat's findings worse than lost clusters: its only finding of that kind is a chain longer
// than its file's (or folder's) recorded length, the window between linking new clusters and
// writing the length. A moved entry under both names is judged by the accounting.
std::string ExFatFsckProblems(const std::string& img, const std::pair<std::string, std::string>& moved) {
  std::string out;
  const int rc = exfat::test::RunCommand(std::string(kSbin) + "fsck.exfat -n " + Quote(img), &out);
  if (rc == 0) return "";
  std::istringstream in(out);
  std::string line, problems;
  static const std::regex harmless(R"(^ERROR: .*: more clusters are allocated\. truncate to \d+ bytes at 0x[0-9a-f]+\. Truncate \(y/N\)\? n$)");
  static const std::regex summary(R"(^(exfatprogs version : .*|.*: (corrupted|clean)\. directories \d+, files \d+|.*: files corrupted \d+, files fixed \d+)$)");
  static const std::regex twice(R"(^ERROR: (.*): cluster is already allocated for the other file\. truncated to 0 bytes at 0x[0-9a-f]+\. Truncate \(y/N\)\? n$)");
  std::smatch m;
  for (; std::getline(in, line);) {
    if (line.empty() || std::regex_match(line, harmless) || std::regex_match(line, summary)) continue;
    // A moved entry under both names: fsck.exfat sees the second name's clusters taken.
    if (!moved.first.empty() && std::regex_match(line, m, twice)) {
      const std::string path = m[1];
      auto under = [&](const std::string& root) { return path == root || path.rfind(root + "/", 0) == 0; };
      if (under(moved.first) || under(moved.second)) continue;
    }
    problems += line + "\n";
  }
  if (problems.empty() && rc != 4) problems = "fsck.exfat exit " + std::to_string(rc) + "\n" + out;
  return problems;
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t{Le32(p + 4)} << 32; }

// The image with its second FAT copied over the first: what a driver that reads the second
// copy sees.
std::vector<uint8_t> WithSecondFat(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out = image;
  const uint8_t* boot = image.data();
  const uint32_t reserved = Le16(boot + 14);
  const uint32_t fats = boot[16];
  const uint32_t fatSize = Le16(boot + 22) != 0 ? Le16(boot + 22) : Le32(boot + 36);
  if (fats < 2) return out;
  std::copy_n(image.begin() + static_cast<long>((reserved + fatSize) * 512), size_t{fatSize} * 512,
              out.begin() + static_cast<long>(reserved * 512));
  return out;
}

// Writes the image as a sparse file: only its sectors that hold something.
bool WriteSparse(const std::string& path, const std::vector<uint8_t>& image) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(image.size())) == 0;
  constexpr size_t kBlock = 4096;
  static const std::vector<uint8_t> zeros(kBlock, 0);
  for (size_t at = 0; ok && at < image.size(); at += kBlock) {
    const size_t n = std::min(kBlock, image.size() - at);
    if (std::memcmp(image.data() + at, zeros.data(), n) == 0) continue;
    ok = ::pwrite(fd, image.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

// ---- a cluster accounting of our own -------------------------------------------------------

// Reads the volume with no code of the engine. Reports clusters named by two entries (unless
// they are the old and new name of a moved entry), clusters named while the FAT or the bitmap
// calls them free, chains that break, ".." entries that do not name their folder's parent,
// and entry sets whose checksum does not match (torn sets). `torn` collects the last kind.
struct Accounting {
  std::string problems;
  std::string torn;
};

bool IsMovedPair(const std::string& a, const std::string& b, const std::pair<std::string, std::string>& moved) {
  if (moved.first.empty()) return false;
  auto under = [](const std::string& p, const std::string& root) {
    return p == root || p.rfind(root + "/", 0) == 0;
  };
  auto pairs = [&](const std::string& x, const std::string& y) {
    return under(x, moved.first) && under(y, moved.second) && x.substr(moved.first.size()) == y.substr(moved.second.size());
  };
  return pairs(a, b) || pairs(b, a);
}

Accounting FatAccounting(const std::vector<uint8_t>& image, const std::pair<std::string, std::string>& moved) {
  Accounting out;
  const uint8_t* b = image.data();
  const uint32_t spc = b[13], reserved = Le16(b + 14), fats = b[16], rootEntries = Le16(b + 17);
  const uint32_t total = Le16(b + 19) != 0 ? Le16(b + 19) : Le32(b + 32);
  const bool fat32 = Le16(b + 22) == 0;
  const uint32_t fatSize = fat32 ? Le32(b + 36) : Le16(b + 22);
  const uint32_t rootSectors = (rootEntries * 32 + 511) / 512;
  const uint32_t dataStart = reserved + fats * fatSize + rootSectors;
  const uint32_t clusters = (total - dataStart) / spc;
  const int bits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
  const uint32_t rootCluster = fat32 ? Le32(b + 44) : 0;
  const uint32_t bpc = spc * 512;
  for (uint32_t copy = 0; copy < fats; ++copy) {
    const uint8_t* fat = b + size_t{reserved + copy * fatSize} * 512;
    auto entry = [&](uint32_t c) -> uint32_t {
      if (bits == 12) {
        const uint32_t w = fat[c + c / 2] | fat[c + c / 2 + 1] << 8;
        return (c & 1) ? w >> 4 : w & 0xFFF;
      }
      if (bits == 16) return Le16(fat + size_t{c} * 2);
      return Le32(fat + size_t{c} * 4) & 0x0FFFFFFF;
    };
    const uint32_t end = bits == 12 ? 0xFF8 : bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
    const std::string which = fats > 1 ? " (FAT " + std::to_string(copy + 1) + ")" : "";
    std::map<uint32_t, std::vector<std::string>> owners;
    auto chain = [&](uint32_t first, const std::string& path) {
      std::vector<uint32_t> cs;
      for (uint32_t c = first; cs.size() <= clusters;) {
        if (c < 2 || c > clusters + 1) {
          out.problems += path + which + ": its chain runs to cluster " + std::to_string(c) + "\n";
          break;
        }
        cs.push_back(c);
        owners[c].push_back(path);
        const uint32_t next = entry(c);
        if (next == 0) {
          out.problems += path + which + ": names cluster " + std::to_string(c) + ", which the FAT calls free\n";
          break;
        }
        if (next >= end) break;
        c = next;
      }
      return cs;
    };
    // self: the folder's first cluster (0 for the root), parent: its parent's, which ".." names.
    std::function<void(std::vector<uint8_t>, const std::string&, uint32_t, uint32_t, int)> walk =
        [&](std::vector<uint8_t> dir, const std::string& path, uint32_t self, uint32_t parent, int depth) {
          std::map<uint32_t, std::u16string> pieces;  // the long-name entries before an 8.3 entry, by ordinal
          uint8_t lfnSum = 0;
          for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
            const uint8_t* e = dir.data() + at;
            if (e[0] == 0) break;
            if (e[0] == 0xE5) {
              pieces.clear();
              continue;
            }
            if ((e[11] & 0x3F) == 0x0F) {
              if (e[0] & 0x40) pieces.clear();
              lfnSum = e[13];
              std::u16string part;
              for (int off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
                const char16_t ch = Le16(e + off);
                if (ch == 0 || ch == 0xFFFF) break;
                part += ch;
              }
              pieces[e[0] & 0x3F] = part;
              continue;
            }
            if (e[11] & 0x08) {
              pieces.clear();
              continue;
            }
            std::string name(reinterpret_cast<const char*>(e), 8);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            std::string ext(reinterpret_cast<const char*>(e) + 8, 3);
            while (!ext.empty() && ext.back() == ' ') ext.pop_back();
            for (char& ch : name)
              if ((e[12] & 0x08) && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            for (char& ch : ext)
              if ((e[12] & 0x10) && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            uint8_t sum = 0;
            for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
            std::u16string longName;
            if (!pieces.empty() && sum == lfnSum)
              for (const auto& [ordinal, part] : pieces) longName += part;
            pieces.clear();
            const uint32_t first = (bits == 32 ? uint32_t{Le16(e + 20)} << 16 : 0) | Le16(e + 26);
            if (name == "." || name == "..") {
              if (name == ".." && first != parent)
                out.problems += path + which + ": '..' names cluster " + std::to_string(first) + ", its parent is " +
                                std::to_string(parent) + "\n";
              continue;
            }
            const std::string child =
                path + "/" + (longName.empty() ? name + (ext.empty() ? "" : "." + ext) : Utf16ToUtf8(longName));
            if (first == 0) continue;
            const auto cs = chain(first, child);
            if ((e[11] & 0x10) && depth < 64) {
              std::vector<uint8_t> sub;
              for (uint32_t c : cs)
                sub.insert(sub.end(), b + size_t{dataStart + (c - 2) * spc} * 512,
                           b + size_t{dataStart + (c - 2) * spc} * 512 + bpc);
              walk(sub, child, first, self, depth + 1);
            }
          }
        };
    std::vector<uint8_t> root;
    if (fat32) {
      for (uint32_t c : chain(rootCluster, "the root"))
        root.insert(root.end(), b + size_t{dataStart + (c - 2) * spc} * 512, b + size_t{dataStart + (c - 2) * spc} * 512 + bpc);
    } else {
      root.assign(b + size_t{reserved + fats * fatSize} * 512, b + size_t{dataStart} * 512);
    }
    walk(root, "", 0, 0, 0);
    for (const auto& [c, names] : owners)
      for (size_t i = 1; i < names.size(); ++i)
        if (!IsMovedPair(names[0], names[i], moved)) {
          out.problems += "cluster " + std::to_string(c) + which + " is named by " + names[0] + " and " + names[i] + "\n";
          break;
        }
  }
  // A moved folder under both names has one ".." that cannot be right: only that one goes.
  if (!moved.first.empty()) {
    std::string kept;
    std::istringstream in(out.problems);
    for (std::string line; std::getline(in, line);)
      if (!((line.rfind(moved.first, 0) == 0 || line.rfind(moved.second, 0) == 0) && line.find("'..'") != std::string::npos))
        kept += line + "\n";
    out.problems = kept;
  }
  return out;
}

uint16_t SetChecksum(const uint8_t* entries, uint32_t count) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i < count * 32; ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + entries[i]);
  }
  return sum;
}

Accounting ExFatAccounting(const std::vector<uint8_t>& image, const std::pair<std::string, std::string>& moved) {
  Accounting out;
  const uint8_t* b = image.data();
  const uint32_t fatOffset = Le32(b + 80), heap = Le32(b + 88), cc = Le32(b + 92), rootCluster = Le32(b + 96);
  const uint32_t spc = 1u << b[109], bpc = spc * 512;
  auto fat = [&](uint32_t c) { return Le32(b + size_t{fatOffset} * 512 + size_t{c} * 4); };
  auto at = [&](uint32_t c) { return b + size_t{heap + (c - 2) * spc} * 512; };
  std::map<uint32_t, std::vector<std::string>> owners;
  auto chain = [&](uint32_t first, bool noFat, uint64_t length, bool known, const std::string& path) {
    std::vector<uint32_t> cs;
    const uint64_t n = (length + bpc - 1) / bpc;
    for (uint32_t c = first; cs.size() <= cc;) {
      if (c < 2 || c > cc + 1) {
        out.problems += path + ": its chain runs to cluster " + std::to_string(c) + "\n";
        break;
      }
      cs.push_back(c);
      owners[c].push_back(path);
      if (known && cs.size() >= n) break;
      const uint32_t next = noFat ? c + 1 : fat(c);
      if (!noFat && next == 0xFFFFFFFF) break;
      if (!noFat && next == 0) {
        out.problems += path + ": its chain breaks at cluster " + std::to_string(c) + " (FAT entry 0)\n";
        break;
      }
      c = next;
    }
    return cs;
  };
  std::vector<uint32_t> bitmapClusters;
  std::function<void(const std::vector<uint32_t>&, const std::string&, int)> walk =
      [&](const std::vector<uint32_t>& clusters, const std::string& path, int depth) {
        std::vector<uint8_t> d;
        for (uint32_t c : clusters) d.insert(d.end(), at(c), at(c) + bpc);
        for (size_t off = 0; off + 32 <= d.size(); off += 32) {
          const uint8_t* e = d.data() + off;
          if (e[0] == 0) break;
          if (depth == 0 && (e[0] == 0x81 || e[0] == 0x82)) {
            const auto cs = chain(Le32(e + 20), false, Le64(e + 24), true, e[0] == 0x81 ? "the bitmap" : "the up-case table");
            if (e[0] == 0x81) bitmapClusters = cs;
            continue;
          }
          if (e[0] != 0x85) continue;
          const uint32_t count = uint32_t{e[1]} + 1;
          const std::string where = path.empty() ? "/" : path;
          if (off + 32 * size_t{count} > d.size()) {
            out.torn += "a set in " + where + " runs past the end of its folder\n";
            continue;
          }
          if (SetChecksum(e, count) != Le16(e + 2)) {
            out.torn += "a set in " + where + " has a bad checksum\n";
            continue;
          }
          const uint8_t* s = e + 32;
          std::u16string name;
          for (uint32_t i = 0; i < s[3]; ++i) name += static_cast<char16_t>(Le16(e + 64 + 32 * (i / 15) + 2 + 2 * (i % 15)));
          const std::string child = path + "/" + Utf16ToUtf8(name);
          const uint32_t first = Le32(s + 20);
          const uint64_t length = Le64(s + 24);
          if (first != 0) {
            const auto cs = chain(first, (s[1] & 2) != 0, length, true, child);
            if ((Le16(e + 4) & 0x10) && depth < 64) walk(cs, child, depth + 1);
          }
          off += 32 * size_t{e[1]};
        }
      };
  walk(chain(rootCluster, false, 0, false, "the root"), "", 0);
  std::vector<uint8_t> bitmap;
  for (uint32_t c : bitmapClusters) bitmap.insert(bitmap.end(), at(c), at(c) + bpc);
  for (const auto& [c, names] : owners) {
    const uint32_t bit = c - 2;
    if (bit / 8 >= bitmap.size() || !((bitmap[bit / 8] >> (bit % 8)) & 1))
      out.problems += names[0] + ": names cluster " + std::to_string(c) + ", which the bitmap calls free\n";
    for (size_t i = 1; i < names.size(); ++i)
      if (!IsMovedPair(names[0], names[i], moved)) {
        out.problems += "cluster " + std::to_string(c) + " is named by " + names[0] + " and " + names[i] + "\n";
        break;
      }
  }
  return out;
}

// What tells one cut image from another: the blocks where it differs from the base, and what
// they hold.
std::string ImageKey(const std::vector<uint8_t>& base, const std::vector<uint8_t>& image) {
  constexpr size_t kBlock = 4096;
  std::string key;
  for (size_t at = 0; at < image.size(); at += kBlock) {
    const size_t n = std::min(kBlock, image.size() - at);
    if (std::memcmp(base.data() + at, image.data() + at, n) == 0) continue;
    key += std::to_string(at) + ":" + Md5Hex(std::span<const uint8_t>(image.data() + at, n)) + ";";
  }
  return key;
}

// ---- running a case ------------------------------------------------------------------------

enum class Cut { kNone, kKill, kIoError };

struct Ran {
  bool done = false;
  std::string said;  // what the tool printed
  std::vector<uint8_t> image;
  uint64_t writes = 0;
};

// Runs the case on a copy of the base. kKill: the drive takes no write after write k; kIoError:
// write k fails alone.
Ran RunCase(const Case& c, const std::vector<uint8_t>& base, const std::string& host, Cut cut, uint64_t k,
            std::vector<std::pair<uint32_t, uint32_t>>* writeLog = nullptr) {
  Ran r;
  auto device = ImageSectorDevice::InMemory(base);
  device->writeLog = writeLog;
  if (cut == Cut::kKill) device->FailTransfer(ImageSectorDevice::FailOn::kWrite, k + 1, true);
  if (cut == Cut::kIoError) device->FailTransfer(ImageSectorDevice::FailOn::kWrite, k, false);
  if (!c.command.empty()) {
    std::vector<std::string> words{"kestrum-img", "drive"};
    for (const std::string& w : c.command) {
      std::string word = w;
      if (word.rfind("{host}", 0) == 0) word = host + word.substr(6);
      words.push_back(word);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    r.done = img::Run(static_cast<int>(argv.size()), argv.data(), device.get()) == 0;
    ::testing::internal::GetCapturedStdout();
    r.said = ::testing::internal::GetCapturedStderr();
  } else {
    int32_t status = 0;
    auto volume = CFileSystem::OpenVolume(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                          device->SectorCount(), &status);
    if (volume) {
      r.done = c.calls(volume.get());
      volume->CloseAllHandles();
    }
  }
  device->ClearFailure();
  r.writes = device->writes;
  r.image = std::move(device->Memory());
  return r;
}

// What the judges found in one volume, by kind.
struct Verdict {
  std::string lost;        // the tree is no outcome the case allows
  std::string torn;        // an entry set or long name is torn
  std::string refused;     // exfat-fuse refused the volume or a folder
  std::string other;       // fsck, the accounting, exfat-fuse reading otherwise than the engine
  bool Clean() const { return lost.empty() && torn.empty() && refused.empty() && other.empty(); }
  std::string Text() const {
    std::string s;
    if (!lost.empty()) s += "[files] " + lost;
    if (!torn.empty()) s += "[torn] " + torn;
    if (!refused.empty()) s += "[exfat-fuse] " + refused;
    if (!other.empty()) s += "[other] " + other;
    return s;
  }
};

bool IsTornLine(const std::string& line) {
  return line.find("checksum") != std::string::npos || line.find("rphan") != std::string::npos ||
         line.find("long file name") != std::string::npos || line.find("LFN") != std::string::npos;
}

void SortFindings(const std::string& findings, Verdict* v) {
  std::istringstream in(findings);
  for (std::string line; std::getline(in, line);) (IsTornLine(line) ? v->torn : v->other) += line + "\n";
}

// Judges a volume on its own (what does not depend on the case's outcome): fsck, the accounting,
// exfat-fuse against the engine's tree.
Verdict JudgeVolume(const Kind& kind, const std::vector<uint8_t>& image, const Tree& tree,
                    const std::pair<std::string, std::string>& moved, const std::string& scratch) {
  Verdict v;
  const std::string img = scratch + "/cut.img";
  if (!WriteSparse(img, image)) {
    v.other = "the image cannot be written to " + img + "\n";
    return v;
  }
  if (kind.exfat) {
    SortFindings(ExFatFsckProblems(img, moved), &v);
    const Accounting a = ExFatAccounting(image, moved);
    v.torn += a.torn;
    v.other += a.problems;
    const exfat::test::FuseView fuse = exfat::test::ViewWithExFatFuse(img, scratch);
    if (!fuse.ran) {
      v.other += "exfat-fuse could not run: " + fuse.why + "\n";
    } else if (!fuse.mounted || !fuse.errors.empty()) {
      v.refused += fuse.errors;
      if (fuse.errors.find("checksum") != std::string::npos) v.torn += "exfat-fuse finds a bad checksum\n";
    } else {
      Tree seen;
      for (const auto& [path, what] : fuse.entries) seen[path] = what;
      Tree engine = tree;
      engine.erase("label");
      if (!engine.count("!") && seen != engine)
        v.other += "exfat-fuse reads the volume otherwise than the engine:\n" + Difference(seen, engine);
    }
  } else {
    const Accounting a = FatAccounting(image, moved);
    v.torn += a.torn;
    v.other += a.problems;
    SortFindings(FatFsckProblems(img, moved), &v);
    if (!WriteSparse(img, WithSecondFat(image))) {
      v.other += "the image cannot be written\n";
      return v;
    }
    std::string second = FatFsckProblems(img, moved);
    if (!second.empty()) SortFindings("(the second FAT) " + second, &v);
  }
  return v;
}

// Totals over every kind, printed at the end.
struct Totals {
  std::mutex lock;
  uint64_t kills = 0, ioErrors = 0, lostFile = 0, tornSet = 0, refusedFolder = 0, other = 0;
  ~Totals() {
    std::printf("fs_crash_tests: %llu kill points and %llu single write failures over %zu operations on 4 kinds of "
                "volume: %llu lost a file or left one not whole, %llu left a torn set, %llu made exfat-fuse refuse a "
                "folder, %llu had other findings\n",
                static_cast<unsigned long long>(kills), static_cast<unsigned long long>(ioErrors), Cases().size(),
                static_cast<unsigned long long>(lostFile), static_cast<unsigned long long>(tornSet),
                static_cast<unsigned long long>(refusedFolder), static_cast<unsigned long long>(other));
  }
};
Totals g_totals;

class CrashTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mkfs.exfat", "fsck.exfat"})
      ASSERT_EQ(RunCommand(std::string(kSbin) + "command -v " + tool).exitCode, 0) << tool << " is missing";
  }
  TempDir dir;
};

TEST_P(CrashTest, EveryCutLeavesEveryFileOldOrNew) {
  const Kind& kind = GetParam();
  const std::vector<uint8_t> base = MakeBase(kind, dir);
  ASSERT_FALSE(base.empty());
  const std::string host = dir.File("host");
  MakeHostFiles(host);
  const Tree before = EngineTree(base);
  ASSERT_FALSE(before.count("!")) << before.at("!");
  {
    // The base itself passes every judge.
    const std::string scratch = dir.File("base-judge");
    std::filesystem::create_directories(scratch);
    const Verdict v = JudgeVolume(kind, base, before, {}, scratch);
    ASSERT_TRUE(v.Clean()) << kind.name << ", the base volume: " << v.Text();
  }
  bool fatInSeveralRuns = false;
  const uint8_t* boot = base.data();
  const uint32_t fatFirst = Le16(boot + 14);
  const uint32_t fatSize = Le16(boot + 22) != 0 ? Le16(boot + 22) : Le32(boot + 36);
  for (const Case& c : Cases()) {
    std::vector<std::pair<uint32_t, uint32_t>> log;
    const Ran whole = RunCase(c, base, host, Cut::kNone, 0, &log);
    ASSERT_TRUE(whole.done) << kind.name << ", " << c.name << ": " << whole.said;
    ASSERT_GT(whole.writes, 0u) << c.name;
    const Tree after = EngineTree(whole.image);
    if (c.growsRoot && (kind.exfat || std::string(kind.name) == "FAT32")) {
      auto rootClusters = [](const std::vector<uint8_t>& image) {
        auto m = testing::MountImage(image);
        std::vector<uint32_t> chain;
        return m.volume && m.volume->GetClusterChain(0, chain, 0) ? chain.size() : size_t{0};
      };
      ASSERT_GT(rootClusters(whole.image), rootClusters(base)) << kind.name << ", " << c.name << ": the root did not grow";
    }
    ASSERT_NE(after, before) << kind.name << ", " << c.name << " changed nothing";
    ASSERT_FALSE(after.count("!")) << after.at("!");
    // Two FAT sectors apart, each in a transfer of its own: the order between them is tried.
    std::set<uint32_t> fatSectors;
    for (const auto& [lba, count] : log)
      if (lba >= fatFirst && lba < fatFirst + fatSize) fatSectors.insert(lba);
    fatInSeveralRuns = fatInSeveralRuns || (fatSectors.size() >= 2 && *fatSectors.rbegin() - *fatSectors.begin() >= 2);
    // Every cut of the case, then the judges, several at a time (each on its own files).
    struct Point {
      Cut cut;
      uint64_t k;
      Ran ran;
      Tree tree;
      std::string outcome;
      std::future<Verdict> verdict;
    };
    std::vector<Point> points;
    for (uint64_t k = 0; k < whole.writes; ++k) points.push_back({Cut::kKill, k, {}, {}, {}, {}});
    for (uint64_t k = 1; k <= whole.writes; ++k) points.push_back({Cut::kIoError, k, {}, {}, {}, {}});
    std::map<std::string, std::shared_future<Verdict>> judged;  // the same image is judged once
    std::vector<std::string> scratches;
    for (int i = 0; i < 3; ++i) {
      scratches.push_back(dir.File("judge" + std::to_string(i)));
      std::filesystem::create_directories(scratches.back());
    }
    std::mutex scratchLock;
    std::vector<bool> busy(scratches.size(), false);
    std::vector<std::shared_future<Verdict>> pending;
    for (Point& p : points) {
      p.ran = RunCase(c, base, host, p.cut, p.k);
      p.tree = EngineTree(p.ran.image);
      p.outcome = OutcomeProblem(p.tree, before, after, c.outcome, p.ran.done, p.cut == Cut::kIoError);
      const std::string digest = ImageKey(base, p.ran.image);
      auto it = judged.find(digest);
      if (it == judged.end()) {
        // At most three judges at once, each in its own scratch folder.
        while (pending.size() >= scratches.size()) {
          for (size_t i = 0; i < pending.size(); ++i)
            if (pending[i].wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
              pending.erase(pending.begin() + static_cast<long>(i));
              break;
            }
        }
        auto image = std::make_shared<std::vector<uint8_t>>(p.ran.image);
        auto tree = std::make_shared<Tree>(p.tree);
        std::shared_future<Verdict> f = std::async(std::launch::async, [&, image, tree] {
          size_t mine = 0;
          {
            std::lock_guard<std::mutex> hold(scratchLock);
            while (busy[mine]) ++mine;
            busy[mine] = true;
          }
          Verdict v = JudgeVolume(kind, *image, *tree, c.moved, scratches[mine]);
          std::lock_guard<std::mutex> hold(scratchLock);
          busy[mine] = false;
          return v;
        }).share();
        pending.push_back(f);
        it = judged.emplace(digest, f).first;
      }
      p.verdict = std::async(std::launch::deferred, [f = it->second] { return f.get(); });
    }
    for (Point& p : points) {
      Verdict v = p.verdict.get();
      v.lost = p.outcome;
      const std::string context = std::string(kind.name) + ", " + c.name + ", " +
                                  (p.cut == Cut::kKill ? "the drive pulled after write " + std::to_string(p.k)
                                                       : "write " + std::to_string(p.k) + " failing alone") +
                                  " of " + std::to_string(whole.writes) +
                                  (p.cut == Cut::kIoError ? std::string(p.ran.done ? " (it said done" : " (it said failed") +
                                                                (p.ran.said.empty() ? ")" : ": " + p.ran.said + ")")
                                                          : "");
      EXPECT_TRUE(v.Clean()) << context << "\n" << v.Text();
      std::lock_guard<std::mutex> hold(g_totals.lock);
      (p.cut == Cut::kKill ? g_totals.kills : g_totals.ioErrors) += 1;
      g_totals.lostFile += !v.lost.empty();
      g_totals.tornSet += !v.torn.empty();
      g_totals.refusedFolder += !v.refused.empty();
      g_totals.other += !v.other.empty();
    }
  }
  if (!kind.exfat) {
    EXPECT_TRUE(fatInSeveralRuns) << kind.name
                                  << ": no operation wrote its FAT in more than one transfer, so the order between FAT "
                                     "sectors is not tried";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrum
