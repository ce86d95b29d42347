// The port-locking rules on trees in memory: each lock type and hub kind, 16/32/48 slots, blocks
// that do not fit, exhaustion, positions outside their block, hand-edited files, and 48 drives
// registering at once.
#include "ports/port_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include "platform/files.h"
#include "ports/slot_map.h"
#include "tests/ports/lock_fakes.h"
#include "tests/ports/port_fakes.h"

namespace kestrum {
namespace {

using testing::FakeUsbTree;
using testing::TempDir;

std::string Slurp(const std::string& path) {
  auto data = ReadWholeFile(path);
  return data ? std::string(data->begin(), data->end()) : std::string();
}

// A board: a 4-port hub on port 1 of a 7-port root hub, carrying four 4-port hubs (the hub on
// board port p has an instance text ending in p). Its location is port1\roothub\1e2d\com.
std::vector<std::string> Board(FakeUsbTree& t, int boardPort = 1) {
  std::string r = t.RootHub(7);
  std::string board = t.Hub(r, boardPort, 4, "BOARD" + std::to_string(boardPort));
  std::vector<std::string> hubs;
  for (int p = 1; p <= 4; ++p)
    hubs.push_back(t.Hub(board, p, 4, "5&1f" + std::to_string(boardPort) + "&0&" + std::to_string(p)));
  return hubs;
}

struct Case {
  const char* name;
  int lockType;  // -1: no [LockType] in the file
  int slots;
  std::string ini;  // the file before the drive arrives
  std::function<std::string(FakeUsbTree&)> plug;  // the drive's key
  int expected;
  const char* fileHas = nullptr;   // a line the file holds afterwards
  bool logs = false;               // a line goes to the log
  const char* reasonHas = nullptr;  // a guest's or refused drive's reason holds this
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PortLockTable : public ::testing::TestWithParam<Case> {};

TEST_P(PortLockTable, GivesThePreferredSlot) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = dir.Path() + "/LockPort.ini";
  std::string ini = c.ini;
  if (c.lockType >= 0) ini = "[LockType]\r\nLockType=" + std::to_string(c.lockType) + "\r\n" + ini;
  if (!ini.empty()) {
    ASSERT_TRUE(AtomicWriteFile(path, ini));
  }
  FakeUsbTree tree;
  const std::string key = c.plug(tree);
  std::vector<std::string> logs;
  PortLock rules(path, tree.Factory(), [&](const std::string& l) { logs.push_back(l); });
  const SlotChoice choice = rules.ChooseSlot(key, c.slots, false);
  EXPECT_EQ(choice.slot, c.expected);
  // A drive placed by the rules has no reason; every other one says why.
  EXPECT_EQ(choice.reason.empty(), choice.slot >= 0) << choice.reason;
  if (c.reasonHas) {
    EXPECT_NE(choice.reason.find(c.reasonHas), std::string::npos) << choice.reason;
  }
  if (c.fileHas) {
    EXPECT_NE(Slurp(path).find(c.fileHas), std::string::npos) << Slurp(path);
  }
  EXPECT_EQ(!logs.empty(), c.logs) << (logs.empty() ? "" : logs.front());
  EXPECT_EQ(rules.OpenAssignments(), 0);
  // A root hub is never a hub block.
  EXPECT_EQ(Slurp(path).find("=roothub\\1e2d\\com:1"), std::string::npos) << Slurp(path);
}

const Case kCases[] = {
    {"SortingBoardFirstHubPort3", 2, 32, "",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 1, 4, "6&1f&0&1"), 3); }, 2,
     "Hub0=port1\\roothub\\1e2d\\com:1"},
    {"SortingBoardSecondHubTakesTheNextGroup", 2, 32, "[LockPort]\r\nHub0=port1\\roothub\\1e2d\\com:1\r\n",
     [](FakeUsbTree& t) {
       std::string r = t.RootHub(7);
       t.Drive(t.Hub(r, 1, 4, "6&1f&0&1"), 1);
       return t.Drive(t.Hub(r, 2, 4, "6&1f&0&2"), 4);
     },
     7, "Hub1=port2\\roothub\\1e2d\\com:1"},
    {"HubTypeBoardAt16Slots", 1, 16, "", [](FakeUsbTree& t) { return t.Drive(Board(t)[2], 2); }, 9},
    {"HubTypeIsTheDefault", -1, 16, "", [](FakeUsbTree& t) { return t.Drive(Board(t)[2], 2); }, 9},
    {"HubTypeBoardAt32SlotsRegistersItsBlock", 1, 32, "", [](FakeUsbTree& t) { return t.Drive(Board(t)[2], 2); },
     9, "Hub0=port1\\roothub\\1e2d\\com:4"},
    {"BoardAfterASingleBlock", 1, 32, "[LockPort]\r\nHub0=port9\\roothub\\1e2d\\com:1\r\n",
     [](FakeUsbTree& t) { return t.Drive(Board(t)[0], 1); }, 4, "Hub1=port1\\roothub\\1e2d\\com:4"},
    {"BoardAfterPairAndBoardBlocksAt48", 1, 48, "[LockPort]\r\nHub0=a:2\r\nHub2=b:4\r\n",
     [](FakeUsbTree& t) { return t.Drive(Board(t)[0], 1); }, 24, "Hub6=port1\\roothub\\1e2d\\com:4"},
    {"BoardThatDoesNotFitIsRefused", 1, 32, "[LockPort]\r\nHub0=a:4\r\nHub4=b:2\r\nHub6=c:1\r\n",
     [](FakeUsbTree& t) { return t.Drive(Board(t)[0], 1); }, kSlotRefused, nullptr, false,
     "no free hub group is left for its hub block port1\\roothub\\1e2d\\com:4"},
    {"BoardNeverOverlapsAnImportedHub", 1, 48, "[LockPort]\r\nHub0=a:1\r\nHub2=b:1\r\n",
     [](FakeUsbTree& t) { return t.Drive(Board(t)[0], 1); }, 12, "Hub3=port1\\roothub\\1e2d\\com:4"},
    {"AutoMachineNumberFromTheSerial", 4, 48, "",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 5, 4, "6&1f&0&5"), 1, "3A9F00&0"); }, 8},
    {"HubTypeSevenPortHubHasNoSlot", 1, 48, "",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(4), 1, 7, "6&1f&0&1"), 2); }, -1, nullptr, false,
     "its hub has 7 ports"},
    {"DriveNotInTheTree", 1, 48, "", [](FakeUsbTree&) { return std::string("nowhere"); }, -1},
    {"PairOfHubs", 1, 32, "",
     [](FakeUsbTree& t) {
       std::string r = t.RootHub(7);
       t.Hub(r, 1, 4, "6&1f&0&1");
       return t.Drive(t.Hub(r, 2, 4, "6&1f&0&2"), 3);
     },
     6, "Hub0=roothub\\1e2d\\com:2"},
    // Positions are bounded: outside its block a hub's drives get free rows, never another block's.
    {"BoardHubWithoutANumber", 1, 48, "",
     [](FakeUsbTree& t) {
       std::string r = t.RootHub(7);
       std::string board = t.Hub(r, 1, 4, "BOARD");
       for (int p = 2; p <= 4; ++p) t.Hub(board, p, 4, "5&1f&0&" + std::to_string(p));
       return t.Drive(t.Hub(board, 1, 4, "NONUMBER"), 1);
     },
     -1, nullptr, true},
    {"BoardHubNumberedPastItsBlock", 1, 48, "",
     [](FakeUsbTree& t) {
       std::string r = t.RootHub(7);
       std::string board = t.Hub(r, 1, 4, "BOARD");
       for (int p = 2; p <= 4; ++p) t.Hub(board, p, 4, "5&1f&0&" + std::to_string(p));
       return t.Drive(t.Hub(board, 1, 4, "5&1f&0&7"), 1);
     },
     -1, nullptr, true},
    // A pair's hubs take their places in the pair's block by their order, wherever they sit.
    {"PairOfHubsOnPorts3And4", 1, 48, "",
     [](FakeUsbTree& t) {
       std::string r = t.RootHub(7);
       t.Hub(r, 3, 4, "6&1f&0&3");
       return t.Drive(t.Hub(r, 4, 4, "6&1f&0&4"), 1);
     },
     4, "Hub0=roothub\\1e2d\\com:2"},
    {"PairBlockAfterASingleBlock", 1, 16, "[LockPort]\r\nHub0=port9\\roothub\\1e2d\\com:1\r\n",
     [](FakeUsbTree& t) {
       std::string r = t.RootHub(7);
       t.Hub(r, 5, 4, "6&1f&0&5");
       return t.Drive(t.Hub(r, 3, 4, "6&1f&0&3"), 2);
     },
     5, "Hub1=roothub\\1e2d\\com:2"},
    {"SortingBoardSerialPastTheGroups", 2, 48, "",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 1, 4, "12345"), 1); }, -1, nullptr, true},
    {"SortingBoardSerialNamesItsGroup", 2, 48, "",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 1, 4, "3"), 2); }, 9},
    {"AutoMachineNumberPastTheGroups", 4, 16, "",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 1, 4, "6&1f&0&1"), 1, "5X&0"); }, -1, nullptr,
     true},
    {"AutoMachineNumberOf20Digits", 4, 48, "",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 1, 4, "6&1f&0&1"), 1, "12345678901234567890&0"); },
     -1, nullptr, true},
    // A drive that names no group is a guest, not a fault of the rules: no latch, a reason.
    {"AutoMachineWithoutASerialGetsAGuestRow", 4, 48, "",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 1, 4, "6&1f&0&1"), 1, ""); }, -1, nullptr, false,
     "no USB serial number"},
    {"AutoMachineSerialWithoutANumberGetsAGuestRow", 4, 48, "",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 1, 4, "6&1f&0&1"), 1, "AB12&0"); }, -1, nullptr,
     false, "\"AB12\" does not begin with a hub group number"},
    // A drive straight on a port of a 4-port root hub: placed as a drive without a hub of its own
    // under every type, and no block is registered for the root hub.
    {"RootPortDriveUnderHubGroupsIsAGuest", 1, 16, "", [](FakeUsbTree& t) { return t.Drive(t.RootHub(4), 2); },
     -1, nullptr, false, "root port"},
    {"RootPortDriveUnderSortingBoardIsAGuest", 2, 16, "",
     [](FakeUsbTree& t) { return t.Drive(t.RootHub(4), 2); }, -1, nullptr, false, "root port"},
    {"RootPortDriveUnderCustomOrderTakesTheNextRow", 3, 16, "[LockOrderPort]\r\nPort0=elsewhere\r\n",
     [](FakeUsbTree& t) { return t.Drive(t.RootHub(4), 2); }, 1, "Port1=port2\\roothub\\1e2d\\com"},
    {"RootPortDriveUnderAutoMachineIsAGuest", 4, 16, "",
     [](FakeUsbTree& t) { return t.Drive(t.RootHub(4), 2, "2A&0"); }, -1, nullptr, false, "root port"},
    // Hand-edited files: a malformed entry is skipped, a lock type outside 0..4 reads as 1.
    {"MalformedHubEntryIsSkipped", 2, 16, "[LockPort]\r\nHub0=foo\r\n",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 1, 4, "6&1f&0&1"), 1); }, 4,
     "Hub1=port1\\roothub\\1e2d\\com:1", true},
    {"HubEntryWithABadCountIsSkipped", 2, 16, "[LockPort]\r\nHub0=x:99999999999\r\n",
     [](FakeUsbTree& t) { return t.Drive(t.Hub(t.RootHub(7), 1, 4, "6&1f&0&1"), 1); }, 4, nullptr, true},
    {"LockType7ReadsAs1", 7, 16, "", [](FakeUsbTree& t) { return t.Drive(Board(t)[2], 2); }, 9, nullptr, true},
    {"LockTypeTextReadsAs1", -1, 16, "[LockType]\r\nLockType=abc\r\n",
     [](FakeUsbTree& t) { return t.Drive(Board(t)[2], 2); }, 9, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Rules, PortLockTable, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

class PortLockTest : public ::testing::Test {
 protected:
  std::unique_ptr<PortLock> Rules() {
    return std::make_unique<PortLock>(path_, tree_.Factory(), [this](const std::string& l) { logs_.push_back(l); });
  }
  void SetType(int type) { ASSERT_TRUE(IniFile(path_).WriteInt("LockType", "LockType", type)); }

  TempDir dir_;
  std::string path_ = dir_.Path() + "/LockPort.ini";
  FakeUsbTree tree_;
  std::vector<std::string> logs_;
};

TEST_F(PortLockTest, CustomOrderRowsStayWithTheirPositionAcrossRestarts) {
  SetType(kLockCustomOrder);
  std::string hub = tree_.Hub(tree_.RootHub(7), 2, 4, "6&1f&0&2");
  std::string seven = tree_.Hub(tree_.RootHub(7), 3, 7, "6&1f&0&3");
  std::string first = tree_.Drive(hub, 3);
  auto rules = Rules();
  EXPECT_EQ(rules->PreferredSlot(first, 48, false), 0);
  EXPECT_EQ(IniFile(path_).GetString("LockOrderPort", "Port0"), "port3\\port2\\roothub\\1e2d\\com");
  // Another drive later plugged into the same position gets the same row.
  tree_.Remove(first);
  std::string again = tree_.Drive(hub, 3);
  EXPECT_EQ(rules->PreferredSlot(again, 48, false), 0);
  std::string other = tree_.Drive(hub, 1);
  EXPECT_EQ(rules->PreferredSlot(other, 48, false), 1);
  // A drive on a hub of seven ports gets the next row too.
  EXPECT_EQ(rules->PreferredSlot(tree_.Drive(seven, 6), 48, false), 2);
  // After a restart of the station the rows are the same.
  auto restarted = Rules();
  EXPECT_EQ(restarted->PreferredSlot(other, 48, false), 1);
  EXPECT_EQ(restarted->PreferredSlot(again, 48, false), 0);
}

TEST_F(PortLockTest, CustomOrderWithEveryRowTakenLatchesAndGivesFreeRows) {
  SetType(kLockCustomOrder);
  std::string root = tree_.RootHub(7);
  auto rules = Rules();
  std::vector<std::string> drives;
  for (int h = 0; h < 5; ++h) {
    std::string hub = tree_.Hub(root, h + 1, 4, "6&1f&0&" + std::to_string(h + 1));
    for (int p = 1; p <= 4; ++p) drives.push_back(tree_.Drive(hub, p));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rules->PreferredSlot(drives[static_cast<size_t>(i)], 16, false), i);
  EXPECT_EQ(rules->PreferredSlot(drives[16], 16, false), -1);
  EXPECT_FALSE(rules->Latched());  // its assignment ended: the latch went with it
}

TEST_F(PortLockTest, OrderInsertFillsRowsInOrderOfArrival) {
  SetType(kLockOrderInsert);
  // Rows left by an earlier custom order do not move these drives.
  ASSERT_TRUE(IniFile(path_).WriteString("LockOrderPort", "Port0", "port1\\port1\\roothub\\1e2d\\com"));
  std::string hub = tree_.Hub(tree_.RootHub(7), 1, 4, "6&1f&0&1");
  auto rules = Rules();
  auto stats = std::make_shared<testing::FakeStats>();
  CPortSlotMap map(16);
  std::vector<int> rows;
  for (int p : {3, 1, 4}) {
    std::string key = tree_.Drive(hub, p);
    auto worker = std::make_shared<PortWorker>(std::make_unique<testing::FakeWorker>(key, testing::FakeConfig{}, stats), key);
    int moved = -1;
    WorkerPtr movedWorker;
    rows.push_back(map.Assign(rules->PreferredSlot(key, 16, false), worker, &moved, &movedWorker));
  }
  EXPECT_EQ(rows, (std::vector<int>{0, 1, 2}));
}

TEST_F(PortLockTest, ExhaustionRefusesOneDriveAndLatchesUntilTheBatchEnds) {
  SetType(kLockSortingBoard);
  std::string root = tree_.RootHub(7);
  std::vector<std::string> drives;
  for (int h = 0; h < 5; ++h) drives.push_back(tree_.Drive(tree_.Hub(root, h + 1, 4, "6&1f&0&" + std::to_string(h + 1)), 1));
  auto rules = Rules();
  for (int h = 0; h < 4; ++h) EXPECT_EQ(rules->PreferredSlot(drives[static_cast<size_t>(h)], 16, false), 4 * h);

  PortLockInfo a, b, c;
  rules->BeginPortLock(a, 16);
  rules->BeginPortLock(b, 16);
  rules->AssignPortSlot(false, b, drives[4]);
  EXPECT_EQ(b.slot, kSlotRefused);
  EXPECT_TRUE(rules->Latched());
  rules->BeginPortLock(c, 16);
  rules->AssignPortSlot(false, c, drives[0]);
  EXPECT_EQ(c.slot, -1);  // latched: a free row, even for a hub that has its group
  rules->EndPortLock(b);
  rules->EndPortLock(c);
  EXPECT_TRUE(rules->Latched());
  rules->EndPortLock(a);
  EXPECT_FALSE(rules->Latched());
  EXPECT_EQ(rules->PreferredSlot(drives[0], 16, false), 0);
  EXPECT_EQ(rules->PreferredSlot(drives[4], 16, false), kSlotRefused);
}

// Under the auto-machine type a drive without a group number is a guest in the middle of a batch
// too: the drives after it still get their groups.
TEST_F(PortLockTest, AutoMachineGuestLeavesTheBatchItsGroups) {
  SetType(kLockAutoMachine);
  const std::string hub = tree_.Hub(tree_.RootHub(7), 1, 4, "6&1f&0&1");
  const std::string guest = tree_.Drive(hub, 1, "");
  const std::string numbered = tree_.Drive(hub, 2, "2X&0");
  auto rules = Rules();
  PortLockInfo batch, first, second;
  rules->BeginPortLock(batch, 16);
  rules->BeginPortLock(first, 16);
  rules->AssignPortSlot(false, first, guest);
  EXPECT_EQ(first.slot, -1);
  EXPECT_FALSE(first.reason.empty());
  EXPECT_FALSE(rules->Latched());
  rules->BeginPortLock(second, 16);
  rules->AssignPortSlot(false, second, numbered);
  EXPECT_EQ(second.slot, 4 * 1 + 1);
  rules->EndPortLock(second);
  rules->EndPortLock(first);
  rules->EndPortLock(batch);
}

TEST_F(PortLockTest, TheLockTypeIsReadWhenNoAssignmentIsOpen) {
  SetType(kLockSortingBoard);
  auto rules = Rules();
  PortLockInfo open;
  rules->BeginPortLock(open, 48);
  SetType(kLockOrderInsert);
  PortLockInfo next;
  rules->BeginPortLock(next, 48);
  EXPECT_EQ(rules->CurrentLockType(), kLockSortingBoard);
  rules->EndPortLock(next);
  rules->EndPortLock(open);
  PortLockInfo later;
  rules->BeginPortLock(later, 48);
  EXPECT_EQ(rules->CurrentLockType(), kLockOrderInsert);
  rules->EndPortLock(later);
}

TEST_F(PortLockTest, AnUnreadableFileGivesFreeRowsAndIsLeftAsItIs) {
  std::string text = "[LockType]\r\nLockType=2\r\n[Pad]\r\n" + std::string(kMaxIniBytes + 4096, ';');
  ASSERT_TRUE(AtomicWriteFile(path_, text));
  std::string key = tree_.Drive(tree_.Hub(tree_.RootHub(7), 1, 4, "6&1f&0&1"), 1);
  auto rules = Rules();
  EXPECT_EQ(rules->PreferredSlot(key, 48, false), -1);
  EXPECT_FALSE(logs_.empty());
  EXPECT_TRUE(Slurp(path_) == text);
}

TEST_F(PortLockTest, ParsersAreBounded) {
  const std::string g = "#{f18a0e88}";
  EXPECT_EQ(PortLock::ParsePortNumber("USB#VID_1#5&1f&0&3" + g, kHubBoard), 2);
  EXPECT_EQ(PortLock::ParsePortNumber("USB#VID_1#5&1f&0&" + g, kHubPair), -2);
  EXPECT_EQ(PortLock::ParsePortNumber("USB#VID_1#7" + g, kHubSingle), 6);
  EXPECT_EQ(PortLock::ParsePortNumber("USB#VID_1#7&1" + g, kHubSingle), -1);
  EXPECT_EQ(PortLock::ParsePortNumber("no instance", kHubSingle), -1);
  EXPECT_GE(PortLock::ParsePortNumber("USB#VID_1#99999999999999999999" + g, kHubSingle), 1 << 20);
  EXPECT_EQ(PortLock::ParseInstanceNumber("12&0"), 12);
  EXPECT_EQ(PortLock::ParseInstanceNumber("0012&0"), 12);
  EXPECT_EQ(PortLock::ParseInstanceNumber("A12&0"), -1);
  EXPECT_GE(PortLock::ParseInstanceNumber("4294967297&0"), 1 << 20);
  EXPECT_EQ(PortLock::BlockGroups("a\\b:4"), 4);
  EXPECT_EQ(PortLock::BlockGroups("a:b:2"), 2);
  for (const char* bad : {"foo", "a:0", "a:3", "a:-1", "a:4x", "a:", ":1", "a:99999999999999999999"})
    EXPECT_EQ(PortLock::BlockGroups(bad), -1) << bad;
}

// 48 drives on 12 four-port hubs attach at once: no two share a row, under each registering type.
class PortLockConcurrency : public PortLockTest, public ::testing::WithParamInterface<int> {};

TEST_P(PortLockConcurrency, FortyEightDrivesAtOnceNeverShareARow) {
  SetType(GetParam());
  std::string root = tree_.RootHub(7);
  std::vector<std::string> keys;
  for (int b = 0; b < 3; ++b) {
    // Three boards of four hubs (for type 1), each hub also its own block (type 2).
    std::string board = tree_.Hub(root, b + 1, 4, "BOARD" + std::to_string(b));
    for (int h = 1; h <= 4; ++h) {
      std::string hub = tree_.Hub(board, h, 4, "5&" + std::to_string(b) + "&0&" + std::to_string(h));
      for (int p = 1; p <= 4; ++p) keys.push_back(tree_.Drive(hub, p));
    }
  }
  auto rules = Rules();
  auto stats = std::make_shared<testing::FakeStats>();
  CPortSlotMap map(48);
  std::vector<int> preferred(keys.size(), -9), rows(keys.size(), -9);
  std::barrier start(static_cast<std::ptrdiff_t>(keys.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] {
      auto worker = std::make_shared<PortWorker>(std::make_unique<testing::FakeWorker>(keys[i], testing::FakeConfig{}, stats), keys[i]);
      start.arrive_and_wait();
      preferred[i] = rules->PreferredSlot(keys[i], 48, false);
      int moved = -1;
      WorkerPtr movedWorker;
      rows[i] = map.Assign(preferred[i], worker, &moved, &movedWorker);
    });
  for (auto& t : threads) t.join();
  std::set<int> distinctPreferred(preferred.begin(), preferred.end());
  std::set<int> distinctRows(rows.begin(), rows.end());
  EXPECT_EQ(distinctPreferred.size(), 48u);
  EXPECT_EQ(distinctRows.size(), 48u);
  EXPECT_EQ(*distinctPreferred.begin(), 0);
  EXPECT_EQ(*distinctPreferred.rbegin(), 47);
  EXPECT_EQ(rules->OpenAssignments(), 0);
  // Run again (a restart): every drive prefers the slot it had.
  auto again = Rules();
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(again->PreferredSlot(keys[i], 48, false), preferred[i]);
}

INSTANTIATE_TEST_SUITE_P(Types, PortLockConcurrency,
                         ::testing::Values(kLockHub, kLockSortingBoard, kLockCustomOrder));

}  // namespace
}  // namespace kestrum
