// The hub-group rules on the simulated bus: one to four 4-port hubs on a PC's root hub and on a
// board, 16 rows. Every drive gets a row of its own, each hub its four rows in a row, and a new
// start with the drives plugged in another order gives every port the same row.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrum
