// The machine link: a serial port or a TCP connection to an automatic handling machine.
//
// An open link runs one reader thread. The reader cuts the received bytes into frames (see
// frame_parser.h) and sends each one synchronously to the owner's window, so frames are handled
// one after the other in arrival order:
//   WM_LINK_TEXT  wParam 0, lParam the text's address; payload a std::string holding the frame
//                 converted from the ANSI code page to UTF-8 (cut at a NUL byte inside it).
//   WM_LINK_DATA  wParam the frame length, lParam the bytes' address; payload a
//                 std::vector<uint8_t> with the frame bytes.
//   WM_LINK_CLOSED wParam the receive result (0 the peer closed, -1 an error), lParam 0; sent
//                 once when the connection ends, never while the link is being closed.
// The payload lives as long as the message's handler holds it; lParam is valid during the call.
//
// Opening, sending and closing belong to the window's thread (the user-interface thread). Close
// keeps running sends to the calling thread's windows while it waits for the reader, so a reader
// blocked in a send never holds it up; called from inside a frame's own handler, it gives up
// waiting after a second and the reader ends as soon as that handler returns. While Close waits,
// at most the frame already on its way is handled; none after it returns. Sends never raise
// SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/link_reason.h"
#include "platform/msg.h"

namespace kestrum {

constexpr UINT WM_LINK_CLOSED = WM_USER + 501;  // 1525
constexpr UINT WM_LINK_TEXT = WM_USER + 701;    // 1725
constexpr UINT WM_LINK_DATA = WM_USER + 702;    // 1726

// Serial settings as the settings record holds them.
constexpr int kParityNone = 0;
constexpr int kParityOdd = 1;
constexpr int kParityEven = 2;
constexpr int kParityMark = 3;
constexpr int kParitySpace = 4;
constexpr int kStopBitsOne = 0;
constexpr int kStopBitsOneAndHalf = 1;  // no Linux form: refused
constexpr int kStopBitsTwo = 2;

// How long a connect and a send may take before they count as failed.
constexpr int kLinkConnectTimeoutMs = 3000;
constexpr int kLinkSendTimeoutMs = 5000;

class CComLink;
class CTcpLink;

class CMachineLink {
 public:
  // Opens the serial port (a name under /dev such as "ttyUSB0", or an absolute path) in raw mode,
  // locked against other programs. Null on failure; *why (when given) then tells the reason.
  static std::unique_ptr<CMachineLink> OpenCom(HWND window, std::string_view portName,
                                               uint32_t baudRate, int parity, int dataBits,
                                               int stopBits, int hexMode,
                                               LinkReason* why = nullptr);
  // Connects as a client to a dotted IPv4 address (host names are not resolved) and a port
  // 1..65535. Null on failure with the reason in *why.
  static std::unique_ptr<CMachineLink> OpenTcp(HWND window, std::string_view ipAddress,
                                               uint32_t tcpPort, int hexMode,
                                               LinkReason* why = nullptr);

  ~CMachineLink();
  CMachineLink(const CMachineLink&) = delete;
  CMachineLink& operator=(const CMachineLink&) = delete;

  // Stops the reader and closes the port or socket; later sends fail. Called by the destructor.
  void Close();

  // Sends the UTF-8 text converted to the ANSI code page, without terminator. 1 when every byte
  // went out, 0 otherwise (a TCP link whose send failed is lost and sends nothing more).
  int SendText(std::string_view utf8);
  // Sends the bytes as they are; 1 or 0 as SendText.
  int SendBytes(const void* bytes, std::size_t length);

  int hexMode() const { return hexMode_; }
  bool IsCom() const { return comLink_ != nullptr; }
  bool IsTcp() const { return tcpLink_ != nullptr; }

 private:
  explicit CMachineLink(int hexMode);

  std::unique_ptr<CTcpLink> tcpLink_;
  std::unique_ptr<CComLink> comLink_;
  int hexMode_ = 0;
};

}  // namespace kestrum
