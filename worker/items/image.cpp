// Drive images: worker command 6 copies a LUN (whole, its used part, or a sector range) into an
// ".img" file; the Write Image Data item writes such a file back and can read it back to compare.
//
// An ".img" is a u32 little-endian header, the capacity in sectors of the LUN it was taken from,
// then the sectors from sector 0. A master image is copied onto whole batches, so nothing here
// may read it wrong, leave it half-written or write it past its LUN:
//  - the file is built under a temporary name and renamed only once complete and flushed;
//  - every sector read must come back with good status and all its bytes (the channel checks);
//  - the slot named is shown as LUN 0 for the copy, index 0 too (the drive may show another
//    slot there), and its capacity must be what the drive then reports and the slot's size: a
//    register answering garbage would otherwise size a file that fills the disk, or one of part
//    of the LUN under a header that passes for it;
//  - the drive's own LUN table is back (read back and compared) before the file is put in place;
//  - the image's folder must have room for the whole file before it is begun;
//  - a range image that does not start at sector 0 gets the header 0, which no LUN matches, so
//    it can never be written back over the start of a drive;
//  - a file with more sectors than the LUN, an empty file, or a header that is not the LUN's
//    capacity is refused before the first write.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "fs/volume.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "worker/i2c_object.h"
#include "worker/items/image_request.h"
#include "worker/items/lun_table.h"
#include "worker/items/owner_file.h"
#include "worker/protocol/param_block.h"

