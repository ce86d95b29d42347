#include "ports/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "port_fakes.h"

namespace kestrum {
namespace {

using testing::Gate;
using testing::WaitUntil;

TEST(ThreadPool, SixtyFifthTaskStartsWhenOneOfTheFirstSixtyFourEnds) {
  CThreadPool pool;
  ASSERT_EQ(pool.State(), CThreadPool::kRunning);
  std::atomic<int> started{0};
  std::vector<std::shared_ptr<Gate>> gates;
  for (int i = 0; i < 65; ++i) gates.push_back(std::make_shared<Gate>());
  for (int i = 0; i < 65; ++i)
    ASSERT_TRUE(pool.AddTask([&started, gate = gates[i]] {
      ++started;
      gate->Wait();
    }));
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 64; }));
  EXPECT_EQ(pool.BusyCount(), 64);
  EXPECT_EQ(started.load(), 64);  // the 65th waits: every thread is busy
  gates[0]->Open();
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 65; }));
  for (auto& gate : gates) gate->Open();
  // Stop ends the pool at once only when no task still runs; on a loaded machine the 64 may
  // take longer than its grace time to return.
  ASSERT_TRUE(WaitUntil([&] { return pool.BusyCount() == 0; }));
  pool.Stop();
  EXPECT_EQ(pool.State(), CThreadPool::kStopped);
}

TEST(ThreadPool, TasksStartInQueueOrder) {
  CThreadPool pool(1, 50);
  std::mutex mu;
  std::vector<int> order;
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(pool.AddTask([gate] { gate->Wait(); }));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(pool.AddTask([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  gate->Open();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 20;
  }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(ThreadPool, RefusedAfterStopAndTheArgumentIsFreed) {
  CThreadPool pool;
  pool.Stop();
  auto argument = std::make_shared<int>(7);
  std::weak_ptr<int> watch = argument;
  EXPECT_FALSE(pool.AddTask([argument = std::move(argument)] {}));
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadPool, StopDropsQueuedTasksUnrunAndFreesTheirArguments) {
  CThreadPool pool(2, 50);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> blockedRan{0};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(pool.AddTask([gate, &blockedRan] {
      ++blockedRan;
      gate->Wait();
    }));
  ASSERT_TRUE(WaitUntil([&] { return blockedRan.load() == 2; }));
  std::atomic<int> queuedRan{0};
  auto argument = std::make_shared<int>(1);
  std::weak_ptr<int> watch = argument;
  ASSERT_TRUE(pool.AddTask([argument = std::move(argument), &queuedRan] { ++queuedRan; }));
  pool.Stop();  // both threads busy: they are abandoned after the grace time
  EXPECT_TRUE(watch.expired());
  gate->Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(queuedRan.load(), 0);
}

// Stop does not wait for a blocked task, but nothing the task uses may go before it ends: the
// pool's destruction (its Join) waits for it.
TEST(ThreadPool, StopReturnsWhileATaskIsBlockedAndTheDestructionWaitsForIt) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> finished{false};
  std::atomic<bool> running{false};
  std::atomic<bool> destroyed{false};
  auto pool = std::make_unique<CThreadPool>();
  ASSERT_TRUE(pool->AddTask([&] {
    running = true;
    gate->Wait();
    finished = true;
  }));
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  pool->Stop();
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(pool->State(), CThreadPool::kStopping);
  EXPECT_FALSE(pool->AddTask([] {}));
  std::thread destroyer([&] {
    pool.reset();
    destroyed = true;
  });
  EXPECT_FALSE(WaitUntil([&] { return destroyed.load(); }, 100));
  gate->Open();
  destroyer.join();
  EXPECT_TRUE(finished.load());
}

// The last owner of a pool may be one of its own tasks: its destruction does not wait for itself.
TEST(ThreadPool, ATaskMayDestroyItsOwnPool) {
  auto box = std::make_shared<std::shared_ptr<CThreadPool>>(std::make_shared<CThreadPool>(4, 50));
  std::weak_ptr<CThreadPool> weak = *box;
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> done{false};
  // The task drops the only reference once AddTask has returned.
  ASSERT_TRUE((*box)->AddTask([box, gate, &done] {
    gate->Wait();
    box->reset();
    done = true;
  }));
  gate->Open();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_TRUE(weak.expired());
}

TEST(ThreadPool, LivePoolsHaveDistinctIdsAndAStoppedPoolsIdIsReused) {
  auto first = std::make_unique<CThreadPool>(2, 50);
  auto second = std::make_unique<CThreadPool>(2, 50);
  EXPECT_NE(first->InstanceId(), second->InstanceId());
  EXPECT_EQ(second->Name(), "Pool" + std::to_string(second->InstanceId()));
  const int secondId = second->InstanceId();
  second.reset();
  CThreadPool third(2, 50);
  EXPECT_EQ(third.InstanceId(), secondId);
}

}  // namespace
}  // namespace kestrum
