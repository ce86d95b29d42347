#include "ports/worker_registry.h"

#include <chrono>

#include "ports/port_device.h"
#include "platform/text.h"

namespace kestrum {

int CommandLevel(uint32_t command) {
  switch (command) {
    case kCmdRun:
    case kCmdCreateImage:
      return 2;
    case kCmdRefresh:
      return 1;
    default:
      return 0;
  }
}

PortWorker::PortWorker(std::unique_ptr<CEnObject> worker, std::string devicePath)
    : devicePath_(std::move(devicePath)), worker_(std::move(worker)) {}

PortWorker::~PortWorker() = default;

int PortWorker::GetIndex() const {
  std::lock_guard lock(mu_);
  return worker_ ? worker_->GetIndex() : -1;
}

void PortWorker::SetIndex(int index) {
  std::lock_guard lock(mu_);
  if (worker_) worker_->SetIndex(index);
}

void PortWorker::RequestStop() {
  std::lock_guard lock(mu_);
  if (!worker_) return;
  // The command ends at its next point where the drive is whole; only a drive that is gone
  // (DestroyWorker) cancels the device command in flight.
  worker_->SetStop(1);
  ++stopsAsked_;
}

void PortWorker::MarkRowUnfilled() {
  std::lock_guard lock(mu_);
  rowUnfilled_ = true;
}

bool PortWorker::RowUnfilled() const {
  std::lock_guard lock(mu_);
  return rowUnfilled_;
}

void PortWorker::FillRow(CEnObject* object, uint64_t stopsBefore) {
  object->Refresh();
  std::lock_guard lock(mu_);
  // The refresh clears the stop request when it ends; one asked for meanwhile still holds for
  // the command that goes on.
  if (stopsAsked_ != stopsBefore || destroying_) object->SetStop(1);
}

std::string PortWorker::GuestReason() const {
  std::lock_guard lock(mu_);
  return guestReason_;
}

void PortWorker::SetGuestReason(std::string reason) {
  std::lock_guard lock(mu_);
  guestReason_ = std::move(reason);
}

bool PortWorker::Destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

void PortWorker::WaitDestroyed() const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return destroyed_; });
}

void PortWorker::Finish(std::unique_ptr<CEnObject> doomed) {
  if (!doomed) return;
  doomed.reset();  // the destructor closes the device and may take its time
  std::lock_guard lock(mu_);
  destroyed_ = true;
  changed_.notify_all();
}

CEnObject* PortWorker::Pin() {
  std::lock_guard lock(mu_);
  if (!worker_ || destroying_) return nullptr;
  ++pins_;
  return worker_.get();
}

void PortWorker::Unpin() {
  std::unique_ptr<CEnObject> doomed;
  {
    std::lock_guard lock(mu_);
    --pins_;
    doomed = TakeIfReleasable();
    changed_.notify_all();
  }
  Finish(std::move(doomed));
}

std::unique_ptr<CEnObject> PortWorker::TakeIfReleasable() {
  if (destroyWhenIdle_ && level_ == 0 && pins_ == 0) return std::move(worker_);
  return nullptr;
}

WorkerPtr CreateWorker(const WorkerServices& services, HWND mainWindow, const std::string& path,
                       int slotCount, bool useLibusb, std::stop_token stop) {
  if (path.empty() || !services.factory || !services.devices) return nullptr;
  if (!services.devices->ProbeOpenCancellable(path, useLibusb, stop)) return nullptr;
  if (stop.stop_requested()) return nullptr;
  std::unique_ptr<CEnObject> worker = services.factory->Create(mainWindow, path, useLibusb);
  if (!worker) return nullptr;
  // 0 (not recognised) and -1 (device error) both leave the drive without a worker.
  if (worker->Open() != 1) return nullptr;
  std::string key = path;
  if (useLibusb) {
    char16_t driverKey[130] = {};
    worker->GetUsbProperty(driverKey, sizeof driverKey);
    driverKey[129] = 0;
    key = ReadFixedTextUtf8(driverKey, 130);
  }
  SlotChoice choice;
  if (services.slotRules) choice = services.slotRules->ChooseSlot(key, slotCount, useLibusb);
  worker->SetIndex(choice.slot);
  auto placed = std::make_shared<PortWorker>(std::move(worker), path);
  placed->SetGuestReason(std::move(choice.reason));
  return placed;
}

