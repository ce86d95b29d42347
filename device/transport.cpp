#include "device/transport.h"

#include <thread>

namespace kestrum::device {

const char* TransportErrorName(TransportError e) {
  switch (e) {
    case TransportError::None: return "none";
    case TransportError::DeviceGone: return "device gone";
    case TransportError::NotConnected: return "not connected";
    case TransportError::Transient: return "transient error";
    case TransportError::Timeout: return "time-out";
    case TransportError::Protocol: return "protocol error";
    case TransportError::Stall: return "stall";
    case TransportError::Cancelled: return "cancelled";
    case TransportError::Invalid: return "invalid request";
    case TransportError::Other: return "error";
  }
  return "error";
}

uint8_t CommandResult::SenseKey() const {
  if (senseLength < 2) return 0;
  const uint8_t code = sense[0] & 0x7F;
  if (code == 0x72 || code == 0x73) return sense[1] & 0x0F;
  if ((code == 0x70 || code == 0x71) && senseLength >= 3) return sense[2] & 0x0F;
  return 0;
}

uint8_t CommandResult::Asc() const {
  const uint8_t code = sense[0] & 0x7F;
  if ((code == 0x72 || code == 0x73) && senseLength >= 3) return sense[2];
  if ((code == 0x70 || code == 0x71) && senseLength >= 13) return sense[12];
  return 0;
}

uint8_t CommandResult::Ascq() const {
  const uint8_t code = sense[0] & 0x7F;
  if ((code == 0x72 || code == 0x73) && senseLength >= 4) return sense[3];
  if ((code == 0x70 || code == 0x71) && senseLength >= 14) return sense[13];
  return 0;
}

namespace {
class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }
};
}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

namespace {
// UNIT ATTENTION (a reset, power-on or medium change since the last command) means the device
// did not run the command; initiators send it again. A device may hold several in a row.
constexpr int kUnitAttentionRetries = 4;
constexpr uint8_t kSenseUnitAttention = 0x06;

bool IsUnitAttention(const CommandResult& r) {
  return r.carried && r.scsiStatus == kStatusCheckCondition && r.SenseKey() == kSenseUnitAttention;
}
}  // namespace

CommandResult SendScsiCommand(Transport& transport, const Command& command, Clock& clock) {
  int attentions = 0;
  if (transport.Kind() == TransportKind::BulkOnly) {
    CommandResult result = transport.Execute(command);
    while (IsUnitAttention(result) && attentions++ < kUnitAttentionRetries && !transport.Cancelled())
      result = transport.Execute(command);
    return result;
  }
  constexpr int kTries = 30;
  CommandResult result;
  for (int attempt = 1;; ++attempt) {
    result = transport.Execute(command);
    if (IsUnitAttention(result) && attentions++ < kUnitAttentionRetries && !transport.Cancelled()) {
      --attempt;  // not a failed try: the device is there
      continue;
    }
    if (result.carried) return result;
    const bool retry = result.error == TransportError::NotConnected || result.error == TransportError::Transient;
    if (!retry || attempt >= kTries) return result;
    if (transport.Cancelled()) {
      result.error = TransportError::Cancelled;
      return result;
    }
    clock.Sleep(std::chrono::milliseconds(100));
    if (transport.Cancelled()) {
      result.error = TransportError::Cancelled;
      return result;
    }
  }
}

Command MakeCommand(const Cdb& cdb, std::span<uint8_t> data, DataDirection direction, uint32_t timeoutMs) {
  Command c;
  c.cdb = cdb;
  c.cdbLength = StandardCdbLength(cdb[0]);
  c.direction = data.empty() ? DataDirection::None : direction;
  c.data = data;
  c.timeoutMs = timeoutMs;
  return c;
}

uint8_t StandardCdbLength(uint8_t opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 16;  // reserved and vendor-specific groups: the full block
  }
}

}  // namespace kestrum::device
