// Drive images against dd: create, write and verify of a 1 GiB LUN on an emulated drive without
// delay, side by side with dd bs=64k moving the same bytes between files of the same file system
// (tmpfs), interleaved round after round. Each side is a process: ours is this program started
// again for one step (a station, one drive whose flash is the prepared file, a worker, the step).
// The station's set-up in that process (starting a bus, plugging and identifying the drive) is
// work dd has no part in: the step is timed inside the process and set against dd's whole
// process, and the set-up is printed apart, with the whole process's ratio beside it. Create is
// set against dd writing the .img layout (its data behind 4 bytes) and against dd's bare copy;
// write reads the same .img on both sides (dd skips its 4-byte header); verify is set against
// cmp of the same two files, the plain tool for that job.
//
// Then the same three steps on 48 drives at once against one drive alone, every command taking
// the emulator's latency and bandwidth, as with real drives: the wall-time ratio shows whether
// anything serialises the workers.
//
//   image_bench [--rounds=N] [--mb=M]     (N at least 5, default 21; M the LUN size, default 1024)
//   image_bench --side=create|write|verify FLASH IMAGE    (one step of our side)
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/fs_paired/paired.h"
#include "bench/fs_paired/process_usage.h"
#include "sim_station.h"
#include "worker/items/image_request.h"

namespace kestrum::testing {
namespace {

using paired::Result;


CreateImageRequest Whole(const std::string& path) {
  CreateImageRequest r{};
  r.size = CreateImageRequest::kBytes;
  r.rangeMode = CreateImageRequest::kWholeLun;
  const std::u16string p = Utf8ToUtf16(path);
  std::copy(p.begin(), p.end(), r.imagePath);
  return r;
}

std::unique_ptr<CI2CObject> OpenWorker(ItemStation& station, RowRecorder& ui, int i) {
  auto w = station.Worker(i, ui.Window());
  if (w->Open() != 1) {
    std::fprintf(stderr, "drive %d does not open\n", i);
    std::exit(1);
  }
  return w;
}

void FillDrive(sim::Medium& m, uint64_t sectors) {
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t s = 0; s < sectors; s += chunk.size() / 512) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&chunk[i], &x, 8);
    }
    if (!m.Write(s, chunk)) std::exit(1);
  }
}


// One step of our side as a process of its own: a station with one drive whose flash is the
// given file (moved into the bus's place for the drive and back, untimed work of a few syscalls),
// a worker over it, and the step. Exits 0 when the step passed.
int Side(const std::string& step, const std::string& flash, const std::string& image) {
  struct stat st {};
  if (::stat(flash.c_str(), &st) != 0) {
    std::fprintf(stderr, "image_bench: the flash file %s: %s\n", flash.c_str(), std::strerror(errno));
    return 2;
  }
  ItemStation station;
  RowRecorder ui;
  const std::string place = station.Folder() + "bus/images/drive1-lun0.img";
  if (::rename(flash.c_str(), place.c_str()) != 0) {
    const int e = errno;
    std::fprintf(stderr, "image_bench: the flash file %s cannot be moved into the station at %s: %s%s\n", flash.c_str(),
                 place.c_str(), std::strerror(e),
                 e == EXDEV ? " (it must lie on the file system of $TMPDIR, where the station's folder is made)" : "");
    return 2;
  }
  struct Back {
    std::string from, to;
    ~Back() { ::rename(from.c_str(), to.c_str()); }
  } back{place, flash};
  sim::DriveDescription d = SmallDrive();
  d.capacitySectors = static_cast<uint32_t>(st.st_size / 512);
  station.Plug(d, false);
  station.UseSettings(ItemsRecord({}));
  auto w = OpenWorker(station, ui, 0);
  const auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpu0 = cpu();
  const auto t0 = std::chrono::steady_clock::now();
  int32_t r = -1;
  if (step == "create") {
    const CreateImageRequest request = Whole(image);
    r = w->CreateImage(&request);
  } else if (step == "write") {
    r = w->WriteAndVerifyImage(image, d.capacitySectors, false, false);
  } else if (step == "verify") {
    r = w->VerifyImage(image, d.capacitySectors);
  } else {
    std::fprintf(stderr, "image_bench: unknown step %s (create, write or verify)\n", step.c_str());
    return 2;
  }
  std::printf("step %.6f cpu %.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
              cpu() - cpu0);
  return r == 0 ? 0 : 1;
}

// One comparison: our step against the peer's process, round after round (ours first in one
// round, the peer first in the next), each run prepared afresh before its clock starts.
struct Pair {
  std::string title, ours, peer, ratioName, goal;
  std::function<void()> prepareOurs, preparePeer;
  std::vector<std::string> oursArgv, peerArgv;
};

