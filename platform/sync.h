// Synchronisation stand-ins: events with timed waits, the named busy markers, the single-instance
// lock. All thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// Named markers whose existence is the test ("Instance_%p", "%p_%s"): like a named mutex, a name
// exists while at least one handle to it is open. Never waited on.
class NamedMarker {
 public:
  NamedMarker() = default;
  // Opens a handle to the name; alreadyExisted tells whether another handle held it before.
  static NamedMarker Open(const std::string& name, bool* alreadyExisted);
  static bool Exists(const std::string& name);

  NamedMarker(NamedMarker&& other) noexcept;
  NamedMarker& operator=(NamedMarker&& other) noexcept;
  NamedMarker(const NamedMarker&) = delete;
  NamedMarker& operator=(const NamedMarker&) = delete;
  ~NamedMarker();

  bool IsOpen() const { return !name_.empty(); }
  void Close();

 private:
  explicit NamedMarker(std::string name) : name_(std::move(name)) {}
  std::string name_;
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
  bool Acquire(const std::string& lockFilePath);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace kestrum
