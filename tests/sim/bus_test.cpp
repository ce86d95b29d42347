/*
 * Plugs simulated drives into a simulated USB bus and checks that the device layer sees them as it
 * should: in listings, in the topology, and when opened for commands. A test builds a tree of
 * controller, hubs and drives, then hands the bus's Roots() to the lookup functions and its
 * Opener() to the opening ones. Plugging, unplugging and driver changes also raise events, which
 * the fixture gathers so that their number and order can be checked. The later tests cover lost
 * connections, late device nodes, factory-mode access and bus changes while commands run.
 */
#include "sim/bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "device/storage.h"
#include "device/topology.h"
#include "tests/support/temp_dir.h"

namespace kestrum::sim {
namespace {

using device::Cdb;
using device::DataDirection;
using device::DeviceEvent;
using device::DeviceEventKind;

using kestrum::testing::TempDir;

// Asks for 36 bytes, the same length in CDB byte 4 and in the buffer. Any result that is not Done
// gives an empty vector, so callers read size 36 as answered and 0 as failed. The optional result
// is filled in on failure too, for tests that check the error.
std::vector<uint8_t> Inquiry(device::Transport& t, device::CommandResult* result = nullptr) {
  std::vector<uint8_t> buf(36);
  auto r = device::SendScsiCommand(t, device::MakeCommand(Cdb{0x12, 0, 0, 0, 36}, buf, DataDirection::In));
  if (result) *result = r;
  return r.Done() ? buf : std::vector<uint8_t>{};
}

// Member order matters. The directory is built before the bus that is given its path, and outlives
// it. The lock and the event list are built before the constructor body subscribes, but are
// destroyed before the bus, which is why the destructor has to unsubscribe.
class SimBusTest : public ::testing::Test {
 protected:
  SimBusTest() : bus(tmp.Path()) {
    // The handler captures this and takes the lock, so an event raised on another thread cannot
    // collide with Take().
    sub = bus.Events().Subscribe([this](const DeviceEvent& e) {
      std::lock_guard guard(lock);
      events.push_back(e);
    });
  }
  // Must run before the members go: a handler still subscribed would write to a destroyed list.
  ~SimBusTest() override { bus.Events().Unsubscribe(sub); }
  // Hands over the gathered events and leaves the list empty, so each call returns only what came
  // since the last one. Tests also call it just to drop the arrivals of their setup.
  std::vector<DeviceEvent> Take() {
    std::lock_guard guard(lock);
    return std::exchange(events, {});
  }
  TempDir tmp;
  SimBus bus;
  std::mutex lock;
  std::vector<DeviceEvent> events;
  uint64_t sub = 0;
};

TEST_F(SimBusTest, DiscoveryAndTopologyFindTheDrives) {
  HubId root = bus.AddController(0x1e2d, 4);
  // The hub sits on root port 3 and has 4 ports; the next one sits on root port 1 and has 7. Those
  // numbers come back below in the location path and in GetPortCount.
  HubId four = bus.AddHub(root, 3, 4);
  HubId seven = bus.AddHub(root, 1, 7, "4711");
  DriveSpec twoUnits;
  twoUnits.serial = "CDDISK";
  // Two logical units on one drive. The 5 is the SCSI peripheral type for CD-ROM, which INQUIRY
  // returns in byte 0 and which the listing turns into StorageKind::CdRom.
  twoUnits.luns = {LunSpec{5, 2048}, LunSpec{0, 8192}};
  const DriveId a = bus.Plug(four, 2, twoUnits);
  DriveSpec plain;
  plain.luns = {LunSpec{0, 4096}};
  const DriveId b = bus.Plug(seven, 5, plain);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(bus.Plug(four, 2, plain), -1);  // taken
  EXPECT_EQ(bus.Plug(four, 5, plain), -1);  // no such port

  // The events are taken right after Plug with no wait, so the test relies on them having been
  // raised before Plug returns.
  auto ev = Take();
  ASSERT_EQ(ev.size(), 5u);  // usb + 2 units, usb + 1 unit
  // The USB device is announced before its units, and the units follow in the order of Keys().
  EXPECT_EQ(ev[0].subsystem, "usb");
  EXPECT_EQ(ev[1].subsystem, "scsi");
  EXPECT_EQ(ev[1].key, bus.Keys(a)[0]);
  EXPECT_EQ(ev[2].key, bus.Keys(a)[1]);

  auto list = device::ListUsbStorageDevices(bus.Roots());
  ASSERT_EQ(list.size(), 3u);
  // Drive a comes first although its hub is on root port 3 and b's hub is on root port 1, so the
  // expected order is not that of the ports.
  EXPECT_EQ(list[0].key, bus.Keys(a)[0]);
  EXPECT_EQ(list[0].kind, device::StorageKind::CdRom);
  EXPECT_EQ(list[0].serial, "CDDISK");
  EXPECT_EQ(list[1].lun, 1u);
  EXPECT_EQ(list[2].key, bus.Keys(b)[0]);

  auto topo = device::CUsbTopology::Create(false, bus.Roots());
  // Both units of a drive answer with the one port that the drive is plugged into.
  EXPECT_EQ(topo->GetPortNumber(bus.Keys(a)[0]), 2);
  EXPECT_EQ(topo->GetPortNumber(bus.Keys(a)[1]), 2);
  EXPECT_EQ(topo->GetPortNumber(bus.Keys(b)[0]), 5);
  std::string hub, path;
  ASSERT_TRUE(topo->GetParentName(bus.Keys(a)[0], &hub));
  ASSERT_TRUE(topo->GetLocationPath(hub, &path));
  // A location path runs from the node up to the root: the hub's own port, the root hub, the
  // controller id in hex, then the computer.
  EXPECT_EQ(path, "port3\\roothub\\1e2d\\com");
  ASSERT_TRUE(topo->GetParentName(bus.Keys(b)[0], &hub));
  EXPECT_EQ(topo->GetPortCount(hub), 7);

  // The node opener reaches unit 0, whose INQUIRY tells a CD-ROM; unit 1 is not opened.
  std::string error;
  auto t = device::OpenStorageDevice(list[0], bus.Opener(), &error);
  ASSERT_TRUE(t) << error;
  auto inq = Inquiry(*t);
  ASSERT_EQ(inq.size(), 36u);
  EXPECT_EQ(inq[0], 5);
  EXPECT_FALSE(device::OpenStorageDevice(list[1], bus.Opener()));
  // Bound to usb-storage, the drive is claimed for bulk-only by taking it from its driver.
  EXPECT_TRUE(bus.OpenBulkOnly(bus.UsbName(a)));
}

TEST_F(SimBusTest, BoundDriveIsTakenFromItsDriverAndGivenBack) {
  HubId root = bus.AddController(0x1e2d, 4);
  const DriveId a = bus.Plug(root, 1, DriveSpec{});
  // Copied now because the claim below removes this SCSI device, and the removal event is compared
  // with the old key.
  const std::string oldKey = bus.Keys(a)[0];
  EXPECT_EQ(bus.DriverOf(a), "usb-storage");
  auto sg = device::OpenStorageDevice(device::ListUsbStorageDevices(bus.Roots()).at(0), bus.Opener());
  ASSERT_TRUE(sg);
  Take();
  {
    // The factory scan lists the bound drive; its claim detaches usb-storage first.
    const auto names = bus.Lister().List();
    ASSERT_EQ(names.size(), 1u);
    // The claim lasts as long as this object. The end of the block destroys it, and that hands the
    // drive back to usb-storage, so the checks on the held state must stay inside the block.
    auto bot = bus.Opener().Open(names[0]);
    ASSERT_TRUE(bot);
    EXPECT_EQ(bot->Kind(), device::TransportKind::BulkOnly);
    EXPECT_EQ(bus.DriverOf(a), "usbfs");
    auto ev = Take();
    ASSERT_EQ(ev.size(), 1u);  // the SCSI side went away with its driver
    EXPECT_EQ(ev[0].kind, DeviceEventKind::Removal);
    EXPECT_EQ(ev[0].key, oldKey);
    EXPECT_TRUE(device::ListUsbStorageDevices(bus.Roots()).empty());
    EXPECT_EQ(Inquiry(*bot).size(), 36u);
    EXPECT_EQ(Inquiry(*sg).size(), 0u);  // the old node is dead
    // Held: a second claim is refused.
    EXPECT_FALSE(bus.OpenBulkOnly(names[0]));
    // The claimed drive has no SCSI side left, so it is looked up by its USB name, in a topology
    // created with true. The tests that look up SCSI keys pass false.
    EXPECT_TRUE(device::CUsbTopology::Create(true, bus.Roots())->GetPortNumber(bus.UsbName(a)) == 1);
  }
  // Released: usb-storage has the drive again, as a new SCSI device with its arrival raised.
  EXPECT_EQ(bus.DriverOf(a), "usb-storage");
  auto ev = Take();
  // One event only: the USB device stayed on the bus all along, so just its SCSI side arrives
  // again.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, DeviceEventKind::Arrival);
  EXPECT_EQ(ev[0].subsystem, "scsi");
  const auto list = device::ListUsbStorageDevices(bus.Roots());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, ev[0].key);
  auto again = device::OpenStorageDevice(list[0], bus.Opener());
  ASSERT_TRUE(again);
  // Kept so that a failed INQUIRY prints its transport error, SCSI status and sense key.
  device::CommandResult r;
  EXPECT_EQ(Inquiry(*again, &r).size(), 36u) << device::TransportErrorName(r.error) << " " << int(r.scsiStatus)
                                              << " " << int(r.SenseKey());
}

TEST_F(SimBusTest, VendorClassDriveIsFoundAndClaimedInFactoryMode) {
  HubId root = bus.AddController(0x1e2d, 4);
  DriveSpec rom;
  rom.driver = "usbfs";
  // 0xFF is the vendor-specific USB class, not mass storage (0x08), so this drive must be found
  // and claimed without the usual class code.
  rom.interfaceClass = 0xFF;
  const DriveId a = bus.Plug(root, 2, rom);
  EXPECT_EQ(device::CUsbTopology::Create(true, bus.Roots())->GetPortNumber(bus.UsbName(a)), 2);
  auto bot = bus.OpenBulkOnly(bus.UsbName(a));
  ASSERT_TRUE(bot);
  EXPECT_EQ(Inquiry(*bot).size(), 36u);
}

TEST_F(SimBusTest, UnplugRaisesRemovalsAndEndsCommands) {
  HubId root = bus.AddController(0x1e2d, 4);
  const DriveId a = bus.Plug(root, 1, DriveSpec{});
  const DriveId b = bus.Plug(root, 2, DriveSpec{});
  // The transport below is opened from entry 0, which must be drive a, since a is the one pulled
  // while the transport is open.
  auto list = device::ListUsbStorageDevices(bus.Roots());
  ASSERT_EQ(list.size(), 2u);
  auto t = device::OpenStorageDevice(list[0], bus.Opener());
  ASSERT_TRUE(t);
  Take();
  // The key is needed after the drive has gone, for the removal event and for the topology lookup
  // that must then fail.
  const std::string key = bus.Keys(a)[0];
  ASSERT_TRUE(bus.Unplug(a));
  auto ev = Take();
  // Removal runs in the reverse order of arrival: first the SCSI unit, then the USB device.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, DeviceEventKind::Removal);
  EXPECT_EQ(ev[0].key, key);
  EXPECT_EQ(ev[1].subsystem, "usb");
  // A second unplug of the same drive reports false and does nothing more.
  EXPECT_FALSE(bus.Unplug(a));
  device::CommandResult r;
  // The returned bytes are ignored; what counts is that the open transport reports the drive as
  // gone, not as a SCSI failure.
  Inquiry(*t, &r);
  EXPECT_FALSE(r.carried);
  EXPECT_EQ(r.error, device::TransportError::DeviceGone);
  list = device::ListUsbStorageDevices(bus.Roots());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, bus.Keys(b)[0]);
  // A key that is no longer on the bus gives port -1.
  EXPECT_EQ(device::CUsbTopology::Create(false, bus.Roots())->GetPortNumber(key), -1);
  // The port is free again.
  EXPECT_GT(bus.Plug(root, 1, DriveSpec{}), 0);
}

