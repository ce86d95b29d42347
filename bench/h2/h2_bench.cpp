// The H2 test against f3, side by side:
//  0. the pattern work alone, in this process: fill and compare, CPU seconds per GB;
//  1. the whole H2 test of 1 GiB (write phase and read phase) on an emulated drive with no
//     device latency, its flash file on tmpfs, as a process of its own, against f3write and
//     f3read of the same 1 GiB file on tmpfs, each its own process; the sides interleaved round
//     after round. Both sides are timed over whole phases (the pattern work, opens and closes
//     included) and charged the CPU time the kernel counted for their processes. The flash file
//     is prepared and removed outside our process, as f3's folder is outside f3's;
//  2. vendor commands per MiB of test data, for the data and for the FAT and directory updates;
//  3. 48 drives testing at once with the latency model against one drive alone;
//  4. CPU per GB with no device latency, one drive and 48, against a bare write and read-back.
// Every drive image lives on tmpfs (/dev/shm): freeing a large file on a disk can take longer
// than the test.
//
//   h2_bench [--rounds=N] [--part=P]      runs all of it, or part P alone (N at least 5, default 7)
//   h2_bench --side=prepare FLASH        makes an empty FAT32 drive's flash file
//   h2_bench --side=run FLASH            one H2 test on that drive, printing its phase times
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "bench/fs_paired/paired.h"
#include "bench/fs_paired/process_usage.h"
#include "fs/volume.h"
#include "volume_station.h"
#include "worker/items/h2_roads.h"
#include "worker/patterns/h2_pattern.h"

namespace kestrum::testing {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using paired::SpreadOf;

constexpr uint32_t kTestMb = 1024;                          // one whole H2 file, as f3write --end-at=1
constexpr uint32_t kDriveSectors = (kTestMb + 64) * 2048;   // room for the FAT32 volume's own sectors
constexpr double kGB = 1e9;
constexpr double kMovedBytes = 2.0 * kTestMb * 1048576;     // written once, read once

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "Write 1000 MB, Speed 812.34 MB/s" -> 812.34
double SpeedOf(const std::string& summary) {
  std::smatch m;
  if (!std::regex_search(summary, m, std::regex("Speed ([0-9.]+) MB/s"))) return 0;
  return std::stod(m[1].str());
}

SettingsRecord H2Record(uint32_t capMb) {
  SettingsRecord r = ItemsRecord({kItemH2Test}, 1);
  r.h2CapacityMb = capMb;
  return r;
}

double ThreadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- part 0: the pattern work alone ----

void PatternWork(int rounds) {
  AlignedBuffer buffer(1u << 20);
  std::printf("H2 pattern work in this process, %u MiB each way, %d rounds (CPU seconds per GB):\n", kTestMb, rounds);
  const std::vector<std::pair<h2::Kernel, const char*>> kernels{{h2::Kernel::kAuto, "the station's (fastest here)"},
                                                                {h2::Kernel::kAvx512, "AVX-512"},
                                                                {h2::Kernel::kAvx2, "AVX2"},
                                                                {h2::Kernel::kBaseline, "x86-64 baseline"}};
  for (const auto& [kernel, name] : kernels) {
    if (!h2::KernelAvailable(kernel)) continue;
    std::vector<double> fill, compare;
    std::size_t differing = 0;
    for (int r = 0; r < rounds; ++r) {
      double t = ThreadCpu();
      for (uint64_t m = 0; m < kTestMb; ++m) h2::Fill(m << 20, std::span<uint8_t>(buffer.data, buffer.size), kernel);
      fill.push_back((ThreadCpu() - t) / (kTestMb * 1048576.0 / kGB));
      // The read phase compares 64 KiB chunks; the buffer holds the last megabyte filled.
      t = ThreadCpu();
      for (uint64_t m = 0; m < kTestMb; ++m)
        for (uint64_t c = 0; c < 16; ++c)
          differing += h2::Compare((kTestMb - 1) * 1048576ull + c * 65536,
                                   std::span<const uint8_t>(buffer.data + c * 65536, 65536), nullptr, nullptr, kernel);
      compare.push_back((ThreadCpu() - t) / (kTestMb * 1048576.0 / kGB));
    }
    const auto f = SpreadOf(fill), c = SpreadOf(compare);
    std::printf("  %-28s fill %.4f [%.4f .. %.4f]   compare %.4f [%.4f .. %.4f]   per GB moved %.4f%s%s\n", name,
                f.median, f.low, f.high, c.median, c.low, c.high, (f.median + c.median) / 2,
                kernel == h2::Kernel::kAuto ? "   (goal <= 0.05)" : "", differing ? "   COMPARE FOUND DIFFERENCES" : "");
  }
  std::printf("  (per GB moved: each GB written is filled once and each GB read compared once)\n");
}

// ---- part 1, our side: a station with one drive whose flash is the given file ----

// A window that takes the rows and notes when the last one of the write phase came.
class PhaseWindow {
 public:
  HWND Window() const { return window_.Window(); }
  Clock::time_point LastWrite() const { return Clock::time_point(Clock::duration(lastWrite_.load())); }

