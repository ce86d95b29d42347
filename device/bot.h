// USB mass-storage Bulk-Only Transport: command block wrapper, data, status wrapper, with the
// status wrapper checked and reset recovery after a protocol failure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "device/transport.h"

namespace kestrum::device {

// The bulk pipes of one claimed interface. Results are bytes moved (>= 0) or a negative errno:
// -EPIPE for a stalled endpoint, -ETIMEDOUT, -ENODEV for a device that is gone.
class BulkPipe {
 public:
  virtual ~BulkPipe() = default;
  virtual int BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int timeoutMs) = 0;
  virtual int BulkRead(uint8_t endpoint, uint8_t* data, int length, int timeoutMs) = 0;
  virtual int ClearHalt(uint8_t endpoint) = 0;
  // The class request Bulk-Only Mass Storage Reset on the interface.
  virtual int MassStorageReset(uint8_t interfaceNumber) = 0;
};

struct BotEndpoints {
  uint8_t interfaceNumber = 0;
  uint8_t bulkIn = 0x81;
  uint8_t bulkOut = 0x02;
};

constexpr std::size_t kCbwSize = 31;
constexpr std::size_t kCswSize = 13;
constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"

std::array<uint8_t, kCbwSize> BuildCbw(uint32_t tag, uint32_t dataLength, bool dataIn, uint8_t lun,
                                       const Cdb& cdb, uint8_t cdbLength);

struct ParsedCbw {
  uint32_t tag = 0;
  uint32_t dataLength = 0;
  bool dataIn = false;
  uint8_t lun = 0;
  uint8_t cdbLength = 0;
  Cdb cdb{};
};
// False when the bytes are not a meaningful wrapper (size, signature, lengths).
bool ParseCbw(const uint8_t* bytes, std::size_t size, ParsedCbw* out);
std::array<uint8_t, kCswSize> BuildCsw(uint32_t tag, uint32_t residue, uint8_t status);

class BotTransport : public Transport {
 public:
  BotTransport(std::unique_ptr<BulkPipe> pipe, BotEndpoints endpoints, std::string name,
               uint32_t maxTransfer = 64 * 1024, uint8_t lun = 0);
  CommandResult Execute(const Command& command) override;
  TransportKind Kind() const override { return TransportKind::BulkOnly; }
  uint32_t MaxTransferBytes() const override { return maxTransfer_; }
  std::string Name() const override { return name_; }
  BulkPipe& Pipe() { return *pipe_; }
  // How often reset recovery ran (for logs and tests).
  uint32_t Recoveries() const { return recoveries_; }

 private:
  CommandResult Exchange(const Cdb& cdb, uint8_t cdbLength, DataDirection direction, std::span<uint8_t> data,
                         uint32_t timeoutMs);
  void ResetRecovery();
  std::unique_ptr<BulkPipe> pipe_;
  BotEndpoints ep_;
  std::string name_;
  uint32_t maxTransfer_;
  uint8_t lun_;
  uint32_t tag_;
  uint32_t recoveries_ = 0;
};

}  // namespace kestrum::device
