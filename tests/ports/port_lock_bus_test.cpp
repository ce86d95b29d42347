// The hub-group rules on the simulated bus: one to four 4-port hubs on a PC's root hub and on a
// board, 16 rows. Every drive gets a row of its own, each hub its four rows in a row, and a new
// start with the drives plugged in another order gives every port the same row. Stray drives
// plugged beside the hubs, in the middle of the batch, change none of it: a hub's rows follow the
// hubs alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "platform/ini.h"
#include "ports/port_lock.h"
#include "sim/bus.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

using testing::TempDir;

struct Layout {
  const char* name;
  bool onBoard;            // the hubs sit on a 4-port hub (the board) on root port 2
  int rootPorts;           // ports of the root hub
  std::vector<int> ports;  // the hubs' ports on their parent
  // The group (four rows) of each hub when the drives first arrive hub after hub; -1: any
  // distinct group.
  std::vector<int> groups;
  std::vector<int> strays = {};  // ports of the hubs' parent where a drive is plugged as well
  int straysAfter = 0;           // hub drives that arrive before the strays
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

const Layout kLayouts[] = {
    {"OneHubOnTheRootHub", false, 7, {3}, {0}},
    {"TwoHubsOnTheRootHub", false, 7, {3, 5}, {0, 1}},
    {"ThreeHubsOnTheRootHub", false, 7, {3, 5, 6}, {0, 1, 2}},
    {"FourHubsOnTheRootHub", false, 7, {1, 3, 5, 7}, {0, 1, 2, 3}},
    {"FourHubsFillingAFourPortRootHub", false, 4, {4, 2, 3, 1}, {3, 1, 2, 0}},
    {"OneHubOnABoard", true, 7, {3}, {0}},
    {"TwoHubsOnABoard", true, 7, {3, 4}, {0, 1}},
    {"ThreeHubsOnABoard", true, 7, {1, 2, 4}, {0, 1, 2}},
    {"FourHubsOnABoard", true, 7, {2, 4, 1, 3}, {1, 3, 0, 2}},
    {"OneHubOnTheRootHubAStrayDriveBeside", false, 7, {3}, {0}, {1}, 2},
    {"TwoHubsOnTheRootHubAStrayDriveBetween", false, 7, {3, 5}, {0, 1}, {4}, 2},
    {"OneHubOnABoardStrayDrivesFillingIt", true, 7, {3}, {0}, {1, 2, 4}, 3},
    {"TwoHubsOnABoardStrayDrivesFillingIt", true, 7, {3, 4}, {0, 1}, {1, 2}, 5},
    {"ThreeHubsOnABoardAStrayDriveFillingIt", true, 7, {1, 2, 4}, {0, 1, 2}, {3}, 6},
};

// One start of the station: the line built afresh, a drive plugged on every port of every hub in
// the given order, each drive's row asked of the rules. Returns the row of each (hub, port).
std::map<std::pair<int, int>, int> Start(const Layout& l, const std::string& folder, const std::string& ini,
                                         const std::vector<std::pair<int, int>>& order) {
  sim::SimBus bus(folder);
  const sim::HubId root = bus.AddController(0x1e2d, l.rootPorts);
  const sim::HubId parent = l.onBoard ? bus.AddHub(root, 2, 4) : root;
  std::vector<sim::HubId> hubs;
  for (int port : l.ports) hubs.push_back(bus.AddHub(parent, port, 4));
  PortLock rules(ini, MakeUsbLockTopology(bus.Roots()));
  std::map<std::pair<int, int>, int> rows;
  int serial = 0;
  for (const auto& at : order) {
    if (static_cast<int>(rows.size()) == l.straysAfter)
      for (int port : l.strays) {
        sim::DriveSpec stray;
        stray.serial = "S" + std::to_string(port);
        EXPECT_GE(bus.Plug(parent, port, stray), 0) << "stray on port " << port;
      }
    sim::DriveSpec drive;
    drive.serial = "D" + std::to_string(++serial);
    const sim::DriveId id = bus.Plug(hubs[static_cast<std::size_t>(at.first)], at.second, drive);
    EXPECT_GE(id, 0);
    if (id < 0) continue;
    const SlotChoice choice = rules.ChooseSlot(bus.Keys(id).front(), 16, false);
    EXPECT_GE(choice.slot, 0) << "hub " << at.first << " port " << at.second << ": " << choice.reason;
    rows[at] = choice.slot;
  }
  return rows;
}

// Plugs a drive of the next serial number and asks the rules for its row among 16.
SlotChoice PlugAndChoose(sim::SimBus& bus, PortLock& rules, sim::HubId hub, int port, int* serial) {
  sim::DriveSpec drive;
  drive.serial = "D" + std::to_string(++*serial);
  const sim::DriveId id = bus.Plug(hub, port, drive);
  EXPECT_GE(id, 0);
  return id < 0 ? SlotChoice{-2, "not plugged"} : rules.ChooseSlot(bus.Keys(id).front(), 16, false);
}

class HubLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(HubLayouts, EveryPortHasAFixedRow) {
  const Layout& l = GetParam();
  TempDir dir;
  const std::string ini = dir.File("LockPort.ini");
  std::vector<std::pair<int, int>> order;
  for (int h = 0; h < static_cast<int>(l.ports.size()); ++h)
    for (int p = 1; p <= 4; ++p) order.emplace_back(h, p);
  const auto first = Start(l, dir.File("run1"), ini, order);
  ASSERT_EQ(first.size(), order.size());
  std::set<int> taken;
  for (const auto& [at, row] : first) {
    EXPECT_TRUE(taken.insert(row).second) << "row " << row << " given twice";
    EXPECT_EQ(row, 4 * l.groups[static_cast<std::size_t>(at.first)] + at.second - 1)
        << "hub on port " << l.ports[static_cast<std::size_t>(at.first)] << ", drive on its port " << at.second;
  }
  // A new start, the drives arriving the other way round: the rows stay with their ports.
  std::vector<std::pair<int, int>> reversed(order.rbegin(), order.rend());
  EXPECT_EQ(Start(l, dir.File("run2"), ini, reversed), first);
}

INSTANTIATE_TEST_SUITE_P(Type1, HubLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& p) { return std::string(p.param.name); });