void Compare(const Pair& p, int rounds, double bytes) {
  std::vector<double> step, process, peer, ratio, whole, setup, stepCpu, peerCpu, cpuRatio;
  const std::string load0 = paired::LoadLine();
  for (int r = -1; r < rounds; ++r) {   // round -1 warms the caches and is not counted
    // The side that goes first meets the page cache as the other left it (pages the kernel aged
    // out since are brought back by the first writer): the order changes every round.
    paired::Usage a, b;
    const auto ours = [&] {
      if (p.prepareOurs) p.prepareOurs();
      a = paired::RunMeasured(p.oursArgv);
    };
    const auto peerRun = [&] {
      if (p.preparePeer) p.preparePeer();
      b = paired::RunMeasured(p.peerArgv);
    };
    if (r % 2 == 0) {
      ours();
      peerRun();
    } else {
      peerRun();
      ours();
    }
    if (r < 0) continue;
    double s = 0, c = 0;
    if (!std::strstr(a.out.c_str(), "step ") ||
        std::sscanf(std::strstr(a.out.c_str(), "step "), "step %lf cpu %lf", &s, &c) != 2) {
      std::fprintf(stderr, "our side printed no step time: %s\n", a.out.c_str());
      std::exit(1);
    }
    step.push_back(s);
    process.push_back(a.wall);
    peer.push_back(b.wall);
    setup.push_back(a.wall - s);
    ratio.push_back(s / b.wall);
    whole.push_back(a.wall / b.wall);
    stepCpu.push_back(c);
    peerCpu.push_back(b.Cpu());
    if (b.Cpu() > 0) cpuRatio.push_back(c / b.Cpu());
  }
  const auto line = [&](const char* name, const std::vector<double>& v) {
    const auto x = paired::SpreadOf(v);
    std::printf("  %-40s median %8.4f s   min %8.4f   max %8.4f   spread %5.1f%%   %5.0f MB/s\n", name, x.median, x.low,
                x.high, x.Percent(), bytes / 1e6 / x.median);
  };
  std::printf("%s (%d rounds, interleaved, the order alternating; %s at the start, %s at the end)\n", p.title.c_str(), rounds, load0.c_str(),
              paired::LoadLine().c_str());
  line(("ours: " + p.ours + ", the step").c_str(), step);
  line(("peer: " + p.peer + ", its process").c_str(), peer);
  const auto r = paired::SpreadOf(ratio), w = paired::SpreadOf(whole), st = paired::SpreadOf(setup);
  std::printf("  ratio %-42s %6.2f   (rounds %.2f .. %.2f; goal %s)\n", (p.ratioName + " (our step / peer)").c_str(),
              r.median, r.low, r.high, p.goal.c_str());
  const auto oc = paired::SpreadOf(stepCpu), pc = paired::SpreadOf(peerCpu), cr = paired::SpreadOf(cpuRatio);
  std::printf("  CPU (user + system): our step %.4f s [%.4f .. %.4f], peer %.4f s [%.4f .. %.4f]; ours / peer %.2f"
              " (rounds %.2f .. %.2f)\n",
              oc.median, oc.low, oc.high, pc.median, pc.low, pc.high, cr.median, cr.low, cr.high);
  std::printf("  apart: our whole process %.4f s, of which the station's set-up and tear-down %.4f s [%.4f .. %.4f];\n"
              "         whole process / peer %.2f (rounds %.2f .. %.2f)\n",
              paired::SpreadOf(process).median, st.median, st.low, st.high, w.median, w.low, w.high);
}

