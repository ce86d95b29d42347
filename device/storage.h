// USB storage devices found in sysfs: SCSI devices below a USB interface bound to usb-storage or
// uas. The key of a device is the canonical sysfs path of its SCSI device.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "device/sysfs.h"
#include "device/transport.h"

namespace kestrum::device {

enum class StorageKind : uint8_t { Disk, CdRom, Floppy };

struct StorageDevice {
  std::string key;          // canonical sysfs path of the SCSI device
  std::string scsiAddress;  // "host:channel:target:lun"
  uint32_t lun = 0;
  StorageKind kind = StorageKind::Disk;
  std::string vendor, model, revision;  // sanitised INQUIRY strings
  std::string serial;                   // sanitised USB serial number, empty when none
  std::string driver;                   // "usb-storage" or "uas"
  std::string usbDevice;                // kernel name of the USB device ("1-3.2")
  std::string usbDevicePath;            // canonical sysfs path of the USB device
  uint16_t idVendor = 0, idProduct = 0;
  std::string sgNode;     // "/dev/sg2", empty when the sg driver is not bound
  std::string blockName;  // "sdb", empty when none
  std::string blockNode;  // "/dev/sdb"

  // The node commands go to: the sg node, else the block node.
  const std::string& Node() const { return sgNode.empty() ? blockNode : sgNode; }
};

// Every USB storage device present: CD-ROM units, then disks, then floppies, each in the numeric
// order of their SCSI addresses.
std::vector<StorageDevice> ListUsbStorageDevices(const SystemRoots& roots);
// The device behind a key (or any path inside its SCSI device folder); nullopt when it is not a
// USB storage device that is present.
std::optional<StorageDevice> ReadStorageDevice(const SystemRoots& roots, const std::string& key);

// Opens a device for commands. Only logical unit 0 is opened, so that one physical drive gets one
// worker; other units, and devices without a node, give null.
std::unique_ptr<Transport> OpenStorageDevice(const StorageDevice& device, NodeOpener& opener,
                                             std::string* error = nullptr);

// Opens the device behind a storage key once it can be opened. On a real machine the sg or block
// node (and the permissions the udev rule gives it) can follow the SCSI device's arrival by a
// while, so while the node is missing or not yet readable and writable, sysfs is read again every
// 50 ms for up to `wait`, or until stop is requested. Null at once for a unit other than 0 and
// for a device that is gone.
constexpr std::chrono::milliseconds kNodeWait{3000};
std::unique_ptr<Transport> OpenStorageKey(const SystemRoots& roots, const std::string& key, NodeOpener& opener,
                                          std::string* error = nullptr, std::chrono::milliseconds wait = kNodeWait,
                                          Clock& clock = SystemClock(), std::stop_token stop = {});

// A host mount of a partition (or the whole disk) of a device, from mountinfo.
struct VolumeMount {
  std::string blockName;   // "sdb1"
  std::string devNumber;   // "8:17"
  std::string mountPoint;  // unescaped
  std::string fsType;      // "vfat", "exfat", "ntfs3", "fuseblk" ...
  std::string source;
};

// One mountinfo record.
struct MountRecord {
  std::string devNumber, mountPoint, fsType, source;
};
std::vector<MountRecord> ReadMountInfo(const std::string& path);

std::vector<VolumeMount> FindMounts(const SystemRoots& roots, const StorageDevice& device);
// True when a partition (or the whole disk) of the device is mounted where the host system lives
// ("/", "/boot", "/usr", "/var", "/home" and below "/boot"): such a device is never written to.
bool HoldsSystemMount(const SystemRoots& roots, const StorageDevice& device);

// The key of the USB storage device whose partition is mounted at mountPoint (the stand-in for
// a drive letter), or nullopt.
std::optional<std::string> FindDeviceKeyByMountPoint(const SystemRoots& roots, const std::string& mountPoint);

// The kernel name ("1-3.2") of the USB device with this libusb name ("001/005", or a path that
// ends in it), from the busnum and devnum attributes; nullopt when there is none. This is the
// factory-driver mode's drive key, the one the topology knows its drives by.
std::optional<std::string> UsbKernelNameFromLibusbName(const SystemRoots& roots, const std::string& name);
// The libusb name ("001/005") of a USB device from its kernel name, or nullopt.
std::optional<std::string> LibusbNameFromUsbKernelName(const SystemRoots& roots, const std::string& kernelName);

}  // namespace kestrum::device
