/*
 * Exercises how CPortSlotMap places workers. Assign with a preferred slot makes the worker its
 * owner, while -1 asks for the lowest free slot as a guest. An owner displaces a guest but not
 * another owner, and a full map refuses newcomers with -1. The tests check the returned slot, the
 * stored object and the worker's own index together, since these must agree.
 */
#include "ports/slot_map.h"

#include <gtest/gtest.h>

#include "port_fakes.h"

namespace kestrum {
namespace {

using testing::FakeConfig;
using testing::FakeStats;
using testing::FakeWorker;

struct SlotMap : ::testing::Test {
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
  int next = 0;
  // Takes a fresh path from next on each call, so no two workers in a test share one.
  WorkerPtr Worker(int index = -1) {
    const std::string path = "/d/" + std::to_string(next++);
    auto object = std::make_unique<FakeWorker>(path, FakeConfig{}, stats);
    object->SetIndex(index);
    return std::make_shared<PortWorker>(std::move(object), path);
  }
  // Fills slots [from, to] with guests.
  void Guests(CPortSlotMap& map, int from, int to) {
    // Holds only if every slot below from is taken, because a guest gets the lowest free slot.
    for (int s = from; s <= to; ++s) ASSERT_EQ(map.Assign(-1, Worker(), nullptr, nullptr), s);
  }
};

TEST_F(SlotMap, OwnerTakesItsPreferredSlotAndASecondClaimantBecomesAGuest) {
  CPortSlotMap map(16);
  WorkerPtr owner = Worker();
  int moved = 0;
  EXPECT_EQ(map.Assign(4, owner, &moved, nullptr), 4);
  EXPECT_EQ(moved, -1);
  EXPECT_TRUE(map.IsOwner(4));
  EXPECT_EQ(owner->GetIndex(), 4);
  // Starts with index 4, so reading 0 later proves that Assign overwrote it.
  WorkerPtr second = Worker(4);
  EXPECT_EQ(map.Assign(4, second, &moved, nullptr), 0);
  EXPECT_FALSE(map.IsOwner(0));
  EXPECT_EQ(map.GetObject(4), owner);
  // Placed and indexed in one step: no report of the guest's can reach the row it only wanted.
  EXPECT_EQ(second->GetIndex(), 0);
}

TEST_F(SlotMap, GuestOnTheOwnersSlotMovesToTheLowestFreeSlot) {
  CPortSlotMap map(16);
  Guests(map, 0, 5);
  WorkerPtr guest = map.GetObject(3);
  WorkerPtr owner = Worker();
  int movedSlot = -1;
  WorkerPtr moved;
  EXPECT_EQ(map.Assign(3, owner, &movedSlot, &moved), 3);
  EXPECT_EQ(movedSlot, 6);
  EXPECT_EQ(moved, guest);
  EXPECT_EQ(map.GetObject(6), guest);
  EXPECT_EQ(guest->GetIndex(), 6);
  EXPECT_EQ(owner->GetIndex(), 3);
  EXPECT_TRUE(map.IsOwner(3));
}

TEST_F(SlotMap, FullMapRefusesANewcomerAndNeverDropsAPlacedWorker) {
  CPortSlotMap map(4);
  Guests(map, 0, 3);
  EXPECT_EQ(map.Assign(-1, Worker(), nullptr, nullptr), -1);
  WorkerPtr guest = map.GetObject(2);
  // Starts at 0 so that the -1 below shows Assign writes it on refusal too.
  int movedSlot = 0;
  EXPECT_EQ(map.Assign(2, Worker(), &movedSlot, nullptr), -1);
  EXPECT_EQ(movedSlot, -1);
  EXPECT_EQ(map.GetObject(2), guest);
  EXPECT_EQ(map.Assign(-3, Worker(), nullptr, nullptr), -1);  // refused by the rules
}

TEST_F(SlotMap, FindByPathReleaseAndCount) {
  CPortSlotMap map(48);
  WorkerPtr w = Worker();
  ASSERT_EQ(map.Assign(7, w, nullptr, nullptr), 7);
  EXPECT_EQ(map.FindByPath(w->DevicePath()), 7);
  // The first worker's path is "/d/0", which differs only in case.
  EXPECT_EQ(map.FindByPath("/D/0"), -1);  // exact, case included
  EXPECT_EQ(map.FirstFree(), 0);
  EXPECT_EQ(map.Release(7), 1);
  EXPECT_EQ(map.Release(7), 0);
  EXPECT_EQ(map.GetObject(7), nullptr);
  EXPECT_EQ(map.GetObject(-1), nullptr);
  // With the count cut from 48 to 2, two guests fill the map.
  map.SetCount(2);
  Guests(map, 0, 1);
  EXPECT_EQ(map.FirstFree(), -1);
}

}  // namespace
}  // namespace kestrum
