/*
 * Gives threads Win32-style message queues, windows, timers and cross-thread sends within one
 * process. Posts and sends enter the queue of the window's owning thread through Enqueue; that
 * thread takes them out in Pump or DrainQueue, running sends at once and handing posts on for
 * dispatch. The result of a send travels back through a shared SendState, which Complete fills in
 * before waking the sender. A sender with a queue goes on serving sends to its own windows while
 * it waits, so two threads sending to each other do not block for ever. One global mutex guards
 * the registries and each queue has its own for its contents; window procedures run with neither
 * held.
 */
#include "platform/msg.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

struct Queue;

// Shared by the sender and the queued item, so it outlives whichever side lets go first.
struct SendState {
  std::atomic<bool> done{false};
  // Set when the sender times out; a call that has not begun by then is skipped.
  std::atomic<bool> abandoned{false};
  // Written before done is set and read only after done is seen.
  LRESULT result = 0;
  std::mutex m;
  std::condition_variable cv;
  // Null when the sending thread has no queue; it then sleeps on cv above.
  std::shared_ptr<Queue> senderQueue;  // woken on completion so the sender can keep dispatching
};

struct Item {
  Msg msg;
  std::shared_ptr<SendState> send;  // set for cross-thread sends
};

struct Timer {
  HWND hwnd;
  uintptr_t id;
  std::chrono::milliseconds interval;
  Clock::time_point next;
  bool pending = false;  // a WM_TIMER for it is queued; like Win32, at most one at a time
};

struct Queue {
  ThreadId owner;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> items;
  std::vector<Timer> timers;
  std::function<void()> notifier;
  // Once set it stays set, and Enqueue refuses further items.
  bool closed = false;
  // A flag rather than a queued item, so that Pump can report WM_QUIT only after the items already
  // waiting.
  bool quit = false;
  int quitCode = 0;
};

struct Window {
  HWND hwnd;
  ThreadId owner;
  WindowProc proc;
  std::shared_ptr<Queue> queue;
  std::atomic<bool> alive{true};
};

// Guards both registries. No path here holds it together with a queue's mutex, so the two have no
// lock order to respect; keep it that way.
std::mutex g_mutex;
std::unordered_map<uintptr_t, std::shared_ptr<Window>>& Windows() {
  static std::unordered_map<uintptr_t, std::shared_ptr<Window>> m;
  return m;
}
std::unordered_map<ThreadId, std::shared_ptr<Queue>>& Queues() {
  static std::unordered_map<ThreadId, std::shared_ptr<Queue>> m;
  return m;
}
// Starting above zero leaves the null handle free to mean no window; in the same way thread id 0
// means none.
std::atomic<uintptr_t> g_nextWindow{0x10};
std::atomic<ThreadId> g_nextThread{1};

// The returned pointer keeps the Window object valid after the lock is gone, even if another
// thread destroys the window meanwhile.
std::shared_ptr<Window> FindWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Windows().find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == Windows().end() || !it->second->alive) return nullptr;
  return it->second;
}

std::shared_ptr<Queue> FindQueue(ThreadId id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Queues().find(id);
  return it == Queues().end() ? nullptr : it->second;
}

void Complete(const std::shared_ptr<SendState>& s, LRESULT result) {
  {
    std::lock_guard<std::mutex> lock(s->m);
    s->result = result;
    s->done = true;
  }
  // Woken outside the lock, so the sender does not wake only to wait for it.
  s->cv.notify_all();
  if (s->senderQueue) {
    // Taken once so that a sender between its look at done and its sleep cannot miss the wake.
    { std::lock_guard<std::mutex> lock(s->senderQueue->m); }
    s->senderQueue->cv.notify_all();
  }
}

// Drops the queue from the registry and releases everyone waiting on it.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  // Runs at thread exit through the thread_local t_queue, so a thread that never calls
  // DestroyThreadQueue still releases its senders.
  ~QueueHolder() { Close(); }
  void Close() {
    if (!queue) return;
    // Emptied first, so a second Close returns at once.
    std::shared_ptr<Queue> q = std::move(queue);
    std::vector<std::shared_ptr<Window>> owned;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      Queues().erase(q->owner);
      for (auto it = Windows().begin(); it != Windows().end();) {
        if (it->second->queue == q) {
          it->second->alive = false;
          // Held until Close returns, so the window procedures and whatever they captured are
          // destroyed outside g_mutex.
          owned.push_back(it->second);
          it = Windows().erase(it);
        } else {
          ++it;
        }
      }
    }
    std::deque<Item> items;
    {
      std::lock_guard<std::mutex> lock(q->m);
      q->closed = true;
      // Swapped out so that the sends can be completed without this queue's mutex, since Complete
      // locks the sender's queue.
      items.swap(q->items);
      q->timers.clear();
      q->notifier = nullptr;
    }
    // Senders still waiting get 0; posted messages are dropped.
    for (Item& it : items)
      if (it.send) Complete(it.send, 0);
  }
};

