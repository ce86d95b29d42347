// A snapshot of the USB tree (host controllers, root hubs, external hubs and the devices on their
// ports) read from sysfs, each node labelled so that the labels up to the root name a physical
// position: "port2\port3\roothub\1e2d\com". The two root hubs of one xHCI controller and the two
// halves of a USB 3 hub are folded into one node, so each connector has one location.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/sysfs.h"

namespace kestrum::device {

enum class UsbNodeType : uint32_t { Root = 0, HostController = 1, Hub = 2, HubPort = 3, Device = 4 };

struct UsbNodeInfo {
  // root: "Computer"; controller: its sysfs name ("0000:00:14.0"); hub: a hub name in the shape
  // "USB#VID_vvvv&PID_pppp#instance#{class}" whose instance part is the hub's serial, or for a hub
  // without one "tier&parent-hash&0&port" (ending in its port on the parent); device: its kernel
  // name ("1-3.2").
  std::string name;
  std::string storagePrefix;  // unused on Linux: always empty
  UsbNodeType type = UsbNodeType::Root;
  uint32_t index = 0;      // port on the parent hub (1-based); root hub 0; controller: its number; root 1
  uint32_t portCount = 0;  // hub: its ports; controller: 1 when its root hub was read; device, root: 1
  uint32_t built = 1;
  std::string label;      // "com", "%04x" of the PCI device id ("-2"... for a further card of that id), "roothub", "port%d"
  std::string driverKey;  // device: its kernel name (the factory-mode key); else empty
  std::string sysfsPath;  // canonical sysfs folder (the USB 2 half for a folded hub)
};

struct UsbTreeNode {
  UsbNodeInfo info;
  UsbTreeNode* parent = nullptr;
  std::vector<std::unique_ptr<UsbTreeNode>> children;  // in ascending port order
};

class CUsbTopology {
 public:
  // A freshly read snapshot. vendorMode: the storage devices are claimed through libusb (factory
  // driver) rather than bound to usb-storage or uas.
  static std::unique_ptr<CUsbTopology> Create(bool vendorMode, const SystemRoots& roots = {});

  // By drive key: the storage key (a sysfs path at or below the USB device) in mass-storage mode,
  // the device's kernel name in factory-driver mode.
  bool GetParentName(const std::string& key, std::string* name) const;
  bool GetNodeName(const std::string& key, std::string* name) const;
  int GetPortNumber(const std::string& key) const;

  // By node name.
  bool GetParentNameById(const std::string& id, std::string* name) const;
  bool GetLocationPath(const std::string& id, std::string* path) const;
  int CountPopulatedPorts(const std::string& id) const;
  // A hub's port count, -1 when no such node.
  int GetPortCount(const std::string& id) const;

  const UsbTreeNode* Root() const { return root_.get(); }
  const UsbTreeNode* FindById(const std::string& id) const;
  const UsbTreeNode* FindByKey(const std::string& key) const;
  bool VendorMode() const { return vendorMode_; }

 private:
  CUsbTopology(bool vendorMode, SystemRoots roots) : vendorMode_(vendorMode), roots_(std::move(roots)) {}
  void Build();
  struct Half;
  void EnumerateHub(UsbTreeNode* node, const std::vector<Half>& halves, int tier);
  bool HasStorageInterface(const std::string& deviceDir) const;
  const UsbTreeNode* FindExact(const std::string& id) const;

  bool vendorMode_;
  SystemRoots roots_;
  std::unique_ptr<UsbTreeNode> root_;
  std::map<std::string, const UsbTreeNode*> byPath_;  // sysfs folder (either half) -> node
  std::map<std::string, std::string> primaryOf_;      // SuperSpeed hub half -> its USB 2 peer
  std::set<std::string> repeatedSerials_;             // "vid:pid:serial" of more than one hub
};

// The storage service a device must use to get a node on a hub other than a 4-port one.
constexpr const char* kHubClassGuid = "{f18a0e88-c30c-11d0-8815-00a0c9060bf8}";

}  // namespace kestrum::device
