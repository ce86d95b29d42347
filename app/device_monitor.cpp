/*
 * Brings device changes from udev to the port manager across two threads. The source's thread
 * publishes events through a hub, the forwarder posts each one to the window, and
 * DeviceChangeHandler acts on them on the window's thread. When the kernel drops events, the
 * source publishes a full list instead, and the handler works out the difference from the disk
 * table. In factory-driver mode an event is merely the cue to compare libusb name lists.
 */
#include "app/device_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "ports/disk_table.h"
#include "ports/port_manager.h"

namespace kestrum {

// The handler captures the window, not this, and copies the event into a shared payload because
// the message outlives the callback. A kind that is neither arrival nor removal is sent as a
// resync.
DeviceEventForwarder::DeviceEventForwarder(device::DeviceEventSource& source, HWND window)
    : source_(source) {
  subscription_ = source_.Subscribe([window](const device::DeviceEvent& e) {
    WPARAM kind = e.kind == device::DeviceEventKind::Arrival  ? DBT_DEVICEARRIVAL
                  : e.kind == device::DeviceEventKind::Removal ? DBT_DEVICEREMOVECOMPLETE
                                                               : kDeviceResync;
    PostMessage(window, WM_DEVICECHANGE, kind, 0, std::make_shared<device::DeviceEvent>(e));
  });
}

// The source is held by reference and must outlive this object.
DeviceEventForwarder::~DeviceEventForwarder() { source_.Unsubscribe(subscription_); }

void DeviceChangeHandler::OnDeviceChange(WPARAM event, const device::DeviceEvent& data,
                                         CPortManager* pm, bool factoryDriver) {
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE && event != kDeviceResync) return;
  // The event's content does not matter here, so a usb event serves as well as a scsi one. The
  // rescan also runs without a port manager, which keeps the list of known names current.
  if (factoryDriver) {
    RescanLibusbDevices(pm);
    return;
  }
  if (event == kDeviceResync) {
    if (pm) Resync(data.present, pm);
    return;
  }
  // The udev source publishes usb devices too; outside factory-driver mode they stop here.
  if (!pm || data.subsystem != "scsi" || data.key.empty()) return;
  if (event == DBT_DEVICEARRIVAL)
    pm->OnDiskArrival(data.key);
  else
    pm->OnDiskRemoval(data.key);
}

// With A and B in the table and B and C present, A is reported as removed, then C as arrived, and
// B is left alone.
void DeviceChangeHandler::Resync(const std::vector<std::string>& present, CPortManager* pm) {
  // The disk table matches paths without regard to case.
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // tolower is undefined for negative values, hence the casts for bytes above 127.
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  // A copy, so the removals and arrivals reported below cannot disturb the loops over it.
  const std::vector<DiskRecord> records = pm->DiskRecords();
  // Removals first: a drive swapped in the same port between two scans finds its port's row
  // already being freed, not held by the drive that left.
  for (const DiskRecord& r : records) {
    // A row already on its way out is skipped, so its removal is not reported a second time.
    if (r.removalClaimed || r.state == kDiskRemoving) continue;
    const bool there = std::any_of(present.begin(), present.end(), [&](const std::string& k) { return same(r.path, k); });
    if (!there) pm->OnDiskRemoval(r.path);
  }
  for (const std::string& key : present) {
    const bool known = std::any_of(records.begin(), records.end(), [&](const DiskRecord& r) { return same(r.path, key); });
    if (!known) pm->OnDiskArrival(key);
  }
}

void DeviceChangeHandler::ScanLibusbDevices(CPortManager* pm) {
  if (!lister_) return;
  for (const std::string& name : lister_()) {
    // The name is remembered even when there is no manager to tell, so a later rescan does not
    // take it for a new device.
    libusbDeviceNames_.push_back(name);
    if (pm && !name.empty()) pm->DiskArrived(name);
  }
}

// With a and b known and b and c listed, c is added and reported first, then a is reported as
// removed and forgotten. The names are compared exactly.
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
      // erase returns the next element, so the iterator advances by itself only in the other
      // branch.
      it = libusbDeviceNames_.erase(it);
    } else {
      ++it;
    }
  }
}

// Both the manager and its engine learn the mode before any disk changes hands. Switching on
// empties the disk table and then reports the libusb devices; switching off restarts the manager.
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

