// The worker registry and command entry: how the port engine makes, commands and destroys
// workers. A worker is held through a shared PortWorker, so a queued run task, a moved guest's
// refresh and an eject can never meet a freed worker: the eject destroys the CEnObject (closing
// its device) once it is idle, and later commands through a stale reference get -1.
//
// Threads: every function may be called from any thread. A PortWorker's lock is never held while
// a worker operation runs or while a report goes to the user-interface thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "device/transport.h"
#include "platform/msg.h"
#include "platform/sync.h"
#include "worker/en_object.h"

namespace kestrum {

class PortDeviceAccess;
class PortSlotRules;

// Port commands.
constexpr uint32_t kCmdRun = 0;
constexpr uint32_t kCmdStop = 1;
constexpr uint32_t kCmdRefresh = 2;
constexpr uint32_t kCmdCodeDownload = 5;
constexpr uint32_t kCmdCreateImage = 6;
constexpr uint32_t kCmdTimeoutStop = 7;

// Working level of a command: 2 run or image, 1 refresh, 0 for the rest (never run).
int CommandLevel(uint32_t command);

class PortWorker {
 public:
  PortWorker(std::unique_ptr<CEnObject> worker, std::string devicePath);
  ~PortWorker();
  PortWorker(const PortWorker&) = delete;
  PortWorker& operator=(const PortWorker&) = delete;

  // Fixed for the worker's life; readable without touching the worker.
  const std::string& DevicePath() const { return devicePath_; }
  int GetIndex() const;
  void SetIndex(int index);
  // The worker's SetStop(1), when it still exists; the command in flight is not cut.
  void RequestStop();
  // Why the slot rules gave the drive no row of its own (empty when they did): its guest row
  // says so wherever it is lent.
  std::string GuestReason() const;
  void SetGuestReason(std::string reason);
  // The row the worker is placed on does not show it yet: the first command that claims the
  // worker fills it. A refresh does that anyway; a run or an image creation that claims it first
  // (the placement's refresh is then dropped, as a refresh is while they run) refreshes the row
  // before its own work, and a call on the idle worker after its own. So a row never keeps the
  // cells of the drive that had it before, whatever order the commands reach the worker in.
  void MarkRowUnfilled();
  bool RowUnfilled() const;
  // True once the CEnObject's destructor has run (its device is closed).
  bool Destroyed() const;
  void WaitDestroyed() const;

  // Runs fn(worker) outside the lock while the worker cannot be destroyed; false when it is gone
  // or being destroyed.
  template <typename Fn>
  bool With(Fn&& fn) {
    CEnObject* worker = Pin();
    if (!worker) return false;
    fn(*worker);
    Unpin();
    return true;
  }

 private:
  friend int DestroyWorker(const std::shared_ptr<PortWorker>& worker, uint32_t waitMs,
                           bool cancelCommand);
  friend int SendWorkerCommand(const std::shared_ptr<PortWorker>& worker, uint32_t command,
                               const void* data);
  friend int RunWhileIdle(const std::shared_ptr<PortWorker>& worker,
                          const std::function<void(CEnObject&)>& fn);
  CEnObject* Pin();
  void Unpin();
  std::unique_ptr<CEnObject> TakeIfReleasable();  // under mu_
  void Finish(std::unique_ptr<CEnObject> doomed);  // destroys it outside mu_, then tells waiters
  void ReleaseLevel(CEnObject* object);              // ends a claimed level (not under mu_)
  // The refresh that fills the row, inside a claimed level; a stop asked for meanwhile stays.
  void FillRow(CEnObject* object, uint64_t stopsBefore);

  const std::string devicePath_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::unique_ptr<CEnObject> worker_;  // null once destroyed
  int level_ = 0;                      // the claimed working level
  int pins_ = 0;
  bool destroying_ = false;
  bool destroyed_ = false;
  bool destroyWhenIdle_ = false;  // the destroyer gave up waiting; the last command destroys it
  bool rowUnfilled_ = false;
  uint64_t stopsAsked_ = 0;  // stop requests so far, so a refresh that clears one gives it back
  std::string guestReason_;
  // Cancels the device commands of the operation in progress when its drive goes (an eject).
  device::CommandCancel cancel_;
};

using WorkerPtr = std::shared_ptr<PortWorker>;

struct WorkerServices {
  std::shared_ptr<WorkerFactory> factory;
  std::shared_ptr<PortDeviceAccess> devices;
  std::shared_ptr<PortSlotRules> slotRules;  // null: no preferred slot
};

// Probes the device, makes and opens the worker and asks the slot rules for its preferred slot,
// which becomes its index, and why it has none (the worker's guest reason). Null when any step
// fails (nothing stays open) or stop is requested.
WorkerPtr CreateWorker(const WorkerServices& services, HWND mainWindow, const std::string& path,
                       int slotCount, bool useLibusb, std::stop_token stop = {});
// Whether DestroyWorker cuts the command in flight: only for a drive that is gone. A restart or
// a shutdown lets a volume write or a lifted protection finish, as Stop does.
constexpr bool kCancelCommand = true;
constexpr bool kLetCommandFinish = false;
// Asks the worker to stop, waits up to waitMs until it is idle, and destroys it. When the wait
// runs out the worker is destroyed by its running command's end instead. 0, or -1 for a null or
// already destroyed worker.
int DestroyWorker(const WorkerPtr& worker, uint32_t waitMs = kInfinite,
                  bool cancelCommand = kLetCommandFinish);
// The single entry of port commands: the operation's result; 0 for a dropped command or a stop
// request; -1 while a stop is pending or once the worker is destroyed. A run or an image creation
// that claims a worker whose row is unfilled refreshes it first (the result is the run's).
int SendWorkerCommand(const WorkerPtr& worker, uint32_t command, const void* data);
// Runs fn(worker) now, on the calling thread, only while the worker runs no command: the
// refresh level is claimed for fn's length, so a refresh meanwhile is dropped and a run waits
// for it; an unfilled row is refreshed after fn. 0 after fn ran; 1 when a command was running
// (fn not called); -1 for a destroyed worker or a pending stop.
int RunWhileIdle(const WorkerPtr& worker, const std::function<void(CEnObject&)>& fn);
// 0 and the worker's device path, or -1 for a null worker.
int GetWorkerDevicePath(const WorkerPtr& worker, std::string* path);

}  // namespace kestrum
