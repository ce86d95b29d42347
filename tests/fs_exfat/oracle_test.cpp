// The engine against exfatprogs, sleuthkit and exfat-fuse.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fs/exfat/exfat_files.h"
#include "tests/fs_exfat/exfat_testbench.h"

namespace kestrum::exfat::test {
namespace {

// Prefixed to a command so that the shell also searches the sbin directories, which an ordinary
// user's PATH may lack. The assignment holds for that one command, and the trailing space
// separates it from the tool's name.
const char* kSbin = "PATH=$PATH:/usr/sbin:/sbin ";

// With -n the checker repairs nothing, so the image the later steps read is the one the engine
// left. The exit status goes to rc and the text is returned for the failure message.
std::string Fsck(const std::string& img, int* rc) {
  std::string out;
  *rc = RunCommand(std::string(kSbin) + "fsck.exfat -n '" + img + "'", &out);
  return out;
}

// fls -r -p: full path -> inode, for regular files and directories.
std::map<std::string, std::string> Listing(const std::string& img, const std::string& offset = "") {
  std::string out;
  RunCommand("fls -f exfat " + offset + " -r -p '" + img + "'", &out);
  std::map<std::string, std::string> files;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "r/r 37:\tdocs/a.txt" has its kind in columns 0 to 2 and its inode from
    // column 4 up to the colon. Here the colon is at 6, so the inode is "37" and the name starts
    // at 8.
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.size() < 4) continue;
    const std::string kind = line.substr(0, 3);
    if (kind != "r/r" && kind != "d/d") continue;
    std::string inode = line.substr(4, colon - 4);
    while (!inode.empty() && inode.back() == '*') inode.pop_back();  // deleted
    // Looks at the raw inode field again because the loop above has already stripped trailing
    // stars from the copy.
    if (line.find("(deleted)") != std::string::npos || line.substr(4, colon - 4).find('*') != std::string::npos)
      continue;
    std::string name = line.substr(colon + 2);
    // Drops the entries fls makes up for volume structures, whose names start with "$". A real
    // file in the root with such a name would be dropped too, so tests must not use one.
    if (name.rfind("$", 0) == 0 || name.find("(Volume Label Entry)") != std::string::npos) continue;
    // The kind is part of the key, so a directory listed where a file is expected counts as
    // missing.
    files[kind + " " + name] = inode;
  }
  return files;
}

// The contents go through a scratch file next to the image, which is removed before returning so
// that nothing is left over for the next call.
std::string Icat(const std::string& img, const std::string& inode) {
  const std::string out = img + ".icat";
  RunCommand("icat -f exfat '" + img + "' " + inode + " > '" + out + "'");
  std::string data = ReadHostFile(out);
  std::filesystem::remove(out);
  return data;
}

// Returns all ones when no "Free Clusters" line is found. No volume has that many clusters, so the
// caller's comparison fails instead of passing by accident.
uint64_t DumpFreeClusters(const std::string& img) {
  std::string out;
  RunCommand(std::string(kSbin) + "dump.exfat '" + img + "'", &out);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Free Clusters") != std::string::npos) {
      const size_t colon = line.find(':');
      return std::stoull(line.substr(colon + 1));
    }
  }
  return ~0ull;
}

// Call it only once the image is unmounted, since it reads the image file itself. The first two
// checks give the third its meaning: with no cluster shared and none owned but marked free, any
// surplus in the bitmap is a leak.
void ExpectNoLeaks(const std::string& img) {
  ImageIo io(img);
  Accounting a = CountClusters(io);
  EXPECT_EQ(a.ownedTwice, 0u);
  EXPECT_EQ(a.ownedButFree, 0u);
  EXPECT_EQ(a.usedInBitmap, a.owned) << "clusters marked used that no file owns";
}

bool ToolsPresent() {
  return HaveTool("fsck.exfat") && HaveTool("mkfs.exfat") && HaveTool("fls") && HaveTool("icat") &&
         HaveTool("dump.exfat");
}