// Takes over the udev context, the monitor and the wake descriptor, and releases them in its
// destructor.
class UdevEventSource : public device::DeviceEventSource {
 public:
  UdevEventSource(udev* u, udev_monitor* mon, int wake) : udev_(u), mon_(mon), wake_(wake) {
    // Started in the constructor's body, when the hub and the handles Run uses are all in place.
    thread_ = std::thread([this] { Run(); });
  }
  ~UdevEventSource() override {
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // The thread also ends when the descriptor closes below.
    }
    // Run uses the monitor and the wake descriptor, so the thread must have ended before they are
    // released.
    thread_.join();
    ::close(wake_);
    udev_monitor_unref(mon_);
    udev_unref(udev_);
  }
  uint64_t Subscribe(Handler handler) override { return hub_.Subscribe(std::move(handler)); }
  void Unsubscribe(uint64_t id) override { hub_.Unsubscribe(id); }

 private:
  // Waits on the wake descriptor alone: true when the source is being destroyed.
  bool Pause(int ms) {
    // A timeout gives 0 and an interrupted wait -1; both count as not woken.
    pollfd wake = {wake_, POLLIN, 0};
    return ::poll(&wake, 1, ms) > 0;
  }

  // A fresh list of the SCSI devices there now, published as a resync.
  void Rescan() {
    device::DeviceEvent e;
    e.kind = device::DeviceEventKind::Resync;
    udev_enumerate* en = udev_enumerate_new(udev_);
    if (!en) return;
    udev_enumerate_add_match_subsystem(en, "scsi");
    udev_enumerate_add_match_property(en, "DEVTYPE", "scsi_device");
    if (udev_enumerate_scan_devices(en) >= 0) {
      for (udev_list_entry* item = udev_enumerate_get_list_entry(en); item; item = udev_list_entry_get_next(item)) {
        const char* path = udev_list_entry_get_name(item);
        char real[PATH_MAX];
        // Resolved the same way as the keys in Run, so both kinds of event name a device by the
        // same path; if that fails, the listed path is used.
        if (path) e.present.push_back(::realpath(path, real) ? real : path);
      }
    }
    udev_enumerate_unref(en);
    hub_.Publish(e);
  }

  void Run() {
    // The poll below has no timeout, so the wake descriptor is what gets an idle thread to end.
    pollfd fds[2] = {{udev_monitor_get_fd(mon_), POLLIN, 0}, {wake_, POLLIN, 0}};
    int failures = 0;
    for (;;) {
      // The pause leaves out the monitor's socket, which could otherwise end the wait at once
      // while its error lasts.
      if (const int wait = PollBackoffMs(failures); wait > 0 && Pause(wait)) return;
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[0].revents & (POLLERR | POLLNVAL))) {
        // ENOBUFS shows as POLLERR on the socket: events are lost, so take stock afresh.
        if (n >= 0 && (fds[0].revents & POLLERR)) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fds[0].fd, SOL_SOCKET, SO_ERROR, &err, &len);
          // Reading SO_ERROR also clears it, so the next poll can wait again. Lost events are not
          // counted as a failure and bring no pause.
          if (err == ENOBUFS) {
            Rescan();
            continue;
          }
        }
        ++failures;
        continue;
      }
      failures = 0;
      // Checked before the monitor is read, so a shutdown does not wait for queued events to be
      // handled.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // A null device has several causes; clearing errno first makes sure that an ENOBUFS seen
      // afterwards comes from this call.
      errno = 0;
      udev_device* dev = udev_monitor_receive_device(mon_);
      if (!dev) {
        if (errno == ENOBUFS) Rescan();
        continue;
      }
      // These strings belong to dev, so the event takes copies before the unref below. Actions
      // other than add and remove, such as change, are passed over.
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

// One failure gives 100 ms, two 200, six 3200; the seventh would give 6400 and is cut to 5000. The
// loop stops once past the limit, so a long run of failures cannot overflow.
int PollBackoffMs(int failures) {
  if (failures <= 0) return 0;
  int ms = 100;
  for (int i = 1; i < failures && ms < 5000; ++i) ms *= 2;
  return std::min(ms, 5000);
}

std::unique_ptr<device::DeviceEventSource> MakeUdevEventSource() {
  udev* u = udev_new();
  if (!u) return nullptr;
  // The "udev" stream carries events after the udev daemon has processed them, unlike the "kernel"
  // one.
  udev_monitor* mon = udev_monitor_new_from_netlink(u, "udev");
  if (!mon) {
    udev_unref(u);
    return nullptr;
  }
  // Room for the bursts of a full station plugged at once; without the privilege to raise it
  // past the system's limit the kernel keeps its own cap, and overflows are rescanned.
  udev_monitor_set_receive_buffer_size(mon, 8 * 1024 * 1024);
  // The filters have to be in place before receiving is enabled. The scsi units serve mass-storage
  // mode; the usb devices give factory-driver mode its cue to rescan.
  udev_monitor_filter_add_match_subsystem_devtype(mon, "scsi", "scsi_device");
  udev_monitor_filter_add_match_subsystem_devtype(mon, "usb", "usb_device");
  int wake = ::eventfd(0, EFD_CLOEXEC);
  // Until the source is made, each way out must release what was acquired so far.
  if (wake < 0 || udev_monitor_enable_receiving(mon) < 0) {
    if (wake >= 0) ::close(wake);
    udev_monitor_unref(mon);
    udev_unref(u);
    return nullptr;
  }
  return std::make_unique<UdevEventSource>(u, mon, wake);
}

}  // namespace kestrum
