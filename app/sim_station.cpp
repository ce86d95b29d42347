/*
 * Lays out a simulated USB tree and describes its drives first, then plugs and formats them on
 * request. The constructor fills ports_ and drives_ to the same length, so one index names a drive
 * and its port. The setters edit only the descriptions, which PlugAll reads when it plugs a drive,
 * attaches its emulated controller and writes its first volume.
 */
#include "app/sim_station.h"

#include <cstdio>
#include <thread>

#include "platform/text.h"

#include "device/storage.h"
#include "fs/format/own_formatter.h"
#include "sim/controller/emulated_controller.h"
#include "worker/protocol/vendor.h"

namespace kestrum {

SimStation::SimStation(const std::string& folder, int drives) : bus_(std::make_unique<sim::SimBus>(folder)) {
  if (drives < 0) drives = 0;
  if (drives > 48) drives = 48;
  // Rounds up to whole hubs: 5 drives give (5 + 3) / 4 = 2, the second hub with one port in use.
  // With no drives there is no hub, but the controller still gets one port.
  const int hubs = (drives + 3) / 4;
  sim::HubId root = bus_->AddController(0x1100, hubs > 0 ? hubs : 1);
  for (int h = 0; h < hubs; ++h) {
    sim::HubId hub = bus_->AddHub(root, h + 1, 4, "HUB" + std::to_string(h + 1));
    for (int p = 1; p <= 4 && static_cast<int>(ports_.size()) < drives; ++p) ports_.emplace_back(hub, p);
  }
  static const sim::ControllerModel kModels[] = {sim::ControllerModel::Vell, sim::ControllerModel::VellS,
                                                 sim::ControllerModel::Tarn, sim::ControllerModel::Wisp,
                                                 sim::ControllerModel::VellAB};
  static const uint32_t kSizesMb[] = {4096, 8192, 16384, 32768};
  for (int i = 0; i < drives; ++i) {
    sim::DriveDescription d;
    // Five models against four sizes: a pairing of model and size comes back only after 20 drives.
    d.model = kModels[i % 5];
    // 2048 sectors of 512 bytes make one MB, so 4096 MB becomes 8388608 sectors; the largest size
    // here still fits 32 bits.
    d.capacitySectors = kSizesMb[i % 4] * 2048u;
    char serial[32];
    std::snprintf(serial, sizeof serial, "KST%09d", 1000 + i);
    d.serial = serial;
    drives_.push_back(d);
  }
}

namespace {

// The context is a VendorChannel pointer carried as an integer. Only a channel result of exactly 1
// counts as success; anything else becomes 0.
int VendorRead(uintptr_t ctx, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<VendorChannel*>(ctx)->VendorReadSectors(lba, count, std::span<uint8_t>(buffer, bytes)) == 1;
}
int VendorWrite(uintptr_t ctx, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<VendorChannel*>(ctx)->VendorWriteSectors(lba, count, std::span<const uint8_t>(buffer, bytes)) == 1;
}

// Drives leave the factory with a volume: formatted FAT32 through the controller's own sector
// commands, as the station's formatter writes one.
void FormatDrive(sim::SimBus& bus, sim::DriveId id, uint32_t sectors, int index) {
  // A drive without a storage key is left unformatted, with no message.
  auto keys = bus.Keys(id);
  if (keys.empty()) return;
  // The nodes may follow the plug by a while (as on real hubs): the open waits for them.
  auto transport = device::OpenStorageKey(bus.Roots(), keys[0], bus.Opener());
  if (!transport) {
    std::fprintf(stderr, "kestrum: simulated drive %d could not be opened to format it\n", index + 1);
    return;
  }
  // io holds just the address of channel, and channel refers to the transport, so both must stay
  // in scope until FormatRawDevice returns.
  VendorChannel channel(*transport);
  SectorAccess io{reinterpret_cast<uintptr_t>(&channel), VendorRead, VendorWrite};
  std::u16string label = u"DEMO" + Utf8ToUtf16(std::to_string(index + 1));
  FormatRawDevice(io, u"FAT32", label, sectors, 0, 1, 1);
}

}  // namespace

void SimStation::SetMediaModel(uint32_t commandUs, uint32_t bandwidthMBps) {
  for (auto& d : drives_) {
    d.faults.commandUs = commandUs;
    d.faults.bandwidthMBps = bandwidthMBps;
  }
}

void SimStation::SetDriveSizeMb(uint32_t sizeMb) {
  if (sizeMb == 0) return;
  for (auto& d : drives_) d.capacitySectors = sizeMb * 2048u;
}

// Plugs one drive after another, then formats the new ones in parallel and blocks until the last
// is done.
void SimStation::PlugAll() {
  std::vector<std::pair<sim::DriveId, std::size_t>> fresh;
  for (std::size_t i = plugged_.size(); i < drives_.size(); ++i) {
    auto [hub, port] = ports_[i];
    sim::DriveId id = bus_->Plug(hub, port, sim::DriveSpecFor(drives_[i]));
    // A negative id is a failed plug: the drive is neither formatted nor counted, and the others
    // go on.
    if (id < 0) continue;
    // Has to come before the formatting, which reaches the drive through the controller's vendor
    // commands.
    sim::AttachController(*bus_->Target(id), drives_[i]);
    fresh.emplace_back(id, i);
    plugged_.push_back(id);
  }
  // Drives of a media model take their time: all are formatted at once, as drives on their own
  // ports would be.
  std::vector<std::thread> formats;
  formats.reserve(fresh.size());
  for (auto [id, i] : fresh)
    formats.emplace_back([this, id, i] { FormatDrive(*bus_, id, drives_[i].capacitySectors, static_cast<int>(i)); });
  // The threads use bus_ and drives_ through this, so they must end before the caller can change
  // or destroy the station. Leaving a joinable std::thread to its destructor would also terminate
  // the program.
  for (auto& t : formats) t.join();
}

}  // namespace kestrum
