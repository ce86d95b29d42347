// Simulated drives with a station worker for the image command and the image and machine items:
// what the worker left in the rows, the log, the image files and the emulated flash.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <set>

#include "sim/controller/drive_description.h"
#include "tests/worker_items/answer_faults.h"
#include "tests/worker_items/partition_items/drive_fixture.h"
#include "worker/items/image_request.h"

namespace kestrum::testing {

// The bytes of a test sector: its number and a seed, so a sector in the wrong place shows.
inline std::vector<uint8_t> PatternSector(uint64_t sector, uint8_t seed) {
  std::vector<uint8_t> s(512);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>((sector * 31 + i * 7 + seed) ^ (sector >> 8));
  return s;
}
inline std::vector<uint8_t> PatternBytes(uint64_t first, uint64_t count, uint8_t seed) {
  std::vector<uint8_t> out;
  for (uint64_t s = first; s < first + count; ++s) {
    const auto v = PatternSector(s, seed);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
inline uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Adds the fault lines of a description text ("status AC 5") to d.
inline bool AddFault(sim::DriveDescription& d, const std::string& fault, std::string* error) {
  auto parsed = sim::ParseDriveDescription("fault = " + fault + "\n", error);
  if (!parsed) return false;
  const sim::DriveFaults& f = parsed->faults;
  d.faults.commands.insert(d.faults.commands.end(), f.commands.begin(), f.commands.end());
  d.faults.flippedSectors.insert(d.faults.flippedSectors.end(), f.flippedSectors.begin(), f.flippedSectors.end());
  d.faults.badSectors.insert(d.faults.badSectors.end(), f.badSectors.begin(), f.badSectors.end());
  d.faults.writeErrorSectors.insert(d.faults.writeErrorSectors.end(), f.writeErrorSectors.begin(),
                                    f.writeErrorSectors.end());
  d.faults.readErrorSectors.insert(d.faults.readErrorSectors.end(), f.readErrorSectors.begin(),
                                   f.readErrorSectors.end());
  if (f.realSectors) {
    d.faults.realSectors = f.realSectors;
    d.faults.fakeMode = f.fakeMode;
    d.faults.aliasFrom = f.aliasFrom;
  }
  if (f.lun0Capacity) d.faults.lun0Capacity = f.lun0Capacity;
  return true;
}

// A tmpfs of `bytes` mounted over a folder and seen by the calling thread alone (a mount
// namespace of its own, left again at the end), so that a test fills a folder and not the
// machine's disk. It takes the right to mount (root): without it Mounted() is false, with why.
class ThreadTmpfs {
 public:
  ThreadTmpfs(const std::string& folder, uint64_t bytes) : folder_(folder) {
    std::filesystem::create_directories(folder);
    oldNs_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (oldNs_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    unshared_ = true;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("no tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ThreadTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    if (unshared_) {
      EXPECT_EQ(::setns(oldNs_, CLONE_NEWNS), 0) << std::strerror(errno);
    }
    if (oldNs_ >= 0) ::close(oldNs_);
  }
  ThreadTmpfs(const ThreadTmpfs&) = delete;
  ThreadTmpfs& operator=(const ThreadTmpfs&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  std::string folder_, why_;
  int oldNs_ = -1;
  bool unshared_ = false, mounted_ = false;
};

// Writes into folder until it is full: the bytes written.
inline uint64_t FillFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<uint8_t> chunk(65536, 0x5C);
  uint64_t total = 0;
  for (std::size_t n = chunk.size(); n >= 512;) {
    const ssize_t w = ::write(fd, chunk.data(), n);
    if (w > 0) total += static_cast<uint64_t>(w);
    else n /= 2;
  }
  ::close(fd);
  return total;
}

inline CreateImageRequest Request(uint32_t mode, uint32_t start, uint32_t end, uint32_t lun, const std::string& path) {
  CreateImageRequest r{};
  r.size = CreateImageRequest::kBytes;
  r.rangeMode = mode;
  r.startLba = start;
  r.endLba = end;
  r.lunIndex = lun;
  const std::u16string p = Utf8ToUtf16(path);
  std::copy(p.begin(), p.end(), r.imagePath);
  return r;
}

class ImageFixture : public DriveItemsTest {
 protected:
  // Plugs a drive without the stand-in volume; returns its index.
  int PlugDrive(sim::DriveDescription d) {
    station_.Plug(std::move(d), false);
    return count_++;
  }

  std::unique_ptr<CI2CObject> OpenWorker(int i, const SettingsRecord* s = nullptr) {
    station_.UseSettings(s ? *s : ItemsRecord({}));
    auto w = std::make_unique<CI2CObject>(station_.At(i).key, ui_.Window(), false, env_);
    w->SetIndex(i);
    EXPECT_EQ(w->Open(), 1);
    return w;
  }

  // Worker command 6 on drive i: its result; rows_ and log_ hold what it reported. A fault goes
  // in front of the drive once the worker has opened it (faulty_ then tells whether it came).
  int32_t Create(int i, uint32_t mode, uint32_t start, uint32_t end, uint32_t lun, const std::string& path,
                 const AnswerFault* fault = nullptr) {
    auto w = OpenWorker(i);
    if (fault)
      faulty_ = FaultyAnswers::Install(*station_.Bus().Target(station_.At(i).id), station_.At(i).controller, *fault);
    const size_t before = ui_.Rows(i).size();
    const CreateImageRequest r = Request(mode, start, end, lun, path);
    const int32_t result = w->CreateImage(&r);
    const auto all = ui_.Rows(i);
    rows_.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    log_ = Utf16ToUtf8(w->LogSnapshot());
    return result;
  }
  // The image writer onto drive i's LUN 0 (its capacity from the controller), then its compare.
  int32_t WriteBack(int i, const std::string& path, bool verify) {
    auto w = OpenWorker(i);
    uint32_t capacity = 0;
    if (w->ReadLun0Capacity(&capacity) < 0) return -2;
    const int32_t r = w->WriteAndVerifyImage(path, capacity, false, verify);
    log_ = Utf16ToUtf8(w->LogSnapshot());
    return r;
  }
  int32_t VerifyOnly(int i, const std::string& path) {
    auto w = OpenWorker(i);
    uint32_t capacity = 0;
    if (w->ReadLun0Capacity(&capacity) < 0) return -2;
    const int32_t r = w->VerifyImage(path, capacity);
    log_ = Utf16ToUtf8(w->LogSnapshot());
    return r;
  }

  void FillFlash(uint64_t first, uint64_t count, uint8_t seed, int i = 0) {
    ASSERT_TRUE(Flash(i).Write(first, PatternBytes(first, count, seed)));
  }
  std::vector<uint8_t> FlashBytes(uint64_t first, uint64_t count, int i = 0) {
    std::vector<uint8_t> out(count * 512);
    EXPECT_TRUE(Flash(i).Read(first, out));
    return out;
  }
  // Shows a table as the drive's live LUN table.
  void ShowTable(const PartitionDescriptor& d, int i = 0) {
    const auto bytes = d.Bytes();
    Controller(i).SetRegisters(vendor::RegistersForFamily(Controller(i).Family()).lunTable, bytes);
  }
  // The names in the scratch folder are exactly these.
  bool ScratchHoldsOnly(std::set<std::string> names) {
    std::set<std::string> got;
    for (const auto& e : std::filesystem::directory_iterator(scratch_)) got.insert(e.path().filename().string());
    if (got != names) {
      for (const auto& n : got) ADD_FAILURE() << "scratch holds " << n;
      return false;
    }
    return true;
  }

  // A FAT32 volume made by mkfs.fat with the given files (name, size) written by mtools, put on
  // drive i's flash from sector 0.
  void MakeFat32(int i, const std::vector<std::pair<std::string, std::size_t>>& files, uint8_t seed = 1) {
    const uint64_t sectors = Controller(i).Lun0Sectors();
    const std::string image = scratch_ + "mkfs.img";
    {
      std::string error;
      ASSERT_TRUE(sim::Medium::Create(image, sectors, &error)) << error;
    }
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "MTOOLS_SKIP_CHECK=1"};
    ChildResult r = RunChild({"/usr/sbin/mkfs.fat", "-F", "32", "-s", "1", "-n", "MASTER", image}, env, 60000);
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.output;
    for (const auto& [name, size] : files) {
      const std::string host = scratch_ + name;
      std::string bytes(size, '\0');
      for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 131 + seed + name.size()) & 0xFF);
      WriteBytes(host, bytes);
      r = RunChild({"/usr/bin/mcopy", "-i", image, host, "::" + name}, env, 60000);
      ASSERT_TRUE(r.exited && r.exitCode == 0) << r.output;
      std::filesystem::remove(host);
    }
    const auto bytes = ReadAll(image);
    ASSERT_TRUE(Flash(i).Write(0, bytes));
    std::filesystem::remove(image);
  }

  std::vector<Row> rows_;
  std::string log_;
  int count_ = 0;
  std::shared_ptr<FaultyAnswers> faulty_;
};

}  // namespace kestrum::testing
