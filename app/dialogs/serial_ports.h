// The serial ports of this machine, as the settings dialog offers them to the machine link: every
// tty under sysfs that has hardware behind it (a device link), without the legacy ttyS ports whose
// UART type is unknown. Names are as the link opens them ("ttyUSB0" for /dev/ttyUSB0).
#pragma once

#include <string>
#include <vector>

namespace kestrum {

// sysClassTty is /sys/class/tty on a real machine; tests give a fake tree.
std::vector<std::u16string> ListSerialPorts(const std::string& sysClassTty = "/sys/class/tty");

}  // namespace kestrum