 private:
  std::atomic<Clock::rep> lastWrite_{0};
  WindowThread window_{[this](HWND, UINT m, WPARAM, LPARAM, const Payload& p) -> LRESULT {
    if (m != WM_PORT_STATUS || !p) return 0;
    const auto& r = *static_cast<const PortStatusRecord*>(p.get());
    if (ReadFixedTextUtf8(r.command, 260).rfind("Write ", 0) == 0) lastWrite_.store(Clock::now().time_since_epoch().count());
    return 0;
  }};
};

std::string BusPlace(VolumeStation& station) { return station.Folder() + "bus/images/drive1-lun0.img"; }

sim::DriveDescription BenchDrive() {
  sim::DriveDescription d = SmallDrive();
  d.capacitySectors = kDriveSectors;
  return d;
}

int Prepare(const std::string& flash) {
  VolumeStation station;
  station.Plug(BenchDrive());
  if (::rename(BusPlace(station).c_str(), flash.c_str()) == 0) return 0;
  std::perror(("cannot move the drive's flash to " + flash).c_str());
  return 2;
}

int RunSide(const std::string& flash) {
  const auto begin = Clock::now();
  double setupMs = 0, writeMs = 0, readMs = 0;
  std::string summaries;
  {
    VolumeStation station;
    PhaseWindow ui;
    station.UseSettings(H2Record(kTestMb));
    if (::rename(flash.c_str(), BusPlace(station).c_str()) != 0) {
      std::perror(("cannot take the drive's flash from " + flash).c_str());
      return 2;
    }
    // Back where it came from before the station goes: the benchmark removes it, untimed.
    struct Back {
      std::string from, to;
      ~Back() { ::rename(from.c_str(), to.c_str()); }
    } back{BusPlace(station), flash};
    station.Plug(BenchDrive(), u"");
    auto w = station.Worker(0, ui.Window());
    if (w->Open() != 1 || w->CheckReady() != 1) return 3;
    const auto start = Clock::now();
    setupMs = Ms(start - begin);
    if (w->RunH2Test(0) != 0) {
      std::fprintf(stderr, "%s\n", Utf16ToUtf8(w->LogSnapshot()).c_str());
      return 4;
    }
    const auto end = Clock::now();
    writeMs = Ms(ui.LastWrite() - start);
    readMs = Ms(end - ui.LastWrite());
    if (!w->h2ReadSummary.empty() && w->h2ReadSummary.find("Read " + std::to_string(kTestMb) + " MB") != 0) return 5;
    std::printf("io-write %.2f io-read %.2f\n", SpeedOf(w->h2WriteSummary), SpeedOf(w->h2ReadSummary));
  }
  std::printf("setup %.2f write %.2f read %.2f teardown %.2f\n", setupMs, writeMs, readMs,
              Ms(Clock::now() - begin) - setupMs - writeMs - readMs);
  return 0;
}

// ---- part 1, the comparison ----

double Field(const std::string& out, const char* name) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(std::string("(?:^|[ \n])") + name + " ([0-9.]+)"))) {
    std::fprintf(stderr, "no %s in: %s\n", name, out.c_str());
    std::exit(1);
  }
  return std::stod(m[1].str());
}

