// CThreadPool: a fixed set of threads (64 for the port engine) running queued tasks in
// first-in, first-out start order. Any thread may queue tasks and stop the pool.
//
// Stopping is bounded: queued tasks are dropped (their captured arguments freed), idle threads end
// at once, and a task still running after the grace time is abandoned, not killed: its thread
// finishes the task on its own and then ends, touching only state it shares with the pool, so the
// pool may be destroyed meanwhile. Tasks that must end promptly watch their own stop request.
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

  // Only from the stopped state; false (and every thread created so far ended) on failure.
  bool Start();
  // False, and the task dropped, unless the pool is running.
  bool AddTask(Task task);
  void Stop();

  int State() const;
  int InstanceId() const { return instanceId_; }
  const std::string& Name() const { return name_; }
  int ThreadCount() const { return threadCount_; }
  int BusyCount() const;

 private:
  struct Shared;
  static void WorkerLoop(std::shared_ptr<Shared> shared, size_t index);
  void JoinOrAbandon(const std::vector<uint8_t>& busy);

  const int threadCount_;
  const uint32_t stopWaitMs_;
  int instanceId_ = 0;
  std::string name_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrum
