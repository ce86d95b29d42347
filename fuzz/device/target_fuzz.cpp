// Arbitrary command blocks and data lengths against the generic SCSI model: no read or write
// outside the host's buffer or the medium, and never more bytes reported than the buffer holds.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

#include "sim/target.h"

using namespace kestrum;

namespace {
sim::SimTarget& Target() {
  static std::shared_ptr<sim::SimTarget> target = [] {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kestrum-fuzz-" + std::to_string(::getpid()) + ".img")).string();
    auto medium = sim::Medium::Create(path, 64);
    ::unlink(path.c_str());
    return std::make_shared<sim::SimTarget>(medium, sim::GenericScsiModel::Identity{});
  }();
  return *target;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 18) return 0;
  device::Cdb cdb{};
  for (std::size_t i = 0; i < 16; ++i) cdb[i] = data[i];
  const std::size_t len = (std::size_t{data[16]} << 4) % 70000;
  const auto dir = static_cast<device::DataDirection>(data[17] % 3);
  std::vector<uint8_t> buf(len);
  for (std::size_t i = 18; i < size && i - 18 < len; ++i) buf[i - 18] = data[i];
  const auto r = Target().Execute(cdb, 16, len ? dir : device::DataDirection::None, buf);
  if (r.carried && r.reply.bytesMoved > len) std::abort();
  return 0;
}
