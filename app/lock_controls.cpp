// The port-lock controls of the main window: lock type, device count, Reset and LoadMP_bin. Each
// writes LockPort.ini while the port manager is stopped and then starts it again, so every drive
// is placed again under the new rules. A run in progress is never cut short unasked: the window
// asks first, stops the runs on "yes" and restarts once every worker is idle, polling from the
// event loop rather than waiting on it.
#include <QMessageBox>
#include <QTimer>
#include <cstdio>

#include "app/dialogs/dialog_services.h"
#include "app/lock_port_file.h"
#include "app/main_window.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "ports/port_lock.h"
#include "ports/port_manager.h"

namespace kestrum {

namespace {

constexpr uint32_t kStrRestartWhileBusy = 32850;
constexpr uint32_t kStrLockPortNotChanged = 32851;
constexpr uint32_t kStrBinNothingFound = 32852;
constexpr uint32_t kStrBinLeftOut = 32853;
constexpr int kIdlePollMs = 50;
// Workers asked to stop end their command within seconds; one that does not is retired with its
// engine, which destroys it once its command ends.
constexpr int kIdleWaitLimitMs = 120000;

QString Res(uint32_t id) { return QString::fromStdString(LoadResString(id)); }

std::string LockPortPath() { return GetAppFolder() + "LockPort.ini"; }

}  // namespace

void MainWindow::ReadLockPortIni() {
  std::string error;
  LockPortChoice c = LockPortFile(LockPortPath()).Read(&error);
  if (!error.empty()) std::fprintf(stderr, "kestrum: %s\n", error.c_str());
  lockTypeIndex_ = c.lockType;
  deviceCountIndex_ = c.deviceCountIndex;
}

void MainWindow::ConnectLockControls() {
  lockType_->setObjectName("lockType");
  deviceCount_->setObjectName("deviceCount");
  reset_->setObjectName("reset");
  loadMpBin_->setObjectName("loadMpBin");
  connect(lockType_, &QComboBox::activated, this, [this](int i) { SelectLockType(i); });
  connect(reset_, &QPushButton::clicked, this, [this] { ResetLocks(); });
  connect(loadMpBin_, &QPushButton::clicked, this, [this] { ChooseMpBin(); });
  loadMpBin_->setVisible(lockTypeIndex_ == kLockSortingBoard);
}

std::vector<int> MainWindow::RunningPorts() const {
  std::vector<int> ports;
  if (!portManager_ || !portManager_->Engine()) return ports;
  auto engine = portManager_->Engine();
  for (int slot = 0; slot < engine->SlotCount(); ++slot) {
    WorkerPtr worker = engine->SlotMap().GetObject(slot);
    int working = 0;
    if (worker) worker->With([&](CEnObject& w) { working = w.GetWorking(); });
    if (working >= 2) ports.push_back(slot);  // a run, an image or the extra operation
  }
  return ports;
}

void MainWindow::SetLockControlsEnabled(bool on) {
  lockType_->setEnabled(on);
  deviceCount_->setEnabled(on);
  loadMpBin_->setEnabled(on);
  reset_->setEnabled(on && !resetBusy_);
}

void MainWindow::ShowLockMessage(const QString& text, bool warning) {
  // Window-modal and open(): the event loop, and with it every row, keeps running.
  auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, "Kestrum", text,
                              QMessageBox::Ok, this);
  box->setObjectName("lockMessage");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void MainWindow::RestartWithLockChange(LockWrite write, LockDone done) {
  if (lockRestartPending_) {
    done(LockChange::kCancelled, "");
    return;
  }
  if (!portManager_) {
    // Without a port manager the file still changes; it counts at the next start.
    std::string error;
    const bool ok = write(&error);
    done(ok ? LockChange::kDone : LockChange::kFailed, error);
    return;
  }
  lockRestartPending_ = true;
  SetLockControlsEnabled(false);
  auto proceed = [this, write, done] {
    // Runs end through their stop request, never by a killed thread; then the restart waits
    // for every worker to be idle.
    for (int port : RunningPorts()) portManager_->Engine()->RunCommand(nullptr, kCmdStop, port);
    if (!AnyPortBusy()) {
      FinishLockRestart(write, done);
      return;
    }
    auto* timer = new QTimer(this);
    auto waited = std::make_shared<int>(0);
    connect(timer, &QTimer::timeout, this, [this, timer, waited, write, done] {
      *waited += kIdlePollMs;
      if (portManager_ && AnyPortBusy() && *waited < kIdleWaitLimitMs) return;
      timer->stop();
      timer->deleteLater();
      FinishLockRestart(write, done);
    });
    timer->start(kIdlePollMs);
  };
  if (RunningPorts().empty()) {
    proceed();
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Question, "Kestrum", Res(kStrRestartWhileBusy),
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setObjectName("lockRestartQuestion");
  box->setDefaultButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, proceed, done](int answer) {
    if (answer == QMessageBox::Yes && portManager_) {
      proceed();
      return;
    }
    lockRestartPending_ = false;
    SetLockControlsEnabled(true);
    done(LockChange::kCancelled, "");
  });
  box->open();
}

void MainWindow::FinishLockRestart(const LockWrite& write, const LockDone& done) {
  std::string error;
  bool ok = true;
  if (portManager_) {
    portManager_->Restart([&] { ok = write(&error); });
    if (auto engine = portManager_->Engine()) engine->SetLangId(language_);
  } else {
    ok = write(&error);  // the station shut down meanwhile: the file still changes
  }
  lockRestartPending_ = false;
  SetLockControlsEnabled(true);
  done(ok ? LockChange::kDone : LockChange::kFailed, error);
}

