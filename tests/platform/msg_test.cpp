#include "platform/msg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

constexpr UINT kMsgData = WM_USER + 1;
constexpr UINT kMsgSelf = WM_USER + 2;
constexpr UINT kMsgStop = WM_USER + 3;
constexpr UINT kMsgBlock = WM_USER + 4;

// A window on its own thread, running a plain message loop until kMsgStop.
class WindowThread {
 public:
  explicit WindowThread(WindowProc proc) {
    Event ready;
    thread_ = std::thread([this, &ready, proc = std::move(proc)] {
      hwnd_ = CreateMessageWindow(proc);
      thread_id_ = GetCurrentThreadId();
      ready.Set();
      Msg m;
      while (GetMessage(m)) {
        if (m.message == kMsgStop) break;
        DispatchMessage(m);
      }
      DestroyThreadQueue();
    });
    ready.Wait();
  }
  ~WindowThread() {
    // A thread message, so the loop ends even when the test destroyed the window.
    PostThreadMessage(thread_id_, kMsgStop);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
  ThreadId thread_id_ = 0;
  std::thread thread_;
};

TEST(Messages, FortyEightSendersKeepTheirOrderWhileTheWindowPostsToItself) {
  constexpr int kSenders = 48, kEach = 200;
  std::map<int, std::vector<int>> seen;  // only touched on the window's thread
  std::atomic<int> selfPosts{0};
  WindowThread w([&](HWND h, UINT msg, WPARAM wp, LPARAM lp, const Payload&) -> LRESULT {
    if (msg == kMsgData) {
      seen[static_cast<int>(wp)].push_back(static_cast<int>(lp));
      if (lp % 10 == 0) PostMessage(h, kMsgSelf);
      return lp + 1;
    }
    if (msg == kMsgSelf) ++selfPosts;
    return 0;
  });
  std::vector<std::thread> senders;
  std::atomic<int> badReplies{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        // Every second message is posted, the others sent: both must keep this sender's order.
        if (i % 2)
          PostMessage(w.hwnd(), kMsgData, static_cast<WPARAM>(s), i);
        else if (SendMessage(w.hwnd(), kMsgData, static_cast<WPARAM>(s), i) != i + 1)
          ++badReplies;
      }
    });
  }
  for (auto& t : senders) t.join();
  // One last send from each is answered only after everything it posted before it.
  for (int s = 0; s < kSenders; ++s) SendMessage(w.hwnd(), kMsgData, static_cast<WPARAM>(s), kEach);
  SendMessage(w.hwnd(), WM_NULL);
  EXPECT_EQ(badReplies, 0);
  // Read the map on its own thread through one more send.
  bool ordered = true;
  std::size_t total = 0;
  WindowThread checker([&](HWND, UINT, WPARAM, LPARAM, const Payload&) -> LRESULT { return 0; });
  SendMessage(w.hwnd(), WM_NULL);
  for (auto& [s, v] : seen) {
    total += v.size();
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i] != static_cast<int>(i)) ordered = false;
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(total, static_cast<std::size_t>(kSenders * (kEach + 1)));
  EXPECT_GT(selfPosts.load(), 0);
}

TEST(Messages, SendOnTheOwningThreadRunsInline) {
  std::thread::id ranOn;
  HWND h = CreateMessageWindow([&](HWND, UINT, WPARAM wp, LPARAM, const Payload&) -> LRESULT {
    ranOn = std::this_thread::get_id();
    return static_cast<LRESULT>(wp * 2);
  });
  EXPECT_EQ(SendMessage(h, kMsgData, 21), 42);  // no loop runs here: it must be inline
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  DestroyWindow(h);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(SendMessage(h, kMsgData, 21), 0);
  EXPECT_FALSE(PostMessage(h, kMsgData));
}

