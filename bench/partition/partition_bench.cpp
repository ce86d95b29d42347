// The layout items end to end on a 16 GiB emulated drive, and the Format item beside the system's
// formatters on the same size.
//
//   partition_bench [rounds]      layouts 0-6 once each, then Format against mkfs.fat -F 32,
//                                 mkfs.exfat and mkntfs -Q, interleaved (ours, theirs, ...) over
//                                 `rounds` rounds (default 5): medians, spread and the ratio of
//                                 each round's pair.
//
// Each side of the comparison is one process, and every file of both lives on tmpfs: ours is this
// program run again as `partition_bench --format-child FS`, which starts a station, plugs a fresh
// emulated drive, identifies it and then runs the Format item; theirs is the formatter on a sparse
// image file of the same size. The item is timed inside our process and set against the
// formatter's whole process, like with like; the station's set-up (start, plug, identify) is work
// no formatter does and is printed apart. Beside it stand the emulator's own share of the item
// (its commands sent again to the emulated drive) and what a real drive would be asked: commands,
// and bytes written against the bytes the formatter wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/fs_paired/process_usage.h"
#include "device/transport.h"
#include "sim/target.h"
#include "fs/format/ntfs_format.h"
#include "settings/settings.h"
#include "sim_station.h"
#include "worker/engine_volume.h"
#include "worker/items/lun_table.h"
#include "worker/protocol/param_block.h"
#include "worker/items/partition_layout.h"

namespace kestrum::testing {
namespace {

constexpr uint32_t kDriveMb = 16384;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

bool SparseFile(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return ok;
}

std::string FindTool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
  return {};
}

// A station with one 16 GiB drive and a worker environment over the volume engine.
struct Bench {
  ItemStation station;
  RowRecorder ui;
  std::shared_ptr<I2CWorkerEnv> env;
  std::string scratch;
  Bench() {
    env = std::make_shared<I2CWorkerEnv>(*station.Env());
    env->openVolume = MakeEngineVolumeOpener();
    env->rescanDrive = [](const std::string&) {};
    // No pause before opening a volume: a real drive's time to come ready is no work of ours,
    // and a formatter on a file waits for none.
    env->readyRetryDelayMs = 0;
    scratch = station.Folder() + "scratch/";
    std::filesystem::create_directories(scratch);
    sim::DriveDescription d;
    d.model = sim::ControllerModel::Vell;
    d.capacitySectors = kDriveMb * 2048;
    station.Plug(d, false);
  }
  sim::EmulatedController& Controller() { return *station.At(0).controller; }
  double formatterSeconds = 0;   // inside mkntfs runs, as the item started them
  std::vector<std::string> images;  // mkntfs's files, removed once a run's time is taken
  // NTFS: mkntfs on a sparse file of the LUN's size; its boot sector then stands on the drive.
  void NtfsThroughImage() {
    env->formatNtfs = [this](const std::u16string& label, const std::string&, std::string* log) {
      const std::string image = scratch + "ntfs" + std::to_string(images.size()) + ".img";
      const sim::LunView v = Controller().ViewOfLun(0);
      if (!SparseFile(image, uint64_t{v.sectors} * 512)) return false;
      NtfsFormatOptions o;
      o.allowImageFile = true;
      const auto t0 = Clock::now();
      const bool formatted = FormatWithFmifs(label, 0, image, u"NTFS", o, log);
      formatterSeconds += Seconds(t0, Clock::now());
      if (!formatted) return false;
      std::vector<uint8_t> head(1 << 20);
      const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
      if (fd >= 0) ::close(fd);
      // Freeing the file's pages takes tmpfs as long as a third of mkntfs's run, work a real
      // drive's format never does: it is removed after the item's time is taken.
      images.push_back(image);
      return ok && station.Bus().Target(station.At(0).id)->GetMedium()->Write(v.base512, head);
    };
  }
  struct Outcome {
    int32_t result = -2;
    std::string log;
  };
  Outcome Run(const SettingsRecord& s, double* itemSeconds = nullptr) {
    station.UseSettings(s);
    CI2CObject worker(station.At(0).key, ui.Window(), false, env);
    worker.SetIndex(0);
    Outcome out;
    if (worker.Open() != 1) return out;
    const auto t0 = Clock::now();
    out.result = worker.Run();
    if (itemSeconds) *itemSeconds = Seconds(t0, Clock::now());
    for (const std::string& image : images) std::filesystem::remove(image);
    images.clear();
    out.log = Utf16ToUtf8(worker.LogSnapshot());
    return out;
  }
};

SettingsRecord LayoutSettings(uint32_t type, const std::string& iso) {
  SettingsRecord s = ItemsRecord({kItemDiskPartition});
  s.partitionType = type;
  const uint32_t sizes[3] = {8000, 1000, 2000};
  for (int k = 0; k < 3; ++k) {
    s.lun[k] = {};
    s.lun[k].capacityMb = sizes[k];
    s.lun[k].fileSystem = k == 2 ? 2 : 1;
    s.lun[k].mbrMode = 1;
  }
  SetFieldTextUtf8(s.lun[1].initialPassword, "bench");
  SetFieldTextUtf8(s.lun[2].imagePath, iso);
  s.capTotalMin = 0;
  s.capTotalMax = 100000;
  return s;
}

// The reason of a failed item: the last log line before the item's own verdict and the table's
// write-back.
std::string Reason(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find_first_of("\r\n", start);
    if (end == std::string::npos) end = log.size();
    if (end > start) lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = lines.size(); i-- > 0;)
    if (i + 1 < lines.size() && lines[i].rfind("LUN table", 0) != 0) return lines[i];
  return lines.empty() ? "" : lines.back();
}

void Layouts() {
  std::printf("Disk partition item on a %u MiB emulated drive (L0 8000 MB FAT32, L1 1000 MB, L2 2000 MB exFAT or a 300 MB ISO)\n",
              kDriveMb);
  std::printf("%-5s %-8s %10s %10s %8s %12s %14s  %s\n", "type", "result", "item s", "layout ms", "images",
              "vendor cmds", "sectors writ.", "note");
  for (uint32_t type = 0; type <= 6; ++type) {
    Bench b;
    const std::string iso = b.scratch + "cd.iso";
    SparseFile(iso, 300ull << 20);
    const SettingsRecord s = LayoutSettings(type, iso);
    // The layout alone: zone information as the drive gives it, the descriptor built in memory.
    PartitionZoneInfo zones;
    zones.zoneCount = 1;
    zones.sectorLimit = kDriveMb * 2048;
    zones.zoneUnit[0] = b.Controller().Description().zoneUnit;
    zones.zoneDivisor[0] = b.Controller().Description().zoneDivisor;
    ParamBlock block;
    std::memcpy(block.bytes.data(), b.Controller().ParamBlockBytes().data(), block.bytes.size());
    const auto t0 = Clock::now();
    constexpr int kBuilds = 5;
    for (int i = 0; i < kBuilds; ++i) {
      ParamBlock copy = block;
      BuildPartitionDescriptor(zones, s, copy, copy.Word(62), nullptr);
    }
    const double buildMs = Seconds(t0, Clock::now()) * 1000 / kBuilds;
    b.Controller().SetTraceCapacity(1u << 18);   // the whole item, not the default ring
    const std::size_t rowsBefore = b.ui.Rows(0).size();
    const auto t1 = Clock::now();
    const Bench::Outcome o = b.Run(s);
    const double item = Seconds(t1, Clock::now());
    // One volume image is built per formatted LUN; the layout itself builds none.
    int images = 0;
    const auto rows = b.ui.Rows(0);
    for (std::size_t i = rowsBefore; i < rows.size(); ++i) images += rows[i].command == "Formating...";
    uint64_t commands = 0, written = 0;
    for (const auto& e : b.Controller().Trace()) {
      if (!e.Vendor()) continue;
      ++commands;
      if (e.SubOp() == 0xAC && e.cdb[14] == 1) written += vendor::GetBe16(&e.cdb[7]);
    }
    std::printf("%-5u %-8s %10.3f %10.3f %8d %12llu %14llu  %s\n", type, o.result == 0 ? "pass" : "fail", item,
                buildMs, images, static_cast<unsigned long long>(commands), static_cast<unsigned long long>(written),
                o.result == 0 ? "" : Reason(o.log).c_str());
  }
}

// What the item asked of the drive, from the controller's trace.
struct DriveWork {
  uint64_t commands = 0, writes = 0, reads = 0, sectorsWritten = 0, sectorsRead = 0;
};

DriveWork WorkOf(const std::vector<sim::TraceEntry>& trace) {
  DriveWork w;
  for (const auto& e : trace) {
    ++w.commands;
    if (!e.Vendor() || e.SubOp() != 0xAC) continue;
    const uint32_t count = vendor::GetBe16(&e.cdb[7]);
    if (e.cdb[14] == 1) {
      ++w.writes;
      w.sectorsWritten += count;
    } else {
      ++w.reads;
      w.sectorsRead += count;
    }
  }
  return w;
}