namespace kestrum {

namespace {

constexpr uint32_t kBlockSectors = 128;
constexpr uint32_t kBlockBytes = kBlockSectors * 512;
constexpr uint32_t kHeaderBytes = 4;
constexpr uint8_t kPoison = 0xA5;
// Where a block read for an image file starts in its page. The file holds each block 4 bytes past
// where the drive holds it (behind the header), so one of its two copies, the drive's into memory
// and memory's into the file, keeps no page offset. A copy to a destination a few bytes past its
// source's place in a page runs many times slower on some processors (their string copy takes
// the two for overlapping); from the middle of a page neither copy comes near that, and the block
// stays on a sector boundary for the transfer.
constexpr std::size_t kFileBlockOffset = 2048;

// Reads up to out.size() bytes at offset; the count read (short only at the end of the file), -1.
ssize_t ReadFull(int fd, std::span<uint8_t> out, uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The percent of a block loop, posted only when its text changes.
class PercentRow {
 public:
  explicit PercentRow(CI2CObject& w) : w_(w) {}
  void Post(uint64_t done, uint64_t total) {
    const uint64_t p = total == 0 ? 100 : done * 100 / total;
    if (p == last_) return;
    last_ = p;
    const std::string text = std::to_string(p) + "%";
    w_.PostRow(nullptr, text.c_str(), kColorKeep, kColorKeep);
  }

 private:
  CI2CObject& w_;
  uint64_t last_ = ~0ull;
};

// A transfer buffer on a page boundary: the kernel copies whole pages to and from it, and a
// pass-through transfer can use it without a bounce buffer.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t bytes)
      : data_(static_cast<uint8_t*>(::operator new(bytes, std::align_val_t{4096}))), size_(bytes) {}
  ~PageBuffer() { ::operator delete(data_, std::align_val_t{4096}); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  uint8_t* data_;
  std::size_t size_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

int32_t CI2CObject::ReadLun0Capacity(uint32_t* sectors) {
  if (!channel_) return -1;
  const uint16_t reg = controllerFamily == vendor::kFamilyTarn ? vendor::kLun0CapacityTarn
                                                               : vendor::RegistersForFamily(controllerFamily).lunTable;
  // The answer sizes what is read and written: a refused or short read gives none.
  std::array<uint8_t, vendor::kRegisterReadLength> answer{};
  if (channel_->ReadCheckedRegister(reg, vendor::kRegisterReadLength, answer) < 0) return -1;
  *sectors = vendor::GetBe32(answer.data());
  return 0;
}

int32_t CI2CObject::CreateImage(const CreateImageRequest* request) {
  BeginCommand();
  int32_t result = -1;
  if (!Guarded([&] { result = CreateImageBody(request); })) result = -1;
  EndCommand();
  return result;
}

int32_t CI2CObject::CreateImageBody(const CreateImageRequest* request) {
  PostRow("!startTime", nullptr, kColorKeep, kColorKeep);
  const auto fail = [this](const char* text, const std::string& why = {}) {
    if (!why.empty()) AppendLog("Create image: " + why);
    if (text) PostRow(text, "Fail", kColorRed, kColorKeep);
    PostRow("!stoptime", nullptr, kColorKeep, kColorKeep);
    return -1;
  };
  if (!request || request->size != CreateImageRequest::kBytes) return fail("Param Error", "no request");
  PostRow("Create Image...", "...", kColorKeep, kColorKeep);
  // The path is outside input: bounded, and it must end within its field.
  const char16_t* p = request->imagePath;
  const auto end = std::find(p, p + CreateImageRequest::kPathChars, u'\0');
  if (end == p || end == p + CreateImageRequest::kPathChars) return fail("Param Error", "no image path");
  const std::string path = Utf16ToUtf8(std::u16string_view(p, static_cast<std::size_t>(end - p)));

  // lunIndex is a slot of the descriptor the parameter block stores, as the partition item
  // laid it out (slot 1 is the normal disk of the layouts behind a security area), not a LUN
  // of what the drive shows now. The live table is kept to be put back afterwards.
  VendorChannel* ch = channel_.get();
  ParamBlock block;
  PartitionDescriptor live;
  if (!ch || ch->ProbeSectorSize() < 0 || ReadParamBlockInSequence(*ch, block) < 0)
    return fail(nullptr, "the drive's parameter block cannot be read");
  if (ReadShownLunTable(*ch, &live) < 0) return fail(nullptr, "the drive's LUN table cannot be read");
  const PartitionDescriptor stored = PartitionDescriptor::FromBlock(block);
  const uint32_t lun = request->lunIndex;
  if (lun > 3) return fail("Param Error", "the drive has no slot " + std::to_string(lun));
  const int slot = static_cast<int>(lun);
  if (stored.slotType[slot] == vendor::kCdromSlotType) return fail("Cdrom Error");
  if (stored.slotSize[slot] == 0) return fail("Param Error", "slot " + std::to_string(slot) + " holds no sectors");

  // From here the live table changes: the guard puts it back on every way out (and the sector
  // size is probed again after it), and the volume (which flushes through LUN 0) is closed
  // before that. Slot 0 is selected too: the drive may show another slot as LUN 0 (a security
  // area opened), whose sectors would otherwise go into the image under slot 0's size.
  struct Reprobe {
    VendorChannel& ch;
    ~Reprobe() { ch.ProbeSectorSize(); }
  } reprobe{*ch};
  std::optional<LunTableGuard> guard;
  VolumeCloser close{volume_};
  volume_.reset();
  guard.emplace(*ch, live);
  // A selection the drive did not take would copy the slot shown before under this header.
  if (SelectLun(*ch, stored, slot) < 0)
    return fail("Send Command Fail", "slot " + std::to_string(slot) + " cannot be shown");
  ch->ProbeSectorSize();

  uint32_t capacity = 0;
  if (lun > 0) {
    capacity = stored.slotSize[slot];
  } else if (ReadLun0Capacity(&capacity) < 0) {
    return fail("Send Command Fail", "LUN 0's capacity cannot be read");
  }
  // The capacity sizes the file and is its header, which decides the LUNs it is written back
  // to: one the drive does not back (a register answering garbage) must not fill the image's
  // folder, and one short of the slot would make an image of part of it that passes for whole.
  // It is what the drive reports for the slot shown, and the slot's own size.
  uint64_t reported = 0;
  if (ch->ReadCapacitySectors(&reported) < 0)
    return fail("Send Command Fail", "the drive does not report the size of slot " + std::to_string(slot));
  if (capacity != reported || capacity != stored.slotSize[slot])
    return fail("Send Command Fail", "a capacity of " + std::to_string(capacity) + " sectors disagrees with the " +
                                         std::to_string(reported) + " the drive reports or the " +
                                         std::to_string(stored.slotSize[slot]) + " of slot " +
                                         std::to_string(slot));
  capacitySectors = capacity;

  uint64_t first = 0, last = 0;   // the range, both included
  switch (request->rangeMode) {
    case CreateImageRequest::kWholeLun:
      if (capacity == 0) return fail("Param Error", "the LUN has no sectors");
      last = capacity - 1;
      break;
    case CreateImageRequest::kUsedPart: {
      std::unique_ptr<OwnVolume> v;
      for (int attempt = 0; attempt < 5 && !v && env_->openVolume; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(env_->readyRetryDelayMs));
        v = env_->openVolume(sectorIo_);
      }
      CVolumeHolder* holder = v ? v->Holder() : nullptr;
      const uint64_t used = holder ? std::min<uint64_t>(CVolumeHolder::GetUsedEndSector(holder), capacity) : 0;
      v.reset();
      if (used == 0) return fail("FileSystem Error", "the LUN's volume cannot be read");
      last = used - 1;
      break;
    }
    case CreateImageRequest::kSectorRange:
      first = request->startLba;
      last = request->endLba;
      if (first > last || last >= capacity)
        return fail("Param Error", "sectors " + std::to_string(first) + " to " + std::to_string(last) +
                                       " are not within the LUN's " + std::to_string(capacity));
      break;
    default:
      return fail("Param Error", "unknown range mode " + std::to_string(request->rangeMode));
  }

  // The file goes beside its target: the folder must hold it whole, or the write would fill the
  // disk before it fails.
  const uint64_t fileBytes = kHeaderBytes + (last - first + 1) * 512;
  if (std::string room; !FolderHasRoom(path, fileBytes, &room))
    return fail("Save image file fail", path + ": " + room);

  OwnerFile file;
  std::string why;
  if (!file.Create(path, &why)) return fail("Save image file fail", path + ": " + why);
  // A range that does not start at sector 0 cannot be written back where it came from by a
  // writer that starts at sector 0: its header matches no LUN.
  const uint32_t header = first == 0 ? capacity : 0;
  if (first != 0)
    AppendLog("Create image: sectors from " + std::to_string(first) +
              " on; header 0, so the file is never written back to a drive");
  std::array<uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), &header, sizeof header);   // little-endian host
  if (!file.Write(h)) return fail("Save image file fail", path + ": header not written");
  if (ImageProgressRow(first, last, file) != 1) {
    // The operator's Stop is no failure of the file: the row says the run was stopped.
    if (GetStop() != 0) return EndStoppedRun();
    return fail("Save image file fail");
  }
  // The drive shows its own table again before the file is put in place: a drive left showing
  // the slot selected (a security area in place of the normal disk) is no image made.
  if (guard->Restore() < 0) return fail("Send Command Fail", "the drive's LUN table cannot be put back");
  if (!file.Commit(&why)) return fail("Save image file fail", path + ": " + why);

