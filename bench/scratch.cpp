// Every benchmark's temporary files live in one scratch folder of its own, made before main runs
// (on tmpfs when there is one) and named by $TMPDIR, which every folder the benchmark and its
// stations make go under. The folder is removed when the process ends, by returning from main or
// by exit() on a failure, so that a benchmark leaves nothing in /dev/shm or /tmp whichever way
// it ends (an interruption by a signal too). A benchmark started by another (one side of a
// comparison) makes its own inside the other's.
#include <unistd.h>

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
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, OnSignal);
  }
};

const Scratch scratch;

}  // namespace