// Copies by range, so zero bytes survive and the result can be compared with what Icat returns.
std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The name has no leading backslash; the test adds it. One name entry holds 15 characters, so a
// 15-character name fits in one, 16 need a second and 255 fill 17. Likewise 4096 bytes fill one
// 4096-byte cluster exactly and 4097 need two.
struct Named {
  std::u16string name;
  size_t bytes;
};

// Names the hash must up-case through the volume's table, lengths at the name-entry edges.
const Named kNames[] = {
    {u"a.txt", 1},
    {u"fifteen_chars_1", 4096},
    {u"sixteen_chars_12", 4097},
    {u"Été_ÄÖÜ_über.doc", 700},
    {u"报告ａｂＣ.txt", 12345},
    {u"报告.txt", 0},
    {std::u16string(255, u'n'), 100},
    {u"mixed Case Name.BIN", 1 << 20},
};

// The parameter is the cluster size in bytes that the volume is formatted with.
class EngineWrites : public ::testing::TestWithParam<uint32_t> {};

// Every change made through the engine is mirrored in a map of expected contents. After the
// engine's mount has ended, other tools check the volume, list it and read each file back against
// that map.
TEST_P(EngineWrites, FsckCleanAndReadBackBySleuthkit) {
  if (!ToolsPresent()) GTEST_SKIP() << "exfatprogs or sleuthkit missing";
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  const uint32_t cluster = GetParam();
  ASSERT_TRUE(MakeExFat(img, 64 << 20, cluster, "-L start"));
  // Keys have the form Listing produces: kind, space, path with forward slashes. Directories carry
  // no data and are checked for presence only.
  std::map<std::string, std::vector<uint8_t>> expect;
  {
    Mounted m(img);
    ASSERT_TRUE(m.ok());
    ExFatFiles& f = *m.files;
    uint32_t seed = 1;
    for (const Named& n : kNames) {
      // Each file gets its own seed, so contents that end up under the wrong name show as a
      // mismatch.
      auto data = Pattern(n.bytes, seed++);
      ASSERT_TRUE(PutFile(f, u"\\" + n.name, data, 3000)) << VolumeToHostName(n.name);
      expect["r/r " + VolumeToHostName(n.name)] = data;
    }
    ASSERT_TRUE(f.CreateDirectory(u"\\docs"));
    ASSERT_TRUE(f.CreateDirectory(u"\\docs\\深层"));
    // Enough sets to grow both directories by several clusters.
    for (int i = 0; i < 200; ++i) {
      // These names have 17 to 19 characters and need two name entries, so a set is four 32-byte
      // entries, or 128 bytes. 200 sets make 25,600 bytes: 50 clusters of 512 bytes or 7 of 4096.
      const std::u16string name = u"file_number_" + HostToVolumeName(std::to_string(i)) + u".dat";
      // Sizes run from 0 to 7,363 bytes, so the first file is empty and the last takes 15 clusters
      // of 512 bytes.
      auto data = Pattern(size_t(i * 37), uint32_t(i));
      ASSERT_TRUE(PutFile(f, u"\\" + name, data)) << i;
      expect["r/r " + VolumeToHostName(name)] = data;
      ASSERT_TRUE(PutFile(f, u"\\docs\\深层\\" + name, data)) << i;
      expect["r/r docs/深层/" + VolumeToHostName(name)] = data;
    }
    // Indexing alone creates the entry, with empty data.
    expect["d/d docs"];
    expect["d/d docs/深层"];
    // Replace, delete, rename, move into a folder, write inside a file.
    auto bigger = Pattern(50000, 99);
    // The name matches a.txt apart from case, so this must replace that file, not add a second
    // one. A leftover a.txt would be caught by the reverse check on the listing.
    ASSERT_TRUE(PutFile(f, u"\\A.TXT", bigger));
    expect.erase("r/r a.txt");  // the new set takes the name as given
    expect["r/r A.TXT"] = bigger;
    ASSERT_TRUE(f.DeleteFile(u"\\file_number_7.dat"));
    expect.erase("r/r file_number_7.dat");
    ASSERT_TRUE(f.MoveFile(u"\\file_number_8.dat", u"\\renamed.dat"));
    expect["r/r renamed.dat"] = expect["r/r file_number_8.dat"];
    expect.erase("r/r file_number_8.dat");
    // The target is an existing directory, so the file moves into it and keeps its name.
    ASSERT_TRUE(f.MoveFile(u"\\file_number_9.dat", u"\\docs"));
    expect["r/r docs/file_number_9.dat"] = expect["r/r file_number_9.dat"];
    expect.erase("r/r file_number_9.dat");
    {
      auto h = f.CreateFile(u"\\fifteen_chars_1", kOpenExisting);
      ASSERT_TRUE(h);
      const char patch[] = "patched";
      uint32_t w = 0;
      // Bytes 100 to 106 lie inside the 4096-byte file, so the size must not change. Only 7 bytes
      // are written, leaving out the terminator of the array.
      ASSERT_EQ(f.SetFilePointer(h.get(), 100), 100);
      ASSERT_TRUE(f.WriteFile(h.get(), patch, 7, &w));
      ASSERT_TRUE(f.CloseHandle(std::move(h)));
      std::memcpy(expect["r/r fifteen_chars_1"].data() + 100, patch, 7);
    }
    // This directory is never entered in the expected map, so it fails the test if it still shows
    // up in the listing.
    ASSERT_TRUE(f.CreateDirectory(u"\\empty"));
    ASSERT_TRUE(f.RemoveDirectory(u"\\empty"));
    ASSERT_TRUE(f.SetVolumeLabel(u"KESTRUM"));
    EXPECT_EQ(m.volume->status(), 0);
  }
  int rc = 0;
  const std::string fsck = Fsck(img, &rc);
  EXPECT_EQ(rc, 0) << fsck;
  auto listing = Listing(img);
  for (const auto& [name, data] : expect) {
    auto it = listing.find(name);
    ASSERT_NE(it, listing.end()) << name;
    if (name.rfind("r/r", 0) == 0) {
      EXPECT_EQ(Icat(img, it->second), Str(data)) << name;
    }
  }
  // The loop above finds missing files; this one finds names that should have gone, such as the
  // deleted file and the old names of moved ones.
  for (const auto& [name, inode] : listing) EXPECT_TRUE(expect.count(name)) << "unexpected " << name;
  std::string label;
  RunCommand(std::string(kSbin) + "exfatlabel '" + img + "'", &label);
  EXPECT_NE(label.find("KESTRUM"), std::string::npos) << label;
  ExpectNoLeaks(img);
  // A fresh mount takes its free count from the image, to be compared with the count an
  // independent tool reports.
  Mounted again(img);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(uint64_t(again.volume->FreeClusterCount()), DumpFreeClusters(img));
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, EngineWrites, ::testing::Values(512u, 4096u, 32768u));