void PrintPair(const char* what, const char* unit, const std::vector<double>& ours, const std::vector<double>& peer,
               const char* ratioName, const char* goal) {
  const auto a = SpreadOf(ours), b = SpreadOf(peer);
  std::vector<double> ratio;
  for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i)
    if (peer[i] > 0) ratio.push_back(ours[i] / peer[i]);
  const auto r = SpreadOf(ratio);
  std::printf("  %-26s ours %8.3f %s [%.3f .. %.3f]   f3 %8.3f %s [%.3f .. %.3f]\n", what, a.median, unit, a.low,
              a.high, b.median, unit, b.low, b.high);
  std::printf("  %-26s %-36s %.2f   (rounds %.2f .. %.2f; goal %s)\n", "", ratioName, r.median, r.low, r.high, goal);
}

void SideBySide(const std::string& self, int rounds) {
  if (::access("/dev/shm", W_OK) != 0 ||
      std::system("command -v f3write >/dev/null && command -v f3read >/dev/null") != 0) {
    std::printf("part 1 skipped: no /dev/shm or no f3\n");
    return;
  }
  // The sides make their station folders beside the flash file, so its folder's name is one a
  // station folder may stand in (no upper-case letters).
  const std::string dir = MakeTempDir("kestrum-h2-bench");
  const std::string empty = dir + "empty.flash", flash = dir + "drive.flash", f3dir = dir + "f3";
  paired::RunMeasured({self, "--side=prepare", empty});
  std::vector<double> ourWall, ourCpu, ourWrite, ourRead, ourSetup, ourIoWrite, ourIoRead;
  std::vector<double> f3Wall, f3Cpu, f3Write, f3Read;
  const std::string load0 = paired::LoadLine();
  for (int r = 0; r < rounds; ++r) {
    // The order changes every round (A B, then B A), so that neither side always meets the
    // page cache as the other left it.
    const auto sideA = [&] {
      // A: the station. The flash is a sparse copy of the empty drive, made before the clock starts.
      paired::Sh("cp --sparse=always " + paired::Q(empty) + " " + paired::Q(flash));
      const paired::Usage a = paired::RunMeasured({self, "--side=run", flash});
      fs::remove(flash);
      ourWall.push_back(a.wall);
      ourCpu.push_back(a.Cpu() / (kMovedBytes / kGB));
      ourWrite.push_back(Field(a.out, "write") / 1000);
      ourRead.push_back(Field(a.out, "read") / 1000);
      ourSetup.push_back(a.wall - ourWrite.back() - ourRead.back());
      ourIoWrite.push_back(Field(a.out, "io-write"));
      ourIoRead.push_back(Field(a.out, "io-read"));
    };
    paired::Usage w, rd;
    const auto sideB = [&] {
      // B: f3write and f3read of one 1 GiB file in an empty tmpfs folder.
      fs::create_directories(f3dir);
      w = paired::RunMeasured({"f3write", "--end-at=1", f3dir});
      rd = paired::RunMeasured({"f3read", f3dir});
      if (fs::file_size(f3dir + "/1.h2w") != uint64_t{kTestMb} << 20 ||
          rd.out.find("Data LOST: 0.00 Byte") == std::string::npos) {
        std::fprintf(stderr, "f3 did not write and verify 1 GiB:\n%s%s", w.out.c_str(), rd.out.c_str());
        std::exit(1);
      }
      fs::remove_all(f3dir);
    };
    if (r % 2 == 0) {
      sideA();
      sideB();
    } else {
      sideB();
      sideA();
    }
    f3Wall.push_back(w.wall + rd.wall);
    f3Cpu.push_back((w.Cpu() + rd.Cpu()) / (kMovedBytes / kGB));
    f3Write.push_back(w.wall);
    f3Read.push_back(rd.wall);
  }
  fs::remove_all(dir);
  std::vector<double> ourWriteMBs, ourReadMBs, f3WriteMBs, f3ReadMBs;
  for (int r = 0; r < rounds; ++r) {
    ourWriteMBs.push_back(kTestMb / ourWrite[r]);
    ourReadMBs.push_back(kTestMb / ourRead[r]);
    f3WriteMBs.push_back(kTestMb / f3Write[r]);
    f3ReadMBs.push_back(kTestMb / f3Read[r]);
  }
  std::printf("\nH2 test of %u MiB: the station on an emulated drive (its flash on tmpfs, one process) against\n"
              "f3write + f3read of the same file on tmpfs (two processes); %d rounds, A B then B A; %s at the start, %s at the end\n",
              kTestMb, rounds, load0.c_str(), paired::LoadLine().c_str());
  PrintPair("CPU per GB moved", "s", ourCpu, f3Cpu, "ours / f3 (user + system)", "<= 0.80");
  PrintPair("whole run, wall", "s", ourWall, f3Wall, "ours / f3", "<= 1");
  std::printf("  whole phases (pattern work, opens and closes included; ours timed inside its process, f3 per process):\n");
  PrintPair("write phase", "MB/s", ourWriteMBs, f3WriteMBs, "ours / f3 (speed)", ">= 1");
  PrintPair("read phase", "MB/s", ourReadMBs, f3ReadMBs, "ours / f3 (speed)", ">= 1");
  const auto setup = SpreadOf(ourSetup);
  std::printf("  apart: the station's set-up and tear-down in our process (start, plug, identify, mount): %.3f s [%.3f .. %.3f]\n",
              setup.median, setup.low, setup.high);
  const auto iw = SpreadOf(ourIoWrite), ir = SpreadOf(ourIoRead);
  std::printf("  apart: the station's own summaries, which count only the time inside the reads and writes:\n"
              "         write %.0f MB/s [%.0f .. %.0f], read %.0f MB/s [%.0f .. %.0f] (not compared)\n",
              iw.median, iw.low, iw.high, ir.median, ir.low, ir.high);
}

