/*
 * Runs queued callables on threads that share one mutex-guarded block holding the queue, the state
 * and the busy count. Start creates the block and the threads, AddTask appends and wakes one
 * thread, and WorkerLoop takes tasks from the front and runs them unlocked. Stop empties the queue
 * and waits briefly for running tasks; Join reaps the threads and marks the pool stopped, after
 * which Start may be called again.
 */
#include "ports/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrum {

namespace {
std::atomic<int> g_poolInstances{0};
}

struct CThreadPool::Shared {
  std::mutex mu;
  std::condition_variable wake;  // tasks queued or the state changed
  std::condition_variable idle;  // a task ended
  std::deque<Task> tasks;
  int state = kStopped;
  int busy = 0;
  std::vector<uint8_t> busyFlags;  // per thread index
};

CThreadPool::CThreadPool(int threadCount, uint32_t stopWaitMs)
    : threadCount_(threadCount), stopWaitMs_(stopWaitMs) {
  Start();
}

CThreadPool::~CThreadPool() { Join(); }

int CThreadPool::State() const {
  if (!shared_) return kStopped;
  std::lock_guard lock(shared_->mu);
  return shared_->state;
}

int CThreadPool::BusyCount() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mu);
  return shared_->busy;
}

bool CThreadPool::Start() {
  if (State() != kStopped || threadCount_ <= 0) return false;
  instanceId_ = ++g_poolInstances;
  name_ = "Pool" + std::to_string(instanceId_);
  // A fresh shared block per start: threads abandoned by an earlier stop keep the old one.
  shared_ = std::make_shared<Shared>();
  shared_->busyFlags.assign(static_cast<size_t>(threadCount_), 0);
  // Set before the first thread exists, because a worker that sees any other state returns at
  // once.
  shared_->state = kRunning;
  try {
    threads_.reserve(static_cast<size_t>(threadCount_));
    for (int i = 0; i < threadCount_; ++i)
      threads_.emplace_back(WorkerLoop, shared_, static_cast<size_t>(i));
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->state = kStopping;
    }
    shared_->wake.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    {
      std::lock_guard lock(shared_->mu);
      shared_->state = kStopped;
    }
    --g_poolInstances;
    return false;
  }
  return true;
}

bool CThreadPool::AddTask(Task task) {
  if (!shared_ || !task) return false;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->state != kRunning) return false;  // the task (and what it holds) is dropped
    shared_->tasks.push_back(std::move(task));
  }
  // If every worker is busy this wakes nobody, yet the task is not lost: a worker checks the queue
  // before it sleeps.
  shared_->wake.notify_one();
  return true;
}

void CThreadPool::Stop() {
  if (!shared_) return;
  // Declared outside the lock so the dropped tasks are destroyed after it is released; a captured
  // object may then call back into the pool without deadlock.
  std::deque<Task> dropped;
  bool idle = false;
  {
    std::unique_lock lock(shared_->mu);
    if (shared_->state != kRunning) return;
    shared_->state = kStopping;
    dropped.swap(shared_->tasks);
    shared_->wake.notify_all();
    // Called from one of the pool's own tasks, busy stays at least 1, so this waits the full time
    // and leaves the joining to a later Join.
    idle = shared_->idle.wait_for(lock, std::chrono::milliseconds(stopWaitMs_),
                                  [this] { return shared_->busy == 0; });
  }
  dropped.clear();  // frees the arguments of the tasks that never ran
  // Every thread is idle and ends at once: the pool is stopped. Otherwise Join ends it.
  if (idle) Join();
}

void CThreadPool::Join() {
  if (!shared_) return;
  // Stop may itself call Join. That inner call joins and sets kStopped, so this outer one finds no
  // threads and returns below, lowering the instance count just once.
  Stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() == self)
      t.detach();
    else if (t.joinable())
      t.join();
  }
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->state == kStopped) return;
    shared_->state = kStopped;
  }
  threads_.clear();
  --g_poolInstances;
}

void CThreadPool::WorkerLoop(std::shared_ptr<Shared> shared, size_t index) {
  std::unique_lock lock(shared->mu);
  for (;;) {
    shared->wake.wait(lock, [&] {
      return shared->state != CThreadPool::kRunning || !shared->tasks.empty();
    });
    if (shared->state != CThreadPool::kRunning) return;
    CThreadPool::Task task = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    ++shared->busy;
    shared->busyFlags[index] = 1;
    lock.unlock();
    task();
    // Frees the captures before busy drops, so a busy count of 0 means no finished task still
    // holds its arguments.
    task = nullptr;
    lock.lock();
    --shared->busy;
    shared->busyFlags[index] = 0;
    shared->idle.notify_all();
  }
}

}  // namespace kestrum
