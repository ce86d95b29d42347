#include "ports/port_lock.h"

#include <cstdio>

#include "device/topology.h"
#include "platform/text.h"

namespace kestrum {

namespace {

constexpr int kTooLarge = 1 << 30;  // a run of digits longer than any group or row number

// A bounded decimal read of text from its start: the number, 0 when no digit starts it, kTooLarge
// for more than nine digits.
int LeadingDecimal(const std::string& text, std::size_t from = 0) {
  int n = 0;
  int digits = 0;
  for (std::size_t i = from; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (++digits > 9) return kTooLarge;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// The instance part of a hub name: the text before "#{", from after the last "#" before it.
bool InstancePart(const std::string& name, std::string* instance) {
  const auto guid = name.find("#{");
  if (guid == std::string::npos || guid == 0) return false;
  const auto hash = name.rfind('#', guid - 1);
  if (hash == std::string::npos) return false;
  *instance = name.substr(hash + 1, guid - hash - 1);
  return true;
}

std::string HubKey(int g) { return "Hub" + std::to_string(g); }
std::string OrderKey(int i) { return "Port" + std::to_string(i); }
const char* SuffixOf(int kind) { return kind == kHubBoard ? ":4" : kind == kHubPair ? ":2" : ":1"; }

class UsbLockTopology final : public LockTopology {
 public:
  explicit UsbLockTopology(std::unique_ptr<device::CUsbTopology> t) : t_(std::move(t)) {}
  int GetPortNumber(const std::string& key) const override { return t_->GetPortNumber(key); }
  bool GetParentName(const std::string& key, std::string* name) const override {
    return t_->GetParentName(key, name);
  }
  bool GetNodeName(const std::string& key, std::string* name) const override { return t_->GetNodeName(key, name); }
  bool GetParentNameById(const std::string& id, std::string* name) const override {
    return t_->GetParentNameById(id, name);
  }
  bool GetLocationPath(const std::string& id, std::string* path) const override {
    return t_->GetLocationPath(id, path);
  }
  int CountChildHubs(const std::string& id) const override {
    const device::UsbTreeNode* node = t_->FindById(id);
    if (!node) return -1;
    int hubs = 0;
    for (const auto& child : node->children) hubs += child->info.type == device::UsbNodeType::Hub;
    return hubs;
  }
  int GetPortCount(const std::string& id) const override { return t_->GetPortCount(id); }
  bool IsRootHub(const std::string& id) const override {
    const device::UsbTreeNode* node = t_->FindById(id);
    return node && node->info.type == device::UsbNodeType::Hub && node->parent &&
           node->parent->info.type == device::UsbNodeType::HostController;
  }
  int HubRank(const std::string& id) const override {
    const device::UsbTreeNode* node = t_->FindById(id);
    if (!node || !node->parent || node->info.type != device::UsbNodeType::Hub) return -1;
    int rank = 0;
    for (const auto& sibling : node->parent->children) {  // in port order
      if (sibling.get() == node) return rank;
      rank += sibling->info.type == device::UsbNodeType::Hub;
    }
    return -1;
  }
  std::string InstanceText(const std::string& key) const override {
    const device::UsbTreeNode* node = t_->FindByKey(key);
    if (!node) return "";
    std::string serial = device::SanitizeDeviceText(
        device::sysfs::ReadAttr(node->info.sysfsPath, "serial", 256).value_or(""), 64);
    if (serial.empty()) return "";
    // A storage key ends in the SCSI address "h:c:t:l"; the unit is its last number.
    std::string unit = "0";
    if (!key.empty() && key.front() == '/') {
      const std::string base = device::sysfs::BaseName(key);
      const auto colon = base.rfind(':');
      if (colon != std::string::npos && colon + 1 < base.size()) unit = base.substr(colon + 1);
    }
    return serial + "&" + unit;
  }

 private:
  std::unique_ptr<device::CUsbTopology> t_;
};

}  // namespace

LockTopologyFactory MakeUsbLockTopology(device::SystemRoots roots) {
  return [roots](bool vendorMode) -> std::unique_ptr<LockTopology> {
    return std::make_unique<UsbLockTopology>(device::CUsbTopology::Create(vendorMode, roots));
  };
}

PortLock::PortLock(std::string iniPath, LockTopologyFactory topology, std::function<void(const std::string&)> log)
    : ini_(std::move(iniPath)), topology_(std::move(topology)), log_(std::move(log)) {}

int PortLock::ParsePortNumber(const std::string& hubName, int kind) {
  std::string instance;
  if (!InstancePart(hubName, &instance)) return -1;
  int n = 0;
  if (kind == kHubSingle) {
    if (instance.find('&') != std::string::npos) return -1;
    n = LeadingDecimal(instance);
  } else {
    std::size_t start = instance.size();
    while (start > 0 && instance[start - 1] >= '0' && instance[start - 1] <= '9') --start;
    n = LeadingDecimal(instance, start);
  }
  if (n == kTooLarge) return kTooLarge;
  if (n == 0) n = -1;
  return n - 1;
}

int PortLock::ParseInstanceNumber(const std::string& instance) {
  const int n = LeadingDecimal(instance);
  return n < 1 ? -1 : n;
}

int PortLock::BlockGroups(const std::string& value) {
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return -1;
  const auto n = ParseIniInteger(std::string_view(value).substr(colon + 1), 1, 4);
  if (!n || *n == 3) return -1;
  // Nothing may follow the count.
  const std::string tail = value.substr(colon + 1);
  if (tail != std::to_string(*n)) return -1;
  return static_cast<int>(*n);
}

void PortLock::Log(const std::string& line) {
  {
    std::lock_guard lock(logMu_);
    if (logged_.size() > 256 || !logged_.insert(line).second) return;
  }
  if (log_) log_(line);
}

void PortLock::SetLatch() { latch_ = true; }

int PortLock::OpenAssignments() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool PortLock::Latched() const {
  std::lock_guard lock(mu_);
  return latch_;
}

int PortLock::CurrentLockType() const {
  std::lock_guard lock(mu_);
  return lockType_;
}

void PortLock::BeginPortLock(PortLockInfo& info, int slotCount) {
  info.slot = -1;
  info.index = 0;
  info.kind = 0;
  info.topology.reset();
  info.location.clear();
  info.slotCount = slotCount == 16 || slotCount == 32 ? slotCount : 48;
  std::lock_guard lock(mu_);
  if (open_ == 0) {
    std::string error;
    auto doc = ini_.Read(&error);
    if (!error.empty()) Log(error);
    lockType_ = kLockHub;
    if (const auto text = doc->Find("LockType", "LockType")) {
      const auto type = ParseIniInteger(*text, kLockOrderInsert, kLockAutoMachine);
      if (type)
        lockType_ = static_cast<int>(*type);
      else
        Log(ini_.Path() + ": LockType \"" + *text + "\" is not 0 to 4; 1 is used");
    }
  }
  ++open_;
}

void PortLock::EndPortLock(PortLockInfo& info) {
  info.topology.reset();
  std::lock_guard lock(mu_);
  if (open_ > 0) --open_;
  if (open_ == 0) latch_ = false;
}

int PortLock::PreferredSlot(const std::string& key, int slotCount, bool useLibusb) {
  return ChooseSlot(key, slotCount, useLibusb).slot;
}

SlotChoice PortLock::ChooseSlot(const std::string& key, int slotCount, bool useLibusb) {
  PortLockInfo info;
  BeginPortLock(info, slotCount);
  AssignPortSlot(useLibusb, info, key);
  EndPortLock(info);
  return SlotChoice{info.slot, info.slot >= 0 ? std::string() : std::move(info.reason)};
}

void PortLock::AssignPortSlot(bool vendorMode, PortLockInfo& info, const std::string& key) {
  int type;
  {
    std::lock_guard lock(mu_);
    if (latch_) {
      info.reason = "the rules ran out of rows for an earlier drive of this batch";
      return;
    }
    type = lockType_;
  }
  if (!topology_) return;
  info.topology = topology_(vendorMode);
  if (!info.topology) {
    info.reason = "the USB tree could not be read";
    return;
  }
  const LockTopology& t = *info.topology;

  int port = t.GetPortNumber(key) - 1;
  std::string hub;
  if (port < 0 || !t.GetParentName(key, &hub)) {
    info.slot = -1;
    info.reason = "the drive is not in the USB tree";
    return;
  }
  const int hubPorts = t.GetPortCount(hub);
  // A drive straight on a root port has no hub of its own: a root hub is never a block, or one
  // drive plugged there once would hold a whole hub's rows for good and crowd out the hubs.
  const bool rootPort = t.IsRootHub(hub);
  if (hubPorts != 4 || rootPort) {
    if (type == kLockCustomOrder) {
      info.slot = CustomOrderSlot(info, key);
    } else {
      info.index = -1;
      info.slot = -1;
      // Under order insert every drive takes the next free row: no reason to give.
      if (type != kLockOrderInsert)
        info.reason = rootPort ? std::string("it sits on a root port of the computer; fixed rows need a hub")
                               : "its hub has " + std::to_string(hubPorts) + " ports; fixed rows need a 4-port hub";
    }
    return;
  }
  if (port > 3) {  // a port beyond the hub's four: no place of its own
    info.reason = "port " + std::to_string(port + 1) + " lies beyond its hub's four";
    return;
  }

  std::string gp;
  const bool hasGp = t.GetParentNameById(hub, &gp);
  std::string locationId = hub;
  switch (type) {
    case kLockSortingBoard:
      info.kind = kHubSingle;
      break;
    case kLockOrderInsert:
      // Drives fill the rows in order of arrival; the type-3 rows are not this type's.
      info.kind = kHubSingle;
      port = 0;
      info.index = 0;
      break;
    default: {
      // A board carries four hubs, each by its port on the board. Two hubs side by side (on a
      // board with some ports free, or on any other hub, a PC's root hub too) share one block
      // of their parent, each by its order in the pair. Three hubs on a board have no pair
      // block that holds them: each is a block of its own, as every other hub is. Only hubs
      // count: a drive plugged beside them must not move their rows.
      const int hubs = hasGp ? t.CountChildHubs(gp) : 0;
      if (hasGp && t.GetPortCount(gp) == 4 && hubs == 4) {
        info.kind = kHubBoard;
        locationId = gp;
      } else if (hasGp && (hubs == 2 || (hubs == 1 && t.GetPortCount(gp) == 4))) {
        info.kind = kHubPair;
        locationId = gp;
      } else {
        info.kind = kHubSingle;
      }
      break;
    }
  }
  if (type != kLockOrderInsert) {
    std::string location;
    if (!t.GetLocationPath(locationId, &location)) {
      Log("port lock: no location for hub " + locationId + "; the drive gets a free row");
      info.reason = "its hub's place in the USB tree is unknown";
      info.slot = -1;
      return;
    }
    info.location = location + SuffixOf(info.kind);
    info.index = HubSlotIndex(info, hub);
  }

  const int groups = info.slotCount / 4;
  if (type == kLockCustomOrder) {
    info.reason.clear();  // the custom order places the drive by its own position
    info.slot = CustomOrderSlot(info, key);
    return;
  }
  if (type == kLockAutoMachine) {
    // The group is the number that begins the drive's serial. A drive without one (no serial
    // at all, or one that starts otherwise) is not a fault of the rules: it gets a guest row.
    info.reason.clear();
    const std::string instance = t.InstanceText(key);
    const int number = ParseInstanceNumber(instance);
    if (instance.empty()) {
      info.reason = "it has no USB serial number, so it names no hub group";
      info.index = kOutOfBlock;
    } else if (number < 1) {
      const std::string serial = instance.substr(0, instance.rfind('&'));
      info.reason = "its serial number \"" + serial + "\" does not begin with a hub group number";
      info.index = kOutOfBlock;
    } else if (number > groups) {
      Log("port lock: the number of drive " + instance + " lies beyond the " + std::to_string(groups) +
          " hub groups; the drive gets a free row");
      info.reason = "its serial number names hub group " + std::to_string(number) + ", beyond the " +
                    std::to_string(groups) + " groups";
      info.index = kOutOfBlock;
    } else {
      info.index = number - 1;
    }
  }
  if (info.index == kOutOfBlock || info.index == kUnavailable) {
    info.index = -1;
    info.slot = -1;
    return;
  }
  if (info.index < 0) {
    info.slot = kSlotRefused;
    if (info.reason.empty()) info.reason = "no free hub group is left for its hub block " + info.location;
    std::lock_guard lock(mu_);
    SetLatch();
    return;
  }
  info.reason.clear();
  info.slot = 4 * info.index + port;
}

int PortLock::FindLockedHub(const IniDocument& doc, const std::string& location, int groups) const {
  for (int g = 0; g < groups; ++g)
    if (EqualsNoCase(doc.GetString("LockPort", HubKey(g)), location)) return g;
  return -1;
}

int PortLock::AddLockedHub(IniDocument& doc, const std::string& location, int groups) {
  const int n = BlockGroups(location);
  if (n < 1) return -1;
  int g = 0;
  while (g < groups) {
    const std::string value = doc.GetString("LockPort", HubKey(g));
    if (value.empty()) {
      if (g + n > groups) return -1;
      // The whole block must be free: an entry inside it (a hand edit, an import) owns its group.
      bool free = true;
      for (int i = g + 1; i < g + n && free; ++i) free = doc.GetString("LockPort", HubKey(i)).empty();
      if (free) {
        doc.Set("LockPort", HubKey(g), location);
        return g;
      }
      ++g;
      continue;
    }
    int count = BlockGroups(value);
    if (count < 1) {
      Log(ini_.Path() + ": [LockPort] " + HubKey(g) + "=" + value + " is not a hub block; skipped");
      count = 1;
    }
    g += count;
    if (g + n > groups) return -1;
  }
  return -1;
}

int PortLock::HubSlotIndex(PortLockInfo& info, const std::string& hub) {
  const int groups = info.slotCount / 4;
  const std::string& location = info.location;
  int pos = 0;
  if (info.kind != kHubSingle) {
    // A board's hub by its port on the board; a pair's hub by its order in the pair, which
    // holds wherever on the parent the two hubs sit.
    pos = info.kind == kHubBoard ? ParsePortNumber(hub, info.kind) : info.topology->HubRank(hub);
    const int blockGroups = info.kind == kHubBoard ? 4 : 2;
    if (pos < 0 || pos >= blockGroups) {
      Log("port lock: hub " + hub + " has no position inside its block " + location +
          "; its drives get free rows");
      info.reason = "its hub has no place inside its hub block " + location;
      return kOutOfBlock;
    }
    if (info.kind == kHubBoard && info.slotCount == 16) return pos;
  }
  int result = -1;
  std::string error;
  std::lock_guard lock(mu_);
  const bool ok = ini_.Update(
      [&](IniDocument& doc) {
        const int found = FindLockedHub(doc, location, groups);
        if (found >= 0) {
          result = found + pos;
          return false;
        }
        if (info.kind == kHubSingle) {
          const int n = ParsePortNumber(hub, kHubSingle);
          if (n >= 0) {
            result = n < groups ? n : kOutOfBlock;
            if (result == kOutOfBlock) {
              Log("port lock: hub " + hub + " names group " + std::to_string(n) + ", beyond the " +
                  std::to_string(groups) + " groups; its drives get free rows");
              info.reason = "its hub names hub group " + std::to_string(n + 1) + ", beyond the " +
                            std::to_string(groups) + " groups";
            }
            return false;
          }
        }
        const int base = AddLockedHub(doc, location, groups);
        result = base < 0 ? -1 : base + pos;
        return base >= 0;
      },
      &error);
  if (!ok) {
    Log(error.empty() ? ini_.Path() + ": cannot be written" : error);
    info.reason = "LockPort.ini could not be read or written";
    return kUnavailable;
  }
  return result;
}

int PortLock::CustomOrderSlot(PortLockInfo& info, const std::string& key) {
  const LockTopology& t = *info.topology;
  std::string node, location;
  if (!t.GetNodeName(key, &node) || !t.GetLocationPath(node, &location)) {
    info.reason = "the drive's place in the USB tree is unknown";
    return -1;
  }
  info.location = location;
  int result = -1;
  std::string error;
  std::lock_guard lock(mu_);
  const bool ok = ini_.Update(
      [&](IniDocument& doc) {
        int firstFree = -1;
        for (int i = 0; i < info.slotCount; ++i) {
          const std::string value = doc.GetString("LockOrderPort", OrderKey(i));
          if (EqualsNoCase(value, location)) {
            result = i;
            return false;
          }
          if (value.empty() && firstFree < 0) firstFree = i;
        }
        if (firstFree < 0) {
          SetLatch();
          info.reason = "every row of the custom order is taken";
          return false;
        }
        doc.Set("LockOrderPort", OrderKey(firstFree), location);
        result = firstFree;
        return true;
      },
      &error);
  if (!ok) {
    Log(error.empty() ? ini_.Path() + ": cannot be written" : error);
    info.reason = "LockPort.ini could not be read or written";
    return -1;
  }
  info.index = result;
  return result;
}

}  // namespace kestrum
