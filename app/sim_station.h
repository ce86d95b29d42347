// The demo's simulated station: a USB controller with hubs of four ports and N emulated drives of
// mixed models and sizes, in a folder of the station folder. Drives are plugged once the window
// listens, so each arrives as a real station would see it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/controller/drive_description.h"

namespace kestrum {

class SimStation {
 public:
  // folder: where the bus keeps its tree and images.
  SimStation(const std::string& folder, int drives);
  sim::SimBus& Bus() { return *bus_; }
  // Before PlugAll: every drive answers with this cost per command and data bandwidth (the
  // latency model), and has this size instead of the mixed demo sizes (0 keeps them).
  void SetMediaModel(uint32_t commandUs, uint32_t bandwidthMBps);
  void SetDriveSizeMb(uint32_t sizeMb);
  // Plugs the drives (their arrivals go through the bus's event source).
  void PlugAll();
  int PluggedCount() const { return static_cast<int>(plugged_.size()); }

 private:
  std::unique_ptr<sim::SimBus> bus_;
  std::vector<std::pair<sim::HubId, int>> ports_;
  std::vector<sim::DriveDescription> drives_;
  std::vector<sim::DriveId> plugged_;
};

}  // namespace kestrum
