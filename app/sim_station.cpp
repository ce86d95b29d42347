#include "app/sim_station.h"

#include <cstdio>

#include "sim/controller/emulated_controller.h"

namespace kestrum {

SimStation::SimStation(const std::string& folder, int drives) : bus_(std::make_unique<sim::SimBus>(folder)) {
  if (drives < 0) drives = 0;
  if (drives > 48) drives = 48;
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
    d.model = kModels[i % 5];
    d.capacitySectors = kSizesMb[i % 4] * 2048u;
    char serial[32];
    std::snprintf(serial, sizeof serial, "KST%09d", 1000 + i);
    d.serial = serial;
    drives_.push_back(d);
  }
}

void SimStation::PlugAll() {
  for (std::size_t i = plugged_.size(); i < drives_.size(); ++i) {
    auto [hub, port] = ports_[i];
    sim::DriveId id = bus_->Plug(hub, port, sim::DriveSpecFor(drives_[i]));
    if (id < 0) continue;
    sim::AttachController(*bus_->Target(id), drives_[i]);
    plugged_.push_back(id);
  }
}

}  // namespace kestrum
