/*
 * Turns drive arrivals and removals into table records plus posted keys, and lets one thread step
 * each record from new to attached to removing. An arrival's key reaches AddDisk, which queues the
 * attach on the engine; the outcome returns as another message carrying the same key, and each
 * handler looks the record up again because it may have gone meanwhile. When a record leaves the
 * table, the next one waiting for the same path is started. Start, Stop and Restart build and take
 * down the engine and the thread around this, and on the window's thread their waits keep
 * dispatching, because the threads being waited for send to that window synchronously.
 */
#include "ports/port_manager.h"

#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "ports/port_device.h"
#include "worker/port_status.h"
#include "platform/text.h"

namespace kestrum {

namespace {

// Carries the port-manager thread's synchronous sends to the main window. The sends run on a
// thread without a message queue: the port-manager thread owns no window, so it has nothing to
// serve while it waits, and its own queue, where tasks keep posting, stays out of the wait.
class ReportSender {
 public:
  ReportSender() : thread_([this] { Loop(); }) {}
  ~ReportSender() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;

  // Blocks until the window has handled the message and returns its result. There is one job and
  // one result field, so the calls must come one at a time; a second caller would overwrite a job
  // not yet taken.
  LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, Payload payload = {}) {
    std::unique_lock lock(mu_);
    job_ = Msg{window, message, wParam, lParam, std::move(payload)};
    pending_ = true;
    wake_.notify_all();
    done_.wait(lock, [this] { return !pending_; });
    return result_;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || (pending_ && !busy_); });
      // Quit is tested before the job, so a job still pending when the destructor runs is not
      // sent.
      if (quit_) return;
      Msg job = std::move(job_);
      busy_ = true;
      // The send runs without the lock, since the window may take long to answer. pending_ stays
      // true until the result is stored, which keeps Send waiting through the whole call.
      lock.unlock();
      const LRESULT result = SendMessage(job.hwnd, job.message, job.wParam, job.lParam,
                                         std::move(job.payload));
      lock.lock();
      busy_ = false;
      result_ = result;
      pending_ = false;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Msg job_;
  LRESULT result_ = 0;
  bool pending_ = false;
  bool busy_ = false;
  bool quit_ = false;
  // Declared last so that the mutex, the conditions and the flags exist before Loop starts to use
  // them.
  std::thread thread_;
};

}  // namespace

// What the port-manager thread works on; shared with the thread so it outlives a late thread.
struct CPortManager::Core {
  HWND mainWindow = nullptr;
  std::shared_ptr<CDiskTable> table = std::make_shared<CDiskTable>();
  Event ready{true, false};
  Event exited{true, false};
  ThreadId threadId = 0;
  ReportSender sender;

  // Hands out a counted reference, so an engine taken by a handler stays alive for that handler
  // even when Stop clears the pointer meanwhile.
  std::shared_ptr<CPortEngine> Engine() {
    std::lock_guard lock(mu);
    return engine;
  }
  void SetEngine(std::shared_ptr<CPortEngine> e) {
    std::lock_guard lock(mu);
    engine = std::move(e);
  }

  void Handle(const Msg& msg);
  void AddDisk(uint64_t key);
  void DelDisk(uint64_t key);
  void OnDiskAttached(uint64_t key);
  void OnAttachFailed(uint64_t key);
  void OnAttachWaiting(uint64_t key);
  void OnDiskDetached(uint64_t key);
  void PromoteWaiting(const std::string& path);
  void Log(const std::string& text);

 private:
  std::mutex mu;
  std::shared_ptr<CPortEngine> engine;
};

// Waits for the window to take the text, so a log line holds up this thread for as long as the
// window is busy.
void CPortManager::Core::Log(const std::string& text) {
  if (!IsWindow(mainWindow)) return;
  sender.Send(mainWindow, WM_PM_LOG, 0, 0, std::make_shared<std::string>(text));
}

void CPortManager::Core::Handle(const Msg& msg) {
  const uint64_t key = KeyFromParams(msg.wParam, msg.lParam);
  switch (msg.message) {
    case WM_PM_ADD_DISK:
      AddDisk(key);
      break;
    case WM_PM_REMOVE_DISK:
      DelDisk(key);
      break;
    case WM_PM_DISK_ATTACHED:
      OnDiskAttached(key);
      break;
    case WM_PM_ATTACH_FAILED:
      OnAttachFailed(key);
      break;
    case WM_PM_ATTACH_WAITING:
      OnAttachWaiting(key);
      break;
    case WM_PM_DISK_DETACHED:
      OnDiskDetached(key);
      break;
    case WM_PM_DETACH_FAILED:
      break;  // the record keeps state 2 and takes no further removals
    case WM_PM_FREE_TASK:
      break;  // the run task is the message's payload: it is freed with the message
    case WM_PM_AUTOSTART_RESULT:
      if (IsWindow(mainWindow)) sender.Send(mainWindow, WM_PORT_RESULT, msg.wParam, msg.lParam);
      break;
    default:
      break;
  }
}