TEST_F(SimBusTest, UnplugFaultMidCommandTakesDriveOffTheBus) {
  HubId root = bus.AddController(0x1e2d, 4);
  const DriveId a = bus.Plug(root, 1, DriveSpec{});
  auto t = device::OpenStorageDevice(device::ListUsbStorageDevices(bus.Roots()).at(0), bus.Opener());
  ASSERT_TRUE(t);
  Take();
  // After(2) lets two READ(10) commands through and strikes on the third, so the loop below counts
  // done = 2 and then stops.
  bus.Target(a)->AddFault(FaultRule::Unplug().OnOpcode(0x28).After(2));
  std::vector<uint8_t> buf(512);
  // Byte 8 asks for one block, which fills the 512-byte buffer exactly; Done() needs the full
  // length.
  Cdb read{0x28, 0, 0, 0, 0, 0, 0, 0, 1};
  int done = 0;
  device::CommandResult r;
  for (;;) {
    r = device::SendScsiCommand(*t, device::MakeCommand(read, buf, DataDirection::In));
    if (!r.Done()) break;
    ++done;
  }
  EXPECT_EQ(done, 2);
  EXPECT_EQ(r.error, device::TransportError::DeviceGone);
  auto ev = Take();
  // A drive lost through a fault must leave the bus just as Unplug does: the same two events, and
  // nothing left in the listing or in Drives().
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, DeviceEventKind::Removal);
  EXPECT_TRUE(device::ListUsbStorageDevices(bus.Roots()).empty());
  EXPECT_TRUE(bus.Drives().empty());
}

TEST_F(SimBusTest, Usb3DriveOnFoldedPort) {
  HubId root = bus.AddController(0xa36d, 4, true);
  // A USB 3 hub shows up as two hubs, one for SuperSpeed and one for the slower speeds. The drives
  // below differ in speed, yet both must name the same parent, with two populated ports counted on
  // it.
  HubId hub = bus.AddHub(root, 2, 4, "", true);
  DriveSpec fast;
  fast.driver = "uas";
  fast.speedMbps = 5000;
  const DriveId f = bus.Plug(hub, 3, fast);
  const DriveId s = bus.Plug(hub, 4, DriveSpec{});
  auto topo = device::CUsbTopology::Create(false, bus.Roots());
  EXPECT_EQ(topo->GetPortNumber(bus.Keys(f)[0]), 3);
  std::string a, b;
  ASSERT_TRUE(topo->GetParentName(bus.Keys(f)[0], &a));
  ASSERT_TRUE(topo->GetParentName(bus.Keys(s)[0], &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(topo->CountPopulatedPorts(a), 2);
  std::string path;
  ASSERT_TRUE(topo->GetLocationPath(a, &path));
  EXPECT_EQ(path, "port2\\roothub\\a36d\\com");
}

TEST_F(SimBusTest, Usb3HubWithoutPeerLinksIsOneHub) {
  HubId root = bus.AddController(0xa36d, 4, true);
  // With no peer links to tie the halves of a hub together, they must still be merged, but never
  // with those of the second hub. The two hubs have the same shape and differ only in serial and
  // root port.
  HubId hub = bus.AddHub(root, 2, 4, "H3", true, /*peerLinks=*/false);
  HubId other = bus.AddHub(root, 3, 4, "H4", true, /*peerLinks=*/false);
  DriveSpec fast;
  fast.driver = "uas";
  fast.speedMbps = 5000;
  const DriveId f = bus.Plug(hub, 3, fast);
  const DriveId s = bus.Plug(hub, 4, DriveSpec{});
  // On port 3 like the first fast drive, so only the hub tells the two apart.
  const DriveId o = bus.Plug(other, 3, fast);
  auto topo = device::CUsbTopology::Create(false, bus.Roots());
  std::string a, b, c;
  ASSERT_TRUE(topo->GetParentName(bus.Keys(f)[0], &a));
  ASSERT_TRUE(topo->GetParentName(bus.Keys(s)[0], &b));
  ASSERT_TRUE(topo->GetParentName(bus.Keys(o)[0], &c));
  EXPECT_EQ(a, b);  // both halves are one hub
  EXPECT_NE(a, c);
  EXPECT_EQ(topo->CountPopulatedPorts(a), 2);
  // One node per connector of the root hub: the two hubs, no SuperSpeed siblings.
  EXPECT_EQ(topo->Root()->children.at(0)->children.at(0)->children.size(), 2u);
  std::string node, path;
  ASSERT_TRUE(topo->GetNodeName(bus.Keys(f)[0], &node));
  ASSERT_TRUE(topo->GetLocationPath(node, &path));
  // Read from the left: the drive's port 3 on its hub, then the hub's port 2 on the root. For the
  // drive on the other hub both numbers are 3.
  EXPECT_EQ(path, "port3\\port2\\roothub\\a36d\\com");
  ASSERT_TRUE(topo->GetNodeName(bus.Keys(o)[0], &node));
  ASSERT_TRUE(topo->GetLocationPath(node, &path));
  EXPECT_EQ(path, "port3\\port3\\roothub\\a36d\\com");
}

TEST_F(SimBusTest, HubsWithOneSerialAreNamedByLocation) {
  HubId root = bus.AddController(0x1e2d, 4);
  // Two hubs report the same serial, so it cannot tell them apart and must not appear in their
  // names. The third has a serial of its own and keeps it.
  HubId h1 = bus.AddHub(root, 1, 4, "SAME");
  HubId h2 = bus.AddHub(root, 2, 4, "SAME");
  HubId h3 = bus.AddHub(root, 3, 4, "UNIQUE");
  const DriveId d1 = bus.Plug(h1, 1, DriveSpec{});
  const DriveId d2 = bus.Plug(h2, 1, DriveSpec{});
  const DriveId d3 = bus.Plug(h3, 1, DriveSpec{});
  auto topo = device::CUsbTopology::Create(false, bus.Roots());
  std::string n1, n2, n3, p1, p2;
  ASSERT_TRUE(topo->GetParentName(bus.Keys(d1)[0], &n1));
  ASSERT_TRUE(topo->GetParentName(bus.Keys(d2)[0], &n2));
  ASSERT_TRUE(topo->GetParentName(bus.Keys(d3)[0], &n3));
  EXPECT_NE(n1, n2);
  EXPECT_EQ(n1.find("SAME"), std::string::npos);
  EXPECT_NE(n3.find("#UNIQUE#"), std::string::npos);  // a serial of its own names the hub
  ASSERT_TRUE(topo->GetLocationPath(n1, &p1));
  ASSERT_TRUE(topo->GetLocationPath(n2, &p2));
  EXPECT_EQ(p1, "port1\\roothub\\1e2d\\com");
  EXPECT_EQ(p2, "port2\\roothub\\1e2d\\com");
  // Each hub counts only its own drive; if the two shared a name, their drives could be mixed up.
  EXPECT_EQ(topo->CountPopulatedPorts(n1), 1);
  EXPECT_EQ(topo->CountPopulatedPorts(n2), 1);
}

TEST_F(SimBusTest, UnplugLosesTheConnectionBeforeTheDeviceIsGone) {
  HubId root = bus.AddController(0x1e2d, 4);
  const DriveId a = bus.Plug(root, 1, DriveSpec{});
  auto t = device::OpenStorageDevice(device::ListUsbStorageDevices(bus.Roots()).at(0), bus.Opener());
  ASSERT_TRUE(t);
  // Taken while the drive is still plugged in, because the clock below needs the target after the
  // unplug.
  const std::shared_ptr<SimTarget> target = bus.Target(a);
  ASSERT_TRUE(target);
  // A teardown no test outlasts: the test ends it itself, so nothing hangs on the machine's speed.
  bus.SetUnplugTeardown(std::chrono::hours(1));
  ASSERT_TRUE(bus.Unplug(a));
  std::vector<uint8_t> buf(36);
  const auto inquiry = device::MakeCommand(Cdb{0x12, 0, 0, 0, 36}, buf, DataDirection::In);
  // Execute is a single try without the retries of SendScsiCommand, so the first error after the
  // unplug can be seen as it is.
  auto r = t->Execute(inquiry);
  EXPECT_FALSE(r.carried);
  EXPECT_EQ(r.error, device::TransportError::NotConnected);
  // The pass-through retry keeps trying while the teardown lasts, then ends with the device gone.
  struct EndsTeardown final : device::Clock {
    std::shared_ptr<SimTarget> target;
    int sleeps = 0;
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    void Sleep(std::chrono::milliseconds) override {
      if (++sleeps == 3) target->LoseConnection(std::chrono::milliseconds(0));  // the host is done
    }
  } clock;
  clock.target = target;
  r = device::SendScsiCommand(*t, inquiry, clock);
  EXPECT_EQ(r.error, device::TransportError::DeviceGone);
  EXPECT_EQ(clock.sleeps, 3);

  // Without a teardown the device is gone at once.
  bus.SetUnplugTeardown(std::chrono::milliseconds(0));
  const DriveId b = bus.Plug(root, 2, DriveSpec{});
  auto u = device::OpenStorageDevice(*device::ReadStorageDevice(bus.Roots(), bus.Keys(b)[0]), bus.Opener());
  ASSERT_TRUE(u);
  bus.Unplug(b);
  EXPECT_EQ(u->Execute(inquiry).error, device::TransportError::DeviceGone);
}

TEST_F(SimBusTest, BriefConnectionLossIsRetriedThrough) {
  HubId root = bus.AddController(0x1e2d, 4);
  const DriveId a = bus.Plug(root, 1, DriveSpec{});
  auto t = device::OpenStorageDevice(device::ListUsbStorageDevices(bus.Roots()).at(0), bus.Opener());
  ASSERT_TRUE(t);
  // With pauses of 100 ms, the tries at about 0, 100 and 200 ms fall within the loss, and the one
  // near 300 ms is answered.
  bus.Target(a)->LoseConnection(std::chrono::milliseconds(250));
  device::CommandResult r;
  EXPECT_EQ(Inquiry(*t, &r).size(), 36u);  // a few tries 100 ms apart, then answered
  EXPECT_TRUE(r.Done());
}

TEST_F(SimBusTest, NodesThatFollowTheArrivalAreWaitedFor) {
  HubId root = bus.AddController(0x1e2d, 4);
  DriveSpec late;
  late.nodeDelay = std::chrono::milliseconds(200);
  // Read before the plug, so the 200 ms delay cannot have begun earlier and the lower bound
  // checked below holds.
  const auto plugged = std::chrono::steady_clock::now();
  const DriveId a = bus.Plug(root, 1, late);
  auto ev = Take();
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_EQ(ev[1].subsystem, "scsi");
  // At the event the SCSI device is there, its nodes are not yet.
  auto now = device::ReadStorageDevice(bus.Roots(), ev[1].key);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->Node().empty());
  EXPECT_FALSE(device::OpenStorageDevice(*now, bus.Opener()));
  // OpenStorageDevice works from the entry it is given and fails at once without a node.
  // OpenStorageKey looks the key up again until the nodes are there.
  auto t = device::OpenStorageKey(bus.Roots(), ev[1].key, bus.Opener());
  ASSERT_TRUE(t);
  EXPECT_GE(std::chrono::steady_clock::now() - plugged, std::chrono::milliseconds(200));
  EXPECT_EQ(Inquiry(*t).size(), 36u);

  // A bounded wait: a device whose nodes never come, and one that is gone, give null.
  DriveSpec never;
  never.nodeDelay = std::chrono::hours(1);
  const DriveId c = bus.Plug(root, 3, never);
  std::string error;
  // The nodes are an hour away, so only the 50 ms limit can end this wait.
  EXPECT_FALSE(device::OpenStorageKey(bus.Roots(), bus.Keys(c)[0], bus.Opener(), &error, std::chrono::milliseconds(50)));
  EXPECT_NE(error.find("no device node"), std::string::npos) << error;
  // A stop request ends the wait before its first pause.
  struct CountingClock final : device::Clock {
    int sleeps = 0;
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    void Sleep(std::chrono::milliseconds) override { ++sleeps; }
  } clock;
  std::stop_source stop;
  stop.request_stop();
  // The stop was requested beforehand, so the call has to give up before it sleeps even once,
  // which the counting clock proves.
  EXPECT_FALSE(device::OpenStorageKey(bus.Roots(), bus.Keys(c)[0], bus.Opener(), nullptr, device::kNodeWait, clock,
                                      stop.get_token()));
  EXPECT_EQ(clock.sleeps, 0);
  bus.Unplug(c);
  const DriveId b = bus.Plug(root, 2, late);
  const std::string key = bus.Keys(b)[0];
  bus.Unplug(b);  // before its nodes came: they never do
  // Sleeps past the 200 ms delay, so nodes that were still due in spite of the unplug would have
  // appeared by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(device::OpenStorageKey(bus.Roots(), key, bus.Opener()));
  // Only the first drive is left, as the other two have been unplugged.
  EXPECT_EQ(device::ListUsbStorageDevices(bus.Roots()).size(), 1u);
  bus.Unplug(a);
}

TEST_F(SimBusTest, FactoryDriverDriveSpeaksBulkOnly) {
  HubId root = bus.AddController(0x1e2d, 4);
  DriveSpec held;
  // A drive that starts out on usbfs has no SCSI side, so it raises a single event and is missing
  // from the storage listing. It is reached by its USB names instead.
  held.driver = "usbfs";
  const DriveId d = bus.Plug(root, 4, held);
  auto ev = Take();
  ASSERT_EQ(ev.size(), 1u);  // only the USB device: no SCSI side
  EXPECT_EQ(ev[0].usbName, "1-4");
  EXPECT_TRUE(device::ListUsbStorageDevices(bus.Roots()).empty());
  EXPECT_EQ(device::CUsbTopology::Create(true, bus.Roots())->GetPortNumber("1-4"), 4);
  // Two names for one device: "1-4" is bus 1, port 4, while "001/002" is the bus and device
  // number, as under /dev/bus/usb.
  const auto name = device::LibusbNameFromUsbKernelName(bus.Roots(), "1-4");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "001/002");
  EXPECT_EQ(bus.LibusbNames(), std::vector<std::string>{*name});
  EXPECT_EQ(bus.Lister().List(), std::vector<std::string>{*name});
  const DriveId bound = bus.Plug(root, 1, DriveSpec{});
  EXPECT_EQ(bus.Lister().List().size(), 2u);  // a drive that usb-storage holds is listed too
  bus.Unplug(bound);
  // The way back also accepts the full device path. A well-formed name with no device behind it
  // and one that cannot be parsed both give nothing.
  EXPECT_EQ(device::UsbKernelNameFromLibusbName(bus.Roots(), "/dev/bus/usb/" + *name), "1-4");
  EXPECT_FALSE(device::UsbKernelNameFromLibusbName(bus.Roots(), "001/077"));
  EXPECT_FALSE(device::UsbKernelNameFromLibusbName(bus.Roots(), "garbage"));
  auto t = bus.Opener().Open(*name);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Kind(), device::TransportKind::BulkOnly);
  EXPECT_EQ(Inquiry(*t).size(), 36u);
  bus.Unplug(d);
  EXPECT_FALSE(bus.OpenBulkOnly("1-4"));
}