// A 7-port hub with a 4-port hub inside, on a PC's root hub: drives come and go on the outer
// ports from one start to the next, and the inner hub keeps its four rows in one group.
TEST(HubCount, AnInnerHubKeepsItsRowsWhateverTheOuterPortsHold) {
  TempDir dir;
  const std::string ini = dir.File("LockPort.ini");
  // Outer ports with a drive in each start, and when the inner hub's drives arrive among them.
  const std::vector<std::vector<int>> outer = {{}, {1}, {2, 5}, {1, 2, 3, 4, 5, 6}, {6}, {3, 4}};
  std::map<int, int> firstRows;
  for (std::size_t start = 0; start < outer.size(); ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    sim::SimBus bus(dir.File("run" + std::to_string(start)));
    const sim::HubId root = bus.AddController(0x1e2d, 4);
    const sim::HubId seven = bus.AddHub(root, 2, 7);
    const sim::HubId inner = bus.AddHub(seven, 7, 4);
    PortLock rules(ini, MakeUsbLockTopology(bus.Roots()));
    std::map<int, int> rows;
    int serial = 0;
    auto plug = [&](sim::HubId hub, int port) { return PlugAndChoose(bus, rules, hub, port, &serial); };
    // Inner and outer drives alternate, the inner ones in another order each start.
    std::vector<int> innerPorts = {1, 2, 3, 4};
    std::rotate(innerPorts.begin(), innerPorts.begin() + static_cast<long>(start % 4), innerPorts.end());
    std::size_t o = 0;
    for (int p : innerPorts) {
      if (o < outer[start].size()) {
        const int port = outer[start][o++];
        EXPECT_EQ(plug(seven, port).slot, -1) << "a drive on outer port " << port << " has no row of its own";
      }
      const SlotChoice choice = plug(inner, p);
      EXPECT_GE(choice.slot, 0) << "inner port " << p << ": " << choice.reason;
      rows[p] = choice.slot;
    }
    for (; o < outer[start].size(); ++o) EXPECT_EQ(plug(seven, outer[start][o]).slot, -1);
    const int base = rows[1];
    EXPECT_EQ(base % 4, 0);
    for (int p = 1; p <= 4; ++p) EXPECT_EQ(rows[p], base + p - 1) << "inner port " << p;
    if (start == 0)
      firstRows = rows;
    else
      EXPECT_EQ(rows, firstRows);
  }
  // One block was ever registered: the inner hub's.
  IniFile file(ini);
  auto doc = file.Read();
  int blocks = 0;
  for (int g = 0; g < 4; ++g) blocks += !doc->GetString("LockPort", "Hub" + std::to_string(g)).empty();
  EXPECT_EQ(blocks, 1);
}

// Drives plugged straight into the computer's root ports beside hubs, on a 4-port root hub (as
// --simulate 16 builds it, with a hub inside a hub) and on a 10-port one, over four starts in
// different orders with root drives on different ports: a root-port drive has no hub of its own,
// so it is a guest, and the hubs keep their rows in every start.
struct RootPortLine {
  const char* name;
  int rootPorts;
  std::vector<int> hubPorts;   // hubs on root ports
  int innerOn = -1;            // index of the hub carrying a 4-port hub on its port 4, -1 none
  std::vector<std::vector<int>> rootDrives;  // per start: root ports holding a drive
  int blocks;                  // hub blocks in LockPort.ini at the end
};

