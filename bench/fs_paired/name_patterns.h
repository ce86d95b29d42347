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

// Folder entries a FAT name takes: one, and its long-name entries unless it is an 8.3 name in
// one case per part (which the case bits keep).
inline int FatEntriesOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  auto oneCase = [](const std::string& part) {
    bool lower = false, upper = false;
    for (char c : part) {
      lower |= c >= 'a' && c <= 'z';
      upper |= c >= 'A' && c <= 'Z';
    }
    return !(lower && upper);
  };
  const bool shortOnly = !base.empty() && base.size() <= 8 && ext.size() <= 3 && oneCase(base) && oneCase(ext) &&
                         base.find_first_of(" .+,;=[]") == std::string::npos;
  return shortOnly ? 1 : 1 + int((name.size() + 12) / 13);
}

// The most files 1..n of the pattern, up to wanted, whose entries fit one FAT folder (65,536
// entries, the dot entries among them).
inline int FatFolderFits(const NamePattern& pattern, int wanted) {
  int entries = 2, n = 0;
  while (n < wanted && entries + FatEntriesOf(pattern.Name(n + 1)) <= 65536) entries += FatEntriesOf(pattern.Name(++n));
  return n;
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