thread_local ThreadId t_threadId = 0;
thread_local QueueHolder t_queue;

// With create false, a thread that has no queue gets null and stays without one.
std::shared_ptr<Queue> OwnQueue(bool create) {
  if (!t_queue.queue && create) {
    auto q = std::make_shared<Queue>();
    q->owner = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(g_mutex);
    Queues()[q->owner] = q;
    t_queue.queue = q;
  }
  return t_queue.queue;
}

// Queues an item; false when the queue is closed. Runs the notifier outside the lock.
bool Enqueue(const std::shared_ptr<Queue>& q, Item item) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(q->m);
    // Checked under the same lock that Close takes to set it, so an item is either refused here or
    // found and released by Close.
    if (q->closed) return false;
    q->items.push_back(std::move(item));
    // Copied under the lock because the owner may replace it at any time. It runs on the thread
    // that queues the item, not on the owner.
    notify = q->notifier;
  }
  // Woken outside the lock: the owner, once awake, finds the item without waiting for the lock.
  q->cv.notify_all();
  if (notify) notify();
  return true;
}

LRESULT RunSend(const Item& item) {
  // Looked up again at run time, since the window may have been destroyed after the send was
  // queued.
  auto w = FindWindow(item.msg.hwnd);
  if (!w) return 0;
  return w->proc(item.msg.hwnd, item.msg.message, item.msg.wParam, item.msg.lParam,
                 item.msg.payload);
}

// Moves due timers into the queue as WM_TIMER items; returns the next deadline. Call with q->m held.
Clock::time_point PumpTimers(Queue& q) {
  auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (Timer& t : q.timers) {
    // Missed ticks are not made up: a 10 ms timer first looked at 35 ms late queues one message
    // and is next due 10 ms from now.
    if (t.next <= now) {
      if (!t.pending) {
        Item it;
        it.msg.hwnd = t.hwnd;
        it.msg.message = WM_TIMER;
        it.msg.wParam = t.id;
        q.items.push_back(std::move(it));
        t.pending = true;
      }
      // Moved on even while a message is pending; otherwise the deadline would stay in the past
      // and the wait in Pump would spin.
      t.next = now + t.interval;
    }
    next = std::min(next, t.next);
  }
  return next;
}

// Lets the timer queue its next message once the last one has been taken out.
void TimerRetrieved(Queue& q, const Msg& m) {
  if (m.message != WM_TIMER) return;
  for (Timer& t : q.timers)
    if (t.hwnd == m.hwnd && t.id == m.wParam) t.pending = false;
}

enum class Take { kNone, kSend, kPost };

// Takes the next item: a send anywhere when sendsOnly, else the front. Call with q->m held.
Take TakeLocked(Queue& q, bool sendsOnly, Item& out) {
  PumpTimers(q);
  // When posts are allowed the first item is taken whatever its kind, so order of arrival holds.
  // With sendsOnly the scan steps over posts and leaves them in place.
  for (auto it = q.items.begin(); it != q.items.end(); ++it) {
    if (it->send) {
      out = std::move(*it);
      q.items.erase(it);
      return Take::kSend;
    }
    if (!sendsOnly) {
      out = std::move(*it);
      q.items.erase(it);
      TimerRetrieved(q, out.msg);
      return Take::kPost;
    }
  }
  return Take::kNone;
}

void ServeSend(Item& item) {
  // The sender has stopped waiting, so nobody would read the result.
  if (item.send->abandoned) return;
  Complete(item.send, RunSend(item));
}

