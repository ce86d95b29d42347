// Where the H2 test's files live: the drive's own volume (the engine's guarded file calls over
// vendor sector commands) or the system's NTFS mount of the drive. Both give positional
// transfers, so a failed chunk never moves the offset of the next one.
//
// Threads: one road per test, on the worker's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrum {

class CVolumeHolder;

class H2Road {
 public:
  virtual ~H2Road() = default;
  // Free and total bytes of the volume; false when it cannot tell.
  virtual bool FreeSpace(uint64_t* freeBytes, uint64_t* totalBytes) = 0;
  // Opens test file n (1-based) new and empty for writing, or existing for reading; one file is
  // open at a time. false: it cannot be opened.
  virtual bool OpenWrite(uint32_t n) = 0;
  virtual bool OpenRead(uint32_t n) = 0;
  // The whole buffer at offset; false on any failure.
  virtual bool WriteAt(uint64_t offset, const uint8_t* data, uint32_t bytes) = 0;
  // Bytes read at offset (fewer only at the end of the file), or -1 on a failure.
  virtual int64_t ReadAt(uint64_t offset, uint8_t* data, uint32_t bytes) = 0;
  virtual void Close() = 0;
  // Size of test file n, or -1 when it does not exist.
  virtual int64_t FileSize(uint32_t n) = 0;
  virtual bool Delete(uint32_t n) = 0;
  // The write ended because the volume is full (not a failed write).
  virtual bool LastWriteWasFull() const { return false; }
  // A line for the log about the read-back (cache bypass), once per test; empty: nothing to say.
  virtual std::string TakeNote() { return {}; }
};

std::unique_ptr<H2Road> MakeOwnH2Road(CVolumeHolder* holder);
// direct false: never asks for O_DIRECT, as on a file system that refuses it (tests).
std::unique_ptr<H2Road> MakeHostH2Road(const std::string& mountPoint, bool direct = true);

// Buffers the roads take: aligned for O_DIRECT.
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t bytes);
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  uint8_t* data = nullptr;
  std::size_t size = 0;
};

}  // namespace kestrum
