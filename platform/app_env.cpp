#include "platform/app_env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files.h"

namespace kestrum {
namespace {

std::mutex g_folderMutex;
std::string g_folderOverride;

std::string WithSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

}  // namespace

std::string GetAppFolder() {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    folder = g_folderOverride;
  }
  if (folder.empty()) {
    if (const char* st = std::getenv("KESTRUM_STATION"); st && *st) {
      folder = st;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
      folder = std::string(xdg) + "/kestrum";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      folder = std::string(home) + "/.local/share/kestrum";
    } else {
      folder = "/tmp/kestrum";
    }
  }
  folder = WithSlash(folder);
  MakeDirs(folder.substr(0, folder.size() - 1));
  return folder;
}

void SetAppFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_folderOverride = folder;
}

void InitAppFolderFromArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--station") == 0 && i + 1 < argc) {
      SetAppFolder(argv[i + 1]);
      return;
    }
    if (std::strncmp(argv[i], "--station=", 10) == 0) {
      SetAppFolder(argv[i] + 10);
      return;
    }
  }
}

}  // namespace kestrum
