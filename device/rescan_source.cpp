/*
 * Scans sysfs on a thread of its own and publishes a Resync through the hub when the units or USB
 * names differ from the last scan. Once the thread has started, it alone touches last_. mu_ guards
 * only stop_.
 */
#include "device/rescan_source.h"

#include <sys/stat.h>

#include <filesystem>

#include "device/storage.h"

namespace kestrum::device {

bool UdevDaemonRunning(const std::string& runDir) {
  struct stat st {};
  return ::stat((runDir + "/control").c_str(), &st) == 0;
}

SysfsRescanSource::SysfsRescanSource(SystemRoots roots, std::chrono::milliseconds period)
    : roots_(std::move(roots)), period_(period), last_(Scan()) {
  thread_ = std::thread([this] { Run(); });
}

SysfsRescanSource::~SysfsRescanSource() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

SysfsRescanSource::Seen SysfsRescanSource::Scan() const {
  Seen seen;
  for (const StorageDevice& d : ListUsbStorageDevices(roots_)) seen.units.insert(d.key);
  std::error_code ec;
  // With ec, a directory that cannot be opened yields no names instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(roots_.sysfs + "/bus/usb/devices", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(':') == std::string::npos) seen.usb.insert(name);  // interfaces carry a ':'
  }
  return seen;
}

void SysfsRescanSource::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, period_, [this] { return stop_; })) return;
    // Released for the scan and the handlers, so the destructor can set stop_ meanwhile; its join
    // still waits for them to finish.
    lock.unlock();
    Seen now = Scan();
    if (!(now == last_)) {
      DeviceEvent e;
      e.kind = DeviceEventKind::Resync;
      e.present.assign(now.units.begin(), now.units.end());
      last_ = std::move(now);
      hub_.Publish(e);
    }
    lock.lock();
  }
}

}  // namespace kestrum::device
