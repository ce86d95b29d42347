// What the vendor layer costs over a zero-latency emulated drive: sector throughput through the
// 0xAC commands at the volume engine's and the image items' chunk sizes, and whole sequences.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/controller/emulated_controller.h"
#include "worker/protocol/param_block.h"
#include "worker/protocol/vendor.h"

namespace {

using namespace kestrum;

// The order of the members matters: the transport is built on the drive's target and the channel
// on the transport, and destruction in reverse takes the channel first and the drive last.
struct Bench {
  Bench() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrum-vbench-XXXXXX").string();
    // mkdtemp writes the final name into tmpl itself. The slash is added because file names are
    // appended to folder as plain text.
    folder = std::string(mkdtemp(tmpl.data())) + "/";
    sim::DriveDescription d;
    d.model = sim::ControllerModel::Tarn;   // no code file needed
    d.capacitySectors = 1u << 20;            // 512 MiB, sparse
    drive = *sim::MakeSimDrive(d, folder + "drive.img");
    transport = std::make_unique<sim::SimTransport>(drive.target, "bench", 1u << 20);
    channel = std::make_unique<VendorChannel>(*transport, 0);
  }
  ~Bench() { std::filesystem::remove_all(folder); }
  std::string folder;
  sim::SimDrive drive;
  std::unique_ptr<sim::SimTransport> transport;
  std::unique_ptr<VendorChannel> channel;
};

void SectorRead(benchmark::State& state) {
  Bench b;
  const auto count = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buf(count * 512);
  uint32_t lba = 0;
  for (auto _ : state) {
    if (!b.channel->VendorReadSectors(lba, count, buf)) state.SkipWithError("read failed");
    // Wraps at 524288, half the drive's sectors. The counts used all divide that evenly, so no
    // read crosses the halfway mark: at 2048 sectors, the 256th step returns to 0.
    lba = (lba + count) % (1u << 19);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * 512);
}
BENCHMARK(SectorRead)->Arg(1)->Arg(128)->Arg(2048);

void SectorWrite(benchmark::State& state) {
  Bench b;
  const auto count = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buf(count * 512, 0xA5);
  uint32_t lba = 0;
  for (auto _ : state) {
    if (!b.channel->VendorWriteSectors(lba, count, buf)) state.SkipWithError("write failed");
    // The same wrap keeps the writes within the first 256 MiB, so a long run overwrites sectors
    // instead of running off the drive.
    lba = (lba + count) % (1u << 19);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * 512);
}
BENCHMARK(SectorWrite)->Arg(1)->Arg(128)->Arg(2048);

// One iteration is one whole string update, with 0 as success. Building the drive stays outside
// the timed loop.
void StringWriterSequence(benchmark::State& state) {
  Bench b;
  for (auto _ : state)
    if (ModifyUsbStrings(*b.channel, "Vendor", "Product") != 0) state.SkipWithError("failed");
}
BENCHMARK(StringWriterSequence);

}  // namespace

BENCHMARK_MAIN();
