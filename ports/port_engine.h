// CPortEngine: owns the workers of the attached drives and carries every port command to them
// as a task on its thread pool; places new workers into the slot map and removes them again.
//
// Threads: RunCommand, ApplySettings, QueryCapacity, SendPortInfo and SetPortCount are called on
// the user-interface thread (RunCommand also from the port-manager thread and pool threads); the
// tasks run on the pool. Lock order: the engine lock, then the slot-map lock; the user-interface
// thread takes only the slot-map lock. No lock is held while a report waits for the
// user-interface thread, except the words that say a row was freed or a guest moved ("!eject",
// "!clear", "!newport"), sent under the engine lock so that they reach the rows in the order the
// slots changed, before any later placement's "!adddisk"; and the words for a placed drive's row
// ("!adddisk", a guest's reason) are said under the row-words lock, which those moves also hold,
// so none lands on a row its drive has left. An eject holds
// the engine lock only to find its worker, free its slot and hand the freed row on (a guest whose
// own row it is, else a drive that waits for a row), never across the wait for the worker's
// command to stop: the drive pushed into the same port gets the row while that command ends.
//
// Tasks hold the engine weakly and workers through shared references. No task outlives the
// engine's JoinTasks (or its destruction): the engine, its services and the device access they
// use stay valid for every task, and a shutdown cancels the tasks' long waits so the join is
// bounded by the running commands, which the shutdown asks to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "ports/disk_table.h"
#include "ports/slot_map.h"
#include "ports/thread_pool.h"
#include "ports/worker_registry.h"
#include "platform/msg.h"
#include "platform/sync.h"

namespace kestrum {

// The wParam of a WM_PM_LOG line the operator is to see whatever the log settings: a drive the
// rules refused or lent a row, an eject that could not stop its command.
constexpr WPARAM kPmLogNotice = 1;

// Argument of a run task; freed by the port-manager thread on WM_PM_FREE_TASK.
struct PortRunTask {
  int port = -1;
  WorkerPtr worker;
  uint32_t command = 0;
  std::vector<uint8_t> data;  // exact copy of the command's data block, empty when none
  int result = -1;
};

class CPortEngine : public std::enable_shared_from_this<CPortEngine> {
 public:
  // previousReleased, when given, is set once the workers of the engine this one replaces have
  // released their devices; attach tasks wait for it (bounded) before opening a device.
  static std::shared_ptr<CPortEngine> Create(ThreadId managerThreadId, HWND mainWindow,
                                             int factoryDriver, WorkerServices services,
                                             std::shared_ptr<Event> previousReleased = nullptr);
  ~CPortEngine();
  CPortEngine(const CPortEngine&) = delete;
  CPortEngine& operator=(const CPortEngine&) = delete;

  bool PoolRunning() const { return pool_.State() == CThreadPool::kRunning; }

  void SetPortCount(int n);  // 16, 32 or 48
  int SlotCount() const { return slotCount_.load(); }
  // data: null, or a block whose first u32 is its whole size. 0 queued; -1 no worker on the
  // port, the engine stopping, or the task refused.
  int RunCommand(const void* data, uint32_t command, int port);
  int ApplySettings();
  uint32_t QueryCapacity();
  int SendPortInfo(int port);
  // The capacity query on the pool, so the window's thread never waits on a drive: done gets the
  // total MB of the first attached drive that can tell, or -1 (no drive, or none could tell).
  // false when the task was refused (done is not called then).
  bool QueueCapacityQuery(std::function<void(int64_t)> done);
  // Runs fn on the pool with the worker of the slot while it runs no command (RunWhileIdle):
  // fn(worker, 0), or fn(nullptr, 1) while a command runs, fn(nullptr, -1) for an empty slot or
  // a worker on its way out. false when the task was refused (fn is not called then).
  bool QueueOnIdleWorker(int slot, std::function<void(CEnObject*, int)> fn);
  // Marks the engine stopping, cancels the tasks' waits, asks every worker to stop and stops the
  // pool; does not wait for the tasks still running.
  void Shutdown();
  // Shutdown, then waits until every task has ended. Not from a task of this engine.
  void JoinTasks();
  // Destroys every placed worker, each once it is idle (waits as long as that takes).
  void DestroyWorkers();