// The emulator's own cost of the item's commands: the same commands, with buffers of the same
// lengths, sent again to the drive through the simulated transport, in this process.
double ReplaySeconds(Bench& b, const std::vector<sim::TraceEntry>& trace) {
  sim::SimTransport t(b.station.Bus().Target(b.station.At(0).id), "replay");
  std::vector<uint8_t> buffer;
  const auto t0 = Clock::now();
  for (const auto& e : trace) {
    buffer.assign(e.length, 0);
    device::Cdb cdb{};
    std::memcpy(cdb.data(), e.cdb.data(), std::min(cdb.size(), e.cdb.size()));
    auto cmd = device::MakeCommand(cdb, buffer, e.dir);
    cmd.cdbLength = static_cast<uint8_t>(e.Vendor() ? 16 : cmd.cdbLength);
    (void)t.Execute(cmd);
  }
  return Seconds(t0, Clock::now());
}

// Our side of the comparison, as its own process.
int FormatChild(const std::string& fs) {
  Bench b;
  SettingsRecord s = ItemsRecord({kItemFormat});
  s.fatFormat = fs == "fat32" ? 1 : fs == "exfat" ? 2 : 3;
  s.capTotalMin = 0;
  s.capTotalMax = 100000;
  if (fs == "ntfs") b.NtfsThroughImage();
  // A drive on the line comes with a volume: the timed run formats over the first run's.
  if (b.Run(s).result < 0 && fs != "ntfs") return 1;
  b.Controller().SetTraceCapacity(1u << 20);   // every command of the item
  b.Controller().ClearTrace();
  double item = 0;
  b.formatterSeconds = 0;
  const Bench::Outcome o = b.Run(s, &item);
  const auto trace = b.Controller().Trace();
  const DriveWork w = WorkOf(trace);
  const double replay = ReplaySeconds(b, trace);
  std::printf("item %.6f formatter %.6f emulated %.6f commands %llu writes %llu reads %llu written %llu read %llu\n", item, b.formatterSeconds, replay,
              static_cast<unsigned long long>(w.commands), static_cast<unsigned long long>(w.writes),
              static_cast<unsigned long long>(w.reads), static_cast<unsigned long long>(w.sectorsWritten),
              static_cast<unsigned long long>(w.sectorsRead));
  // On NTFS the run's last row wants a host mount; the item itself decides here.
  const bool ok = fs == "ntfs" ? o.log.find("FormatSucceed") != std::string::npos : o.result == 0;
  if (!ok) std::fprintf(stderr, "%s\n", o.log.c_str());
  return ok ? 0 : 1;
}

// A number our side printed after its name ("item 0.0123 ...").
double Printed(const std::string& out, const char* name) {
  const char* at = std::strstr(out.c_str(), (std::string(name) + " ").c_str());
  double v = 0;
  if (!at || std::sscanf(at + std::strlen(name), " %lf", &v) != 1) {
    std::fprintf(stderr, "our side printed no %s: %s\n", name, out.c_str());
    std::exit(1);
  }
  return v;
}

uint64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