// A second writer: exfat-fuse on a loop device, where the machine has them.
class LoopMount {
 public:
  // Any failure leaves mounted_ false and a reason in why_, which the test reports as it skips.
  // The checks that need no device come first, so there is nothing to undo until losetup has
  // succeeded.
  explicit LoopMount(const std::string& img, const std::string& dir) : dir_(dir) {
    std::string dev;
    if (geteuid() != 0) {
      why_ = "needs root for a loop device";
      return;
    }
    if (!HaveTool("mount.exfat-fuse") || !std::filesystem::exists("/dev/fuse")) {
      why_ = "exfat-fuse or /dev/fuse missing";
      return;
    }
    if (RunCommand("losetup -f --show '" + img + "'", &dev) != 0) {
      why_ = "no loop device: " + dev;
      return;
    }
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    // The trailing newline had to go first, because the path is built into later commands and into
    // the sysfs path.
    dev_ = dev;
    std::filesystem::create_directories(dir_);
    std::string out;
    if (RunCommand(std::string(kSbin) + "mount.exfat-fuse '" + dev_ + "' '" + dir_ + "'", &out) != 0) {
      why_ = "mount.exfat-fuse failed: " + out;
      // Gives the loop device back at once. With dev_ cleared, the destructor has nothing left to
      // do.
      RunCommand("losetup -d " + dev_);
      dev_.clear();
      return;
    }
    mounted_ = true;
  }
  // Harmless after an explicit Unmount, which leaves mounted_ false and dev_ empty.
  ~LoopMount() { Unmount(); }
  // Returns once exfat-fuse has written everything and let go of the device. A process that made
  // a mount namespace of its own while the volume was mounted holds a copy of the mount, so our
  // umount alone may leave the daemon running, its data not yet on the image.
  void Unmount() {
    if (mounted_) RunCommand("umount '" + dir_ + "'");
    mounted_ = false;
    if (dev_.empty()) return;
    RunCommand("losetup -d " + dev_);  // while still held: cleared on the last close
    // For /dev/loop3 this is /sys/block/loop3/loop, which exists only while a file is attached to
    // the device, so its disappearance shows that the last holder has closed it.
    const std::string state = "/sys/block/" + dev_.substr(dev_.rfind('/') + 1) + "/loop";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::filesystem::exists(state) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(state)) << dev_ << " is still held 3 minutes after its unmount";
    dev_.clear();
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  // dev_ is non-empty only while a loop device is still to be detached; mounted_ tells whether a
  // umount is due as well.
  std::string dir_, dev_, why_;
  bool mounted_ = false;
};