void MainWindow::SelectLockType(int index) {
  auto revert = [this] { lockType_->setCurrentIndex(lockTypeIndex_); };
  if (index < 0 || index > 4) return revert();
  std::string error;
  const LockPortChoice stored = LockPortFile(LockPortPath()).Read(&error);
  if (!error.empty()) {
    revert();
    ShowLockMessage(Res(kStrLockPortNotChanged) + "\n" + QString::fromStdString(error), true);
    return;
  }
  if (stored.lockType == index) {  // nothing to write, nothing to restart
    lockTypeIndex_ = index;
    lockType_->setCurrentIndex(index);
    return;
  }
  lockType_->setCurrentIndex(index);
  RestartWithLockChange(
      [index](std::string* e) { return LockPortFile(LockPortPath()).WriteLockType(index, e); },
      [this, index, revert](LockChange result, const std::string& e) {
        if (result != LockChange::kDone) {
          revert();
          if (result == LockChange::kFailed)
            ShowLockMessage(Res(kStrLockPortNotChanged) + "\n" + QString::fromStdString(e), true);
          return;
        }
        lockTypeIndex_ = index;
        loadMpBin_->setVisible(index == kLockSortingBoard);
      });
}

void MainWindow::SelectDeviceCount(int index) {
  if (index < 0 || index > 2 || index == deviceCountIndex_) {
    deviceCount_->setCurrentIndex(deviceCountIndex_);
    return;
  }
  deviceCount_->setCurrentIndex(index);
  // The list is rebuilt while the port manager is stopped, so no report of the old count lands
  // in the new list.
  auto write = [this, index](std::string* e) {
    deviceCountIndex_ = index;
    if (rows_.Init(index).stopTimer) KillTimer(hwnd_, kElapsedTimerId);
    model_->Rebuilt();
    list_->Layout();
    if (portManager_)
      if (auto engine = portManager_->Engine()) engine->SetPortCount(PortCountForIndex(index));
    if (!LockPortFile(LockPortPath()).WriteDeviceCount(index, e)) return false;
    // The lock type went with the file's learned positions: the combo shows the one that runs.
    lockTypeIndex_ = LockPortChoice::kDefaultLockType;
    lockType_->setCurrentIndex(lockTypeIndex_);
    loadMpBin_->setVisible(lockTypeIndex_ == kLockSortingBoard);
    return true;
  };
  RestartWithLockChange(write, [this](LockChange result, const std::string& e) {
    if (result == LockChange::kCancelled) deviceCount_->setCurrentIndex(deviceCountIndex_);
    if (result == LockChange::kFailed)
      ShowLockMessage(Res(kStrLockPortNotChanged) + "\n" + QString::fromStdString(e), true);
  });
}

void MainWindow::ResetLocks() {
  if (resetBusy_ || lockRestartPending_) return;  // a second click while a reset runs
  resetBusy_ = true;
  reset_->setEnabled(false);
  RestartWithLockChange([](std::string* e) { return LockPortFile(LockPortPath()).ResetLocks(e); },
                        [this](LockChange result, const std::string& e) {
                          // Enabled again when its restart ends, with or without a drive.
                          resetBusy_ = false;
                          reset_->setEnabled(!lockRestartPending_);
                          if (result == LockChange::kFailed)
                            ShowLockMessage(Res(kStrLockPortNotChanged) + "\n" + QString::fromStdString(e), true);
                        });
}

void MainWindow::ChooseMpBin() {
  DialogServices& services = options_.dialogServices ? *options_.dialogServices : StandardDialogServices();
  const QString path = services.OpenFile(this, QString::fromStdString(GetAppFolder()), "Ini File(*.ini);;All file(*.*)");
  if (path.isEmpty()) return;  // cancelled
  LoadMpBin(path.toStdString());
}

void MainWindow::LoadMpBin(const std::string& path) {
  if (lockRestartPending_) return;
  // Every entry is resolved before anything is written: a wrong file leaves the learned locks.
  std::unique_ptr<LockTopology> topology;
  if (services_)
    if (auto lock = std::dynamic_pointer_cast<PortLock>(services_->slotRules))
      topology = lock->Snapshot(factoryDriver_->isChecked());
  const BinImport import = ResolveBinIni(path, PortCountForIndex(deviceCountIndex_), topology.get());
  topology.reset();
  QString failures;
  for (const std::string& f : import.failures) failures += "\n" + QString::fromStdString(f);
  if (!import.Usable()) {
    QString text = Res(kStrBinNothingFound);
    if (!import.error.empty()) text += "\n" + QString::fromStdString(import.error);
    ShowLockMessage(text + failures, true);
    return;
  }
  const auto hubs = import.hubs;
  RestartWithLockChange(
      [hubs](std::string* e) { return LockPortFile(LockPortPath()).ReplaceLockedHubs(hubs, e); },
      [this, failures](LockChange result, const std::string& e) {
        if (result == LockChange::kFailed)
          ShowLockMessage(Res(kStrLockPortNotChanged) + "\n" + QString::fromStdString(e), true);
        else if (result == LockChange::kDone && !failures.isEmpty())
          ShowLockMessage(Res(kStrBinLeftOut) + failures, false);
      });
}

}  // namespace kestrum
