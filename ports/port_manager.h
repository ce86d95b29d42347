// CPortManager: the single entry through which the main window hands drive arrivals and
// removals, restarts, image requests and automatic starts to the device side. Its own thread (the
// port-manager thread) serialises arrivals and removals through thread messages and follows each
// arrival in the disk table until its worker is gone.
//
// Threads: the public operations are called on the user-interface thread (Stop also on the
// shutdown thread). They only add records and post messages, except Start, Stop and Restart.
// The port-manager thread and its disk table live in a block that the thread shares, so a thread
// that outlives Stop's bounded wait never touches freed memory. A restart retires the old engine
// to a thread of its own, which waits for its tasks and destroys each worker once its command
// has ended, so the user-interface thread never waits for a busy worker; the destructor waits
// for every retired engine, so no task outlives the manager or the services it was given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ports/disk_table.h"
#include "ports/port_engine.h"
#include "ports/worker_registry.h"
#include "platform/msg.h"
#include "platform/sync.h"

namespace kestrum {

class CPortManager {
 public:
  // Null when the start fails; the main window then runs without device handling.
  static std::unique_ptr<CPortManager> Create(HWND mainWindow, int factoryDriver,
                                              WorkerServices services);
  ~CPortManager();
  CPortManager(const CPortManager&) = delete;
  CPortManager& operator=(const CPortManager&) = delete;

  // 1, or 0 when the thread or the engine's pool cannot be started.
  int Start(HWND mainWindow);
  // Shuts the engine down (and destroys it, with its workers, when destroyEngine is non-zero),
  // ends the port-manager thread (waiting at most 2000 ms) and drops the disk table.
  void Stop(int destroyEngine);
  // Stop(0), "!ejectall" posted to the main window, the old engine retired, Start. Returns the
  // result of Start; without an engine the port manager counts as absent. whileStopped, when
  // given, runs between the stop and the start (the port-lock writes, a new port count).
  int Restart(const std::function<void()>& whileStopped = nullptr);

  void OnDiskArrival(std::string_view path);
  void OnDiskRemoval(std::string_view path);
  int DiskArrived(std::string_view path) { OnDiskArrival(path); return 1; }
  int DiskRemoved(std::string_view path) { OnDiskRemoval(path); return 1; }
  // A removal for every record of the table, in list order.
  void RemoveAllDisks();

  // Runs command 6 for the port with a 540-byte image request {540, b, c, d, a, path}. 0 queued;
  // -1 for a path that does not fit the request (never cut), no engine or a refused command.
  int CreateImage(int port, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                  const std::string& imagePath);
  // Queues the automatic start of the port: 0, or -1 without an engine, while it is stopping, or
  // when the task was refused.
  int RequestAutoStart(int port, int timeoutSeconds);

  std::shared_ptr<CPortEngine> Engine() const { return engine_; }
  int FactoryDriver() const { return factoryDriver_; }
  void SetFactoryDriver(int on);
  ThreadId ManagerThreadId() const { return threadId_; }
  HWND MainWindow() const { return mainWindow_; }
  // Records of the current disk table (empty while stopped).
  std::vector<DiskRecord> DiskRecords() const;

  static constexpr uint32_t kStopWaitMs = 2000;

 private:
  struct Core;
  CPortManager(HWND mainWindow, int factoryDriver, WorkerServices services);
  static void ThreadProc(std::shared_ptr<Core> core);
  void RetireEngine();
  bool OnWindowThread() const;
  void WaitFor(Event& event) const;

  HWND mainWindow_ = nullptr;
  int factoryDriver_ = 0;
  WorkerServices services_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
  ThreadId threadId_ = 0;
  std::shared_ptr<CPortEngine> engine_;
  int nextPortCount_ = 48;
  std::shared_ptr<Event> nextGate_;
  struct Reaper {
    std::thread thread;
    std::shared_ptr<Event> done;
  };
  std::vector<Reaper> reapers_;
};

}  // namespace kestrum
