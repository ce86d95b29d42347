// The event seam: arrivals and removals of storage units and USB devices. The udev monitor and
// the simulated bus both publish through it; the station subscribes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrum::device {

// Resync: events were lost (the source's buffer overflowed); `present` lists the storage keys
// there now, from a fresh scan, so the subscriber can set its view right.
enum class DeviceEventKind : uint8_t { Arrival, Removal, Resync };

struct DeviceEvent {
  DeviceEventKind kind = DeviceEventKind::Arrival;
  std::string subsystem;  // "scsi" for a storage unit, "usb" for a USB device
  std::string key;        // scsi: the storage key (canonical sysfs path); usb: the device's sysfs path
  std::string usbName;    // the USB device's kernel name ("1-3.2")
  std::string node;       // the device node when known ("/dev/sg2")
  std::vector<std::string> present;  // Resync: the storage keys present
};

class DeviceEventSource {
 public:
  using Handler = std::function<void(const DeviceEvent&)>;
  virtual ~DeviceEventSource() = default;
  // Handlers run on the publisher's thread, one event at a time.
  virtual uint64_t Subscribe(Handler handler) = 0;
  // After it returns the handler runs no more (also when called from inside the handler).
  virtual void Unsubscribe(uint64_t id) = 0;
};

// A plain in-process source that delivers what is published to it.
class DeviceEventHub : public DeviceEventSource {
 public:
  uint64_t Subscribe(Handler handler) override;
  void Unsubscribe(uint64_t id) override;
  void Publish(const DeviceEvent& event);

 private:
  std::recursive_mutex dispatch_;  // held while handlers run, so Unsubscribe waits for them
  std::vector<std::pair<uint64_t, Handler>> handlers_;
  uint64_t next_ = 1;
};

}  // namespace kestrum::device
