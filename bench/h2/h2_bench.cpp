// The H2 test against f3, side by side:
//  1. the station's H2 write and read phases on a 1 GiB emulated drive with no device latency
//     (its image on tmpfs) against f3write and f3read of 1 GiB on tmpfs, each side its own
//     process, interleaved over rounds; medians, spread and the ratio per phase;
//  2. vendor commands per MiB of test data, for the data and for the FAT and directory updates;
//  3. 48 drives testing at once with the latency model against one drive alone.
//
// h2_bench [rounds]        runs all three;  h2_bench --phase-run runs one H2 test and prints
// its phase speeds (the child process of part 1).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "fs/volume.h"
#include "volume_station.h"

namespace kestrum::testing {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kGiBSectors = 2u * 1024 * 1024;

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

// ---- part 1, the child: one H2 test of 1000 MB on a 1 GiB drive ----

int PhaseRun() {
  VolumeStation station;
  RowRecorder ui;
  station.UseSettings(H2Record(1000));
  sim::DriveDescription d = SmallDrive();
  d.capacitySectors = kGiBSectors;
  station.Plug(d);
  auto w = station.Worker(0, ui.Window());
  if (w->Open() != 1 || w->CheckReady() != 1) return 2;
  const auto start = Clock::now();
  if (w->RunH2Test(0) != 0) return 3;
  const double wall = Ms(Clock::now() - start);
  std::printf("write %.2f read %.2f wall %.1f\n", SpeedOf(w->h2WriteSummary), SpeedOf(w->h2ReadSummary), wall);
  return 0;
}

// ---- running the sides ----

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// f3's "Average writing speed: 1.34 GB/s" in MB/s.
double F3Speed(const std::string& out, const char* what) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(std::string("Average ") + what + " speed: ([0-9.]+) (GB|MB|KB)/s")))
    return 0;
  const double v = std::stod(m[1].str());
  return m[2] == "GB" ? v * 1024 : m[2] == "KB" ? v / 1024 : v;
}

struct Stats {
  double median = 0, low = 0, high = 0;
};

Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  if (v.empty()) return s;
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.low = v.front();
  s.high = v.back();
  return s;
}

void PrintRow(const char* phase, const std::vector<double>& ours, const std::vector<double>& peer) {
  const Stats a = Of(ours), b = Of(peer);
  std::printf("  %-6s station %8.1f MB/s [%7.1f .. %7.1f]   f3 %8.1f MB/s [%7.1f .. %7.1f]   ratio %.2f (goal >= 0.80)\n",
              phase, a.median, a.low, a.high, b.median, b.low, b.high, b.median > 0 ? a.median / b.median : 0.0);
}

void SideBySide(int rounds) {
  const std::string shm = "/dev/shm";
  if (!fs::is_directory(shm) || std::system("command -v f3write >/dev/null && command -v f3read >/dev/null") != 0) {
    std::printf("part 1 skipped: no /dev/shm or no f3\n");
    return;
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = 0;
  std::vector<double> ourWrite, ourRead, f3Write, f3Read, ourBoth, f3Both;
  for (int r = 0; r < rounds; ++r) {
    // A: the station, its drive image on tmpfs.
    const std::string a = Capture("TMPDIR=" + shm + " '" + std::string(self) + "' --phase-run");
    std::smatch m;
    if (std::regex_search(a, m, std::regex("write ([0-9.]+) read ([0-9.]+) wall ([0-9.]+)"))) {
      ourWrite.push_back(std::stod(m[1].str()));
      ourRead.push_back(std::stod(m[2].str()));
      ourBoth.push_back(2000.0 / (std::stod(m[3].str()) / 1000.0));
    } else {
      std::printf("station run failed: %s\n", a.c_str());
    }
    // B: f3write and f3read of one 1 GiB file in a tmpfs folder.
    char tmpl[] = "/dev/shm/kestrum-f3-XXXXXX";
    if (!::mkdtemp(tmpl)) continue;
    const std::string dir = tmpl;
    const auto t0 = Clock::now();
    f3Write.push_back(F3Speed(Capture("f3write --end-at=1 '" + dir + "'"), "writing"));
    f3Read.push_back(F3Speed(Capture("f3read '" + dir + "'"), "reading"));
    f3Both.push_back(2048.0 / (Ms(Clock::now() - t0) / 1000.0));
    fs::remove_all(dir);
  }
  std::printf("H2 phases, 1000 MB on a 1 GiB emulated drive vs f3 with 1 GiB on tmpfs, %d rounds A B A B:\n", rounds);
  std::printf("  (each side's own phase speeds: the station's summaries count the I/O time, as the operator sees them)\n");
  PrintRow("write", ourWrite, f3Write);
  PrintRow("read", ourRead, f3Read);
  std::printf("  (written plus read data over the wall time of both phases, pattern work and f3's process starts included)\n");
  PrintRow("both", ourBoth, f3Both);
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
  std::printf("Vendor commands per MiB of an H2 test of 64 MiB on FAT32 (data start at %u):\n", dataStart);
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
  const Stats a = Of(one), b = Of(many);
  std::printf("H2 of 16 MB per drive, 300 us per command and 40 MiB/s per drive, %d rounds:\n", rounds);
  std::printf("  1 drive %7.0f ms [%5.0f .. %5.0f]   48 drives %7.0f ms [%5.0f .. %5.0f]   ratio %.2f (goal < 1.5)%s\n",
              a.median, a.low, a.high, b.median, b.low, b.high, a.median > 0 ? b.median / a.median : 0.0,
              failed ? "  SOME RUNS FAILED" : "");
}

}  // namespace
}  // namespace kestrum::testing

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--phase-run") return kestrum::testing::PhaseRun();
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  kestrum::testing::SideBySide(rounds);
  kestrum::testing::CommandsPerMib();
  kestrum::testing::ManyDrives(rounds);
  return 0;
}
