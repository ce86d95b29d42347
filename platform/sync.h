// Synchronisation stand-ins: events with timed waits, the named busy markers, the single-instance
// lock. All thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kestrum {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;

// Win32-like event. Manual-reset events stay set until Reset; auto-reset events release one waiter.
class Event {
 public:
  explicit Event(bool manualReset = true, bool initialState = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // True when signalled within timeoutMs (kInfinite waits for ever).
  bool Wait(uint32_t timeoutMs = kInfinite);

  // Index of the first signalled event, or kWaitTimeout.
  static int WaitAny(std::span<Event* const> events, uint32_t timeoutMs = kInfinite);

 private:
  friend struct EventWaiter;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a thread holds that a crash guard must give back when it abandons the frames that took it
// (a fault does not unwind them). A hold belongs to the thread that took it; ids only grow, so a
// guard gives back exactly the holds its own thread took after it began.
uint64_t TakeHold(std::function<void()> release);
// The holder gives the hold back itself. False when a guard already ran its release.
bool DropHold(uint64_t id);
// A mark for ReleaseHoldsSince: every id given out after it is above it, every earlier one at
// or below it.
uint64_t HoldMark();
// Runs, newest first, the release of every hold of this thread newer than mark that is still held.
// The number of holds given back.
int ReleaseHoldsSince(uint64_t mark);

// A hold for the length of a scope: released by the scope's end (normal or by an exception) unless
// dismissed, and by a guard that abandons the scope.
class ScopedHold {
 public:
  explicit ScopedHold(std::function<void()> release);
  ~ScopedHold();
  ScopedHold(const ScopedHold&) = delete;
  ScopedHold& operator=(const ScopedHold&) = delete;
  // The holder has given it back by other means: nothing runs.
  void Dismiss();

 private:
  uint64_t id_;
  std::function<void()> release_;
};

// A mutex of the station that workers hold across other work (the serial-number lock, the
// settings files): while held it is a hold of its thread, so a fault never leaves it locked.
// Meets BasicLockable (std::lock_guard, std::unique_lock, std::condition_variable_any).
class StationMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  uint64_t hold_ = 0;   // written by the owner only
};

// Named markers whose existence is the test ("Instance_%p", "%p_%s"): like a named mutex, a name
// exists while at least one handle to it is open. Never waited on. A handle that a crash guard
// abandons is closed by the guard.
class NamedMarker {
 public:
  NamedMarker() = default;
  // Opens a handle to the name; alreadyExisted tells whether another handle held it before.
  static NamedMarker Open(const std::string& name, bool* alreadyExisted);
  static bool Exists(const std::string& name);
  // False when no name at all is open in the process, so that a caller with a name still to build
  // may skip it.
  static bool AnyOpen();

  NamedMarker(NamedMarker&& other) noexcept;
  NamedMarker& operator=(NamedMarker&& other) noexcept;
  NamedMarker(const NamedMarker&) = delete;
  NamedMarker& operator=(const NamedMarker&) = delete;
  ~NamedMarker();

  bool IsOpen() const { return !name_.empty(); }
  void Close();

 private:
  NamedMarker(std::string name, uint64_t hold) : name_(std::move(name)), hold_(hold) {}
  std::string name_;
  uint64_t hold_ = 0;   // a guard that abandons the opener closes the handle
};

// Single-instance lock: flock on a lock file, held until the object is destroyed or the process
// ends.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // False when another process holds it (or the file cannot be opened).
  bool Acquire(const std::string& lockFilePath) { return TryAcquire(lockFilePath) == kAcquired; }
  enum Result { kAcquired, kHeld, kFailed };
  // kHeld: another process holds the lock; kFailed: the lock file cannot be made or opened
  // (*error says why), which is a fault of the folder, not a second station.
  Result TryAcquire(const std::string& lockFilePath, std::string* error = nullptr);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace kestrum
