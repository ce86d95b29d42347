// The port manager's view of a simulated bus for station tests that run real workers without the
// window: its storage devices and their probe, and a bounded wait for what the workers report.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/storage.h"
#include "ports/port_device.h"
#include "sim/bus.h"

namespace kestrum::testing {

class SimDevices : public PortDeviceAccess {
 public:
  explicit SimDevices(sim::SimBus& bus) : bus_(bus) {}
  std::vector<std::string> ListStorageDevices() override {
    std::vector<std::string> keys;
    for (const auto& d : device::ListUsbStorageDevices(bus_.Roots())) keys.push_back(d.key);
    return keys;
  }
  bool ProbeOpen(const std::string& path, bool) override {
    const auto d = device::ReadStorageDevice(bus_.Roots(), path);
    return d && device::OpenStorageDevice(*d, bus_.Opener()) != nullptr;
  }

 private:
  sim::SimBus& bus_;
};

// A bound for a loaded machine, not a timing.
template <typename F>
bool WaitUntil(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestrum::testing
