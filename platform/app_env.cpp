/*
 * Decides which folder the process works in, checks that folder's owner and mode, and clears out
 * temporary files left by dead processes. The choice starts from an override guarded by a mutex
 * and falls back through the environment to the password database and /tmp. Nothing is cached:
 * each GetAppFolder call resolves the path anew, so a command-line override takes effect only for
 * calls made after InitAppFolderFromArgs. The check and the sweep work on the path they are given
 * and read none of that state.
 */
#include "platform/app_env.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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
    // Copied under the lock, so the environment lookups and directory creation below run without
    // holding it.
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
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) {
      folder = std::string(pw->pw_dir) + "/.local/share/kestrum";
    } else {
      // The user's own name in /tmp; CheckStationFolder refuses one that someone else made first.
      folder = "/tmp/kestrum-" + std::to_string(::geteuid());
    }
  }
  folder = WithSlash(folder);
  // Creation is best effort: the path is returned even when it fails, and CheckStationFolder then
  // reports the failed stat.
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
      // An empty value after the equals sign clears the override, so the environment decides.
      SetAppFolder(argv[i] + 10);
      return;
    }
  }
}

bool CheckStationFolder(const std::string& folder, std::string* error) {
  struct stat st{};
  const std::string path = folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
  // stat follows a symbolic link, so the owner and mode tested below are those of its target.
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = "the station folder " + path + " cannot be used: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (error) *error = "the station folder " + path + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    if (error)
      *error = "the station folder " + path + " belongs to user " + std::to_string(st.st_uid) +
               ", not to this user: choose another with --station DIR";
    return false;
  }
  if (st.st_mode & S_IWOTH) {
    if (error)
      *error = "the station folder " + path + " can be written by other users: chmod o-w it or choose another with --station DIR";
    return false;
  }
  return true;
}

namespace {

// "NAME.tmp.PID.N" -> PID; 0 for another name.
pid_t TempFileOwner(const std::string& name) {
  const auto at = name.rfind(".tmp.");
  if (at == std::string::npos || at == 0) return 0;
  // For "code.bin.tmp.412.7" the rest is "412.7", the dot is at 3 and the result is 412.
  const std::string rest = name.substr(at + 5);
  const auto dot = rest.find('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == rest.size()) return 0;
  if (rest.find_first_not_of("0123456789.") != std::string::npos || rest.find('.', dot + 1) != std::string::npos)
    return 0;
  const long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
  return pid > 0 && pid < (1L << 30) ? static_cast<pid_t>(pid) : 0;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
// user, so its files stay.
bool ProcessRuns(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

int RemoveStaleIn(const std::string& folder, std::vector<std::string>* subfolders) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st{};
    // lstat keeps links from being followed: a link to a folder is neither entered nor removed.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (subfolders) subfolders->push_back(path);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const pid_t owner = TempFileOwner(name);
    if (owner != 0 && !ProcessRuns(owner) && ::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

int RemoveStaleTempFiles(const std::string& folder) {
  const std::string base = folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
  int removed = RemoveStaleIn(base, nullptr);
  std::vector<std::string> reports;
  removed += RemoveStaleIn(base + "/Exception", &reports);
  // The null argument ends the descent one level below Exception.
  for (const std::string& f : reports) removed += RemoveStaleIn(f, nullptr);
  return removed;
}

}  // namespace kestrum