TEST(Messages, DestroyReleasesEveryBlockedSender) {
  Event inHandler, releaseHandler;
  WindowThread w([&](HWND, UINT msg, WPARAM, LPARAM, const Payload&) -> LRESULT {
    if (msg == kMsgBlock) {
      inHandler.Set();
      releaseHandler.Wait(10000);
    }
    return 7;
  });
  std::thread blocker([&] { SendMessage(w.hwnd(), kMsgBlock); });
  ASSERT_TRUE(inHandler.Wait(5000));
  // These queue behind the blocked handler; destroying the window must free them all.
  std::atomic<int> released{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&] {
      if (SendMessage(w.hwnd(), kMsgData) == 0) ++released;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  DestroyWindow(w.hwnd());
  for (auto& t : senders) t.join();
  EXPECT_EQ(released.load(), 8);
  releaseHandler.Set();
  blocker.join();
}

TEST(Messages, PayloadsAreOwnedAndFreedWhenDropped) {
  auto block = std::make_shared<std::vector<char>>(3792, 'x');
  std::weak_ptr<std::vector<char>> watch = block;
  HWND h = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM, const Payload&) -> LRESULT { return 0; });
  ASSERT_TRUE(PostMessage(h, kMsgData, 0, 0, std::move(block)));
  EXPECT_FALSE(watch.expired());  // held by the queue
  DestroyWindow(h);               // dropped with the window's queued messages
  EXPECT_TRUE(watch.expired());
}

TEST(Messages, ThreadsSendingToEachOtherDoNotDeadlock) {
  HWND a = nullptr, b = nullptr;
  Event aReady, bReady, done;
  std::atomic<int> answers{0};
  auto loop = [&](HWND* self, Event* ready, HWND* peer, Event* peerReady) {
    *self = CreateMessageWindow([&, peer](HWND, UINT msg, WPARAM, LPARAM, const Payload&) -> LRESULT {
      if (msg == kMsgData) return SendMessage(*peer, kMsgSelf) + 1;  // nested send to the other
      return 1;
    });
    ready->Set();
    peerReady->Wait();
    if (SendMessage(*peer, kMsgData) == 2) ++answers;
    // Keep serving the peer's sends until both are done.
    while (answers < 2) WaitDispatching(done, 5);
    DestroyThreadQueue();
  };
  std::thread ta(loop, &a, &aReady, &b, &bReady);
  std::thread tb(loop, &b, &bReady, &a, &aReady);
  ta.join();
  tb.join();
  EXPECT_EQ(answers.load(), 2);
}

TEST(Messages, ThreadMessagesTimersAndQuit) {
  std::atomic<ThreadId> id{0};
  std::atomic<int> timers{0}, threadMsgs{0};
  Event ready;
  std::thread t([&] {
    EnsureThreadQueue();
    id = GetCurrentThreadId();
    HWND h = CreateMessageWindow([&](HWND, UINT msg, WPARAM, LPARAM, const Payload&) -> LRESULT {
      if (msg == WM_TIMER) ++timers;
      return 0;
    });
    SetTimer(h, 1, 5);
    ready.Set();
    Msg m;
    while (GetMessage(m)) {
      if (!m.hwnd) {
        ++threadMsgs;
        if (m.message == kMsgStop) {
          KillTimer(h, 1);
          PostQuitMessage(0);
        }
        continue;
      }
      DispatchMessage(m);
    }
    DestroyThreadQueue();
  });
  ready.Wait();
  EXPECT_TRUE(PostThreadMessage(id, kMsgData));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(PostThreadMessage(id, kMsgStop));
  t.join();
  EXPECT_EQ(threadMsgs.load(), 2);
  EXPECT_GE(timers.load(), 2);
  EXPECT_FALSE(PostThreadMessage(id, kMsgData));  // its queue is gone
}

TEST(Messages, WaitDispatchingServesSendsWhileWaiting) {
  Event e;
  HWND h = CreateMessageWindow([&](HWND, UINT, WPARAM, LPARAM, const Payload&) -> LRESULT {
    e.Set();
    return 5;
  });
  LRESULT r = 0;
  std::thread other([&] { r = SendMessage(h, kMsgData); });
  EXPECT_TRUE(WaitDispatching(e, 5000));
  other.join();
  EXPECT_EQ(r, 5);
  DestroyWindow(h);
}

