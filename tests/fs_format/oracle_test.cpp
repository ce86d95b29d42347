// Volumes made by the own formatter on sparse image files, judged by tools we did not write:
// fsck.fat and fsck.exfat must find nothing to repair, minfo (mtools), dump.exfat and sfdisk must
// read the geometry the builder meant, and sleuthkit's fsstat must name the FAT type it built.
#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <iomanip>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "fs/format/disk_image.h"
#include "fs/fs.h"
#include "fs/format/image_file.h"
#include "fs/format/ntfs_format.h"
#include "fs/format/own_formatter.h"
#include "fs/format/volume_label.h"
#include "oracle_tools.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using test::CopySectorsSparse;
using test::RunTool;
using test::TempDir;

struct OracleCase {
  std::uint32_t n;
  std::u16string name;
  int layout;
  int sysVer;
  std::u16string label;
};

std::string CaseName(const OracleCase& c) {
  std::ostringstream out;
  out << "N" << std::hex << c.n << "_" << (c.name.empty() ? "auto" : Utf16ToUtf8(c.name)) << "_L" << c.layout
      << "_V" << c.sysVer << (c.label.empty() ? "_nolabel" : "_label");
  return out.str();
}

// Sizes from the smallest volume to 2 TiB, with both sides of every rule's limits. The middle
// row is the cluster-count rule: FAT32 requests that need smaller clusters to reach 65525, and
// FAT16 sizes where 32 KiB clusters are too many and FAT32 takes over.
std::vector<OracleCase> Cases() {
  const std::vector<std::uint32_t> sizes = {
      108,        4095,      4096,       0x103C,     0x107D,      0x10000,   0x1FFFF,   0x20000,
      140000,     0x40000,   0x80000,    0x100000,   0x3FFF00,    0x7F0000,
      0x3FFF67,   0x3FFF68,  0x3FFFFF,   0x400000,   0x7FFFFF,    0x800000,  0x1000000, 0x3FFFFFF,
      0x4000000,  1u << 27,  1u << 28,   1u << 29,   1u << 31,    0xFFFFFFFFu};
  const std::vector<std::u16string> names = {u"", u"FAT12", u"Fat32", u"ExFat"};
  const std::vector<std::u16string> labels = {u"", u"KESTRUM", u"usb key", u"A.B*c"};
  std::vector<OracleCase> out;
  std::set<std::tuple<std::uint32_t, int, int, int, int>> seen;
  int k = 0;
  for (std::uint32_t n : sizes) {
    const bool big = n >= (1u << 28);
    for (const auto& name : names) {
      for (int layout = 0; layout <= 3; ++layout) {
        if (big && (layout == 1 || layout == 3)) continue;
        for (int sysVer = 0; sysVer <= 1; ++sysVer) {
          VolumeGeometry g;
          const DiskImageFsType type =
              ComputeVolumeGeometry(n, static_cast<ImageLayoutMode>(layout), FormatRequestFromName(name), sysVer, &g);
          const int labelIndex = k % 4;
          // One case per distinct volume: the system version only shapes FAT32.
          const auto key = std::make_tuple(n, static_cast<int>(type), static_cast<int>(g.layout),
                                           type == DiskImageFsType::kFat32 ? sysVer : 0,
                                           static_cast<int>(g.sectorsPerCluster));
          if (!seen.insert(key).second) continue;
          ++k;
          out.push_back({n, name, layout, sysVer, labels[labelIndex]});
        }
      }
    }
  }
  return out;
}

std::map<std::string, std::string> DumpExFatFields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[key] = value;
  }
  return out;
}

