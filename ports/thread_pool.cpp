#include "ports/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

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

CThreadPool::~CThreadPool() { Stop(); }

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
  shared_->wake.notify_one();
  return true;
}

void CThreadPool::Stop() {
  if (!shared_) return;
  std::deque<Task> dropped;
  std::vector<uint8_t> busy;
  {
    std::unique_lock lock(shared_->mu);
    if (shared_->state != kRunning) return;
    shared_->state = kStopping;
    dropped.swap(shared_->tasks);
    shared_->wake.notify_all();
    shared_->idle.wait_for(lock, std::chrono::milliseconds(stopWaitMs_),
                           [this] { return shared_->busy == 0; });
    busy = shared_->busyFlags;
  }
  JoinOrAbandon(busy);
  dropped.clear();  // frees the arguments of the tasks that never ran
  --g_poolInstances;
  std::lock_guard lock(shared_->mu);
  shared_->state = kStopped;
}

void CThreadPool::JoinOrAbandon(const std::vector<uint8_t>& busy) {
  const auto self = std::this_thread::get_id();
  for (size_t i = 0; i < threads_.size(); ++i) {
    // A thread that was idle when the state changed can take no further task: it ends at once.
    if (busy[i] || threads_[i].get_id() == self)
      threads_[i].detach();
    else
      threads_[i].join();
  }
  threads_.clear();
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
    task = nullptr;
    lock.lock();
    --shared->busy;
    shared->busyFlags[index] = 0;
    shared->idle.notify_all();
  }
}

}  // namespace kestrum
