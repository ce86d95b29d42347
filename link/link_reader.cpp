/*
 * Runs the thread that turns received bytes into window messages. Run waits on the link's
 * descriptor and an eventfd together, feeds what it reads to a FrameParser and sends each finished
 * frame before reading on. Stop sets a flag, writes the eventfd and waits for the ended event. The
 * flag, the events and the eventfd live in a shared block that the thread co-owns, so they outlast
 * a LinkReader whose thread had to be detached.
 */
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
    // The shared pointer travels with the message while lParam carries the raw address of the same
    // buffer.
    auto bytes = std::make_shared<std::vector<uint8_t>>(frame.begin(), frame.end());
    return SendMessage(window, WM_LINK_DATA, bytes->size(),
                       reinterpret_cast<LPARAM>(bytes->data()), bytes);
  }
  // AnsiToWide stops at a NUL byte inside the frame, which cuts the text there.
  auto text = std::make_shared<std::string>(
      AnsiToWide(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
  return SendMessage(window, WM_LINK_TEXT, 0, reinterpret_cast<LPARAM>(text->c_str()), text);
}

LinkReader::Shared::~Shared() {
  if (wakeFd >= 0) ::close(wakeFd);
}

LinkReader::LinkReader(HWND window, int hexMode, int fd, std::size_t readChunk, const char* what)
    : params_{window, hexMode, fd, readChunk, what} {}

LinkReader::~LinkReader() { Stop(); }

bool LinkReader::Start(LinkReason* why) {
  shared_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->wakeFd < 0) {
    SetReason(why, kReasonNoWakeUp, {std::strerror(errno)});
    return false;
  }
  try {
    // Parameters and the shared block are captured by value; the thread must not reach back to
    // this object, which may be gone first.
    thread_ = std::thread([p = params_, s = shared_] { Run(p, *s); });
  } catch (const std::system_error& e) {
    SetReason(why, kReasonNoReader, {e.what()});
    return false;
  }
  return true;
}

void LinkReader::Stop() {
  if (!thread_.joinable()) return;
  // Set before the write, so that the woken reader already sees it.
  shared_->stop = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(shared_->wakeFd, &one, sizeof one);
  // The reader may be blocked sending a frame to a window of this very thread: keep those sends
  // running until it has noticed the stop.
  bool ended;
  if (IsWindow(params_.window) && GetWindowThreadId(params_.window) == GetCurrentThreadId()) {
    ended = WaitDispatching(shared_->ended, kLinkReaderStopWaitMs);
  } else {
    ended = shared_->ended.Wait(kLinkReaderStopWaitMs);
  }
  if (ended) {
    thread_.join();
  } else {
    // Its send is being handled further up this very stack, so it cannot end before we return.
    // It only checks the stop flag once the send returns, and ends then.
    LinkLog(std::string(params_.what) + ": reader still busy at close; it ends on its own");
    thread_.detach();
  }
}

void LinkReader::Run(const Params& p, Shared& s) {
  FrameParser parser(p.hexMode);
  std::vector<uint8_t> chunk(p.readChunk);
  LRESULT closedResult = 0;
  bool lost = false;
  while (!s.stop) {
    pollfd fds[2] = {{p.fd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    // There is no timeout, so on a quiet link only the eventfd lets Stop end this wait.
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      closedResult = -1;
      lost = true;
      break;
    }
    if (s.stop || (fds[1].revents & POLLIN)) break;
    // Any event counts, not just POLLIN: a hang-up or error goes on to read, which tells which it
    // is.
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(p.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      LinkLog(std::string(p.what) + ": receive failed: " + std::strerror(errno));
      closedResult = -1;
      lost = true;
      break;
    }
    if (n == 0) {
      // An end of stream after a failed send is reported as -1, not as an orderly close by the
      // peer.
      closedResult = s.sendFailed ? -1 : 0;
      lost = true;
      break;
    }
    uint64_t droppedBefore = parser.OversizeDropped();
    parser.Feed(std::span<const uint8_t>(chunk.data(), static_cast<std::size_t>(n)),
                [&](std::span<const uint8_t> frame) {
                  // Checked for each frame, because one chunk may complete several and a handler
                  // may close the link in between.
                  if (!s.stop) DeliverLinkFrame(p.window, p.hexMode, frame);
                });
    if (parser.OversizeDropped() != droppedBefore) {
      LinkLog(std::string(p.what) + ": dropped a frame longer than " +
              std::to_string(parser.Limit()) + " bytes");
    }
  }
  if (lost && !s.stop) {
    LinkLog(std::string(p.what) + (closedResult == 0 ? ": the peer closed the connection"
                                                     : ": the connection was lost"));
    SendMessage(p.window, WM_LINK_CLOSED, static_cast<WPARAM>(closedResult), 0);
  }
  // Must stay last: Stop joins as soon as it sees this event.
  s.ended.Set();
}

}  // namespace kestrum