int DestroyWorker(const WorkerPtr& worker, uint32_t waitMs, bool cancelCommand) {
  if (!worker) return -1;
  std::unique_ptr<CEnObject> doomed;
  {
    std::unique_lock lock(worker->mu_);
    if (!worker->worker_ || worker->destroying_) return -1;
    worker->destroying_ = true;  // no command can claim it from now on
    worker->worker_->SetStop(1);
    ++worker->stopsAsked_;
    // A drive that is gone: the command in progress ends at its next device command rather than
    // retrying a device that is not there.
    if (cancelCommand) worker->cancel_.Cancel();
    auto idle = [&] { return worker->level_ == 0 && worker->pins_ == 0; };
    if (waitMs == kInfinite)
      worker->changed_.wait(lock, idle);
    else
      worker->changed_.wait_for(lock, std::chrono::milliseconds(waitMs), idle);
    worker->destroyWhenIdle_ = true;
    doomed = worker->TakeIfReleasable();
  }
  worker->Finish(std::move(doomed));
  return 0;
}

void PortWorker::ReleaseLevel(CEnObject* object) {
  std::unique_ptr<CEnObject> doomed;
  {
    std::lock_guard lock(mu_);
    object->SetWorking(0);
    level_ = 0;
    // A stop made during the command ends with it, unless the worker is being destroyed.
    if (!destroying_) object->SetStop(0);
    doomed = TakeIfReleasable();
    changed_.notify_all();
  }
  Finish(std::move(doomed));
}

int SendWorkerCommand(const WorkerPtr& worker, uint32_t command, const void* data) {
  if (!worker) return -1;
  const int level = CommandLevel(command);
  CEnObject* object = nullptr;
  bool fill = false;
  uint64_t stopsBefore = 0;
  {
    std::unique_lock lock(worker->mu_);
    if (!worker->worker_ || worker->destroying_) return -1;
    if (worker->worker_->GetStop() != 0) return -1;
    if (command == kCmdStop || command == kCmdTimeoutStop) {
      // As RequestStop: a volume write or a lifted protection is finished, not cut.
      if (worker->level_ != 0) {
        worker->worker_->SetStop(1);
        ++worker->stopsAsked_;
      }
      return 0;
    }
    // Drop a command whose level is not above the running one; a higher one waits for idle and
    // then claims the worker, so at most one operation runs per worker.
    for (;;) {
      if (!worker->worker_ || worker->destroying_) return -1;
      if (level <= worker->level_) return 0;
      if (worker->level_ == 0) break;
      worker->changed_.wait(lock);
    }
    worker->level_ = level;
    worker->worker_->SetWorking(level);
    worker->cancel_.Reset();  // a cancel was for the operation that ended
    object = worker->worker_.get();
    fill = worker->rowUnfilled_;
    worker->rowUnfilled_ = false;  // this command fills it: a refresh by itself, a run first
    stopsBefore = worker->stopsAsked_;
  }
  int result = 0;
  device::CommandScope scope(worker->cancel_);
  if (fill && level == CommandLevel(kCmdRun)) worker->FillRow(object, stopsBefore);
  switch (command) {
    case kCmdRun:
      result = object->Run();
      break;
    case kCmdRefresh:
      result = object->Refresh();
      break;
    case kCmdCreateImage:
      result = object->CreateImage(static_cast<const CreateImageRequest*>(data));
      break;
    default:
      break;
  }
  worker->ReleaseLevel(object);
  return result;
}

int RunWhileIdle(const WorkerPtr& worker, const std::function<void(CEnObject&)>& fn) {
  if (!worker) return -1;
  CEnObject* object = nullptr;
  bool fill = false;
  uint64_t stopsBefore = 0;
  {
    std::lock_guard lock(worker->mu_);
    if (!worker->worker_ || worker->destroying_ || worker->worker_->GetStop() != 0) return -1;
    if (worker->level_ != 0) return 1;
    worker->level_ = CommandLevel(kCmdRefresh);
    worker->worker_->SetWorking(worker->level_);
    worker->cancel_.Reset();
    object = worker->worker_.get();
    fill = worker->rowUnfilled_;
    worker->rowUnfilled_ = false;
    stopsBefore = worker->stopsAsked_;
  }
  device::CommandScope scope(worker->cancel_);
  fn(*object);
  if (fill) worker->FillRow(object, stopsBefore);
  worker->ReleaseLevel(object);
  return 0;
}

int GetWorkerDevicePath(const WorkerPtr& worker, std::string* path) {
  if (!worker) return -1;
  if (path) *path = worker->DevicePath();
  return 0;
}

}  // namespace kestrum