  // Pool tasks queued by the port manager; false when refused (nothing queued then).
  bool QueueAttach(const DiskRecord& record);
  bool QueueEject(const DiskRecord& record);
  bool QueueAutoStart(int port, int timeoutSeconds);
  // A drive that found no free row waits, its worker made, until a row frees (the attach posts
  // WM_PM_ATTACH_WAITING). Takes it out of that wait and destroys its worker: true, or false when
  // the key is not waiting (its attach still runs, or it was placed meanwhile).
  bool DropAwaiting(uint64_t key);
  // Read without the engine lock: the window's thread may ask.
  int AwaitingCount() const;

  // Runs say(slot) with the slot the path's worker holds now, no move of it coming between the
  // lookup and the words said to that row. The slot, or -1 (say is not run). say may wait for
  // the user-interface thread, never for a pool task; it holds back only moves and ejects, so a
  // shutdown never waits for it.
  int SayOnRowOf(const std::string& path, const std::function<void(int)>& say);

  CPortSlotMap& SlotMap() { return slotMap_; }
  bool Stopping() const { return stopping_.load() != 0; }
  int FactoryDriver() const { return factoryDriver_.load(); }
  void SetFactoryDriver(int on) { factoryDriver_ = on ? 1 : 0; }
  uint16_t LangId() const { return langId_.load(); }
  void SetLangId(uint16_t lang) { langId_ = lang; }
  bool SettingsChanged() const { return settingsChanged_.load() != 0; }

  static constexpr uint32_t kRetireWaitMs = 10000;
  // How long an eject waits for the worker's command to stop before it lets the drive go.
  static constexpr uint32_t kEjectWaitMs = 10000;
  void SetEjectWaitMs(uint32_t ms) { ejectWaitMs_ = ms; }
  static constexpr uint32_t kAutoStartPollMs = 500;

 private:
  CPortEngine(ThreadId managerThreadId, HWND mainWindow, int factoryDriver,
              WorkerServices services, std::shared_ptr<Event> previousReleased);
  void AttachTask(const DiskRecord& record);
  void EjectTask(const DiskRecord& record);
  void RunTask(const std::shared_ptr<PortRunTask>& task);
  void WaitDeviceTask(int port, int timeoutSeconds);
  bool QueueRun(int port, const WorkerPtr& worker, uint32_t command,
                const std::vector<uint8_t>& data);
  void EnterTaskThread() const;
  void Notice(const std::string& line) const;
  void SayGuestReason(const WorkerPtr& worker) const;
  struct Awaiting {
    DiskRecord record;
    WorkerPtr worker;
    int preferred = -1;
  };
  struct Placement {
    DiskRecord record;
    WorkerPtr worker;
    int preferred = -1;
    int slot = -1;
    int movedSlot = -1;
    WorkerPtr moved;
  };
  struct HomeMove {
    WorkerPtr worker;
    int from = -1;
    int to = -1;
  };
  // Under the engine lock: the row words of a guest moved from the taken row to another.
  void SayMovedLocked(int taken, int movedTo) const;
  // Under the engine lock, after a slot freed: a guest whose own row it is moves there, then the
  // drives that found no row are placed where they now fit.
  void FillFreedSlot(int slot, std::vector<HomeMove>* homes, std::vector<Placement>* placed);
  // Without locks: the reports of those moves and placements.
  void ReportFilled(const std::vector<HomeMove>& homes, const std::vector<Placement>& placed);
  // The rest of an attach once its worker has a slot.
  void Placed(const Placement& p);

  const ThreadId managerThreadId_;
  const HWND mainWindow_;
  const WorkerServices services_;
  const std::shared_ptr<Event> previousReleased_;
  std::atomic<int> factoryDriver_;
  std::atomic<int> stopping_{0};
  std::atomic<int> slotCount_{48};
  std::atomic<uint16_t> langId_;
  // A new engine (also after a restart) has not handed its workers the settings yet: the first
  // run loads them.
  std::atomic<int> settingsChanged_{1};
  std::atomic<uint32_t> ejectWaitMs_{kEjectWaitMs};
  Event stopEvent_;
  std::stop_source stopSource_;
  mutable std::mutex engineLock_;
  // Held, after the engine lock when both are, while a placed worker changes rows with the words
  // that say so, and while words are said to the row a worker holds (SayOnRowOf): such a word
  // never lands on a row its drive has left. Never taken before the engine lock.
  mutable std::mutex rowWordsLock_;
  std::vector<Awaiting> awaiting_;  // under engineLock_
  std::atomic<int> awaitingCount_{0};  // its size, written under engineLock_
  CPortSlotMap slotMap_;
  CThreadPool pool_;
};

}  // namespace kestrum
