// The reader thread of an open link: waits on the port or socket, cuts frames and sends each one
// to the window. Private to link/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "link/frame_parser.h"
#include "link/link_reason.h"
#include "platform/msg.h"
#include "platform/sync.h"

namespace kestrum {

// Sends one frame to the window as WM_LINK_TEXT or WM_LINK_DATA (by hexMode).
LRESULT DeliverLinkFrame(HWND window, int hexMode, std::span<const uint8_t> frame);

// How long Stop waits for the reader before leaving it to end on its own.
constexpr uint32_t kLinkReaderStopWaitMs = 1000;

class LinkReader {
 public:
  // fd stays owned by the caller. After Stop the reader never touches it again, even when it is
  // still finishing a send. readChunk bounds a single read.
  LinkReader(HWND window, int hexMode, int fd, std::size_t readChunk, const char* what);
  ~LinkReader();
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  bool Start(LinkReason* why);
  // Sets the stop flag only: from now on the reader delivers nothing and reports no loss.
  void RequestStop() { shared_->stop = true; }
  // Asks the thread to stop, wakes it and waits for it; sends to the calling thread's windows
  // keep running meanwhile. A reader still blocked after kLinkReaderStopWaitMs (its send is the
  // very handler that is closing the link) is left to end on its own. Safe to call twice.
  void Stop();
  // Marks the link as failed by a send, so that the closing notice reports -1.
  void NoteSendFailure() { shared_->sendFailed = true; }
  bool Ended() const { return shared_->ended.IsSet(); }

 private:
  // What the thread and its owner share; the thread holds it as long as it runs.
  struct Shared {
    ~Shared();
    std::atomic<bool> stop{false};
    std::atomic<bool> sendFailed{false};
    Event ended{true, false};
    int wakeFd = -1;
  };
  struct Params {
    HWND window;
    int hexMode;
    int fd;
    std::size_t readChunk;
    const char* what;
  };
  static void Run(const Params& p, Shared& s);

  Params params_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

}  // namespace kestrum