void WriteHost(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// exfat-fuse fills the volume first. The engine then reads every file back and adds its own, and
// after a check by fsck.exfat a second mount reads everything again.
TEST(ExFatOracle, FilesOfAnotherWriterReadBackAndStayIntact) {
  if (!ToolsPresent()) GTEST_SKIP() << "exfatprogs or sleuthkit missing";
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  ASSERT_TRUE(MakeExFat(img, 16 << 20, 4096));
  std::map<std::u16string, std::vector<uint8_t>> expect;
  {
    LoopMount lm(img, tmp.Path() + "/mnt");
    if (!lm.ok()) GTEST_SKIP() << lm.why();
    const std::string root = tmp.Path() + "/mnt/";
    // A 100 KB file first, then enough files to grow the root beyond it (not contiguously).
    auto big = Pattern(100000, 5);
    WriteHost(root + "big.bin", big);
    expect[u"\\big.bin"] = big;
    for (int i = 0; i < 60; ++i) {
      auto d = Pattern(size_t(i * 100 + 1), uint32_t(i + 10));
      // With 32 or 33 characters the name takes three entries and the set 160 bytes, so 60 files
      // need 9,600 bytes, more than two 4096-byte clusters of directory.
      const std::string name = "root_file_with_a_long_name_" + std::to_string(i) + ".txt";
      WriteHost(root + name, d);
      expect[u"\\" + HostToVolumeName(name)] = d;
    }
    std::filesystem::create_directories(root + "a/b/c/d/e/f/g/h/i/j");
    auto deep = Pattern(3333, 77);
    WriteHost(root + "a/b/c/d/e/f/g/h/i/j/deep.bin", deep);
    expect[u"\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\deep.bin"] = deep;
    auto intl = Pattern(5000, 78);
    WriteHost(root + "Été报告ａｂ.txt", intl);
    expect[u"\\Été报告ａｂ.txt"] = intl;
    // Two files appended to in turn: fragmented chains.
    {
      std::ofstream x(root + "frag_x.bin", std::ios::binary), y(root + "frag_y.bin", std::ios::binary);
      std::vector<uint8_t> xd, yd;
      for (int i = 0; i < 12; ++i) {
        auto px = Pattern(5000, uint32_t(200 + i)), py = Pattern(5000, uint32_t(300 + i));
        x.write(reinterpret_cast<const char*>(px.data()), 5000);
        // Flushing hands each piece to the file system before the other file's turn. Without it
        // the stream could hold data back and the two files' allocations might not alternate.
        x.flush();
        y.write(reinterpret_cast<const char*>(py.data()), 5000);
        y.flush();
        xd.insert(xd.end(), px.begin(), px.end());
        yd.insert(yd.end(), py.begin(), py.end());
      }
      expect[u"\\frag_x.bin"] = xd;
      expect[u"\\frag_y.bin"] = yd;
    }
    lm.Unmount();
  }
  {
    Mounted m(img);
    ASSERT_TRUE(m.ok());
    for (const auto& [path, data] : expect) {
      std::vector<uint8_t> back;
      ASSERT_TRUE(GetFile(*m.files, path, &back)) << VolumeToHostName(path);
      EXPECT_EQ(back, data) << VolumeToHostName(path);
    }
    // The engine adds to the other writer's tree: the root grows again, a contiguous file grows.
    for (int i = 0; i < 40; ++i) {
      auto d = Pattern(2000, uint32_t(i + 500));
      const std::u16string p = u"\\engine_file_with_a_long_name_" + HostToVolumeName(std::to_string(i));
      ASSERT_TRUE(PutFile(*m.files, p, d)) << i;
      expect[p] = d;
    }
    auto h = m.files->CreateFile(u"\\big.bin", kOpenExisting);
    ASSERT_TRUE(h);
    // The pointer is at the old end of the file. Its 25 clusters have 2,400 bytes to spare, so the
    // tail first fills the last one and then needs 73 more.
    ASSERT_EQ(m.files->SetFilePointer(h.get(), 100000), 100000);
    auto tail = Pattern(300000, 9);
    uint32_t w = 0;
    ASSERT_TRUE(m.files->WriteFile(h.get(), tail.data(), uint32_t(tail.size()), &w));
    ASSERT_TRUE(m.files->CloseHandle(std::move(h)));
    expect[u"\\big.bin"].insert(expect[u"\\big.bin"].end(), tail.begin(), tail.end());
  }
  int rc = 0;
  const std::string fsck = Fsck(img, &rc);
  EXPECT_EQ(rc, 0) << fsck;
  // Mounting anew makes the reads depend on what reached the image, not on state the previous
  // mount held.
  Mounted again(img);
  ASSERT_TRUE(again.ok());
  for (const auto& [path, data] : expect) {
    std::vector<uint8_t> back;
    ASSERT_TRUE(GetFile(*again.files, path, &back)) << VolumeToHostName(path);
    EXPECT_EQ(back, data) << VolumeToHostName(path);
  }
  ExpectNoLeaks(img);
}

TEST(ExFatOracle, LeakCheckCatchesAShrunkSet) {
  // The accounting itself must see a leak that fsck.exfat lets pass.
  if (!ToolsPresent()) GTEST_SKIP() << "exfatprogs or sleuthkit missing";
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  ASSERT_TRUE(MakeExFat(img, 8 << 20, 4096));
  {
    Mounted m(img);
    ASSERT_TRUE(PutFile(*m.files, u"\\f.bin", Pattern(100000, 1)));
  }
  // Establishes that nothing leaks beforehand, so the surplus found at the end comes from the
  // shrink alone.
  ExpectNoLeaks(img);
  {
    Mounted m(img);
    CFdtTableEx root(*m.volume);
    ASSERT_TRUE(root.OpenPath(u"\\"));
    CFdtItemEx* item = root.FindItem(u"f.bin");
    ASSERT_NE(item, nullptr);
    // Changes the recorded size but gives no clusters back: 100,000 bytes took 25 clusters, while
    // 100 bytes account for one.
    item->SetFileSize(100);
    // The set's checksum covers the size just changed, so it must be recomputed before the flush
    // for the set to be valid on disk.
    ASSERT_TRUE(root.UpdateSetChecksum(item));
    ASSERT_TRUE(root.Flush());
  }
  ImageIo io(img);
  Accounting a = CountClusters(io);
  EXPECT_GT(a.usedInBitmap, a.owned);
}

}  // namespace
}  // namespace kestrum::exfat::test