void AgainstDd(const std::string& self, int rounds, uint32_t mb) {
  const paired::WorkDir dir("kestrum-image-bench");
  const uint64_t sectors = uint64_t{mb} * 2048;
  const std::string source = dir.File("source.flash"), target = dir.File("target.flash");
  const std::string image = dir.File("ours.img"), ddImage = dir.File("dd.img");
  {
    auto m = sim::Medium::Create(source, sectors);
    auto t = sim::Medium::Create(target, sectors);
    if (!m || !t) std::exit(1);
    FillDrive(*m, sectors);
  }
  // Our image exists before the write and verify rounds. Both sides then read that one file:
  // two files of the same bytes can read at speeds a fifth apart on tmpfs, by where their pages
  // happen to lie, which once made our side look twice as slow as dd reading a file of its own.
  paired::Run({{self, "--side=create", source, image}, ""});
  paired::Run({{"dd", "if=" + source, "of=" + ddImage, "bs=64k", "status=none"}, ""});
  const double bytes = static_cast<double>(sectors) * 512;
  const auto removeImage = [&] { std::filesystem::remove(image); };
  const auto removeDdImage = [&] { std::filesystem::remove(ddImage); };
  std::printf("%u MiB LUN, zero-latency emulated drive, every file on one tmpfs; each side a process\n", mb);
  // An .img is its 4-byte header and the sectors behind it. Ours reads each block into the middle
  // of a page and writes the file from there, no copy between: neither kernel copy then lands a
  // few bytes past its source's place in a page, which some processors copy many times slower;
  // dd writing behind 4 bytes (left zero) makes each of its page copies do so. dd's bare copy of
  // the flash, a file without the header, is the goal's measure.
  Compare({"create image: drive -> .img, against dd bs=64k conv=fsync writing the same layout (behind 4 bytes)",
           "create (fsync, rename)", "dd bs=64k seek=4 bytes conv=fsync", "create", "<= 1.05", removeImage,
           removeDdImage, {self, "--side=create", source, image},
           {"dd", "if=" + source, "of=" + ddImage, "bs=64k", "oflag=seek_bytes", "seek=4", "conv=fsync", "status=none"}},
          rounds, bytes);
  Compare({"create image: drive -> .img, against dd's bare copy of the flash (no header)", "create (fsync, rename)",
           "dd bs=64k conv=fsync", "create against the bare copy", "<= 1.05", removeImage, removeDdImage,
           {self, "--side=create", source, image},
           {"dd", "if=" + source, "of=" + ddImage, "bs=64k", "conv=fsync", "status=none"}},
          rounds, bytes);
  Compare({"write image: .img -> drive, against dd bs=64k of the same file past its header", "write",
           "dd bs=64k skip=4 bytes conv=notrunc", "write", "<= 1.05", nullptr, nullptr,
           {self, "--side=write", target, image},
           {"dd", "if=" + image, "iflag=skip_bytes", "skip=4", "of=" + target, "bs=64k", "conv=notrunc", "status=none"}},
          rounds, bytes);
  Compare({"verify image: .img against the drive, against cmp of the same two files", "verify", "cmp", "verify", "<= 1",
           nullptr, nullptr, {self, "--side=verify", target, image},
           {"cmp", "--ignore-initial=4:0", "-n", std::to_string(sectors * 512), image, target}},
          rounds, bytes);
}

// Create, write back and verify on n drives at once, each on its own thread.
double ManyDrives(ItemStation& station, RowRecorder& ui, int n) {
  std::vector<std::unique_ptr<CI2CObject>> workers;
  for (int i = 0; i < n; ++i) workers.push_back(OpenWorker(station, ui, i));
  const uint32_t sectors = station.At(0).controller->Lun0Sectors();
  std::atomic<int> failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      const std::string image = station.Folder() + "many" + std::to_string(i) + ".img";
      const CreateImageRequest r = Whole(image);
      if (workers[i]->CreateImage(&r) != 0 || workers[i]->WriteAndVerifyImage(image, sectors, false, true) != 0)
        ++failed;
      std::filesystem::remove(image);
    });
  for (auto& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "%d drives failed\n", failed.load());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void FortyEight(int rounds) {
  constexpr int kDrives = 48;
  constexpr uint32_t kMb = 16;
  ItemStation station;
  RowRecorder ui;
  for (int i = 0; i < kDrives; ++i) {
    sim::DriveDescription d = SmallDrive();
    d.capacitySectors = kMb * 2048;
    d.faults.commandUs = 250;      // a USB 2 drive's command cost
    d.faults.bandwidthMBps = 30;   // and its media speed
    station.Plug(d, false);
  }
  station.UseSettings(ItemsRecord({}));
  std::vector<double> one, all;
  ManyDrives(station, ui, 1);
  for (int r = 0; r < rounds; ++r) {
    one.push_back(ManyDrives(station, ui, 1));
    all.push_back(ManyDrives(station, ui, kDrives));
  }
  std::printf("create + write + verify of a %u MiB LUN, 250 us a command and 30 MiB/s (%d rounds, interleaved)\n",
              kMb, rounds);
  paired::PrintInProcess("one drive", one, kMb * 1048576.0 * 3);
  paired::PrintInProcess("48 drives at once", all, kMb * 1048576.0 * 3 * kDrives);
  std::vector<double> ratio;
  for (std::size_t i = 0; i < one.size(); ++i) ratio.push_back(all[i] / one[i]);
  std::printf("  wall time of 48 against one (both in-process): %.2f   (rounds %.2f .. %.2f; goal under 1.5)\n",
              Result::MedianOf(ratio), *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()));
}

}  // namespace
}  // namespace kestrum::testing

int main(int argc, char** argv) {
  if (argc == 4 && std::strncmp(argv[1], "--side=", 7) == 0)
    return kestrum::testing::Side(argv[1] + 7, argv[2], argv[3]);
  // One 1 GiB copy on tmpfs varies by a fifth from run to run here (where its pages happen to
  // lie): 21 rounds put the median within a few per cent.
  const int rounds = kestrum::paired::Rounds(argc, argv, 21);
  uint32_t mb = 1024;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--mb=", 5) == 0) mb = static_cast<uint32_t>(std::max(16, std::atoi(argv[i] + 5)));
  // Every file of both sides on one tmpfs, the benchmark's scratch: the stations of our side make
  // their folders there too.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  kestrum::testing::AgainstDd(self, rounds, mb);
  kestrum::testing::FortyEight(std::min(rounds, 11));   // latency-bound, steady
  return 0;
}
