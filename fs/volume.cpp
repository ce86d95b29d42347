/*
 * Finds the file system on a block device, builds and mounts the volume class for it, and gives
 * workers calls on it that refuse to overlap on one device. A bare CFileSystem first probes sector
 * 0 and, behind a partition table, one partition's boot sector; OpenVolume then constructs the FAT
 * or exFAT class from those findings and mounts it. Sector traffic of the base class goes through
 * TransferSectors, which splits runs and records failures. Handles are tracked twice: per volume
 * with a mount generation, and in a process-wide registry that tells whether a bare pointer may
 * still be read. CVolumeHolder's static calls use that registry to get from a handle to its
 * holder, then take the device's marker before they touch the volume.
 */
#include "fs/volume.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "fs/fat/fat.h"
#include "fs/fat/fdt.h"
#include "platform/text.h"

namespace kestrum {

#ifdef KESTRUM_FS_EXFAT
// Defined by the exFAT engine (fs/exfat/).
std::unique_ptr<CFileSystem> CreateExFatVolume(uintptr_t context, const CFileSystem& probe);
#endif

namespace {

// The first three bytes fit a promoted int even when shifted; the fourth is widened to unsigned
// first because its top bit would land in the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Starts at 1 because 0 is the generation of a volume that has not been mounted and of a handle
// nobody has stamped.
std::atomic<uint64_t> g_nextGeneration{1};

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
// Read or change the set only with RegistryMutex held. It holds bare addresses and owns none of
// them.
std::unordered_set<const void*>& Registry() {
  static std::unordered_set<const void*> handles;
  return handles;
}

}  // namespace

// Defined here rather than in the header because the unique_ptr members need the complete
// CFdtTable to delete it, and the header only declares that class.
FsFileHandle::~FsFileHandle() = default;
FsFindHandle::~FsFindHandle() = default;

// Compares the address only and never reads through it, so it can be asked about a handle that has
// already been freed.
bool IsRegisteredFsHandle(const void* handle) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().count(handle) != 0;
}

CFileSystem::CFileSystem() = default;

// By now the derived part is gone, and a virtual CloseHandle would reach the base version, which
// frees nothing. The handles are therefore deleted directly, and these loops write no pending
// entry. Whoever needs that work done calls CloseAllHandles first.
CFileSystem::~CFileSystem() {
  // A volume never leaves a handle behind that still names it.
  for (FsFileHandle* file : openFiles_) {
    UnregisterHandle(file);
    delete file;
  }
  for (FsFindHandle* find : openFinds_) {
    UnregisterHandle(find);
    delete find;
  }
}

// Works on copies of the sets, since a derived close may erase the handle from its set and so
// invalidate an iterator over it. Must run while the derived object is whole, so that the virtual
// closes reach it.
void CFileSystem::CloseAllHandles() {
  std::vector<FsFileHandle*> files(openFiles_.begin(), openFiles_.end());
  for (FsFileHandle* file : files) CloseHandle(file);
  std::vector<FsFindHandle*> finds(openFinds_.begin(), openFinds_.end());
  for (FsFindHandle* find : finds) FindClose(find);
}

// The counter is shared by all volumes, so a handle from one mount cannot match the generation of
// another.
void CFileSystem::NewGeneration() { generation_ = g_nextGeneration.fetch_add(1); }

void CFileSystem::RegisterHandle(const void* handle) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(handle);
}

void CFileSystem::UnregisterHandle(const void* handle) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(handle);
}

// The order matters: the pointer is looked up by value first, and its fields are read only once
// the set shows that this volume still holds it. The const_cast serves the set's key type and
// changes nothing.
bool CFileSystem::IsLiveFile(const FsFileHandle* file) const {
  if (file == nullptr || file == InvalidFileHandle()) return false;
  if (openFiles_.count(const_cast<FsFileHandle*>(file)) == 0) return false;
  return file->volume == this && file->generation == generation_;
}

bool CFileSystem::IsLiveFind(const FsFindHandle* find) const {
  if (find == nullptr || find == InvalidFindHandle()) return false;
  if (openFinds_.count(const_cast<FsFindHandle*>(find)) == 0) return false;
  return find->volume == this && find->generation == generation_;
}

