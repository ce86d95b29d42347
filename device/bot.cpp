/*
 * Carries a SCSI command over two bulk endpoints in three steps: a command wrapper, the data if
 * there is any, and a status wrapper that must match the command's tag. Execute checks the command
 * and hands it to Exchange, which runs the three steps once. A check condition leads to a second
 * exchange that fetches the sense bytes. Failures that leave host and device out of step end in
 * reset recovery, unless the device is gone. Tag and recovery count are plain members without a
 * lock, so callers must not run commands on one transport at the same time.
 */
#include "device/bot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace kestrum::device {

namespace {
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
TransportError FromUsb(int rc) {
  switch (-rc) {
    case EPIPE: return TransportError::Stall;
    case ETIMEDOUT: return TransportError::Timeout;
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN: return TransportError::DeviceGone;
    default: return TransportError::Other;
  }
}
}  // namespace

std::array<uint8_t, kCbwSize> BuildCbw(uint32_t tag, uint32_t dataLength, bool dataIn, uint8_t lun,
                                       const Cdb& cdb, uint8_t cdbLength) {
  std::array<uint8_t, kCbwSize> w{};
  PutLe32(&w[0], kCbwSignature);
  PutLe32(&w[4], tag);
  PutLe32(&w[8], dataLength);
  // The direction bit is set only when data follows; a read of length 0 goes out as 0x00.
  w[12] = dataLength > 0 && dataIn ? 0x80 : 0x00;
  w[13] = lun & 0x0F;
  w[14] = cdbLength & 0x1F;
  // A 6-byte command fills bytes 15 to 20 and the rest stay zero. The minimum keeps an oversized
  // length from reading past cdb.
  std::copy_n(cdb.begin(), std::min<std::size_t>(cdbLength, kCdbSize), w.begin() + 15);
  return w;
}

bool ParseCbw(const uint8_t* b, std::size_t size, ParsedCbw* out) {
  if (size != kCbwSize || Le32(b) != kCbwSignature) return false;
  out->tag = Le32(b + 4);
  out->dataLength = Le32(b + 8);
  out->dataIn = (b[12] & 0x80) != 0;
  out->lun = b[13] & 0x0F;
  out->cdbLength = b[14] & 0x1F;
  // The 5-bit field can say up to 31, so it is checked before the copy. By now the other fields of
  // out are written, so after a false result they mean nothing.
  if (out->cdbLength == 0 || out->cdbLength > kCdbSize) return false;
  out->cdb = {};
  std::copy_n(b + 15, out->cdbLength, out->cdb.begin());
  return true;
}

std::array<uint8_t, kCswSize> BuildCsw(uint32_t tag, uint32_t residue, uint8_t status) {
  std::array<uint8_t, kCswSize> w{};
  PutLe32(&w[0], kCswSignature);
  PutLe32(&w[4], tag);
  PutLe32(&w[8], residue);
  w[12] = status;
  return w;
}

BotTransport::BotTransport(std::unique_ptr<BulkPipe> pipe, BotEndpoints endpoints, std::string name,
                           uint32_t maxTransfer, uint8_t lun)
    : pipe_(std::move(pipe)), ep_(endpoints), name_(std::move(name)), maxTransfer_(maxTransfer), lun_(lun),
      tag_(std::random_device{}()) {}

// The order is the one Bulk-Only Transport lays down: the reset first, then both endpoints.
// Results are ignored; if recovery failed, the next command shows it.
void BotTransport::ResetRecovery() {
  ++recoveries_;
  pipe_->MassStorageReset(ep_.interfaceNumber);
  pipe_->ClearHalt(ep_.bulkIn);
  pipe_->ClearHalt(ep_.bulkOut);
}