void CPortManager::Core::AddDisk(uint64_t key) {
  std::optional<DiskRecord> record = table->Get(key);
  if (!record) {
    Log("Add Disk: " + std::to_string(key) + ", Not found");
    return;
  }
  std::shared_ptr<CPortEngine> e = Engine();
  if (!e || e->Stopping() || record->state != kDiskNew || record->attachQueued) return;
  // The flag goes up before the attach is queued, so a removal handled later knows that an outcome
  // is due. A refused attach takes it down again; otherwise DelDisk would wait for an outcome that
  // never comes.
  table->SetAttachQueued(key, true);
  if (!e->QueueAttach(*record)) table->SetAttachQueued(key, false);
}

void CPortManager::Core::DelDisk(uint64_t key) {
  // This is a copy, so its path can still be used for the promotion after the table entry has been
  // removed.
  std::optional<DiskRecord> record = table->Get(key);
  if (!record) {
    Log("Del Disk: " + std::to_string(key) + " fail");
    return;
  }
  switch (record->state) {
    case kDiskWaiting:
      table->Remove(key);
      PromoteWaiting(record->path);
      break;
    case kDiskNew:
      if (record->attachQueued) {
        // A drive waiting for a row that is pulled before it got one.
        if (std::shared_ptr<CPortEngine> e = Engine(); e && e->DropAwaiting(key)) {
          table->Remove(key);
          PromoteWaiting(record->path);
          break;
        }
        // The attach is under way: the eject follows it, so no late worker outlives its drive.
        table->SetState(key, kDiskRemoving);
        table->SetEjectAfterAttach(key, true);
      } else {
        // No attach was queued for this record, so there is no worker to eject and the entry can
        // go at once.
        table->Remove(key);
        PromoteWaiting(record->path);
      }
      break;
    case kDiskAttached: {
      table->SetState(key, kDiskRemoving);
      std::shared_ptr<CPortEngine> e = Engine();
      if (e) e->QueueEject(*record);  // refused: the record stays in state 2
      break;
    }
    default:
      break;  // already being removed: never a second eject
  }
}

void CPortManager::Core::OnDiskAttached(uint64_t key) {
  std::optional<DiskRecord> record = table->Get(key);
  if (!record) return;
  std::shared_ptr<CPortEngine> e = Engine();
  // The drive was pulled while its attach ran. The state stays at removing, so a further removal
  // message falls to the default case of DelDisk and queues no second eject.
  if (record->ejectAfterAttach) {
    table->SetEjectAfterAttach(key, false);
    if (e) e->QueueEject(*record);
    return;
  }
  table->SetState(key, kDiskAttached);
  if (!e) return;
  PortStatusRecord status = MakePortStatusRecord("!adddisk");
  WriteFixedTextUtf8(status.statusText, std::size(status.statusText), "Preparing");
  status.number1 = 1;
  // A guest may move home between its placement and this word: it goes to the row it holds now.
  const int port = e->SayOnRowOf(record->path, [&](int slot) {
    if (IsWindow(mainWindow))
      sender.Send(mainWindow, WM_PORT_STATUS, static_cast<WPARAM>(slot), 0,
                  std::make_shared<PortStatusRecord>(status));
  });
  // A negative port means that no row was found for the path, so there is nothing to refresh.
  if (port < 0) return;
  e->RunCommand(nullptr, kCmdRefresh, port);
}

void CPortManager::Core::OnAttachFailed(uint64_t key) {
  std::optional<DiskRecord> record = table->Get(key);
  if (!record) return;
  Log("Add Disk " + std::to_string(key) + ", " + record->path + " fail");
  // The entry goes whatever its state, including a drive pulled during the attach: the attach
  // failed, so no eject follows.
  table->Remove(key);
  PromoteWaiting(record->path);
}

void CPortManager::Core::OnAttachWaiting(uint64_t key) {
  std::optional<DiskRecord> record = table->Get(key);
  // A drive still plugged in keeps its record as new with the attach queued; if it is pulled
  // later, DelDisk takes it off the engine's waiting list.
  if (!record || !record->ejectAfterAttach) return;
  // Pulled while its attach ran: it never gets the row it waited for. When it got one
  // meanwhile, its "attached" follows and ejects it.
  std::shared_ptr<CPortEngine> e = Engine();
  if (e && e->DropAwaiting(key)) {
    table->Remove(key);
    PromoteWaiting(record->path);
  }
}