  PostRow("Create Image Complete", "Succeed", kColorGreen, kColorKeep);
  PostRow("!stoptime", nullptr, kColorKeep, kColorKeep);
  return 0;
}

int32_t CI2CObject::ImageProgressRow(uint64_t first, uint64_t last, OwnerFile& file) {
  const uint64_t total = last - first + 1;
  PageBuffer buffer(kFileBlockOffset + kBlockBytes);
  PercentRow percent(*this);
  for (uint64_t done = 0; done < total;) {
    if (GetStop() != 0) {
      AppendLog("Create image: stopped");
      return 0;
    }
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kBlockSectors, total - done));
    // No fill beforehand: the channel fails any read that does not move every byte. The file
    // takes the block from where the drive put it.
    const std::span<uint8_t> block(buffer.data() + kFileBlockOffset, n * 512u);
    const uint64_t lba = first + done;
    if (channel_->VendorReadSectors(static_cast<uint32_t>(lba), n, block) != 1) {
      AppendLog("Create image: sectors " + std::to_string(lba) + " to " + std::to_string(lba + n - 1) +
                " cannot be read");
      return 0;
    }
    if (!file.Write(block)) {
      AppendLog("Create image: the file cannot be written");
      return 0;
    }
    done += n;
    percent.Post(done, total);
  }
  return 1;
}

int32_t CI2CObject::WriteAndVerifyImage(const std::string& path, uint32_t lunSectors, bool raw, bool verify) {
  if (!channel_) return -1;
  uint64_t n = 0, offset = 0;
  Fd fd{OpenImage(path, lunSectors, raw, &n, &offset)};
  if (fd.fd < 0) return -1;
  PostRow("Writing Image...", "...", kColorKeep, kColorKeep);
  PageBuffer buffer(kBlockBytes);
  PercentRow percent(*this);
  // A Stop does not cut the write: half an image is no volume at all. Only a drive that is gone
  // (its commands cancelled) ends it early; the verify after it is what a Stop skips.
  for (uint64_t lba = 0; lba < n;) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(kBlockSectors, n - lba));
    const std::span<uint8_t> block(buffer.data(), count * 512u);
    const ssize_t got = ReadFull(fd.fd, block, offset + lba * 512);
    if (got <= 0) {
      AppendLog("Writing image: " + path + " cannot be read");
      return -1;
    }
    // The last sector of a file that is not whole sectors is padded with zeros.
    std::memset(block.data() + got, 0, block.size() - static_cast<std::size_t>(got));
    if (channel_->VendorWriteSectors(static_cast<uint32_t>(lba), count, block) != 1) {
      AppendLog("Writing image: sectors from " + std::to_string(lba) + " cannot be written");
      return -1;
    }
    lba += count;
    percent.Post(lba, n);
  }
  if (!verify) return 0;
  // The image is whole: a Stop now only skips (or ends) the read-back, which is no failed write.
  int32_t compared = kImageNotVerified;
  if (GetStop() == 0) {
    PostRow("Verify Image...", "...", kColorKeep, kColorKeep);
    compared = CompareImage(fd.fd, path, offset, n);
  }
  if (compared == kImageNotVerified) AppendLog("Writing image: stopped after the write, not verified");
  return compared;
}

