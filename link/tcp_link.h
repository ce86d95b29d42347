// The TCP side of a machine link: the station is always the client. Private to link/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/link_reader.h"
#include "platform/msg.h"

namespace kestrum {

class CTcpLink {
 public:
  CTcpLink(HWND window, int hexMode) : window_(window), hexMode_(hexMode) {}
  ~CTcpLink() { Close(); }
  CTcpLink(const CTcpLink&) = delete;
  CTcpLink& operator=(const CTcpLink&) = delete;

  // Connects within timeoutMs and starts the reader; false with the reason.
  bool Connect(std::string_view ipAddress, uint32_t port, int timeoutMs, LinkReason* why);
  // Sends every byte. A failure marks the connection lost: the socket is shut down, so the
  // reader reports the loss, and later sends fail at once.
  bool Send(const void* bytes, std::size_t length);
  void Close();

 private:
  HWND window_;
  int hexMode_;
  int fd_ = -1;
  std::atomic<bool> lost_{false};
  std::unique_ptr<LinkReader> reader_;
};

// Writes all bytes to a non-blocking descriptor, waiting for room up to timeoutMs in total.
// useSend selects send(MSG_NOSIGNAL) over write. False on error or time-out.
bool WriteAll(int fd, const void* bytes, std::size_t length, int timeoutMs, bool useSend);

}  // namespace kestrum
