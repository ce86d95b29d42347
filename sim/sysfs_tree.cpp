/*
 * Builds and edits a tree of folders, attribute files and symlinks on disk, shaped like the parts
 * of sysfs, dev and mountinfo that describe USB storage. The folder path one method returns is the
 * parent argument of the next, so a tree grows from controller to root hub, device, interface and
 * SCSI device, and these folders are also linked under sys/bus. The disk holds the state; memory
 * keeps just the root paths, the next device number per bus and the mount lines. Adding and
 * removing run under one recursive lock, because methods that hold it call others that take it.
 */
#include "sim/sysfs_tree.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kestrum::sim {

namespace fs = std::filesystem;

namespace {
// The mask and the buffer size belong together: four digits and the terminator fit. Small values
// are zero-filled, so 0x5A becomes "005a".
std::string Hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
  return b;
}
std::string Hex2(unsigned v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02x", v & 0xFF);
  return b;
}
}  // namespace

// The later initializers read the member root_, not the parameter, which has already been moved
// from. This relies on root_ being declared first.
FakeSysfs::FakeSysfs(std::string root)
    : root_(std::move(root)), sys_(root_ + "/sys"), dev_(root_ + "/dev"), mountinfo_(root_ + "/mountinfo") {
  // These folders have to exist before any Add method runs: Link discards the error of a symlink
  // whose parent folder is absent, so the entry would just not appear.
  for (const char* d : {"devices", "bus/usb/devices", "bus/usb/drivers/usb-storage", "bus/usb/drivers/uas",
                        "bus/usb/drivers/usb", "bus/usb/drivers/hub", "bus/usb/drivers/usbfs", "bus/usb/drivers/usbhid",
                        "bus/scsi/devices", "bus/pci/devices", "bus/platform/devices"})
    fs::create_directories(sys_ + "/" + d);
  fs::create_directories(dev_);
  // Opening with trunc creates mountinfo empty, so a reader finds a valid file before the first
  // AddMount.
  std::ofstream(mountinfo_, std::ios::trunc).flush();
}

device::SystemRoots FakeSysfs::Roots() const { return {sys_, dev_, mountinfo_}; }

// Replaces the whole value and ends it with a newline, as sysfs attributes end. The folder must
// exist already: the stream reports nothing when it cannot open the file. Takes no lock itself.
void FakeSysfs::WriteAttr(const std::string& dir, const std::string& name, const std::string& value) {
  std::ofstream(dir + "/" + name, std::ios::trunc) << value << "\n";
}

void FakeSysfs::Link(const std::string& linkPath, const std::string& target) {
  std::error_code ec;
  // create_symlink fails on a path that exists, so an old link goes first; this is what lets a
  // link be pointed elsewhere. The target is made relative to the folder holding the link, so the
  // links do not depend on where root lies.
  fs::remove(linkPath, ec);
  fs::create_symlink(fs::relative(target, fs::path(linkPath).parent_path()), linkPath, ec);
}

std::string FakeSysfs::AddPciController(const std::string& address, uint16_t vendor, uint16_t device) {
  std::lock_guard guard(lock_);
  const std::string dir = sys_ + "/devices/pci0000:00/" + address;
  fs::create_directories(dir);
  WriteAttr(dir, "vendor", "0x" + Hex4(vendor));
  WriteAttr(dir, "device", "0x" + Hex4(device));
  // PCI class 0c03 is a USB controller, and programming interface 30 is xHCI.
  WriteAttr(dir, "class", "0x0c0330");
  Link(dir + "/subsystem", sys_ + "/bus/pci");
  Link(sys_ + "/bus/pci/devices/" + address, dir);
  return dir;
}

std::string FakeSysfs::AddPlatformController(const std::string& name) {
  std::lock_guard guard(lock_);
  const std::string dir = sys_ + "/devices/platform/" + name;
  fs::create_directories(dir);
  Link(dir + "/subsystem", sys_ + "/bus/platform");
  Link(sys_ + "/bus/platform/devices/" + name, dir);
  return dir;
}