TEST_F(SimBusTest, PlugAndUnplugWhileCommandsRun) {
  HubId root = bus.AddController(0x1e2d, 4);
  const DriveId a = bus.Plug(root, 1, DriveSpec{});
  auto t = device::OpenStorageDevice(device::ListUsbStorageDevices(bus.Roots()).at(0), bus.Opener());
  ASSERT_TRUE(t);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    std::vector<uint8_t> buf(4096);
    // Eight blocks of 512 bytes fill the 4096-byte buffer.
    Cdb read{0x28, 0, 0, 0, 0, 0, 0, 0, 8};
    while (!stop.load()) device::SendScsiCommand(*t, device::MakeCommand(read, buf, DataDirection::In));
  });
  // Each round changes the bus and lists it while the worker keeps reading from the other drive.
  // The results of the reads are not checked; the test is about the two threads sharing the bus.
  for (int i = 0; i < 20; ++i) {
    const DriveId d = bus.Plug(root, 2, DriveSpec{});
    ASSERT_GT(d, 0);
    device::ListUsbStorageDevices(bus.Roots());
    ASSERT_TRUE(bus.Unplug(d));
  }
  // Set before the join, or the worker would never leave its loop. It uses locals of this test by
  // reference, so it must end before they do.
  stop.store(true);
  worker.join();
  EXPECT_EQ(bus.Drives(), std::vector<DriveId>{a});
}

}  // namespace
}  // namespace kestrum::sim
