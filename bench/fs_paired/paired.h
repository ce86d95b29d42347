// Paired runs for the file-system benchmarks: the sides of a comparison run interleaved, round
// after round (A B A B ...), each on its own fresh copy of the same input, so that drift of the
// machine touches every side alike. Each side is a process (our side through kestrum-img, the
// peer as itself) started the same way, without a shell; what is prepared for a run (a fresh
// image, an empty output folder) is done before its clock starts. Results are medians with their
// spread; a ratio is the median of the per-round ratios, with their lowest and highest.
//
// Figures measured inside this process are printed apart (PrintInProcess) and never ratioed
// against a process.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kestrum::paired {

struct Command {
  std::vector<std::string> argv;
  std::string cwd;  // empty: the benchmark's own
};

// Runs a command to its end, its output to /dev/null; exits the benchmark when it fails.
inline void Run(const Command& c) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    if (!c.cwd.empty() && ::chdir(c.cwd.c_str()) != 0) ::_exit(126);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    std::vector<char*> argv;
    for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& a : c.argv) line += a + " ";
    std::fprintf(stderr, "command failed (status %d): %s\n", status, line.c_str());
    std::exit(1);
  }
}

// A shell line for preparation steps only (never timed).
inline void Sh(const std::string& line) {
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "setup failed: %s\n", line.c_str());
    std::exit(1);
  }
}

inline std::string Q(const std::string& s) { return "'" + s + "'"; }

inline double Seconds(const std::function<void()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Side {
  std::string name;
  std::function<void()> prepare;  // untimed, before every run
  Command command;                // timed
};

struct Result {
  std::string name;
  std::vector<double> seconds;  // one per round, in round order
  double Median() const { return MedianOf(seconds); }
  double Min() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double Max() const { return *std::max_element(seconds.begin(), seconds.end()); }
  static double MedianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  }
};

// The rounds each comparison runs: --rounds=N, at least 5; 11 unless the benchmark gives its own,
// so that the medians hold on a busy machine. Lines go out as they are printed, so that a long
// run shows its progress.
inline int Rounds(int argc, char** argv, int fallback = 11) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = fallback;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(5, std::atoi(argv[i] + 9));
  return rounds;
}

// A private folder in the benchmark's scratch (on tmpfs), removed by the destructor, and with the
// scratch when the benchmark exits on a failure.
struct WorkDir {
  explicit WorkDir(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    std::string tmpl = base + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = buf.data();
  }
  ~WorkDir() { std::system(("rm -rf " + Q(path)).c_str()); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Runs the sides interleaved for the given rounds and prints one line per side. A side whose
// run is short (a process start weighs much in it) runs several times in each round, each time
// prepared afresh; its round's figure is the mean of those runs. One run of each side before the
// rounds warms the caches and sets how many.
inline std::vector<Result> Interleave(const std::string& title, const std::vector<Side>& sides, int rounds) {
  constexpr double kRoundSeconds = 0.5;
  std::vector<Result> results(sides.size());
  std::vector<int> repeat(sides.size(), 1);
  auto once = [&](size_t s) {
    if (sides[s].prepare) sides[s].prepare();
    return Seconds([&] { Run(sides[s].command); });
  };
  std::vector<bool> firstCounts(sides.size(), false);
  for (size_t s = 0; s < sides.size(); ++s) {
    results[s].name = sides[s].name;
    const double first = once(s);
    repeat[s] = std::clamp(int(std::ceil(kRoundSeconds / std::max(first, 1e-3))), 1, 25);
    // A run of seconds needs no warming: it is the first round's figure.
    if (first >= 8 * kRoundSeconds) {
      firstCounts[s] = true;
      results[s].seconds.push_back(first);
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t s = 0; s < sides.size(); ++s) {
      if (r == 0 && firstCounts[s]) continue;
      double total = 0;
      for (int k = 0; k < repeat[s]; ++k) total += once(s);
      results[s].seconds.push_back(total / repeat[s]);
    }
  }
  std::printf("%s (%d rounds, interleaved)\n", title.c_str(), rounds);
  for (size_t s = 0; s < results.size(); ++s) {
    const Result& res = results[s];
    std::printf("  %-34s median %9.4f s   min %9.4f   max %9.4f   spread %5.1f%%", res.name.c_str(), res.Median(),
                res.Min(), res.Max(), res.Median() > 0 ? 100 * (res.Max() - res.Min()) / res.Median() : 0.0);
    if (repeat[s] > 1) std::printf("   (%d runs a round)", repeat[s]);
    std::printf("\n");
  }
  return results;
}

// num / den per round; the median of those, with their range.
inline double PrintRatio(const std::string& label, const Result& num, const Result& den, const char* goal) {
  std::vector<double> r;
  for (size_t i = 0; i < num.seconds.size() && i < den.seconds.size(); ++i)
    if (den.seconds[i] > 0) r.push_back(num.seconds[i] / den.seconds[i]);
  if (r.empty()) return 0;
  const double median = Result::MedianOf(r);
  const int digits = median < 0.1 ? 4 : 2;  // a far smaller figure still shows
  std::printf("  ratio %-44s %6.*f   (rounds %.*f .. %.*f; goal %s)\n", label.c_str(), digits, median, digits,
              *std::min_element(r.begin(), r.end()), digits, *std::max_element(r.begin(), r.end()), goal);
  return median;
}

// How time grows from n1 to n2 items: t ~ n^k, from the medians; from the fastest rounds too,
// which a busy machine disturbs least.
inline double PrintGrowth(const std::string& label, double n1, const Result& t1, double n2, const Result& t2,
                          const char* goal) {
  const double k = std::log(t2.Median() / t1.Median()) / std::log(n2 / n1);
  const double kMin = std::log(t2.Min() / t1.Min()) / std::log(n2 / n1);
  std::printf("  growth %-43s N^%.2f, time x%.2f   (fastest rounds N^%.2f, x%.2f; goal %s)\n", label.c_str(), k,
              t2.Median() / t1.Median(), kMin, t2.Min() / t1.Min(), goal);
  return k;
}

// Figures measured inside this process: printed on their own, never ratioed against a process.
inline void PrintInProcess(const std::string& label, const std::vector<double>& seconds, double bytes = 0) {
  const double median = Result::MedianOf(seconds);
  // Short work in microseconds, so that it does not print as zero.
  const bool micro = median < 1e-3;
  const double unit = micro ? 1e6 : 1;
  std::printf("  in-process %-39s median %9.4f %s   min %9.4f   max %9.4f", label.c_str(), median * unit, micro ? "us" : "s",
              *std::min_element(seconds.begin(), seconds.end()) * unit,
              *std::max_element(seconds.begin(), seconds.end()) * unit);
  if (bytes > 0 && median > 0) std::printf("   %.0f MB/s", bytes / 1e6 / median);
  std::printf("\n");
}

}  // namespace kestrum::paired