std::string FakeSysfs::PortDir(const std::string& hubDir, int port) {
  // A root hub's interface is named after its bus, not its folder: port 3 of "usb1" is
  // "usb1/1-0:1.0/usb1-port3", while port 3 of the hub "1-2" is "1-2/1-2:1.0/1-2-port3". Changing
  // this must go along with the interface names in AddRootHub and AddInterface.
  const std::string name = fs::path(hubDir).filename().string();
  const bool root = name.rfind("usb", 0) == 0;
  const std::string kernel = root ? name.substr(3) + "-0" : name;
  return hubDir + "/" + kernel + ":1.0/" + name + "-port" + std::to_string(port);
}

std::string FakeSysfs::AddRootHub(const std::string& controllerDir, int bus, int ports, int speedMbps) {
  std::lock_guard guard(lock_);
  const std::string name = "usb" + std::to_string(bus);
  const std::string dir = controllerDir + "/" + name;
  fs::create_directories(dir);
  WriteAttr(dir, "busnum", std::to_string(bus));
  WriteAttr(dir, "devnum", "1");
  WriteAttr(dir, "devpath", "0");
  WriteAttr(dir, "bDeviceClass", "09");
  WriteAttr(dir, "maxchild", std::to_string(ports));
  WriteAttr(dir, "speed", std::to_string(speedMbps));
  WriteAttr(dir, "idVendor", "1d6b");
  // The Linux root hub ids: product 0003 from 5000 Mbit/s up, 0002 below.
  WriteAttr(dir, "idProduct", speedMbps >= 5000 ? "0003" : "0002");
  Link(sys_ + "/bus/usb/devices/" + name, dir);
  const std::string iface = dir + "/" + std::to_string(bus) + "-0:1.0";
  fs::create_directories(iface);
  WriteAttr(iface, "bInterfaceClass", "09");
  Link(iface + "/driver", sys_ + "/bus/usb/drivers/hub");
  for (int p = 1; p <= ports; ++p) fs::create_directories(PortDir(dir, p));
  return dir;
}

std::string FakeSysfs::AddUsbDevice(const std::string& hubDir, int port, const UsbDeviceSpec& spec) {
  std::lock_guard guard(lock_);
  const std::string hubName = fs::path(hubDir).filename().string();
  std::string name, bus, devpath;
  // The name encodes the route. Port 2 of "usb1" gives "1-2" with devpath "2"; port 3 of the hub
  // "1-2" gives "1-2.3" with devpath "2.3". The first step is joined with a dash and later ones
  // with dots, so the bus is what stands before the dash.
  if (hubName.rfind("usb", 0) == 0) {
    bus = hubName.substr(3);
    name = bus + "-" + std::to_string(port);
    devpath = std::to_string(port);
  } else {
    bus = hubName.substr(0, hubName.find('-'));
    name = hubName + "." + std::to_string(port);
    devpath = name.substr(name.find('-') + 1);
  }
  const std::string dir = hubDir + "/" + name;
  fs::create_directories(dir);
  WriteAttr(dir, "busnum", bus);
  // A bus seen for the first time starts at 0 in the map and is raised to 2. An explicit
  // spec.devnum does not advance the counter, so keeping it distinct is up to the caller.
  int& next = nextDevnum_[bus];
  if (next < 2) next = 2;  // 1 is the root hub
  const int devnum = spec.devnum > 0 ? spec.devnum : next++;
  WriteAttr(dir, "devnum", std::to_string(devnum));
  WriteAttr(dir, "devpath", devpath);
  WriteAttr(dir, "idVendor", Hex4(spec.idVendor));
  WriteAttr(dir, "idProduct", Hex4(spec.idProduct));
  WriteAttr(dir, "bDeviceClass", Hex2(spec.deviceClass));
  WriteAttr(dir, "speed", std::to_string(spec.speedMbps));
  WriteAttr(dir, "maxchild", std::to_string(spec.ports));
  WriteAttr(dir, "product", spec.product);
  if (!spec.serial.empty()) WriteAttr(dir, "serial", spec.serial);
  Link(sys_ + "/bus/usb/devices/" + name, dir);
  if (spec.ports > 0) {
    // Interface 0 makes the same ":1.0" folder that PortDir puts the ports in. This call takes
    // lock_ again on the same thread, which needs the recursive mutex.
    AddInterface(dir, 0, 0x09, 0, 0, "hub");
    for (int p = 1; p <= spec.ports; ++p) fs::create_directories(PortDir(dir, p));
  }
  return dir;
}

