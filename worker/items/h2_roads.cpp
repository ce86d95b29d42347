/*
 * Two implementations of the same positional file interface hold the numbered test files: one goes
 * through the engine's static file calls and emulates positions with a remembered file pointer,
 * the other uses pwrite and pread on a descriptor. Each keeps one open file, closed by the next
 * open and by the destructor, so an open must succeed before transfers. The host side tries
 * O_DIRECT first; where that is refused it syncs and drops cached pages around each file, and
 * collects a note that the caller takes once.
 */
#include "worker/items/h2_roads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "fs/volume.h"

namespace kestrum {

AlignedBuffer::AlignedBuffer(std::size_t bytes) : size(bytes) {
  void* p = nullptr;
  // posix_memalign reports failure by its return value, not through errno; its memory is released
  // with free, as the destructor does.
  if (::posix_memalign(&p, 4096, bytes) != 0) throw std::bad_alloc();
  data = static_cast<uint8_t*>(p);
}

AlignedBuffer::~AlignedBuffer() { std::free(data); }

namespace {

// Digits and the suffix are ASCII, so widening char by char gives valid UTF-16: n = 3 becomes
// \3.h2w in the root folder.
std::u16string OwnName(uint32_t n) {
  const std::string s = "\\" + std::to_string(n) + ".h2w";
  return std::u16string(s.begin(), s.end());
}

constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u;
constexpr uint32_t kShareRead = 1, kShareWrite = 2;
constexpr uint32_t kFlagWriteThrough = 0x80000000u, kFlagNoBuffering = 0x20000000u;

class OwnRoad final : public H2Road {
 public:
  explicit OwnRoad(CVolumeHolder* holder) : holder_(holder) {}
  ~OwnRoad() override { Close(); }

  bool FreeSpace(uint64_t* freeBytes, uint64_t* totalBytes) override {
    uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
    if (!CVolumeHolder::GetDiskFreeSpace(holder_, &spc, &bps, &freeClusters, &total)) return false;
    // Widened before multiplying: 64 sectors of 512 bytes make 32768, and 200000 such clusters are
    // 6553600000 bytes, past 32 bits.
    const uint64_t cluster = uint64_t{spc} * bps;
    *freeBytes = cluster * freeClusters;
    *totalBytes = cluster * total;
    return true;
  }
  bool OpenWrite(uint32_t n) override {
    Close();
    file_ = CVolumeHolder::CreateFile(holder_, OwnName(n), kGenericWrite, kShareWrite, kCreateAlways,
                                      kFlagWriteThrough | kFlagNoBuffering);
    // A new handle starts at byte 0, so a first write at offset 0 needs no seek.
    position_ = 0;
    return Valid();
  }
  bool OpenRead(uint32_t n) override {
    Close();
    file_ = CVolumeHolder::CreateFile(holder_, OwnName(n), kGenericRead, kShareRead, kOpenExisting, kFlagNoBuffering);
    // UINT64_MAX stands for an unknown position: it equals no real offset, so the first read seeks
    // explicitly.
    position_ = UINT64_MAX;
    return Valid();
  }
  bool WriteAt(uint64_t offset, const uint8_t* data, uint32_t bytes) override {
    if (!Valid() || !Seek(offset)) return false;
    uint32_t written = 0;
    // A short write counts as a failure. The file pointer is then in doubt, so the position is
    // marked unknown and the next transfer seeks again.
    const bool ok = CVolumeHolder::WriteFile(file_, data, bytes, &written) != 0 && written == bytes;
    position_ = ok ? offset + bytes : UINT64_MAX;
    return ok;
  }
  int64_t ReadAt(uint64_t offset, uint8_t* data, uint32_t bytes) override {
    if (!Valid() || !Seek(offset)) return -1;
    uint32_t got = 0;
    if (!CVolumeHolder::ReadFile(file_, data, bytes, &got) || got > bytes) {
      position_ = UINT64_MAX;
      return -1;
    }
    // Advances by what was read, not what was asked, so the position stays right after a short
    // read at the end of the file.
    position_ = offset + got;
    return got;
  }
  void Close() override {
    if (Valid()) CVolumeHolder::CloseHandle(file_);
    file_ = InvalidFileHandle();
  }
  // Uses a handle of its own, leaving the open test file and its position alone.
  int64_t FileSize(uint32_t n) override {
    FsFileHandle* f = CVolumeHolder::CreateFile(holder_, OwnName(n), kGenericRead, kShareRead, kOpenExisting, 0);
    if (f == InvalidFileHandle() || f == nullptr) return -1;
    const auto size = static_cast<int64_t>(f->size);
    CVolumeHolder::CloseHandle(f);
    return size;
  }
  bool Delete(uint32_t n) override {
    if (!holder_ || !holder_->Volume()) return false;
    // This calls the volume directly, so it takes the AutoMutex on the device context itself and
    // gives up when IsExist() is true.
    AutoMutex busy(holder_->DeviceContext());
    if (busy.IsExist()) return false;
    return holder_->Volume()->DeleteFile(OwnName(n)) != 0;
  }

