// The fallback for a station where no device events can come (udevd is not running, so the
// kernel's events are never passed on): the sysfs tree is read again at a fixed period, and each
// change of the storage units or USB devices present is published as a resync listing the units
// there, which the station answers as it answers lost events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "device/events.h"
#include "device/sysfs.h"

namespace kestrum::device {

// True when udevd runs: it keeps its control socket in runDir while it does.
bool UdevDaemonRunning(const std::string& runDir = "/run/udev");

class SysfsRescanSource final : public DeviceEventSource {
 public:
  // The first scan is the baseline (the station's start-up scan reports what is there); the
  // thread then rescans every period.
  SysfsRescanSource(SystemRoots roots, std::chrono::milliseconds period);
  ~SysfsRescanSource() override;
  SysfsRescanSource(const SysfsRescanSource&) = delete;
  SysfsRescanSource& operator=(const SysfsRescanSource&) = delete;

  uint64_t Subscribe(Handler handler) override { return hub_.Subscribe(std::move(handler)); }
  void Unsubscribe(uint64_t id) override { hub_.Unsubscribe(id); }

 private:
  struct Seen {
    std::set<std::string> units;  // storage keys
    std::set<std::string> usb;    // USB device kernel names
    bool operator==(const Seen&) const = default;
  };
  Seen Scan() const;
  void Run();

  const SystemRoots roots_;
  const std::chrono::milliseconds period_;
  DeviceEventHub hub_;
  Seen last_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kestrum::device