std::string FakeSysfs::AddInterface(const std::string& deviceDir, int number, uint8_t cls, uint8_t subclass,
                                    uint8_t protocol, const std::string& driver) {
  std::lock_guard guard(lock_);
  std::string kernel = fs::path(deviceDir).filename().string();
  if (kernel.rfind("usb", 0) == 0) kernel = kernel.substr(3) + "-0";
  const std::string name = kernel + ":1." + std::to_string(number);
  const std::string dir = deviceDir + "/" + name;
  fs::create_directories(dir);
  WriteAttr(dir, "bInterfaceNumber", Hex2(static_cast<unsigned>(number)));
  WriteAttr(dir, "bInterfaceClass", Hex2(cls));
  WriteAttr(dir, "bInterfaceSubClass", Hex2(subclass));
  WriteAttr(dir, "bInterfaceProtocol", Hex2(protocol));
  auto endpoint = [&](uint8_t address, uint8_t attributes) {
    const std::string ep = dir + "/ep_" + Hex2(address);
    fs::create_directories(ep);
    WriteAttr(ep, "bEndpointAddress", Hex2(address));
    WriteAttr(ep, "bmAttributes", Hex2(attributes));
  };
  // Bit 7 of the address means IN, so 0x81 is endpoint 1 IN and 0x02 is endpoint 2 OUT. Attribute
  // 0x02 is bulk and 0x03 is interrupt.
  if (cls == 0x08 || cls == 0xFF) {
    endpoint(0x81, 0x02);
    endpoint(0x02, 0x02);
  } else {
    endpoint(0x81, 0x03);
  }
  SetDriver(dir, driver);
  Link(sys_ + "/bus/usb/devices/" + name, dir);
  return dir;
}

void FakeSysfs::SetDriver(const std::string& dir, const std::string& driver) {
  std::lock_guard guard(lock_);
  std::error_code ec;
  fs::remove(dir + "/driver", ec);
  if (!driver.empty()) {
    // The driver may be one the constructor did not create, so its folder is made here; otherwise
    // the link would dangle.
    fs::create_directories(sys_ + "/bus/usb/drivers/" + driver);
    Link(dir + "/driver", sys_ + "/bus/usb/drivers/" + driver);
  }
}

namespace {
void WriteScsiAttrs(FakeSysfs& t, const std::string& dir, const ScsiDeviceSpec& s) {
  t.WriteAttr(dir, "type", std::to_string(s.type));
  t.WriteAttr(dir, "vendor", s.vendor);
  t.WriteAttr(dir, "model", s.model);
  t.WriteAttr(dir, "rev", s.revision);
  t.WriteAttr(dir, "state", "running");
}
}  // namespace

std::string FakeSysfs::AddScsiDevice(const std::string& interfaceDir, const ScsiDeviceSpec& s) {
  std::lock_guard guard(lock_);
  const std::string h = std::to_string(s.host);
  const std::string addr = h + ":0:0:" + std::to_string(s.lun);
  // Host 3 with lun 1 gives "host3/target3:0:0/3:0:0:1". Two luns of one host share the upper
  // folders, as create_directories accepts those that exist.
  const std::string dir = interfaceDir + "/host" + h + "/target" + h + ":0:0/" + addr;
  fs::create_directories(dir);
  WriteScsiAttrs(*this, dir, s);
  Link(sys_ + "/bus/scsi/devices/" + addr, dir);
  if (!s.nodesLater) AddScsiNodes(dir, s);
  return dir;
}

void FakeSysfs::AddScsiNodes(const std::string& dir, const ScsiDeviceSpec& s) {
  std::lock_guard guard(lock_);
  if (!s.sgName.empty()) {
    fs::create_directories(dir + "/scsi_generic/" + s.sgName);
    // A plain empty file stands in for the device node, so it can be found by name but is no real
    // device.
    std::ofstream(dev_ + "/" + s.sgName).flush();
  }
  if (!s.blockName.empty()) {
    const std::string b = dir + "/block/" + s.blockName;
    fs::create_directories(b);
    WriteAttr(b, "dev", s.blockDev);
    std::ofstream(dev_ + "/" + s.blockName).flush();
  }
}