// The core wait: runs sends, returns a posted message when allowed, or returns at the deadline or
// when stop() holds. Returns true with out set when a posted message was taken.
template <typename Stop>
bool Pump(const std::shared_ptr<Queue>& q, bool takePosts, Clock::time_point deadline, Stop stop,
          Msg* out) {
  for (;;) {
    Item item;
    Take take;
    {
      std::unique_lock<std::mutex> lock(q->m);
      for (;;) {
        // Tested under q->m on every round; Complete passes through this mutex before notifying,
        // so a finished send is seen either here or by the wake.
        if (stop()) return false;
        if (takePosts && q->quit && q->items.empty()) {
          if (out) {
            *out = Msg{};
            out->message = WM_QUIT;
            out->wParam = static_cast<WPARAM>(q->quitCode);
          }
          // Cleared so that one PostQuitMessage yields one WM_QUIT.
          q->quit = false;
          return true;
        }
        take = TakeLocked(*q, !takePosts, item);
        if (take != Take::kNone) break;
        auto timerDeadline = PumpTimers(*q);
        // Timers may have queued posts; those count only when posts are taken.
        if (takePosts && !q->items.empty()) continue;
        auto until = std::min(deadline, timerDeadline);
        if (until == Clock::time_point::max()) {
          q->cv.wait(lock);
        } else {
          // Reached only when nothing can be taken, so a deadline of now still handles whatever is
          // ready. PeekMessage relies on this.
          if (Clock::now() >= deadline) return false;
          q->cv.wait_until(lock, until);
        }
      }
    }
    if (take == Take::kSend) {
      // Runs after the lock is released, because the procedure may itself post to this queue or
      // wait on it.
      ServeSend(item);
      continue;
    }
    if (out) *out = std::move(item.msg);
    return true;
  }
}

}  // namespace

ThreadId GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = g_nextThread.fetch_add(1);
  return t_threadId;
}

void EnsureThreadQueue() { OwnQueue(true); }

// Also removes the thread's windows and timers. A later call that needs a queue creates a new one.
void DestroyThreadQueue() { t_queue.Close(); }

HWND CreateMessageWindow(WindowProc proc) {
  auto q = OwnQueue(true);
  auto w = std::make_shared<Window>();
  w->hwnd = reinterpret_cast<HWND>(g_nextWindow.fetch_add(0x10));
  w->owner = q->owner;
  w->proc = std::move(proc);
  w->queue = q;
  std::lock_guard<std::mutex> lock(g_mutex);
  Windows()[reinterpret_cast<uintptr_t>(w->hwnd)] = w;
  return w->hwnd;
}

void DestroyWindow(HWND hwnd) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Windows().find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == Windows().end()) return;
    // Out of the registry before the queue is swept: an item that slips in after the sweep finds
    // no window, so a post does nothing and a send completes with 0.
    w = it->second;
    w->alive = false;
    Windows().erase(it);
  }
  std::vector<std::shared_ptr<SendState>> released;
  {
    std::lock_guard<std::mutex> lock(w->queue->m);
    auto& items = w->queue->items;
    for (auto it = items.begin(); it != items.end();) {
      if (it->msg.hwnd == hwnd) {
        if (it->send) released.push_back(it->send);
        it = items.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(w->queue->timers, [&](const Timer& t) { return t.hwnd == hwnd; });
  }
  // Completed after the lock is dropped, because Complete locks the sender's queue, and holding
  // two queue mutexes could deadlock with a thread taking them the other way round.
  for (auto& s : released) Complete(s, 0);
}

bool IsWindow(HWND hwnd) { return FindWindow(hwnd) != nullptr; }

ThreadId GetWindowThreadId(HWND hwnd) {
  auto w = FindWindow(hwnd);
  return w ? w->owner : 0;
}

struct QueuedSend::State {
  std::shared_ptr<SendState> send;  // a call queued to another thread
  std::shared_ptr<Queue> own;       // the sender's queue, served while it waits
  std::optional<Msg> local;         // a call to a window of the sending thread, run by Wait
  bool waited = false;
};

QueuedSend QueueSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Payload payload) {
  QueuedSend q;
  q.state_ = std::make_shared<QueuedSend::State>();
  auto w = FindWindow(hwnd);
  // Neither local nor send is set, so Wait returns 0 at once.
  if (!w) return q;
  // Queueing to the own thread and then sleeping would never finish, so the call is kept and run
  // directly by Wait.
  if (w->owner == GetCurrentThreadId()) {
    q.state_->local = Msg{hwnd, message, wParam, lParam, std::move(payload)};
    return q;
  }
  auto state = std::make_shared<SendState>();
  // The sender is not given a queue just for sending; without one it owns no windows that need
  // serving.
  auto own = OwnQueue(false);
  state->senderQueue = own;
  Item item;
  item.msg = Msg{hwnd, message, wParam, lParam, std::move(payload)};
  item.send = state;
  if (!Enqueue(w->queue, std::move(item))) return q;
  q.state_->send = std::move(state);
  q.state_->own = std::move(own);
  return q;
}

