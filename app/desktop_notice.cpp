/*
 * Gets a message out of the process by two separate routes, a warning in the system log or a
 * desktop notification sent through a gdbus child. TellDesktop first checks that a session bus and
 * the program are there, then spawns the child and polls for its exit. A child that overruns the
 * deadline is killed and then waited for, so it leaves no zombie.
 */
#include "app/desktop_notice.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrum {
namespace {

// An absolute path, so PATH has no say in which program runs.
constexpr const char* kGdbus = "/usr/bin/gdbus";
constexpr auto kNotifyWait = std::chrono::seconds(2);

// A text as a GVariant string literal, so that gdbus takes it as it stands whatever it holds.
std::string VariantString(const std::string& text) {
  // Quotes and backslashes get a backslash and a line break becomes the two characters \n; say
  // "hi" turns into "say \"hi\"".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// gdbus without a session bus would try to start one; only a desktop's bus is asked.
bool SessionBusKnown() {
  // An address that is set but empty counts as none; then a socket named bus in the runtime folder
  // will do.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// The text goes in as an argument of "%s", so percent signs in it are not read as formats.
void TellJournal(const std::string& text) {
  ::openlog("kestrum", LOG_PID, LOG_USER);
  ::syslog(LOG_WARNING, "%s", text.c_str());
  ::closelog();
}

bool TellDesktop(const std::string& summary, const std::string& body) {
  if (!SessionBusKnown() || ::access(kGdbus, X_OK) != 0) return false;
  // Typed literals: the call needs no introspection of the desktop's service.
  std::vector<std::string> args = {kGdbus, "call", "--session", "--dest", "org.freedesktop.Notifications",
                                   "--object-path", "/org/freedesktop/Notifications", "--method",
                                   "org.freedesktop.Notifications.Notify", VariantString("Kestrum"), "uint32 0",
                                   VariantString("dialog-warning"), VariantString(summary), VariantString(body),
                                   "@as []", "@a{sv} {}", "int32 -1"};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list ends with a null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The child's three standard streams go to /dev/null, so its reply and errors do not mix with
  // the station's output.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kGdbus, &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return false;
  // A steady clock keeps the wait at its length when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + kNotifyWait;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // With WNOHANG a running child gives 0 and the loop goes on; a normal exit with status 0 is
    // the one success.
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

}  // namespace kestrum
