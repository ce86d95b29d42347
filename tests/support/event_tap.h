// A device event source between the simulated bus and the station, for the tests where a drive
// pushed into a port is heard before the pulled one's removal.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/events.h"

namespace kestrum::testing {

// Passes the bus's events on, noting when each storage unit's arrival went out; while holding,
// removals wait until Release.
class EventTap final : public device::DeviceEventSource {
 public:
  explicit EventTap(device::DeviceEventSource& inner) : inner_(inner) {
    id_ = inner_.Subscribe([this](const device::DeviceEvent& e) { Pass(e); });
  }
  ~EventTap() override { inner_.Unsubscribe(id_); }
  uint64_t Subscribe(Handler handler) override { return hub_.Subscribe(std::move(handler)); }
  void Unsubscribe(uint64_t id) override { hub_.Unsubscribe(id); }

  void HoldRemovals() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::vector<device::DeviceEvent> held;
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      held.swap(held_);
    }
    for (const device::DeviceEvent& e : held) hub_.Publish(e);
  }
  bool ArrivalSeen(const std::string& key, std::chrono::steady_clock::time_point* at) {
    std::lock_guard lock(mu_);
    auto it = arrivals_.find(key);
    if (it == arrivals_.end()) return false;
    *at = it->second;
    return true;
  }

 private:
  void Pass(const device::DeviceEvent& e) {
    {
      std::lock_guard lock(mu_);
      if (e.kind == device::DeviceEventKind::Removal && holding_) {
        held_.push_back(e);
        return;
      }
      if (e.kind == device::DeviceEventKind::Arrival && e.subsystem == "scsi")
        arrivals_[e.key] = std::chrono::steady_clock::now();
    }
    hub_.Publish(e);
  }

  device::DeviceEventSource& inner_;
  uint64_t id_ = 0;
  device::DeviceEventHub hub_;
  std::mutex mu_;
  bool holding_ = false;
  std::vector<device::DeviceEvent> held_;
  std::map<std::string, std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace kestrum::testing
