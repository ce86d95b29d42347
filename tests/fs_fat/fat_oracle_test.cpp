// Checks against dosfstools and mtools on image files: what mtools writes, the engine reads byte for
// byte; what the engine writes, mtools reads byte for byte and fsck.fat -n finds clean.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "platform/text.h"
#include "tests/fs_fat/support/fs_test_util.h"

namespace kestrum {
namespace {

using testing::CommandResult;
using testing::Pattern;
using testing::Quote;
using testing::RunCommand;
using testing::TempDir;

// Gives each test a temporary directory for image files and wraps the shell commands of the
// outside tools. Format records in partitioned_ whether the volume starts behind an MBR, and M and
// ExpectClean follow that flag, so Format has to run before them on a partitioned image. Tests
// that make an image by themselves leave the flag false.
class OracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child commands inherit these settings. The first stops mtools from refusing images over
    // its geometry checks, and the second makes times independent of the host's zone.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    setenv("TZ", "UTC", 1);
    ASSERT_FALSE(dir.Path().empty());
    // A missing tool fails the test at once instead of skipping it, so a run without the tools
    // cannot pass unnoticed.
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mtype", "mmd", "mdel"})
      ASSERT_EQ(RunCommand(std::string("command -v ") + tool).exitCode, 0) << tool << " is missing";
  }
  std::string Image(const std::string& name) { return dir.File(name); }
  // The image as mtools names the volume in it.
  std::string M(const std::string& img) const { return Quote(partitioned_ ? img + "@@1M" : img); }
  static CommandResult Sh(const std::string& command) { return RunCommand(command); }
  // mkfs.fat on a fresh sparse file.
  std::string Format(const std::string& name, const std::string& size, const std::string& options,
                     bool partitioned = false) {
    const std::string img = Image(name);
    partitioned_ = partitioned;
    // The checks in this function are EXPECT because gtest's ASSERT macros return without a value
    // and only work in void functions.
    EXPECT_EQ(Sh("truncate -s " + size + " " + Quote(img)).exitCode, 0);
    std::string extra;
    if (partitioned) {
      // One partition from 1 MiB on, behind an MBR made by sfdisk.
      auto p = Sh("echo 'start=2048, type=6' | sfdisk -q " + Quote(img));
      EXPECT_EQ(p.exitCode, 0) << p.output;
      const auto bytes = testing::ReadHostFile(img).size();
      // mkfs.fat takes the offset in sectors but the size in 1 KiB blocks. For 64M that is (131072
      // - 2048) / 2 = 64512 blocks; without the subtraction the volume would run past the end of
      // the file.
      extra = " --offset 2048 " + Quote(img) + " " + std::to_string((bytes / 512 - 2048) / 2);
    } else {
      extra = " " + Quote(img);
    }
    auto r = Sh("mkfs.fat " + options + extra);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return img;
  }
  // With -n fsck.fat only reports and changes nothing, and it exits with 0 only when it finds no
  // errors. It expects the volume at the start of its file, so a partition is first copied out,
  // skipping 2048 sectors of 512 bytes.
  void ExpectClean(const std::string& img) {
    std::string target = img;
    if (partitioned_) {
      target = dir.File("partition.img");
      Sh("dd if=" + Quote(img) + " of=" + Quote(target) + " bs=512 skip=2048 status=none");
    }
    auto r = Sh("fsck.fat -n " + Quote(target));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  bool partitioned_ = false;
  // mcopy of host bytes to a volume path ("::dir/name").
  void MCopy(const std::string& img, const std::vector<uint8_t>& data, const std::string& volPath) {
    // One host file serves all calls and is rewritten each time. The -o below lets mcopy replace
    // an existing file without asking, which would otherwise wait for input.
    const std::string host = dir.File("host.bin");
    testing::WriteHostFile(host, data);
    auto r = Sh("mcopy -o -i " + M(img) + " " + Quote(host) + " " + Quote("::" + volPath));
    ASSERT_EQ(r.exitCode, 0) << volPath << ": " << r.output;
  }
  // Copies out with mcopy and reads the host file back, so the bytes do not pass through captured
  // command output. The -n allows overwriting the out.bin of an earlier call.
  std::vector<uint8_t> MType(const std::string& img, const std::string& volPath) {
    const std::string host = dir.File("out.bin");
    auto r = Sh("mcopy -o -n -i " + M(img) + " " + Quote("::" + volPath) + " " + Quote(host));
    EXPECT_EQ(r.exitCode, 0) << volPath << ": " << r.output;
    return testing::ReadHostFile(host);
  }
  TempDir dir;
};

// Turns a relative path with slashes into the engine's absolute form: "many/a.txt" becomes
// "\many\a.txt".
std::u16string Vol(const std::string& utf8) {
  std::u16string p = Utf8ToUtf16(utf8);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  return u"\\" + p;
}

// Every file under dir through the engine, by path relative to the root (UTF-8, "/").
void Walk(CFileSystem* v, const std::u16string& dir, const std::string& prefix,
          std::map<std::string, std::vector<uint8_t>>* files, int depth = 0) {
  // Stops endless recursion if a damaged directory leads back to itself. The deepest tree built
  // here has 12 levels, well below the limit.
  ASSERT_LT(depth, 40);
  FsFindData data;
  FsFindHandle* find = v->FindFirstFile(dir + u"\\*", &data);
  ASSERT_NE(find, InvalidFindHandle()) << Utf16ToUtf8(dir);
  // Names are collected first and the search is closed before files are opened or subdirectories
  // entered, so the recursion never holds more than one search open.
  std::vector<std::pair<std::u16string, bool>> entries;
  do {
    std::u16string name = data.fileName;
    // Following either dot entry would walk the same directory or its parent again.
    if (name == u"." || name == u"..") continue;
    entries.emplace_back(name, (data.attributes & kAttrDirectory) != 0);
  } while (v->FindNextFile(find, &data));
  v->FindClose(find);
  for (const auto& [name, isDir] : entries) {
    const std::u16string path = (dir == u"" ? u"" : dir) + u"\\" + name;
    const std::string rel = prefix + Utf16ToUtf8(name);
    if (isDir) {
      Walk(v, path, rel + "/", files, depth + 1);
    } else {
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(testing::ReadWholeFile(v, path, &bytes)) << rel;
      (*files)[rel] = bytes;
    }
  }
}

// The case name becomes part of the gtest test name, which allows only letters, digits and
// underscores. The same string also names the image file.
template <typename T>
std::string CaseName(const ::testing::TestParamInfo<T>& p) {
  return p.param.name;
}

struct FormatCase {
  const char* name;
  const char* size;
  const char* options;
  int32_t type;
  bool partitioned = false;
};

// gtest finds this overload by argument lookup, so it must stay in the namespace of its type.
// Without it, failures would show the struct as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class MtoolsTreeReadBack : public OracleTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(MtoolsTreeReadBack, ReadsEveryFileByteForByte) {
  const FormatCase& c = GetParam();
  const std::string img = Format(c.name, c.size, c.options);
  std::map<std::string, std::vector<uint8_t>> expect;
  // Writes through mtools and records the same bytes, so expect mirrors what the image should
  // hold. Later deletions have to be made in both.
  auto put = [&](const std::string& path, std::vector<uint8_t> data) {
    MCopy(img, data, path);
    expect[path] = std::move(data);
  };
  put("a.txt", Pattern(1, 1));
  // A long-name entry holds 13 characters, so this name fills one exactly and the 14 of the next
  // need a second. The name of 200 letters plus ".bin" takes 16.
  put(std::string(13, 'T'), Pattern(513, 2));
  put("Fourteen chars", Pattern(4096, 3));
  put("A name of exactly twenty-six", Pattern(5000, 4));
  put(std::string(200, 'L') + ".bin", Pattern(100, 5));
  put("中文文件名.txt", Pattern(777, 6));
  put("Ελληνικά и кириллица.dat", Pattern(2048, 7));
  std::string deep;
  // Extends one path level by level, "level 0", then "level 0/level 1", because mmd needs the
  // parent to exist.
  for (int i = 0; i < 12; ++i) {
    deep += (i ? "/" : "") + std::string("level ") + std::to_string(i);
    ASSERT_EQ(Sh("mmd -i " + Quote(img) + " " + Quote("::" + deep)).exitCode, 0);
  }
  put(deep + "/deep file.txt", Pattern(12345, 8));
  ASSERT_EQ(Sh("mmd -i " + Quote(img) + " ::many").exitCode, 0);
  // Each name takes two long-name entries and a short one, 96 bytes, so 150 files need 14400 bytes
  // of directory. That is more than one cluster in every format here. File 0 is empty, and the
  // largest has 149 * 37 = 5513 bytes.
  for (int i = 0; i < 150; ++i) put("many/File number " + std::to_string(i) + ".txt", Pattern(i * 37, 100 + i));
  // Fragmentation: every other small file goes, then one large file fills the holes.
  ASSERT_EQ(Sh("mmd -i " + Quote(img) + " ::frag").exitCode, 0);
  for (int i = 0; i < 20; ++i) put("frag/f" + std::to_string(i), Pattern(3000, 300 + i));
  for (int i = 0; i < 20; i += 2) {
    ASSERT_EQ(Sh("mdel -i " + Quote(img) + " " + Quote("::frag/f" + std::to_string(i))).exitCode, 0);
    expect.erase("frag/f" + std::to_string(i));
  }
  put("frag/large.bin", Pattern(200000, 400));
  // Checked before the engine touches the image, so a mismatch below cannot be blamed on a damaged
  // starting volume.
  ExpectClean(img);

  auto m = testing::MountFile(img);
  ASSERT_TRUE(m.volume) << m.status;
  EXPECT_EQ(m.volume->TypeCode(), c.type);
  std::map<std::string, std::vector<uint8_t>> got;
  Walk(m.volume.get(), u"", "", &got);
  // Equal counts together with the lookup of each expected path prove the two sets match. The loop
  // alone would miss extra files, such as a deleted one that is still listed.
  ASSERT_EQ(got.size(), expect.size());
  for (const auto& [path, data] : expect) {
    auto it = got.find(path);
    ASSERT_NE(it, got.end()) << path;
    EXPECT_EQ(it->second, data) << path;
  }
  EXPECT_EQ(m.volume->Status(), kFsStatusOk);
}

INSTANTIATE_TEST_SUITE_P(Oracle, MtoolsTreeReadBack,
                         ::testing::Values(FormatCase{"fat12", "8M", "-F 12 -s 4", kFsTypeFat12},
                                           FormatCase{"fat16", "64M", "-F 16 -s 2", kFsTypeFat16},
                                           FormatCase{"fat32", "100M", "-F 32 -s 1", kFsTypeFat32}),
                         CaseName<FormatCase>);

class EngineWritesReadByMtools : public OracleTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EngineWritesReadByMtools, ByteForByteAndCleanUnderFsck) {
  const FormatCase& c = GetParam();
  const std::string img = Format(c.name, c.size, c.options, c.partitioned);
  ASSERT_EQ(Sh("mmd -i " + M(img) + " ::made_by_mtools").exitCode, 0);
  MCopy(img, Pattern(7000, 1), "made_by_mtools/Old long name.txt");
  std::map<std::string, std::vector<uint8_t>> expect;
  {
    // The mount lives only in this scope. It has to end before fsck.fat and mtools read the image,
    // as they see only what has reached the file.
    auto m = testing::MountFile(img);
    ASSERT_TRUE(m.volume) << m.status;
    CFileSystem* v = m.volume.get();
    const size_t sizes[] = {0, 1, 511, 512, 513, 2047, 2048, 2049, 65536, 1 << 20, 3 * (1 << 20) + 7};
    int i = 0;
    for (size_t size : sizes) {
      const std::string name = "size " + std::to_string(size) + " bytes.bin";
      auto data = Pattern(size, 10 + i);
      // i % 2 alternates the last argument, so neighbouring sizes are written with and without the
      // flush flag.
      ASSERT_TRUE(testing::WriteWholeFile(v, Vol(name), data, kCreateAlways, 1 << 20, i % 2)) << name;
      expect[name] = data;
      ++i;
    }
    for (int k = 0; k < 60; ++k) {  // enough to grow the FAT32 root and a subdirectory
      // 60 names of three entries each need 5760 bytes, so the directory has to take further
      // clusters even with the 2 KiB ones of the larger formats.
      const std::string name = "made_by_mtools/New file " + std::to_string(k) + ".txt";
      auto data = Pattern(k * 100, 500 + k);
      ASSERT_TRUE(testing::WriteWholeFile(v, Vol(name), data)) << name;
      expect[name] = data;
    }
    // README.TXT fits a short entry as it stands, lower.txt fits except for its case, and the
    // others need a long name. ".hidden" has nothing before its dot to build a short name from.
    for (const char* name : {"中文名字.txt", "README.TXT", "lower.txt", "Mixed.Case.Name.dat", ".hidden"}) {
      auto data = Pattern(3333, static_cast<uint32_t>(std::string(name).size()));
      ASSERT_TRUE(testing::WriteWholeFile(v, Vol(name), data)) << name;
      expect[name] = data;
    }
    // Replace one, delete two (one of them written by mtools), label the volume.
    auto replaced = Pattern(100, 99);
    // Shrinks 65536 bytes to 100. Clusters of the old content that were not released would belong
    // to no file, and fsck.fat would report them.
    ASSERT_TRUE(testing::WriteWholeFile(v, Vol("size 65536 bytes.bin"), replaced));
    expect["size 65536 bytes.bin"] = replaced;
    ASSERT_EQ(v->DeleteFile(Vol("made_by_mtools/Old long name.txt")), 1);
    ASSERT_EQ(v->DeleteFile(Vol("size 2048 bytes.bin")), 1);
    // The file from mtools was never put into expect, so its deletion is checked only by its
    // absence from the listing further down.
    expect.erase("size 2048 bytes.bin");
    ASSERT_EQ(v->SetVolumeLabel(u"Kestrum 1"), 1);
    EXPECT_EQ(v->Status(), kFsStatusOk);
  }
  ExpectClean(img);
  for (const auto& [path, data] : expect) EXPECT_EQ(MType(img, path), data) << path;
  auto listing = Sh("mdir -/ -b -i " + M(img) + " ::");
  // This search would also pass on empty output; the next one, for a name that must be there,
  // shows that the listing worked. The label is then looked for in upper case, though it was set
  // as "Kestrum 1".
  EXPECT_EQ(listing.output.find("Old long name"), std::string::npos);
  EXPECT_NE(listing.output.find("中文名字.txt"), std::string::npos) << listing.output;
  auto label = Sh("mlabel -s -i " + M(img) + " ::");
  EXPECT_NE(label.output.find("KESTRUM 1"), std::string::npos) << label.output;
}

