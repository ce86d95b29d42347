// CThreadPool: a fixed set of threads (64 for the port engine) running queued tasks in
// first-in, first-out start order. Any thread may queue tasks and stop the pool.
//
// Stopping: queued tasks are dropped (their captured arguments freed), idle threads end at once,
// and Stop returns after a short grace time even while tasks still run. No thread is ever
// abandoned: Join (and the destructor) waits for the running tasks to end, so whatever a task
// uses only has to outlive the Join. Tasks that may wait long watch their owner's stop request,
// which keeps that wait bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {

class CThreadPool {
 public:
  using Task = std::function<void()>;

  // Starts the threads; check State() == kRunning for success.
  explicit CThreadPool(int threadCount = 64, uint32_t stopWaitMs = 50);
  virtual ~CThreadPool();
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  static constexpr int kRunning = 0;
  static constexpr int kStopping = 1;
  static constexpr int kStopped = 2;

  // Only from the stopped state (after Join when Stop left tasks running); false (and every thread created so far ended) on failure.
  bool Start();
  // False, and the task dropped, unless the pool is running.
  bool AddTask(Task task);
  void Stop();
  // Stops, then waits until every thread has ended. A task that joins its own pool leaves its
  // own thread to end once the task returns (touching only state it shares with the pool).
  void Join();

  int State() const;
  int InstanceId() const { return instanceId_; }
  const std::string& Name() const { return name_; }
  int ThreadCount() const { return threadCount_; }
  int BusyCount() const;

 private:
  struct Shared;
  static void WorkerLoop(std::shared_ptr<Shared> shared, size_t index);

  const int threadCount_;
  const uint32_t stopWaitMs_;
  int instanceId_ = 0;
  std::string name_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrum
