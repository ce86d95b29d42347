#include <cerrno>
#include <cstring>
#include "platform/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrum {

// One multi-event wait: every event it watches pokes it when set.
struct EventWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool poked = false;
  void Poke() {
    std::lock_guard<std::mutex> lock(m);
    poked = true;
    cv.notify_all();
  }
};

struct Event::Impl {
  std::mutex m;
  std::condition_variable cv;
  bool manual;
  bool state;
  std::vector<EventWaiter*> waiters;
  Impl(bool manualReset, bool initial) : manual(manualReset), state(initial) {}
  // Consumes the signal if set; call with m held.
  bool TryTake() {
    if (!state) return false;
    if (!manual) state = false;
    return true;
  }
};

Event::Event(bool manualReset, bool initialState)
    : impl_(std::make_unique<Impl>(manualReset, initialState)) {}
Event::~Event() = default;

void Event::Set() {
  std::vector<EventWaiter*> waiters;
  {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->state = true;
    waiters = impl_->waiters;
    impl_->cv.notify_all();
    for (EventWaiter* w : waiters) w->Poke();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->state = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->state;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->m);
  if (timeoutMs == kInfinite) {
    impl_->cv.wait(lock, [&] { return impl_->state; });
  } else if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return impl_->state; })) {
    return false;
  }
  impl_->TryTake();
  return true;
}

int Event::WaitAny(std::span<Event* const> events, uint32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  EventWaiter waiter;
  for (;;) {
    {
      std::lock_guard<std::mutex> wl(waiter.m);
      waiter.poked = false;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      Impl& e = *events[i]->impl_;
      std::lock_guard<std::mutex> lock(e.m);
      if (e.TryTake()) {
        for (std::size_t k = 0; k < i; ++k) {
          Impl& r = *events[k]->impl_;
          std::lock_guard<std::mutex> rl(r.m);
          std::erase(r.waiters, &waiter);
        }
        return static_cast<int>(i);
      }
      e.waiters.push_back(&waiter);
    }
    bool timedOut = false;
    {
      std::unique_lock<std::mutex> wl(waiter.m);
      if (timeoutMs == kInfinite)
        waiter.cv.wait(wl, [&] { return waiter.poked; });
      else
        timedOut = !waiter.cv.wait_until(wl, deadline, [&] { return waiter.poked; });
    }
    for (Event* ev : events) {
      std::lock_guard<std::mutex> lock(ev->impl_->m);
      std::erase(ev->impl_->waiters, &waiter);
    }
    if (timedOut) {
      // A last look: a signal may have landed just as the time ran out.
      for (std::size_t i = 0; i < events.size(); ++i) {
        std::lock_guard<std::mutex> lock(events[i]->impl_->m);
        if (events[i]->impl_->TryTake()) return static_cast<int>(i);
      }
      return kWaitTimeout;
    }
  }
}