QueuedSend::~QueuedSend() {
  // A send dropped without Wait is still waited for, and a local call would otherwise never run.
  if (state_ && !state_->waited) Wait();
}

LRESULT QueuedSend::Wait(uint32_t timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (!state_ || state_->waited) return 0;
  // Set before anything runs, so a second Wait returns 0 rather than the earlier result.
  state_->waited = true;
  if (state_->local) {
    // The timeout does not apply here, since the procedure runs on this very thread.
    const Msg& m = *state_->local;
    auto w = FindWindow(m.hwnd);
    return w ? w->proc(m.hwnd, m.message, m.wParam, m.lParam, m.payload) : 0;
  }
  const std::shared_ptr<SendState> state = state_->send;
  if (!state) return 0;
  const auto deadline = timeoutMs == kInfinite
                            ? Clock::time_point::max()
                            : Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (state_->own) {
    // A thread with a queue keeps serving the sends to its own windows while it waits.
    Pump(state_->own, false, deadline, [&] { return state->done.load(); }, nullptr);
  } else {
    std::unique_lock<std::mutex> lock(state->m);
    if (deadline == Clock::time_point::max())
      state->cv.wait(lock, [&] { return state->done.load(); });
    else
      state->cv.wait_until(lock, deadline, [&] { return state->done.load(); });
  }
  if (!state->done) {
    // Stops a call that has not begun. One already running carries on after this returns, so
    // whatever lParam points to must outlive it.
    state->abandoned = true;
    if (timedOut) *timedOut = true;
    return 0;
  }
  return state->result;
}

LRESULT SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Payload payload,
                           uint32_t timeoutMs, bool* timedOut) {
  // Wait marks the temporary as waited, so its destructor does not wait again after a timeout.
  return QueueSend(hwnd, message, wParam, lParam, std::move(payload)).Wait(timeoutMs, timedOut);
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Payload payload) {
  return QueueSend(hwnd, message, wParam, lParam, std::move(payload)).Wait();
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Payload payload) {
  auto w = FindWindow(hwnd);
  if (!w) return false;
  Item item;
  item.msg = Msg{hwnd, message, wParam, lParam, std::move(payload)};
  // True means queued, not handled; the window may be gone before the message is dispatched.
  return Enqueue(w->queue, std::move(item));
}

bool PostThreadMessage(ThreadId thread, UINT message, WPARAM wParam, LPARAM lParam,
                       Payload payload) {
  auto q = FindQueue(thread);
  if (!q) return false;
  Item item;
  // With a null window DispatchMessage ignores it; the thread's own loop or DrainQueue's handler
  // has to deal with it.
  item.msg = Msg{nullptr, message, wParam, lParam, std::move(payload)};
  return Enqueue(q, std::move(item));
}

bool GetMessage(Msg& msg) {
  auto q = OwnQueue(true);
  Pump(q, true, Clock::time_point::max(), [] { return false; }, &msg);
  return msg.message != WM_QUIT;
}

bool PeekMessage(Msg& msg, bool remove) {
  auto q = OwnQueue(true);
  if (!remove) {
    // Serve sends, then look at the front without taking it.
    Pump(q, false, Clock::now(), [] { return false; }, nullptr);
    std::lock_guard<std::mutex> lock(q->m);
    // Timers that have come due are queued first, so their messages can be seen by the peek.
    PumpTimers(*q);
    if (q->items.empty()) return false;
    msg = q->items.front().msg;
    return true;
  }
  return Pump(q, true, Clock::now(), [] { return false; }, &msg);
}

bool WaitMessage(uint32_t timeoutMs) {
  auto q = OwnQueue(true);
  auto deadline = timeoutMs == kInfinite ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(q->m);
  for (;;) {
    auto timerDeadline = PumpTimers(*q);
    // Takes nothing out, and a waiting send counts as well as a post; the caller still has to get
    // or peek to make progress.
    if (!q->items.empty() || q->quit) return true;
    auto until = std::min(deadline, timerDeadline);
    if (until == Clock::time_point::max()) {
      q->cv.wait(lock);
    } else {
      if (Clock::now() >= deadline) return false;
      q->cv.wait_until(lock, until);
    }
  }
}

