/*
 * Reads and writes 512-byte sectors with a vendor command and builds a verified image write on
 * top. Each sector call checks its buffer's size, builds the command block and goes through
 * SendVendorCommand, which holds the retry rules. WriteImageVerified blanks the boot sector in the
 * caller's image while it writes and checks the rest, then puts the real one on the device last.
 */
#include "device/raw_sector.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrum::device {

// LBA and count are stored high byte first: LBA 0x00012345 fills bytes 2 to 5 with 00 01 23 45,
// and a count of 128 puts 00 80 in bytes 7 and 8.
Cdb VendorSectorCdb(uint32_t lba, uint16_t count, bool write) {
  Cdb c{};
  c[0] = 0xF1;
  c[2] = static_cast<uint8_t>(lba >> 24);
  c[3] = static_cast<uint8_t>(lba >> 16);
  c[4] = static_cast<uint8_t>(lba >> 8);
  c[5] = static_cast<uint8_t>(lba);
  c[7] = static_cast<uint8_t>(count >> 8);
  c[8] = static_cast<uint8_t>(count);
  c[14] = write ? 1 : 0;
  c[15] = 0xAC;
  return c;
}

bool SendVendorCommand(Transport& transport, const Cdb& cdb, std::span<uint8_t> buffer, DataDirection direction,
                       Clock& clock) {
  Command command;
  command.cdb = cdb;
  command.cdbLength = kCdbSize;
  command.direction = buffer.empty() ? DataDirection::None : direction;
  command.data = buffer;
  command.timeoutMs = kRawTimeoutMs;
  CancelEntry entry(transport);
  if (entry.Cancelled()) return false;
  auto start = clock.Now();
  for (int attempt = 1; attempt <= 10; ++attempt) {
    const CommandResult r = transport.Execute(command);
    if (r.Done()) return true;
    if (r.error == TransportError::DeviceGone || r.error == TransportError::Invalid || transport.Cancelled())
      return false;
    if (r.error == TransportError::Timeout) {
      // A time-out that used up the whole 16000 ms is already past this limit and is not retried;
      // one reported sooner can be.
      if (clock.Now() - start >= std::chrono::milliseconds(5000)) return false;
    } else {
      start = clock.Now();
    }
    // There is no pause after the tenth try, so the pauses add up to 900 ms at most.
    if (attempt < 10) clock.Sleep(std::chrono::milliseconds(100));
  }
  return false;
}

bool ReadSectorsCmd(Transport& transport, uint32_t lba, uint16_t count, std::span<uint8_t> buffer, Clock& clock) {
  if (buffer.size() != std::size_t{count} * kRawSectorBytes) return false;
  return SendVendorCommand(transport, VendorSectorCdb(lba, count, false), buffer, DataDirection::In, clock);
}

bool WriteSectorsCmd(Transport& transport, uint32_t lba, uint16_t count, std::span<const uint8_t> buffer,
                     Clock& clock) {
  if (buffer.size() != std::size_t{count} * kRawSectorBytes) return false;
  // The transport takes a mutable span for both directions; an Out phase only reads it.
  std::span<uint8_t> data(const_cast<uint8_t*>(buffer.data()), buffer.size());
  return SendVendorCommand(transport, VendorSectorCdb(lba, count, true), data, DataDirection::Out, clock);
}

namespace {

// Reads into `back` after filling it with the complement of what is expected, so a read that
// delivers nothing can never pass for the expected bytes.
bool ReadAndCompare(Transport& t, uint32_t lba, std::span<const uint8_t> expected, std::span<uint8_t> back,
                    Clock& clock) {
  // back must be at least as long as expected. WriteImageVerified sizes it to one piece, which is
  // never less than a sector.
  auto buf = back.first(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) buf[i] = static_cast<uint8_t>(~expected[i]);
  const auto count = static_cast<uint16_t>(expected.size() / kRawSectorBytes);
  if (!ReadSectorsCmd(t, lba, count, buf, clock)) return false;
  return std::memcmp(buf.data(), expected.data(), expected.size()) == 0;
}

// Puts the saved sector back when the scope ends, so the early returns of the write loop need no
// clean-up of their own. The memory behind saved must outlive this object, so it is declared
// before it.
class RestoreSector {
 public:
  RestoreSector(std::span<uint8_t> where, const uint8_t* saved) : where_(where), saved_(saved) {}
  ~RestoreSector() { std::memcpy(where_.data(), saved_, where_.size()); }
  RestoreSector(const RestoreSector&) = delete;
  RestoreSector& operator=(const RestoreSector&) = delete;

 private:
  std::span<uint8_t> where_;
  const uint8_t* saved_;
};

}  // namespace

bool WriteImageVerified(Transport& t, std::span<uint8_t> image, uint32_t bootLba, Clock& clock) {
  if (image.empty() || image.size() % kRawSectorBytes != 0) return false;
  const uint64_t sectors = image.size() / kRawSectorBytes;
  if (bootLba >= sectors || sectors > 0xFFFFFFFFull) return false;
  // Pieces of 128 sectors, or fewer where the transport takes less in one command (usb-storage
  // limits some drives to 32 KiB).
  const std::size_t piece = std::min<std::size_t>(
      kRawPieceBytes, std::max<std::size_t>(kRawSectorBytes, t.MaxTransferBytes() / kRawSectorBytes * kRawSectorBytes));
  // A transport limit of 32768 gives pieces of 64 sectors, 1000 rounds down to 512 bytes, and a
  // limit below 512 still gives one sector. Whole sectors keep the division of offset into an LBA
  // exact.
  std::vector<uint8_t> back(piece);

  // A zero boot sector first: the device must not show a volume while the rest is written.
  const std::vector<uint8_t> zero(kRawSectorBytes, 0);
  if (!WriteSectorsCmd(t, bootLba, 1, zero, clock)) return false;
  if (!ReadAndCompare(t, bootLba, zero, back, clock)) return false;

  auto bootInImage = image.subspan(std::size_t{bootLba} * kRawSectorBytes, kRawSectorBytes);
  uint8_t saved[kRawSectorBytes];
  std::memcpy(saved, bootInImage.data(), sizeof saved);
  std::memset(bootInImage.data(), 0, kRawSectorBytes);
  RestoreSector restore(bootInImage, saved);

  // The first pass writes and checks each piece; the second only reads, which catches a piece that
  // a later write disturbed. With 128-sector pieces, an image of 200 sectors goes as LBA 0 count
  // 128, then LBA 128 count 72.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t offset = 0; offset < image.size(); offset += piece) {
      const auto part = image.subspan(offset, std::min<std::size_t>(piece, image.size() - offset));
      const auto lba = static_cast<uint32_t>(offset / kRawSectorBytes);
      const auto count = static_cast<uint16_t>(part.size() / kRawSectorBytes);
      if (pass == 0 && !WriteSectorsCmd(t, lba, count, part, clock)) return false;
      if (!ReadAndCompare(t, lba, part, back, clock)) return false;
    }
  }

  // Taken from saved because the image still holds zeros here; restore refills it only on return.
  if (!WriteSectorsCmd(t, bootLba, 1, std::span<const uint8_t>(saved, sizeof saved), clock)) return false;
  return ReadAndCompare(t, bootLba, std::span<const uint8_t>(saved, sizeof saved), back, clock);
}

}  // namespace kestrum::device
