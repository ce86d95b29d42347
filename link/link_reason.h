// Why a machine link could not be opened: a text of the string tables and what fills its {1},
// {2}, ..., so that the window says it in its own language and the log in English. The details
// that come from the system (an errno's text, a path) are filled in as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum {

enum LinkReasonText : uint32_t {
  // Opening the link, the script's part.
  kReasonScriptName = 1161001,      // {1} the file name, {2} the script folder
  kReasonScriptNotStarted = 1161002,  // {1} the script, {2} why
  kReasonScriptNotLoaded = 1161003,   // {1} the script, {2} the interpreter's message
  kReasonNoConfigPath = 1161004,
  kReasonConfigPathIncomplete = 1161005,  // {1} the file
  // The TCP connection.
  kReasonNotDotted = 1161010,        // {1} the address
  kReasonTcpPortRange = 1161011,     // {1} the port
  kReasonNoSocket = 1161012,         // {1} why
  kReasonCannotConnect = 1161013,    // {1} address:port, {2} why
  kReasonNoAnswer = 1161014,         // {1} address:port, {2} ms
  kReasonNoDelay = 1161015,          // {1} why
  // The reader of either link.
  kReasonNoWakeUp = 1161016,         // {1} why
  kReasonNoReader = 1161017,         // {1} why
  // The serial port.
  kReasonBaudZero = 1161020,
  kReasonDataBits = 1161021,         // {1} the data bits
  kReasonParity = 1161022,           // {1} the parity
  kReasonOneAndHalfStop = 1161023,
  kReasonStopBits = 1161024,         // {1} the stop bits
  kReasonNotAPortName = 1161025,     // {1} the name
  kReasonPortInUse = 1161026,        // {1} the device
  kReasonCannotOpenPort = 1161027,   // {1} the device, {2} why
  kReasonNotASerialPort = 1161028,   // {1} the device
  kReasonCannotLockPort = 1161029,   // {1} the device, {2} why
  kReasonCannotReadPort = 1161030,   // {1} the device, {2} why
  kReasonCannotApplyPort = 1161031,  // {1} the device, {2} why
  kReasonFramingRefused = 1161032,   // {1} the device
  kReasonBaudRefused = 1161033,      // {1} the device, {2} the baud rate
  kReasonNotExclusive = 1161034,     // {1} the device, {2} why
  kReasonCannotReadBaud = 1161035,   // {1} why
  kReasonCannotSetBaud = 1161036,    // {1} the baud rate, {2} why
};

struct LinkReason {
  uint32_t id = 0;  // 0: no reason
  std::vector<std::string> args;

  // The text in the language (1033 or 2052); English where the table has no text.
  std::string Text(uint16_t language) const;
  std::string English() const;
  bool empty() const { return id == 0; }
};

// Sets *why (when given) to the text and its arguments.
void SetReason(LinkReason* why, uint32_t id, std::vector<std::string> args = {});

}  // namespace kestrum
