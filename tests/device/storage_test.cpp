/*
 * Checks how USB storage units are found, ordered, described, matched to mounts and opened, using
 * a fake sysfs tree in a temporary folder. The fixture's constructor builds the same set of
 * devices for each test, which then changes attributes, folders or mounts and scans again through
 * the tree's roots. Opening ends in a RecordingOpener that only notes the node's path. The last
 * test checks the detection of the udev daemon on a plain folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "device/rescan_source.h"
#include "device/storage.h"
#include "sim/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace kestrum::device {
namespace {

using sim::FakeSysfs;
using sim::ScsiDeviceSpec;
using sim::UsbDeviceSpec;

// Gives back no transport, so each open fails after its node is noted; tests look at which nodes
// were asked for, not at the result.
class RecordingOpener : public NodeOpener {
 public:
  std::unique_ptr<Transport> Open(const std::string& node, std::string*) override {
    opened.push_back(node);
    return nullptr;
  }
  std::vector<std::string> opened;
};

// Type 5 makes a CD-ROM unit and 0 a disk. A name left empty stands for a node the unit does not
// have, as with the uas disk that has no sg node.
ScsiDeviceSpec Scsi(int host, int lun, int type, std::string sg = "", std::string block = "", std::string dev = "") {
  ScsiDeviceSpec s;
  s.host = host;
  s.lun = lun;
  s.type = type;
  s.sgName = std::move(sg);
  s.blockName = std::move(block);
  s.blockDev = std::move(dev);
  return s;
}

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() : tree(tmp.Path()) {
    const auto hc = tree.AddPciController("0000:00:14.0", 0x8086, 0x1e2d);
    root = tree.AddRootHub(hc, 1, 4);
    // A drive with a CD-ROM unit 0 and a disk unit 1.
    UsbDeviceSpec cd;
    cd.serial = "AB#12&3\\x\x01";
    auto d1 = tree.AddUsbDevice(root, 1, cd);
    auto i1 = tree.AddInterface(d1, 0, 8, 6, 0x50, "usb-storage");
    cdrom = tree.AddScsiDevice(i1, Scsi(2, 0, 5, "sg1", "sr0", "11:0"));
    disk = tree.AddScsiDevice(i1, Scsi(2, 1, 0, "sg2", "sdb", "8:16"));
    tree.AddPartition(disk, "sdb", "sdb1", "8:17");
    tree.AddPartition(disk, "sdb", "sdb2", "8:18");
    // A uas disk without an sg node.
    auto d2 = tree.AddUsbDevice(root, 2, UsbDeviceSpec{});
    auto i2 = tree.AddInterface(d2, 0, 8, 6, 0x62, "uas");
    uasDisk = tree.AddScsiDevice(i2, Scsi(3, 0, 0, "", "sdc", "8:32"));
    // A SATA disk.
    tree.AddPlainScsiDevice(tree.AddPciController("0000:00:17.0", 0x8086, 0xa352),
                            Scsi(0, 0, 0, "", "sda", "8:0"));
    // A USB card reader bound to another driver.
    auto d3 = tree.AddUsbDevice(root, 3, UsbDeviceSpec{});
    tree.AddScsiDevice(tree.AddInterface(d3, 0, 8, 6, 0x50, "ums-realtek"), Scsi(4, 0, 0, "sg9"));
  }
  // Declared before tree, which is built inside this folder: members are constructed in this order
  // and destroyed in reverse.
  kestrum::testing::TempDir tmp;
  FakeSysfs tree;
  std::string root, cdrom, disk, uasDisk;
};

TEST_F(StorageTest, ListsUsbUnitsOnly) {
  auto list = ListUsbStorageDevices(tree.Roots());
  // Five units are in the tree. The SATA disk is not on USB and the card reader is bound to
  // neither usb-storage nor uas, which leaves three.
  ASSERT_EQ(list.size(), 3u);
  // The key is the resolved path, so the same unit reached through different links has one key.
  EXPECT_EQ(list[0].key, std::filesystem::canonical(cdrom).string());
  EXPECT_EQ(list[0].kind, StorageKind::CdRom);
  EXPECT_EQ(list[0].lun, 0u);
  EXPECT_EQ(list[0].usbDevice, "1-1");
  EXPECT_EQ(list[0].sgNode, tree.Roots().dev + "/sg1");
  EXPECT_EQ(list[0].driver, "usb-storage");
  EXPECT_EQ(list[0].idVendor, 0x1234);
  EXPECT_EQ(list[1].kind, StorageKind::Disk);
  EXPECT_EQ(list[1].lun, 1u);
  EXPECT_EQ(list[2].driver, "uas");
  EXPECT_TRUE(list[2].sgNode.empty());
  EXPECT_EQ(list[2].Node(), tree.Roots().dev + "/sdc");  // falls back to the block node
}

TEST_F(StorageTest, SerialIsSanitised) {
  auto d = ReadStorageDevice(tree.Roots(), cdrom);
  ASSERT_TRUE(d);
  // The #, the &, the backslash and the 0x01 byte each turn into one underscore, so the length
  // stays the same.
  EXPECT_EQ(d->serial, "AB_12_3_x_");
  EXPECT_EQ(SanitizeDeviceText(std::string(300, 'A'), 64).size(), 64u);
  EXPECT_EQ(SanitizeDeviceText("  ab  "), "ab");
}

TEST_F(StorageTest, OnlyUnitZeroOpens) {
  RecordingOpener opener;
  auto list = ListUsbStorageDevices(tree.Roots());
  std::string error;
  // The result and the error are ignored: the opener fails by design, and what counts is that unit
  // 1 of the first drive never reaches it.
  for (const auto& d : list) OpenStorageDevice(d, opener, &error);
  ASSERT_EQ(opener.opened.size(), 2u);
  EXPECT_EQ(opener.opened[0], tree.Roots().dev + "/sg1");
  EXPECT_EQ(opener.opened[1], tree.Roots().dev + "/sdc");
}

TEST_F(StorageTest, UnpluggedAndBrokenDevicesAreSkipped) {
  // The SCSI folder went away while its bus link is still there.
  std::filesystem::remove_all(uasDisk);
  // An attribute that cannot be read as a file.
  std::filesystem::remove(cdrom + "/type");
  // A folder in place of the file makes the read itself fail, unlike an attribute that is simply
  // absent.
  std::filesystem::create_directory(cdrom + "/type");
  auto list = ListUsbStorageDevices(tree.Roots());
  // The uas disk and the CD-ROM unit drop out, and the intact disk on the same drive as the broken
  // unit must still be listed.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].lun, 1u);
  EXPECT_FALSE(ReadStorageDevice(tree.Roots(), cdrom));
  // Garbage in numeric attributes reads as absent.
  tree.WriteAttr(disk, "type", "zero");
  EXPECT_TRUE(ListUsbStorageDevices(tree.Roots()).empty());
}

TEST_F(StorageTest, OfflineDeviceIsSkipped) {
  tree.WriteAttr(disk, "state", "offline");
  auto list = ListUsbStorageDevices(tree.Roots());
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(StorageTest, EmptyTreeGivesEmptyList) {
  kestrum::testing::TempDir other;
  FakeSysfs empty(other.Path());
  EXPECT_TRUE(ListUsbStorageDevices(empty.Roots()).empty());
  // Roots that do not exist give an empty list too, not an error.
  SystemRoots missing{other.Path() + "/none", "/dev", "/nonexistent"};
  EXPECT_TRUE(ListUsbStorageDevices(missing).empty());
}

TEST_F(StorageTest, MountsOfPartitions) {
  // Mounts are tied to partitions by device number: 8:17 is sdb1 and 8:18 is sdb2, while 8:0
  // belongs to the SATA disk and must not be counted below.
  tree.AddMount("8:17", "/media/station/KESTRUM A", "vfat", "/dev/sdb1");
  tree.AddMount("8:18", "/media/station/B", "exfat", "/dev/sdb2");
  tree.AddMount("8:0", "/", "ext4", "/dev/sda");
  auto d = ReadStorageDevice(tree.Roots(), disk);
  ASSERT_TRUE(d);
  auto mounts = FindMounts(tree.Roots(), *d);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].blockName, "sdb1");
  EXPECT_EQ(mounts[0].mountPoint, "/media/station/KESTRUM A");
  EXPECT_EQ(mounts[0].fsType, "vfat");
  EXPECT_EQ(mounts[1].fsType, "exfat");
  // Both volumes of the disk lead to the same key; the SATA root does not lead to any.
  EXPECT_EQ(FindDeviceKeyByMountPoint(tree.Roots(), "/media/station/KESTRUM A"), d->key);
  EXPECT_EQ(FindDeviceKeyByMountPoint(tree.Roots(), "/media/station/B"), d->key);
  EXPECT_FALSE(FindDeviceKeyByMountPoint(tree.Roots(), "/"));
  EXPECT_FALSE(HoldsSystemMount(tree.Roots(), *d));
  // Partition 8:18 is now mounted twice. One mount in a system place is enough to mark the whole
  // disk.
  tree.AddMount("8:18", "/boot/efi", "vfat", "/dev/sdb2");
  EXPECT_TRUE(HoldsSystemMount(tree.Roots(), *d));
}

TEST_F(StorageTest, KeyFromPathInsideDevice) {
  // A path below the unit's folder leads up to the unit that holds it. The root hub lies above all
  // units, so it yields nothing.
  auto d = ReadStorageDevice(tree.Roots(), disk + "/block/sdb/sdb1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->lun, 1u);
  EXPECT_FALSE(ReadStorageDevice(tree.Roots(), root));
}

TEST_F(StorageTest, AddressesOrderAsNumbersWithinEachClass) {
  // Hosts 10 and 2 would sort "10:..." first as text.
  UsbDeviceSpec hubSpec;
  hubSpec.deviceClass = 9;
  hubSpec.ports = 4;
  // The new drives sit behind a further hub, so the scan must also find units deeper in the tree.
  auto hub = tree.AddUsbDevice(root, 4, hubSpec);
  auto d4 = tree.AddUsbDevice(hub, 1, UsbDeviceSpec{});
  tree.AddScsiDevice(tree.AddInterface(d4, 0, 8, 6, 0x50, "usb-storage"), Scsi(10, 0, 0, "sg10", "sdd", "8:48"));
  auto d5 = tree.AddUsbDevice(hub, 2, UsbDeviceSpec{});
  tree.AddScsiDevice(tree.AddInterface(d5, 0, 8, 6, 0x50, "usb-storage"), Scsi(11, 0, 5, "sg11", "sr1", "11:1"));
  std::vector<std::string> order;
  for (const auto& d : ListUsbStorageDevices(tree.Roots())) order.push_back(d.scsiAddress);
  // CD-ROM units first (2, then 11), then the disks (2:0:0:1, 3, 10).
  EXPECT_EQ(order, (std::vector<std::string>{"2:0:0:0", "11:0:0:0", "2:0:0:1", "3:0:0:0", "10:0:0:0"}));
}

}  // namespace
}  // namespace kestrum::device

namespace kestrum::device {
namespace {

// udevd is known to run by its control socket; without it no device event reaches the station.
TEST(UdevDaemon, IsSeenByItsControlSocket) {
  testing::TempDir run;
  EXPECT_FALSE(UdevDaemonRunning(run.Path()));
  std::filesystem::create_directory(run.Path() + "/control");  // any kind of node will do
  EXPECT_TRUE(UdevDaemonRunning(run.Path()));
  // A run folder that does not exist counts as no daemon.
  EXPECT_FALSE(UdevDaemonRunning(run.Path() + "/missing"));
}

}  // namespace
}  // namespace kestrum::device
