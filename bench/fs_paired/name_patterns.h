// Name patterns for the one-folder benchmarks: bare numbers and the serial-numbered names a line
// copies (f000001.bin, IMG_0001.JPG, DSC00001.JPG), which differ only in a few digits. A number
// wider than its pattern is written in full, as a camera's or a line's numbering goes on.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace kestrum::paired {

struct NamePattern {
  const char* key;  // as --patterns= names it
  const char* prefix;
  int width;  // digits, zero-padded; 0: as they come
  const char* suffix;
  std::string Name(int i) const {
    std::string digits = std::to_string(i);
    if (int(digits.size()) < width) digits.insert(0, size_t(width) - digits.size(), '0');
    return prefix + digits + suffix;
  }
};

inline const std::vector<NamePattern>& AllNamePatterns() {
  static const std::vector<NamePattern> all = {
      {"number", "", 0, ""},
      {"f", "f", 6, ".bin"},
      {"IMG", "IMG_", 4, ".JPG"},
      {"DSC", "DSC", 5, ".JPG"},
  };
  return all;
}

// --patterns=KEY,KEY... (the default given when absent).
inline std::vector<NamePattern> ChosenNamePatterns(int argc, char** argv, const std::string& fallback) {
  std::string list = fallback;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--patterns=", 11) == 0) list = argv[i] + 11;
  std::vector<NamePattern> chosen;
  for (const NamePattern& p : AllNamePatterns())
    if (("," + list + ",").find("," + std::string(p.key) + ",") != std::string::npos) chosen.push_back(p);
  return chosen;
}

}  // namespace kestrum::paired
