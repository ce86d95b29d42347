#include "ports/port_engine.h"

#include <chrono>
#include <cstring>

#include "ports/port_device.h"
#include "worker/port_status.h"
#include "platform/text.h"
#include "platform/app_env.h"

namespace kestrum {

namespace {

// "!newport" for a drive that moved onto a row from another: number1 holds that row + 1, so that
// the new row takes over what the drive's old one showed (its cells and its run's timer) and
// keeps nothing of the drive that had the row before.
PortStatusRecord MovedHereRecord(int from) {
  PortStatusRecord r = MakePortStatusRecord("!newport");
  r.number1 = from + 1;
  return r;
}

uint32_t TickMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::shared_ptr<CPortEngine> CPortEngine::Create(ThreadId managerThreadId, HWND mainWindow,
                                                 int factoryDriver, WorkerServices services,
                                                 std::shared_ptr<Event> previousReleased) {
  return std::shared_ptr<CPortEngine>(new CPortEngine(managerThreadId, mainWindow, factoryDriver,
                                                      std::move(services),
                                                      std::move(previousReleased)));
}

CPortEngine::CPortEngine(ThreadId managerThreadId, HWND mainWindow, int factoryDriver,
                         WorkerServices services, std::shared_ptr<Event> previousReleased)
    : managerThreadId_(managerThreadId),
      mainWindow_(mainWindow),
      services_(std::move(services)),
      previousReleased_(std::move(previousReleased)),
      factoryDriver_(factoryDriver ? 1 : 0),
      langId_(UserDefaultUiLanguage()),
      stopEvent_(true, false),
      slotMap_(48),
      pool_(64, 50) {}

CPortEngine::~CPortEngine() {
  // The pool first, so no task of ours runs any more; then the workers.
  stopping_ = 1;
  stopEvent_.Set();
  stopSource_.request_stop();
  pool_.Join();
  DestroyWorkers();
}

void CPortEngine::SetPortCount(int n) {
  slotCount_ = n;
  slotMap_.SetCount(n);
}

void CPortEngine::EnterTaskThread() const { SetThreadUiLanguage(langId_.load()); }

bool CPortEngine::QueueRun(int port, const WorkerPtr& worker, uint32_t command,
                           const std::vector<uint8_t>& data) {
  auto task = std::make_shared<PortRunTask>();
  task->port = port;
  task->worker = worker;
  task->command = command;
  task->data = data;
  std::weak_ptr<CPortEngine> weak = weak_from_this();
  return pool_.AddTask([weak, task] {
    if (auto self = weak.lock()) self->RunTask(task);
  });
}

int CPortEngine::RunCommand(const void* data, uint32_t command, int port) {
  if (command == kCmdRun && settingsChanged_.load()) ApplySettings();
  std::vector<uint8_t> copy;
  if (data) {
    uint32_t size = 0;
    std::memcpy(&size, data, sizeof size);
    if (size < sizeof size) return -1;
    copy.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  }
  if (port >= 0) {
    WorkerPtr worker = slotMap_.GetObject(port);
    if (!worker || Stopping()) return -1;
    return QueueRun(port, worker, command, copy) ? 0 : -1;
  }
  int result = 0;
  const int count = slotCount_.load();
  for (int slot = 0; slot < count; ++slot) {
    WorkerPtr worker = slotMap_.GetObject(slot);
    if (!worker) {
      if (command == kCmdRefresh) PostPortStatus(mainWindow_, slot, MakePortStatusRecord("!clear"));
      continue;
    }
    if (Stopping()) return -1;
    if (!QueueRun(slot, worker, command, copy)) result = -1;
  }
  return result;
}

void CPortEngine::RunTask(const std::shared_ptr<PortRunTask>& task) {
  EnterTaskThread();
  task->result = task->worker ? SendWorkerCommand(task->worker, task->command,
                                                  task->data.empty() ? nullptr : task->data.data())
                              : -1;
  PostThreadMessage(managerThreadId_, WM_PM_FREE_TASK, static_cast<WPARAM>(task->port), 0, task);
}

int CPortEngine::ApplySettings() {
  settingsChanged_ = 1;
  const int count = slotCount_.load();
  for (int slot = 0; slot < count; ++slot) {
    WorkerPtr worker = slotMap_.GetObject(slot);
    if (!worker) continue;
    if (Stopping()) return -1;
    int loaded = -1;
    if (!worker->With([&](CEnObject& w) { loaded = w.LoadSettings(); })) continue;
    if (loaded < 0) return -1;  // the change stays pending
    settingsChanged_ = 0;
    return 0;
  }
  return 0;
}

uint32_t CPortEngine::QueryCapacity() {
  const int count = slotCount_.load();
  for (int slot = 0; slot < count; ++slot) {
    WorkerPtr worker = slotMap_.GetObject(slot);
    if (!worker) continue;
    uint32_t mb = 0;
    if (worker->With([&](CEnObject& w) { mb = services_.factory->GetTotalCapacityMb(w); }))
      return mb;
  }
  return 0;
}

bool CPortEngine::QueueCapacityQuery(std::function<void(int64_t)> done) {
  if (Stopping()) return false;
  std::weak_ptr<CPortEngine> weak = weak_from_this();
  return pool_.AddTask([weak, done = std::move(done)] {
    auto self = weak.lock();
    if (!self) return;
    const uint32_t mb = self->QueryCapacity();
    // 0 is no drive; 0xFFFFFFFF a drive that could not tell.
    done(mb == 0 || mb == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(mb));
  });
}

bool CPortEngine::QueueOnIdleWorker(int slot, std::function<void(CEnObject*, int)> fn) {
  if (Stopping()) return false;
  std::weak_ptr<CPortEngine> weak = weak_from_this();
  return pool_.AddTask([weak, slot, fn = std::move(fn)] {
    auto self = weak.lock();
    WorkerPtr worker = self ? self->slotMap_.GetObject(slot) : nullptr;
    if (!worker) {
      fn(nullptr, -1);
      return;
    }
    bool ran = false;
    const int r = RunWhileIdle(worker, [&](CEnObject& w) {
      ran = true;
      fn(&w, 0);
    });
    if (!ran) fn(nullptr, r == 1 ? 1 : -1);
  });
}

int CPortEngine::SendPortInfo(int port) {
  WorkerPtr worker = slotMap_.GetObject(port);
  if (!worker) return -1;
  int32_t n = -1;
  auto text = std::make_shared<std::u16string>();
  worker->With([&](CEnObject& w) {
    n = w.GetLogText(nullptr, 0);
    // A running worker may append between the two calls: ask again with the size it now has.
    for (int attempt = 0; n > 0 && attempt < 8; ++attempt) {
      std::u16string block(static_cast<size_t>(n), u'\0');
      const int32_t needed = w.GetLogText(block.data(), n);
      if (needed <= n) {
        *text = std::u16string(block.c_str());
        return;
      }
      n = needed + needed / 4;
    }
  });
  if (n < 0) return -1;
  if (!IsWindow(mainWindow_)) return 1;
  return static_cast<int>(SendMessage(mainWindow_, WM_SHOW_LOG, static_cast<WPARAM>(2 * n), 0,
                                      std::move(text)));
}

void CPortEngine::Shutdown() {
  stopping_ = 1;
  stopEvent_.Set();
  stopSource_.request_stop();
  const int count = slotCount_.load();
  for (int slot = 0; slot < count; ++slot)
    if (WorkerPtr worker = slotMap_.GetObject(slot)) worker->RequestStop();
  pool_.Stop();
}

void CPortEngine::JoinTasks() {
  Shutdown();
  pool_.Join();
}

void CPortEngine::DestroyWorkers() {
  std::vector<WorkerPtr> all = slotMap_.TakeAll();
  {
    std::lock_guard lock(engineLock_);
    for (Awaiting& a : awaiting_) all.push_back(std::move(a.worker));
    awaiting_.clear();
    awaitingCount_ = 0;
  }
  for (WorkerPtr& worker : all) {
    DestroyWorker(worker);
    worker->WaitDestroyed();  // also when an eject of its own began the destruction
  }
}

bool CPortEngine::QueueAttach(const DiskRecord& record) {
  std::weak_ptr<CPortEngine> weak = weak_from_this();
  return pool_.AddTask([weak, record] {
    if (auto self = weak.lock()) self->AttachTask(record);
  });
}

bool CPortEngine::QueueEject(const DiskRecord& record) {
  std::weak_ptr<CPortEngine> weak = weak_from_this();
  return pool_.AddTask([weak, record] {
    if (auto self = weak.lock()) self->EjectTask(record);
  });
}

bool CPortEngine::QueueAutoStart(int port, int timeoutSeconds) {
  if (Stopping()) return false;
  std::weak_ptr<CPortEngine> weak = weak_from_this();
  return pool_.AddTask([weak, port, timeoutSeconds] {
    if (auto self = weak.lock()) self->WaitDeviceTask(port, timeoutSeconds);
  });
}

void CPortEngine::Notice(const std::string& line) const {
  if (IsWindow(mainWindow_))
    SendMessage(mainWindow_, WM_PM_LOG, kPmLogNotice, 0, std::make_shared<std::string>(line));
}

void CPortEngine::SayGuestReason(const WorkerPtr& worker) const {
  const std::string reason = worker->GuestReason();
  if (reason.empty() || !IsWindow(mainWindow_)) return;
  PortStatusRecord status = MakePortStatusRecord("");
  WriteFixedTextUtf8(status.statusText, std::size(status.statusText), "Guest row: " + reason);
  // On the row the guest holds now: an owner may have moved it since it was placed.
  std::lock_guard words(rowWordsLock_);
  const int slot = slotMap_.FindWorker(worker);
  if (slot >= 0) PostPortStatus(mainWindow_, slot, status);
}

int CPortEngine::SayOnRowOf(const std::string& path, const std::function<void(int)>& say) {
  std::lock_guard words(rowWordsLock_);
  const int slot = slotMap_.FindByPath(path);
  if (slot >= 0) say(slot);
  return slot;
}

void CPortEngine::AttachTask(const DiskRecord& record) {
  EnterTaskThread();
  if (previousReleased_) {
    Event* const gates[] = {previousReleased_.get(), &stopEvent_};
    Event::WaitAny(gates, kRetireWaitMs);
  }
  // No worker is made while the engine shuts down; a device wait in the probe ends with it.
  WorkerPtr worker = Stopping() ? nullptr
                                : CreateWorker(services_, mainWindow_, record.path, slotCount_.load(),
                                               factoryDriver_.load() != 0, stopSource_.get_token());
  if (!worker) {
    PostKey(managerThreadId_, WM_PM_ATTACH_FAILED, record.key);
    return;
  }
  // The row it gets still shows what was there before (a pulled drive's cells, a lent row's):
  // its first command fills it, even a run that reaches it before the placement's refresh.
  worker->MarkRowUnfilled();
  Placement p;
  p.record = record;
  p.worker = worker;
  p.preferred = worker->GetIndex();
  bool waits = false;
  {
    std::lock_guard lock(engineLock_);
    // A guest that the newcomer takes its row from moves: no word about either row may be said
    // between. A placement on a free row moves no one and need not wait for those words.
    std::unique_lock<std::mutex> words(rowWordsLock_, std::defer_lock);
    if (p.preferred >= 0 && slotMap_.GetObject(p.preferred) && !slotMap_.IsOwner(p.preferred)) words.lock();
    // A worker made while the engine shut down is not placed: nothing would ever remove it.
    if (!Stopping()) {
      p.slot = slotMap_.Assign(p.preferred, worker, &p.movedSlot, &p.moved);
      if (p.moved) SayMovedLocked(p.slot, p.movedSlot);
      // Every row is taken: the drive waits for the next one that frees (a drive pushed into a
      // port is often heard before the pulled one's removal).
      if (p.slot < 0 && p.preferred != kSlotRefused && p.preferred < slotCount_.load()) {
        awaiting_.push_back(Awaiting{record, worker, p.preferred});
        awaitingCount_ = static_cast<int>(awaiting_.size());
        waits = true;
      }
    }
  }
  if (waits) {
    Notice("Add Disk: " + record.path + ": no free row yet, it waits for one");
    PostKey(managerThreadId_, WM_PM_ATTACH_WAITING, record.key);
    return;
  }
  if (p.slot < 0 || p.slot >= slotCount_.load()) {
    if (p.slot >= 0 && slotMap_.GetObject(p.slot) == worker) slotMap_.Release(p.slot);
    DestroyWorker(worker);
    if (!Stopping()) {
      const std::string reason = worker->GuestReason();
      Notice("Add Disk: " + record.path + ": " +
             (p.preferred == kSlotRefused ? "refused, " + reason
                                          : "no row" + (reason.empty() ? std::string() : " (" + reason + ")")));
    }
    PostKey(managerThreadId_, WM_PM_ATTACH_FAILED, record.key);
    return;
  }
  Placed(p);
}

void CPortEngine::Placed(const Placement& p) {
  if (p.preferred < 0 && !p.worker->GuestReason().empty())
    Notice("Add Disk: " + p.record.path + ": guest row " + std::to_string(p.slot + 1) + ", " +
           p.worker->GuestReason());
  PostKey(managerThreadId_, WM_PM_DISK_ATTACHED, p.record.key);
  if (p.moved) {
    // Locks released: the moved guest refills its new row.
    RunCommand(nullptr, kCmdRefresh, p.movedSlot);
    SayGuestReason(p.moved);
  }
  SayGuestReason(p.worker);
  p.worker->With([&](CEnObject& w) { services_.factory->SendUsbInfo(w); });
}

void CPortEngine::SayMovedLocked(int taken, int movedTo) const {
  // Under the engine lock, so that no later placement on either row can overtake these words.
  // The guest's new row takes what its old one showed; then that row, its owner's now, is
  // emptied before the owner's text arrives.
  PostPortStatus(mainWindow_, movedTo, MovedHereRecord(taken));
  PostPortStatus(mainWindow_, taken, MakePortStatusRecord("!clear"));
}

void CPortEngine::FillFreedSlot(int slot, std::vector<HomeMove>* homes,
                                std::vector<Placement>* placed) {
  // A guest whose own row this is goes home; the row it leaves frees in turn.
  std::vector<int> freed{slot};
  while (!freed.empty()) {
    const int s = freed.back();
    freed.pop_back();
    WorkerPtr moved;
    const int from = slotMap_.MoveGuestHome(s, &moved);
    if (from < 0) continue;
    homes->push_back(HomeMove{moved, from, s});
    // The home row takes what the lent row showed (nothing stays of the pulled drive), then the
    // lent row is emptied.
    PostPortStatus(mainWindow_, s, MovedHereRecord(from));
    PostPortStatus(mainWindow_, from, MakePortStatusRecord("!clear"));
    PostPortStatus(mainWindow_, from, MakePortStatusRecord("!eject"));
    freed.push_back(from);
  }
  // Then the waiting drives, the one whose own row is free first, else in arrival order.
  while (!awaiting_.empty() && slotMap_.FirstFree() >= 0) {
    auto it = awaiting_.begin();
    for (auto a = awaiting_.begin(); a != awaiting_.end(); ++a)
      if (a->preferred >= 0 && !slotMap_.GetObject(a->preferred)) {
        it = a;
        break;
      }
    Placement p;
    p.record = it->record;
    p.worker = it->worker;
    p.preferred = it->preferred;
    p.slot = slotMap_.Assign(p.preferred, p.worker, &p.movedSlot, &p.moved);
    if (p.slot < 0) break;
    if (p.moved) SayMovedLocked(p.slot, p.movedSlot);
    awaiting_.erase(it);
    awaitingCount_ = static_cast<int>(awaiting_.size());
    placed->push_back(std::move(p));
  }
}

void CPortEngine::ReportFilled(const std::vector<HomeMove>& homes,
                               const std::vector<Placement>& placed) {
  for (const HomeMove& h : homes) {
    Notice("Guest " + h.worker->DevicePath() + ": moves from row " + std::to_string(h.from + 1) +
           " to its own row " + std::to_string(h.to + 1));
    RunCommand(nullptr, kCmdRefresh, h.to);
  }
  for (const Placement& p : placed) Placed(p);
}

bool CPortEngine::DropAwaiting(uint64_t key) {
  WorkerPtr worker;
  {
    std::lock_guard lock(engineLock_);
    for (auto it = awaiting_.begin(); it != awaiting_.end(); ++it)
      if (it->record.key == key) {
        worker = std::move(it->worker);
        awaiting_.erase(it);
        awaitingCount_ = static_cast<int>(awaiting_.size());
        break;
      }
  }
  if (!worker) return false;
  DestroyWorker(worker);
  return true;
}

int CPortEngine::AwaitingCount() const { return awaitingCount_.load(); }

void CPortEngine::EjectTask(const DiskRecord& record) {
  EnterTaskThread();
  WorkerPtr worker;
  std::vector<HomeMove> homes;
  std::vector<Placement> placed;
  {
    std::lock_guard lock(engineLock_);
    std::lock_guard words(rowWordsLock_);
    const int slot = slotMap_.FindByPath(record.path);
    worker = slotMap_.GetObject(slot);
    if (!worker) {
      PostKey(managerThreadId_, WM_PM_DETACH_FAILED, record.key);
      return;
    }
    // The drive is gone, so its row is free now, not once its command has ended: the drive
    // pushed into the same port takes it at once. The worker's late reports go to no row.
    worker->SetIndex(-1);
    slotMap_.Release(slot);
    PostPortStatus(mainWindow_, slot, MakePortStatusRecord("!eject"));
    if (!Stopping()) FillFreedSlot(slot, &homes, &placed);
  }
  ReportFilled(homes, placed);
  const uint32_t waitMs = ejectWaitMs_.load();
  // The destroy cancels the command's device commands, so a pulled drive's command ends at its
  // next one; a worker a shutdown destroys already is gone with it.
  DestroyWorker(worker, waitMs, kCancelCommand);
  if (!worker->Destroyed() && !Stopping())
    Notice("Del Disk: " + record.path + ": the running command did not stop within " +
           std::to_string(waitMs / 1000) + " s; the worker ends when it does");
  PostKey(managerThreadId_, WM_PM_DISK_DETACHED, record.key);
}

void CPortEngine::WaitDeviceTask(int port, int timeoutSeconds) {
  const uint32_t start = TickMs();
  for (;;) {
    if (slotMap_.GetObject(port)) {
      if (RunCommand(nullptr, kCmdRun, port) < 0)
        PostThreadMessage(managerThreadId_, WM_PM_AUTOSTART_RESULT, static_cast<WPARAM>(port), -1);
      return;
    }
    // Waits on the stop event rather than sleeping, so a shutdown does not strand this thread.
    if (stopEvent_.Wait(kAutoStartPollMs)) {
      PostThreadMessage(managerThreadId_, WM_PM_AUTOSTART_RESULT, static_cast<WPARAM>(port), -1);
      return;
    }
    const uint32_t elapsed = (TickMs() - start) / 1000;
    if (static_cast<int32_t>(elapsed) >= timeoutSeconds) {
      PostThreadMessage(managerThreadId_, WM_PM_AUTOSTART_RESULT, static_cast<WPARAM>(port), 1);
      return;
    }
  }
}

}  // namespace kestrum
