// The serial side of a machine link. Private to link/.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "link/link_reader.h"
#include "link/serial_port.h"
#include "platform/msg.h"

namespace kestrum {

class CComLink {
 public:
  CComLink(HWND window, int hexMode) : window_(window), hexMode_(hexMode) {}
  ~CComLink() { Close(); }
  CComLink(const CComLink&) = delete;
  CComLink& operator=(const CComLink&) = delete;

  // Opens the port and starts the reader; false with the reason.
  bool Open(std::string_view portName, const SerialSettings& settings, LinkReason* why);
  // Writes every byte (waiting while the port's output queue is full); false on failure or when
  // the port takes nothing for kLinkSendTimeoutMs.
  bool Send(const void* bytes, std::size_t length);
  void Close();

 private:
  HWND window_;
  int hexMode_;
  int fd_ = -1;
  std::unique_ptr<LinkReader> reader_;
};

}  // namespace kestrum
