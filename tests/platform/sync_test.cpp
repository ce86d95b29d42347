#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include <unistd.h>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

TEST(Event, ManualStaysSetAutoReleasesOne) {
  Event manual(true, false);
  EXPECT_FALSE(manual.Wait(10));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));

  Event automatic(false, true);
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));
}

TEST(Event, WaitAnyReportsTheSignalledOneAndTimesOut) {
  Event a(false), b(false), c(true);
  Event* all[] = {&a, &b, &c};
  EXPECT_EQ(Event::WaitAny(all, 10), kWaitTimeout);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.Set();
  });
  EXPECT_EQ(Event::WaitAny(all, 5000), 1);
  t.join();
  EXPECT_FALSE(b.IsSet());  // auto-reset consumed by the wait
  c.Set();
  EXPECT_EQ(Event::WaitAny(all, 0), 2);
  EXPECT_TRUE(c.IsSet());
}

// Many threads at once, more than the table has shards, so that some share one: a guard gives
// back exactly its own thread's holds taken after its mark, newest first, and nothing of another
// thread's; a hold given back cannot be dropped again, one taken before the mark still can.
TEST(Holds, AGuardGivesBackOnlyItsOwnThreadsNewerHolds) {
  constexpr int kThreads = 80;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<int> order;
      const uint64_t before = TakeHold([&] { order.push_back(0); });
      const uint64_t mark = HoldMark();
      const uint64_t first = TakeHold([&] { order.push_back(1); });
      const uint64_t second = TakeHold([&] { order.push_back(2); });
      // Every thread holds its three before any gives back.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      const bool ok = before <= mark && mark < first && first < second && ReleaseHoldsSince(mark) == 2 &&
                      order == std::vector<int>{2, 1} && !DropHold(first) && !DropHold(second) &&
                      DropHold(before) && order.size() == 2;
      if (!ok) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Names that share a shard of the marker table stay apart.
TEST(NamedMarker, ManyNamesAreCountedApart) {
  std::vector<NamedMarker> open;
  for (int i = 0; i < 300; ++i) open.push_back(NamedMarker::Open("m" + std::to_string(i), nullptr));
  for (int i = 0; i < 300; i += 2) open[static_cast<size_t>(i)].Close();
  for (int i = 0; i < 300; ++i) EXPECT_EQ(NamedMarker::Exists("m" + std::to_string(i)), i % 2 == 1) << i;
}

TEST(NamedMarker, ExistsWhileAnyHandleIsOpen) {
  bool existed = true;
  NamedMarker first = NamedMarker::Open("Instance_0x10", &existed);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(NamedMarker::Exists("Instance_0x10"));
  {
    NamedMarker second = NamedMarker::Open("Instance_0x10", &existed);
    EXPECT_TRUE(existed);
  }
  EXPECT_TRUE(NamedMarker::Exists("Instance_0x10"));
  NamedMarker moved = std::move(first);
  EXPECT_TRUE(NamedMarker::Exists("Instance_0x10"));
  moved.Close();
  EXPECT_FALSE(NamedMarker::Exists("Instance_0x10"));
}

TEST(InstanceLock, SecondHolderIsRefusedUntilRelease) {
  const testing::TempDir dir;
  const std::string path = dir.File("instance.lock");
  InstanceLock a, b;
  ASSERT_TRUE(a.Acquire(path));
  EXPECT_FALSE(b.Acquire(path));
  a.Release();
  EXPECT_TRUE(b.Acquire(path));
}

}  // namespace
}  // namespace kestrum
