// SCSI pass-through over the SG_IO ioctl of an sg (or sd/sr) node.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "device/transport.h"

struct sg_io_hdr;

namespace kestrum::device {

// The ioctl itself, injectable so tests can play a host adapter. Returns 0 or -errno.
class SgIoctl {
 public:
  virtual ~SgIoctl() = default;
  virtual int Call(int fd, sg_io_hdr* header) = 0;
};
std::shared_ptr<SgIoctl> RealSgIoctl();

// Maps an SG_IO outcome onto a CommandResult: carried only when the call succeeded, the host
// adapter reported no error and the driver no time-out.
CommandResult InterpretSgIo(int callResult, const sg_io_hdr& header, uint32_t requested);
TransportError ClassifyErrno(int err);

// What SG_IO lacks when the status text (/proc/self/status) shows no CAP_SYS_RAWIO in the effective
// set: the text to tell the operator, with how to grant it; empty when the right is there.
std::string MissingSgIoRights(std::string_view procStatus);
// The same for this process.
std::string MissingSgIoRights();
// How the station hears of a refused node open or SG_IO call (EACCES, EPERM): once per process,
// with the text to tell the operator. Without a handler the refusal goes unreported.
void SetSgAccessDeniedHandler(std::function<void(const std::string& text)> handler);
// Reports a refusal of node (errno err) to the handler, the first time only; true then.
bool ReportSgAccessDenied(const std::string& node, int err);

class SgTransport : public Transport {
 public:
  // Takes ownership of fd.
  SgTransport(int fd, std::string name, uint32_t maxTransfer, std::shared_ptr<SgIoctl> ioctl = RealSgIoctl());
  ~SgTransport() override;
  CommandResult Execute(const Command& command) override;
  TransportKind Kind() const override { return TransportKind::PassThrough; }
  uint32_t MaxTransferBytes() const override { return maxTransfer_; }
  std::string Name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
  uint32_t maxTransfer_;
  std::shared_ptr<SgIoctl> ioctl_;
};

// Opens device nodes read-write for SG_IO; a command's data is bounded by the smaller of
// maxTransfer and the device queue's own limit.
class SgNodeOpener : public NodeOpener {
 public:
  explicit SgNodeOpener(std::shared_ptr<SgIoctl> ioctl = RealSgIoctl(), uint32_t maxTransfer = 120 * 1024)
      : ioctl_(std::move(ioctl)), maxTransfer_(maxTransfer) {}
  std::unique_ptr<Transport> Open(const std::string& node, std::string* error = nullptr) override;

 private:
  std::shared_ptr<SgIoctl> ioctl_;
  uint32_t maxTransfer_;
};

}  // namespace kestrum::device
