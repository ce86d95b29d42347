// A drive in memory for the formatter tests: sparse sectors, a log of every transfer, and faults
// on purpose (the Nth write fails, a read of one LBA comes back with a flipped byte, sector 0
// cannot be read).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fs/format/sector_access.h"

namespace kestrum::test {

// Write and Read are static and recover the object from the context value. Both refuse a bad range
// before anything else, and a sector missing from data_ reads as zeros.
class FakeDrive {
 public:
  struct Transfer {
    bool write;
    std::uint32_t lba;
    std::uint32_t count;
    std::array<std::uint8_t, 512> first;  // the first sector of the transfer
  };

  explicit FakeDrive(std::uint32_t sectors) : sectors_(sectors) {}

  // The context is this object's address, so the drive must outlive the result and stay where it
  // is. With withRead false the read pointer is null, and the log then holds writes only.
  SectorAccess Access(bool withRead = true) {
    SectorAccess io;
    io.context = reinterpret_cast<std::uintptr_t>(this);
    io.write = &FakeDrive::Write;
    io.read = withRead ? &FakeDrive::Read : nullptr;
    return io;
  }

  // Seeds a sector without touching log, writes_ or written_, so EverWritten still answers for the
  // code under test alone. data must hold 512 bytes.
  void Put(std::uint32_t lba, const std::uint8_t* data) { std::memcpy(data_[lba].data(), data, 512); }
  std::array<std::uint8_t, 512> Get(std::uint32_t lba) const {
    std::array<std::uint8_t, 512> out{};
    const auto it = data_.find(lba);
    if (it != data_.end()) out = it->second;
    return out;
  }
  bool EverWritten(std::uint32_t lba) const { return written_.count(lba) != 0; }

  std::vector<Transfer> log;
  std::int64_t watchLba = -1;     // every content written to this sector, in order
  std::vector<std::array<std::uint8_t, 512>> watched;
  int failWriteNumber = -1;       // 0-based index among writes
  std::int64_t corruptReadLba = -1;
  bool failSectorZeroRead = false;

 private:
  static int Write(std::uintptr_t context, std::uint32_t lba, std::uint32_t count,
                   std::uint8_t* buffer, std::uint32_t bytes) {
    auto* self = reinterpret_cast<FakeDrive*>(context);
    // The sum is taken in 64 bits: LBA 0xFFFFFFFF with count 1 would wrap to 0 in 32 bits and
    // pass. A refused transfer is neither logged nor counted toward failWriteNumber.
    if (count == 0 || count > kMaxSectorsPerTransfer || bytes != count * 512 ||
        lba + static_cast<std::uint64_t>(count) > self->sectors_) {
      return 0;
    }
    Transfer t{true, lba, count, {}};
    std::memcpy(t.first.data(), buffer, 512);
    self->log.push_back(t);
    // Fails after the log entry but before the copy: with failWriteNumber 5 the log holds six
    // writes, and the sixth one's sectors keep their old content.
    if (self->writes_++ == self->failWriteNumber) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(self->data_[lba + i].data(), buffer + i * 512, 512);
      self->written_.insert({lba + i, true});
      if (lba + i == self->watchLba) self->watched.push_back(self->data_[lba + i]);
    }
    return 1;
  }
  static int Read(std::uintptr_t context, std::uint32_t lba, std::uint32_t count,
                  std::uint8_t* buffer, std::uint32_t bytes) {
    auto* self = reinterpret_cast<FakeDrive*>(context);
    if (count == 0 || count > kMaxSectorsPerTransfer || bytes != count * 512 ||
        lba + static_cast<std::uint64_t>(count) > self->sectors_) {
      return 0;
    }
    if (lba == 0 && self->failSectorZeroRead) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto sector = self->Get(lba + i);
      std::memcpy(buffer + i * 512, sector.data(), 512);
      // Flips one bit in the caller's buffer only; data_ keeps what was written, so the difference
      // exists just in the read-back.
      if (lba + i == self->corruptReadLba) buffer[i * 512 + 511] ^= 1;
    }
    Transfer t{false, lba, count, {}};
    std::memcpy(t.first.data(), buffer, 512);
    self->log.push_back(t);
    return 1;
  }

  std::uint32_t sectors_;
  int writes_ = 0;
  std::map<std::uint32_t, std::array<std::uint8_t, 512>> data_;
  std::map<std::uint32_t, bool> written_;
};

}  // namespace kestrum::test
