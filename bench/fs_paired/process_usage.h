// One process run with what it cost: wall time, and the user and system CPU time of the process
// and its children as the kernel counted them (wait4). Its standard output and error are kept
// (a side can report figures of its own), and printed only when it fails.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestrum::paired {

struct Usage {
  double wall = 0, user = 0, system = 0;
  double Cpu() const { return user + system; }
  std::string out;  // the process's standard output and error
};

// Runs argv (no shell) to its end; exits the benchmark when it cannot run or fails.
inline Usage RunMeasured(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  Usage u;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) continue;  // EINTR
    u.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0) {
  }
  u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  u.user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  u.system = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    std::fprintf(stderr, "command failed (status %d): %s\n%s", status, line.c_str(), u.out.c_str());
    std::exit(1);
  }
  return u;
}

// Median, lowest and highest of a series, with the spread (highest - lowest) over the median.
struct Spread {
  double median = 0, low = 0, high = 0;
  double Percent() const { return median > 0 ? 100 * (high - low) / median : 0; }
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.low = v.front();
  s.high = v.back();
  return s;
}

// The load of the machine while a benchmark ran: the 1-minute load average and the CPU count.
inline std::string LoadLine() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  char text[96];
  std::snprintf(text, sizeof text, "machine load %.1f on %ld CPUs", load, ::sysconf(_SC_NPROCESSORS_ONLN));
  return text;
}

}  // namespace kestrum::paired
