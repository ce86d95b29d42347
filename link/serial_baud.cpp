// Arbitrary serial rates. <asm/termbits.h> clashes with <termios.h>, so this file includes only
// the kernel's header.
#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "link/link_reason.h"

namespace kestrum {

bool SetCustomBaudRate(int fd, uint32_t baudRate, LinkReason* why) {
  // The current settings are read first and only the speeds change, so framing and raw mode
  // applied earlier survive.
  struct termios2 tio2;
  if (::ioctl(fd, TCGETS2, &tio2) != 0) {
    SetReason(why, kReasonCannotReadBaud, {std::strerror(errno)});
    return false;
  }
  // BOTHER makes the kernel take the number in c_ospeed; the old code's bits must go first, or the
  // two would mix.
  tio2.c_cflag &= ~CBAUD;
  tio2.c_cflag |= BOTHER;
  // The input speed has its own field, IBSHIFT bits higher.
  tio2.c_cflag &= ~(CBAUD << IBSHIFT);
  tio2.c_cflag |= BOTHER << IBSHIFT;
  tio2.c_ispeed = baudRate;
  tio2.c_ospeed = baudRate;
  if (::ioctl(fd, TCSETS2, &tio2) != 0) {
    SetReason(why, kReasonCannotSetBaud, {std::to_string(baudRate), std::strerror(errno)});
    return false;
  }
  return true;
}

uint32_t ReadBaudRate(int fd) {
  struct termios2 tio2;
  if (::ioctl(fd, TCGETS2, &tio2) != 0) return 0;
  return tio2.c_ospeed;
}

}  // namespace kestrum