// The station's own engine mounts the fresh volume and counts every cluster free but the ones
// the empty volume uses.
void ExpectEngineMounts(const std::string& drivePath, const VolumeGeometry& g) {
  ImageFile drive;
  ASSERT_TRUE(drive.Open(drivePath));
  const SectorAccess io = drive.Access();
  std::int32_t status = 0;
  auto volume = CFileSystem::OpenVolume(io.context, io.read, io.write, drive.SectorCount(), &status);
  ASSERT_TRUE(volume) << "status " << status;
  std::int32_t type = 0;
  std::uint32_t used = 0;
  switch (g.type) {
    case DiskImageFsType::kFat12: type = 255; break;
    case DiskImageFsType::kFat16: type = 6; break;
    case DiskImageFsType::kFat32: type = 11; used = 1; break;
    default: type = 118; used = g.bitmapClusters + g.upcaseClusters + 1; break;
  }
  EXPECT_EQ(volume->TypeCode(), type);
  std::uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  ASSERT_NE(volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total), 0);
  EXPECT_EQ(spc, g.sectorsPerCluster);
  EXPECT_EQ(bps, 512u);
  EXPECT_EQ(total, g.clusterCount);
  EXPECT_EQ(freeClusters, g.clusterCount - used);
}

class FormatOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(FormatOracle, FsckAndGeometryTools) {
  const OracleCase& c = GetParam();
  SetAnsiCodePage(1252);
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string drivePath = dir.File("drive.img");
  const std::string partPath = dir.File("part.img");

  VolumeGeometry g;
  const DiskImageFsType type = ComputeVolumeGeometry(c.n, static_cast<ImageLayoutMode>(c.layout),
                                                     FormatRequestFromName(c.name), c.sysVer, &g);
  ASSERT_NE(type, DiskImageFsType::kNone);
  {
    ImageFile drive;
    ASSERT_TRUE(drive.Create(drivePath, c.n));
    SectorAccess io = drive.Access();
    io.read = nullptr;
    ASSERT_EQ(FormatRawDevice(io, c.name, c.label, c.n, 0, c.sysVer, c.layout), 1);
  }
  ASSERT_TRUE(CopySectorsSparse(drivePath, g.partitionStart, g.volumeSectors, partPath));

  const format::FatLabel fatLabel = format::MakeFatLabel(c.label);
  if (g.partitionStart != 0) {
    const ChildResult sf = RunTool("sfdisk", {"-d", drivePath});
    ASSERT_EQ(sf.exitCode, 0) << sf.output;
    std::ostringstream want;
    const int mbrType = type == DiskImageFsType::kExFat ? 7 : static_cast<int>(type);
    want << "start=" << std::setw(12) << g.partitionStart << ", size=" << std::setw(12) << g.volumeSectors
         << ", type=" << std::hex << mbrType << ", bootable";
    EXPECT_NE(sf.output.find(want.str()), std::string::npos) << sf.output << "\nwanted " << want.str();
  }

  if (type == DiskImageFsType::kExFat) {
    const ChildResult fsck = RunTool("fsck.exfat", {"-n", partPath});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    const ChildResult dump = RunTool("dump.exfat", {partPath});
    ASSERT_EQ(dump.exitCode, 0) << dump.output;
    auto f = DumpExFatFields(dump.output);
    EXPECT_EQ(f["Volume Length(sectors)"], std::to_string(g.volumeSectors));
    EXPECT_EQ(f["FAT Offset(sector offset)"], std::to_string(g.fatOffset));
    EXPECT_EQ(f["FAT Length(sectors)"], std::to_string(g.fatSectors));
    EXPECT_EQ(f["Cluster Heap Offset (sector offset)"], std::to_string(g.clusterHeapOffset));
    EXPECT_EQ(f["Cluster Count"], std::to_string(g.clusterCount));
    EXPECT_EQ(f["Root Cluster (cluster offset)"], std::to_string(g.rootCluster));
    EXPECT_EQ(f["Bitmap size"], std::to_string(g.bitmapBytes));
    EXPECT_EQ(f["Upcase table size"], "5836");
    EXPECT_EQ(f["Volume label"], Utf16ToUtf8(format::MakeExFatLabel(c.label)));
#ifdef KESTRUM_FS_EXFAT
    ExpectEngineMounts(drivePath, g);
#endif
    return;
  }