void CPortManager::Core::OnDiskDetached(uint64_t key) {
  std::string path;
  if (!table->GetPath(key, &path)) return;
  table->Remove(key);
  PromoteWaiting(path);
}

// Callers remove the finished record first. The promoted record goes straight to AddDisk rather
// than through a message, as this already runs on the port-manager thread.
void CPortManager::Core::PromoteWaiting(const std::string& path) {
  const int64_t next = table->PromoteWaiting(path);
  if (next >= 0) AddDisk(static_cast<uint64_t>(next));
}

void CPortManager::ThreadProc(std::shared_ptr<Core> core) {
  // The queue must exist and the thread id be stored before ready is set, because Start then reads
  // the id and others begin posting to it.
  EnsureThreadQueue();
  core->threadId = GetCurrentThreadId();
  for (;;) {
    Msg msg;
    if (!PeekMessage(msg)) {
      // Ready is set once the queue is found empty, just before the first blocking wait; setting
      // it again on later rounds changes nothing for Start, which waits only once.
      core->ready.Set();
      if (!GetMessage(msg)) break;
    }
    if (msg.message == WM_PM_QUIT) break;
    core->Handle(msg);
  }
  DestroyThreadQueue();  // messages still queued are dropped with their payloads
  core->exited.Set();
}

CPortManager::CPortManager(HWND mainWindow, int factoryDriver, WorkerServices services)
    : mainWindow_(mainWindow), factoryDriver_(factoryDriver ? 1 : 0),
      services_(std::move(services)) {}

std::unique_ptr<CPortManager> CPortManager::Create(HWND mainWindow, int factoryDriver,
                                                   WorkerServices services) {
  std::unique_ptr<CPortManager> manager(
      new CPortManager(mainWindow, factoryDriver, std::move(services)));
  // On failure the manager is destroyed here, and its destructor runs Stop(1) on whatever had been
  // started.
  if (!manager->Start(mainWindow)) return nullptr;
  return manager;
}

CPortManager::~CPortManager() {
  Stop(1);
  for (Reaper& reaper : reapers_) {
    // Waiting for the event before the join lets the window answer workers that are still
    // reporting; a bare join on the window's thread would leave both sides waiting for each other.
    WaitFor(*reaper.done);
    reaper.thread.join();
  }
}

bool CPortManager::OnWindowThread() const {
  return IsWindow(mainWindow_) && GetWindowThreadId(mainWindow_) == GetCurrentThreadId();
}

// On the main window's thread, waits keep answering the sends of the threads being waited for.
void CPortManager::WaitFor(Event& event) const {
  if (OnWindowThread())
    WaitDispatching(event, kInfinite);
  else
    event.Wait(kInfinite);
}

int CPortManager::Start(HWND mainWindow) {
  if (core_) return 1;
  mainWindow_ = mainWindow;
  auto core = std::make_shared<Core>();
  core->mainWindow = mainWindow;
  try {
    thread_ = std::thread(ThreadProc, core);
  } catch (const std::system_error&) {
    return 0;
  }
  core->ready.Wait(kInfinite);
  // Stored only after the thread is up, so a failed thread creation leaves core_ null and Start
  // can be called again.
  core_ = core;
  threadId_ = core->threadId;

  engine_ = CPortEngine::Create(threadId_, mainWindow_, factoryDriver_, services_, nextGate_);
  engine_->SetPortCount(nextPortCount_);
  nextGate_.reset();
  if (!engine_->PoolRunning()) {
    Stop(1);
    return 0;
  }
  // Must come before the listing below: AddDisk returns without queuing anything while the core
  // has no engine.
  core->SetEngine(engine_);

  // Drives already plugged in take the same way as later arrivals. With a factory driver set they
  // are not listed.
  if (factoryDriver_ == 0 && services_.devices)
    for (const std::string& path : services_.devices->ListStorageDevices()) OnDiskArrival(path);
  return 1;
}

void CPortManager::Stop(int destroyEngine) {
  // The engine is shut down in both modes, but Stop(0) leaves engine_ set so that Restart can
  // still read its port count and retire it. Calling Stop again is harmless to the flow: each part
  // is skipped once its engine or thread is gone.
  if (engine_) engine_->Shutdown();
  if (destroyEngine && engine_) {
    if (core_) core_->SetEngine(nullptr);
    std::shared_ptr<CPortEngine> engine = std::move(engine_);
    if (OnWindowThread()) {
      // Busy workers report to this thread while they finish: keep serving them.
      Event done(true, false);
      std::thread destroyer([&] {
        engine->JoinTasks();
        engine->DestroyWorkers();
        done.Set();
      });
      WaitDispatching(done, kInfinite);
      destroyer.join();
    } else {
      engine->JoinTasks();
      engine->DestroyWorkers();
    }
    engine.reset();
  }
  if (thread_.joinable()) {
    PostThreadMessage(threadId_, WM_PM_QUIT);
    // The port-manager thread may be inside a synchronous send to this window, so the window's
    // thread dispatches while it waits.
    const bool ended = OnWindowThread() ? WaitDispatching(core_->exited, kStopWaitMs)
                                        : core_->exited.Wait(kStopWaitMs);
    // A thread still blocked past the wait keeps its table alive through the shared core.
    if (ended)
      thread_.join();
    else
      thread_.detach();
  }
  core_.reset();
  threadId_ = 0;
}