int32_t CI2CObject::VerifyImage(const std::string& path, uint32_t lunSectors) {
  if (!channel_) return -1;
  uint64_t n = 0, offset = 0;
  // An image of no sectors (a header only) has nothing that could differ: it passes.
  Fd fd{OpenImage(path, lunSectors, false, &n, &offset, true)};
  if (fd.fd < 0) return -1;
  PostRow("Verify Image...", "...", kColorKeep, kColorKeep);
  return CompareImage(fd.fd, path, offset, n) == 0 ? 0 : -1;
}

int CI2CObject::OpenImage(const std::string& path, uint32_t lunSectors, bool raw, uint64_t* sectors,
                          uint64_t* offset, bool emptyPasses) {
  std::string why;
  uint64_t size = 0;
  Fd fd{OpenRegularForRead(path, &size, &why)};
  const auto refuse = [&](const std::string& reason) {
    AppendLog("Image " + path + ": " + reason + "; nothing written");
    return -1;
  };
  if (fd.fd < 0) return refuse(why);
  *offset = raw ? 0 : kHeaderBytes;
  if (!raw) {
    std::array<uint8_t, kHeaderBytes> h{};
    if (ReadFull(fd.fd, h, 0) != static_cast<ssize_t>(h.size())) return refuse("no header");
    uint32_t header = 0;
    std::memcpy(&header, h.data(), sizeof header);
    if (header != lunSectors)
      return refuse("made from a LUN of " + std::to_string(header) + " sectors, this LUN has " +
                    std::to_string(lunSectors));
  }
  const uint64_t n = (size - *offset + 511) / 512;
  if (n == 0 && !emptyPasses) return refuse("no sectors");
  if (n > lunSectors)
    return refuse(std::to_string(n) + " sectors do not fit a LUN of " + std::to_string(lunSectors));
  *sectors = n;
  const int out = fd.fd;
  fd.fd = -1;
  return out;
}

int32_t CI2CObject::CompareImage(int fd, const std::string& path, uint64_t offset, uint64_t n) {
  PageBuffer expected(kBlockBytes), read(kBlockBytes);
  PercentRow percent(*this);
  for (uint64_t lba = 0; lba < n;) {
    if (GetStop() != 0) return kImageNotVerified;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(kBlockSectors, n - lba));
    const std::size_t bytes = count * 512u;
    const ssize_t got = ReadFull(fd, std::span<uint8_t>(expected.data(), bytes), offset + lba * 512);
    if (got <= 0) {
      AppendLog("Verify image: " + path + " cannot be read");
      return -1;
    }
    std::memset(expected.data() + got, 0, bytes - static_cast<std::size_t>(got));
    std::memset(read.data(), kPoison, bytes);
    if (channel_->VendorReadSectors(static_cast<uint32_t>(lba), count, std::span<uint8_t>(read.data(), bytes)) != 1) {
      AppendLog("Verify image: sectors from " + std::to_string(lba) + " cannot be read");
      return -1;
    }
    if (std::memcmp(expected.data(), read.data(), bytes) != 0) {
      std::size_t s = 0;
      while (std::memcmp(expected.data() + s * 512, read.data() + s * 512, 512) == 0) ++s;
      AppendLog("Verify image: sector " + std::to_string(lba + s) + " differs from " + path);
      return -1;
    }
    lba += count;
    percent.Post(lba, n);
  }
  return 0;
}

int32_t CI2CObject::WriteImageData(bool verify) {
  uint32_t capacity = 0;
  if (ReadLun0Capacity(&capacity) < 0) {
    PostRow("Send Command Fail", "Fail", kColorRed, kColorKeep);
    return -1;
  }
  capacitySectors = capacity;
  if (!RawWritesAllowed("Write image data")) return -1;
  volume_.reset();   // it caches what the image replaces
  const int32_t r = WriteAndVerifyImage(FieldTextUtf8(Settings().writeImagePath), capacity, false, verify);
  AfterRawWrites();
  if (r < 0) return -1;
  if (GetVolumeFileSystem(0, 0) != 1 && WaitReady() < 0) {
    AppendLog("Write image data: the drive holds no readable volume afterwards");
    return -1;
  }
  return r == 0 ? 0 : -1;   // written whole but not read back: the item ends as stopped
}

int32_t CI2CObject::VerifyImageData() {
  uint32_t capacity = 0;
  if (ReadLun0Capacity(&capacity) < 0) {
    PostRow("Send Command Fail", "Fail", kColorRed, kColorKeep);
    return -1;
  }
  capacitySectors = capacity;
  return VerifyImage(FieldTextUtf8(Settings().writeImagePath), capacity);
}

}  // namespace kestrum
