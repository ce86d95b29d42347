// A drive pulled in the middle of an operation: for each operation of a table (a folder that
// grows, a file appended to, a file cut short, deletions, new folders, moves) on FAT12, FAT16,
// FAT32 and exFAT, the drive stops taking writes after write k, for every k the operation makes.
// What is left must be what fsck.fat or fsck.exfat accepts with lost clusters at most (clusters
// marked in use that nothing names), read with either FAT copy; every file outside the operation
// reads back whole, and no file names a cluster the volume calls free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "platform/text.h"
#include "tests/fs_exfat/exfat_testbench.h"
#include "tests/fs_fat/support/fs_test_util.h"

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
};

const Kind kKinds[] = {
    {"FAT12", "mkfs.fat -F 12 -s 1", 2u << 20, false},
    {"FAT16", "mkfs.fat -F 16 -s 1", 8u << 20, false},
    {"FAT32", "mkfs.fat -F 32 -s 1", 40u << 20, false},
    {"exFAT", "mkfs.exfat -c 512", 8u << 20, true},
};

// Long enough that its entries do not fit the free slots the folder's last cluster has left.
const std::u16string kLongName = u"a name long enough to need a new cluster of its folder for its entries.txt";

struct Base {
  std::vector<uint8_t> image;
  std::map<std::u16string, std::vector<uint8_t>> files;  // path -> content
};

// The volume every operation starts from: a folder of 14 files whose last cluster is nearly
// full, files before and a large file after them, so that each new cluster lies far from the
// cluster it is linked to (in another FAT sector).
Base MakeBase(const Kind& kind, TempDir& dir) {
  Base base;
  const std::string img = dir.File(std::string(kind.name) + ".img");
  const auto r = RunCommand("rm -f " + Quote(img) + " && truncate -s " + std::to_string(kind.bytes) + " " + Quote(img) +
                            " && " + kSbin + kind.mkfs + " " + Quote(img) + " >/dev/null");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  auto m = testing::MountImage(testing::ReadHostFile(img));
  EXPECT_TRUE(m.volume) << kind.name;
  if (!m.volume) return base;
  CFileSystem* v = m.volume.get();
  EXPECT_EQ(v->CreateDirectory(u"\\dir", nullptr), 1);
  auto put = [&](const std::u16string& path, size_t bytes, uint32_t seed) {
    base.files[path] = Pattern(bytes, seed);
    EXPECT_TRUE(testing::WriteWholeFile(v, path, base.files[path])) << Utf16ToUtf8(path);
  };
  put(u"\\log.bin", 1536, 1);
  put(u"\\old.bin", 20 * 512, 2);
  for (int i = 0; i < 14; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    put(u"\\dir\\file " + Utf8ToUtf16(n) + u".txt", 100 + 37 * i, 10 + i);
  }
  put(u"\\filler.bin", 600 * 512, 3);
  v->CloseAllHandles();
  m.volume.reset();
  base.image = m.device->Memory();
  return base;
}

struct Operation {
  const char* name;
  std::function<void(CFileSystem*)> run;
  std::set<std::u16string> touches;  // files whose content or presence may change
};

