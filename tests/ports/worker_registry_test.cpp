/*
 * Drives workers through CreateWorker, SendWorkerCommand, RunWhileIdle and DestroyWorker against
 * fakes, and checks which commands run, wait, are dropped or are refused. The concurrent tests
 * mostly follow one path: Make builds a worker, Start parks a command on a closed gate in its own
 * thread, and the test thread then sends more commands or destroys the worker. The gate is opened,
 * or a stop is sent, before the threads are joined, since a parked command would otherwise hold
 * the join. Return values alone often cannot tell a command that ran from one that was dropped, so
 * the proof lies in the counters of the factory's shared stats.
 */
#include "ports/worker_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "port_fakes.h"

namespace kestrum {
namespace {

using testing::FakeConfig;
using testing::FakeDevices;
using testing::FakeFactory;
using testing::FakeRules;
using testing::FakeWorker;
using testing::Gate;
using testing::WaitUntil;

// GoogleTest builds a new fixture for each test, so the factory's counters start afresh and a test
// can compare them with absolute numbers.
struct Registry : ::testing::Test {
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::shared_ptr<FakeRules> rules = std::make_shared<FakeRules>();
  WorkerServices services{factory, devices, rules};

  // The behaviour is registered under the path before the worker is created. The config is passed
  // by value, but its gates are shared pointers, so opening config.runGate in a test still reaches
  // the fake. A failed creation comes back as nullptr.
  WorkerPtr Make(const std::string& path, FakeConfig config = {}) {
    factory->Configure(path, config);
    return CreateWorker(services, nullptr, path, 48, false);
  }
  // Starts a command on its own thread and waits until the worker claimed it.
  std::thread Start(const WorkerPtr& w, uint32_t command, std::atomic<int>* result) {
    // Read before the thread starts: taken afterwards, it could already include the new command,
    // and the wait for a rise would run out.
    const int before = factory->stats->concurrentOps.load();
    // The result is written through a raw pointer, so the caller's atomic has to outlive the
    // thread; the tests join before it leaves scope.
    std::thread t([w, command, result] { *result = SendWorkerCommand(w, command, nullptr); });
    EXPECT_TRUE(WaitUntil([&] { return factory->stats->concurrentOps.load() > before; }));
    return t;
  }
};

TEST_F(Registry, CreateFailsWithoutLeavingAWorker) {
  EXPECT_EQ(CreateWorker(services, nullptr, "", 48, false), nullptr);
  devices->FailProbe("/d/probe");
  EXPECT_EQ(Make("/d/probe"), nullptr);
  // The empty path and the failed probe end before the factory builds anything. The two failures
  // below happen at opening, after a worker was built, so created then reads 2 while alive is back
  // at 0.
  EXPECT_EQ(factory->stats->created.load(), 0);
  FakeConfig unknown;
  // Zero counts as a failed open just as -1 does.
  unknown.openResult = 0;
  EXPECT_EQ(Make("/d/unknown", unknown), nullptr);
  FakeConfig broken;
  broken.openResult = -1;
  EXPECT_EQ(Make("/d/broken", broken), nullptr);
  EXPECT_EQ(factory->stats->created.load(), 2);
  EXPECT_EQ(factory->stats->alive.load(), 0);
}

TEST_F(Registry, PreferredSlotComesFromTheRulesByPathOrDriverKey) {
  rules->Set("/d/a", 5);
  rules->Set("{driver-key}", 9);
  WorkerPtr a = Make("/d/a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetIndex(), 5);
  // No rule names this path or its driver key, so there is no preferred slot and the index is -1.
  EXPECT_EQ(Make("/d/b")->GetIndex(), -1);
  FakeConfig usb;
  usb.driverKey = "{driver-key}";
  factory->Configure("005", usb);
  // "005" has no rule of its own; the 9 is found through the driver key that the fake reports. The
  // last argument, true here and false in Make, selects the creation that createdLibusb counts.
  WorkerPtr c = CreateWorker(services, nullptr, "005", 48, true);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetIndex(), 9);
  EXPECT_EQ(factory->stats->createdLibusb.load(), 1);
}

TEST_F(Registry, LevelZeroCommandsAndStopsOnAnIdleWorkerDoNothing) {
  WorkerPtr w = Make("/d/a");
  for (uint32_t command : {3u, 4u, kCmdCodeDownload, 8u, kCmdStop, kCmdTimeoutStop})
    EXPECT_EQ(SendWorkerCommand(w, command, nullptr), 0) << command;
  // The commands return 0 although nothing ran, so only the sum of both counters shows that they
  // were ignored.
  EXPECT_EQ(factory->stats->runs.load() + factory->stats->refreshes.load(), 0);
  EXPECT_EQ(SendWorkerCommand(w, kCmdRun, nullptr), 0);  // no stop was left pending
  EXPECT_EQ(factory->stats->runs.load(), 1);
}

TEST_F(Registry, RefreshDuringARunIsDroppedAndTheRunContinues) {
  FakeConfig config;
  config.runGate = std::make_shared<Gate>();
  WorkerPtr w = Make("/d/a", config);
  // 99 is a value that no command in these tests returns, so a result that was never written
  // stands out.
  std::atomic<int> runResult{99};
  std::thread run = Start(w, kCmdRun, &runResult);
  // A dropped command returns 0, the same as one that succeeded. The counters at the end tell them
  // apart: no refresh and a single run.
  EXPECT_EQ(SendWorkerCommand(w, kCmdRefresh, nullptr), 0);
  EXPECT_EQ(SendWorkerCommand(w, kCmdRun, nullptr), 0);  // a second run is dropped too
  config.runGate->Open();
  run.join();
  EXPECT_EQ(runResult.load(), 0);
  EXPECT_EQ(factory->stats->refreshes.load(), 0);
  EXPECT_EQ(factory->stats->runs.load(), 1);
}

TEST_F(Registry, RunDuringARefreshWaitsAndThenRuns) {
  FakeConfig config;
  config.refreshGate = std::make_shared<Gate>();
  WorkerPtr w = Make("/d/a", config);
  std::atomic<int> refreshResult{99};
  std::thread refresh = Start(w, kCmdRefresh, &refreshResult);
  std::atomic<bool> runDone{false};
  std::thread run([&] {
    EXPECT_EQ(SendWorkerCommand(w, kCmdRun, nullptr), 0);
    runDone = true;
  });
  // Gives the second thread time to reach the worker. On a slow machine a sleep that is too short
  // makes the two checks below weaker but cannot make them fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(runDone.load());
  EXPECT_EQ(factory->stats->runs.load(), 0);
  config.refreshGate->Open();
  refresh.join();
  run.join();
  EXPECT_EQ(factory->stats->runs.load(), 1);
  // Zero here means that the waiting run began only after the refresh had ended.
  EXPECT_EQ(factory->stats->overlapSeen.load(), 0);
}

TEST_F(Registry, OfRunsWaitingOnARefreshExactlyOneRuns) {
  FakeConfig config;
  config.refreshGate = std::make_shared<Gate>();
  // The winner has to be held in its run. With this gate open it could finish before another
  // waiter looked, and that waiter would find an idle worker and run as well.
  config.runGate = std::make_shared<Gate>();
  WorkerPtr w = Make("/d/a", config);
  std::atomic<int> refreshResult{99};
  std::thread refresh = Start(w, kCmdRefresh, &refreshResult);
  std::atomic<int> dropped{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i)
    runs.emplace_back([&] {
      // While the run gate is closed only dropped commands can return, so of the 8 threads 7 are
      // counted and the eighth stays inside its run.
      if (SendWorkerCommand(w, kCmdRun, nullptr) == 0) ++dropped;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  config.refreshGate->Open();
  refresh.join();
  // The run that claimed the worker holds it; every other waiter is dropped with 0.
  ASSERT_TRUE(WaitUntil([&] { return dropped.load() == 7; }));
  config.runGate->Open();
  for (auto& t : runs) t.join();
  EXPECT_EQ(factory->stats->runs.load(), 1);
  EXPECT_EQ(factory->stats->overlapSeen.load(), 0);
}

TEST_F(Registry, StopEndsARunAndCommandsMeanwhileAreRefused) {
  FakeConfig config;
  config.runGate = std::make_shared<Gate>();  // never opened: only the stop ends the run
  config.honourStop = false;                  // until told otherwise below
  WorkerPtr w = Make("/d/a", config);
  std::atomic<int> runResult{99};
  std::thread run = Start(w, kCmdRun, &runResult);
  // Returns while the run is still parked: a stop only makes the request and does not wait for the
  // command to end.
  EXPECT_EQ(SendWorkerCommand(w, kCmdStop, nullptr), 0);
  // Without a pending stop, a refresh sent during a run is dropped with 0; with one it is refused
  // with -1.
  EXPECT_EQ(SendWorkerCommand(w, kCmdRefresh, nullptr), -1);  // a stop is pending
  EXPECT_EQ(SendWorkerCommand(w, kCmdRun, nullptr), -1);
  config.runGate->Open();
  run.join();
  // The stop ended with the command: the worker takes commands again.
  EXPECT_EQ(SendWorkerCommand(w, kCmdRefresh, nullptr), 0);
  EXPECT_EQ(factory->stats->refreshes.load(), 1);
}

TEST_F(Registry, StopRequestEndsTheRunEarly) {
  FakeConfig config;
  config.runGate = std::make_shared<Gate>();  // never opened
  WorkerPtr w = Make("/d/a", config);
  std::atomic<int> runResult{99};
  std::thread run = Start(w, kCmdRun, &runResult);
  EXPECT_EQ(SendWorkerCommand(w, kCmdTimeoutStop, nullptr), 0);
  run.join();
  // The run reports -1 when a stop cut it short, where a completed run gives 0.
  EXPECT_EQ(runResult.load(), -1);
  // The request was cleared when the run ended. The check on With's own result matters, because a
  // callback that was never called would let the inner check pass unnoticed.
  EXPECT_EQ(w->With([](CEnObject& o) { EXPECT_EQ(o.GetStop(), 0); }), true);
}

TEST_F(Registry, DestroyWaitsForTheRunningCommandThenLaterCommandsGetMinusOne) {
  FakeConfig config;
  config.runGate = std::make_shared<Gate>();
  config.honourStop = false;
  WorkerPtr w = Make("/d/a", config);
  std::atomic<int> runResult{99};
  std::thread run = Start(w, kCmdRun, &runResult);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    // Called without a limit, it blocks until the parked run has ended, hence the separate thread.
    EXPECT_EQ(DestroyWorker(w), 0);
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed.load());  // never killed mid-command
  EXPECT_EQ(factory->stats->alive.load(), 1);
  config.runGate->Open();
  run.join();
  destroyer.join();
  EXPECT_EQ(factory->stats->alive.load(), 0);
  // The handle outlives the worker behind it: commands and a second destroy through it are
  // answered with -1, and so is a null handle.
  EXPECT_EQ(SendWorkerCommand(w, kCmdRun, nullptr), -1);
  EXPECT_EQ(DestroyWorker(w), -1);
  EXPECT_EQ(DestroyWorker(nullptr), -1);
}

TEST_F(Registry, DestroyThatGivesUpWaitingLeavesTheDestructionToTheCommand) {
  FakeConfig config;
  config.runGate = std::make_shared<Gate>();
  config.honourStop = false;
  WorkerPtr w = Make("/d/a", config);
  std::atomic<int> runResult{99};
  std::thread run = Start(w, kCmdRun, &runResult);
  // The wait of 10 runs out while the gate is closed, yet the call reports 0, because the
  // destruction is handed over and not cancelled.
  EXPECT_EQ(DestroyWorker(w, 10), 0);
  EXPECT_EQ(factory->stats->alive.load(), 1);
  config.runGate->Open();
  run.join();
  // The run's own thread destroys the worker before its command returns, so the count is already 0
  // right after the join.
  EXPECT_EQ(factory->stats->alive.load(), 0);
  EXPECT_EQ(factory->stats->opOnDestroyed.load(), 0);
}

// Commands racing the destruction never run on a destroyed worker, nor two at once.
TEST_F(Registry, DestroyRacingStartingCommands) {
  for (int round = 0; round < 50; ++round) {
    WorkerPtr w = Make("/d/race");
    // Holds the four senders back until all are built, so that their commands fall close to the
    // destruction.
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
      senders.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Odd threads send runs and even ones refreshes. The results are ignored, since whether a
        // command runs, is dropped or is refused depends on the race.
        for (int k = 0; k < 20; ++k) SendWorkerCommand(w, i % 2 ? kCmdRun : kCmdRefresh, nullptr);
      });
    go = true;
    EXPECT_EQ(DestroyWorker(w), 0);
    for (auto& t : senders) t.join();
    EXPECT_TRUE(w->Destroyed());
  }
  // The counters add up over the 50 rounds, so a single slip in any of them shows here.
  EXPECT_EQ(factory->stats->alive.load(), 0);
  EXPECT_EQ(factory->stats->overlapSeen.load(), 0);
  EXPECT_EQ(factory->stats->opOnDestroyed.load(), 0);
}

// A worker placed on a row that still shows another drive: whichever command claims it first,
// the row is refreshed before anything else runs on the drive, and only once.
TEST_F(Registry, TheFirstCommandOnAPlacedWorkerFillsItsRowOnce) {
  std::vector<uint8_t> request(540, 0);
  // Low byte first: 0x1C is 28 and 0x02 * 256 is 512, together 540.
  request[0] = 0x1C;
  request[1] = 0x02;  // the block's own size, 540
  struct FirstClaim {
    const char* name;
    std::function<int(const WorkerPtr&)> claim;
    std::vector<std::string> ops;  // what ran, in order
  };
  // A refresh fills the row by itself and is not doubled; a run or an image gets a refresh put
  // before it. For RunWhileIdle the callback goes first and the refresh follows, but the row is
  // filled by the time the call returns.
  const std::vector<FirstClaim> cases = {
      {"refresh", [](const WorkerPtr& w) { return SendWorkerCommand(w, kCmdRefresh, nullptr); }, {"refresh"}},
      {"run", [](const WorkerPtr& w) { return SendWorkerCommand(w, kCmdRun, nullptr); }, {"refresh", "run"}},
      {"image", [&](const WorkerPtr& w) { return SendWorkerCommand(w, kCmdCreateImage, request.data()); },
       {"refresh", "image"}},
      {"call on the idle worker",
       [&](const WorkerPtr& w) { return RunWhileIdle(w, [&](CEnObject&) { factory->stats->Began("call"); }); },
       {"call", "refresh"}},
  };
  for (const FirstClaim& c : cases) {
    // The cases share one factory, so the log of the previous case has to go first.
    factory->stats->ops.clear();
    WorkerPtr w = Make(std::string("/d/") + c.name);
    w->MarkRowUnfilled();
    EXPECT_EQ(c.claim(w), 0) << c.name;
    EXPECT_FALSE(w->RowUnfilled()) << c.name;
    // Later commands find the row filled.
    EXPECT_EQ(SendWorkerCommand(w, kCmdRun, nullptr), 0) << c.name;
    std::vector<std::string> want = c.ops;
    // The later run adds just "run" to the log; another "refresh" here would mean that the row was
    // filled twice.
    want.push_back("run");
    EXPECT_EQ(factory->stats->Ops(), want) << c.name;
  }
  // A worker whose row shows it already runs at once.
  factory->stats->ops.clear();
  EXPECT_EQ(SendWorkerCommand(Make("/d/filled"), kCmdRun, nullptr), 0);
  EXPECT_EQ(factory->stats->Ops(), std::vector<std::string>{"run"});
  EXPECT_EQ(factory->stats->overlapSeen.load(), 0);
}

// While a run fills its row first, the level rule holds: a refresh or a second run is dropped,
// and the run goes on once the row is filled.
TEST_F(Registry, CommandsMeetingARunThatFillsItsRowAreDropped) {
  FakeConfig config;
  config.refreshGate = std::make_shared<Gate>();
  WorkerPtr w = Make("/d/a", config);
  w->MarkRowUnfilled();
  std::atomic<int> runResult{99};
  std::thread run = Start(w, kCmdRun, &runResult);
  const bool filling = WaitUntil([&] { return factory->stats->refreshes.load() == 1; }, 2000);
  EXPECT_TRUE(filling) << "the run did not refresh its row first";
  // If the run never began with a refresh, the worker may be idle by now, and the refresh below
  // would itself block on the closed gate and hang the test.
  if (filling) {
    EXPECT_EQ(SendWorkerCommand(w, kCmdRefresh, nullptr), 0);
    EXPECT_EQ(SendWorkerCommand(w, kCmdRun, nullptr), 0);
    // 1 means that the worker was busy and the callback was not called; on an idle worker the call
    // returns 0.
    EXPECT_EQ(RunWhileIdle(w, [](CEnObject&) {}), 1);
  }
  config.refreshGate->Open();
  run.join();
  EXPECT_EQ(runResult.load(), 0);
  EXPECT_EQ(factory->stats->Ops(), (std::vector<std::string>{"refresh", "run"}));
}

// The refresh that fills the row ends by clearing the stop request, as the station's does; a
// stop asked for while it ran still ends the run it came before.
TEST_F(Registry, AStopWhileTheRowIsFilledStillEndsTheRun) {
  struct Stopper {
    const char* name;
    std::function<void(const WorkerPtr&)> stop;
  };
  // Declared ahead of the cases because the eject lambda adds to it. Ejecting needs its own
  // thread, as DestroyWorker waits for the command; the threads are joined after the loop.
  std::vector<std::thread> destroyers;
  const std::vector<Stopper> cases = {
      {"stop", [](const WorkerPtr& w) { EXPECT_EQ(SendWorkerCommand(w, kCmdStop, nullptr), 0); }},
      {"time-out stop", [](const WorkerPtr& w) { EXPECT_EQ(SendWorkerCommand(w, kCmdTimeoutStop, nullptr), 0); }},
      {"engine shutdown", [](const WorkerPtr& w) { w->RequestStop(); }},
      {"eject", [&](const WorkerPtr& w) { destroyers.emplace_back([w] { DestroyWorker(w); }); }},
  };
  for (const Stopper& c : cases) {
    FakeConfig config;
    config.refreshGate = std::make_shared<Gate>();  // opened only by the stop
    config.refreshClearsStop = true;
    WorkerPtr w = Make(std::string("/d/") + c.name, config);
    w->MarkRowUnfilled();
    // The counter carries on across the cases, so each one waits for a rise above its own starting
    // value.
    const int refreshes = factory->stats->refreshes.load();
    std::atomic<int> runResult{99};
    std::thread run = Start(w, kCmdRun, &runResult);
    const bool filling = WaitUntil([&] { return factory->stats->refreshes.load() > refreshes; }, 2000);
    EXPECT_TRUE(filling) << c.name << ": the run did not refresh its row first";
    c.stop(w);
    run.join();
    // No run gate is set, so a run that lost the stop to the refresh's clearing would go through
    // and return 0.
    EXPECT_EQ(runResult.load(), -1) << c.name << ": the run went on past the stop";
  }
  for (auto& t : destroyers) t.join();
  EXPECT_EQ(factory->stats->overlapSeen.load(), 0);
}

TEST_F(Registry, DevicePathIsKeptWhole) {
  // 13 characters and 300 more make 313, longer than a 256-byte buffer could hold, so a cut path
  // would show.
  const std::string longPath = "/sys/devices/" + std::string(300, 'x');
  WorkerPtr w = Make(longPath);
  std::string path;
  EXPECT_EQ(GetWorkerDevicePath(w, &path), 0);
  EXPECT_EQ(path, longPath);
  EXPECT_EQ(GetWorkerDevicePath(nullptr, &path), -1);
}

}  // namespace
}  // namespace kestrum
