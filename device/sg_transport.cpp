/*
 * Sends SCSI commands to a device node with the SG_IO ioctl and turns the outcome into a
 * CommandResult. SgNodeOpener opens the node and works out its transfer limit;
 * SgTransport::Execute checks a command against that limit, fills the sg header, makes the call
 * and passes the result to InterpretSgIo. Refusals for lack of rights, at the open or on a
 * command, go to ReportSgAccessDenied, which tells a process-wide handler once.
 */
#include "device/sg_transport.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::device {

namespace {
class Ioctl : public SgIoctl {
 public:
  int Call(int fd, sg_io_hdr* header) override {
    for (;;) {
      if (::ioctl(fd, SG_IO, header) == 0) return 0;
      // Only an interrupted call is repeated; other failures return as a negative errno, the form
      // InterpretSgIo expects.
      if (errno != EINTR) return -errno;
    }
  }
};

// Host adapter codes (the kernel's DID_*), defined here: the user-space headers lack them.
enum : unsigned {
  kDidOk = 0x00, kDidNoConnect = 0x01, kDidBusBusy = 0x02, kDidTimeOut = 0x03, kDidBadTarget = 0x04,
  kDidAbort = 0x05, kDidError = 0x07, kDidReset = 0x08, kDidSoftError = 0x0B, kDidImmRetry = 0x0C, kDidRequeue = 0x0D,
  kDidTransportDisrupted = 0x0E, kDidTransportFailfast = 0x0F,
};
constexpr unsigned kDriverTimeout = 0x06;
// Says that sense data came with the answer. That is no transport failure, so InterpretSgIo lets
// it through.
constexpr unsigned kDriverSense = 0x08;
}  // namespace

namespace {

// Guards the handler and the flag below, which drives on different threads may reach at once.
std::mutex g_deniedMutex;
std::function<void(const std::string&)> g_deniedHandler;
bool g_deniedSaid = false;

constexpr const char* kHowToGrant =
    "run the station as root, or grant the program the right once with "
    "\"sudo setcap cap_sys_rawio+ep <path of kestrum>\" and give its user read-write access to the "
    "drives' nodes (/dev/sg*: the group \"disk\", or the station's udev rule)";

}  // namespace

// Reads the effective capability mask from text laid out like /proc/self/status. Bit 17 is
// 0x20000, so "CapEff: 0000000000020000" returns an empty string and a mask of all zeros returns
// the message. A missing line or a mask without digits also returns an empty string, since nothing
// is known then.
std::string MissingSgIoRights(std::string_view status) {
  constexpr int kCapSysRawio = 17;
  const auto at = status.find("CapEff:");
  if (at == std::string_view::npos) return {};   // no capability line: nothing to say
  std::size_t p = at + 7;
  while (p < status.size() && (status[p] == ' ' || status[p] == '\t')) ++p;
  uint64_t caps = 0;
  int digits = 0;
  // Sixteen hex digits fill the 64 bits of caps exactly; more would shift the first ones out.
  for (; p < status.size() && digits < 16; ++p, ++digits) {
    const char c = status[p];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else break;
    caps = caps << 4 | static_cast<uint64_t>(v);
  }
  if (digits == 0 || (caps >> kCapSysRawio & 1)) return {};
  return std::string("The drives' vendor commands need the right CAP_SYS_RAWIO, which this process lacks: ") +
         kHowToGrant + ".";
}

std::string MissingSgIoRights() {
  char buffer[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? MissingSgIoRights(std::string_view(buffer, static_cast<std::size_t>(n))) : std::string();
}

void SetSgAccessDeniedHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(g_deniedMutex);
  g_deniedHandler = std::move(handler);
  // A newly installed handler gets its own first report, even if an earlier one was already told.
  g_deniedSaid = false;
}

// Returns true only to the caller whose report ran the handler. The flag is set under the lock
// before the handler runs, so of two threads refused at the same moment only one reports.
bool ReportSgAccessDenied(const std::string& node, int err) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(g_deniedMutex);
    if (g_deniedSaid || !g_deniedHandler) return false;
    g_deniedSaid = true;
    handler = g_deniedHandler;
  }
  // Called on a copy after the lock is released, so the handler may call
  // SetSgAccessDeniedHandler() without a deadlock.
  handler("The station may not send commands to the drives (" + node + ": " + std::strerror(err) +
          "): " + kHowToGrant + ".");
  return true;
}

std::shared_ptr<SgIoctl> RealSgIoctl() {
  static auto ioctl = std::make_shared<Ioctl>();
  return ioctl;
}

TransportError ClassifyErrno(int err) {
  switch (err) {
    case ENODEV:
    case ENXIO:
    case EBADF:
      return TransportError::DeviceGone;
    case EIO:
    case EBUSY:
    case EAGAIN:
    case ENOMEM:
      return TransportError::Transient;
    case ETIMEDOUT:
      return TransportError::Timeout;
    case EINVAL:
    case EFAULT:
    case EOVERFLOW:
      return TransportError::Invalid;
    default:
      return TransportError::Other;
  }
}

