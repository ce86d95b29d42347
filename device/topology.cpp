#include "device/topology.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

namespace kestrum::device {

namespace {

constexpr int kMaxTiers = 7;  // USB allows at most five hubs between a root hub and a device

bool IsUsbDeviceName(const std::string& name) {
  // "1-3", "1-3.2.4": a bus number, '-', ports joined by '.'; no ':' (that is an interface).
  const auto dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || name.find(':') != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

int LastPort(const std::string& name) {
  const auto cut = name.find_last_of("-.");
  if (cut == std::string::npos) return -1;
  try {
    return std::stoi(name.substr(cut + 1));
  } catch (...) {
    return -1;
  }
}

bool IsHub(const std::string& dir) {
  const auto cls = sysfs::ReadInt(dir, "bDeviceClass", 16);
  return cls && *cls == 9;
}

int PortCount(const std::string& dir) {
  const auto n = sysfs::ReadInt(dir, "maxchild");
  if (!n || *n < 0) return 0;
  return static_cast<int>(std::min<long long>(*n, 31));  // a hub descriptor holds at most 31 ports
}

bool IsSuperSpeed(const std::string& dir) {
  const auto speed = sysfs::ReadInt(dir, "speed");
  return speed && *speed >= 5000;
}

std::string Hex4(long long v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", static_cast<unsigned>(v) & 0xFFFF);
  return b;
}
std::string Hex4Upper(long long v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(v) & 0xFFFF);
  return b;
}

// The folder of a hub's port p: "<hub>/<kernel>:1.0/<hub name>-port<p>".
std::string PortFolder(const std::string& hubDir, int port) {
  const std::string name = sysfs::BaseName(hubDir);
  const bool root = name.rfind("usb", 0) == 0;
  const std::string kernel = root ? name.substr(3) + "-0" : name;
  return hubDir + "/" + kernel + ":1.0/" + name + "-port" + std::to_string(port);
}

// The hub a port folder belongs to, and the port number, from a canonical port path.
bool SplitPortFolder(const std::string& portPath, std::string* hubDir, int* port) {
  const std::string base = sysfs::BaseName(portPath);
  const auto at = base.rfind("-port");
  if (at == std::string::npos) return false;
  try {
    *port = std::stoi(base.substr(at + 5));
  } catch (...) {
    return false;
  }
  *hubDir = sysfs::Parent(sysfs::Parent(portPath));
  return true;
}

std::string HubSerial(const std::string& dir) {
  std::string serial = SanitizeDeviceText(sysfs::ReadAttr(dir, "serial", 256).value_or(""), 64);
  std::replace(serial.begin(), serial.end(), ' ', '_');
  return serial;
}

// What a serial number must be unique among: hubs of one vendor and product.
std::string SerialKey(const std::string& dir) {
  const std::string serial = HubSerial(dir);
  if (serial.empty()) return {};
  return Hex4(sysfs::ReadInt(dir, "idVendor", 16).value_or(0)) + ":" +
         Hex4(sysfs::ReadInt(dir, "idProduct", 16).value_or(0)) + ":" + serial;
}

// A hub whose serial number another hub repeats is named by its location instead, as if it had
// none, so that two such hubs never share a name (and their drives a row group).
std::string HubName(const std::string& dir, const std::string& parentKernel, int port, int tier, bool serialUnique) {
  const auto vid = sysfs::ReadInt(dir, "idVendor", 16).value_or(0);
  const auto pid = sysfs::ReadInt(dir, "idProduct", 16).value_or(0);
  std::string instance = serialUnique ? HubSerial(dir) : std::string();
  if (instance.empty()) {
    const auto h = static_cast<uint32_t>(std::hash<std::string>{}(parentKernel));
    char b[48];
    std::snprintf(b, sizeof b, "%d&%08x&0&%d", tier + 4, h, port);
    instance = b;
  }
  return "USB#VID_" + Hex4Upper(vid) + "&PID_" + Hex4Upper(pid) + "#" + instance + "#" + kHubClassGuid;
}

}  // namespace

struct CUsbTopology::Half {
  std::string dir;
  std::map<int, int> portMap;  // SuperSpeed port -> the USB 2 peer's port number
};

std::unique_ptr<CUsbTopology> CUsbTopology::Create(bool vendorMode, const SystemRoots& roots) {
  std::unique_ptr<CUsbTopology> t(new CUsbTopology(vendorMode, roots));
  t->Build();
  return t;
}

bool CUsbTopology::HasStorageInterface(const std::string& deviceDir) const {
  const std::string kernel = sysfs::BaseName(deviceDir);
  for (const auto& name : sysfs::List(deviceDir)) {
    if (name.rfind(kernel + ":", 0) != 0) continue;
    const std::string iface = deviceDir + "/" + name;
    const std::string driver = sysfs::LinkName(iface + "/driver");
    if (!vendorMode_) {
      if (driver == "usb-storage" || driver == "uas") return true;
      continue;
    }
    // Factory-driver mode: an interface with a bulk IN and a bulk OUT endpoint, whatever its class,
    // held by user space (or free).
    if (!driver.empty() && driver != "usbfs") continue;
    bool in = false, out = false;
    for (const auto& ep : sysfs::List(iface)) {
      if (ep.rfind("ep_", 0) != 0) continue;
      const auto address = sysfs::ReadInt(iface + "/" + ep, "bEndpointAddress", 16);
      const auto attributes = sysfs::ReadInt(iface + "/" + ep, "bmAttributes", 16);
      if (!address || !attributes || (*attributes & 3) != 2) continue;
      (*address & 0x80 ? in : out) = true;
    }
    if (in && out) return true;
  }
  return false;
}

void CUsbTopology::Build() {
  root_ = std::make_unique<UsbTreeNode>();
  root_->info.name = "Computer";
  root_->info.label = "com";
  root_->info.type = UsbNodeType::Root;
  root_->info.index = 1;
  root_->info.portCount = 1;

  // Root hubs in bus order, grouped by their controller.
  std::vector<std::pair<int, std::string>> roots;
  const std::string bus = roots_.sysfs + "/bus/usb/devices";
  for (const auto& name : sysfs::List(bus)) {
    if (name.rfind("usb", 0) != 0) continue;
    int n = 0;
    try {
      n = std::stoi(name.substr(3));
    } catch (...) {
      continue;
    }
    const std::string dir = sysfs::Canonical(bus + "/" + name);
    if (!dir.empty()) roots.emplace_back(n, dir);
  }
  std::sort(roots.begin(), roots.end());

  // SuperSpeed halves: every hub whose ports name peers on another hub.
  std::function<void(const std::string&, int)> findPeers = [&](const std::string& hub, int depth) {
    if (depth > kMaxTiers) return;
    if (IsSuperSpeed(hub)) {
      for (int p = 1; p <= PortCount(hub); ++p) {
        const std::string peer = sysfs::Canonical(PortFolder(hub, p) + "/peer");
        std::string other;
        int otherPort = 0;
        if (!peer.empty() && SplitPortFolder(peer, &other, &otherPort) && other != hub) {
          primaryOf_.emplace(hub, other);
          break;
        }
      }
    }
    for (const auto& child : sysfs::List(hub)) {
      if (IsUsbDeviceName(child) && IsHub(hub + "/" + child)) findPeers(hub + "/" + child, depth + 1);
    }
  };
  for (const auto& [n, dir] : roots) findPeers(dir, 0);

  // A USB 3 hub whose ports carry no peer links (older kernels, some hubs) still has two halves
  // on one connector: its SuperSpeed half joins the USB 2 hub on the same port of the parent's
  // USB 2 half, with ports taken one to one.
  const auto rootPrimary = [&](const std::string& ssRoot) -> std::string {
    for (const auto& [n, dir] : roots) {
      if (dir != ssRoot && sysfs::Parent(dir) == sysfs::Parent(ssRoot) && !IsSuperSpeed(dir)) return dir;
    }
    return {};
  };
  std::set<std::string> joined;
  for (const auto& [half, primary] : primaryOf_) joined.insert(primary);
  std::function<void(const std::string&, bool, int)> foldUnpeered = [&](const std::string& hub, bool root,
                                                                        int depth) {
    if (depth > kMaxTiers) return;
    for (const auto& child : sysfs::List(hub)) {
      const std::string dir = hub + "/" + child;
      if (!IsUsbDeviceName(child) || !IsHub(dir)) continue;
      if (IsSuperSpeed(dir) && !primaryOf_.count(dir)) {
        std::string usb2Parent;
        if (auto p = primaryOf_.find(hub); p != primaryOf_.end()) usb2Parent = p->second;
        else if (root) usb2Parent = rootPrimary(hub);
        int port = LastPort(child);
        std::string other;
        int otherPort = 0;
        const std::string peer = sysfs::Canonical(PortFolder(hub, port) + "/peer");
        if (!peer.empty() && SplitPortFolder(peer, &other, &otherPort) && other == usb2Parent) port = otherPort;
        if (!usb2Parent.empty()) {
          for (const auto& sibling : sysfs::List(usb2Parent)) {
            const std::string cand = usb2Parent + "/" + sibling;
            if (IsUsbDeviceName(sibling) && LastPort(sibling) == port && IsHub(cand) && !IsSuperSpeed(cand) &&
                !joined.count(cand)) {
              primaryOf_[dir] = cand;
              joined.insert(cand);
              break;
            }
          }
        }
      }
      foldUnpeered(dir, false, depth + 1);
    }
  };
  for (const auto& [n, dir] : roots) foldUnpeered(dir, true, 0);

  // Serial numbers that more than one hub reports (the halves of one hub count once).
  {
    std::map<std::string, int> seen;
    std::function<void(const std::string&, int)> count = [&](const std::string& hub, int depth) {
      if (depth > kMaxTiers) return;
      for (const auto& child : sysfs::List(hub)) {
        const std::string dir = hub + "/" + child;
        if (!IsUsbDeviceName(child) || !IsHub(dir)) continue;
        if (!primaryOf_.count(dir)) {
          if (const std::string key = SerialKey(dir); !key.empty() && ++seen[key] == 2) repeatedSerials_.insert(key);
        }
        count(dir, depth + 1);
      }
    };
    for (const auto& [n, dir] : roots) count(dir, 0);
  }

  std::vector<std::string> controllers;
  for (const auto& [n, dir] : roots) {
    const std::string hc = sysfs::Parent(dir);
    if (std::find(controllers.begin(), controllers.end(), hc) != controllers.end()) continue;
    controllers.push_back(hc);
  }
  // Identical cards carry the same PCI device id; the second and later of one id (in PCI address
  // order, which stays with the slots) get "-2", "-3" ... so no two connectors share a location.
  std::map<std::string, std::string> labels;
  {
    std::vector<std::string> byAddress = controllers;
    std::sort(byAddress.begin(), byAddress.end());
    std::map<std::string, int> seen;
    for (const auto& hc : byAddress) {
      const auto vendor = sysfs::ReadInt(hc, "vendor", 16);
      const auto device = sysfs::ReadInt(hc, "device", 16);
      if (!vendor || !device) continue;  // not on PCI: the label stays empty
      const std::string id = Hex4(*device);
      const int n = ++seen[id];
      labels[hc] = n == 1 ? id : id + "-" + std::to_string(n);
    }
  }
  for (const auto& hc : controllers) {
    auto node = std::make_unique<UsbTreeNode>();
    node->parent = root_.get();
    node->info.type = UsbNodeType::HostController;
    node->info.name = sysfs::BaseName(hc);
    node->info.index = static_cast<uint32_t>(root_->children.size() + 1);
    node->info.sysfsPath = hc;
    if (auto l = labels.find(hc); l != labels.end()) node->info.label = l->second;
    // Its root hubs: the USB 2 one is the node, a SuperSpeed one folds into it.
    std::vector<std::string> hubs;
    for (const auto& [n, dir] : roots) {
      if (sysfs::Parent(dir) == hc) hubs.push_back(dir);
    }
    std::string primary = hubs.front();
    for (const auto& h : hubs) {
      if (!primaryOf_.count(h)) {
        primary = h;
        break;
      }
    }
    std::vector<Half> halves{{primary, {}}};
    for (const auto& h : hubs) {
      if (h == primary) continue;
      primaryOf_[h] = primary;  // two root hubs of one controller are one set of connectors
      halves.push_back({h, {}});
    }
    auto hub = std::make_unique<UsbTreeNode>();
    hub->parent = node.get();
    hub->info.type = UsbNodeType::Hub;
    hub->info.label = "roothub";
    hub->info.index = 0;
    hub->info.portCount = static_cast<uint32_t>(PortCount(primary));
    hub->info.sysfsPath = primary;
    hub->info.name = "USB#ROOT_HUB#" + SanitizeDeviceText(node->info.name, 64) + "&0#" + kHubClassGuid;
    EnumerateHub(hub.get(), halves, 0);
    node->info.portCount = 1;
    node->children.push_back(std::move(hub));
    root_->children.push_back(std::move(node));
  }
}

void CUsbTopology::EnumerateHub(UsbTreeNode* node, const std::vector<Half>& givenHalves, int tier) {
  for (const auto& h : givenHalves) byPath_[h.dir] = node;
  if (tier >= kMaxTiers) return;
  // Port maps of the SuperSpeed halves, from their peer links.
  std::vector<Half> halves = givenHalves;
  for (auto& h : halves) {
    if (h.dir == node->info.sysfsPath) continue;
    for (int p = 1; p <= PortCount(h.dir); ++p) {
      std::string other;
      int otherPort = 0;
      const std::string peer = sysfs::Canonical(PortFolder(h.dir, p) + "/peer");
      if (!peer.empty() && SplitPortFolder(peer, &other, &otherPort) && other == node->info.sysfsPath)
        h.portMap[p] = otherPort;
    }
  }
  const bool fourPort = node->info.portCount == 4;
  std::map<std::string, UsbTreeNode*> hubByPrimary;
  for (const auto& h : halves) {
    for (const auto& child : sysfs::List(h.dir)) {
      if (!IsUsbDeviceName(child)) continue;
      const std::string dir = h.dir + "/" + child;
      int port = LastPort(child);
      if (port < 1) continue;
      if (auto m = h.portMap.find(port); m != h.portMap.end()) port = m->second;
      if (IsHub(dir)) {
        // The SuperSpeed half of a hub whose USB 2 half is on this node joins that hub.
        const auto prim = primaryOf_.find(dir);
        const std::string primary = prim != primaryOf_.end() ? prim->second : dir;
        if (hubByPrimary.count(primary)) continue;
        std::vector<Half> childHalves{{primary, {}}};
        for (const auto& [half, p] : primaryOf_) {
          if (p == primary && half != primary) childHalves.push_back({half, {}});
        }
        auto hub = std::make_unique<UsbTreeNode>();
        hub->parent = node;
        hub->info.type = UsbNodeType::HubPort;
        hub->info.index = static_cast<uint32_t>(port);
        hub->info.label = "port" + std::to_string(port);
        hub->info.sysfsPath = primary;
        hub->info.name = HubName(primary, sysfs::BaseName(node->info.sysfsPath), port, tier,
                                 !repeatedSerials_.count(SerialKey(primary)));
        hub->info.portCount = static_cast<uint32_t>(PortCount(primary));
        hub->info.type = UsbNodeType::Hub;
        hubByPrimary[primary] = hub.get();
        EnumerateHub(hub.get(), childHalves, tier + 1);
        node->children.push_back(std::move(hub));
        continue;
      }
      if (!fourPort && !HasStorageInterface(dir)) continue;
      auto dev = std::make_unique<UsbTreeNode>();
      dev->parent = node;
      dev->info.type = UsbNodeType::Device;
      dev->info.index = static_cast<uint32_t>(port);
      dev->info.portCount = 1;
      dev->info.label = "port" + std::to_string(port);
      dev->info.name = child;
      dev->info.driverKey = child;
      dev->info.sysfsPath = dir;
      byPath_[dir] = dev.get();
      node->children.push_back(std::move(dev));
    }
  }
  std::stable_sort(node->children.begin(), node->children.end(),
                   [](const auto& a, const auto& b) { return a->info.index < b->info.index; });
}

const UsbTreeNode* CUsbTopology::FindExact(const std::string& id) const {
  std::function<const UsbTreeNode*(const UsbTreeNode*)> walk = [&](const UsbTreeNode* n) -> const UsbTreeNode* {
    if (n->info.name == id || (!n->info.storagePrefix.empty() && n->info.storagePrefix == id)) return n;
    for (const auto& c : n->children) {
      if (auto f = walk(c.get())) return f;
    }
    return nullptr;
  };
  return walk(root_.get());
}

const UsbTreeNode* CUsbTopology::FindById(const std::string& id) const {
  if (id.empty()) return nullptr;
  if (auto n = FindExact(id)) return n;
  // The id without its last "&" part (or with "&0" when it has none), then cut before its third "&".
  const auto amp = id.rfind('&');
  if (auto n = FindExact(amp == std::string::npos ? id + "&0" : id.substr(0, amp))) return n;
  std::size_t pos = 0;
  for (int i = 0; i < 3 && pos != std::string::npos; ++i) pos = id.find('&', i == 0 ? 0 : pos + 1);
  if (pos != std::string::npos) return FindExact(id.substr(0, pos));
  return nullptr;
}

const UsbTreeNode* CUsbTopology::FindByKey(const std::string& key) const {
  if (key.empty()) return nullptr;
  if (key.front() == '/') {
    // A storage key: the nearest USB device folder above it.
    std::string dir = sysfs::Canonical(key);
    if (dir.empty()) dir = key;
    for (int depth = 0; depth < 16 && dir.size() > 1; ++depth, dir = sysfs::Parent(dir)) {
      auto it = byPath_.find(dir);
      if (it != byPath_.end()) return it->second->info.type == UsbNodeType::Device ? it->second : nullptr;
    }
    return nullptr;
  }
  std::function<const UsbTreeNode*(const UsbTreeNode*)> walk = [&](const UsbTreeNode* n) -> const UsbTreeNode* {
    if (n->info.type == UsbNodeType::Device && n->info.driverKey == key) return n;
    for (const auto& c : n->children) {
      if (auto f = walk(c.get())) return f;
    }
    return nullptr;
  };
  return walk(root_.get());
}

bool CUsbTopology::GetParentName(const std::string& key, std::string* name) const {
  const UsbTreeNode* n = FindByKey(key);
  if (!n || !n->parent) return false;
  *name = n->parent->info.name;
  return true;
}

bool CUsbTopology::GetNodeName(const std::string& key, std::string* name) const {
  const UsbTreeNode* n = FindByKey(key);
  if (!n) return false;
  *name = n->info.name;
  return true;
}

int CUsbTopology::GetPortNumber(const std::string& key) const {
  const UsbTreeNode* n = FindByKey(key);
  return n ? static_cast<int>(n->info.index) : -1;
}

bool CUsbTopology::GetParentNameById(const std::string& id, std::string* name) const {
  const UsbTreeNode* n = FindById(id);
  if (!n || !n->parent) return false;
  *name = n->parent->info.name;
  return true;
}

bool CUsbTopology::GetLocationPath(const std::string& id, std::string* path) const {
  const UsbTreeNode* n = FindById(id);
  if (!n) return false;
  std::string p = n->info.label;
  for (const UsbTreeNode* a = n->parent; a; a = a->parent) p += "\\" + a->info.label;
  *path = p;
  return true;
}

int CUsbTopology::CountPopulatedPorts(const std::string& id) const {
  const UsbTreeNode* n = FindById(id);
  return n ? static_cast<int>(n->children.size()) : -1;
}

int CUsbTopology::GetPortCount(const std::string& id) const {
  const UsbTreeNode* n = FindById(id);
  return n ? static_cast<int>(n->info.portCount) : -1;
}

}  // namespace kestrum::device
