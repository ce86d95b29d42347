#include "link/link_reader.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "link/link.h"
#include "link/link_log.h"
#include "platform/text.h"

namespace kestrum {

LRESULT DeliverLinkFrame(HWND window, int hexMode, std::span<const uint8_t> frame) {
  if (hexMode) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(frame.begin(), frame.end());
    return SendMessage(window, WM_LINK_DATA, bytes->size(),
                       reinterpret_cast<LPARAM>(bytes->data()), bytes);
  }
  // AnsiToWide stops at a NUL byte inside the frame, which cuts the text there.
  auto text = std::make_shared<std::string>(
      AnsiToWide(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
  return SendMessage(window, WM_LINK_TEXT, 0, reinterpret_cast<LPARAM>(text->c_str()), text);
}

LinkReader::LinkReader(HWND window, int hexMode, int fd, std::size_t readChunk, const char* what)
    : window_(window), hexMode_(hexMode), fd_(fd), readChunk_(readChunk), what_(what) {}

LinkReader::~LinkReader() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool LinkReader::Start(std::string* why) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    if (why) *why = std::string("cannot create the reader's wake-up event: ") + std::strerror(errno);
    return false;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    if (why) *why = std::string("cannot start the reader thread: ") + e.what();
    return false;
  }
  return true;
}

void LinkReader::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // The reader may be blocked sending a frame to a window of this very thread: keep those sends
  // running until it has noticed the stop.
  if (IsWindow(window_) && GetWindowThreadId(window_) == GetCurrentThreadId()) {
    while (!WaitDispatching(ended_, 100)) {
    }
  } else {
    ended_.Wait();
  }
  thread_.join();
}

void LinkReader::Run() {
  FrameParser parser(hexMode_);
  std::vector<uint8_t> chunk(readChunk_);
  LRESULT closedResult = 0;
  bool lost = false;
  while (!stop_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      closedResult = -1;
      lost = true;
      break;
    }
    if (stop_ || (fds[1].revents & POLLIN)) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      LinkLog(std::string(what_) + ": receive failed: " + std::strerror(errno));
      closedResult = -1;
      lost = true;
      break;
    }
    if (n == 0) {
      closedResult = sendFailed_ ? -1 : 0;
      lost = true;
      break;
    }
    uint64_t droppedBefore = parser.OversizeDropped();
    parser.Feed(std::span<const uint8_t>(chunk.data(), static_cast<std::size_t>(n)),
                [&](std::span<const uint8_t> frame) {
                  if (!stop_) DeliverLinkFrame(window_, hexMode_, frame);
                });
    if (parser.OversizeDropped() != droppedBefore) {
      LinkLog(std::string(what_) + ": dropped a frame longer than " +
              std::to_string(parser.Limit()) + " bytes");
    }
  }
  if (lost && !stop_) {
    LinkLog(std::string(what_) + (closedResult == 0 ? ": the peer closed the connection"
                                                    : ": the connection was lost"));
    SendMessage(window_, WM_LINK_CLOSED, static_cast<WPARAM>(closedResult), 0);
  }
  ended_.Set();
}

}  // namespace kestrum
