#include "link/com_link.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "link/link.h"
#include "link/tcp_link.h"

namespace kestrum {

namespace {
// A serial read takes at most this much at a time.
constexpr std::size_t kComReadChunk = 2048;
}  // namespace

bool CComLink::Open(std::string_view portName, const SerialSettings& settings, LinkReason* why) {
  fd_ = OpenSerialPort(portName, settings, why);
  if (fd_ < 0 || (reader_ && reader_->Ended())) return false;
  reader_ = std::make_unique<LinkReader>(window_, hexMode_, fd_, kComReadChunk, "serial link");
  if (!reader_->Start(why)) {
    Close();
    return false;
  }
  return true;
}

bool CComLink::Send(const void* bytes, std::size_t length) {
  if (fd_ < 0 || (reader_ && reader_->Ended())) return false;
  return WriteAll(fd_, bytes, length, kLinkSendTimeoutMs, false);
}

void CComLink::Close() {
  if (reader_) {
    reader_->Stop();
    reader_.reset();
  }
  if (fd_ >= 0) {
    // A pseudo-terminal keeps its exclusive flag while its other side is open.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // releases the flock
    fd_ = -1;
  }
}

}  // namespace kestrum