// With 512-byte sectors, 300 sectors at LBA 1000 go out as 128 at 1000, 128 at 1128 and 44 at
// 1256. A failure stops the run with the earlier pieces already transferred, and the record names
// the failed piece, not the whole run. A count of 0 succeeds without a callback.
int CFileSystem::TransferSectors(bool write, uint32_t lba, uint32_t count, uint8_t* p) {
  const SectorIoCallback callback = write ? writeCallback_ : readCallback_;
  while (count > 0) {
    const uint32_t piece = count < kMaxSectorsPerTransfer ? count : kMaxSectorsPerTransfer;
    const uint32_t bytes = piece * bytesPerSector_;
    if (callback == nullptr || callback(deviceContext_, lba, piece, p, bytes) == 0) {
      SetStatus(kFsStatusIoError);
      ++transferFailures_;
      lastTransferFailure_ = {write, lba, piece};
      return 0;
    }
    lba += piece;
    count -= piece;
    p += bytes;
  }
  return 1;
}

// The buffer must hold count x bytesPerSector_ bytes; the size passed in is not checked.
int CFileSystem::ReadSectors(uint32_t lba, uint32_t count, void* buffer, uint32_t /*bufferBytes*/) {
  return TransferSectors(false, lba, count, static_cast<uint8_t*>(buffer));
}

int CFileSystem::WriteSectors(uint32_t lba, uint32_t count, const void* buffer, uint32_t /*bufferBytes*/) {
  // The callback takes a plain byte pointer; it never changes the buffer of a write.
  return TransferSectors(true, lba, count, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)));
}

// Rotates the 8-bit sum right by one, then adds the next byte modulo 256. For a name starting "AB"
// the sum is 0x41, then 0xA0 + 0x42 = 0xE2. Exactly 11 bytes are read, so the name needs its space
// padding and no terminator.
uint8_t CFileSystem::ShortNameChecksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// Offset 454 is the start field of the first table entry (446 + 8). The result is 0 without a
// partition table; VolumeStart gives the start of the partition in use.
uint32_t CFileSystem::GetPartitionStart() { return mbr_ ? Le32(mbr_.get() + 454) : 0; }

// Needs 512 readable bytes. The exFAT name is tested before the FAT geometry, because an exFAT
// boot sector carries no usable FAT parameters.
int32_t CFileSystem::DetectType(const uint8_t* boot, uint64_t partitionSectors) {
  if (boot[510] != 0x55 || boot[511] != 0xAA) return kFsTypeNone;
  if (strncasecmp(reinterpret_cast<const char*>(boot + 3), "EXFAT", 5) == 0) return kFsTypeExFat;
  // The FAT type follows from the cluster count, as the FAT specification decides it; the type
  // text in the boot sector is only a label.
  FatGeometry g;
  if (!ComputeFatGeometry(boot, partitionSectors, &g)) return kFsTypeNone;
  return g.bits == 12 ? kFsTypeFat12 : g.bits == 16 ? kFsTypeFat16 : kFsTypeFat32;
}

