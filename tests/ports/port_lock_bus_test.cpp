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
    auto plug = [&](sim::HubId hub, int port) {
      sim::DriveSpec drive;
      drive.serial = "D" + std::to_string(++serial);
      const sim::DriveId id = bus.Plug(hub, port, drive);
      EXPECT_GE(id, 0);
      return id < 0 ? SlotChoice{-2, "not plugged"} : rules.ChooseSlot(bus.Keys(id).front(), 16, false);
    };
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

}  // namespace
}  // namespace kestrum
