// Command transport: one 16-byte command block with an optional data phase, carried to a drive
// and back. Every transport (SG_IO, bulk-only over libusb, the simulated target) answers with the
// same CommandResult, so a refused or short command can never pass for a done one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kestrum::device {

constexpr std::size_t kCdbSize = 16;
constexpr std::size_t kSenseSize = 32;
using Cdb = std::array<uint8_t, kCdbSize>;

// Direction of the data phase. None also for a zero-length buffer.
enum class DataDirection : uint8_t { None = 0, In = 1, Out = 2 };

// SCSI status bytes (SAM) the callers look at.
enum ScsiStatus : uint8_t {
  kStatusGood = 0x00,
  kStatusCheckCondition = 0x02,
  kStatusBusy = 0x08,
};

// Why a command was not carried (or why a transfer ended early).
enum class TransportError : uint8_t {
  None = 0,
  DeviceGone,    // the node or the device is gone for good (removed, fd dead)
  NotConnected,  // the device is briefly absent (bus reset, re-enumeration): worth a retry
  Transient,     // an I/O error the host adapter expects to clear: worth a retry
  Timeout,       // the command's time-out ran out
  Protocol,      // the device answered out of protocol (bad status wrapper, phase error)
  Stall,         // an endpoint stalled during the exchange
  Cancelled,     // the caller's cancel request ended a retry loop
  Invalid,       // the request itself was unusable (too long, bad buffer)
  Other,
};

const char* TransportErrorName(TransportError e);

struct CommandResult {
  bool carried = false;           // the device received the command and gave a status
  uint8_t scsiStatus = 0;         // valid only when carried
  uint8_t senseLength = 0;        // bytes of sense that are valid
  std::array<uint8_t, kSenseSize> sense{};
  uint32_t requested = 0;         // bytes the data phase asked for
  uint32_t bytesMoved = 0;        // bytes that really moved
  TransportError error = TransportError::None;
  int sysError = 0;               // errno (or a libusb result) behind the error, 0 when none

  // Carried with GOOD status: what the protocol callers test.
  bool Good() const { return carried && scsiStatus == kStatusGood && error == TransportError::None; }
  // Good and every requested byte moved: what a data transfer needs.
  bool Done() const { return Good() && bytesMoved == requested; }
  // Fixed-format or descriptor sense key, 0 when there is no sense.
  uint8_t SenseKey() const;
  uint8_t Asc() const;
  uint8_t Ascq() const;
};

struct Command {
  Cdb cdb{};
  uint8_t cdbLength = kCdbSize;  // 6, 10, 12 or 16; bytes after it are sent as zeros
  DataDirection direction = DataDirection::None;
  std::span<uint8_t> data;       // the data buffer (read into for In, sent from for Out)
  uint32_t timeoutMs = 30000;
};

// The two transport families: pass-through retries brief absences, bulk-only does not.
enum class TransportKind : uint8_t { PassThrough = 0, BulkOnly = 1 };

// One open device as a worker holds it. Execute is called from one thread at a time; Cancel may
// be called from any thread and ends retry loops and waits early.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual CommandResult Execute(const Command& command) = 0;
  virtual TransportKind Kind() const = 0;
  // The largest data phase the device accepts in one command.
  virtual uint32_t MaxTransferBytes() const = 0;
  // The node or key this transport was opened for (for logs).
  virtual std::string Name() const = 0;

  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  void ClearCancel() { cancelled_.store(false, std::memory_order_relaxed); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

class Clock;

// The cancel of one owner's commands for a caller that does not hold the transport (the port
// engine, on Stop and eject, for a worker's command in progress). A CommandScope binds it to the
// calling thread while a command runs: SendScsiCommand then registers the transport it carries
// on, a Cancel cancels that transport's retries and waits, and every later SendScsiCommand under
// the scope ends at once as Cancelled until Reset. Cancel may be called from any thread.
class CommandCancel {
 public:
  void Cancel();
  void Reset();
  bool Cancelled() const;

 private:
  friend CommandResult SendScsiCommand(Transport&, const Command&, Clock&);
  friend class CancelEntry;
  bool Enter(Transport* transport);  // false when already cancelled
  void Leave();

  mutable std::mutex mu_;
  bool cancelled_ = false;
  Transport* active_ = nullptr;
  bool cancelledActive_ = false;  // the cancel reached active_: cleared on Leave
};

class CommandScope {
 public:
  explicit CommandScope(CommandCancel& cancel);
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;
  // The cancel bound to this thread, or null.
  static CommandCancel* Current();

 private:
  CommandCancel* previous_;
};

// Registers a transport with the thread's scope for one exchange that does not go through
// SendScsiCommand (the raw sector path). Cancelled() is true when the scope was cancelled already.
class CancelEntry {
 public:
  explicit CancelEntry(Transport& transport);
  ~CancelEntry();
  CancelEntry(const CancelEntry&) = delete;
  CancelEntry& operator=(const CancelEntry&) = delete;
  bool Cancelled() const { return refused_; }

 private:
  CommandCancel* cancel_;
  bool refused_ = false;
};

// Opens a transport for a device node ("/dev/sg3", or a simulated node). The real opener opens
// the node and speaks SG_IO; the simulated bus installs one that returns its targets.
class NodeOpener {
 public:
  virtual ~NodeOpener() = default;
  // Null when the node cannot be opened; *error gets the reason when given.
  virtual std::unique_ptr<Transport> Open(const std::string& node, std::string* error = nullptr) = 0;
};

// Time for retry loops, injectable so tests run on a fake clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds ms) = 0;
};
Clock& SystemClock();

// The pass-through retry rule: a brief absence or transient error is retried every 100 ms, 30 tries
// in all; a device that is gone for good, a cancel request or any other error ends it at once.
// A bulk-only transport gets one try. Either kind sends a command again (up to 4 times) that met
// UNIT ATTENTION, which the device raises once after a reset or power-on without running it.
CommandResult SendScsiCommand(Transport& transport, const Command& command, Clock& clock = SystemClock());

// Helpers that build a Command over a caller's buffer.
Command MakeCommand(const Cdb& cdb, std::span<uint8_t> data, DataDirection direction,
                    uint32_t timeoutMs = 30000);
// The standard length of a SCSI command block from its operation code group (16 for vendor ones).
uint8_t StandardCdbLength(uint8_t opcode);

}  // namespace kestrum::device
