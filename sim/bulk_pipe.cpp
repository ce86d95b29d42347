/*
 * Plays the device end of USB bulk-only mass storage in memory, with a SimTarget carrying out the
 * commands. A command wrapper on the bulk-out pipe moves state_ from Command to DataIn, DataOut or
 * straight to Status, and reading the status wrapper brings it back to Command. Reads and writes
 * share cbw_, result_, moved_ and buffer_ under lock_. Halts outlast the failed transfer until
 * ClearHalt, while a reset rewinds only the exchange.
 */
#include "sim/bulk_pipe.h"

#include <cerrno>
#include <cstring>

namespace kestrum::sim {

SimBulkPipe::SimBulkPipe(std::shared_ptr<SimTarget> target, device::BotEndpoints endpoints)
    : target_(std::move(target)), ep_(endpoints) {}

// Replaces the whole set: counts left over from an earlier call are dropped. Each count goes down
// by one as its fault fires.
void SimBulkPipe::InjectFaults(const BotFaults& faults) {
  std::lock_guard guard(lock_);
  faults_ = faults;
}

SimBulkPipe::Counters SimBulkPipe::GetCounters() const {
  std::lock_guard guard(lock_);
  return counters_;
}

// Runs with lock_ already held by BulkWrite. A command that was not carried moves zero bytes, and
// BulkRead later answers it with an error instead of a status wrapper.
void SimBulkPipe::Run(DataDirection direction, std::span<uint8_t> data) {
  result_ = target_->Execute(cbw_.cdb, cbw_.cdbLength, direction, data);
  moved_ = result_.carried ? result_.reply.bytesMoved : 0;
}

int SimBulkPipe::BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int) {
  std::lock_guard guard(lock_);
  if (endpoint != ep_.bulkOut) return -EINVAL;
  if (!target_->Present()) return -ENODEV;
  if (haltOut_) return -EPIPE;
  if (state_ == State::Command) {
    if (faults_.stallCommand > 0) {
      --faults_.stallCommand;
      haltOut_ = haltIn_ = true;
      return -EPIPE;
    }
    if (!device::ParseCbw(data, static_cast<std::size_t>(length), &cbw_)) {
      // An invalid wrapper: the device stalls both pipes until reset recovery.
      haltOut_ = haltIn_ = true;
      return -EPIPE;
    }
    ++counters_.commands;
    moved_ = 0;
    statusStallPending_ = false;
    if (cbw_.dataLength == 0) {
      Run(DataDirection::None, {});
      state_ = State::Status;
    } else if (cbw_.dataIn) {
      // Grown, never shrunk: no allocation or clearing per command.
      if (buffer_.size() < cbw_.dataLength) buffer_.resize(cbw_.dataLength);
      // The target never executes this command: moved_ is still 0, so the status wrapper reports
      // the full dataLength as residue.
      if (faults_.stallData > 0) {
        --faults_.stallData;
        result_ = TargetResult{true, device::TransportError::None, TargetReply::Check(0x04, 0x44, 0)};
        target_->HoldSense(result_.reply);  // what the host's REQUEST SENSE finds next
        haltIn_ = true;
        state_ = State::Status;  // the stall ends the data phase
      } else {
        Run(DataDirection::In, std::span<uint8_t>(buffer_).first(cbw_.dataLength));
        state_ = State::DataIn;
      }
    } else {
      state_ = State::DataOut;
    }
    return length;
  }
  if (state_ == State::DataOut) {
    if (faults_.stallData > 0) {
      --faults_.stallData;
      result_ = TargetResult{true, device::TransportError::None, TargetReply::Check(0x04, 0x44, 0)};
      target_->HoldSense(result_.reply);
      moved_ = 0;
      haltOut_ = true;
      state_ = State::Status;
      return -EPIPE;
    }
    // One write ends the data phase, even a short one: with 512 bytes announced and 200 sent, the
    // target gets 200.
    const auto n = std::min<uint32_t>(static_cast<uint32_t>(length), cbw_.dataLength);
    if (buffer_.size() < n) buffer_.resize(n);
    std::memcpy(buffer_.data(), data, n);
    Run(DataDirection::Out, std::span<uint8_t>(buffer_).first(n));
    state_ = State::Status;
    return static_cast<int>(n);
  }
  return -EPIPE;  // host is out of step
}

int SimBulkPipe::BulkRead(uint8_t endpoint, uint8_t* data, int length, int) {
  std::lock_guard guard(lock_);
  if (endpoint != ep_.bulkIn) return -EINVAL;
  if (!target_->Present()) return -ENODEV;
  if (haltIn_) return -EPIPE;
  if (state_ == State::DataIn) {
    const uint32_t n = std::min<uint32_t>(moved_, static_cast<uint32_t>(length));
    std::memcpy(data, buffer_.data(), n);
    // Cut to what the host took, so the residue counts the rest: 36 bytes taken of 255 announced
    // leave 219.
    moved_ = n;
    state_ = State::Status;
    return static_cast<int>(n);
  }
  if (state_ != State::Status) return -ETIMEDOUT;
  // The flag limits this to one stall per command; after ClearHalt the repeated read gets the
  // status.
  if (faults_.stallStatus > 0 && !statusStallPending_) {
    --faults_.stallStatus;
    statusStallPending_ = true;
    haltIn_ = true;
    return -EPIPE;
  }
  if (!result_.carried) {
    state_ = State::Command;
    return result_.error == device::TransportError::DeviceGone ? -ENODEV : -ETIMEDOUT;
  }
  // Checked before the wrapper faults are spent and state_ moves on, so the status can still be
  // read with a larger buffer.
  if (length < static_cast<int>(device::kCswSize)) return -EOVERFLOW;
  uint32_t tag = cbw_.tag;
  // The min keeps the unsigned subtraction from wrapping when more bytes moved than were
  // announced.
  uint32_t residue = cbw_.dataLength - std::min(moved_, cbw_.dataLength);
  uint8_t status = result_.reply.status == device::kStatusGood ? 0 : 1;
  if (faults_.wrongTag > 0) { --faults_.wrongTag; tag ^= 0x5A5A5A5A; }
  if (faults_.phaseError > 0) { --faults_.phaseError; status = 2; }
  if (faults_.extraResidue > 0) { --faults_.extraResidue; residue += faults_.residue; }
  auto csw = device::BuildCsw(tag, residue, status);
  if (faults_.badSignature > 0) { --faults_.badSignature; csw[3] = 'X'; }
  std::memcpy(data, csw.data(), csw.size());
  state_ = State::Command;
  return static_cast<int>(csw.size());
}

int SimBulkPipe::ClearHalt(uint8_t endpoint) {
  std::lock_guard guard(lock_);
  ++counters_.clearHalts;
  if (endpoint == ep_.bulkIn) haltIn_ = false;
  else if (endpoint == ep_.bulkOut) haltOut_ = false;
  else return -EINVAL;
  return 0;
}

int SimBulkPipe::MassStorageReset(uint8_t) {
  std::lock_guard guard(lock_);
  ++counters_.resets;
  // The reset clears the exchange, not the halts: the host clears those next.
  state_ = State::Command;
  statusStallPending_ = false;
  return 0;
}

}  // namespace kestrum::sim