 private:
  bool Valid() const { return file_ != InvalidFileHandle() && file_ != nullptr; }
  // Moves only when the file is not already there: sequential transfers need no seek.
  bool Seek(uint64_t offset) {
    if (position_ == offset) return true;
    int32_t high = static_cast<int32_t>(offset >> 32);
    const uint32_t low = CVolumeHolder::SetFilePointer(file_, static_cast<int32_t>(offset & 0xFFFFFFFFu), &high);
    // The result is checked by rejoining both halves, not by an error code. For 6 GiB
    // (0x180000000) high is 1 and low is 0x80000000, negative as the int32_t argument but restored
    // by the unsigned return value.
    const uint64_t at = (uint64_t{static_cast<uint32_t>(high)} << 32) | low;
    if (at != offset) return false;
    position_ = offset;
    return true;
  }
  CVolumeHolder* holder_;
  FsFileHandle* file_ = InvalidFileHandle();
  uint64_t position_ = 0;
};

class HostRoad final : public H2Road {
 public:
  // An empty root stays empty instead of becoming "/", so FreeSpace refuses it rather than
  // measuring the system's root.
  HostRoad(std::string root, bool direct)
      : root_(root.empty() || root.back() == '/' ? root : root + "/"), tryDirect_(direct) {}
  ~HostRoad() override { Close(); }