std::vector<Operation> Operations() {
  return {
      {"put into a folder that grows",
       [](CFileSystem* v) { testing::WriteWholeFile(v, u"\\dir\\" + kLongName, Pattern(3000, 40), kCreateAlways, 1 << 20, 0); },
       {}},
      {"append to a file",
       [](CFileSystem* v) {
         FsFileHandle* f = v->CreateFile(u"\\log.bin", 0, 0, nullptr, kOpenExisting, 0, nullptr);
         if (f == InvalidFileHandle()) return;
         v->SetFilePointer(f, 0, nullptr, kFileEnd);
         const auto more = Pattern(3000, 41);
         uint32_t written = 0;
         v->WriteFile(f, more.data(), static_cast<uint32_t>(more.size()), &written, nullptr, 0);
         v->CloseHandle(f);
       },
       {u"\\log.bin"}},
      {"put over a larger file",
       [](CFileSystem* v) { testing::WriteWholeFile(v, u"\\old.bin", Pattern(2000, 42), kCreateAlways, 1 << 20, 0); },
       {u"\\old.bin"}},
      {"delete a file",
       [](CFileSystem* v) { v->DeleteFile(u"\\filler.bin"); },
       {u"\\filler.bin"}},
      {"delete files of two folders together",
       [](CFileSystem* v) {
         v->BeginDeleteBatch();
         v->DeleteFile(u"\\dir\\file 03.txt");
         v->DeleteFile(u"\\dir\\file 04.txt");
         v->DeleteFile(u"\\log.bin");
         v->EndDeleteBatch();
       },
       {u"\\dir\\file 03.txt", u"\\dir\\file 04.txt", u"\\log.bin"}},
      {"make a folder in a folder that grows",
       [](CFileSystem* v) { v->CreateDirectory(u"\\dir\\" + kLongName, nullptr); },
       {}},
      {"rename to a name that grows the folder",
       [](CFileSystem* v) { v->MoveFile(u"\\dir\\file 01.txt", u"\\dir\\" + kLongName); },
       {u"\\dir\\file 01.txt"}},
      {"move a file into a folder",
       [](CFileSystem* v) { v->MoveFile(u"\\old.bin", u"\\dir\\old.bin"); },
       {u"\\old.bin"}},
      {"delete a folder with its files",
       [](CFileSystem* v) { v->DeleteTree(u"\\dir", nullptr, nullptr); },
       {}},
  };
}

// fsck.fat's findings that mean no more than clusters in use that nothing names (or, for a file
// whose entry did not get its new size, clusters past its size), and the second FAT copy not
// yet like the first.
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
  };
  for (const auto& re : harmless)
    if (std::regex_match(line, re)) return true;
  return false;
}