TEST(Messages, SendTimeoutAbandonsTheCall) {
  Event release;
  std::atomic<int> ran{0};
  WindowThread w([&](HWND, UINT msg, WPARAM, LPARAM, const Payload&) -> LRESULT {
    if (msg == kMsgBlock) release.Wait(5000);
    if (msg == kMsgData) ++ran;
    return 1;
  });
  PostMessage(w.hwnd(), kMsgBlock);
  bool timedOut = false;
  EXPECT_EQ(SendMessageTimeout(w.hwnd(), kMsgData, 0, 0, {}, 20, &timedOut), 0);
  EXPECT_TRUE(timedOut);
  release.Set();
  SendMessage(w.hwnd(), WM_NULL);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST(Messages, DrainWithABudgetLeavesTheRestQueued) {
  int handled = 0;
  HWND h = CreateMessageWindow([&](HWND, UINT, WPARAM, LPARAM, const Payload&) -> LRESULT {
    ++handled;
    return 0;
  });
  for (int i = 0; i < 10; ++i) PostMessage(h, kMsgData);
  EXPECT_TRUE(DrainQueue(nullptr, 4));
  EXPECT_EQ(handled, 4);
  EXPECT_FALSE(DrainQueue());
  EXPECT_EQ(handled, 10);
  DestroyWindow(h);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// A sender whose own queue holds only posted messages must still wait for its answer, not spin.
TEST(Messages, SendFromAThreadWithPendingPostsReturns) {
  WindowThread target([](HWND, UINT, WPARAM, LPARAM, const Payload&) -> LRESULT { return 9; });
  LRESULT result = 0;
  std::thread sender([&] {
    HWND own = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM, const Payload&) -> LRESULT { return 0; });
    PostMessage(own, kMsgData);
    SetTimer(own, 3, 1);
    result = SendMessage(target.hwnd(), kMsgData);
    Event never;
    EXPECT_FALSE(WaitDispatching(never, 20));  // posts pending, still returns at its time-out
    DestroyThreadQueue();
  });
  sender.join();
  EXPECT_EQ(result, 9);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Forty-eight workers hand their reports to one window: a sender whose call the window has not
// taken yet sleeps, it does not keep a core busy, whether its call is the only one queued or
// waits behind others. Its processor time is a small part of the time it waited.
TEST(Messages, SendersWaitingForTheWindowSleep) {
  for (const int senders : {1, 8}) {
    WindowThread w([](HWND, UINT, WPARAM wp, LPARAM, const Payload&) -> LRESULT {
      // The window's thread is busy a moment with each call, as with a row it repaints.
      std::this_thread::sleep_for(std::chrono::microseconds(150));
      return static_cast<LRESULT>(wp + 1);
    });
    std::atomic<int> wrong{0};
    std::vector<double> cpu(static_cast<std::size_t>(senders)), waited(static_cast<std::size_t>(senders));
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
      threads.emplace_back([&, s] {
        const double c0 = ThreadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 400 / senders; ++i)
          if (SendMessage(w.hwnd(), kMsgData, static_cast<WPARAM>(i)) != i + 1) ++wrong;
        const auto spent = std::chrono::steady_clock::now() - t0;
        waited[static_cast<std::size_t>(s)] = std::chrono::duration<double>(spent).count();
        cpu[static_cast<std::size_t>(s)] = ThreadCpuSeconds() - c0;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    double totalCpu = 0, totalWaited = 0;
    for (int s = 0; s < senders; ++s) {
      totalCpu += cpu[static_cast<std::size_t>(s)];
      totalWaited += waited[static_cast<std::size_t>(s)];
    }
    EXPECT_LT(totalCpu, 0.3 * totalWaited) << senders << " senders: " << totalCpu * 1000 << " ms of processor time in "
                                           << totalWaited * 1000 << " ms of waiting";
  }
}

// A queued send is in the window's queue when QueueSend returns: a message another thread sends
// after it comes after it, though nobody waited yet. A send to the caller's own window runs when
// it is waited for.
TEST(Messages, AQueuedSendKeepsItsPlaceUntilItIsWaitedFor) {
  std::vector<LPARAM> order;  // touched on the window's thread only
  WindowThread w([&](HWND, UINT msg, WPARAM, LPARAM lp, const Payload&) -> LRESULT {
    if (msg == kMsgData) order.push_back(lp);
    return lp * 10;
  });
  for (int round = 0; round < 50; ++round) {
    QueuedSend first = QueueSend(w.hwnd(), kMsgData, 0, 2 * round);
    std::thread other([&] { SendMessage(w.hwnd(), kMsgData, 0, 2 * round + 1); });
    other.join();
    EXPECT_EQ(first.Wait(), 20 * round);
    EXPECT_EQ(first.Wait(), 0);  // once only
  }
  SendMessage(w.hwnd(), WM_NULL);
  ASSERT_EQ(order.size(), 100u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<LPARAM>(i));

  int ran = 0;
  HWND own = CreateMessageWindow([&](HWND, UINT, WPARAM, LPARAM, const Payload&) -> LRESULT { return ++ran; });
  QueuedSend local = QueueSend(own, kMsgData);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(local.Wait(), 1);
  DestroyWindow(own);
  EXPECT_EQ(QueueSend(own, kMsgData).Wait(), 0);  // a window that is gone answers 0
}

}  // namespace
}  // namespace kestrum