INSTANTIATE_TEST_SUITE_P(Oracle, EngineWritesReadByMtools,
                         ::testing::Values(FormatCase{"fat12", "8M", "-F 12 -s 4", kFsTypeFat12},
                                           FormatCase{"fat16", "64M", "-F 16 -s 4", kFsTypeFat16},
                                           FormatCase{"fat16mbr", "64M", "-F 16 -s 4", kFsTypeFat16, true},
                                           FormatCase{"fat32", "100M", "-F 32 -s 1", kFsTypeFat32}),
                         CaseName<FormatCase>);

TEST_F(OracleTest, AFullVolumeReadsBackAndRefusesMoreCleanly) {
  const std::string img = Format("full", "2M", "-F 12 -s 1");
  uint32_t spc, bps, freeClusters, total;
  {
    // This first mount only measures the free space. It ends before mcopy changes the file, since
    // a live mount would not know of clusters taken behind its back.
    auto m = testing::MountFile(img);
    ASSERT_TRUE(m.volume);
    ASSERT_EQ(m.volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total), 1);
  }
  // mtools fills every free cluster with one file.
  const auto fill = Pattern(size_t{freeClusters} * spc * bps, 1);
  MCopy(img, fill, "fill.bin");
  auto m = testing::MountFile(img);
  ASSERT_TRUE(m.volume);
  ASSERT_EQ(m.volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total), 1);
  EXPECT_EQ(freeClusters, 0u);
  std::vector<uint8_t> back;
  ASSERT_TRUE(testing::ReadWholeFile(m.volume.get(), u"\\fill.bin", &back));
  EXPECT_EQ(back, fill);
  // The refused write must leave no half-made file or lost cluster, which the fsck.fat run below
  // would show, and must not touch fill.bin, which is read again at the end.
  EXPECT_FALSE(testing::WriteWholeFile(m.volume.get(), u"\\one more.bin", Pattern(1000, 2)));
  // Ends the mount before the outside tools open the image.
  m.volume.reset();
  ExpectClean(img);
  EXPECT_EQ(MType(img, "fill.bin"), fill);
}

