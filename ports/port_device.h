// What the port manager needs of the device side, kept to a small seam: the storage devices
// present at start, the probe that proves a device can be opened, and the preferred slot of a
// drive under the port-locking rules. The station wires the real discovery behind it; tests use
// fakes.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

namespace kestrum {

class PortDeviceAccess {
 public:
  virtual ~PortDeviceAccess() = default;
  // Keys of the USB storage devices present now (mass-storage mode), in discovery order.
  virtual std::vector<std::string> ListStorageDevices() = 0;
  // Opens the device once and closes it again: true when it could be opened.
  virtual bool ProbeOpen(const std::string& path, bool useLibusb) = 0;
  // The same, giving up (false) once stop is requested: an access that waits for a device
  // watches it, so a shutdown never waits out that wait.
  virtual bool ProbeOpenCancellable(const std::string& path, bool useLibusb, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    return ProbeOpen(path, useLibusb);
  }
};

// The preferred slot of a drive the rules refuse: it gets no row.
constexpr int kSlotRefused = -3;

// A drive's preferred slot and, for a guest or a refused drive, why the rules gave it no row of
// its own (empty for a drive placed by rule, and where being a guest is the rule).
struct SlotChoice {
  int slot = -1;
  std::string reason;
};

class PortSlotRules {
 public:
  virtual ~PortSlotRules() = default;
  // The drive's preferred slot: -1 none (the lowest free slot is lent), -3 refused.
  // key: the device path in mass-storage mode, the driver key name in factory-driver mode.
  virtual int PreferredSlot(const std::string& key, int slotCount, bool useLibusb) = 0;
  virtual SlotChoice ChooseSlot(const std::string& key, int slotCount, bool useLibusb) {
    return SlotChoice{PreferredSlot(key, slotCount, useLibusb), {}};
  }
};

}  // namespace kestrum
