// One private folder per fuzzing process for what a target must put on disk, under $TMPDIR (the
// run script points it into its own work folder) or /tmp; removed when the process exits, so a
// clean run leaves nothing behind. A crash skips the removal and leaves the folder for a look.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrum::fuzz {

inline const std::string& TempFolder() {
  // Never freed: the removal at exit still needs the name after static strings are gone.
  static const std::string* folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrum-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TempFolder(), ec);
    });
    return new std::string(pattern);
  }();
  return *folder;
}

}  // namespace kestrum::fuzz