void PrintTo(const RootPortLine& l, std::ostream* os) { *os << l.name; }

class RootPortDrives : public ::testing::TestWithParam<RootPortLine> {};

TEST_P(RootPortDrives, TakeGuestRowsAndLeaveTheHubsTheirs) {
  const RootPortLine& l = GetParam();
  TempDir dir;
  const std::string ini = dir.File("LockPort.ini");
  std::map<std::pair<int, int>, int> firstRows;  // (hub, port) -> row
  for (std::size_t start = 0; start < l.rootDrives.size(); ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    sim::SimBus bus(dir.File("run" + std::to_string(start)));
    const sim::HubId root = bus.AddController(0x1e2d, l.rootPorts);
    std::vector<sim::HubId> hubs;
    for (int port : l.hubPorts) hubs.push_back(bus.AddHub(root, port, 4));
    if (l.innerOn >= 0) hubs.push_back(bus.AddHub(hubs[static_cast<std::size_t>(l.innerOn)], 4, 4));
    // The hub drives, a hub that carries another leaving that port to it.
    std::vector<std::pair<int, int>> hubDrives;
    for (int h = 0; h < static_cast<int>(hubs.size()); ++h)
      for (int p = 1; p <= 4; ++p)
        if (h != l.innerOn || p != 4) hubDrives.emplace_back(h, p);
    if (start % 2 == 1) std::reverse(hubDrives.begin(), hubDrives.end());
    PortLock rules(ini, MakeUsbLockTopology(bus.Roots()));
    int serial = 0;
    auto plug = [&](sim::HubId hub, int port) { return PlugAndChoose(bus, rules, hub, port, &serial); };
    // Start 1: the root drives first; 2: last; 3 and 4: between the hubs' drives.
    const std::vector<int>& roots = l.rootDrives[start];
    const std::size_t rootsAfter = start == 0 ? 0 : start == 1 ? hubDrives.size() : hubDrives.size() / 2;
    std::map<std::pair<int, int>, int> rows;
    int guests = 0;
    for (std::size_t i = 0; i <= hubDrives.size(); ++i) {
      if (i == rootsAfter)
        for (int port : roots) {
          const SlotChoice choice = plug(root, port);
          EXPECT_EQ(choice.slot, -1) << "root port " << port;
          EXPECT_NE(choice.reason.find("root port"), std::string::npos) << choice.reason;
          ++guests;
        }
      if (i == hubDrives.size()) break;
      const auto at = hubDrives[i];
      const SlotChoice choice = plug(hubs[static_cast<std::size_t>(at.first)], at.second);
      EXPECT_GE(choice.slot, 0) << "hub " << at.first << " port " << at.second << ": " << choice.reason;
      rows[at] = choice.slot;
    }
    // Each hub's drives in one group of four rows, no row twice, and room left for the guests.
    std::set<int> taken;
    for (const auto& [at, row] : rows) {
      EXPECT_TRUE(taken.insert(row).second) << "row " << row << " given twice";
      EXPECT_EQ(row % 4, at.second - 1) << "hub " << at.first << " port " << at.second;
      EXPECT_EQ(row / 4, rows.at({at.first, 1}) / 4) << "hub " << at.first << " port " << at.second;
    }
    EXPECT_LE(static_cast<int>(taken.size()) + guests, 16) << "the guests find no free row";
    if (start == 0)
      firstRows = rows;
    else
      EXPECT_EQ(rows, firstRows) << "a hub's rows moved";
  }
  // The hubs' blocks alone are registered: none for the root hub.
  IniFile file(ini);
  auto doc = file.Read();
  int blocks = 0;
  for (int g = 0; g < 4; ++g) blocks += !doc->GetString("LockPort", "Hub" + std::to_string(g)).empty();
  EXPECT_EQ(blocks, l.blocks);
}

const RootPortLine kRootPortLines[] = {
    // The two hubs on the root hub share a pair block, as do the hub inside and its empty twin.
    {"FourPortRootHub", 4, {1, 3}, 1, {{2, 4}, {2}, {4}, {2, 4}}, 2},
    {"TenPortRootHub", 10, {2, 5, 9}, -1, {{1, 7, 10}, {3}, {10, 1}, {4, 6, 8}}, 3},
};

INSTANTIATE_TEST_SUITE_P(Type1, RootPortDrives, ::testing::ValuesIn(kRootPortLines),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrum
