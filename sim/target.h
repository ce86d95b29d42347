// The simulated target: the device end of a simulated drive. It receives the same command blocks
// SG_IO or bulk-only transport would carry and answers them through a chain of controller models
// (a vendor model in front, the generic SCSI model last) over a sparse image file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/transport.h"

namespace kestrum::sim {

using device::Cdb;
using device::DataDirection;

constexpr uint32_t kSectorSize = 512;

// The drive's medium: a sparse image file of a fixed number of 512-byte sectors. Thread-safe
// (positional reads and writes).
class Medium {
 public:
  // Creates (or reuses) the file at path and sizes it to sectors × 512 bytes; holes stay sparse.
  static std::shared_ptr<Medium> Create(const std::string& path, uint64_t sectors, std::string* error = nullptr);
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  uint64_t Sectors() const { return sectors_; }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // Whole-range transfers; false when the range leaves the medium or the file fails.
  bool Read(uint64_t lba, std::span<uint8_t> out) const;
  bool Write(uint64_t lba, std::span<const uint8_t> in);

 private:
  Medium(std::string path, int fd, uint64_t sectors) : path_(std::move(path)), fd_(fd), sectors_(sectors) {}
  std::string path_;
  int fd_;
  uint64_t sectors_;
};

// One command as a model sees it.
struct TargetCommand {
  const Cdb& cdb;
  uint8_t cdbLength;
  DataDirection direction;
  std::span<uint8_t> data;  // In: the model fills it; Out: the bytes the host sent
};

// A model's answer. bytesMoved never exceeds data.size().
struct TargetReply {
  uint8_t status = device::kStatusGood;
  uint8_t senseLength = 0;
  std::array<uint8_t, device::kSenseSize> sense{};
  uint32_t bytesMoved = 0;

  static TargetReply Good(uint32_t moved) { TargetReply r; r.bytesMoved = moved; return r; }
  // CHECK CONDITION with fixed-format sense.
  static TargetReply Check(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t moved = 0);
};

// A controller model. Execute returns nullopt for a command it does not know, so the next model
// of the chain gets it. The vendor controller model sits in front of the generic SCSI model and
// takes the commands whose byte 0 is 0xF1.
class CommandModel {
 public:
  virtual ~CommandModel() = default;
  virtual std::optional<TargetReply> Execute(const TargetCommand& command) = 0;
};

// Standard SCSI block commands over a medium: INQUIRY, TEST UNIT READY, REQUEST SENSE,
// READ CAPACITY(10) and (16), READ and WRITE (10) and (16). Last in the chain: it answers every
// command it does not know with ILLEGAL REQUEST, invalid operation code.
class GenericScsiModel : public CommandModel {
 public:
  struct Identity {
    std::string vendor = "Kestrum";    // 8 bytes in INQUIRY
    std::string product = "Sim Drive";  // 16 bytes
    std::string revision = "1.00";     // 4 bytes
    uint8_t deviceType = 0;            // 0 disk, 5 CD-ROM
    bool removable = true;
  };
  GenericScsiModel(std::shared_ptr<Medium> medium, Identity identity);
  std::optional<TargetReply> Execute(const TargetCommand& command) override;
  // The capacity READ CAPACITY reports, in sectors (defaults to the medium's). A fake capacity
  // above the medium's: sectors past the medium fail with MEDIUM ERROR, or with wrap they land
  // on the medium again (LBA modulo its size), as on counterfeit drives.
  void SetReportedSectors(uint64_t sectors, bool wrap = false) {
    reportedSectors_.store(sectors);
    wrap_.store(wrap);
  }
  const std::shared_ptr<Medium>& GetMedium() const { return medium_; }

 private:
  TargetReply Transfer(uint64_t lba, uint32_t count, const TargetCommand& command, bool write);
  std::shared_ptr<Medium> medium_;
  Identity identity_;
  std::atomic<uint64_t> reportedSectors_;
  std::atomic<bool> wrap_{false};
};

// Injected faults. A rule matches a command when its predicate (or opcode) matches; it then skips
// `after` matching commands, fires `times` times (-1: for ever) and is spent.
enum class FaultKind : uint8_t {
  Refuse,         // CHECK CONDITION with the rule's sense, no data moved
  ShortTransfer,  // GOOD status but only `bytes` bytes moved
  BadSector,      // transfers touching [lba, lba + count) end there with MEDIUM ERROR
  Unplug,         // the drive disappears during the command: not carried, and gone afterwards
  Latency,        // the command takes `delay` longer
  NoResponse,     // not carried with a time-out (the device went silent)
};

struct FaultRule {
  FaultKind kind = FaultKind::Refuse;
  std::function<bool(const Cdb&)> match;  // null: by opcode, or every command
  std::optional<uint8_t> opcode;
  uint32_t after = 0;
  int32_t times = -1;
  // Refuse
  uint8_t senseKey = 0x05, asc = 0x24, ascq = 0x00;
  // ShortTransfer
  uint32_t bytes = 0;
  // BadSector
  uint64_t lba = 0;
  uint64_t count = 1;
  // Latency
  std::chrono::microseconds delay{0};

