/*
 * Builds a fake sysfs tree in a temporary folder, takes a CUsbTopology snapshot of it and checks
 * where the snapshot places drives and hubs. A test first adds controllers, root hubs, hubs and
 * devices, and then calls Create on the finished tree. PlugStorage hands back the key of a drive;
 * from that key the lookups lead to a port number, the drive's own node name or its parent hub's
 * name. Path turns such a name into a location that reads from the device outwards to the
 * controller.
 */
#include <gtest/gtest.h>

#include "device/topology.h"
#include "sim/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace kestrum::device {
namespace {

using sim::FakeSysfs;
using sim::ScsiDeviceSpec;
using sim::UsbDeviceSpec;

// Device class 9 is the USB hub class. Speeds are in Mbit/s: 480 is USB 2 high speed, and a test
// passes 5000 for the SuperSpeed half of a USB 3 hub.
UsbDeviceSpec Hub(int ports, int speed = 480, std::string serial = "") {
  UsbDeviceSpec s;
  s.deviceClass = 9;
  s.ports = ports;
  s.speedMbps = speed;
  s.serial = std::move(serial);
  s.idVendor = 0x05e3;
  s.idProduct = 0x0610;
  return s;
}

UsbDeviceSpec Drive(std::string serial = "", int speed = 480) {
  UsbDeviceSpec s;
  s.serial = std::move(serial);
  s.speedMbps = speed;
  return s;
}

class TopologyTest : public ::testing::Test {
 protected:
  TopologyTest() : tree(tmp.Path()) {}
  // A storage drive on a hub port; returns its SCSI device folder (the storage key).
  std::string PlugStorage(const std::string& hub, int port, const std::string& serial, int host,
                          const std::string& driver = "usb-storage", int speed = 480) {
    auto dev = tree.AddUsbDevice(hub, port, Drive(serial, speed));
    // Class 8, subclass 6, protocol 0x50 is mass storage with SCSI commands over bulk-only
    // transport. The triple stays the same when the driver is "uas"; only the driver name differs.
    auto iface = tree.AddInterface(dev, 0, 8, 6, 0x50, driver);
    ScsiDeviceSpec s;
    // Tests with several drives give each one a different host number, so that their SCSI device
    // folders, and with them their keys, stay apart.
    s.host = host;
    return tree.AddScsiDevice(iface, s);
  }
  std::string PlugKeyboard(const std::string& hub, int port) {
    auto dev = tree.AddUsbDevice(hub, port, UsbDeviceSpec{});
    // Interface class 3 is HID, and 1, 1 marks a boot keyboard. No SCSI device is added below it,
    // so a keyboard has no storage key and the device folder is returned instead.
    tree.AddInterface(dev, 0, 3, 1, 1, "usbhid");
    return dev;
  }
  static std::string Path(const CUsbTopology& t, const std::string& id) {
    std::string p;
    return t.GetLocationPath(id, &p) ? p : "<none>";
  }
  // Must stay declared before tree: members are constructed in declaration order, and the
  // constructor passes tmp.Path() to tree.
  kestrum::testing::TempDir tmp;
  FakeSysfs tree;
};

TEST_F(TopologyTest, DriveOnFourPortHub) {
  auto hc = tree.AddPciController("0000:00:1d.0", 0x8086, 0x1e2d);
  auto root = tree.AddRootHub(hc, 1, 6);
  auto hub = tree.AddUsbDevice(root, 3, Hub(4));
  auto key = PlugStorage(hub, 2, "SER123", 2);
  auto t = CUsbTopology::Create(false, tree.Roots());

  EXPECT_EQ(t->GetPortNumber(key), 2);
  std::string parent, node;
  ASSERT_TRUE(t->GetParentName(key, &parent));
  ASSERT_TRUE(t->GetNodeName(key, &node));
  // The kernel's name for the device: bus 1, root port 3, then port 2 of the hub plugged in there.
  EXPECT_EQ(node, "1-3.2");
  // The path starts at the device and ends at "com". The hub sits on port 3 of the root hub, and
  // 1e2d is the controller's PCI device id in hex. The drive's path below has one more step,
  // port2, in front.
  EXPECT_EQ(Path(*t, parent), "port3\\roothub\\1e2d\\com");
  EXPECT_EQ(Path(*t, node), "port2\\port3\\roothub\\1e2d\\com");
  EXPECT_EQ(t->GetPortCount(parent), 4);
  EXPECT_EQ(t->CountPopulatedPorts(parent), 1);
  // The hub's name ends its instance part in its port on the parent.
  EXPECT_NE(parent.find("&3#{"), std::string::npos) << parent;
  std::string grand;
  // One step further up is the root hub, recognised by its 6 ports where the external hub has 4.
  ASSERT_TRUE(t->GetParentNameById(parent, &grand));
  EXPECT_EQ(t->GetPortCount(grand), 6);
  // The controller and its root hub appear once each.
  ASSERT_EQ(t->Root()->children.size(), 1u);
  EXPECT_EQ(t->Root()->children[0]->info.type, UsbNodeType::HostController);
  // The index counts from 1, while the children are addressed from 0.
  EXPECT_EQ(t->Root()->children[0]->info.index, 1u);
  // A key that is no drive.
  EXPECT_EQ(t->GetPortNumber("/nowhere"), -1);
  // The hub is in the tree, but its folder is not a storage key, so the lookup refuses it.
  EXPECT_FALSE(t->GetParentName(hub, &parent));
}

TEST_F(TopologyTest, KeyboardGetsNodeOnlyOnFourPortHub) {
  auto hc = tree.AddPciController("0000:00:14.0", 0x8086, 0xa36d);
  auto root = tree.AddRootHub(hc, 1, 8);
  auto seven = tree.AddUsbDevice(root, 1, Hub(7, 480, "777"));
  auto four = tree.AddUsbDevice(root, 2, Hub(4));
  PlugKeyboard(seven, 1);
  PlugStorage(seven, 2, "", 2);
  PlugKeyboard(four, 1);
  PlugStorage(four, 3, "", 3);
  auto t = CUsbTopology::Create(false, tree.Roots());
  const auto& roothub = t->Root()->children[0]->children[0];
  ASSERT_EQ(roothub->children.size(), 2u);
  const std::string sevenName = roothub->children[0]->info.name;
  const std::string fourName = roothub->children[1]->info.name;
  EXPECT_NE(sevenName.find("#777#"), std::string::npos) << sevenName;  // a hub with a serial
  // The seven-port hub carries a keyboard and a drive but counts only the drive. The four-port hub
  // below is filled the same way and counts both.
  EXPECT_EQ(t->CountPopulatedPorts(sevenName), 1);
  EXPECT_EQ(t->CountPopulatedPorts(fourName), 2);
  EXPECT_EQ(t->CountPopulatedPorts("no such hub"), -1);
}

TEST_F(TopologyTest, Usb3ControllerAndHubFoldIntoOneLocation) {
  auto hc = tree.AddPciController("0000:00:14.0", 0x8086, 0xa36d);
  auto hs = tree.AddRootHub(hc, 1, 4, 480);
  // A USB 3 controller shows up as two root hubs, here bus 1 for USB 2 and bus 2 for SuperSpeed.
  // The peer links say which ports of the two share a connector.
  auto ss = tree.AddRootHub(hc, 2, 2, 5000);
  // SuperSpeed root port 1 is the connector of USB 2 port 3.
  std::filesystem::create_directory_symlink(FakeSysfs::PortDir(hs, 3), FakeSysfs::PortDir(ss, 1) + "/peer");
  std::filesystem::create_directory_symlink(FakeSysfs::PortDir(ss, 1), FakeSysfs::PortDir(hs, 3) + "/peer");
  // A USB 3 hub: its USB 2 half on port 3, its SuperSpeed half on SS port 1.
  auto hub2 = tree.AddUsbDevice(hs, 3, Hub(4, 480));
  auto hub3 = tree.AddUsbDevice(ss, 1, Hub(4, 5000));
  for (int p = 1; p <= 4; ++p) tree.LinkPeers(hub2, hub3, p);
  // A USB 3 drive on port 2 (SuperSpeed half), a USB 2 drive on port 4 (USB 2 half).
  auto fast = PlugStorage(hub3, 2, "FAST", 2, "uas", 5000);
  auto slow = PlugStorage(hub2, 4, "SLOW", 3);
  auto direct = PlugStorage(ss, 2, "ROOT", 4, "uas", 5000);  // SS root port 2 has no peer

  auto t = CUsbTopology::Create(false, tree.Roots());
  ASSERT_EQ(t->Root()->children.size(), 1u);
  const auto& roothub = t->Root()->children[0]->children;
  ASSERT_EQ(roothub.size(), 1u);
  std::string fastHub, slowHub, fastNode, slowNode;
  ASSERT_TRUE(t->GetParentName(fast, &fastHub));
  ASSERT_TRUE(t->GetParentName(slow, &slowHub));
  // The drives hang on different buses, yet they name the same parent. Its four connectors are
  // therefore counted once, not as 4 + 4, and two of them are populated.
  EXPECT_EQ(fastHub, slowHub);
  EXPECT_EQ(t->CountPopulatedPorts(fastHub), 2);
  EXPECT_EQ(t->GetPortCount(fastHub), 4);
  // The USB 2 port number wins: the SuperSpeed half sits on port 1 of its own root hub, but that
  // port's peer is port 3.
  EXPECT_EQ(Path(*t, fastHub), "port3\\roothub\\a36d\\com");
  ASSERT_TRUE(t->GetNodeName(fast, &fastNode));
  EXPECT_EQ(Path(*t, fastNode), "port2\\port3\\roothub\\a36d\\com");
  EXPECT_EQ(t->GetPortNumber(slow), 4);
  // With no peer to translate to, the SuperSpeed port keeps its own number.
  EXPECT_EQ(t->GetPortNumber(direct), 2);
}

TEST_F(TopologyTest, NonPciControllerHasEmptyLabel) {
  auto hc = tree.AddPlatformController("xhci-hcd.0.auto");
  auto root = tree.AddRootHub(hc, 1, 1);
  auto key = PlugStorage(root, 1, "X", 2);
  auto t = CUsbTopology::Create(false, tree.Roots());
  std::string node;
  ASSERT_TRUE(t->GetNodeName(key, &node));
  // A controller that is no PCI device has no id to show. Its step stays in the path as an empty
  // one, hence the two backslashes between roothub and com.
  EXPECT_EQ(Path(*t, node), "port1\\roothub\\\\com");
}

TEST_F(TopologyTest, ControllersInBusOrderAndBrokenAttributes) {
  auto a = tree.AddPciController("0000:00:1a.0", 0x8086, 0x1e2d);
  auto b = tree.AddPciController("0000:00:1d.0", 0x8086, 0x1e26);
  // The controller on bus 2 gets its root hub first, so the order checked below cannot come from
  // the order of creation.
  tree.AddRootHub(b, 2, 2);
  auto ra = tree.AddRootHub(a, 1, 2);
  auto bad = tree.AddUsbDevice(ra, 1, Hub(4));
  tree.WriteAttr(bad, "maxchild", "abc");
  auto huge = tree.AddUsbDevice(ra, 2, Hub(4));
  tree.WriteAttr(huge, "maxchild", "4000");
  auto t = CUsbTopology::Create(false, tree.Roots());
  ASSERT_EQ(t->Root()->children.size(), 2u);
  EXPECT_EQ(t->Root()->children[0]->info.label, "1e2d");
  EXPECT_EQ(t->Root()->children[1]->info.label, "1e26");
  EXPECT_EQ(t->Root()->children[1]->info.index, 2u);
  const auto& hubs = t->Root()->children[0]->children[0]->children;
  ASSERT_EQ(hubs.size(), 2u);
  // A port count that is no number reads as 0, and 4000 is cut to 31. Both hubs stay in the tree
  // all the same.
  EXPECT_EQ(hubs[0]->info.portCount, 0u);
  EXPECT_EQ(hubs[1]->info.portCount, 31u);
}

TEST_F(TopologyTest, IdenticalControllersGetDistinctLabels) {
  // Three cards of one kind; bus numbers in another order than the PCI addresses.
  auto c = tree.AddPciController("0000:05:00.0", 0x1b73, 0x1100);
  auto a = tree.AddPciController("0000:03:00.0", 0x1b73, 0x1100);
  auto b = tree.AddPciController("0000:04:00.0", 0x1b73, 0x1100);
  auto ka = PlugStorage(tree.AddRootHub(a, 3, 4), 1, "A", 2);
  auto kb = PlugStorage(tree.AddRootHub(b, 1, 4), 1, "B", 3);
  auto kc = PlugStorage(tree.AddRootHub(c, 2, 4), 1, "C", 4);
  auto t = CUsbTopology::Create(false, tree.Roots());
  std::string na, nb, nc;
  ASSERT_TRUE(t->GetNodeName(ka, &na));
  ASSERT_TRUE(t->GetNodeName(kb, &nb));
  ASSERT_TRUE(t->GetNodeName(kc, &nc));
  // Labels follow the PCI address: 03:00.0 is on bus 3 and gets the plain 1100, 04:00.0 on bus 1
  // gets -2, and 05:00.0, created first, gets -3.
  EXPECT_EQ(Path(*t, na), "port1\\roothub\\1100\\com");
  EXPECT_EQ(Path(*t, nb), "port1\\roothub\\1100-2\\com");
  EXPECT_EQ(Path(*t, nc), "port1\\roothub\\1100-3\\com");
}

TEST_F(TopologyTest, FactoryModeFindsClaimedDrivesByKernelName) {
  auto hc = tree.AddPciController("0000:00:1d.0", 0x8086, 0x1e2d);
  auto root = tree.AddRootHub(hc, 1, 7);
  auto dev = tree.AddUsbDevice(root, 5, Drive("S"));
  // An interface held by usbfs belongs to a user-space driver. No SCSI device exists for it, so
  // factory mode finds the drive by its kernel name, 1-5.
  tree.AddInterface(dev, 0, 8, 6, 0x50, "usbfs");
  auto bound = PlugStorage(root, 6, "B", 3);
  auto t = CUsbTopology::Create(true, tree.Roots());
  EXPECT_EQ(t->GetPortNumber("1-5"), 5);
  EXPECT_EQ(t->GetPortNumber("1-6"), -1);  // still bound to usb-storage: not the factory driver's
  auto m = CUsbTopology::Create(false, tree.Roots());
  // The normal mode is the mirror image: it finds the bound drive by its SCSI folder and does not
  // know the claimed one.
  EXPECT_EQ(m->GetPortNumber(bound), 6);
  EXPECT_EQ(m->GetPortNumber("1-5"), -1);
}

TEST_F(TopologyTest, UnpluggedDriveLeavesTheSnapshot) {
  auto hc = tree.AddPciController("0000:00:1d.0", 0x8086, 0x1e2d);
  auto root = tree.AddRootHub(hc, 1, 7);
  auto key = PlugStorage(root, 1, "A", 2);
  EXPECT_EQ(CUsbTopology::Create(false, tree.Roots())->GetPortNumber(key), 1);
  // Removes the device on port 1 of bus 1. Create runs again afterwards, so the second check looks
  // at a snapshot taken without the drive.
  tree.Remove(tree.Sys() + "/devices/pci0000:00/0000:00:1d.0/usb1/1-1");
  EXPECT_EQ(CUsbTopology::Create(false, tree.Roots())->GetPortNumber(key), -1);
}

}  // namespace
}  // namespace kestrum::device