  bool FreeSpace(uint64_t* freeBytes, uint64_t* totalBytes) override {
    struct statvfs st {};
    if (root_.empty() || ::statvfs(root_.c_str(), &st) != 0) return false;
    // statvfs counts blocks in f_frsize units; f_bavail leaves out the blocks reserved for
    // privileged users.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    *freeBytes = unit * st.f_bavail;
    *totalBytes = unit * st.f_blocks;
    return true;
  }
  bool OpenWrite(uint32_t n) override {
    Close();
    full_ = false;
    const std::string path = Path(n);
    fd_ = tryDirect_ ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_DIRECT | O_DSYNC,
                              0644)
                     : -1;
    direct_ = fd_ >= 0;
    // errno counts only after a direct attempt. Just EINVAL leads to the buffered open; a missing
    // folder or denied access stays a failure.
    if (fd_ < 0 && (!tryDirect_ || errno == EINVAL)) {
      // The file system refuses O_DIRECT: write through and drop the cache after each file.
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_DSYNC, 0644);
      if (fd_ >= 0) NoteBuffered();
    }
    writing_ = true;
    return fd_ >= 0;
  }
  bool OpenRead(uint32_t n) override {
    Close();
    const std::string path = Path(n);
    fd_ = tryDirect_ ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECT) : -1;
    direct_ = fd_ >= 0;
    if (fd_ < 0 && (!tryDirect_ || errno == EINVAL)) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ >= 0) {
        NoteBuffered();
        // Pages left from writing the file would otherwise answer the reads.
        DropCache(fd_);
      }
    }
    writing_ = false;
    return fd_ >= 0;
  }
  bool WriteAt(uint64_t offset, const uint8_t* data, uint32_t bytes) override {
    uint32_t done = 0;
    while (done < bytes) {
      const ssize_t r = ::pwrite(fd_, data + done, bytes - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      // Zero progress also ends the loop, which could otherwise spin forever; only ENOSPC marks
      // the volume as full.
      if (r <= 0) {
        full_ = r < 0 && errno == ENOSPC;
        return false;
      }
      done += static_cast<uint32_t>(r);
    }
    return true;
  }
  int64_t ReadAt(uint64_t offset, uint8_t* data, uint32_t bytes) override {
    uint32_t done = 0;
    while (done < bytes) {
      const ssize_t r = ::pread(fd_, data + done, bytes - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) break;
      done += static_cast<uint32_t>(r);
    }
    return done;
  }
  void Close() override {
    if (fd_ < 0) return;
    // The sync comes first because POSIX_FADV_DONTNEED does not discard dirty pages.
    if (writing_ && !direct_) {
      ::fdatasync(fd_);
      DropCache(fd_);
    }
    ::close(fd_);
    fd_ = -1;
  }
  int64_t FileSize(uint32_t n) override {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link under a test file's name counts as absent,
    // in line with O_NOFOLLOW in the opens.
    if (::lstat(Path(n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
  }
  bool Delete(uint32_t n) override { return ::unlink(Path(n).c_str()) == 0; }
  bool LastWriteWasFull() const override { return full_; }
  std::string TakeNote() override {
    std::string n;
    // Empties the note while noted_ and unsure_ stay set, so neither message is produced again by
    // this road.
    n.swap(note_);
    return n;
  }

 private:
  std::string Path(uint32_t n) const { return root_ + std::to_string(n) + ".h2w"; }
  void NoteBuffered() {
    if (noted_) return;
    noted_ = true;
    // Plain assignment loses no residency warning, since this runs before the first DropCache.
    note_ = "H2: " + root_ + " refuses O_DIRECT; the read-back goes through fdatasync and dropped cache pages";
  }
  // Drops the file's cached pages and says so in the note when some stay resident: the read-back
  // would then test the host's memory, not the drive.
  void DropCache(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat st {};
    // An empty file cannot be mapped; once the warning is given, pages are still dropped but no
    // longer checked.
    if (::fstat(fd, &st) != 0 || st.st_size == 0 || unsure_) return;
    // At most the first 64 MiB are checked, which bounds the mapping and the vector.
    const std::size_t length = static_cast<std::size_t>(std::min<off_t>(st.st_size, off_t{64} << 20));
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    // One byte per page, rounded up: 10000 bytes with 4096-byte pages need 3.
    std::vector<unsigned char> resident((length + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
    if (::mincore(map, length, resident.data()) == 0) {
      for (unsigned char r : resident) {
        // Only the lowest bit of a mincore byte is defined; it means the page is in memory.
        if (r & 1) {
          unsure_ = true;
          note_ += std::string(note_.empty() ? "H2: " : "; ") + "cached pages stayed resident: the cache bypass is not sure";
          break;
        }
      }
    }
    ::munmap(map, length);
  }
  std::string root_;
  bool tryDirect_;
  int fd_ = -1;
  bool writing_ = false, direct_ = false, full_ = false, noted_ = false, unsure_ = false;
  std::string note_;
};

}  // namespace

std::unique_ptr<H2Road> MakeOwnH2Road(CVolumeHolder* holder) { return std::make_unique<OwnRoad>(holder); }
std::unique_ptr<H2Road> MakeHostH2Road(const std::string& mountPoint, bool direct) {
  return std::make_unique<HostRoad>(mountPoint, direct);
}

}  // namespace kestrum
