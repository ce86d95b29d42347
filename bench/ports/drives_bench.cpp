// 48 drives against one: the same run (VID/PID, SCSI and USB strings, BCD, 120 small files copied
// and verified, a 16 MB H2 and the format after it) on one simulated drive and on 48 at once,
// through the port manager and real workers, every row report handed synchronously to a window
// thread; timed from the Start of every port to the last result. Set against the bare floor of
// the same waits: the drive's own sleeps (what the latency model, 0.3 ms a command and 40 MiB/s,
// made each of its commands take) replayed on one thread and on 48 threads at once. Goal:
// (48 drives / 1 drive) <= 1.05 x (floor 48 / floor 1), at the load of a CI run.
//
// Each side of each round is a process of its own (this program with --side=station or
// --side=floor), the four interleaved round after round, their order turned every second round.
// Prints medians with their spread, the ratios, the machine's load, and the processor time and
// context switches of the timed part (getrusage). The drives' images are allocated before the
// clock starts, so the kernel's page allocation for the simulated flash is not counted as the
// station's. --rounds=N (at least 5, default 9); --drives=N (48); --busy=N runs N busy loops in a
// process beside them, to load the machine as a CI run does.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/fs_paired/process_usage.h"
#include "ports/port_manager.h"
#include "tests/support/sim_port_devices.h"
#include "volume_station.h"
#include "worker/worker_factory.h"

namespace kestrum::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCommandUs = 300;
constexpr uint32_t kBandwidthMBps = 40;

constexpr off_t kTouchedBytes = 24 << 20;  // the first 24 MB: the volume's tables, the files, H2
constexpr int kFiles = 120;  // copied and verified: a row each, as a line's content folder gives

SettingsRecord RunRecord(const std::string& files) {
  SettingsRecord r = ItemsRecord({kItemVidPid, kItemScsiStrings, kItemUsbStrings, kItemBcd, kItemCopyFiles,
                                  kItemVerifyFiles, kItemH2Test});
  r.h2CapacityMb = 16;
  r.fatFormat = 1;
  SetFieldTextUtf8(r.copySourcePath, files);
  SetFieldTextUtf8(r.verifySourcePath, files);
  return r;
}

std::string WriteContent(const std::string& folder) {
  const std::string files = folder + "content";
  std::filesystem::create_directories(files);
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes(4096 + 64 * i, static_cast<char>('a' + i % 26));
    WriteBytes(files + "/file" + std::to_string(i) + ".txt", bytes);
  }
  return files;
}

struct Figures {
  double seconds = 0;
  long switches = 0;  // voluntary and involuntary, every thread of the process
  double cpu = 0;     // user and system seconds, every thread of the process
  long reports = 0;   // row reports the window took
};

// What the process has used so far: context switches and processor seconds.
struct Usage {
  long switches = 0;
  double cpu = 0;
  static Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {ru.ru_nvcsw + ru.ru_nivcsw, s(ru.ru_utime) + s(ru.ru_stime)};
  }
  void Since(const Usage& start, Figures* f) const {
    f->switches = switches - start.switches;
    f->cpu = cpu - start.cpu;
  }
};

// Busy loops in a process of their own for the whole benchmark, as other jobs load a CI
// machine; they end with the benchmark, however it ends.
class Busy {
 public:
  explicit Busy(int n) {
    if (n <= 0) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([] {
        volatile unsigned long sink = 0;
        for (;;) sink = sink + 1;
      });
    for (auto& t : threads) t.join();
    ::_exit(0);
  }
  ~Busy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  pid_t pid_ = -1;
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "drives_bench: %s\n", why.c_str());
  std::exit(1);
}

// The window's thread as far as the workers can tell: it takes each row report and notes what
// the benchmark waits for (a refreshed row, a run's verdict), doing about as little per report
// as a window that applies it to its row.
class Window {
 public:
  static constexpr UINT kRunOnThread = WM_USER + 77;
  HWND Hwnd() const { return thread_.Window(); }
  void Run(std::function<void()> fn) {
    SendMessage(Hwnd(), kRunOnThread, 0, 0, std::make_shared<std::function<void()>>(std::move(fn)));
  }
  int Refreshed() const { return refreshed_.load(); }
  int Ended() const { return passed_.load() + failed_.load(); }
  int Passed() const { return passed_.load(); }
  long Reports() const { return reports_.load(); }

 private:
  std::array<bool, 64> seen_{};  // a refreshed row per port; the window's thread only
  std::atomic<int> refreshed_{0}, passed_{0}, failed_{0};
  std::atomic<long> reports_{0};
  WindowThread thread_{[this](HWND, UINT m, WPARAM w, LPARAM, const Payload& p) -> LRESULT {
    if (m == kRunOnThread && p) {
      (*static_cast<std::function<void()>*>(p.get()))();
      return 0;
    }
    if (m != WM_PORT_STATUS || !p) return 0;
    ++reports_;
    const auto& r = *static_cast<const PortStatusRecord*>(p.get());
    const std::string command = ReadFixedTextUtf8(r.command, 260);
    const auto port = static_cast<std::size_t>(static_cast<intptr_t>(w));
    if (command == "!success") ++passed_;
    if (command == "!fail") ++failed_;
    if (command.rfind("Used: ", 0) == 0 && port < seen_.size() && !seen_[port]) {
      seen_[port] = true;
      ++refreshed_;
    }
    return 0;
  }};
};

// The station with n drives: attached and refreshed untimed, then every port started; timed to
// the last result. traceOut: the first drive's command costs of the run, one per line (µs).
Figures StationSide(int drives, const std::string& traceOut) {
  VolumeStation station;
  station.UseSettings(RunRecord(WriteContent(station.Folder())));
  for (int i = 0; i < drives; ++i) {
    sim::DriveDescription d = SmallDrive();
    d.faults.commandUs = kCommandUs;
    d.faults.bandwidthMBps = kBandwidthMBps;
    ItemStation::Drive& drive = station.Plug(d);
    // The flash the run writes is allocated now: the kernel's page allocation for the simulated
    // drives is not the station's work.
    const int fd = station.Station().Bus().Target(drive.id)->GetMedium()->Fd();
    if (::fallocate(fd, 0, 0, kTouchedBytes) != 0) Fail("the drive images cannot be allocated");
  }
  Window ui;
  WorkerServices services{std::make_shared<I2CWorkerFactory>(station.Env()),
                          std::make_shared<SimDevices>(station.Station().Bus()), nullptr};
  std::unique_ptr<CPortManager> pm;
  ui.Run([&] { pm = CPortManager::Create(ui.Hwnd(), 0, services); });
  if (!pm) Fail("no port manager");
  // Every drive attached and its row filled (the refresh's usage row) before the clock starts.
  if (!WaitUntil([&] { return ui.Refreshed() == drives; })) Fail("not every drive was attached and refreshed");
  const auto engine = pm->Engine();
  if (!WaitUntil([&] {
        for (int s = 0; s < engine->SlotCount(); ++s)
          if (WorkerPtr w = engine->SlotMap().GetObject(s); w && RunWhileIdle(w, [](CEnObject&) {}) != 0) return false;
        return true;
      }))
    Fail("the workers did not become idle");
  auto controller = station.Station().At(0).controller;
  controller->SetTraceCapacity(1u << 20);
  controller->ClearTrace();

  const long reports = ui.Reports();
  const Usage u0 = Usage::Now();
  const auto t0 = Clock::now();
  ui.Run([&] { engine->RunCommand(nullptr, kCmdRun, -1); });
  while (ui.Ended() < drives) std::this_thread::sleep_for(std::chrono::microseconds(500));
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Usage::Now().Since(u0, &f);
  f.reports = ui.Reports() - reports;
  if (ui.Passed() != drives) Fail(std::to_string(drives - ui.Passed()) + " runs failed");

  if (!traceOut.empty()) {
    const sim::MediaTiming timing{kCommandUs, kBandwidthMBps};
    std::ofstream out(traceOut);
    for (const sim::TraceEntry& e : controller->Trace())
      if (e.answered) out << timing.CostOf(e.length).count() << "\n";
    if (!out.good()) Fail("the trace could not be written");
  }
  ui.Run([&] { pm.reset(); });
  return f;
}

// The drive's sleeps, on n threads at once.
Figures FloorSide(int threads, const std::string& traceIn) {
  std::vector<std::chrono::microseconds> sleeps;
  std::ifstream in(traceIn);
  for (long us; in >> us;) sleeps.emplace_back(us);
  if (sleeps.empty()) Fail("no sleeps in " + traceIn);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (const auto d : sleeps) std::this_thread::sleep_for(d);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const Usage u0 = Usage::Now();
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : pool) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Usage::Now().Since(u0, &f);
  return f;
}

std::string Arg(int argc, char** argv, const char* name, const std::string& fallback = "") {
  const std::size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  return fallback;
}

Figures Parse(const paired::Usage& u) {
  Figures f;
  const auto at = u.out.rfind("seconds=");
  if (at == std::string::npos ||
      std::sscanf(u.out.c_str() + at, "seconds=%lf switches=%ld cpu=%lf reports=%ld", &f.seconds, &f.switches,
                  &f.cpu, &f.reports) != 4)
    Fail("a side printed no figures:\n" + u.out);
  return f;
}

double Load() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace
}  // namespace kestrum::testing

