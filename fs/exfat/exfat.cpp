/*
 * Turns Win32-shaped calls into calls on the exFAT engine and its answers back into 1 or 0,
 * handles and 32-bit halves. Work on paths and open files goes to files_, chiefly cluster and
 * geometry questions to core_, and NoteFailure then carries the engine's trouble into the status
 * word. An open file or search consists of two objects: the handle the caller holds and the
 * engine's state, tied together by fileState_ and findState_. The handle is made once the engine
 * has succeeded, and closing drops both. Nothing works before the constructor has built core_ and
 * then files_.
 */
#include "fs/exfat/exfat.h"

#include <algorithm>
#include <cstring>

#include "fs/exfat/exfat_format.h"
#include "fs/fat/fdt.h"
#include "platform/text.h"

namespace kestrum {
namespace {

// capacity counts the terminator and must be at least 1, since capacity - 1 is unsigned and would
// wrap at 0. A longer string is cut: with a capacity of 260, at most 259 units are copied before
// the 0.
void Copy16(const std::u16string& s, char16_t* out, size_t capacity) {
  const size_t n = std::min(s.size(), capacity - 1);
  std::copy_n(s.begin(), n, out);
  out[n] = 0;
}

// The low half comes first, as in a Win32 FILETIME: 0x0000000100000002 becomes {2, 1}.
FsFileTime Ticks(uint64_t t) { return FsFileTime{uint32_t(t), uint32_t(t >> 32)}; }

// The whole structure is reset first, so a field not set below has its default and not what the
// caller's buffer held.
void ToFindData(const exfat::FindData& d, FsFindData* out) {
  *out = FsFindData{};
  out->attributes = d.attributes;
  out->creationTime = Ticks(d.creationTime);
  out->lastAccessTime = Ticks(d.lastAccessTime);
  out->lastWriteTime = Ticks(d.lastWriteTime);
  out->sizeHigh = uint32_t(d.size >> 32);
  out->sizeLow = uint32_t(d.size);
  Copy16(d.name, out->fileName, 260);
}

// The returned function keeps the bare p and path pointers, so both must stay alive until the copy
// is over. Without a callback it is empty. A callback result of 0 becomes true, any other value
// false.
exfat::CopyProgressFn Progress(FsCopyProgress* p, const char16_t* path) {
  if (p == nullptr || p->callback == nullptr) return {};
  return [p, path](uint64_t chunk, uint64_t fileSize) {
    p->done += chunk;
    p->fileDone += chunk;
    p->fileSize = fileSize;
    return p->callback(p->total, p->done, p->fileSize, p->fileDone, p->stream, p->reason, path, nullptr,
                       p->context) == 0;
  };
}

}  // namespace

std::unique_ptr<CFileSystem> CreateExFatVolume(uintptr_t context, const CFileSystem& probe) {
  return std::make_unique<CExFat>(context, probe);
}

CExFat::CExFat(uintptr_t context, const CFileSystem& probe) : io_(*this) {
  // Everything below rests on the probe's data: the engine is built on partitionStart_ and
  // bootSector_, files_ on the engine, and InitGeometry reads the finished engine.
  TakeProbe(context, probe);
  typeCode_ = kFsTypeExFat;
  // The partition start is the probe's, from the partition table; PartitionOffset is left 0 by
  // tools that format image files.
  core_ = std::make_unique<exfat::ExFatVolume>(io_, partitionStart_, bootSector_);
  files_ = std::make_unique<exfat::ExFatFiles>(*core_);
  InitGeometry();
}

// Deletes still held back are written here, while files_, core_ and io_ all exist; the members are
// destroyed after this body.
CExFat::~CExFat() { files_->WriteHeldDeletes(); }

void CExFat::InitGeometry() {
  bytesPerSector_ = uint16_t(core_->bytesPerSector());
  sectorsPerCluster_ = core_->sectorsPerCluster();
  bytesPerCluster_ = core_->bytesPerCluster();
  fatSize_ = core_->fatLength();
  numberOfFats_ = core_->numberOfFats();
  firstFatSector_ = core_->fatStart();
  // The second FAT follows the first directly: a first FAT at sector 128 with 64 sectors puts it
  // at 192. 0 stands for no second FAT.
  secondFatSector_ = numberOfFats_ == 2 ? firstFatSector_ + fatSize_ : 0;
  rootDirSector_ = dataStartSector_ = core_->heapStart();
  clusterCount_ = core_->clusterCount();
}

// Two separate signals: a non-zero engine status becomes the I/O error status, while space that
// was not released only leaves a note. Neither alters the result of the calling method, which is
// settled before this runs.
void CExFat::NoteFailure() {
  if (core_->status() != 0) SetStatus(kFsStatusIoError);
  if (files_->TakeSpaceNotReleased()) Note(kFsNoteSpaceNotReleased);
}

int CExFat::Mount() {
  // A volume that claims more sectors than the device or its partition has is refused.
  const uint64_t length = exfat::Get64(bootSector_ + exfat::kBootVolumeLength);
  // The partition's size wins; without it the rest of the device counts, and 0 means that neither
  // is known and the check is skipped. On a device of 1000 sectors with the partition at 100, the
  // limit is 900: a length of 900 passes, 901 is refused.
  const uint64_t limit = partitionSectors_ != 0 ? partitionSectors_
                         : deviceSectors_ != 0   ? deviceSectors_ - partitionStart_
                                                 : 0;
  if (limit != 0 && length > limit) {
    SetStatus(kFsStatusCorrupt);
    return 0;
  }
  // Held deletes belong to the volume as used so far, so they go out before the engine reads it
  // again. The parsed folders are dropped because they describe the state before this mount.
  files_->WriteHeldDeletes();
  files_->DropDirCache();
  const exfat::MountError err = core_->Mount();
  if (err == exfat::MountError::kOk) return 1;
  // A failed read is told apart from a damaged structure: each error but kIoError counts as
  // corrupt.
  SetStatus(err == exfat::MountError::kIoError ? kFsStatusIoError : kFsStatusCorrupt);
  mountFailure_ = core_->failedPart();
  return 0;
}

int CExFat::Flush() {
  // Held deletes go first, so that core_->Flush covers what they change as well. If they fail,
  // core_->Flush is not tried.
  const bool ok = files_->WriteHeldDeletes() && core_->Flush();
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::WriteSectors(uint32_t lba, uint32_t count, const void* buffer, uint32_t bufferBytes) {
  // The engine's own changes reach the volume before the one from outside.
  if (!files_->WriteHeldDeletes()) {
    NoteFailure();
    return 0;
  }
  files_->DropDirCache();
  return CFileSystem::WriteSectors(lba, count, buffer, bufferBytes);
}

bool CExFat::GetClusterChain(uint32_t first, std::vector<uint32_t>& chain, uint64_t size) {
  // The root has no directory entry that could record its length, so its chain is followed without
  // a size.
  if (first == 0) return core_->GetClusterChain(core_->rootCluster(), false, 0, false, &chain);
  return core_->GetClusterChain(first, false, size, true, &chain);
}

uint32_t CExFat::ClusterToSector(uint32_t cluster) {
  // An invalid number falls back to the root, so 0, which stands for the root in this interface,
  // works here too.
  if (!core_->IsValidCluster(cluster)) cluster = core_->rootCluster();
  return core_->ClusterToSector(cluster);
}

bool CExFat::AllocCluster(uint32_t previous, uint32_t /*listOnly*/, uint32_t* cluster) {
  return core_->AllocCluster(previous, cluster);
}

// The parent is not needed, as exFAT folders hold no . and .. entries that would point to it.
int CExFat::InitDirCluster(uint32_t cluster, uint32_t /*parentCluster*/) {
  return files_->InitDirCluster(cluster) ? 1 : 0;
}

uint32_t CExFat::GetRootDirSectors() {
  std::vector<uint32_t> chain;
  // The root's size is recorded nowhere and has to be counted from its chain: 3 clusters of 8
  // sectors give 24. A chain that cannot be read gives 0.
  if (!core_->GetClusterChain(core_->rootCluster(), false, 0, false, &chain)) return 0;
  return uint32_t(chain.size()) * sectorsPerCluster_;
}

int CExFat::GetDiskFreeSpace(uint32_t* sectorsPerCluster, uint32_t* bytesPerSector, uint32_t* freeClusters,
                             uint32_t* totalClusters) {
  if (sectorsPerCluster) *sectorsPerCluster = sectorsPerCluster_;
  if (bytesPerSector) *bytesPerSector = bytesPerSector_;
  if (freeClusters) *freeClusters = core_->FreeClusterCount();
  if (totalClusters) *totalClusters = core_->clusterCount();
  return 1;
}

uint32_t CExFat::GetFreeClusterCount() { return core_->FreeClusterCount(); }

int CExFat::FreeClusters(uint32_t first, int contiguous, uint32_t count) {
  return core_->FreeClusters(first, contiguous != 0, count) ? 1 : 0;
}

// ---- searches -----------------------------------------------------------------------------

FsFindHandle* CExFat::FindFirstFile(const std::u16string& path, FsFindData* data) {
  exfat::FindData d;
  auto find = files_->FindFirstFile(path, &d);
  NoteFailure();
  if (!find) return InvalidFindHandle();
  if (data) ToFindData(d, data);
  // Created only after a match, so the failure path above has nothing to free. The handle is
  // entered in findState_, openFinds_ and the common register; FindClose takes it out of all three
  // before deleting it.
  auto* handle = new FsFindHandle();
  handle->currentIndex = find->index;
  handle->volume = this;
  handle->generation = generation_;
  findState_[handle] = std::move(find);
  openFinds_.insert(handle);
  RegisterHandle(handle);
  return handle;
}

int CExFat::FindNextFile(FsFindHandle* find, FsFindData* data) {
  // This check has to come first: operator[] below would add an empty state for an unknown handle
  // and pass a null pointer to the engine.
  if (!IsLiveFind(find)) return 0;
  exfat::FindData d;
  exfat::ExFatFind* state = findState_[find].get();
  if (!files_->FindNextFile(state, &d)) return 0;
  find->currentIndex = state->index;
  if (data) ToFindData(d, data);
  return 1;
}

int CExFat::FindClose(FsFindHandle* find) {
  if (!IsLiveFind(find)) return 0;
  findState_.erase(find);
  openFinds_.erase(find);
  UnregisterHandle(find);
  delete find;
  return 1;
}

// ---- handles ------------------------------------------------------------------------------

exfat::ExFatFile* CExFat::State(FsFileHandle* file) {
  // A handle that is not live gives nullptr before it is looked up; the callers turn that into
  // their own failure value.
  if (!IsLiveFile(file)) return nullptr;
  auto it = fileState_.find(file);
  return it == fileState_.end() ? nullptr : it->second.get();
}

FsFileHandle* CExFat::CreateFile(const std::u16string& path, uint32_t /*access*/, uint32_t /*share*/,
                                 void* /*security*/, uint32_t disposition, uint32_t /*flags*/,
                                 void* /*templateFile*/) {
  auto state = files_->CreateFile(path, disposition);
  NoteFailure();
  if (!state) return InvalidFileHandle();
  auto* file = new FsFileHandle();
  // 0 stands for the root here, as it does in GetClusterChain.
  file->parentFirstCluster = state->parent->location().root ? 0 : state->parent->location().firstCluster;
  file->firstCluster = state->firstCluster;
  file->size = state->size;
  // Only the part after the last backslash is kept, so docs\a.txt gives a.txt; a path without one
  // is taken whole.
  const size_t slash = path.rfind(u'\\');
  Copy16(slash == std::u16string::npos ? path : path.substr(slash + 1), file->name, 260);
  file->volume = this;
  file->generation = generation_;
  // The state is moved away here, so what the handle needs from it has to be copied above this
  // line.
  fileState_[file] = std::move(state);
  openFiles_.insert(file);
  RegisterHandle(file);
  return file;
}

int CExFat::CloseHandle(FsFileHandle* file) {
  if (!IsLiveFile(file)) return 0;
  auto it = fileState_.find(file);
  bool ok = true;
  if (it != fileState_.end()) {
    // The engine takes over the state and finishes the file. The handle is deleted below even if
    // that fails, so a caller that gets 0 for a live handle must not close it again.
    ok = files_->CloseHandle(std::move(it->second));
    fileState_.erase(it);
  }
  NoteFailure();
  openFiles_.erase(file);
  UnregisterHandle(file);
  delete file;
  return ok ? 1 : 0;
}

int CExFat::ReadFile(FsFileHandle* file, void* buffer, uint32_t bytes, uint32_t* bytesRead, void* /*overlapped*/) {
  // Cleared before the handle is checked, so a refused call reports 0 bytes as well.
  if (bytesRead) *bytesRead = 0;
  exfat::ExFatFile* s = State(file);
  if (s == nullptr) return 0;
  const bool ok = files_->ReadFile(s, buffer, bytes, bytesRead);
  file->position = s->position;
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::WriteFile(FsFileHandle* file, const void* buffer, uint32_t bytes, uint32_t* bytesWritten,
                      void* /*overlapped*/, int /*flushFat*/) {
  exfat::ExFatFile* s = State(file);
  if (s == nullptr) {
    if (bytesWritten) *bytesWritten = 0;
    return 0;
  }
  const bool ok = files_->WriteFile(s, buffer, bytes, bytesWritten);
  // The handle mirrors the engine's state, since a write can give an empty file its first cluster
  // and a larger size. The copies are made after a failed write too, as part of it may have gone
  // through.
  file->position = s->position;
  file->firstCluster = s->firstCluster;
  file->size = s->size;
  file->directoryDirty = s->dirDirty;
  file->volumeDirty = s->volumeDirty;
  NoteFailure();
  return ok ? 1 : 0;
}

uint32_t CExFat::SetFilePointer(FsFileHandle* file, int32_t low, int32_t* high, uint32_t method) {
  exfat::ExFatFile* s = State(file);
  if (s == nullptr) return kInvalidSetFilePointer;
  // With high given, low is the unsigned lower half, so high 1 and low -1 mean 0x1FFFFFFFF.
  // Without it, low is a signed distance and can move backwards on its own.
  int64_t distance = high != nullptr ? int64_t((uint64_t(uint32_t(*high)) << 32) | uint32_t(low)) : int64_t(low);
  // As on FAT: the position stays within the file, so a write never starts past its end.
  const int64_t size = int64_t(s->size);
  int64_t target = int64_t(s->position);
  switch (method) {
    case kFileBegin: target = distance; break;
    case kFileCurrent: target = int64_t(s->position) + distance; break;
    case kFileEnd: target = size + distance; break;
    default: break;
  }
  // In a file of 100 bytes, kFileEnd plus 50 gives 100 and kFileBegin minus 5 gives 0, without an
  // error. An unknown method keeps the present position.
  target = std::clamp<int64_t>(target, 0, size);
  if (files_->SetFilePointer(s, uint64_t(target)) < 0) return kInvalidSetFilePointer;
  file->position = s->position;
  if (high != nullptr) *high = int32_t(uint64_t(target) >> 32);
  return uint32_t(target);
}

// ---- namespace ----------------------------------------------------------------------------

int CExFat::CreateDirectory(const std::u16string& path, void* /*security*/) {
  const bool ok = files_->CreateDirectory(path);
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::DeleteFile(const std::u16string& path) {
  const bool ok = files_->DeleteFile(path);
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::EndDeleteBatch() {
  const bool ok = files_->EndDeleteBatch();
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::RemoveDirectory(const std::u16string& path) {
  const bool ok = files_->RemoveDirectory(path);
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::MoveFile(const std::u16string& from, const std::u16string& to) {
  // Refused before the engine is called, so nothing on the volume has changed.
  if (!MoveStaysWithinDepth(from, to)) return 0;
  const bool ok = files_->MoveFile(from, to);
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::CopyFileFromHost(const std::string& hostPath, const std::u16string& volumePath, int failIfExists,
                             FsCopyProgress* progress) {
  // Kept in a local because the progress function holds only the pointer from c_str() while the
  // copy runs.
  const std::u16string hostWide = Utf8ToUtf16(hostPath);
  const bool ok = files_->CopyFileFromHost(hostPath, volumePath, failIfExists != 0, Progress(progress, hostWide.c_str()));
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::CopyFileToHost(const std::u16string& volumePath, const std::string& hostPath, int failIfExists,
                           FsCopyProgress* progress) {
  const bool ok = files_->CopyFileToHost(volumePath, hostPath, failIfExists != 0, Progress(progress, volumePath.c_str()));
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::CopyFromHost(const std::string& hostPath, const std::u16string& volumePath, int failIfExists) {
  return CopyFileFromHost(hostPath, volumePath, failIfExists, nullptr);
}

int CExFat::CopyToHost(const std::u16string& volumePath, const std::string& hostPath, int failIfExists) {
  return CopyFileToHost(volumePath, hostPath, failIfExists, nullptr);
}

uint32_t CExFat::GetFileAttributes(const std::u16string& path) {
  const int a = files_->GetFileAttributes(path);
  NoteFailure();
  // A negative result is the engine's failure and must not be cast, or it would read as attribute
  // bits.
  return a < 0 ? kInvalidFileAttributes : uint32_t(a);
}

int CExFat::SetFileAttributes(const std::u16string& path, uint32_t attributes) {
  // Only the low 8 bits are passed on, so 0x120 arrives as 0x20.
  const bool ok = files_->SetFileAttributes(path, uint8_t(attributes));
  NoteFailure();
  return ok ? 1 : 0;
}

int CExFat::GetFileAttributesEx(const std::u16string& path, int level, FsFileAttributeData* data) {
  // Level 0 is the only one served. On failure the caller's data is left as it was.
  if (level != 0 || data == nullptr) return 0;
  exfat::FindData d;
  if (!files_->GetFileAttributesEx(path, &d)) {
    NoteFailure();
    return 0;
  }
  *data = FsFileAttributeData{};
  data->attributes = d.attributes;
  data->creationTime = Ticks(d.creationTime);
  data->lastAccessTime = Ticks(d.lastAccessTime);
  data->lastWriteTime = Ticks(d.lastWriteTime);
  data->sizeHigh = uint32_t(d.size >> 32);
  data->sizeLow = uint32_t(d.size);
  return 1;
}

int CExFat::GetFileSystemName(char16_t* buffer, uint32_t size) {
  const std::u16string name = AnsiToUtf16(files_->GetFileSystemName());
  // The terminator needs room too: a name of 5 units fits a size of 6 but not 5. A short buffer is
  // refused, not filled with a cut name, and the check gives Copy16 the capacity of at least 1 it
  // needs.
  if (buffer == nullptr || name.size() >= size) return 0;
  Copy16(name, buffer, size);
  return 1;
}

int CExFat::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  std::u16string label;
  if (!files_->GetVolumeLabel(&label)) {
    NoteFailure();
    return 0;
  }
  if (buffer == nullptr || label.size() >= size) return 0;
  Copy16(label, buffer, size);
  return 1;
}

int CExFat::GetVolumeInformation(char16_t* label, uint32_t labelSize, char16_t* fsName, uint32_t nameSize) {
  // A null buffer skips its part. The label is written first, so it can be filled in although a
  // failing name makes the call return 0.
  if (label != nullptr && !GetVolumeLabel(label, labelSize)) return 0;
  if (fsName != nullptr && !GetFileSystemName(fsName, nameSize)) return 0;
  return 1;
}

int CExFat::SetVolumeLabel(const std::u16string& label) {
  const bool ok = files_->SetVolumeLabel(label);
  NoteFailure();
  return ok ? 1 : 0;
}

uint32_t CExFat::GetUsedEndSector() { return files_->GetUsedEndSector(); }

uint32_t CExFat::GetTailField() { return files_->lastReadSector(); }

}  // namespace kestrum