  // fsck.fat and mtools take the FAT type from the cluster count alone: the count must say the
  // type the boot sector says, or fsck warns and mtools reads a FAT32 root as empty.
  const ChildResult fsck = RunTool("fsck.fat", {"-n", partPath});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  EXPECT_EQ(fsck.output.find("Warning"), std::string::npos) << fsck.output;
  const ChildResult kind = RunTool("fsstat", {"-t", partPath});
  EXPECT_EQ(kind.output, type == DiskImageFsType::kFat12   ? "fat12\n"
                         : type == DiskImageFsType::kFat16 ? "fat16\n"
                                                           : "fat32\n");

  ExpectEngineMounts(drivePath, g);

  if (g.layout == ImageLayoutMode::kMbr64 && type != DiskImageFsType::kFat12) {
    // Readers that take the partition to start at 32 or 63 find the same volume.
    for (std::uint64_t start : {32u, 63u}) {
      const ChildResult list = RunTool("mdir", {"-i", drivePath + "@@" + std::to_string(start * 512), "::"});
      EXPECT_EQ(list.exitCode, 0) << start << " " << list.output;
      if (fatLabel.hasLabel) {
        EXPECT_NE(list.output.find(std::string(fatLabel.bootLabel.begin(), fatLabel.bootLabel.end())), std::string::npos)
            << start << " " << list.output;
      }
    }
  }

  const std::string offset = drivePath + "@@" + std::to_string(static_cast<std::uint64_t>(g.partitionStart) * 512);
  const ChildResult info = RunTool("minfo", {"-i", offset, "::"});
  if (info.signal == SIGABRT && g.volumeSectors > 0xFFFFFF00u) {
    // minfo's own check overflows 32 bits at the very top; mdir still reads the volume.
    const ChildResult dirList = RunTool("mdir", {"-i", offset, "::"});
    ASSERT_EQ(dirList.exitCode, 0) << dirList.output;
    std::string freeText = std::to_string(static_cast<std::uint64_t>(g.clusterCount - 1) * g.sectorsPerCluster * 512);
    for (int at = static_cast<int>(freeText.size()) - 3; at > 0; at -= 3) freeText.insert(static_cast<std::size_t>(at), " ");
    EXPECT_NE(dirList.output.find(freeText + " bytes free"), std::string::npos) << dirList.output << "\nwanted " << freeText;
    return;
  }
  ASSERT_EQ(info.exitCode, 0) << info.output;
  auto has = [&](const std::string& text) {
    EXPECT_NE(info.output.find(text), std::string::npos) << "minfo lacks \"" << text << "\"\n" << info.output;
  };
  has("cluster size: " + std::to_string(g.sectorsPerCluster) + " sectors");
  has("reserved (boot) sectors: " + std::to_string(g.reservedSectors));
  has("hidden sectors: " + std::to_string(g.partitionStart));
  if (type == DiskImageFsType::kFat32) {
    has("Big fatlen=" + std::to_string(g.fatSectors));
    has("sectors per track: " + std::to_string(c.layout == 3 ? 63 : 32));
  } else {
    has("sectors per fat: " + std::to_string(g.fatSectors));
  }
  has("disk label=\"" + std::string(fatLabel.bootLabel.begin(), fatLabel.bootLabel.end()) + "\"");
  // mtools writes into the root and finds it again: it reads the FAT the way the engine wrote it.
  const ChildResult made = RunTool("mmd", {"-i", offset, "::/MTOOLS"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const ChildResult listed = RunTool("mdir", {"-i", offset, "-b", "::"});
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find("::/MTOOLS"), std::string::npos) << listed.output;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FormatOracle, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<OracleCase>& p) { return CaseName(p.param); });