int main(int argc, char** argv) {
  using namespace kestrum::testing;
  using kestrum::paired::SpreadOf;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string side = Arg(argc, argv, "--side");
  if (!side.empty()) {
    const int n = std::atoi(Arg(argc, argv, "--drives", "1").c_str());
    const Figures f = side == "station" ? StationSide(n, Arg(argc, argv, "--trace-out"))
                                        : FloorSide(n, Arg(argc, argv, "--trace-in"));
    std::printf("seconds=%.6f switches=%ld cpu=%.6f reports=%ld\n", f.seconds, f.switches, f.cpu, f.reports);
    return 0;
  }
  const int rounds = std::max(5, std::atoi(Arg(argc, argv, "--rounds", "9").c_str()));
  const int busy = std::max(0, std::atoi(Arg(argc, argv, "--busy", "0").c_str()));
  const int drives = std::max(2, std::atoi(Arg(argc, argv, "--drives", "48").c_str()));
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;
  const char* tmp = std::getenv("TMPDIR");
  const std::string trace = std::string(tmp && *tmp ? tmp : "/tmp") + "/drives_bench_sleeps.txt";
  const Busy load(busy);
  auto run = [&](const std::string& what, int n, const std::string& extra) {
    return Parse(kestrum::paired::RunMeasured({self, "--side=" + what, "--drives=" + std::to_string(n), extra}));
  };
  // The sleeps the floor replays: those of one drive's run, recorded once.
  const Figures recorded = run("station", 1, "--trace-out=" + trace);
  long commands = 0;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) ++commands;
  }
  std::printf("%d drives against 1: station (port manager, real workers, a window thread) against the same\n"
              "sleeps on threads (%ld commands a drive at %u us + data at %u MiB/s, %ld row reports a drive);\n"
              "%d rounds, interleaved; %d busy loops beside them; %s\n",
              drives, commands, kCommandUs, kBandwidthMBps, recorded.reports, rounds, busy,
              kestrum::paired::LoadLine().c_str());
  std::vector<double> s1, sN, f1, fN, stationRatio, floorRatio, ratio, loads;
  std::vector<double> c1, cN, cf1, cfN, p1, pN;
  for (int r = 0; r < rounds; ++r) {
    loads.push_back(Load());
    Figures a, b, c, d;
    if (r % 2 == 0) {
      a = run("station", 1, "");
      b = run("station", drives, "");
      c = run("floor", 1, "--trace-in=" + trace);
      d = run("floor", drives, "--trace-in=" + trace);
    } else {
      d = run("floor", drives, "--trace-in=" + trace);
      c = run("floor", 1, "--trace-in=" + trace);
      b = run("station", drives, "");
      a = run("station", 1, "");
    }
    s1.push_back(a.seconds);
    sN.push_back(b.seconds);
    f1.push_back(c.seconds);
    fN.push_back(d.seconds);
    c1.push_back(static_cast<double>(a.switches));
    cN.push_back(static_cast<double>(b.switches));
    cf1.push_back(static_cast<double>(c.switches));
    cfN.push_back(static_cast<double>(d.switches));
    p1.push_back(a.cpu);
    pN.push_back(b.cpu);
    stationRatio.push_back(b.seconds / a.seconds);
    floorRatio.push_back(d.seconds / c.seconds);
    ratio.push_back((b.seconds / a.seconds) / (d.seconds / c.seconds));
    std::printf("  round %d: station %.3f s / %.3f s = %.3f, floor %.3f s / %.3f s = %.3f, over the floor %.3f"
                " (load %.1f)\n",
                r + 1, b.seconds, a.seconds, b.seconds / a.seconds, d.seconds, c.seconds, d.seconds / c.seconds,
                ratio.back(), loads.back());
  }
  auto line = [](const char* label, const std::vector<double>& v, const char* unit) {
    const auto s = SpreadOf(v);
    std::printf("  %-28s median %9.3f %s  [%.3f .. %.3f]\n", label, s.median, unit, s.low, s.high);
  };
  line("station, 1 drive", s1, "s");
  line(("station, " + std::to_string(drives) + " drives").c_str(), sN, "s");
  line("floor, 1 thread", f1, "s");
  line(("floor, " + std::to_string(drives) + " threads").c_str(), fN, "s");
  line("processor, 1 drive", p1, "s");
  line(("processor, " + std::to_string(drives) + " drives").c_str(), pN, "s");
  line("context switches, 1 drive", c1, "");
  line(("context switches, " + std::to_string(drives) + " drives").c_str(), cN, "");
  line("context switches, floor 1", cf1, "");
  line(("context switches, floor " + std::to_string(drives)).c_str(), cfN, "");
  line(("station " + std::to_string(drives) + " / 1").c_str(), stationRatio, "x");
  line(("floor " + std::to_string(drives) + " / 1").c_str(), floorRatio, "x");
  line("load during the rounds", loads, "");
  const auto q = SpreadOf(ratio);
  std::printf("  %d drives / 1 over the floor: median %.3f x  [%.3f .. %.3f]   (goal <= 1.05)\n", drives, q.median,
              q.low, q.high);
  return 0;
}