// Checks the ioctl, then the host adapter, then the driver; the first that failed sets error. Only
// when all three passed is carried set, and scsiStatus then holds the device's own answer, which
// can still be a failure such as CHECK CONDITION.
CommandResult InterpretSgIo(int callResult, const sg_io_hdr& h, uint32_t requested) {
  CommandResult r;
  r.requested = requested;
  if (callResult != 0) {
    r.sysError = -callResult;
    r.error = ClassifyErrno(-callResult);
    return r;
  }
  switch (h.host_status) {
    case kDidOk: break;
    case kDidNoConnect:
    case kDidTransportFailfast: r.error = TransportError::NotConnected; break;
    case kDidBadTarget: r.error = TransportError::DeviceGone; break;
    case kDidTimeOut: r.error = TransportError::Timeout; break;
    case kDidBusBusy:
    case kDidAbort:
    // usb-storage's answer to a transfer that failed on the wire (a glitch, a babble): what the
    // host adapter expects to clear, as a general failure does.
    case kDidError:
    case kDidReset:
    case kDidSoftError:
    case kDidImmRetry:
    case kDidRequeue:
    case kDidTransportDisrupted: r.error = TransportError::Transient; break;
    default: r.error = TransportError::Other; break;
  }
  const unsigned driver = h.driver_status & 0x0F;
  if (r.error == TransportError::None && driver == kDriverTimeout) r.error = TransportError::Timeout;
  else if (r.error == TransportError::None && driver != 0 && driver != kDriverSense) r.error = TransportError::Other;
  if (r.error != TransportError::None) return r;
  r.carried = true;
  r.scsiStatus = h.status;
  r.senseLength = static_cast<uint8_t>(std::min<unsigned>(h.sb_len_wr, kSenseSize));
  // resid is the count of bytes not moved: 512 requested with a resid of 12 gives 500. The clamp
  // keeps a negative or too large value from taking bytesMoved outside 0 to requested.
  const int resid = std::clamp<int>(h.resid, 0, static_cast<int>(requested));
  r.bytesMoved = requested - static_cast<uint32_t>(resid);
  return r;
}

SgTransport::SgTransport(int fd, std::string name, uint32_t maxTransfer, std::shared_ptr<SgIoctl> ioctl)
    : fd_(fd), name_(std::move(name)), maxTransfer_(maxTransfer), ioctl_(std::move(ioctl)) {}

SgTransport::~SgTransport() {
  if (fd_ >= 0) ::close(fd_);
}

CommandResult SgTransport::Execute(const Command& command) {
  const bool hasData = command.direction != DataDirection::None && !command.data.empty();
  const uint32_t requested = hasData ? static_cast<uint32_t>(command.data.size()) : 0;
  // Refused before the ioctl, so the device sees nothing of it. A transfer of exactly maxTransfer_
  // bytes passes.
  if (requested > maxTransfer_ || command.cdbLength == 0 || command.cdbLength > kCdbSize) {
    CommandResult r;
    r.requested = requested;
    r.error = TransportError::Invalid;
    return r;
  }
  // The header below only points at cdb and sense, so both must live until Call() returns.
  Cdb cdb{};
  std::copy_n(command.cdb.begin(), command.cdbLength, cdb.begin());
  std::array<uint8_t, kSenseSize> sense{};
  sg_io_hdr h{};
  h.interface_id = 'S';
  h.cmd_len = command.cdbLength;
  h.cmdp = cdb.data();
  h.mx_sb_len = kSenseSize;
  h.sbp = sense.data();
  h.dxfer_direction = !hasData ? SG_DXFER_NONE
                      : command.direction == DataDirection::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
  h.dxfer_len = requested;
  h.dxferp = hasData ? command.data.data() : nullptr;
  h.timeout = command.timeoutMs;
  const int rc = ioctl_->Call(fd_, &h);
  // The kernel refuses vendor opcodes to a process without CAP_SYS_RAWIO.
  if (rc == -EPERM || rc == -EACCES) ReportSgAccessDenied(name_, -rc);
  CommandResult r = InterpretSgIo(rc, h, requested);
  // Sense bytes are copied only for a carried command; otherwise senseLength was never taken from
  // the header.
  if (r.carried) std::copy_n(sense.begin(), r.senseLength, r.sense.begin());
  return r;
}

std::unique_ptr<Transport> SgNodeOpener::Open(const std::string& node, std::string* error) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Kept because the report runs a handler that may change errno, which the message below still
    // needs.
    const int err = errno;
    if (err == EACCES || err == EPERM) ReportSgAccessDenied(node, err);
    errno = err;
    if (error) *error = node + ": " + std::strerror(errno);
    return nullptr;
  }
  // O_NONBLOCK only keeps the open from waiting on a busy node; commands block.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The queue's limit for one command: sg reports it in bytes, a block node in sectors.
  uint32_t limit = maxTransfer_;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISCHR(st.st_mode)) {
      int bytes = 0;
      if (::ioctl(fd, BLKSECTGET, &bytes) == 0 && bytes > 0) limit = std::min(limit, static_cast<uint32_t>(bytes));
    } else if (S_ISBLK(st.st_mode)) {
      unsigned short sectors = 0;
      // For a block node the kernel writes an unsigned short here, hence the type: 240 sectors
      // make 122880 bytes. A failed or zero answer leaves the limit at maxTransfer_.
      if (::ioctl(fd, BLKSECTGET, &sectors) == 0 && sectors > 0) limit = std::min(limit, sectors * 512u);
    }
  }
  return std::make_unique<SgTransport>(fd, node, limit, ioctl_);
}

}  // namespace kestrum::device