// Reads deviceSectors_ but does not set it, so OpenVolume stores it beforehand. Returns -1 when a
// sector cannot be read and 0 when both reads worked but nothing was recognised.
int32_t CFileSystem::Attach(uintptr_t context, SectorIoCallback read, SectorIoCallback write) {
  deviceContext_ = context;
  readCallback_ = read;
  writeCallback_ = write;
  status_ = kFsStatusOk;
  // TransferSectors sizes its pieces from this field, and the probe buffers below are 512 bytes; a
  // larger value would overrun them.
  bytesPerSector_ = 512;
  mbr_.reset();
  partitionIndex_ = 0;
  partitionStart_ = 0;
  partitionSectors_ = 0;

  uint8_t sector0[512];
  if (!ReadSectors(0, 1, sector0, sizeof sector0)) {
    mountFailure_ = "its first sector cannot be read";
    return -1;
  }
  // Sector 0 is a partition table when it carries the signature but is no volume itself. Boot
  // code of a partition table may start with a jump as well, so the BPB decides, not the jump.
  const bool signature = sector0[510] == 0x55 && sector0[511] == 0xAA;
  if (signature && DetectType(sector0, deviceSectors_) == kFsTypeNone) {
    mbr_ = std::make_unique<uint8_t[]>(512);
    std::memcpy(mbr_.get(), sector0, 512);
    for (uint8_t i = 0; i < 4; ++i) {
      // Entries are 16 bytes from offset 446, so entry 1 starts at 462. Byte 4 is the type, bytes
      // 8 to 11 the start LBA and bytes 12 to 15 the sector count.
      const uint8_t* entry = sector0 + 446 + 16 * i;
      const uint32_t start = Le32(entry + 8);
      const uint32_t count = Le32(entry + 12);
      if (start == 0 || count == 0 || entry[4] == 0) continue;
      // The sum is taken in 64 bits: start 0xFFFFFFF0 plus count 0x20 would wrap to 0x10 in 32
      // bits and seem to fit. With an unknown device size no entry is refused here. The first
      // entry that passes is used and later ones are not looked at.
      if (deviceSectors_ != 0 && (start >= deviceSectors_ || uint64_t{start} + count > deviceSectors_))
        continue;
      partitionIndex_ = i;
      partitionStart_ = start;
      partitionSectors_ = count;
      break;
    }
  }
  const uint8_t* boot = sector0;
  uint8_t bootSector[512];
  // A start of 0 means that no entry was taken, so sector 0 itself is classified again below; a
  // table without a usable entry then ends as "no file system".
  if (partitionStart_ != 0) {
    if (!ReadSectors(partitionStart_, 1, bootSector, sizeof bootSector)) {
      mountFailure_ = "the boot sector of its partition cannot be read";
      return -1;
    }
    boot = bootSector;
  }
  uint64_t limit = partitionSectors_;
  // An entry that was taken has a nonzero count, so this applies only when sector 0 is the
  // candidate, and the whole device is the bound. The limit stays 0 when the device size is
  // unknown.
  if (limit == 0 && deviceSectors_ != 0) limit = deviceSectors_ - partitionStart_;
  typeCode_ = DetectType(boot, limit);
  if (typeCode_ == kFsTypeNone) {
    SetStatus(kFsStatusNoFileSystem);
    return 0;
  }
  std::memcpy(bootSector_, boot, 512);
  return typeCode_;
}

// The MBR is copied, not shared, because the probe is a local of OpenVolume and ends with it. The
// probe's type code and status word are not among the copied fields.
void CFileSystem::TakeProbe(uintptr_t context, const CFileSystem& probe) {
  deviceContext_ = context;
  partitionIndex_ = probe.partitionIndex_;
  if (probe.mbr_) {
    mbr_ = std::make_unique<uint8_t[]>(512);
    std::memcpy(mbr_.get(), probe.mbr_.get(), 512);
  }
  partitionStart_ = probe.partitionStart_;
  partitionSectors_ = probe.partitionSectors_;
  deviceSectors_ = probe.deviceSectors_;
  std::memcpy(bootSector_, probe.bootSector_, 512);
  readCallback_ = probe.readCallback_;
  writeCallback_ = probe.writeCallback_;
  freeSearchHint_ = 0;
}

std::unique_ptr<CFileSystem> CFileSystem::OpenVolume(uintptr_t context, SectorIoCallback read,
                                                     SectorIoCallback write, uint64_t deviceSectors,
                                                     int32_t* status, FsOpenFailure* failure) {
  CFileSystem probe;
  probe.deviceSectors_ = deviceSectors;
  const int32_t type = probe.Attach(context, read, write);
  if (status) *status = probe.status_;
  // Takes the object to report from, since the probe and the volume each keep their own failure
  // text and transfer record.
  auto fail = [&](const CFileSystem& v, int32_t code) {
    if (failure == nullptr) return;
    failure->status = code;
    failure->what = v.mountFailure_;
    failure->transferFailed = v.transferFailures_ != 0;
    failure->transfer = v.lastTransferFailure_;
  };
  std::unique_ptr<CFileSystem> volume;
  switch (type) {
    case kFsTypeFat16: volume = std::make_unique<CFat16>(context, probe); break;
    case kFsTypeFat32: volume = std::make_unique<CFat32>(context, probe); break;
    case kFsTypeFat12: volume = std::make_unique<CFat12>(context, probe); break;
#ifdef KESTRUM_FS_EXFAT
    case kFsTypeExFat: volume = CreateExFatVolume(context, probe); break;
#endif
    // Reached for 0, for -1 and, when the exFAT engine is not built in, for exFAT; the null volume
    // is handled below.
    default: break;
  }
  if (!volume) {
    // A recognised type without an engine leaves the probe's status at OK, which would contradict
    // the null result.
    if (status && *status == kFsStatusOk) *status = kFsStatusNoFileSystem;
    fail(probe, probe.status_ != kFsStatusOk ? probe.status_ : kFsStatusNoFileSystem);
    return nullptr;
  }
  if (!volume->Mount()) {
    // A mount can fail without setting a status; the volume is then reported as corrupt, so a
    // failure never carries the OK code.
    const int32_t code = volume->status_ != kFsStatusOk ? volume->status_ : kFsStatusCorrupt;
    if (status) *status = code;
    fail(*volume, code);
    return nullptr;
  }
  // Stamped only after a successful mount, and before the caller can open a handle on the volume.
  volume->NewGeneration();
  if (status) *status = volume->status_;
  return volume;
}