namespace {

struct Hold {
  std::thread::id thread;
  std::function<void()> release;
};

// Every guarded call of every worker takes and drops holds, so the table is split: a thread's
// holds go to its own shard (the low bits of their ids), and only threads that share a shard
// share its lock. The sequence above those bits is one counter for all, so ids still grow.
constexpr unsigned kShardBits = 6;
constexpr uint64_t kShards = uint64_t{1} << kShardBits;

struct HoldShard {
  std::mutex mutex;
  std::map<uint64_t, Hold> holds;   // still held
};

struct HoldTable {
  std::atomic<uint64_t> lastSeq{0};
  HoldShard shards[kShards];
};

HoldTable& Holds() {
  static HoldTable* table = new HoldTable;   // never destroyed: holds may be dropped at exit
  return *table;
}

uint64_t ThreadShard() {
  static std::atomic<uint64_t> next{0};
  thread_local const uint64_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

}  // namespace

uint64_t TakeHold(std::function<void()> release) {
  HoldTable& t = Holds();
  const uint64_t shard = ThreadShard();
  HoldShard& s = t.shards[shard];
  std::lock_guard<std::mutex> lock(s.mutex);
  // Taken under the shard's lock: this thread's holds enter its shard in the order of their ids.
  const uint64_t id = ((t.lastSeq.fetch_add(1, std::memory_order_relaxed) + 1) << kShardBits) | shard;
  s.holds.emplace(id, Hold{std::this_thread::get_id(), std::move(release)});
  return id;
}

bool DropHold(uint64_t id) {
  if (id == 0) return true;
  HoldShard& s = Holds().shards[id & (kShards - 1)];
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.holds.erase(id) != 0;
}

uint64_t HoldMark() {
  // Above every id given out so far, below every later one.
  return (Holds().lastSeq.load(std::memory_order_relaxed) << kShardBits) | (kShards - 1);
}

int ReleaseHoldsSince(uint64_t mark) {
  HoldShard& s = Holds().shards[ThreadShard()];
  std::vector<std::function<void()>> releases;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto self = std::this_thread::get_id();
    for (auto it = s.holds.upper_bound(mark); it != s.holds.end();) {
      if (it->second.thread == self) {
        releases.push_back(std::move(it->second.release));
        it = s.holds.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Newest first, outside the shard's lock: a release may take holds' locks of its own.
  for (auto it = releases.rbegin(); it != releases.rend(); ++it)
    if (*it) (*it)();
  return static_cast<int>(releases.size());
}

// The table keeps a copy of the release for a guard that abandons the scope.
ScopedHold::ScopedHold(std::function<void()> release)
    : id_(0), release_(std::move(release)) {
  id_ = TakeHold(release_);
}

ScopedHold::~ScopedHold() {
  if (DropHold(id_) && release_) release_();
}

void ScopedHold::Dismiss() {
  DropHold(id_);
  id_ = 0;
  release_ = nullptr;
}

void StationMutex::lock() {
  mutex_.lock();
  hold_ = TakeHold([this] { mutex_.unlock(); });
}

bool StationMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  hold_ = TakeHold([this] { mutex_.unlock(); });
  return true;
}

void StationMutex::unlock() {
  const uint64_t id = hold_;
  hold_ = 0;
  if (DropHold(id)) mutex_.unlock();
}

namespace {
// Markers are split by name like the holds by thread: each drive's device marker is opened on
// every guarded call, and drives must not queue on one lock for that.
struct MarkerShard {
  std::mutex mutex;
  std::unordered_map<std::string, int> counts;
};
// Names with a count above zero, over every shard.
std::atomic<int64_t> g_openNames{0};
MarkerShard& MarkersOf(const std::string& name) {
  static MarkerShard* shards = new MarkerShard[kShards];   // never destroyed, like the holds
  return shards[std::hash<std::string>{}(name) & (kShards - 1)];
}
void CloseName(const std::string& name) {
  MarkerShard& m = MarkersOf(name);
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.counts.find(name);
  if (it != m.counts.end() && --it->second <= 0) {
    m.counts.erase(it);
    g_openNames.fetch_sub(1, std::memory_order_release);
  }
}
}  // namespace

NamedMarker NamedMarker::Open(const std::string& name, bool* alreadyExisted) {
  {
    MarkerShard& m = MarkersOf(name);
    std::lock_guard<std::mutex> lock(m.mutex);
    int& count = m.counts[name];
    if (alreadyExisted) *alreadyExisted = count > 0;
    if (count++ == 0) g_openNames.fetch_add(1, std::memory_order_release);
  }
  const uint64_t hold = TakeHold([name] { CloseName(name); });
  return NamedMarker(name, hold);
}

bool NamedMarker::AnyOpen() { return g_openNames.load(std::memory_order_acquire) > 0; }

bool NamedMarker::Exists(const std::string& name) {
  MarkerShard& m = MarkersOf(name);
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.counts.find(name);
  return it != m.counts.end() && it->second > 0;
}

NamedMarker::NamedMarker(NamedMarker&& other) noexcept
    : name_(std::move(other.name_)), hold_(other.hold_) {
  other.name_.clear();
  other.hold_ = 0;
}

NamedMarker& NamedMarker::operator=(NamedMarker&& other) noexcept {
  if (this != &other) {
    Close();
    name_ = std::move(other.name_);
    hold_ = other.hold_;
    other.name_.clear();
    other.hold_ = 0;
  }
  return *this;
}

NamedMarker::~NamedMarker() { Close(); }

void NamedMarker::Close() {
  if (name_.empty()) return;
  const bool held = DropHold(hold_);
  hold_ = 0;
  if (!held) {  // a guard closed it already
    name_.clear();
    return;
  }
  CloseName(name_);
  name_.clear();
}

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::Result InstanceLock::TryAcquire(const std::string& lockFilePath, std::string* error) {
  Release();
  int fd = ::open(lockFilePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "cannot create " + lockFilePath + ": " + std::strerror(errno);
    return kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return kHeld;
    if (error) *error = "cannot lock " + lockFilePath + ": " + std::strerror(e);
    return kFailed;
  }
  fd_ = fd;
  return kAcquired;
}

void InstanceLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kestrum