// ---- part 2: vendor commands per MiB ----

void CommandsPerMib() {
  VolumeStation station;
  RowRecorder ui;
  station.UseSettings(H2Record(64));
  sim::DriveDescription d = SmallDrive();
  d.capacitySectors = 262144;   // 128 MiB
  ItemStation::Drive& drive = station.Plug(d);
  auto w = station.Worker(0, ui.Window());
  if (w->Open() != 1 || w->CheckReady() != 1) return;
  const uint32_t dataStart = w->Volume()->Holder()->Volume()->GetDataStartSector();
  drive.controller->SetTraceCapacity(1u << 18);   // the whole test, not the default ring
  if (w->RunH2Test(0) != 0) return;
  uint64_t dataWrite = 0, metaWrite = 0, dataRead = 0, metaRead = 0, other = 0;
  for (const sim::TraceEntry& e : drive.controller->Trace()) {
    if (!e.Vendor() || e.SubOp() != 0xAC) {
      ++other;
      continue;
    }
    const uint32_t lba = (uint32_t{e.cdb[2]} << 24) | (uint32_t{e.cdb[3]} << 16) | (uint32_t{e.cdb[4]} << 8) | e.cdb[5];
    const bool write = e.cdb[14] == 1;
    (lba >= dataStart ? (write ? dataWrite : dataRead) : (write ? metaWrite : metaRead)) += 1;
  }
  std::printf("\nVendor commands per MiB of an H2 test of 64 MiB on FAT32 (data start at %u):\n", dataStart);
  std::printf("  writes: data %.2f, FAT and directory %.2f;  reads: data %.2f, FAT and directory %.2f;"
              "  other commands %llu in all\n",
              dataWrite / 64.0, metaWrite / 64.0, dataRead / 64.0, metaRead / 64.0,
              static_cast<unsigned long long>(other));
}

// ---- part 3: 48 drives with the latency model ----

