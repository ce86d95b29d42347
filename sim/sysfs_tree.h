// Writes a sysfs-shaped tree (devices, bus links, drivers, device nodes, mountinfo) into a folder,
// laid out as the kernel lays out USB host controllers, hubs, storage interfaces and SCSI devices.
// The simulated bus uses it, and tests build trees by hand with it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/sysfs.h"

namespace kestrum::sim {

struct UsbDeviceSpec {
  uint16_t idVendor = 0x1234;
  uint16_t idProduct = 0x5678;
  std::string serial;       // empty: no serial attribute
  std::string product = "Flash Disk";
  int speedMbps = 480;
  uint8_t deviceClass = 0;  // 9 for a hub
  int ports = 0;            // hub ports (maxchild)
  int devnum = 0;           // device number on its bus; 0: the next free one
};

struct ScsiDeviceSpec {
  int host = 0;
  int lun = 0;
  int type = 0;  // 0 disk, 5 CD-ROM
  std::string vendor = "Kestrum";
  std::string model = "Sim Drive";
  std::string revision = "1.00";
  std::string sgName;     // "sg2", empty: none
  std::string blockName;  // "sdb", empty: none
  std::string blockDev;   // "8:16"
  bool nodesLater = false;  // leave out the sg and block entries and nodes: AddScsiNodes writes them
};

class FakeSysfs {
 public:
  // root gets sys/, dev/ and mountinfo.
  explicit FakeSysfs(std::string root);
  device::SystemRoots Roots() const;
  const std::string& Sys() const { return sys_; }

  // A PCI host controller at a PCI address ("0000:00:14.0"); returns its folder.
  std::string AddPciController(const std::string& address, uint16_t vendor, uint16_t device);
  // A host controller that is not on PCI (a platform device).
  std::string AddPlatformController(const std::string& name);
  // The root hub "usbN" of bus N under a controller; returns its folder.
  std::string AddRootHub(const std::string& controllerDir, int bus, int ports, int speedMbps = 480);
  // A device on port p of a hub (its folder); a spec with ports > 0 makes a hub.
  std::string AddUsbDevice(const std::string& hubDir, int port, const UsbDeviceSpec& spec);
  // Binds an interface to another driver ("" unbinds it).
  void SetDriver(const std::string& interfaceDir, const std::string& driver);
  // Interface n of configuration 1; driver "" leaves it unbound. Mass-storage and vendor-class
  // interfaces get a bulk IN and a bulk OUT endpoint, hubs and others one interrupt IN endpoint.
  std::string AddInterface(const std::string& deviceDir, int number, uint8_t cls, uint8_t subclass, uint8_t protocol,
                           const std::string& driver);
  // A SCSI device below an interface (host, target and the device); returns the device folder.
  std::string AddScsiDevice(const std::string& interfaceDir, const ScsiDeviceSpec& spec);
  // The sg and block entries of a SCSI device and their nodes, as the kernel and udev add them
  // after the device itself.
  void AddScsiNodes(const std::string& scsiDir, const ScsiDeviceSpec& spec);
  // A SCSI device on a bus that is not USB (a SATA disk).
  std::string AddPlainScsiDevice(const std::string& controllerDir, const ScsiDeviceSpec& spec);
  // A partition of a SCSI device's block device.
  void AddPartition(const std::string& scsiDir, const std::string& blockName, const std::string& partName,
                    const std::string& devNumber);
  // Links two hub ports as the USB 2 and SuperSpeed halves of one connector.
  void LinkPeers(const std::string& hubA, const std::string& hubB, int port);
  // The port folder of a hub.
  static std::string PortDir(const std::string& hubDir, int port);

  // Removes a device folder with everything below it, and the bus links and nodes that named it.
  void Remove(const std::string& dir);
  // Writes an attribute file (used to break or change attributes in tests).
  void WriteAttr(const std::string& dir, const std::string& name, const std::string& value);
  void AddMount(const std::string& devNumber, const std::string& mountPoint, const std::string& fsType,
                const std::string& source);

 private:
  void Link(const std::string& linkPath, const std::string& target);
  std::string root_, sys_, dev_, mountinfo_;
  std::recursive_mutex lock_;
  std::vector<std::string> mounts_;
  std::map<std::string, int> nextDevnum_;  // per bus
  int nextMountId_ = 100;
};

}  // namespace kestrum::sim
