// The own formatter beside mkfs.fat and mkfs.exfat on the same sparse files (64 GiB and 256 GiB):
// both sides are processes on a fresh sparse file of the same size (ours is kestrum-img format,
// which flushes its writes before it ends, as mkfs does), run interleaved. Printed: medians and
// spread, the time ratio, and the bytes each side left allocated in the file.
//
// A process that does nothing (true) runs in the same rounds: the time any process needs to start
// and end here. The ratio net of it is printed apart, beside the plain ratio: where the peer's
// whole run is little more than a process start, it tells what the formatting itself costs.
//
// Building the image in this process, without any writing, is printed apart.
//
//   fs_format_bench [--rounds=N]
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench/fs_paired/paired.h"
#include "fs/format/disk_image.h"

namespace {

using namespace kestrum::paired;

double Allocated(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_blocks) * 512.0 : 0.0;
}

std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = Rounds(argc, argv);
  WorkDir dir("kestrum-format-bench");
  const std::string tool = KESTRUM_IMG_PATH;
  const std::string mkfsFat = FindTool("mkfs.fat"), mkfsExFat = FindTool("mkfs.exfat");
  if (mkfsFat.empty() || mkfsExFat.empty()) {
    std::fprintf(stderr, "mkfs.fat and mkfs.exfat are needed\n");
    return 1;
  }
  const std::string own = dir.File("own.img"), peer = dir.File("peer.img");
  const std::string trueTool = FindTool("true");
  for (int gib : {64, 256}) {
    const std::string size = std::to_string(gib) + "G";
    auto sparse = [size](const std::string& path) {
      return [size, path] { Sh("rm -f " + Q(path) + " && truncate -s " + size + " " + Q(path)); };
    };
    for (const bool exfat : {false, true}) {
      const char* fs = exfat ? "exFAT" : "FAT32";
      Command ours{{tool, own, "format", "-t", exfat ? "exfat" : "fat32", "-L", "KESTRUM"}, ""};
      Command theirs = exfat ? Command{{mkfsExFat, "-L", "KESTRUM", peer}, ""}
                             : Command{{mkfsFat, "-F", "32", "-n", "KESTRUM", peer}, ""};
      auto res = Interleave(std::string(fs) + " format of a " + size + " sparse file",
                            {{"kestrum-img format", sparse(own), ours},
                             {exfat ? "mkfs.exfat" : "mkfs.fat -F 32", sparse(peer), theirs},
                             {"true (a process start)", nullptr, {{trueTool}, ""}}},
                            rounds);
      PrintRatio(std::string(fs) + " " + size + " kestrum-img / mkfs", res[0], res[1], exfat ? "<= 0.6" : "<= 1");
      std::vector<double> net;
      for (std::size_t r = 0; r < res[0].seconds.size() && r < res[1].seconds.size(); ++r)
        if (res[1].seconds[r] > res[2].seconds[r])
          net.push_back((res[0].seconds[r] - res[2].seconds[r]) / (res[1].seconds[r] - res[2].seconds[r]));
      if (!net.empty())
        std::printf("  apart: net of a process start, kestrum-img / mkfs %.2f (rounds %.2f .. %.2f)\n",
                    Result::MedianOf(net), *std::min_element(net.begin(), net.end()),
                    *std::max_element(net.begin(), net.end()));
      std::printf("  bytes left allocated: kestrum-img %.0f, mkfs %.0f (%.3fx)\n", Allocated(own), Allocated(peer),
                  Allocated(peer) > 0 ? Allocated(own) / Allocated(peer) : 0.0);
    }
  }
  std::printf("\nBuilding the image in this process, nothing written (not compared with the processes above):\n");
  for (const auto& [gib, request, name] :
       std::vector<std::tuple<uint64_t, kestrum::FormatFsRequest, const char*>>{
           {64, kestrum::FormatFsRequest::kFat32, "FAT32 64 GiB"},
           {2048, kestrum::FormatFsRequest::kFat32, "FAT32 2 TiB"},
           {64, kestrum::FormatFsRequest::kExFat, "exFAT 64 GiB"},
           {2048, kestrum::FormatFsRequest::kExFat, "exFAT 2 TiB"}}) {
    const auto sectors = static_cast<uint32_t>(std::min<uint64_t>(gib << 21, 0xFFFFFFFFu));
    std::vector<double> seconds;
    kestrum::CDiskImage image;
    for (int r = 0; r < rounds; ++r)
      seconds.push_back(Seconds([&] { image.Build(sectors, kestrum::ImageLayoutMode::kMbr32, u"KESTRUM", request, 0); }));
    PrintInProcess(std::string("build ") + name, seconds);
    std::printf("    held %.0f bytes for an image of %.0f bytes\n", double(image.HeldSectors()) * 512,
                double(image.ImageSectors()) * 512);
  }
  return 0;
}