// Filling a fresh volume to the last cluster shows a FAT too small or a cluster count that
// disagrees with the boot sector. mtools takes the FAT type from the cluster count, so the FAT32
// volumes here hold at least 65525 clusters.
TEST(FormatOracleFill, EveryClusterCanBeUsed) {
  struct Fill {
    std::uint32_t n;
    const char16_t* name;
    int layout;
    int sysVer;
  };
  for (const Fill& f : {Fill{4095, u"", 0, 0}, Fill{0x1200, u"", 1, 0}, Fill{0x40000, u"", 2, 0},
                        Fill{0x90000, u"Fat32", 1, 0}, Fill{0x90000, u"Fat32", 2, 1}}) {
    TempDir dir;
    const std::string drivePath = dir.File("drive.img");
    VolumeGeometry g;
    ComputeVolumeGeometry(f.n, static_cast<ImageLayoutMode>(f.layout), FormatRequestFromName(f.name), f.sysVer, &g);
    {
      ImageFile drive;
      ASSERT_TRUE(drive.Create(drivePath, f.n));
      ASSERT_EQ(FormatRawDevice(drive.Access(), f.name, u"FULL", f.n, 0, f.sysVer, f.layout), 1);
    }
    // One file of every free cluster (the FAT32 root holds one already).
    const std::uint64_t clusters = g.clusterCount - (g.type == DiskImageFsType::kFat32 ? 1 : 0);
    const std::string payload = dir.File("payload.bin");
    {
      ImageFile p;
      ASSERT_TRUE(p.Create(payload, clusters * g.sectorsPerCluster));
    }
    const std::string target = drivePath + "@@" + std::to_string(static_cast<std::uint64_t>(g.partitionStart) * 512);
    const ChildResult copy = RunTool("mcopy", {"-i", target, payload, "::/FULL.BIN"});
    ASSERT_EQ(copy.exitCode, 0) << f.n << " " << copy.output;
    const std::string partPath = dir.File("part.img");
    ASSERT_TRUE(CopySectorsSparse(drivePath, g.partitionStart, g.volumeSectors, partPath));
    const ChildResult fsck = RunTool("fsck.fat", {"-n", partPath});
    EXPECT_EQ(fsck.exitCode, 0) << f.n << " " << fsck.output;
    const ChildResult more = RunTool("mcopy", {"-i", target, payload, "::/MORE.BIN"});
    EXPECT_NE(more.exitCode, 0) << "a full volume took more: " << f.n;
  }
}

// The image tool formats an image file with each type.
TEST(KestrumImgFormat, EachType) {
  const std::string tool = KESTRUM_IMG_TOOL;
  struct Case {
    const char* type;
    const char* layout;
    const char* sectors;
    const char* checker;  // the tool that judges the partition (or the whole file)
    std::uint32_t start;
  };
  for (const Case& c : {Case{"auto", "1", "4194304", "fsck.fat", 32}, Case{"fat12", "0", "4000", "fsck.fat", 0},
                        Case{"fat32", "2", "1048576", "fsck.fat", 64}, Case{"exfat", "1", "1048576", "fsck.exfat", 32},
                        Case{"ntfs", "0", "131072", "ntfsinfo", 0}}) {
    TempDir dir;
    const std::string image = dir.File("tool.img");
    if (std::string(c.type) == "ntfs") {
      ImageFile f;
      ASSERT_TRUE(f.Create(image, 131072));
    }
    std::vector<std::string> argv{tool, image, "format", "-t", c.type, "-L", "TOOL", "-l", c.layout};
    if (std::string(c.type) != "ntfs") {
      argv.push_back("-n");
      argv.push_back(c.sectors);
    }
    const ChildResult r = RunChild(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, 60000);
    ASSERT_EQ(r.exitCode, 0) << c.type << ": " << r.output;
    std::string judged = image;
    if (c.start != 0) {
      judged = dir.File("part.img");
      ASSERT_TRUE(CopySectorsSparse(image, c.start, std::stoull(c.sectors) - c.start, judged));
    }
    const ChildResult check = std::string(c.checker) == "ntfsinfo" ? RunTool("ntfsinfo", {"-m", judged})
                                                                   : RunTool(c.checker, {"-n", judged});
    EXPECT_EQ(check.exitCode, 0) << c.type << ": " << check.output;
  }
}

