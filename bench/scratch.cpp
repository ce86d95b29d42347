// Every benchmark's temporary files live in one scratch folder of its own, made before main runs
// (on tmpfs when there is one) and named by $TMPDIR, which every folder the benchmark and its
// stations make go under. The folder is removed when the process ends, by returning from main or
// by exit() on a failure, so that a benchmark leaves nothing in /dev/shm or /tmp whichever way
// it ends. A signal that ends the process (Ctrl-C, a kill, a closed terminal or pipe) removes it
// on the way out; for the ends no process sees (SIGKILL, a crash), a small watcher process of its
// own removes it once the benchmark is gone. A benchmark started by another (one side of a
// comparison) makes its own inside the other's.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string& ScratchPath() {
  static std::string path;
  return path;
}

void RemoveScratch() {
  std::error_code ec;
  if (!ScratchPath().empty()) std::filesystem::remove_all(ScratchPath(), ec);
}

// Interrupted (Ctrl-C, a kill, a closed terminal): the folder goes, then the signal does what it
// would have done. A second signal meanwhile ends the process at once.
void OnSignal(int sig) {
  std::signal(sig, SIG_DFL);
  RemoveScratch();
  std::raise(sig);
}

// A grandchild, so that no wait of the benchmark's for its own children ever meets it: it holds
// the read end of a pipe whose only write end the benchmark holds (not passed on to programs it
// starts), and removes the folder when that end closes, that is when the benchmark has ended.
void WatchFromOutside(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() != 0) ::_exit(0);
    ::close(fds[1]);
    // Only the benchmark's end ends the watcher: not the terminal's Ctrl-C, nor a hang-up.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) std::signal(sig, SIG_IGN);
    ::prctl(PR_SET_NAME, "bench-scratch");
    char c;
    while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    // Programs the benchmark started may still be writing there for a moment; the folder goes
    // once they are done too.
    for (int attempt = 0; attempt < 600; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (!std::filesystem::exists(path, ec) && !ec) break;
      ::usleep(100000);
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  // The write end stays open until the process ends.
}

struct Scratch {
  Scratch() {
    // Inside the scratch of the benchmark that started this one; else on tmpfs, where the
    // benchmarks measure.
    const char* parent = std::getenv("KESTRUM_BENCH_SCRATCH");
    const char* tmp = std::getenv("TMPDIR");
    std::string base = parent != nullptr && *parent != 0 ? parent
                       : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                       : tmp != nullptr && *tmp != 0    ? tmp
                                                        : "/tmp";
    // Without upper-case letters: the stations' simulated device trees inside it are keyed
    // without regard to case.
    std::string pattern;
    for (int attempt = 0;; ++attempt) {
      pattern = base + "/kestrum-bench-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr || attempt == 1000) {
        std::perror(pattern.c_str());
        std::exit(1);
      }
      if (pattern.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", base.size()) == std::string::npos) break;
      ::rmdir(pattern.c_str());
    }
    ScratchPath() = pattern;
    ::setenv("TMPDIR", pattern.c_str(), 1);
    ::setenv("KESTRUM_BENCH_SCRATCH", pattern.c_str(), 1);
    std::atexit(RemoveScratch);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, OnSignal);
    WatchFromOutside(pattern);
  }
};

const Scratch scratch;

}  // namespace
