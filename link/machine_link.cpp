/*
 * Wraps a serial port or a TCP connection so that callers send and close without knowing which one
 * is behind. An Open function creates just one of the two transports and returns the object only
 * once that transport is open. Sending and closing then go to whichever transport exists.
 */
#include <string>

#include "link/com_link.h"
#include "link/link.h"
#include "link/link_log.h"
#include "link/tcp_link.h"
#include "platform/text.h"

namespace kestrum {

CMachineLink::CMachineLink(int hexMode) : hexMode_(hexMode) {}

CMachineLink::~CMachineLink() { Close(); }

std::unique_ptr<CMachineLink> CMachineLink::OpenCom(HWND window, std::string_view portName,
                                                    uint32_t baudRate, int parity, int dataBits,
                                                    int stopBits, int hexMode, LinkReason* why) {
  std::unique_ptr<CMachineLink> link(new CMachineLink(hexMode));
  link->comLink_ = std::make_unique<CComLink>(window, hexMode);
  SerialSettings settings{baudRate, parity, dataBits, stopBits};
  LinkReason reason;
  if (!link->comLink_->Open(portName, settings, &reason)) {
    LinkLog("serial link: " + reason.English());
    if (why) *why = reason;
    // Returning null destroys the half-built link here, and its destructor closes the transport
    // that failed to open.
    return nullptr;
  }
  return link;
}

std::unique_ptr<CMachineLink> CMachineLink::OpenTcp(HWND window, std::string_view ipAddress,
                                                    uint32_t tcpPort, int hexMode,
                                                    LinkReason* why) {
  std::unique_ptr<CMachineLink> link(new CMachineLink(hexMode));
  link->tcpLink_ = std::make_unique<CTcpLink>(window, hexMode);
  LinkReason reason;
  if (!link->tcpLink_->Connect(WideToAnsi(ipAddress), tcpPort, kLinkConnectTimeoutMs, &reason)) {
    LinkLog("TCP link: " + reason.English());
    if (why) *why = reason;
    return nullptr;
  }
  return link;
}

void CMachineLink::Close() {
  if (comLink_) comLink_->Close();
  if (tcpLink_) tcpLink_->Close();
}

int CMachineLink::SendText(std::string_view utf8) {
  std::string ansi = WideToAnsi(utf8);
  // The length is that of the converted text, which can differ from the UTF-8 length.
  return SendBytes(ansi.data(), ansi.size());
}

int CMachineLink::SendBytes(const void* bytes, std::size_t length) {
  // A null pointer is refused only with a length above zero; an empty send still reaches the
  // transport.
  if (length > 0 && bytes == nullptr) return 0;
  if (comLink_) return comLink_->Send(bytes, length) ? 1 : 0;
  if (tcpLink_) return tcpLink_->Send(bytes, length) ? 1 : 0;
  return 0;
}

}  // namespace kestrum