// ---- busy marker and holder ----

std::string DeviceMarkerName(uintptr_t context) {
  // The name depends on the context value alone, so calls on one device meet at one marker and
  // other devices are not held up.
  char name[64];
  std::snprintf(name, sizeof name, "Instance_%p", reinterpret_cast<void*>(context));
  return name;
}

// There is no retry here: the caller asks IsExist and decides. The marker is a member so that it
// lasts as long as this object, which must therefore be a named local around the guarded work.
AutoMutex::AutoMutex(uintptr_t context) {
  bool existed = false;
  marker_ = NamedMarker::Open(DeviceMarkerName(context), &existed);
  exists_ = existed ? 1 : 0;
}

std::unique_ptr<CVolumeHolder> CVolumeHolder::Open(uintptr_t context, SectorIoCallback read,
                                                   SectorIoCallback write, uint64_t deviceSectors) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<CVolumeHolder> holder(new CVolumeHolder());
  holder->deviceContext_ = context;
  holder->volume_ = CFileSystem::OpenVolume(context, read, write, deviceSectors, nullptr);
  if (!holder->volume_) return nullptr;
  return holder;
}

// Taking the holder by value ends the caller's ownership. The handles are closed while the volume
// is still whole, then both are destroyed.
void CVolumeHolder::Close(std::unique_ptr<CVolumeHolder> holder) {
  if (!holder) return;
  if (holder->volume_) holder->volume_->CloseAllHandles();
  holder.reset();
}

CVolumeHolder::~CVolumeHolder() = default;

// The registry is asked before the owner field is read, because the handle may already be freed
// memory. A handle opened directly on a CFileSystem has no owner unless one was set, and the
// guarded calls then refuse it.
CVolumeHolder* CVolumeHolder::OwnerOf(FsFileHandle* file) {
  if (file == nullptr || file == InvalidFileHandle()) return nullptr;
  if (!IsRegisteredFsHandle(file)) return nullptr;  // closed, or its volume is gone
  return file->owner;
}

namespace {

// Runs op behind the device's busy marker, or gives the failure value when the device is busy.
template <typename R, typename F>
R Guarded(CVolumeHolder* holder, R failure, F op) {
  // Also catches stale file handles, for which OwnerOf gives null. Callers see the same failure
  // value for this, for a busy device and for an operation that failed.
  if (holder == nullptr || holder->Volume() == nullptr) return failure;
  // Lives until op has returned, so the device stays marked throughout. A progress callback that
  // makes a guarded call on the same device is refused.
  AutoMutex busy(holder->DeviceContext());
  if (busy.IsExist()) return failure;
  return op(holder->Volume());
}

}  // namespace

