// Serial ports for the link: the settings checked and turned into termios raw mode, and the port
// opened exclusively. Private to link/.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "link/link_reason.h"

namespace kestrum {

struct SerialSettings {
  uint32_t baudRate = 0;
  int parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int dataBits = 8;  // 5..8
  int stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

// Puts tio in raw mode with the settings: no echo, no line editing, no flow control, reads that
// never wait. The speed is left alone when it has no standard termios code (*customBaud is then
// set and the caller applies it with SetCustomBaudRate). False with the reason for a setting that
// Linux cannot apply.
bool MakeRawSerialTermios(termios& tio, const SerialSettings& settings, bool* customBaud,
                          LinkReason* why);

// Applies a rate without a Bnnn code through the kernel's arbitrary-rate interface.
bool SetCustomBaudRate(int fd, uint32_t baudRate, LinkReason* why);
// The output rate the port reports (for rates without a code as well), 0 when unknown.
uint32_t ReadBaudRate(int fd);

// "ttyUSB0" -> "/dev/ttyUSB0"; an absolute path stays. Empty for a name that is neither.
std::string SerialDevicePath(std::string_view portName);

// Opens and configures the port; the descriptor is non-blocking and holds an exclusive flock.
// -1 on failure with the reason.
int OpenSerialPort(std::string_view portName, const SerialSettings& settings, LinkReason* why);

}  // namespace kestrum
