// Device-change monitoring: arrivals and removals from an event source (the udev monitor on a real
// station, the simulated bus in the demo and the tests) reach the main window's thread as
// WM_DEVICECHANGE, where they go to the port manager. In factory-driver mode every notification
// rescans the libusb device list instead, and the difference becomes arrivals and removals keyed
// by the libusb device name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/events.h"
#include "platform/msg.h"

namespace kestrum {

class CPortManager;

constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
// Our own event code: the source lost events and rescanned (the payload lists what is present).
constexpr WPARAM kDeviceResync = 0x80FF;

// Forwards the events of a source to a window: WM_DEVICECHANGE with wParam the event kind and a
// device::DeviceEvent payload. Runs on the source's thread; posting never blocks it.
class DeviceEventForwarder {
 public:
  DeviceEventForwarder(device::DeviceEventSource& source, HWND window);
  ~DeviceEventForwarder();
  DeviceEventForwarder(const DeviceEventForwarder&) = delete;
  DeviceEventForwarder& operator=(const DeviceEventForwarder&) = delete;

 private:
  device::DeviceEventSource& source_;
  uint64_t subscription_ = 0;
};

// The window side, on the window's thread only.
class DeviceChangeHandler {
 public:
  using LibusbLister = std::function<std::vector<std::string>()>;
  explicit DeviceChangeHandler(LibusbLister lister) : lister_(std::move(lister)) {}

  // WM_DEVICECHANGE. Only storage units ("scsi") are handed on in mass-storage mode; a unit that
  // is not unit 0 or whose controller is unknown is dropped by the attach task. A resync
  // reports the table's paths that are no longer present as removals, then the present units the
  // disk table lacks as arrivals (in factory-driver mode it rescans libusb, as every event does).
  void OnDeviceChange(WPARAM event, const device::DeviceEvent& data, CPortManager* pm,
                      bool factoryDriver);
  // Every present libusb device reported as an arrival (the names are appended as seen).
  void ScanLibusbDevices(CPortManager* pm);
  // The current libusb list compared with the known names.
  void RescanLibusbDevices(CPortManager* pm);
  // The factory-driver check box changed.
  void OnFactoryDriver(bool on, CPortManager* pm);

  const std::vector<std::string>& KnownLibusbNames() const { return libusbDeviceNames_; }

 private:
  void Resync(const std::vector<std::string>& present, CPortManager* pm);
  LibusbLister lister_;
  std::vector<std::string> libusbDeviceNames_;
};

// The udev monitor of a real station: storage units (subsystem scsi, scsi_device) and USB
// devices, published from a thread of its own. Null when udev cannot be reached. Its socket gets
// a large receive buffer (a 48-drive station plugs many at once); when the kernel still drops
// events (ENOBUFS) it rescans and publishes a resync; persistent poll errors are backed off.
std::unique_ptr<device::DeviceEventSource> MakeUdevEventSource();

// Time to wait before the next poll after `failures` poll errors in a row: 0 for none, then
// 100 ms doubling up to 5 s.
int PollBackoffMs(int failures);

}  // namespace kestrum
