#include "app/device_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "ports/port_manager.h"

namespace kestrum {

DeviceEventForwarder::DeviceEventForwarder(device::DeviceEventSource& source, HWND window)
    : source_(source) {
  subscription_ = source_.Subscribe([window](const device::DeviceEvent& e) {
    WPARAM kind = e.kind == device::DeviceEventKind::Arrival ? DBT_DEVICEARRIVAL
                                                             : DBT_DEVICEREMOVECOMPLETE;
    PostMessage(window, WM_DEVICECHANGE, kind, 0, std::make_shared<device::DeviceEvent>(e));
  });
}

DeviceEventForwarder::~DeviceEventForwarder() { source_.Unsubscribe(subscription_); }

void DeviceChangeHandler::OnDeviceChange(WPARAM event, const device::DeviceEvent& data,
                                         CPortManager* pm, bool factoryDriver) {
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
  if (factoryDriver) {
    RescanLibusbDevices(pm);
    return;
  }
  if (!pm || data.subsystem != "scsi" || data.key.empty()) return;
  if (event == DBT_DEVICEARRIVAL)
    pm->OnDiskArrival(data.key);
  else
    pm->OnDiskRemoval(data.key);
}

void DeviceChangeHandler::ScanLibusbDevices(CPortManager* pm) {
  if (!lister_) return;
  for (const std::string& name : lister_()) {
    libusbDeviceNames_.push_back(name);
    if (pm && !name.empty()) pm->DiskArrived(name);
  }
}

void DeviceChangeHandler::RescanLibusbDevices(CPortManager* pm) {
  if (!lister_) return;
  std::vector<std::string> current = lister_();
  for (const std::string& name : current) {
    if (std::find(libusbDeviceNames_.begin(), libusbDeviceNames_.end(), name) == libusbDeviceNames_.end()) {
      libusbDeviceNames_.push_back(name);
      if (pm && !name.empty()) pm->DiskArrived(name);
    }
  }
  for (auto it = libusbDeviceNames_.begin(); it != libusbDeviceNames_.end();) {
    if (std::find(current.begin(), current.end(), *it) == current.end()) {
      if (pm && !it->empty()) pm->DiskRemoved(*it);
      it = libusbDeviceNames_.erase(it);
    } else {
      ++it;
    }
  }
}

void DeviceChangeHandler::OnFactoryDriver(bool on, CPortManager* pm) {
  if (pm) {
    pm->SetFactoryDriver(on ? 1 : 0);
    if (auto engine = pm->Engine()) engine->SetFactoryDriver(on ? 1 : 0);
  }
  if (on) {
    if (pm) pm->RemoveAllDisks();
    ScanLibusbDevices(pm);
  } else if (pm) {
    pm->Restart();
  }
}

namespace {

class UdevEventSource : public device::DeviceEventSource {
 public:
  UdevEventSource(udev* u, udev_monitor* mon, int wake) : udev_(u), mon_(mon), wake_(wake) {
    thread_ = std::thread([this] { Run(); });
  }
  ~UdevEventSource() override {
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // The thread also ends when the descriptor closes below.
    }
    thread_.join();
    ::close(wake_);
    udev_monitor_unref(mon_);
    udev_unref(udev_);
  }
  uint64_t Subscribe(Handler handler) override { return hub_.Subscribe(std::move(handler)); }
  void Unsubscribe(uint64_t id) override { hub_.Unsubscribe(id); }

 private:
  void Run() {
    pollfd fds[2] = {{udev_monitor_get_fd(mon_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      udev_device* dev = udev_monitor_receive_device(mon_);
      if (!dev) continue;
      const char* action = udev_device_get_action(dev);
      const char* subsystem = udev_device_get_subsystem(dev);
      const char* syspath = udev_device_get_syspath(dev);
      if (action && subsystem && syspath &&
          (std::string(action) == "add" || std::string(action) == "remove")) {
        device::DeviceEvent e;
        e.kind = std::string(action) == "add" ? device::DeviceEventKind::Arrival
                                              : device::DeviceEventKind::Removal;
        e.subsystem = subsystem;
        // The storage key is the canonical path; a removed device can no longer be resolved,
        // and udev's sys path is already canonical for it.
        char real[PATH_MAX];
        e.key = ::realpath(syspath, real) ? real : syspath;
        if (const char* name = udev_device_get_sysname(dev)) e.usbName = name;
        if (const char* node = udev_device_get_devnode(dev)) e.node = node;
        hub_.Publish(e);
      }
      udev_device_unref(dev);
    }
  }

  udev* udev_;
  udev_monitor* mon_;
  int wake_;
  device::DeviceEventHub hub_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<device::DeviceEventSource> MakeUdevEventSource() {
  udev* u = udev_new();
  if (!u) return nullptr;
  udev_monitor* mon = udev_monitor_new_from_netlink(u, "udev");
  if (!mon) {
    udev_unref(u);
    return nullptr;
  }
  udev_monitor_filter_add_match_subsystem_devtype(mon, "scsi", "scsi_device");
  udev_monitor_filter_add_match_subsystem_devtype(mon, "usb", "usb_device");
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0 || udev_monitor_enable_receiving(mon) < 0) {
    if (wake >= 0) ::close(wake);
    udev_monitor_unref(mon);
    udev_unref(u);
    return nullptr;
  }
  return std::make_unique<UdevEventSource>(u, mon, wake);
}

}  // namespace kestrum