TEST(FormatWithFmifsOracle, RealMkntfsWritesTheLabel) {
  TempDir dir;
  const std::string image = dir.File("ntfs.img");
  {
    ImageFile f;
    ASSERT_TRUE(f.Create(image, 64 * 2048));
  }
  NtfsFormatOptions options;
  options.allowImageFile = true;
  const std::u16string label = u"-Station; $(x) \u4E2D\u6587";
  std::string log;
  ASSERT_NE(FormatWithFmifs(label, 3, image, u"NTFS", options, &log), 0u) << log;
  const ChildResult name = RunTool("ntfslabel", {image});
  EXPECT_EQ(name.exitCode, 0) << name.output;
  EXPECT_EQ(name.output, Utf16ToUtf8(label) + "\n");
  const ChildResult info = RunTool("ntfsinfo", {"-m", image});
  EXPECT_NE(info.output.find("Volume Version: 3.1"), std::string::npos) << info.output;
}

// An exFAT format over a drive that held data: the FAT past the system clusters' entries keeps
// its old bytes (the allocation bitmap, not the FAT, says what is in use), fsck.exfat finds
// nothing to repair, and files written afterwards, one of them in pieces, chain and read back
// over the old bytes.
TEST(ExFatFormatOracle, OldFatBytesPastTheSystemEntriesDoNoHarm) {
  constexpr std::uint32_t kSectors = 1u << 19;  // 256 MiB
  TempDir dir;
  const std::string image = dir.File("used.img");
  VolumeGeometry g;
  ASSERT_EQ(ComputeVolumeGeometry(kSectors, ImageLayoutMode::kNoMbr, FormatFsRequest::kExFat, 1, &g),
            DiskImageFsType::kExFat);
  ImageFile f;
  ASSERT_TRUE(f.Create(image, kSectors));
  // The whole FAT area as a used drive leaves it: chains, end marks and bad-cluster marks.
  std::vector<std::uint8_t> junk(std::size_t{g.fatSectors} * 512);
  for (std::size_t i = 0; i < junk.size(); i += 4) {
    const std::uint32_t v = i % 12 == 0 ? 0xFFFFFFF7u : i % 12 == 4 ? 0xFFFFFFFFu : std::uint32_t(i / 4 + 3);
    format::Put32(&junk[i], v);
  }
  SectorAccess io = f.Access();
  for (std::uint32_t s = 0; s < g.fatSectors; s += 128) {
    const std::uint32_t n = std::min<std::uint32_t>(128, g.fatSectors - s);
    ASSERT_EQ(io.write(io.context, g.fatOffset + s, n, junk.data() + std::size_t{s} * 512, n * 512), 1);
  }
  ASSERT_EQ(FormatRawDevice(io, u"ExFat", u"USED", kSectors, 0, 1, 0), 1);
  ASSERT_TRUE(f.Sync());
  // The last FAT sector was not written again: its old bytes are there.
  std::array<std::uint8_t, 512> last{};
  ASSERT_EQ(io.read(io.context, g.fatOffset + g.fatSectors - 1, 1, last.data(), 512), 1);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), junk.end() - 512));
  f.Close();
  ChildResult fsck = RunTool("fsck.exfat", {"-n", image});
  ASSERT_EQ(fsck.exitCode, 0) << fsck.output;

  const std::string tool = KESTRUM_IMG_TOOL;
  const auto host = [&](const std::string& name, std::size_t bytes) {
    std::vector<char> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = char((i * 7 + bytes) % 251);
    std::ofstream(dir.File(name), std::ios::binary).write(data.data(), std::streamsize(bytes));
    return dir.File(name);
  };
  const auto img = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {tool, image});
    const ChildResult r = RunChild(args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, 60000);
    EXPECT_EQ(r.exitCode, 0) << args[2] << ": " << r.output;
  };
  img({"put", host("a.bin", 300000), "\\a.bin"});
  img({"put", host("b.bin", 200000), "\\b.bin"});
  img({"put", host("c.bin", 100000), "\\c.bin"});
  img({"rm", "\\b.bin"});
  // Larger than the gap b left: its clusters come in two pieces, chained in the FAT.
  img({"put", host("d.bin", 600000), "\\d.bin"});
  img({"get", "\\d.bin", dir.File("d.out")});
  std::ifstream a(dir.File("d.bin"), std::ios::binary), b(dir.File("d.out"), std::ios::binary);
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {}));
  fsck = RunTool("fsck.exfat", {"-n", image});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

}  // namespace
}  // namespace kestrum