LRESULT DispatchMessage(const Msg& msg) {
  if (!msg.hwnd) return 0;
  auto w = FindWindow(msg.hwnd);
  // A window procedure runs only on the thread that owns the window, so a message dispatched
  // elsewhere gives 0.
  if (!w || w->owner != GetCurrentThreadId()) return 0;
  return w->proc(msg.hwnd, msg.message, msg.wParam, msg.lParam, msg.payload);
}

void PostQuitMessage(int exitCode) {
  auto q = OwnQueue(true);
  std::lock_guard<std::mutex> lock(q->m);
  q->quit = true;
  q->quitCode = exitCode;
  q->cv.notify_all();
}

bool WaitDispatching(Event& event, uint32_t timeoutMs, bool dispatchPosted) {
  auto q = OwnQueue(false);
  // Without a queue there are no sends to serve, so a plain wait will do.
  if (!q) return event.Wait(timeoutMs);
  auto deadline = timeoutMs == kInfinite ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The event has no hook into our queue, so poll it at a short interval while serving sends.
  for (;;) {
    if (event.Wait(0)) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // An event set during a slice is noticed when the slice ends: with a 12 ms timeout and nothing
    // to serve, the slices are about 5, 5 and 2 ms.
    auto slice = std::min(deadline, now + std::chrono::milliseconds(5));
    Msg msg;
    if (Pump(q, dispatchPosted, slice, [] { return false; }, &msg) && dispatchPosted) {
      if (msg.message == WM_QUIT) {
        // Pump cleared the quit flag when it reported WM_QUIT; it is set again so that the
        // thread's outer loop still sees it.
        PostQuitMessage(static_cast<int>(msg.wParam));
        continue;
      }
      DispatchMessage(msg);
    }
  }
}

uintptr_t SetTimer(HWND hwnd, uintptr_t id, uint32_t intervalMs) {
  auto w = FindWindow(hwnd);
  if (!w || id == 0) return 0;
  std::lock_guard<std::mutex> lock(w->queue->m);
  // At least 1 ms, since with an interval of 0 the timer would be due on every pass.
  auto interval = std::chrono::milliseconds(std::max<uint32_t>(intervalMs, 1));
  for (Timer& t : w->queue->timers) {
    // Setting an existing id restarts that timer from now instead of adding a second one.
    if (t.hwnd == hwnd && t.id == id) {
      t.interval = interval;
      t.next = Clock::now() + interval;
      return id;
    }
  }
  w->queue->timers.push_back(Timer{hwnd, id, interval, Clock::now() + interval});
  // Wakes an owner already asleep, so that it works out its deadline again with the new timer
  // included.
  w->queue->cv.notify_all();
  return id;
}

bool KillTimer(HWND hwnd, uintptr_t id) {
  auto w = FindWindow(hwnd);
  if (!w) return false;
  std::lock_guard<std::mutex> lock(w->queue->m);
  auto n = std::erase_if(w->queue->timers,
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  // A tick already queued goes too, so it is not delivered after the timer is killed. Sends are
  // left alone because their senders are waiting.
  std::erase_if(w->queue->items, [&](const Item& it) {
    return !it.send && it.msg.hwnd == hwnd && it.msg.message == WM_TIMER && it.msg.wParam == id;
  });
  return n > 0;
}

void SetQueueNotifier(std::function<void()> notifier) {
  // Applies to the calling thread's own queue, so it must be called on the thread that is to be
  // notified about.
  auto q = OwnQueue(true);
  std::lock_guard<std::mutex> lock(q->m);
  q->notifier = std::move(notifier);
}

bool DrainQueue(const std::function<void(const Msg&)>& threadMessageHandler, std::size_t maxItems) {
  auto q = OwnQueue(true);
  for (std::size_t done = 0;; ++done) {
    Item item;
    Take take;
    {
      std::lock_guard<std::mutex> lock(q->m);
      // Sends and posts both count towards the limit, and 0 means no limit. With maxItems 2 and 5
      // items queued, two are handled and true tells the caller to come back.
      if (maxItems && done >= maxItems) return !q->items.empty();
      take = TakeLocked(*q, false, item);
    }
    if (take == Take::kNone) return false;
    if (take == Take::kSend) {
      ServeSend(item);
    } else if (item.msg.hwnd) {
      DispatchMessage(item.msg);
    } else if (threadMessageHandler) {
      threadMessageHandler(item.msg);
    }
  }
}

}  // namespace kestrum