// fsck.fat -n -v: the data cluster count and the FAT entry width it sees.
std::pair<uint32_t, int> FsckGeometry(const std::string& img) {
  auto r = RunCommand("fsck.fat -n -v " + Quote(img));
  // The matches keep iterators into r.output, so r must outlive them. If a pattern is not found
  // its value stays 0, which matches no case and fails in the caller.
  std::smatch a, b;
  uint32_t clusters = 0;
  int bits = 0;
  if (std::regex_search(r.output, a, std::regex("(\\d+) data clusters"))) clusters = std::stoul(a[1]);
  if (std::regex_search(r.output, b, std::regex("(\\d+) bit entries"))) bits = std::stoi(b[1]);
  return {clusters, bits};
}

// Shrinks a formatted volume by changing the little-endian total in its boot sector and cutting
// the file to the same length. The FATs keep their size, so the data area starts where it did and
// only the cluster count falls.
void PatchTotalSectors(const std::string& img, uint32_t total, bool field16) {
  std::vector<uint8_t> bytes = testing::ReadHostFile(img);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The 16-bit total is at offset 19 and the 32-bit one at 32. A total of 4152, 0x1038, is stored
  // as 0x38 then 0x10.
  if (field16) {
    bytes[19] = static_cast<uint8_t>(total);
    bytes[20] = static_cast<uint8_t>(total >> 8);
  } else {
    put32(32, total);
  }
  // The 16-bit FAT size at 22 is zero only on FAT32. Sector 6 holds the backup boot sector, and
  // sectors 1 and 7 hold the free counts at offset 488. Old values there would disagree with the
  // new total.
  if (bytes[22] == 0 && bytes[23] == 0) {  // FAT32: the backup boot sector too; the free count is unknown now
    put32(6 * 512 + 32, total);
    put32(512 + 488, 0xFFFFFFFF);
    put32(7 * 512 + 488, 0xFFFFFFFF);
  }
  bytes.resize(size_t{total} * 512);
  testing::WriteHostFile(img, bytes);
}

struct BoundaryCase {
  const char* name;
  const char* options;
  uint32_t makeSectors;   // what mkfs.fat formats
  // With one sector per cluster this is the wanted count plus the sectors before the data: 4085 +
  // 67 = 4152.
  uint32_t totalSectors;  // the total the BPB is cut to (same = not cut)
  bool field16;
  uint32_t clusters;
  int32_t type;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class ClusterCountBoundaries : public OracleTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(ClusterCountBoundaries, TheEngineSeesWhatFsckSees) {
  const BoundaryCase& c = GetParam();
  const std::string img = Image(c.name);
  ASSERT_EQ(Sh("rm -f " + Quote(img)).exitCode, 0);
  ASSERT_EQ(Sh("truncate -s " + std::to_string(uint64_t{c.makeSectors} * 512) + " " + Quote(img)).exitCode, 0);
  auto r = Sh("mkfs.fat " + std::string(c.options) + " " + Quote(img));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  if (c.totalSectors != c.makeSectors) PatchTotalSectors(img, c.totalSectors, c.field16);
  const auto [fsckClusters, fsckBits] = FsckGeometry(img);
  // Guards the case itself: another mkfs.fat layout would move the count off the limit, and the
  // checks below would prove nothing about it.
  ASSERT_EQ(fsckClusters, c.clusters) << "the case is not at its boundary";
  ExpectClean(img);
  {
    auto m = testing::MountFile(img);
    ASSERT_TRUE(m.volume) << m.status;
    EXPECT_EQ(m.volume->TypeCode(), c.type);
    // The FAT type follows from the cluster count alone, with limits at 4085 and 65525, so the
    // engine and fsck.fat have to agree on the entry width.
    EXPECT_EQ(fsckBits, c.type == kFsTypeFat12 ? 12 : c.type == kFsTypeFat16 ? 16 : 32);
    EXPECT_EQ(m.volume->ClusterCount(), c.clusters);
    // 300000 bytes take 586 clusters of one sector. A chain written with the wrong entry width
    // would fail the second fsck.fat run or the read by mtools.
    ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\Boundary file.bin", Pattern(300000, 3)));
  }
  ExpectClean(img);
  EXPECT_EQ(MType(img, "Boundary file.bin"), Pattern(300000, 3));
}

// mkfs.fat -a -s 1 -R 1 -f 2 -r 512 makes 4084 FAT12 clusters on 4141 sectors and 65524 FAT16
// clusters on 66069; the counts just past them are made by cutting the total of a larger volume
// (FAT16: 17 FAT sectors, data at 67; FAT32: 517 FAT sectors, data at 1066).
INSTANTIATE_TEST_SUITE_P(
    Oracle, ClusterCountBoundaries,
    ::testing::Values(BoundaryCase{"fat12_4084", "-a -F 12 -s 1 -R 1 -f 2 -r 512", 4141, 4141, true, 4084, kFsTypeFat12},
                      BoundaryCase{"fat16_4085", "-a -F 16 -s 1 -R 1 -f 2 -r 512", 4200, 4085 + 67, true, 4085,
                                   kFsTypeFat16},
                      BoundaryCase{"fat16_65524", "-a -F 16 -s 1 -R 1 -f 2 -r 512", 66069, 66069, false, 65524,
                                   kFsTypeFat16},
                      BoundaryCase{"fat32_65525", "-a -F 32 -s 1 -R 32 -f 2", 67200, 65525 + 1066, false, 65525,
                                   kFsTypeFat32}),
    CaseName<BoundaryCase>);

TEST_F(OracleTest, ChineseNamesUnderCodePage936GetAliasesFsckAccepts) {
  const std::string img = Format("cp936", "16M", "-F 16");
  // The code page is shared by the whole process, so it is set before the names are written and
  // put back afterwards for later tests.
  const int saved = AnsiCodePage();
  SetAnsiCodePage(936);
  {
    auto m = testing::MountFile(img);
    ASSERT_TRUE(m.volume);
    for (const char* name : {"中文.txt", "测试文件名称很长.dat", "中"})
      ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), Vol(name), Pattern(10, 1))) << name;
  }
  SetAnsiCodePage(saved);
  ExpectClean(img);
  // The long name is stored in UTF-16 and does not depend on the code page, so mtools finds the
  // file by it whatever bytes its short alias holds.
  EXPECT_EQ(MType(img, "测试文件名称很长.dat"), Pattern(10, 1));
}

}  // namespace
}  // namespace kestrum