std::string FakeSysfs::AddPlainScsiDevice(const std::string& controllerDir, const ScsiDeviceSpec& s) {
  std::lock_guard guard(lock_);
  // Same shape as AddScsiDevice, but below "ata1" instead of a USB interface. It writes the block
  // entry at once, without a file in dev, and does not look at sgName or nodesLater.
  const std::string h = std::to_string(s.host);
  const std::string addr = h + ":0:0:" + std::to_string(s.lun);
  const std::string dir = controllerDir + "/ata1/host" + h + "/target" + h + ":0:0/" + addr;
  fs::create_directories(dir);
  WriteScsiAttrs(*this, dir, s);
  Link(sys_ + "/bus/scsi/devices/" + addr, dir);
  if (!s.blockName.empty()) {
    fs::create_directories(dir + "/block/" + s.blockName);
    WriteAttr(dir + "/block/" + s.blockName, "dev", s.blockDev);
  }
  return dir;
}

void FakeSysfs::AddPartition(const std::string& scsiDir, const std::string& blockName, const std::string& partName,
                             const std::string& devNumber) {
  std::lock_guard guard(lock_);
  const std::string d = scsiDir + "/block/" + blockName + "/" + partName;
  fs::create_directories(d);
  WriteAttr(d, "dev", devNumber);
  // partName has to begin with blockName: "sdb1" on "sdb" leaves "1". A name shorter than
  // blockName makes substr throw.
  WriteAttr(d, "partition", partName.substr(blockName.size()));
  std::ofstream(dev_ + "/" + partName).flush();
}

void FakeSysfs::LinkPeers(const std::string& hubA, const std::string& hubB, int port) {
  std::lock_guard guard(lock_);
  // Both port folders must exist by now, since Link drops the error if one does not.
  Link(PortDir(hubA, port) + "/peer", PortDir(hubB, port));
  Link(PortDir(hubB, port) + "/peer", PortDir(hubA, port));
}

void FakeSysfs::Remove(const std::string& dir) {
  std::lock_guard guard(lock_);
  std::error_code ec;
  // Device nodes of SCSI devices below it.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The node names can be learned only from the tree, so this walk has to come before
    // remove_all. The iterator does not follow symlinks, so driver links do not lead it out of the
    // folder.
    const auto parent = it->path().parent_path().filename().string();
    if (parent == "scsi_generic" || parent == "block") fs::remove(dev_ + "/" + it->path().filename().string(), ec);
  }
  fs::remove_all(dir, ec);
  // Bus links that now dangle.
  for (const char* bus : {"bus/usb/devices", "bus/scsi/devices"}) {
    for (const auto& e : fs::directory_iterator(sys_ + "/" + bus, ec)) {
      // exists follows the link and is_symlink does not, so together they pick links whose target
      // is gone. That also catches devices and interfaces that sat below the removed folder.
      if (e.is_symlink() && !fs::exists(e.path())) fs::remove(e.path(), ec);
    }
  }
}

void FakeSysfs::AddMount(const std::string& devNumber, const std::string& mountPoint, const std::string& fsType,
                         const std::string& source) {
  std::lock_guard guard(lock_);
  std::string escaped;
  for (char c : mountPoint) {
    // mountinfo separates fields by spaces, so a space in the path is written in octal: "/media/My
    // Disk" becomes "/media/My\040Disk".
    if (c == ' ') escaped += "\\040";
    else escaped += c;
  }
  const int id = nextMountId_++;
  mounts_.push_back(std::to_string(id) + " 1 " + devNumber + " / " + escaped + " rw,relatime shared:1 - " + fsType +
                    " " + source + " rw");
  // Rewrites the file from the full list, so lines stay in the order they were added.
  std::ofstream out(mountinfo_, std::ios::trunc);
  for (const auto& m : mounts_) out << m << "\n";
}

}  // namespace kestrum::sim
