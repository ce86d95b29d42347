// The message layer: Win32-like window handles, thread queues, SendMessage/PostMessage and timers.
//
// A window belongs to the thread that created it and its handler runs only on that thread.
// Every thread that owns windows or receives thread messages has one queue: one FIFO holding
// posted messages, thread messages and cross-thread sends in arrival order, so each sender's
// order is kept. SendMessage from the owning thread runs the handler inline; from any other
// thread it queues the call and blocks, asleep, until the owner ran it (or the window is
// destroyed, which releases every blocked sender with 0). While a thread waits in SendMessage or
// WaitDispatching, sends addressed to its own windows are still run, so two threads sending to
// each other do not deadlock. Stale handles are safe: every call on a destroyed window fails.
//
// Payloads stand in for Win32's global memory blocks: an owned object travels with the
// message, and the receiver (or the queue, when a message is dropped) releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/sync.h"

namespace kestrum {

struct HWND__;
using HWND = HWND__*;
using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ThreadId = uint32_t;
using Payload = std::shared_ptr<void>;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_USER = 0x0400;

struct Msg {
  HWND hwnd = nullptr;  // null for thread messages
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  Payload payload;
};

// Handler of a window: (window, message, wParam, lParam, payload) -> result.
using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM, const Payload&)>;

// Small id of the calling thread, stable for its life (never 0).
ThreadId GetCurrentThreadId();

// Creates a window owned by the calling thread (its queue is created on first use).
HWND CreateMessageWindow(WindowProc proc);
// Destroys the window: queued messages for it are dropped, blocked senders return 0, later calls
// fail. May be called from any thread.
void DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
ThreadId GetWindowThreadId(HWND hwnd);

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0,
                    Payload payload = {});

// A send split in two: QueueSend queues the call at once and returns, so that whatever the
// caller holds meanwhile (a lock, the choice of a target) orders it against other threads'
// messages; Wait then blocks until the owner ran it, or the window went (0), and gives its result.
// A send to a window of the calling thread is run by Wait, never by QueueSend. Waiting sleeps:
// no sender keeps a core busy while the window's thread has not yet taken its call.
class QueuedSend {
 public:
  QueuedSend() = default;
  QueuedSend(QueuedSend&&) noexcept = default;
  QueuedSend& operator=(QueuedSend&&) = delete;
  // A send nobody waited for is waited for here: a send always ends once its call has run.
  ~QueuedSend();
  // *timedOut tells whether the owner failed to answer in time (the call is then abandoned and
  // never run). Once only; later calls give 0.
  LRESULT Wait(uint32_t timeoutMs = kInfinite, bool* timedOut = nullptr);

  struct State;

 private:
  friend QueuedSend QueueSend(HWND, UINT, WPARAM, LPARAM, Payload);
  std::shared_ptr<State> state_;
};
QueuedSend QueueSend(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0,
                     Payload payload = {});
// SendMessage with a time-out; *timedOut tells whether the owner failed to answer in time (the
// queued call is then abandoned and never run).
LRESULT SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Payload payload,
                           uint32_t timeoutMs, bool* timedOut);
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0,
                 Payload payload = {});
// Fails when the thread has no queue (it never created a window nor called EnsureThreadQueue).
bool PostThreadMessage(ThreadId thread, UINT message, WPARAM wParam = 0, LPARAM lParam = 0,
                       Payload payload = {});
// Creates the calling thread's queue (as a first PeekMessage does on Win32).
void EnsureThreadQueue();
// Drops the calling thread's queue (at thread exit); blocked senders to it are released.
void DestroyThreadQueue();

// Blocks until a posted or thread message arrives (running sends meanwhile). False for WM_QUIT.
bool GetMessage(Msg& msg);
// Non-blocking; runs pending sends first. True when a message was returned.
bool PeekMessage(Msg& msg, bool remove = true);
// Waits up to timeoutMs for any queued item, running sends; true when something is pending.
bool WaitMessage(uint32_t timeoutMs);
// Runs the window's handler for a posted message (thread messages are ignored: the caller handles
// those itself).
LRESULT DispatchMessage(const Msg& msg);
void PostQuitMessage(int exitCode);

// Waits for an event while still running sends (and, when dispatchPosted, posted messages) to the
// calling thread's windows. Returns true when the event was signalled.
bool WaitDispatching(Event& event, uint32_t timeoutMs, bool dispatchPosted = false);

// Timers post WM_TIMER (wParam = id) to the window every intervalMs until killed. Resetting an
// existing id restarts it. Returns the id, or 0 on failure.
uintptr_t SetTimer(HWND hwnd, uintptr_t id, uint32_t intervalMs);
bool KillTimer(HWND hwnd, uintptr_t id);

// Called (from any thread) whenever something is queued for the calling thread's queue; lets an
// event loop that is not ours (Qt) schedule a drain on its own thread. Pass nullptr to clear.
void SetQueueNotifier(std::function<void()> notifier);
// Runs the pending sends and posted messages of the calling thread's queue, at most maxItems of
// them (0: until the queue is empty), then returns whether items remain. A budget keeps a loop
// that is not ours responsive while many senders keep the queue full. Thread messages go to
// threadMessageHandler when given, else are dropped.
bool DrainQueue(const std::function<void(const Msg&)>& threadMessageHandler = nullptr,
                std::size_t maxItems = 0);

}  // namespace kestrum