int CVolumeHolder::GetDiskFreeSpace(CVolumeHolder* holder, uint32_t* sectorsPerCluster,
                                    uint32_t* bytesPerSector, uint32_t* freeClusters,
                                    uint32_t* totalClusters) {
  return Guarded(holder, 0, [&](CFileSystem* v) {
    return v->GetDiskFreeSpace(sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
  });
}

FsFileHandle* CVolumeHolder::CreateFile(CVolumeHolder* holder, const std::u16string& path,
                                        uint32_t access, uint32_t share, uint32_t disposition,
                                        uint32_t flags) {
  return Guarded(holder, InvalidFileHandle(), [&](CFileSystem* v) {
    FsFileHandle* file = v->CreateFile(path, access, share, nullptr, disposition, flags, nullptr);
    // Later calls receive only the file and find the holder through this field. The invalid value
    // is not a real address, so it must be excluded before the write.
    if (file != InvalidFileHandle()) file->owner = holder;
    return file;
  });
}

void CVolumeHolder::CloseHandle(FsFileHandle* file) {
  CVolumeHolder* holder = OwnerOf(file);
  if (holder == nullptr || holder->Volume() == nullptr) return;
  // A close refused for a busy device would leave the file's marker for the whole session and its
  // entry unwritten; the close waits a little for the other call instead.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    AutoMutex busy(holder->DeviceContext());
    if (!busy.IsExist()) {
      holder->Volume()->CloseHandle(file);
      return;
    }
    // The waits add up to about two seconds (2000 x 1 ms) or more. After that the file stays open
    // and registered until a later close or until the holder is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int CVolumeHolder::ReadFile(FsFileHandle* file, void* buffer, uint32_t bytes, uint32_t* bytesRead) {
  // A refused call leaves *bytesRead untouched, so check the result before using the count.
  return Guarded(OwnerOf(file), 0, [&](CFileSystem* v) {
    return v->ReadFile(file, buffer, bytes, bytesRead, nullptr);
  });
}

int CVolumeHolder::WriteFile(FsFileHandle* file, const void* buffer, uint32_t bytes,
                             uint32_t* bytesWritten) {
  return Guarded(OwnerOf(file), 0, [&](CFileSystem* v) {
    return v->WriteFile(file, buffer, bytes, bytesWritten, nullptr, 1);
  });
}

uint32_t CVolumeHolder::SetFilePointer(FsFileHandle* file, int32_t low, int32_t* high) {
  // The offset is absolute, counted from the start of the file. A busy device or a stale handle
  // gives kInvalidSetFilePointer.
  return Guarded(OwnerOf(file), kInvalidSetFilePointer, [&](CFileSystem* v) {
    return v->SetFilePointer(file, low, high, kFileBegin);
  });
}

int CVolumeHolder::GetVolumeInformation(CVolumeHolder* holder, char16_t* label, char16_t* fsName) {
  return Guarded(holder, 0, [&](CFileSystem* v) {
    // The sizes are fixed here, so both buffers must have room for 260 char16_t.
    return v->GetVolumeInformation(label, 260, fsName, 260);
  });
}

int CVolumeHolder::SetVolumeLabel(CVolumeHolder* holder, const std::u16string& label) {
  return Guarded(holder, 0, [&](CFileSystem* v) { return v->SetVolumeLabel(label); });
}

// The target is the volume's root. A trailing "/" on hostPath copies the folder's contents, and
// without it the folder itself is created there. The marker is held for the whole copy.
int CVolumeHolder::CopyTree(CVolumeHolder* holder, const std::string& hostPath,
                            FsProgressCallback callback, void* context) {
  return Guarded(holder, 0, [&](CFileSystem* v) {
    return v->CopyTreeFromHost(hostPath, u"\\", callback, context, 0, 2048);
  });
}

int CVolumeHolder::DeleteTree(CVolumeHolder* holder, FsProgressCallback callback, void* context) {
  // The path ends in a separator and so stands for the root's contents.
  return Guarded(holder, 0, [&](CFileSystem* v) { return v->DeleteTree(u"\\", callback, context); });
}

int CVolumeHolder::CompareTree(CVolumeHolder* holder, const std::string& hostPath,
                               FsProgressCallback callback, void* context) {
  // The busy case is the caller's to log: a library shows no message box.
  return Guarded(holder, 0, [&](CFileSystem* v) {
    return v->CompareTree(hostPath, u"\\", callback, context);
  });
}

uint32_t CVolumeHolder::GetUsedEndSector(CVolumeHolder* holder) {
  // The 0u fixes the return type as uint32_t; a plain 0 would deduce int and send sector numbers
  // through a signed value.
  return Guarded(holder, 0u, [&](CFileSystem* v) { return v->GetUsedEndSector(); });
}

uint32_t CVolumeHolder::GetPartitionStart(CVolumeHolder* holder) {
  return Guarded(holder, 0u, [&](CFileSystem* v) { return v->GetPartitionStart(); });
}

uint32_t CVolumeHolder::GetTailField(CVolumeHolder* holder) {
  return Guarded(holder, 0u, [&](CFileSystem* v) { return v->GetTailField(); });
}

std::string FdtWideToAnsi(const std::u16string& wide) { return Utf16ToAnsi(wide); }
std::u16string AnsiToWideAlloc(const std::string& ansi) { return AnsiToUtf16(ansi); }

}  // namespace kestrum
