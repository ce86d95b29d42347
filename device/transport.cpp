/*
 * Sends SCSI commands through a Transport, repeating those worth another try, and lets another
 * thread cut the work short. SendScsiCommand first registers the transport with the CommandCancel
 * bound to its thread, then executes until a result is final. A Cancel sets the flag on the
 * registered transport, which the retry loops poll between tries. Binding goes through a
 * thread-local pointer, so a CommandScope must be alive on the sending thread for a cancel to
 * reach its command.
 */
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

// Descriptor sense (0x72, 0x73) keeps the key in byte 1, fixed sense (0x70, 0x71) in byte 2. The
// 0x7F mask drops the top bit, so sense F0 00 06 reads as code 0x70, key 6.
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

namespace {
thread_local CommandCancel* t_scope = nullptr;
}  // namespace

void CommandCancel::Cancel() {
  // Holding the lock across the call keeps Leave from unregistering the transport while its flag
  // is being set.
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (active_ && !cancelledActive_) {
    active_->Cancel();
    cancelledActive_ = true;
  }
}

void CommandCancel::Reset() {
  std::lock_guard lock(mu_);
  cancelled_ = false;
}

bool CommandCancel::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CommandCancel::Enter(Transport* transport) {
  std::lock_guard lock(mu_);
  // Test and registration share one lock, so a concurrent Cancel is either seen here or finds
  // active_ set.
  if (cancelled_) return false;
  active_ = transport;
  return true;
}

void CommandCancel::Leave() {
  std::lock_guard lock(mu_);
  // The cancel was for the command that ended: the transport serves the next one afresh.
  if (active_ && cancelledActive_) active_->ClearCancel();
  cancelledActive_ = false;
  active_ = nullptr;
}

// The previous binding is saved before it is replaced, so scopes nest; they must end in reverse
// order on the thread that made them.
CommandScope::CommandScope(CommandCancel& cancel) : previous_(t_scope) { t_scope = &cancel; }
CommandScope::~CommandScope() { t_scope = previous_; }
CommandCancel* CommandScope::Current() { return t_scope; }

CancelEntry::CancelEntry(Transport& transport) : cancel_(t_scope) {
  if (cancel_ && !cancel_->Enter(&transport)) {
    refused_ = true;
    // A refused entry registered nothing, so the destructor must not call Leave.
    cancel_ = nullptr;
  }
}

CancelEntry::~CancelEntry() {
  if (cancel_) cancel_->Leave();
}

CommandResult SendScsiCommand(Transport& transport, const Command& command, Clock& clock) {
  CancelEntry entry(transport);
  if (entry.Cancelled()) {
    CommandResult r;
    r.requested = command.direction == DataDirection::None ? 0 : static_cast<uint32_t>(command.data.size());
    r.error = TransportError::Cancelled;
    return r;
  }
  int attentions = 0;
  if (transport.Kind() == TransportKind::BulkOnly) {
    CommandResult result = transport.Execute(command);
    // The counter rises only on a unit attention: at most four repeats, five executions in all.
    // The fifth such result goes to the caller.
    while (IsUnitAttention(result) && attentions++ < kUnitAttentionRetries && !transport.Cancelled())
      result = transport.Execute(command);
    return result;
  }
  constexpr int kTries = 30;
  CommandResult result;
  for (int attempt = 1;; ++attempt) {
    result = transport.Execute(command);
    if (IsUnitAttention(result) && attentions++ < kUnitAttentionRetries && !transport.Cancelled()) {
      // Offsets the loop's ++attempt, while attentions keeps counting over the whole call.
      --attempt;  // not a failed try: the device is there
      continue;
    }
    if (result.carried) return result;
    const bool retry = result.error == TransportError::NotConnected || result.error == TransportError::Transient;
    // The 30th failure returns without sleeping, so the waits add up to at most 29 x 100 ms = 2.9
    // s.
    if (!retry || attempt >= kTries) return result;
    if (transport.Cancelled()) {
      result.error = TransportError::Cancelled;
      return result;
    }
    clock.Sleep(std::chrono::milliseconds(100));
    // Sleep is not interrupted by a cancel, so the flag is read again before the next execution.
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
  // The span only borrows the buffer, which must outlive the Command.
  c.data = data;
  c.timeoutMs = timeoutMs;
  return c;
}

uint8_t StandardCdbLength(uint8_t opcode) {
  // The top three bits are the group: 0x12 gives 0 (6 bytes), 0x28 gives 1 (10), 0xA8 gives 5
  // (12).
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
