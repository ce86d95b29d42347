#include "link/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace kestrum {
namespace {

struct BaudCode {
  uint32_t rate;
  speed_t code;
};

constexpr BaudCode kBaudCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

constexpr tcflag_t kCheckedCflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

}  // namespace

bool MakeRawSerialTermios(termios& tio, const SerialSettings& s, bool* customBaud,
                          LinkReason* why) {
  *customBaud = false;
  if (s.baudRate == 0) {
    SetReason(why, kReasonBaudZero);
    return false;
  }
  tcflag_t size = 0;
  switch (s.dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default:
      SetReason(why, kReasonDataBits, {std::to_string(s.dataBits)});
      return false;
  }
  tcflag_t parity = 0;
  switch (s.parity) {
    case 0: parity = 0; break;
    case 1: parity = PARENB | PARODD; break;
    case 2: parity = PARENB; break;
    case 3: parity = PARENB | PARODD | CMSPAR; break;
    case 4: parity = PARENB | CMSPAR; break;
    default:
      SetReason(why, kReasonParity, {std::to_string(s.parity)});
      return false;
  }
  tcflag_t stop = 0;
  switch (s.stopBits) {
    case 0: stop = 0; break;
    case 2: stop = CSTOPB; break;
    case 1:
      SetReason(why, kReasonOneAndHalfStop);
      return false;
    default:
      SetReason(why, kReasonStopBits, {std::to_string(s.stopBits)});
      return false;
  }

  // Raw mode matters: a cooked tty echoes every byte back to the machine, takes 0x11/0x13 as
  // flow control and turns CR into LF.
  cfmakeraw(&tio);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  tio.c_cflag &= ~(kCheckedCflags | CRTSCTS | HUPCL);
  tio.c_cflag |= CLOCAL | CREAD | size | parity | stop;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;

  for (const BaudCode& b : kBaudCodes) {
    if (b.rate == s.baudRate) {
      cfsetispeed(&tio, b.code);
      cfsetospeed(&tio, b.code);
      return true;
    }
  }
  *customBaud = true;
  return true;
}

std::string SerialDevicePath(std::string_view portName) {
  if (portName.empty()) return {};
  if (portName.front() == '/') return std::string(portName);
  // A relative name stays under /dev: "ttyUSB0", or "pts/3" for a pseudo-terminal.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = portName.find('/', start);
    const std::string_view part = portName.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return {};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return "/dev/" + std::string(portName);
}

int OpenSerialPort(std::string_view portName, const SerialSettings& settings, LinkReason* why) {
  std::string path = SerialDevicePath(portName);
  if (path.empty()) {
    SetReason(why, kReasonNotAPortName, {std::string(portName)});
    return -1;
  }
  // Check the settings before touching the device.
  termios probe{};
  bool customBaud = false;
  if (!MakeRawSerialTermios(probe, settings, &customBaud, why)) return -1;

  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // EBUSY: another program holds the port with TIOCEXCL.
    if (errno == EBUSY) {
      SetReason(why, kReasonPortInUse, {path});
    } else {
      SetReason(why, kReasonCannotOpenPort, {path, std::strerror(errno)});
    }
    return -1;
  }
  auto fail = [&](uint32_t id, std::vector<std::string> args) {
    SetReason(why, id, std::move(args));
    ::close(fd);
    return -1;
  };
  if (!::isatty(fd)) return fail(kReasonNotASerialPort, {path});
  // flock keeps out every cooperating program; TIOCEXCL (set once the port is configured) adds
  // the kernel's own exclusion, which root passes.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(kReasonPortInUse, {path});
    return fail(kReasonCannotLockPort, {path, std::strerror(errno)});
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    return fail(kReasonCannotReadPort, {path, std::strerror(errno)});
  }
  if (!MakeRawSerialTermios(tio, settings, &customBaud, why)) {
    ::close(fd);
    return -1;
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return fail(kReasonCannotApplyPort, {path, std::strerror(errno)});
  }
  if (customBaud && !SetCustomBaudRate(fd, settings.baudRate, why)) {
    ::close(fd);
    return -1;
  }
  // tcsetattr succeeds when any part of the change took: read back what the driver kept.
  termios got{};
  if (::tcgetattr(fd, &got) != 0 || (got.c_cflag & kCheckedCflags) != (tio.c_cflag & kCheckedCflags)) {
    return fail(kReasonFramingRefused, {path});
  }
  if (customBaud && ReadBaudRate(fd) != settings.baudRate) {
    return fail(kReasonBaudRefused, {path, std::to_string(settings.baudRate)});
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return fail(kReasonNotExclusive, {path, std::strerror(errno)});
  }
  // No flush: bytes the machine sent before the port opened are its first frame.
  return fd;
}

}  // namespace kestrum