  static FaultRule Refuse(uint8_t key = 0x05, uint8_t asc = 0x24, uint8_t ascq = 0x00);
  static FaultRule ShortTransfer(uint32_t bytes);
  static FaultRule BadSector(uint64_t lba, uint64_t count = 1);
  static FaultRule Unplug();
  static FaultRule Latency(std::chrono::microseconds delay);
  static FaultRule NoResponse();
  FaultRule& OnOpcode(uint8_t op) { opcode = op; return *this; }
  FaultRule& When(std::function<bool(const Cdb&)> predicate) { match = std::move(predicate); return *this; }
  FaultRule& After(uint32_t n) { after = n; return *this; }
  FaultRule& Times(int32_t n) { times = n; return *this; }
};

// What the host side sees of one command.
struct TargetResult {
  bool carried = false;
  device::TransportError error = device::TransportError::None;
  TargetReply reply;
};

// A simulated drive's command end. Commands are served one at a time (a drive has one command
// queue); faults, unplug and models may be changed from other threads while it runs. The sense of
// the latest CHECK CONDITION, whoever gave it, is what the next REQUEST SENSE returns.
class SimTarget {
 public:
  SimTarget(std::shared_ptr<Medium> medium, GenericScsiModel::Identity identity);
  ~SimTarget();

  // Puts a model in front of the chain (the last one added is asked first).
  void AddModel(std::shared_ptr<CommandModel> model);
  GenericScsiModel& Generic() { return *generic_; }
  const std::shared_ptr<Medium>& GetMedium() const { return medium_; }

  TargetResult Execute(const Cdb& cdb, uint8_t cdbLength, DataDirection direction, std::span<uint8_t> data);

  void AddFault(FaultRule rule);
  void ClearFaults();

  // Unplugged: every command fails as not carried, with NotConnected while the host still tears
  // the device down (the teardown time, 0 unless set), with DeviceGone afterwards.
  void Unplug();
  void SetTeardown(std::chrono::milliseconds teardown) { teardownNs_.store(teardown.count() * 1000000); }
  // A brief absence (a bus reset, a re-enumeration): commands fail with NotConnected for the
  // given time, then the device answers again.
  void LoseConnection(std::chrono::milliseconds duration);
  void Replug();
  bool Present() const { return present_.load(); }
  // Called (outside the command lock) when an Unplug fault fires, so the bus can remove the drive.
  void SetUnplugHandler(std::function<void()> handler);

  uint64_t CommandCount() const { return commands_.load(); }

  // UNIT ATTENTION (6/asc/ascq, by default 29/00 power on or reset) on the next command other
  // than INQUIRY and REQUEST SENSE, which is then not run; REQUEST SENSE returns it and clears it.
  void RaiseUnitAttention(uint8_t asc = 0x29, uint8_t ascq = 0x00);
  // The sense the next REQUEST SENSE returns, as a device holds it after a command it ended
  // with CHECK CONDITION outside the target (a stalled bulk-only data phase).
  void HoldSense(const TargetReply& reply);

 private:
  struct ActiveRule {
    FaultRule rule;
    uint32_t skipped = 0;
    int32_t fired = 0;
  };
  std::shared_ptr<Medium> medium_;
  std::shared_ptr<GenericScsiModel> generic_;
  std::mutex lock_;  // serialises commands and guards models_ and faults_
  std::vector<std::shared_ptr<CommandModel>> models_;  // asked last to first; generic first in
  std::vector<ActiveRule> faults_;
  TargetReply pendingSense_;  // senseLength 0: none
  std::optional<TargetReply> unitAttention_;
  std::atomic<bool> hasFaults_{false};
  std::atomic<bool> present_{true};
  std::atomic<int64_t> teardownNs_{0};
  std::atomic<int64_t> lostUntilNs_{0};  // steady-clock time until which the connection is lost
  std::atomic<uint64_t> commands_{0};
  std::mutex handlerLock_;
  std::function<void()> unplugHandler_;
  // Wakes a command waiting out its latency when the connection goes.
  std::mutex wakeLock_;
  std::condition_variable wake_;
  void WakeSlowCommand();
  bool WaitWhileConnected(std::chrono::microseconds delay);  // false when the connection went
};

// A device::Transport straight onto a simulated target (what the simulated node opener returns in
// place of an SG_IO handle). Pass-through kind.
class SimTransport : public device::Transport {
 public:
  // bound, when given, is the node's life: once false (its driver let the device go) every
  // command fails with DeviceGone, as on an sg node whose device was removed.
  SimTransport(std::shared_ptr<SimTarget> target, std::string name, uint32_t maxTransfer = 1u << 20,
               std::shared_ptr<const std::atomic<bool>> bound = nullptr);
  device::CommandResult Execute(const device::Command& command) override;
  device::TransportKind Kind() const override { return device::TransportKind::PassThrough; }
  uint32_t MaxTransferBytes() const override { return maxTransfer_; }
  std::string Name() const override { return name_; }
  const std::shared_ptr<SimTarget>& Target() const { return target_; }

 private:
  std::shared_ptr<SimTarget> target_;
  std::string name_;
  uint32_t maxTransfer_;
  std::shared_ptr<const std::atomic<bool>> bound_;
};

}  // namespace kestrum::sim
