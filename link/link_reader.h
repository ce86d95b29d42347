// The reader thread of an open link: waits on the port or socket, cuts frames and sends each one
// to the window. Private to link/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "link/frame_parser.h"
#include "platform/msg.h"
#include "platform/sync.h"

namespace kestrum {

// Sends one frame to the window as WM_LINK_TEXT or WM_LINK_DATA (by hexMode).
LRESULT DeliverLinkFrame(HWND window, int hexMode, std::span<const uint8_t> frame);

class LinkReader {
 public:
  // fd stays owned by the caller and must outlive Stop(). readChunk bounds a single read.
  LinkReader(HWND window, int hexMode, int fd, std::size_t readChunk, const char* what);
  ~LinkReader();
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  bool Start(std::string* why);
  // Sets the stop flag only: from now on the reader delivers nothing and reports no loss.
  void RequestStop() { stop_ = true; }
  // Asks the thread to stop, wakes it and waits for it; sends to the calling thread's windows
  // keep running meanwhile. Safe to call twice.
  void Stop();
  // Marks the link as failed by a send, so that the closing notice reports -1.
  void NoteSendFailure() { sendFailed_ = true; }
  bool Ended() const { return ended_.IsSet(); }

 private:
  void Run();

  HWND window_;
  int hexMode_;
  int fd_;
  std::size_t readChunk_;
  const char* what_;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sendFailed_{false};
  Event ended_{true, false};
  std::thread thread_;
};

}  // namespace kestrum
