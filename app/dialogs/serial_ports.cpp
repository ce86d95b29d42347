/*
 * Lists the serial ports found in a sysfs tree: it filters the directory entries first, then sorts
 * the remaining names and converts them to UTF-16.
 */
#include "app/dialogs/serial_ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/text.h"

namespace kestrum {

namespace {
// "ttyUSB10" after "ttyUSB9": the name's letters, then its number.
bool NaturalLess(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
    // At most nine digits are converted, so the number cannot overflow. "ttyUSB10" becomes
    // ("ttyUSB", 10) and sorts after ("ttyUSB", 9).
    const unsigned long n = i < s.size() ? std::stoul(s.substr(i, 9)) : 0;
    return std::make_pair(s.substr(0, i), n);
  };
  return split(a) < split(b);
}
}  // namespace

std::vector<std::u16string> ListSerialPorts(const std::string& sysClassTty) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  // The error code forms do not throw on a missing folder; the loop ends and the names collected
  // so far are returned.
  for (fs::directory_iterator it(sysClassTty, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code linkError;
    if (!fs::exists(it->path() / "device", linkError)) continue;
    if (name.rfind("ttyS", 0) == 0) {
      std::ifstream type(it->path() / "type");
      int value = -1;
      // A type file that cannot be read drops the port too.
      if (!(type >> value) || value == 0) continue;  // no UART behind it
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  std::vector<std::u16string> ports;
  for (const auto& n : names) ports.push_back(Utf8ToUtf16(n));
  return ports;
}

}  // namespace kestrum