double RunDrives(int count, const sim::DriveFaults& timing, int* failed) {
  VolumeStation station;
  RowRecorder ui;
  station.UseSettings(H2Record(16));
  std::vector<std::unique_ptr<CI2CObject>> workers;
  for (int i = 0; i < count; ++i) {
    sim::DriveDescription d = SmallDrive();
    d.faults.commandUs = timing.commandUs;
    d.faults.bandwidthMBps = timing.bandwidthMBps;
    station.Plug(d);
    workers.push_back(station.Worker(i, ui.Window()));
    if (workers.back()->Open() != 1 || workers.back()->CheckReady() != 1) ++*failed;
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (auto& w : workers) threads.emplace_back([&bad, &w] { bad += w->RunH2Test(0) != 0; });
  for (auto& t : threads) t.join();
  *failed += bad.load();
  return Ms(Clock::now() - start);
}

void ManyDrives(int rounds) {
  sim::DriveFaults timing;
  timing.commandUs = 300;
  timing.bandwidthMBps = 40;
  std::vector<double> one, many;
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    one.push_back(RunDrives(1, timing, &failed));
    many.push_back(RunDrives(48, timing, &failed));
  }
  const auto a = SpreadOf(one), b = SpreadOf(many);
  std::vector<double> ratio;
  for (std::size_t i = 0; i < one.size(); ++i) ratio.push_back(many[i] / one[i]);
  const auto r = SpreadOf(ratio);
  std::printf("\nH2 of 16 MB per drive, 300 us per command and 40 MiB/s per drive, in this process, %d rounds:\n", rounds);
  std::printf("  1 drive %7.0f ms [%5.0f .. %5.0f]   48 drives %7.0f ms [%5.0f .. %5.0f]\n", a.median, a.low, a.high,
              b.median, b.low, b.high);
  std::printf("  48 drives / 1 drive, per round: %.2f (rounds %.2f .. %.2f; goal < 1.5)%s\n", r.median, r.low, r.high,
              failed ? "  SOME RUNS FAILED" : "");
}

// ---- part 4: CPU per GB with no device latency, one drive and many, against a bare write and read-back ----

constexpr uint32_t kCpuTestMb = 32;

double ProcessCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct CpuCost {
  double workers = 0;   // CPU seconds of the threads that ran the tests, per GB moved
  double system = 0;    // the part of it spent in the kernel
  double process = 0;   // CPU seconds of the whole process over the same time, per GB moved
};

// User and system CPU seconds of the calling thread.
std::pair<double, double> ThreadUsage() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

// Each of `count` threads runs its work once; the threads start together.
template <typename Work>
CpuCost Threads(int count, Work work) {
  std::vector<double> cpu(count, 0), sys(count, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      const auto t = ThreadUsage();
      work(i);
      const auto e = ThreadUsage();
      cpu[i] = e.first - t.first + e.second - t.second;
      sys[i] = e.second - t.second;
    });
  while (ready < count) std::this_thread::yield();
  const double p = ProcessCpu();
  go = true;
  for (auto& t : threads) t.join();
  const double gb = 2.0 * kCpuTestMb * 1048576 * count / kGB;
  CpuCost c;
  for (int i = 0; i < count; ++i) {
    c.workers += cpu[i] / gb;
    c.system += sys[i] / gb;
  }
  c.process = (ProcessCpu() - p) / gb;
  return c;
}

CpuCost StationDrives(int count) {
  VolumeStation station;
  RowRecorder ui;
  station.UseSettings(H2Record(kCpuTestMb));
  std::vector<std::unique_ptr<CI2CObject>> workers;
  for (int i = 0; i < count; ++i) {
    station.Plug(SmallDrive());
    workers.push_back(station.Worker(i, ui.Window()));
    if (workers.back()->Open() != 1 || workers.back()->CheckReady() != 1) std::exit(1);
  }
  std::atomic<int> bad{0};
  const CpuCost c = Threads(count, [&](int i) { bad += workers[i]->RunH2Test(0) != 0; });
  if (bad) {
    std::fprintf(stderr, "an H2 test failed\n");
    std::exit(1);
  }
  return c;
}

