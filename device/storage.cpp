/*
 * Turns SCSI devices found in sysfs into storage records, opens their nodes and ties them to host
 * mounts. Records are built in one place, so listing the bus and looking up a key apply the same
 * filters. Nothing is cached: a lookup reads sysfs or mountinfo afresh, and a record is a snapshot
 * that can go stale once the device leaves. The mount queries start from a record's key and block
 * name and match on device numbers. The last two functions stand apart and translate between
 * libusb names and kernel names.
 */
#include "device/storage.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kestrum::device {

namespace {

// Accepts exactly four decimal fields and hands back the last: "2:0:0:1" gives lun 1, while
// "host2" and "target2:0:0" fail at their first field. The limit of nine digits keeps std::stoul
// from throwing and the value within 32 bits. On false, lun is left untouched.
bool IsScsiAddress(const std::string& name, uint32_t* lun) {
  int fields = 0;
  std::size_t pos = 0;
  unsigned long last = 0;
  // The bound includes name.size() so that the empty field after a trailing ':' is still looked
  // at: "1:0:0:" reaches pos 6, finds an empty part and is refused.
  while (pos <= name.size()) {
    const auto end = name.find(':', pos);
    const std::string part = name.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    last = std::stoul(part);
    ++fields;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (fields != 4) return false;
  *lun = static_cast<uint32_t>(last);
  return true;
}

// "h:c:t:l" as four numbers, for ordering.
std::array<unsigned long, 4> ScsiAddressNumbers(const std::string& address) {
  // Fields that are missing stay zero. std::array compares element by element, which gives the
  // sort its host, channel, target, lun order.
  std::array<unsigned long, 4> n{};
  std::size_t pos = 0;
  for (auto& v : n) {
    const auto end = address.find(':', pos);
    v = std::strtoul(address.substr(pos, end == std::string::npos ? std::string::npos : end - pos).c_str(), nullptr, 10);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return n;
}

// Walks up from a SCSI device to the USB interface that carries it (at most a few levels: host,
// target, interface).
std::string FindUsbInterface(const std::string& scsiDir, std::string* driver) {
  std::string dir = sysfs::Parent(scsiDir);
  // Stops at "/" or after eight folders, so a path with no USB interface above it ends in an empty
  // result.
  for (int depth = 0; depth < 8 && dir.size() > 1; ++depth, dir = sysfs::Parent(dir)) {
    if (!sysfs::ReadAttr(dir, "bInterfaceClass", 8)) continue;
    const std::string name = sysfs::LinkName(dir + "/driver");
    // The nearest interface folder decides: with another driver, or none bound, the search ends
    // here and does not climb to interfaces further up. driver is written only on success.
    if (name != "usb-storage" && name != "uas") return {};
    *driver = name;
    return dir;
  }
  return {};
}

std::string FirstEntry(const std::string& dir) {
  auto names = sysfs::List(dir);
  return names.empty() ? std::string() : names.front();
}

// Builds the record from a canonical SCSI device folder, or gives nullopt when a filter rejects
// it. The address, interface, type and state tests decide; missing text, ids or nodes merely leave
// their fields empty or zero.
std::optional<StorageDevice> ReadAt(const SystemRoots& roots, const std::string& scsiDir) {
  StorageDevice d;
  d.key = scsiDir;
  d.scsiAddress = sysfs::BaseName(scsiDir);
  if (!IsScsiAddress(d.scsiAddress, &d.lun)) return std::nullopt;
  const std::string iface = FindUsbInterface(scsiDir, &d.driver);
  if (iface.empty()) return std::nullopt;
  const auto type = sysfs::ReadInt(scsiDir, "type");
  if (!type) return std::nullopt;
  const auto subclass = sysfs::ReadInt(iface, "bInterfaceSubClass", 16);
  // The floppy kind comes from the USB interface, not from the SCSI type. An unreadable subclass
  // leaves the device a disk.
  if (*type == 0 || *type == 0x0E) d.kind = subclass && *subclass == 0x04 ? StorageKind::Floppy : StorageKind::Disk;
  else if (*type == 5) d.kind = StorageKind::CdRom;
  else return std::nullopt;  // enclosures, tapes and the like get no worker
  // A missing state attribute does not reject the device; only a state that was read and is
  // neither of these two does.
  if (auto state = sysfs::ReadAttr(scsiDir, "state", 32); state && *state != "running" && *state != "created")
    return std::nullopt;  // offline, deleted: on its way out
  // The lengths 8, 16 and 4 are the widths of these fields in a standard INQUIRY reply.
  d.vendor = SanitizeDeviceText(sysfs::ReadAttr(scsiDir, "vendor", 64).value_or(""), 8);
  d.model = SanitizeDeviceText(sysfs::ReadAttr(scsiDir, "model", 64).value_or(""), 16);
  d.revision = SanitizeDeviceText(sysfs::ReadAttr(scsiDir, "rev", 64).value_or(""), 4);
  d.usbDevicePath = sysfs::Parent(iface);
  d.usbDevice = sysfs::BaseName(d.usbDevicePath);
  d.serial = SanitizeDeviceText(sysfs::ReadAttr(d.usbDevicePath, "serial", 256).value_or(""), 64);
  d.idVendor = static_cast<uint16_t>(sysfs::ReadInt(d.usbDevicePath, "idVendor", 16).value_or(0));
  d.idProduct = static_cast<uint16_t>(sysfs::ReadInt(d.usbDevicePath, "idProduct", 16).value_or(0));
  // Only the names come from sysfs. The node itself may not exist under roots.dev yet, which is
  // why OpenStorageKey tests access before opening.
  if (const std::string sg = FirstEntry(scsiDir + "/scsi_generic"); !sg.empty()) d.sgNode = roots.dev + "/" + sg;
  if (const std::string blk = FirstEntry(scsiDir + "/block"); !blk.empty()) {
    d.blockName = blk;
    d.blockNode = roots.dev + "/" + blk;
  }
  return d;
}

// Undoes the octal escapes mountinfo uses for blanks and the like: "\040" becomes character 32, a
// space. A backslash without three octal digits after it is kept as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::all_of(s.begin() + i + 1, s.begin() + i + 4,
                                                             [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<StorageDevice> ListUsbStorageDevices(const SystemRoots& roots) {
  std::vector<StorageDevice> out;
  const std::string bus = roots.sysfs + "/bus/scsi/devices";
  for (const auto& name : sysfs::List(bus)) {
    uint32_t lun = 0;
    if (!IsScsiAddress(name, &lun)) continue;  // hosts and targets live here too
    const std::string dir = sysfs::Canonical(bus + "/" + name);
    if (dir.empty()) continue;  // a link left behind by a device that went away
    if (auto d = ReadAt(roots, dir)) out.push_back(std::move(*d));
  }
  // CD-ROM units first, then disks, then floppies, as the station has always reported them; within
  // a class by address as numbers, so host 10 comes after host 2.
  auto rank = [](StorageKind k) { return k == StorageKind::CdRom ? 0 : k == StorageKind::Disk ? 1 : 2; };
  std::stable_sort(out.begin(), out.end(), [&](const StorageDevice& a, const StorageDevice& b) {
    if (rank(a.kind) != rank(b.kind)) return rank(a.kind) < rank(b.kind);
    return ScsiAddressNumbers(a.scsiAddress) < ScsiAddressNumbers(b.scsiAddress);
  });
  return out;
}

// Looks at the path itself and up to three folders above it, enough for "<device>/block/sdb/sdb1"
// to reach its device. The first folder named like an address settles the answer, even when ReadAt
// then rejects it.
std::optional<StorageDevice> ReadStorageDevice(const SystemRoots& roots, const std::string& key) {
  std::string dir = sysfs::Canonical(key);
  for (int depth = 0; depth < 4 && !dir.empty() && dir.size() > 1; ++depth, dir = sysfs::Parent(dir)) {
    uint32_t lun = 0;
    if (IsScsiAddress(sysfs::BaseName(dir), &lun)) return ReadAt(roots, dir);
  }
  return std::nullopt;
}

std::unique_ptr<Transport> OpenStorageDevice(const StorageDevice& device, NodeOpener& opener, std::string* error) {
  if (device.lun != 0) {
    if (error) *error = device.key + ": logical unit " + std::to_string(device.lun) + " is served by unit 0";
    return nullptr;
  }
  if (device.Node().empty()) {
    if (error) *error = device.key + ": no device node";
    return nullptr;
  }
  return opener.Open(device.Node(), error);
}

// Each round reads the record again, so a node that has just appeared is picked up and a device
// that was unplugged ends the wait. The attempt comes before the deadline test, so a wait of zero
// still tries once.
std::unique_ptr<Transport> OpenStorageKey(const SystemRoots& roots, const std::string& key, NodeOpener& opener,
                                          std::string* error, std::chrono::milliseconds wait, Clock& clock,
                                          std::stop_token stop) {
  const auto start = clock.Now();
  for (;;) {
    const auto device = ReadStorageDevice(roots, key);
    if (!device) {
      if (error) *error = key + ": not a USB storage device that is present";
      return nullptr;
    }
    // Waiting cannot change the unit number; this call only fills in the error and returns null.
    if (device->lun != 0) return OpenStorageDevice(*device, opener, error);
    if (!device->Node().empty() && ::access(device->Node().c_str(), R_OK | W_OK) == 0) {
      // The node is there with its permissions: its open is the answer.
      return OpenStorageDevice(*device, opener, error);
    }
    // Written each round, so that giving up reports the state seen last.
    if (error) *error = key + (device->Node().empty() ? ": no device node" : ": " + device->Node() + " not accessible");
    if (clock.Now() - start >= wait || stop.stop_requested()) return nullptr;
    clock.Sleep(std::chrono::milliseconds(50));
  }
}

std::vector<MountRecord> ReadMountInfo(const std::string& path) {
  std::vector<MountRecord> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // A varying number of optional fields precedes the "-", so the file system type and source are
    // found relative to it. In "36 35 8:17 / /mnt/a rw shared:1 - vfat /dev/sdb1 rw" the dash is
    // field 7, the type field 8 and the source field 9.
    const auto dash = std::find(f.begin(), f.end(), "-");
    // Guarantees that fields 2 and 4 lie before the dash and that two fields follow it; shorter
    // lines are skipped.
    if (f.size() < 7 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    // Unescaping must follow the split, or a mount point containing a space would break into two
    // fields.
    out.push_back({f[2], Unescape(f[4]), *(dash + 1), Unescape(*(dash + 2))});
  }
  return out;
}

std::vector<VolumeMount> FindMounts(const SystemRoots& roots, const StorageDevice& device) {
  std::vector<VolumeMount> out;
  if (device.blockName.empty()) return out;
  const std::string blockDir = device.key + "/block/" + device.blockName;
  // The whole disk and each partition folder, by device number.
  std::vector<std::pair<std::string, std::string>> numbers;
  if (auto n = sysfs::ReadAttr(blockDir, "dev", 32)) numbers.emplace_back(device.blockName, *n);
  for (const auto& name : sysfs::List(blockDir)) {
    // Partition folders begin with the disk's name ("sdb1" under "sdb"); this passes over others
    // such as "queue".
    if (name.rfind(device.blockName, 0) != 0) continue;
    if (auto n = sysfs::ReadAttr(blockDir + "/" + name, "dev", 32)) numbers.emplace_back(name, *n);
  }
  for (const auto& m : ReadMountInfo(roots.mountinfo)) {
    for (const auto& [name, number] : numbers) {
      // One partition mounted in two places gives two entries.
      if (m.devNumber == number) out.push_back({name, number, m.mountPoint, m.fsType, m.source});
    }
  }
  return out;
}

bool HoldsSystemMount(const SystemRoots& roots, const StorageDevice& device) {
  for (const auto& m : FindMounts(roots, device)) {
    const std::string& p = m.mountPoint;
    // Only "/boot" covers what lies below it; the slash in the prefix keeps a name like "/boot2"
    // from matching.
    if (p == "/" || p == "/usr" || p == "/var" || p == "/home" || p == "/boot" || p.rfind("/boot/", 0) == 0)
      return true;
  }
  return false;
}

std::optional<std::string> FindDeviceKeyByMountPoint(const SystemRoots& roots, const std::string& mountPoint) {
  for (const auto& d : ListUsbStorageDevices(roots)) {
    for (const auto& m : FindMounts(roots, d)) {
      // An exact text comparison: "/mnt/a/" does not find a mount at "/mnt/a".
      if (m.mountPoint == mountPoint) return d.key;
    }
  }
  return std::nullopt;
}

namespace {
std::string LibusbName(long long bus, long long dev) {
  char b[32];
  std::snprintf(b, sizeof b, "%03lld/%03lld", bus, dev);
  return b;
}
}  // namespace

std::optional<std::string> UsbKernelNameFromLibusbName(const SystemRoots& roots, const std::string& name) {
  // The last two path elements are the bus and device numbers.
  const auto slash = name.rfind('/');
  // A slash at position 0 leaves no bus part, and slash - 1 below would have nothing to point at.
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  const auto before = name.rfind('/', slash - 1);
  // For "/dev/bus/usb/001/005" the slashes are at 12 and 16, which gives "001"; without an earlier
  // slash the text starts at 0.
  const std::string busText = name.substr(before == std::string::npos ? 0 : before + 1, slash - (before == std::string::npos ? 0 : before + 1));
  const std::string devText = name.substr(slash + 1);
  auto number = [](const std::string& t) -> std::optional<long long> {
    // Three digits at most, so std::stoll cannot throw; "005" becomes 5.
    if (t.empty() || t.size() > 3 || !std::all_of(t.begin(), t.end(), ::isdigit)) return std::nullopt;
    return std::stoll(t);
  };
  const auto bus = number(busText), dev = number(devText);
  if (!bus || !dev) return std::nullopt;
  const std::string dir = roots.sysfs + "/bus/usb/devices";
  for (const auto& entry : sysfs::List(dir)) {
    if (entry.find(':') != std::string::npos) continue;  // interfaces
    // An entry without these attributes reads as nullopt, which never equals the numbers parsed
    // above.
    if (sysfs::ReadInt(dir + "/" + entry, "busnum") == bus && sysfs::ReadInt(dir + "/" + entry, "devnum") == dev)
      return entry;
  }
  return std::nullopt;
}

std::optional<std::string> LibusbNameFromUsbKernelName(const SystemRoots& roots, const std::string& kernelName) {
  // A slash is refused so that the name stays a single entry of the devices folder.
  if (kernelName.empty() || kernelName.find('/') != std::string::npos) return std::nullopt;
  const std::string dir = roots.sysfs + "/bus/usb/devices/" + kernelName;
  const auto bus = sysfs::ReadInt(dir, "busnum"), dev = sysfs::ReadInt(dir, "devnum");
  if (!bus || !dev) return std::nullopt;
  return LibusbName(*bus, *dev);
}

}  // namespace kestrum::device