// The findings fsck.fat -n makes that are worse than lost clusters; empty when none.
std::string FatFsckProblems(const std::string& img) {
  const auto r = RunCommand("fsck.fat -n " + Quote(img));
  if (r.exitCode == 0) return "";
  std::istringstream in(r.output);
  std::string line, problems, previous;
  bool any = false;
  while (std::getline(in, line)) {
    // The version banner, the file name and the summary line carry no finding.
    if (line.rfind("fsck.fat ", 0) == 0 || std::regex_match(line, std::regex(R"(^.*: \d+ files, \d+/\d+ clusters$)")))
      continue;
    if (line.empty()) continue;
    // A file's findings follow the line naming it.
    if (!line.empty() && line[0] == '/') {
      previous = line;
      continue;
    }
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
// writing the length.
std::string ExFatFsckProblems(const std::string& img) {
  std::string out;
  const int rc = exfat::test::RunCommand(std::string(kSbin) + "fsck.exfat -n " + Quote(img), &out);
  if (rc == 0) return "";
  std::istringstream in(out);
  std::string line, problems;
  static const std::regex harmless(R"(^ERROR: .*: more clusters are allocated\. truncate to \d+ bytes at 0x[0-9a-f]+\. Truncate \(y/N\)\? n$)");
  static const std::regex summary(R"(^(exfatprogs version : .*|.*: (corrupted|clean)\. directories \d+, files \d+|.*: files corrupted \d+, files fixed \d+)$)");
  for (; std::getline(in, line);)
    if (!line.empty() && !std::regex_match(line, harmless) && !std::regex_match(line, summary)) problems += line + "\n";
  if (problems.empty() && rc != 4) problems = "fsck.exfat exit " + std::to_string(rc) + "\n" + out;
  return problems;
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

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

// Every file listed on the volume reads back; those outside the operation are as they were.
void ExpectFilesWhole(const std::vector<uint8_t>& image, const Base& base, const Operation& op,
                      const std::string& context) {
  auto m = testing::MountImage(image);
  ASSERT_TRUE(m.volume) << context;
  std::function<void(const std::u16string&)> walk = [&](const std::u16string& dir) {
    FsFindData data;
    FsFindHandle* find = m.volume->FindFirstFile(dir + u"\\*", &data);
    ASSERT_NE(find, InvalidFindHandle()) << context << ": " << Utf16ToUtf8(dir) << " cannot be listed";
    std::vector<std::pair<std::u16string, bool>> entries;
    do {
      const std::u16string name = data.fileName;
      if (name != u"." && name != u"..") entries.emplace_back(name, (data.attributes & kAttrDirectory) != 0);
    } while (m.volume->FindNextFile(find, &data));
    m.volume->FindClose(find);
    for (const auto& [name, isDir] : entries) {
      const std::u16string path = dir + u"\\" + name;
      if (isDir) {
        walk(path);
        continue;
      }
      std::vector<uint8_t> bytes;
      EXPECT_TRUE(testing::ReadWholeFile(m.volume.get(), path, &bytes)) << context << ": " << Utf16ToUtf8(path);
    }
  };
  walk(u"");
  for (const auto& [path, content] : base.files) {
    if (op.touches.count(path) != 0) continue;
    // A folder deleted with its files may have lost any of them; those left are whole.
    std::vector<uint8_t> bytes;
    const bool there = testing::ReadWholeFile(m.volume.get(), path, &bytes);
    if (std::string(op.name).find("folder with its files") != std::string::npos && path.rfind(u"\\dir\\", 0) == 0 && !there)
      continue;
    EXPECT_TRUE(there) << context << ": " << Utf16ToUtf8(path) << " is gone";
    if (there) {
      EXPECT_EQ(bytes, content) << context << ": " << Utf16ToUtf8(path) << " changed";
    }
  }
}

class CrashTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mkfs.exfat", "fsck.exfat"})
      ASSERT_EQ(RunCommand(std::string(kSbin) + "command -v " + tool).exitCode, 0) << tool << " is missing";
  }
  TempDir dir;
};

TEST_P(CrashTest, APulledDriveLeavesLostClustersAtMost) {
  const Kind& kind = GetParam();
  const Base base = MakeBase(kind, dir);
  ASSERT_FALSE(base.image.empty());
  const std::string img = dir.File("cut.img");
  for (const Operation& op : Operations()) {
    uint64_t writes = 0;
    {
      auto m = testing::MountImage(base.image);
      ASSERT_TRUE(m.volume);
      op.run(m.volume.get());
      EXPECT_EQ(m.volume->Status(), kFsStatusOk) << op.name;
      m.volume->CloseAllHandles();
      m.volume.reset();
      writes = m.device->writes;
    }
    ASSERT_GT(writes, 0u) << op.name;
    for (uint64_t k = 0; k <= writes; ++k) {
      const std::string context = std::string(kind.name) + ", " + op.name + ", stopped after write " + std::to_string(k) +
                                  " of " + std::to_string(writes);
      auto m = testing::MountImage(base.image);
      if (k < writes) m.device->FailTransfer(ImageSectorDevice::FailOn::kWrite, k + 1, true);
      op.run(m.volume.get());
      m.volume->CloseAllHandles();
      m.volume.reset();
      m.device->ClearFailure();
      const std::vector<uint8_t>& image = m.device->Memory();
      if (kind.exfat) {
        ASSERT_TRUE(testing::WriteHostFile(img, image));
        EXPECT_EQ(ExFatFsckProblems(img), "") << context;
        exfat::test::ImageIo io(img);
        const exfat::test::Accounting a = exfat::test::CountClusters(io);
        EXPECT_EQ(a.ownedTwice, 0u) << context;
        EXPECT_EQ(a.ownedButFree, 0u) << context << ": a file names clusters the bitmap calls free";
      } else {
        ASSERT_TRUE(testing::WriteHostFile(img, image));
        const std::string first = FatFsckProblems(img);
        EXPECT_EQ(first, "") << context << ", the first FAT";
        ASSERT_TRUE(testing::WriteHostFile(img, WithSecondFat(image)));
        const std::string second = FatFsckProblems(img);
        EXPECT_EQ(second, "") << context << ", the second FAT";
      }
      ExpectFilesWhole(image, base, op, context);
      if (HasFailure()) return;  // the first cut that fails tells the story
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrum
