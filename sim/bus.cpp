/*
 * Drives are plugged into, bound on and pulled from a simulated USB bus here, with the sysfs tree,
 * the node table and the event stream kept in step. Plug and AttachDriver lead to BindStorage,
 * Unplug and DetachDriver to UnbindStorage; these change the state under lock_ and collect events,
 * which are published once lock_ is released. Opening a node looks up its target in nodes_, while
 * a USB name leads to a claim handle that calls back into the bus. Where both locks are needed,
 * the Life lock is taken before lock_. Late nodes are written by a Deferred thread whose jobs take
 * lock_ themselves.
 */
#include "sim/bus.h"

#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <filesystem>

#include "device/storage.h"
#include "device/sysfs.h"
#include "sim/bulk_pipe.h"

namespace kestrum::sim {

namespace fs = std::filesystem;

class SimBus::BusOpener : public device::NodeOpener {
 public:
  explicit BusOpener(SimBus& bus) : bus_(bus) {}
  std::unique_ptr<device::Transport> Open(const std::string& node, std::string* error) override {
    // Plain USB names such as "1-4" or "001/003", and usbfs paths such as "/dev/bus/usb/001/003",
    // are tried as bulk-only drives first. A name that matches none still falls through to the
    // node table, which supplies the error text.
    if (node.find("/dev/") == std::string::npos || node.find("/bus/usb/") != std::string::npos) {
      if (auto bot = bus_.OpenBulkOnly(node)) return bot;
    }
    // Taken only after the bulk-only attempt: claiming enters the bus through the Life lock, and
    // holding lock_ across it would reverse the lock order.
    std::lock_guard guard(bus_.lock_);
    auto it = bus_.nodes_.find(node);
    std::shared_ptr<SimTarget> target = it == bus_.nodes_.end() ? nullptr : it->second.target.lock();
    if (!target || !target->Present()) {
      if (error) *error = node + ": no such device";
      return nullptr;
    }
    // The transport shares the binding's flag, so UnbindStorage can mark it dead without knowing
    // who has the node open.
    return std::make_unique<SimTransport>(target, node, 1u << 20, it->second.bound);
  }

 private:
  SimBus& bus_;
};

class SimBus::BusLister : public device::UsbDeviceLister {
 public:
  explicit BusLister(const SimBus& bus) : bus_(bus) {}
  std::vector<std::string> List() override {
    std::lock_guard guard(bus_.lock_);
    std::vector<std::string> names;
    for (const auto& [id, d] : bus_.drives_) names.push_back(d.libusbName);
    return names;
  }

 private:
  const SimBus& bus_;
};

// Shared by the bus and its claim handles. A handle holds the lock for the whole of a call into
// the bus, so the destructor cannot clear the pointer and go on while such a call runs; later
// calls find null and report -ENODEV.
struct SimBus::Life {
  std::mutex lock;
  SimBus* bus = nullptr;
};

// libusb's view of one drive: the kernel-driver and claim calls go to the bus, the bulk pipes to
// unit 0 while the interface is claimed.
class SimBus::ClaimHandle : public device::UsbClaimHandle {
 public:
  ClaimHandle(std::shared_ptr<Life> life, DriveId id, std::shared_ptr<SimTarget> target)
      : life_(std::move(life)), id_(id), target_(std::move(target)) {}
  std::string KernelDriver(int iface) override {
    if (iface != 0) return {};
    std::lock_guard guard(life_->lock);
    return life_->bus ? life_->bus->DriverOf(id_) : std::string();
  }
  int DetachKernelDriver(int iface) override { return iface == 0 ? Call(&SimBus::DetachDriver) : -ENODATA; }
  int AttachKernelDriver(int iface) override { return iface == 0 ? Call(&SimBus::AttachDriver) : -ENODATA; }
  // The pipe exists only between a successful claim and its release, and its presence is what the
  // bulk calls below test: without it they return -EBUSY. The bus refuses the claim while a kernel
  // driver is bound, so DetachKernelDriver has to come first.
  int ClaimInterface(int iface) override {
    if (iface != 0) return -EINVAL;
    std::lock_guard guard(life_->lock);
    if (!life_->bus) return -ENODEV;
    const int rc = life_->bus->SetClaimed(id_, true);
    if (rc == 0) pipe_ = std::make_unique<SimBulkPipe>(target_);
    return rc;
  }
  int ReleaseInterface(int iface) override {
    if (iface != 0 || !pipe_) return -EINVAL;
    // The pipe goes before the bus is asked, so the handle stops moving data even when the bus is
    // already gone and the release returns -ENODEV.
    pipe_.reset();
    std::lock_guard guard(life_->lock);
    return life_->bus ? life_->bus->SetClaimed(id_, false) : -ENODEV;
  }
  int BulkWrite(uint8_t ep, const uint8_t* data, int length, int timeoutMs) override {
    return pipe_ ? pipe_->BulkWrite(ep, data, length, timeoutMs) : -EBUSY;
  }
  int BulkRead(uint8_t ep, uint8_t* data, int length, int timeoutMs) override {
    return pipe_ ? pipe_->BulkRead(ep, data, length, timeoutMs) : -EBUSY;
  }
  int ClearHalt(uint8_t ep) override { return pipe_ ? pipe_->ClearHalt(ep) : -EBUSY; }
  int MassStorageReset(uint8_t iface) override { return pipe_ ? pipe_->MassStorageReset(iface) : -EBUSY; }

 private:
  int Call(int (SimBus::*call)(DriveId)) {
    std::lock_guard guard(life_->lock);
    return life_->bus ? (life_->bus->*call)(id_) : -ENODEV;
  }
  std::shared_ptr<Life> life_;
  DriveId id_;
  std::shared_ptr<SimTarget> target_;
  std::unique_ptr<SimBulkPipe> pipe_;
};

// Runs jobs at their time on a thread of its own; jobs not yet due when it is destroyed are dropped.
class SimBus::Deferred {
 public:
  Deferred() : thread_([this] { Run(); }) {}
  ~Deferred() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Post(std::chrono::steady_clock::time_point at, std::function<void()> job) {
    {
      std::lock_guard guard(lock_);
      jobs_.emplace(at, std::move(job));
    }
    wake_.notify_all();
  }

 private:
  // Waits for the earliest job, and starts over after every wakeup, because Post may have put an
  // earlier job in front or the destructor may have set stop_.
  void Run() {
    std::unique_lock lock(lock_);
    while (!stop_) {
      if (jobs_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto at = jobs_.begin()->first;
      if (std::chrono::steady_clock::now() < at) {
        wake_.wait_until(lock, at);
        continue;
      }
      auto job = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
      // The job runs without this lock. BindStorage calls Post while it holds the bus lock, and
      // the job takes the bus lock, so keeping both here could deadlock.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  // Ordered by due time, so begin() is the next job; a multimap keeps jobs that share the same
  // time.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  bool stop_ = false;
  // Declared last because the thread starts in the constructor and uses the members above at once.
  std::thread thread_;
};

SimBus::SimBus(std::string folder)
    : folder_(std::move(folder)),
      tree_(folder_),
      opener_(std::make_unique<BusOpener>(*this)),
      lister_(std::make_unique<BusLister>(*this)),
      life_(std::make_shared<Life>()) {
  life_->bus = this;
  fs::create_directories(folder_ + "/images");
}

SimBus::~SimBus() {
  // Joins the worker while the tree and maps it writes to still exist. lock_ must not be held
  // here, since a running job may be waiting for it.
  deferred_.reset();
  {
    std::lock_guard guard(life_->lock);
    life_->bus = nullptr;
  }
  std::lock_guard guard(lock_);
  for (auto& [id, d] : drives_) {
    // Targets are shared and can outlive the bus, and their handlers capture a pointer to it.
    for (auto& u : d.units) u.target->SetUnplugHandler(nullptr);
  }
}

device::NodeOpener& SimBus::Opener() { return *opener_; }
device::UsbDeviceLister& SimBus::Lister() { return *lister_; }

// Slots are numbered from 0x10 in hex, so the first controller is 0000:10:00.0 and the second
// 0000:11:00.0. With usb3 one controller uses two bus numbers, 1 and 2 for the first, and port p
// of one root hub is linked to port p of the other.
HubId SimBus::AddController(uint16_t pciDevice, int ports, bool usb3) {
  std::lock_guard guard(lock_);
  char address[32];
  std::snprintf(address, sizeof address, "0000:%02x:00.0", 0x10 + nextController_++);
  const std::string hc = tree_.AddPciController(address, 0x8086, pciDevice);
  Hub hub;
  hub.ports = ports;
  hub.dir = tree_.AddRootHub(hc, nextBus_++, ports, 480);
  if (usb3) {
    hub.ssDir = tree_.AddRootHub(hc, nextBus_++, ports, 5000);
    for (int p = 1; p <= ports; ++p) tree_.LinkPeers(hub.dir, hub.ssDir, p);
  }
  hubs_[nextHub_] = hub;
  return nextHub_++;
}

bool SimBus::PortFree(const Hub& hub, int port) const {
  // Ports count from 1. Only the presence of an entry in taken matters, not its value.
  return port >= 1 && port <= hub.ports && !hub.taken.count(port);
}

HubId SimBus::AddHub(HubId parent, int port, int ports, const std::string& serial, bool usb3, bool peerLinks) {
  std::lock_guard guard(lock_);
  auto p = hubs_.find(parent);
  if (p == hubs_.end() || !PortFree(p->second, port)) return -1;
  UsbDeviceSpec spec;
  spec.deviceClass = 9;
  spec.ports = ports;
  spec.serial = serial;
  spec.idVendor = 0x05e3;
  spec.idProduct = usb3 ? 0x0626 : 0x0610;
  Hub hub;
  hub.ports = ports;
  hub.dir = tree_.AddUsbDevice(p->second.dir, port, spec);
  // A USB 3 hub below a parent without a SuperSpeed half gets only its USB 2 half, so everything
  // plugged behind it is limited to that as well.
  if (usb3 && !p->second.ssDir.empty()) {
    spec.speedMbps = 5000;
    hub.ssDir = tree_.AddUsbDevice(p->second.ssDir, port, spec);
    if (peerLinks) {
      for (int q = 1; q <= ports; ++q) tree_.LinkPeers(hub.dir, hub.ssDir, q);
    }
  }
  // Drive ids start at 1, so 0 stands for a port occupied by a hub.
  p->second.taken[port] = 0;
  hubs_[nextHub_] = hub;
  return nextHub_++;
}

// Returns -1 for an unknown hub, a port that is taken or out of range, or a spec without units.
// Events are gathered under the lock and published after it, when the folders are written and the
// drive can be found by its id.
DriveId SimBus::Plug(HubId hubId, int port, const DriveSpec& spec) {
  std::vector<device::DeviceEvent> events;
  DriveId id;
  {
    std::lock_guard guard(lock_);
    auto h = hubs_.find(hubId);
    if (h == hubs_.end() || !PortFree(h->second, port) || spec.luns.empty()) return -1;
    id = nextDrive_++;
    Drive drive;
    drive.hub = hubId;
    drive.port = port;
    drive.spec = spec;
    // Both the drive and the hub must offer SuperSpeed. A 5000 Mbps drive on a USB 2 hub goes into
    // the USB 2 directory and is capped at min(5000, 480) = 480; a slower drive keeps its own
    // speed.
    const bool superSpeed = spec.speedMbps >= 5000 && !h->second.ssDir.empty();
    UsbDeviceSpec usb;
    usb.idVendor = spec.idVendor;
    usb.idProduct = spec.idProduct;
    usb.serial = spec.serial;
    usb.speedMbps = superSpeed ? spec.speedMbps : std::min(spec.speedMbps, 480);
    usb.product = spec.identity.product;
    drive.usbDir = tree_.AddUsbDevice(superSpeed ? h->second.ssDir : h->second.dir, port, usb);
    drive.usbName = device::sysfs::BaseName(drive.usbDir);
    drive.libusbName = device::LibusbNameFromUsbKernelName(tree_.Roots(), drive.usbName).value_or("");
    // Interface protocol codes of the mass storage class: 0x62 is UAS, 0x50 bulk-only. They apply
    // with class 8 and subclass 6 (SCSI); other interface classes get 0xFF for both fields.
    const uint8_t protocol = spec.driver == "uas" ? 0x62 : 0x50;
    // A drive held by the factory driver has no kernel driver: its units answer over bulk-only only.
    drive.kernelDriver = spec.driver == "usb-storage" || spec.driver == "uas" ? spec.driver : std::string();
    drive.ifaceDir = tree_.AddInterface(drive.usbDir, 0, spec.interfaceClass, spec.interfaceClass == 8 ? 6 : 0xFF,
                                        spec.interfaceClass == 8 ? protocol : 0xFF, spec.driver);
    events.push_back({device::DeviceEventKind::Arrival, "usb", drive.usbDir, drive.usbName, "", {}});
    const std::string folder = spec.imageFolder.empty() ? folder_ + "/images" : spec.imageFolder;
    for (std::size_t lun = 0; lun < spec.luns.size(); ++lun) {
      const LunSpec& l = spec.luns[lun];
      // The drive id is part of the image name and is not reused within a bus, so plugging the
      // same spec twice gives each drive its own file.
      auto medium = Medium::Create(folder + "/drive" + std::to_string(id) + "-lun" + std::to_string(lun) + ".img",
                                   l.sectors);
      if (!medium) continue;
      GenericScsiModel::Identity identity = spec.identity;
      identity.deviceType = static_cast<uint8_t>(l.type);
      Unit unit;
      unit.type = l.type;
      unit.target = std::make_shared<SimTarget>(medium, identity);
      if (spec.unitAttention || unitAttention_) unit.target->RaiseUnitAttention();
      unit.target->SetTeardown(teardown_);
      // An unplug fault in the middle of a command takes the whole drive off the bus.
      unit.target->SetUnplugHandler([this, id] { Unplug(id); });
      drive.units.push_back(std::move(unit));
    }
    // The drive is not in drives_ yet. A late-node job looks it up there, but it needs lock_,
    // which is held until the drive is stored below.
    if (!drive.kernelDriver.empty()) BindStorage(id, drive, spec.nodeDelay, events);
    h->second.taken[port] = id;
    drives_[id] = std::move(drive);
  }
  Publish(events);
  return id;
}

void SimBus::BindStorage(DriveId id, Drive& drive, std::chrono::milliseconds nodeDelay,
                         std::vector<device::DeviceEvent>& events) {
  // Each binding is a new SCSI host with new nodes, as when the kernel's driver probes again.
  drive.host = nextHost_++;
  const GenericScsiModel::Identity& identity = drive.spec.identity;
  for (std::size_t lun = 0; lun < drive.units.size(); ++lun) {
    Unit& unit = drive.units[lun];
    // A new flag for each binding: transports opened under an earlier one hold the old flag, which
    // stays false after a rebind.
    unit.bound = std::make_shared<std::atomic<bool>>(true);
    ScsiDeviceSpec s;
    s.host = drive.host;
    s.lun = static_cast<int>(lun);
    s.type = unit.type;
    s.vendor = identity.vendor;
    s.model = identity.product;
    s.revision = identity.revision;
    s.sgName = "sg" + std::to_string(nextSg_++);
    // Type 5 becomes an sr device with major 11, everything else an sd disk with major 8 and 16
    // minors per disk. The sd counter starts at 1, so the first disk is sdb with 8:16, and the
    // first CD-ROM is sr0 with 11:0.
    if (unit.type == 5) {
      const int n = nextSr_++;
      s.blockName = "sr" + std::to_string(n);
      s.blockDev = "11:" + std::to_string(n);
    } else {
      const int n = nextSd_++;
      s.blockName = std::string("sd") + static_cast<char>('a' + n % 26) + (n >= 26 ? std::to_string(n / 26) : "");
      s.blockDev = "8:" + std::to_string(16 * n);
    }
    // A positive delay in the drive's spec wins over the bus-wide one; zero in both creates the
    // nodes at once.
    const auto delay = nodeDelay.count() > 0 ? nodeDelay : nodeDelay_;
    s.nodesLater = delay.count() > 0;
    unit.key = device::sysfs::Canonical(tree_.AddScsiDevice(drive.ifaceDir, s));
    unit.node = tree_.Roots().dev + "/" + s.sgName;
    const std::string blockNode = tree_.Roots().dev + "/" + s.blockName;
    if (s.nodesLater) {
      if (!deferred_) deferred_ = std::make_unique<Deferred>();
      // Held weakly so that a waiting job does not keep an unplugged target alive. The host number
      // copied below identifies the binding: a detach sets it to -1 and a rebind takes a new one,
      // say 11 after 10, so a job left from the old binding finds a mismatch and does nothing.
      std::weak_ptr<SimTarget> target = unit.target;
      const int host = drive.host;
      deferred_->Post(std::chrono::steady_clock::now() + delay,
                      [this, id, host, s, key = unit.key, node = unit.node, blockNode, target, bound = unit.bound] {
                        std::lock_guard later(lock_);
                        auto t = target.lock();
                        auto d = drives_.find(id);
                        // Unplugged or unbound before its nodes came: they never do.
                        if (d == drives_.end() || d->second.host != host || !t) return;
                        tree_.AddScsiNodes(key, s);
                        nodes_[node] = Node{t, bound};
                        nodes_[blockNode] = Node{t, bound};
                      });
    } else {
      nodes_[unit.node] = Node{unit.target, unit.bound};
      nodes_[blockNode] = Node{unit.target, unit.bound};
    }
    // The arrival is raised even when the nodes come later; its empty node field tells listeners
    // that there is nothing to open yet.
    events.push_back({device::DeviceEventKind::Arrival, "scsi", unit.key, drive.usbName,
                      s.nodesLater ? std::string() : unit.node, {}});
  }
}

// Needs lock_ held. The key marks a unit as bound: it is copied into the removal event before
// being cleared, and units without one are skipped, so unbinding twice raises no second removal.
void SimBus::UnbindStorage(Drive& drive, std::vector<device::DeviceEvent>& events) {
  for (auto& u : drive.units) {
    if (u.key.empty()) continue;
    events.push_back({device::DeviceEventKind::Removal, "scsi", u.key, drive.usbName, u.node, {}});
    if (u.bound) u.bound->store(false);
    // Removes both the sg and the block node, since each leads to the same target, and drops
    // entries whose target no longer exists on the way.
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      auto t = it->second.target.lock();
      it = !t || t == u.target ? nodes_.erase(it) : std::next(it);
    }
    u.key.clear();
    u.node.clear();
  }
  if (drive.host >= 0) tree_.Remove(drive.ifaceDir + "/host" + std::to_string(drive.host));
  drive.host = -1;
}

bool SimBus::Unplug(DriveId id) {
  std::vector<device::DeviceEvent> events;
  {
    std::lock_guard guard(lock_);
    auto d = drives_.find(id);
    if (d == drives_.end()) return false;
    // Taken out of the map first, so a second Unplug for the same id, such as one from a target's
    // unplug handler, finds nothing and returns false. The targets then stop answering before
    // their nodes and folders disappear. Removals are listed units first and the USB device last,
    // the reverse of the arrivals.
    Drive drive = std::move(d->second);
    drives_.erase(d);
    for (auto& u : drive.units) {
      u.target->Unplug();
      u.target->SetUnplugHandler(nullptr);
    }
    UnbindStorage(drive, events);
    tree_.Remove(drive.usbDir);
    hubs_[drive.hub].taken.erase(drive.port);
    events.push_back({device::DeviceEventKind::Removal, "usb", drive.usbDir, drive.usbName, "", {}});
  }
  Publish(events);
  return true;
}

void SimBus::SetUnplugTeardown(std::chrono::milliseconds teardown) {
  std::lock_guard guard(lock_);
  teardown_ = teardown;
  // Covers the drives already plugged in; Plug hands the stored value to later ones.
  for (auto& [id, d] : drives_) {
    for (auto& u : d.units) u.target->SetTeardown(teardown);
  }
}

void SimBus::Publish(const std::vector<device::DeviceEvent>& events) {
  // Events raised while lost are dropped for good, not queued; clearing the flag does not replay
  // them.
  if (eventsLost_.load()) return;
  for (const auto& e : events) events_.Publish(e);
}

void SimBus::SetEventsLost(bool lost) { eventsLost_.store(lost); }

// Publishes directly to the hub rather than through Publish, so the resync gets out even while
// events are being lost. The keys come from a scan of the sysfs tree, not from drives_.
void SimBus::RaiseOverflow() {
  device::DeviceEvent e;
  e.kind = device::DeviceEventKind::Resync;
  for (const auto& d : device::ListUsbStorageDevices(tree_.Roots())) e.present.push_back(d.key);
  events_.Publish(e);
}

void SimBus::SetNodeDelay(std::chrono::milliseconds delay) {
  std::lock_guard guard(lock_);
  nodeDelay_ = delay;
}

void SimBus::SetUnitAttentionOnPlug(bool on) {
  std::lock_guard guard(lock_);
  unitAttention_ = on;
}

std::shared_ptr<SimTarget> SimBus::Target(DriveId id, int lun) const {
  std::lock_guard guard(lock_);
  auto d = drives_.find(id);
  if (d == drives_.end() || lun < 0 || static_cast<std::size_t>(lun) >= d->second.units.size()) return nullptr;
  return d->second.units[static_cast<std::size_t>(lun)].target;
}

std::vector<std::string> SimBus::Keys(DriveId id) const {
  std::lock_guard guard(lock_);
  std::vector<std::string> keys;
  auto d = drives_.find(id);
  if (d != drives_.end()) {
    // A unit without a bound storage driver contributes an empty string, so positions still match
    // the unit order.
    for (const auto& u : d->second.units) keys.push_back(u.key);
  }
  return keys;
}

std::string SimBus::UsbName(DriveId id) const {
  std::lock_guard guard(lock_);
  auto d = drives_.find(id);
  return d == drives_.end() ? std::string() : d->second.usbName;
}

std::vector<DriveId> SimBus::Drives() const {
  std::lock_guard guard(lock_);
  std::vector<DriveId> ids;
  for (const auto& [id, d] : drives_) ids.push_back(id);
  return ids;
}

std::vector<std::string> SimBus::LibusbNames() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  for (const auto& [id, d] : drives_) names.push_back(d.libusbName);
  return names;
}

std::unique_ptr<device::Transport> SimBus::OpenBulkOnly(const std::string& usbName) {
  std::unique_ptr<ClaimHandle> handle;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, d] : drives_) {
      // Besides the two exact names, a path that ends in the libusb name matches:
      // "/dev/bus/usb/001/003" finds "001/003". The slash in the comparison keeps "/1001/003" from
      // matching it.
      if (d.usbName != usbName && d.libusbName != usbName && !(d.libusbName.size() < usbName.size() &&
                                                                usbName.ends_with("/" + d.libusbName)))
        continue;
      if (d.units.empty() || !d.units[0].target->Present()) return nullptr;
      handle = std::make_unique<ClaimHandle>(life_, id, d.units[0].target);
      break;
    }
  }
  if (!handle) return nullptr;
  // Called with lock_ released, because the handle's methods take the Life lock and then lock_.
  return device::ClaimBulkOnly(std::move(handle), device::BotEndpoints{}, usbName);
}

std::string SimBus::DriverOf(DriveId id) const {
  std::lock_guard guard(lock_);
  auto d = drives_.find(id);
  if (d == drives_.end()) return {};
  // A claim is reported as usbfs, the driver Linux shows for an interface held from user space.
  return d->second.claimed ? "usbfs" : d->second.kernelDriver;
}

int SimBus::DetachDriver(DriveId id) {
  std::vector<device::DeviceEvent> events;
  {
    std::lock_guard guard(lock_);
    auto d = drives_.find(id);
    if (d == drives_.end()) return -ENODEV;
    Drive& drive = d->second;
    if (drive.kernelDriver.empty()) return -ENODATA;
    UnbindStorage(drive, events);
    drive.kernelDriver.clear();
    tree_.SetDriver(drive.ifaceDir, "");
  }
  Publish(events);
  return 0;
}

// Refused with -EBUSY while the interface is claimed or a driver is bound, so a claim must be
// released first. The units come back under a new host number and new node names, and the node
// delay applies again.
int SimBus::AttachDriver(DriveId id) {
  std::vector<device::DeviceEvent> events;
  {
    std::lock_guard guard(lock_);
    auto d = drives_.find(id);
    if (d == drives_.end()) return -ENODEV;
    Drive& drive = d->second;
    if (drive.claimed || !drive.kernelDriver.empty()) return -EBUSY;
    if (drive.spec.driver != "usb-storage" && drive.spec.driver != "uas") return -ENODEV;  // no driver for it
    drive.kernelDriver = drive.spec.driver;
    tree_.SetDriver(drive.ifaceDir, drive.kernelDriver);
    BindStorage(id, drive, drive.spec.nodeDelay, events);
  }
  Publish(events);
  return 0;
}

int SimBus::SetClaimed(DriveId id, bool claimed) {
  std::lock_guard guard(lock_);
  auto d = drives_.find(id);
  if (d == drives_.end()) return -ENODEV;
  Drive& drive = d->second;
  if (claimed && (drive.claimed || !drive.kernelDriver.empty())) return -EBUSY;
  drive.claimed = claimed;
  // A release does not bring the kernel driver back: the interface shows no driver until
  // AttachDriver runs, except on drives specified as usbfs, which keep showing that.
  if (drive.kernelDriver.empty()) tree_.SetDriver(drive.ifaceDir, claimed || drive.spec.driver == "usbfs" ? "usbfs" : "");
  return 0;
}

}  // namespace kestrum::sim
