// The device end of bulk-only transport for a simulated target: it takes command block wrappers
// on the OUT pipe, runs them on the target and answers with data and status wrappers on the IN
// pipe. Faults of the wrapper level can be injected for the next commands.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "device/bot.h"
#include "sim/target.h"

namespace kestrum::sim {

struct BotFaults {
  int badSignature = 0;   // the next N status wrappers carry a wrong signature
  int wrongTag = 0;       // ... a tag of another command
  int phaseError = 0;     // ... status 2
  int extraResidue = 0;   // ... a residue of `residue` more bytes than were left
  uint32_t residue = 0;
  int stallData = 0;      // the next N data phases stall the endpoint instead of moving data
  int stallStatus = 0;    // the next N status reads stall once
  int stallCommand = 0;   // the next N command wrappers are refused with a stall
};

class SimBulkPipe : public device::BulkPipe {
 public:
  explicit SimBulkPipe(std::shared_ptr<SimTarget> target, device::BotEndpoints endpoints = {});
  int BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int timeoutMs) override;
  int BulkRead(uint8_t endpoint, uint8_t* data, int length, int timeoutMs) override;
  int ClearHalt(uint8_t endpoint) override;
  int MassStorageReset(uint8_t interfaceNumber) override;

  void InjectFaults(const BotFaults& faults);
  struct Counters {
    int clearHalts = 0;
    int resets = 0;
    int commands = 0;
  };
  Counters GetCounters() const;
  const std::shared_ptr<SimTarget>& Target() const { return target_; }

 private:
  enum class State { Command, DataIn, DataOut, Status };
  int Fail(int rc);
  void Run(DataDirection direction, std::span<uint8_t> data);
  std::shared_ptr<SimTarget> target_;
  device::BotEndpoints ep_;
  mutable std::mutex lock_;
  State state_ = State::Command;
  device::ParsedCbw cbw_;
  std::vector<uint8_t> buffer_;
  TargetResult result_;
  uint32_t moved_ = 0;
  bool haltIn_ = false, haltOut_ = false;
  bool statusStallPending_ = false;
  BotFaults faults_;
  Counters counters_;
};

}  // namespace kestrum::sim