void CPortManager::RetireEngine() {
  if (!engine_) return;
  // Read after whileStopped has run, so a port count set on the stopped engine carries over to the
  // next one.
  nextPortCount_ = engine_->SlotCount();
  auto done = std::make_shared<Event>(true, false);
  std::shared_ptr<CPortEngine> old = std::move(engine_);
  Reaper reaper;
  reaper.done = done;
  // The thread holds its own reference to the engine and gives it up before signalling done. The
  // same event goes to the next engine as its gate.
  reaper.thread = std::thread([old, done]() mutable {
    old->JoinTasks();  // its tasks end before what they use can go
    old->DestroyWorkers();
    old.reset();
    done->Set();
  });
  reapers_.push_back(std::move(reaper));
  nextGate_ = done;
}

int CPortManager::Restart(const std::function<void()>& whileStopped) {
  Stop(0);
  if (whileStopped) whileStopped();
  if (IsWindow(mainWindow_))
    PostPortStatus(mainWindow_, 0, MakePortStatusRecord("!ejectall"), true);
  RetireEngine();
  return Start(mainWindow_);
}

void CPortManager::OnDiskArrival(std::string_view path) {
  if (!core_ || path.empty()) return;
  const CDiskTable::Added added = core_->table->Add(std::string(path));
  // A record added in another state gets no message here; it starts through PromoteWaiting when an
  // earlier record of its path goes.
  if (added.key > 0 && added.state == kDiskNew) PostKey(threadId_, WM_PM_ADD_DISK, added.key);
}

void CPortManager::OnDiskRemoval(std::string_view path) {
  if (!core_ || path.empty()) return;
  const int64_t key = core_->table->ClaimRemoval(std::string(path));
  if (key > 0) PostKey(threadId_, WM_PM_REMOVE_DISK, static_cast<uint64_t>(key));
}

void CPortManager::RemoveAllDisks() {
  if (!core_) return;
  // Works on a copy of the list, so the table may change while the removals are claimed.
  for (const DiskRecord& record : core_->table->Snapshot()) OnDiskRemoval(record.path);
}

int CPortManager::CreateImage(int port, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                              const std::string& imagePath) {
  static_assert(std::endian::native == std::endian::little);
  constexpr size_t kSize = 540;
  constexpr size_t kPathChars = 260;
  const std::u16string path = Utf8ToUtf16(imagePath);
  // The length is counted in UTF-16 units and must stay below 260, which leaves a zero unit at the
  // end: 259 units fill 518 of the 520 path bytes.
  if (!engine_ || path.size() >= kPathChars) return -1;
  uint8_t block[kSize] = {};
  // Five 4-byte fields take bytes 0 to 19 and the path starts at byte 20: 20 + 260 * 2 = 540. Note
  // that a comes last, after b, c and d.
  const uint32_t fields[5] = {static_cast<uint32_t>(kSize), b, c, d, a};
  std::memcpy(block, fields, sizeof fields);
  std::memcpy(block + sizeof fields, path.data(), path.size() * sizeof(char16_t));
  return engine_->RunCommand(block, kCmdCreateImage, port);
}

int CPortManager::RequestAutoStart(int port, int timeoutSeconds) {
  if (!engine_ || engine_->Stopping()) return -1;
  // Zero means only that the task was queued; its result comes later as WM_PM_AUTOSTART_RESULT and
  // is passed on to the window.
  return engine_->QueueAutoStart(port, timeoutSeconds) ? 0 : -1;
}

void CPortManager::SetFactoryDriver(int on) {
  // Any non-zero value is stored as 1. It reaches a running engine at once and is kept for the
  // engine that the next Start creates.
  factoryDriver_ = on ? 1 : 0;
  if (engine_) engine_->SetFactoryDriver(factoryDriver_);
}

std::vector<DiskRecord> CPortManager::DiskRecords() const {
  return core_ ? core_->table->Snapshot() : std::vector<DiskRecord>{};
}

}  // namespace kestrum
