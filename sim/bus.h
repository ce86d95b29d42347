// The simulated USB bus: host controllers, hubs and ports whose drives are simulated targets over
// sparse image files. It writes the fake sysfs tree the real discovery and topology code reads,
// answers the device nodes through its node opener, and raises arrivals and removals through the
// event seam.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/events.h"
#include "device/libusb_device.h"
#include "device/transport.h"
#include "sim/sysfs_tree.h"
#include "sim/target.h"

namespace kestrum::sim {

struct LunSpec {
  int type = 0;                // 0 disk, 5 CD-ROM
  uint64_t sectors = 2097152;  // 1 GiB
};

struct DriveSpec {
  std::string serial;
  uint16_t idVendor = 0x1234;
  uint16_t idProduct = 0x5678;
  std::vector<LunSpec> luns{LunSpec{}};
  // "uas", or "usbfs" for a drive that no kernel driver holds (held by the factory driver). A
  // drive bound to usb-storage or uas is taken from it when factory-driver mode claims it.
  std::string driver = "usb-storage";
  uint8_t interfaceClass = 8;  // 8 mass storage; 0xFF a vendor-class interface (bulk pair as well)
  int speedMbps = 480;                 // 5000 puts it on the SuperSpeed half of a USB 3 port
  GenericScsiModel::Identity identity;
  std::string imageFolder;  // empty: the bus folder's images/
  // Each unit answers its first command after plug (other than INQUIRY and REQUEST SENSE) with
  // UNIT ATTENTION 6/29/00, as a drive does after power-on or a reset.
  bool unitAttention = false;
  // The units' sg and block nodes appear this long after their arrival is raised, as udev may
  // create them after the SCSI device's event (0: the bus's node delay).
  std::chrono::milliseconds nodeDelay{0};
};

using HubId = int;
using DriveId = int;

class SimBus {
 public:
  // folder holds the tree (sys/, dev/, mountinfo) and the drive images.
  explicit SimBus(std::string folder);
  ~SimBus();
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  device::SystemRoots Roots() const { return tree_.Roots(); }
  FakeSysfs& Tree() { return tree_; }
  device::NodeOpener& Opener();
  device::DeviceEventSource& Events() { return events_; }
  // The factory scan: the libusb names of the drives (each has a bulk pair; the hubs have none),
  // whether a kernel driver holds them or not.
  device::UsbDeviceLister& Lister();

  // A host controller on PCI with its root hub (a USB 2 one, or with usb3 the xHCI pair of a
  // USB 2 and a SuperSpeed root hub whose ports are peers); returns the root hub.
  HubId AddController(uint16_t pciDevice, int ports, bool usb3 = false);
  // An external hub on a port (USB 3 hubs have both halves when the parent has; peerLinks false
  // leaves out the port peer links, as some kernels and hubs do).
  HubId AddHub(HubId parent, int port, int ports, const std::string& serial = "", bool usb3 = false,
               bool peerLinks = true);
  // A drive on a port: its folders are written, then its arrivals raised (the USB device, then
  // each unit). -1 when the port does not exist or is taken.
  DriveId Plug(HubId hub, int port, const DriveSpec& spec);
  // Removes a drive: the targets stop answering, the folders go, the removals are raised.
  // Commands sent in the teardown time after it (200 ms unless set) meet a lost connection, as
  // SG_IO reports one; afterwards the device is gone.
  bool Unplug(DriveId drive);
  void SetUnplugTeardown(std::chrono::milliseconds teardown);
  // The node delay of drives whose spec gives none (0 unless set: nodes come with the device).
  void SetNodeDelay(std::chrono::milliseconds delay);
  // While lost, arrivals and removals are dropped, as when the event socket's buffer overflows;
  // RaiseOverflow then publishes the resync that the event source raises after one, with the
  // storage keys present.
  void SetEventsLost(bool lost);
  void RaiseOverflow();
  // Every drive plugged from now on raises UNIT ATTENTION, whatever its spec says.
  void SetUnitAttentionOnPlug(bool on);

  std::shared_ptr<SimTarget> Target(DriveId drive, int lun = 0) const;
  // The storage keys of the drive's units, in unit order.
  std::vector<std::string> Keys(DriveId drive) const;
  std::string UsbName(DriveId drive) const;
  std::vector<DriveId> Drives() const;
  // A bulk-only transport onto unit 0 of a drive, by kernel name ("1-4") or libusb name
  // ("001/003"), claimed as libusb claims it: a drive bound to usb-storage or uas loses its SCSI
  // side (removals raised) and gets it back (arrivals raised) when the transport is destroyed.
  // The node opener takes libusb names too.
  std::unique_ptr<device::Transport> OpenBulkOnly(const std::string& usbName);
  // The kernel driver that holds a drive's interface now ("usb-storage", "usbfs" while claimed, "").
  std::string DriverOf(DriveId drive) const;
  // The libusb names of every drive.
  std::vector<std::string> LibusbNames() const;

 private:
  struct Hub {
    std::string dir, ssDir;  // ssDir: the SuperSpeed half, empty when none
    int ports = 0;
    std::map<int, DriveId> taken;
  };
  struct Unit {
    std::string key, node;  // empty while no storage driver is bound
    int type = 0;
    std::shared_ptr<SimTarget> target;
    std::shared_ptr<std::atomic<bool>> bound;  // the current binding's nodes live while true
  };
  struct Drive {
    HubId hub = 0;
    int port = 0;
    DriveSpec spec;
    std::string usbDir, usbName, libusbName, ifaceDir;
    std::string kernelDriver;  // "usb-storage" or "uas" while bound, else empty
    bool claimed = false;      // held through a claim handle
    int host = -1;             // SCSI host of the current binding
    std::vector<Unit> units;
  };
  class BusOpener;
  class BusLister;
  class Deferred;
  class ClaimHandle;
  struct Life;
  bool PortFree(const Hub& hub, int port) const;
  void BindStorage(DriveId id, Drive& drive, std::chrono::milliseconds nodeDelay,
                   std::vector<device::DeviceEvent>& events);
  void UnbindStorage(Drive& drive, std::vector<device::DeviceEvent>& events);
  // The claim handle's calls: 0 or a negative errno.
  int DetachDriver(DriveId id);
  int AttachDriver(DriveId id);
  int SetClaimed(DriveId id, bool claimed);

  std::string folder_;
  FakeSysfs tree_;
  device::DeviceEventHub events_;
  mutable std::recursive_mutex lock_;
  std::map<HubId, Hub> hubs_;
  std::map<DriveId, Drive> drives_;
  struct Node {
    std::weak_ptr<SimTarget> target;
    std::shared_ptr<std::atomic<bool>> bound;
  };
  std::map<std::string, Node> nodes_;
  std::unique_ptr<BusOpener> opener_;
  std::unique_ptr<BusLister> lister_;
  std::chrono::milliseconds teardown_{200};
  std::chrono::milliseconds nodeDelay_{0};
  bool unitAttention_ = false;
  std::atomic<bool> eventsLost_{false};
  void Publish(const std::vector<device::DeviceEvent>& events);
  std::unique_ptr<Deferred> deferred_;  // writes late nodes; stopped first when the bus goes
  std::shared_ptr<Life> life_;          // lets claim handles outlive the bus safely
  int nextHub_ = 1, nextDrive_ = 1, nextBus_ = 1, nextController_ = 0;
  int nextHost_ = 10, nextSg_ = 0, nextSd_ = 1, nextSr_ = 0;
};

}  // namespace kestrum::sim
