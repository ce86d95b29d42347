// Drive images against dd: create, write and verify of a 1 GiB LUN on an emulated drive without
// delay, side by side with dd bs=64k moving the same bytes between files of the same file system
// (tmpfs), interleaved round after round. Our side runs inside this process (the worker over the
// simulated bus), the peer is a process: the figures are printed apart, each with its MB/s.
//
// Then the same three steps on 48 drives at once against one drive alone, every command taking
// the emulator's latency and bandwidth, as with real drives: the wall-time ratio shows whether
// anything serialises the workers.
//
//   image_bench [--rounds=N] [--mb=M]     (N at least 5, default 11; M the LUN size, default 1024)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/fs_paired/paired.h"
#include "sim_station.h"
#include "worker/image_request.h"

namespace kestrum::testing {
namespace {

using paired::Result;

double Timed(const std::function<bool()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!work()) {
    std::fprintf(stderr, "a step failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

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

void PrintSide(const char* name, const std::vector<double>& s, double bytes, bool inProcess) {
  const double median = Result::MedianOf(s);
  std::printf("  %-11s %-30s median %8.4f s   min %8.4f   max %8.4f   spread %5.1f%%   %7.0f MB/s\n",
              inProcess ? "in-process" : "process", name, median, *std::min_element(s.begin(), s.end()),
              *std::max_element(s.begin(), s.end()),
              100 * (*std::max_element(s.begin(), s.end()) - *std::min_element(s.begin(), s.end())) / median,
              bytes / 1e6 / median);
}

void AgainstDd(int rounds, uint32_t mb) {
  ItemStation station;
  RowRecorder ui;
  const uint64_t sectors = uint64_t{mb} * 2048;
  for (int i = 0; i < 2; ++i) {
    sim::DriveDescription d = SmallDrive();
    d.capacitySectors = static_cast<uint32_t>(sectors);
    station.Plug(d, false);
  }
  station.UseSettings(ItemsRecord({}));
  sim::Medium& source = *station.Bus().Target(station.At(0).id)->GetMedium();
  sim::Medium& target = *station.Bus().Target(station.At(1).id)->GetMedium();
  FillDrive(source, sectors);
  const std::string image = station.Folder() + "ours.img";
  const std::string ddImage = station.Folder() + "dd.img";
  const CreateImageRequest request = Whole(image);
  auto reader = OpenWorker(station, ui, 0);
  auto writer = OpenWorker(station, ui, 1);
  const paired::Command ddCreate{{"dd", "if=" + source.Path(), "of=" + ddImage, "bs=64k", "conv=fsync", "status=none"}, ""};
  const paired::Command ddWrite{
      {"dd", "if=" + ddImage, "of=" + target.Path(), "bs=64k", "conv=notrunc", "status=none"}, ""};
  const paired::Command cmpVerify{{"cmp", "--ignore-initial=4:0", "-n", std::to_string(sectors * 512), image, target.Path()}, ""};
  std::vector<double> oc, ow, ov, dc, dw, dv;
  for (int r = 0; r < rounds + 1; ++r) {   // round 0 warms the caches and is not counted
    std::filesystem::remove(image);
    const double a = Timed([&] { return reader->CreateImage(&request) == 0; });
    std::filesystem::remove(ddImage);
    const double b = paired::Seconds([&] { paired::Run(ddCreate); });
    const double c = Timed([&] { return writer->WriteAndVerifyImage(image, static_cast<uint32_t>(sectors), false, false) == 0; });
    const double d = paired::Seconds([&] { paired::Run(ddWrite); });
    const double e = Timed([&] { return writer->VerifyImage(image, static_cast<uint32_t>(sectors)) == 0; });
    const double f = paired::Seconds([&] { paired::Run(cmpVerify); });
    if (r == 0) continue;
    oc.push_back(a), dc.push_back(b), ow.push_back(c), dw.push_back(d), ov.push_back(e), dv.push_back(f);
  }
  const double bytes = static_cast<double>(sectors) * 512;
  std::printf("%u MiB LUN, zero-latency drive, files on tmpfs (%d rounds, interleaved A B A B)\n", mb, rounds);
  std::printf("  our side runs in this process; dd and cmp are processes: the figures stand apart\n");
  PrintSide("create image (drive -> file)", oc, bytes, true);
  PrintSide("dd bs=64k conv=fsync (file->file)", dc, bytes, false);
  PrintSide("write image (file -> drive)", ow, bytes, true);
  PrintSide("dd bs=64k conv=notrunc", dw, bytes, false);
  PrintSide("verify image (file + drive)", ov, bytes, true);
  PrintSide("cmp of the same two files", dv, bytes, false);
  std::printf("  throughput of ours against the peer's (medians, in-process against process):"
              " create %.2f, write %.2f, verify %.2f (goal: at least 0.8)\n",
              Result::MedianOf(dc) / Result::MedianOf(oc), Result::MedianOf(dw) / Result::MedianOf(ow),
              Result::MedianOf(dv) / Result::MedianOf(ov));
  std::filesystem::remove(image);
  std::filesystem::remove(ddImage);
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
  const int rounds = kestrum::paired::Rounds(argc, argv);
  uint32_t mb = 1024;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--mb=", 5) == 0) mb = static_cast<uint32_t>(std::max(16, std::atoi(argv[i] + 5)));
  // Every file of both sides on one tmpfs.
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  kestrum::testing::AgainstDd(rounds, mb);
  kestrum::testing::FortyEight(rounds);
  return 0;
}