// The same data without the station: the pattern filled in 1 MiB, written to a file on tmpfs,
// read back in 64 KiB and compared, one file per thread.
CpuCost BareDrives(int count) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kestrum-h2-bare-XXXXXX";
  char* tmpl = pattern.data();
  if (!::mkdtemp(tmpl)) std::exit(1);
  const std::string dir = tmpl;
  std::atomic<std::size_t> differing{0};
  const CpuCost c = Threads(count, [&](int i) {
    AlignedBuffer buffer(1u << 20);
    const std::string path = dir + "/" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::exit(1);
    for (uint64_t m = 0; m < kCpuTestMb; ++m) {
      h2::Fill(h2::SectorOffset(1, 0) + (m << 20), std::span<uint8_t>(buffer.data, buffer.size));
      if (::pwrite(fd, buffer.data, buffer.size, static_cast<off_t>(m << 20)) != static_cast<ssize_t>(buffer.size))
        std::exit(1);
    }
    for (uint64_t k = 0; k < kCpuTestMb * 16; ++k) {
      if (::pread(fd, buffer.data, 65536, static_cast<off_t>(k * 65536)) != 65536) std::exit(1);
      differing += h2::Compare(h2::SectorOffset(1, k * 128), std::span<const uint8_t>(buffer.data, 65536), nullptr,
                               nullptr);
    }
    ::close(fd);
  });
  fs::remove_all(dir);
  if (differing) std::fprintf(stderr, "the bare read-back differed\n");
  return c;
}

void CpuPerGb(int rounds) {
  std::printf("\nH2 of %u MB per drive with no device latency, in this process, CPU seconds per GB moved,\n"
              "against a bare write and read-back of the same data (fill, pwrite 1 MiB, pread 64 KiB, compare)\n"
              "to one tmpfs file per thread; %d rounds, interleaved; %s\n",
              kCpuTestMb, rounds, paired::LoadLine().c_str());
  for (const int count : {1, 48}) {
    std::vector<double> ours, oursProcess, oursSystem, bare, bareSystem, ratio;
    for (int r = 0; r < rounds; ++r) {
      CpuCost a, b;
      if (r % 2 == 0) a = StationDrives(count);
      b = BareDrives(count);
      if (r % 2 != 0) a = StationDrives(count);
      ours.push_back(a.workers);
      oursSystem.push_back(a.system);
      oursProcess.push_back(a.process);
      bare.push_back(b.workers);
      bareSystem.push_back(b.system);
      ratio.push_back(a.process / b.workers);
    }
    const auto o = SpreadOf(ours), op = SpreadOf(oursProcess), b = SpreadOf(bare), q = SpreadOf(ratio);
    std::printf("  %2d drive%s  station %.3f [%.3f .. %.3f] (its test threads %.3f [%.3f .. %.3f])   bare %.3f [%.3f .. %.3f]"
                "   station / bare %.2f (rounds %.2f .. %.2f)\n",
                count, count == 1 ? " " : "s", op.median, op.low, op.high, o.median, o.low, o.high, b.median, b.low,
                b.high, q.median, q.low, q.high);
    const auto os = SpreadOf(oursSystem), bs = SpreadOf(bareSystem);
    std::printf("             of which in the kernel: station's test threads %.3f [%.3f .. %.3f]   bare %.3f [%.3f .. %.3f]\n",
                os.median, os.low, os.high, bs.median, bs.low, bs.high);
  }
}

}  // namespace
}  // namespace kestrum::testing

int main(int argc, char** argv) {
  if (argc == 3 && std::strncmp(argv[1], "--side=", 7) == 0) {
    // The flash file moves in and out of the station folder by rename, so that folder is made
    // beside the file, on the same file system, wherever the file is.
    const std::string parent = std::filesystem::absolute(argv[2]).parent_path().string();
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec)) {
      std::fprintf(stderr, "h2_bench: %s: the folder %s does not exist\n", argv[2], parent.c_str());
      return 2;
    }
    ::setenv("TMPDIR", parent.c_str(), 1);
    try {
      if (std::string(argv[1]) == "--side=prepare") return kestrum::testing::Prepare(argv[2]);
      if (std::string(argv[1]) == "--side=run") return kestrum::testing::RunSide(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
    return 1;
  }
  // Every station folder, and with it every drive image, in the benchmark's scratch on tmpfs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 7;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(5, std::atoi(argv[i] + 9));
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  int only = -1;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--part=", 7) == 0) only = std::atoi(argv[i] + 7);
  const auto part = [only](int p) { return only < 0 || only == p; };
  if (part(0)) kestrum::testing::PatternWork(rounds);
  if (part(1)) kestrum::testing::SideBySide(self, rounds);
  if (part(2)) kestrum::testing::CommandsPerMib();
  if (part(3)) kestrum::testing::ManyDrives(rounds);
  if (part(4)) kestrum::testing::CpuPerGb(rounds);
  return 0;
}