void Peers(const std::string& self, int rounds) {
  struct Peer {
    const char* fs;
    std::string tool;
    std::vector<std::string> args;
  };
  const std::string dir = MakeTempDir("kestrum-format-peer");
  const std::string image = dir + "peer.img";
  const std::vector<Peer> peers{
      {"fat32", FindTool("mkfs.fat"), {"-F", "32"}},
      {"exfat", FindTool("mkfs.exfat"), {}},
      {"ntfs", FindTool("mkntfs"), {"-Q", "-F"}},
  };
  std::printf("\nFormat item on a fresh %u MiB emulated drive (timed inside our process, after the station's set-up)\n"
              "against the system formatter on a %u MiB sparse file (its whole process); %s; files in %s\n",
              kDriveMb, kDriveMb, paired::LoadLine().c_str(), dir.c_str());
  std::printf("(the drive holds the volume of an untimed first format; the station's pause before each volume open,\n"
              " %u ms by default, is 0 here: a drive's time to come ready is no work of the item's)\n",
              I2CWorkerEnv{}.readyRetryDelayMs);
  for (const Peer& p : peers) {
    if (p.tool.empty()) {
      std::printf("%-6s (peer not installed)\n", p.fs);
      continue;
    }
    std::vector<double> item, peer, ratio, setup, whole, emulated, formatter, net, netRatio;
    std::string work;
    for (int r = -1; r < rounds; ++r) {   // round -1 warms the caches and is not counted
      std::vector<std::string> argv{p.tool};
      argv.insert(argv.end(), p.args.begin(), p.args.end());
      argv.push_back(image);
      paired::Usage a, b;
      // The order changes every round, so that neither side always meets the other's leavings.
      if (r % 2 == 0) a = paired::RunMeasured({self, "--format-child", p.fs});
      SparseFile(image, uint64_t{kDriveMb} << 20);
      b = paired::RunMeasured(argv);
      // What the formatter wrote: the image's pages it filled (tmpfs keeps holes as holes).
      const double written = static_cast<double>(AllocatedBytes(image));
      if (r % 2 != 0) a = paired::RunMeasured({self, "--format-child", p.fs});
      if (r < 0) continue;
      const double t = Printed(a.out, "item"), e = Printed(a.out, "emulated"), f = Printed(a.out, "formatter");
      item.push_back(t);
      peer.push_back(b.wall);
      ratio.push_back(t / b.wall);
      setup.push_back(a.wall - t);
      whole.push_back(a.wall / b.wall);
      emulated.push_back(e);
      formatter.push_back(f);
      net.push_back(std::max(0.0, t - e - f));
      netRatio.push_back(net.back() / b.wall);
      if (work.empty() && f > 0) {
        char line[400];
        std::snprintf(line, sizeof line,
                      "         a real drive would see mkntfs's own writes (as the peer's, %.1f MB) and %.0f commands of the item",
                      written / 1e6, Printed(a.out, "commands"));
        work = line;
      } else if (work.empty()) {
        const double ourWritten = Printed(a.out, "written") * 512;
        char line[400];
        std::snprintf(line, sizeof line,
                      "         a real drive would see: %.0f commands (%.0f writes, %.0f reads), %.1f MB written and %.1f MB"
                      " read back;\n         the peer wrote %.1f MB: written ours / peer %.2f",
                      Printed(a.out, "commands"), Printed(a.out, "writes"), Printed(a.out, "reads"), ourWritten / 1e6,
                      Printed(a.out, "read") * 512 / 1e6, written / 1e6, written > 0 ? ourWritten / written : 0.0);
        work = line;
      }
    }
    const auto o = paired::SpreadOf(item), t = paired::SpreadOf(peer), q = paired::SpreadOf(ratio);
    const auto st = paired::SpreadOf(setup), w = paired::SpreadOf(whole);
    const auto em = paired::SpreadOf(emulated), nt = paired::SpreadOf(net), nq = paired::SpreadOf(netRatio);
    const auto fm = paired::SpreadOf(formatter);
    const std::string name = std::filesystem::path(p.tool).filename().string() +
                             (p.args.empty() ? "" : " " + p.args.front() + (p.args.size() > 1 ? " " + p.args[1] : ""));
    std::printf("  %-6s Format item %.4f s [%.4f .. %.4f]   %-16s %.4f s [%.4f .. %.4f]   item / peer %.2f (rounds %.2f .. %.2f)\n",
                p.fs, o.median, o.low, o.high, name.c_str(), t.median, t.low, t.high, q.median, q.low, q.high);
    std::printf("         side by side: the emulator's own cost (the item's commands replayed to the emulated drive)"
                " %.4f s [%.4f .. %.4f];\n", em.median, em.low, em.high);
    if (fm.high > 0)
      std::printf("         mkntfs as the item runs it (the peer's own tool, on the volume node) %.4f s [%.4f .. %.4f];\n",
                  fm.median, fm.low, fm.high);
    std::printf("         the item net of %s %.4f s [%.4f .. %.4f], net / peer %.2f (rounds %.2f .. %.2f)\n",
                fm.high > 0 ? "them" : "it", nt.median, nt.low, nt.high, nq.median, nq.low, nq.high);
    std::printf("%s\n", work.c_str());
    std::printf("         apart: the station's set-up and tear-down %.4f s [%.4f .. %.4f]; our whole process / peer %.2f"
                " (rounds %.2f .. %.2f)\n",
                st.median, st.low, st.high, w.median, w.low, w.high);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrum::testing

int main(int argc, char** argv) {
  using namespace kestrum::testing;
  if (argc >= 3 && std::string(argv[1]) == "--format-child") return FormatChild(argv[2]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Both sides' files in the benchmark's scratch on tmpfs (the children inherit it), and the
  // peers' messages in one language.
  ::setenv("LC_ALL", "C", 1);
  const int rounds = argc >= 2 ? std::max(5, std::atoi(argv[1])) : 5;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  Layouts();
  Peers(self, rounds);
  return 0;
}