CommandResult BotTransport::Exchange(const Cdb& cdb, uint8_t cdbLength, DataDirection direction,
                                     std::span<uint8_t> data, uint32_t timeoutMs) {
  CommandResult r;
  const uint32_t length = direction == DataDirection::None ? 0 : static_cast<uint32_t>(data.size());
  r.requested = length;
  // A larger value would turn negative as an int: 0xFFFFFFFF becomes 2147483647.
  const int timeout = static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
  const uint32_t tag = ++tag_;

  const auto cbw = BuildCbw(tag, length, direction == DataDirection::In, lun_, cdb, cdbLength);
  int rc = pipe_->BulkWrite(ep_.bulkOut, cbw.data(), static_cast<int>(cbw.size()), timeout);
  // A short write, say 20 of 31 bytes, is a protocol error with no system error number.
  if (rc != static_cast<int>(cbw.size())) {
    r.error = rc < 0 ? FromUsb(rc) : TransportError::Protocol;
    r.sysError = rc < 0 ? -rc : 0;
    if (r.error != TransportError::DeviceGone) ResetRecovery();
    return r;
  }

  bool stalled = false;
  uint32_t moved = 0;
  if (length > 0) {
    rc = direction == DataDirection::In
             ? pipe_->BulkRead(ep_.bulkIn, data.data(), static_cast<int>(length), timeout)
             : pipe_->BulkWrite(ep_.bulkOut, data.data(), static_cast<int>(length), timeout);
    if (rc == -EPIPE) {
      // The device ended the data phase early: clear the endpoint and still fetch the status.
      stalled = true;
      pipe_->ClearHalt(direction == DataDirection::In ? ep_.bulkIn : ep_.bulkOut);
    } else if (rc < 0) {
      r.error = FromUsb(rc);
      r.sysError = -rc;
      if (r.error != TransportError::DeviceGone) ResetRecovery();
      return r;
    } else {
      moved = std::min<uint32_t>(static_cast<uint32_t>(rc), length);
    }
  }

  std::array<uint8_t, kCswSize> csw{};
  rc = pipe_->BulkRead(ep_.bulkIn, csw.data(), static_cast<int>(kCswSize), timeout);
  if (rc == -EPIPE) {  // a stall on the status: clear it and try once more
    pipe_->ClearHalt(ep_.bulkIn);
    rc = pipe_->BulkRead(ep_.bulkIn, csw.data(), static_cast<int>(kCswSize), timeout);
  }
  if (rc < 0) {
    r.error = FromUsb(rc);
    r.sysError = -rc;
    if (r.error != TransportError::DeviceGone) ResetRecovery();
    return r;
  }
  const uint32_t residue = Le32(&csw[8]);
  const uint8_t status = csw[12];
  // A wrong tag means the status belongs to another command. A residue above length would make the
  // subtraction below wrap around.
  if (rc != static_cast<int>(kCswSize) || Le32(&csw[0]) != kCswSignature || Le32(&csw[4]) != tag || status > 2 ||
      residue > length) {
    r.error = TransportError::Protocol;
    ResetRecovery();
    return r;
  }
  if (status == 2) {  // phase error: the device lost track of the exchange
    r.error = TransportError::Protocol;
    ResetRecovery();
    return r;
  }
  r.carried = true;
  // What moved: never more than arrived, never more than the device says it processed.
  const uint32_t processed = length - residue;
  // With 4096 bytes asked for and arrived and a residue of 512, the result is 3584; with 2048
  // arrived and no residue, 2048.
  r.bytesMoved = std::min(moved, processed);
  // The command was still carried out as far as its status tells, so carried and a Stall error can
  // stand together.
  if (stalled) r.error = TransportError::Stall;
  r.scsiStatus = status == 0 ? kStatusGood : kStatusCheckCondition;
  return r;
}

CommandResult BotTransport::Execute(const Command& command) {
  const bool hasData = command.direction != DataDirection::None && !command.data.empty();
  // Refused before anything reaches the device, so a bad command needs no recovery.
  if ((hasData && command.data.size() > maxTransfer_) || command.cdbLength == 0 || command.cdbLength > kCdbSize) {
    CommandResult r;
    r.requested = hasData ? static_cast<uint32_t>(command.data.size()) : 0;
    r.error = TransportError::Invalid;
    return r;
  }
  CommandResult r = Exchange(command.cdb, command.cdbLength, hasData ? command.direction : DataDirection::None,
                             hasData ? command.data : std::span<uint8_t>{}, command.timeoutMs);
  // A failed REQUEST SENSE (0x03) from the caller is not followed by another one.
  if (r.carried && r.scsiStatus == kStatusCheckCondition && command.cdb[0] != 0x03) {
    // Bulk-only carries no sense: fetch it the way the kernel's usb-storage does.
    std::array<uint8_t, 18> sense{};
    Cdb rs{0x03, 0, 0, 0, static_cast<uint8_t>(sense.size())};
    // The answer goes into its own result, so r keeps the byte count and status of the original
    // command. If this exchange fails, the caller still gets the check condition, just without
    // sense bytes.
    CommandResult s = Exchange(rs, 6, DataDirection::In, sense, 5000);
    if (s.Good() && s.bytesMoved >= 8) {
      r.senseLength = static_cast<uint8_t>(std::min<uint32_t>(s.bytesMoved, kSenseSize));
      std::copy_n(sense.begin(), r.senseLength, r.sense.begin());
    }
  }
  return r;
}

}  // namespace kestrum::device
