// The operator's commands of the main window: Start, Stop and Refresh for all ports or one, the
// row menu, the log of a row, the Setting flow and the texts that show the settings.
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <cstdio>

#include "app/dialogs/dialogs.h"
#include "app/dialogs/image_dialog.h"
#include "app/dialogs/partition_dialog.h"
#include "app/log_window.h"
#include "app/main_window.h"
#include "app/usb_flags.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "ports/port_manager.h"
#include "ports/worker_registry.h"
#include "settings/settings.h"
#include "settings/test_order.h"
#include "worker/item_texts.h"

namespace kestrum {
namespace {

QString Res(uint32_t id) { return QString::fromStdString(LoadResString(id)); }

constexpr const char* kVersionText = "Norvane Kestrum 2020-09-03(Ver1.0.3.36)";

// The serial-number position the workers move on while the settings dialog is open.
struct SerialFields {
  std::u16string snValue;
  uint32_t snListRow = 0;
  uint32_t snListTextOffset = 0;
  // Copies the three values out of the record, so a snapshot keeps its position when the record
  // itself is overwritten later.
  static SerialFields Of(const SettingsRecord& r) {
    return {FieldText(r.snValue), r.snListRow, r.snListTextOffset};
  }
  bool operator==(const SerialFields&) const = default;
};

}  // namespace

void MainWindow::ConnectCommands() {
  start_->setObjectName("start");
  stop_->setObjectName("stop");
  refresh_->setObjectName("refresh");
  setting_->setObjectName("setting");
  createImage_->setObjectName("createImage");
  exit_->setObjectName("exit");
  connect(start_, &QPushButton::clicked, this, [this] { StartAll(); });
  connect(stop_, &QPushButton::clicked, this, [this] { StopAll(); });
  connect(refresh_, &QPushButton::clicked, this, [this] { RefreshAll(); });
  connect(setting_, &QPushButton::clicked, this, [this] { RunSettingFlow(); });
  connect(createImage_, &QPushButton::clicked, this, [this] { CreateImageFlow(); });
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = list_->indexAt(at);
    if (!index.isValid()) return;
    list_->selectRow(index.row());
    if (QMenu* menu = MakePortMenu(index.row())) {
      menu->exec(list_->viewport()->mapToGlobal(at));
      // The menu is a child of the window, so without this each right click would leave one more
      // alive until the window goes.
      menu->deleteLater();
    }
  });
}

// Port numbers count from 0; RefreshAll and RunSettingFlow pass -1 to address no single port.
// Without a manager or an engine the command is dropped silently.
void MainWindow::CommandPort(int port, uint32_t command) {
  if (!portManager_) return;
  if (auto engine = portManager_->Engine()) engine->RunCommand(nullptr, command, port);
}

void MainWindow::StartAll() {
  if (!portManager_) return;
  const int n = PortCountForIndex(deviceCountIndex_);
  for (int port = 0; port < n; ++port) CommandPort(port, kCmdRun);
}

void MainWindow::StopAll() {
  if (!portManager_) return;
  const int n = PortCountForIndex(deviceCountIndex_);
  for (int port = 0; port < n; ++port) CommandPort(port, kCmdStop);
}

void MainWindow::RefreshAll() {
  if (!portManager_) return;
  if (factoryDriver_->isChecked()) deviceChanges_.ScanLibusbDevices(portManager_.get());
  CommandPort(-1, kCmdRefresh);
}

// The row number serves as the slot number. Returns null when there is no engine or the slot is
// empty, and the right-click handler then opens no menu. The actions keep the row and not the
// worker, so a choice goes to the engine that is current when it is made.
QMenu* MainWindow::MakePortMenu(int row) {
  if (!portManager_ || !portManager_->Engine()) return nullptr;
  if (!portManager_->Engine()->SlotMap().GetObject(row)) return nullptr;
  auto* menu = new QMenu(this);
  menu->addAction(Res(32772), this, [this, row] { CommandPort(row, kCmdRun); });
  menu->addAction(Res(32774), this, [this, row] { CommandPort(row, kCmdStop); });
  menu->addAction(Res(32776), this, [this, row] { CommandPort(row, kCmdRefresh); });
  return menu;
}

void MainWindow::RequestPortLog(int row) {
  if (!portManager_ || !portManager_->Engine()) return;
  portManager_->Engine()->SendPortInfo(row);  // answered by WM_SHOW_LOG when the row holds a drive
}

void MainWindow::ShowLog(const std::u16string& text) {
  if (!logWindow_) logWindow_ = new LogWindow(portManager_.get(), this);
  logWindow_->SetLogText(QString::fromStdU16String(text), factoryDriver_->isChecked(),
                         settings_->h5InitData, settings_->h5Length);
  logWindow_->show();
  logWindow_->raise();
}

// A caller may pass run to stand in for the modal exec. The result is true only when CreateImage
// returns 0; a cancelled dialog and a missing manager give false.
bool MainWindow::CreateImageFlow(const std::function<bool(CImageDialog&)>& run) {
  CImageDialog dialog(nullptr, this);
  const int n = PortCountForIndex(deviceCountIndex_);
  // Looks the worker up afresh on each call and gives an empty string for a port without one. The
  // dialog gets both the path as it is now and the function, so it can ask again later.
  const auto identity = [this](int port) -> std::string {
    auto engine = portManager_ ? portManager_->Engine() : nullptr;
    WorkerPtr worker = engine ? engine->SlotMap().GetObject(port) : nullptr;
    return worker ? worker->DevicePath() : std::string();
  };
  for (int port = 0; port < n; ++port) {
    // Absent ports are skipped, so an entry's place can differ from its port: with ports 0 and 2
    // present, the second entry carries port 2.
    if (!rows_.Present(port)) continue;
    dialog.AddDevice(QString::fromStdString(rows_.Row(port).cells[0]) + "  ", port,
                     QString::fromStdString(rows_.UsbInfo(port)), identity(port));
  }
  dialog.SetIdentityCheck(identity);
  const bool accepted = run ? run(dialog) : dialog.exec() == QDialog::Accepted;
  if (!accepted || !portManager_) return false;
  const ImageDialogModel& m = dialog.Model();
  return portManager_->CreateImage(m.devicePort, static_cast<uint32_t>(m.lunIndex),
                                   static_cast<uint32_t>(m.rangeMode), m.startLba, m.endLba,
                                   Utf16ToUtf8(m.imagePath)) == 0;
}

// A slot without a worker counts as not busy, and the scan ends at the first busy one.
bool MainWindow::AnyPortBusy() const {
  if (!portManager_ || !portManager_->Engine()) return false;
  auto engine = portManager_->Engine();
  const int n = engine->SlotCount();
  for (int slot = 0; slot < n; ++slot) {
    WorkerPtr worker = engine->SlotMap().GetObject(slot);
    bool busy = false;
    if (worker) worker->With([&](CEnObject& w) { busy = w.GetWorking() != 0; });
    if (busy) return true;
  }
  return false;
}

// Runs login, settings dialog, save and apply in that order, with the dialogs working on a copy of
// the settings. A new password counts even when the settings dialog is cancelled, so the result is
// true when the settings were accepted or the password changed.
bool MainWindow::RunSettingFlow() {
  // Stored before the copy is made, so the dialogs see the state of the box and an accepted copy
  // does not undo it.
  settings_->factoryDriver = factoryDriver_->isChecked() ? 1 : 0;
  SettingsRecord editing = *settings_;
  const SerialFields shown = SerialFields::Of(editing);
  auto login = options_.dialogs.login;
  if (!login) login = [](QWidget* parent, SettingsRecord& r) { return RunLoginDialog(parent, r); };
  auto dialog = options_.dialogs.settings;
  if (!dialog) {
    dialog = [this](QWidget* parent, SettingsRecord& r) {
      SettingDialogOptions options;
      CPortManager* manager = portManager_.get();
      options.runPartitionDialog = [manager](QWidget* owner, SettingsRecord& record) {
        PartitionDialogOptions partition;
        partition.queryCapacity = StationCapacityQuery(manager);
        RunPartitionDialog(owner, record, std::move(partition));
      };
      return RunSettingDialog(parent, r, options);
    };
  }
  // Leaving here skips the save and apply steps; so far this flow has changed only factoryDriver
  // in the live record.
  if (!login(this, editing)) return false;
  bool passwordChanged = false;
  // The hash goes into the live record before the settings dialog opens, so cancelling that dialog
  // cannot lose it. Whatever else login changed in the copy waits until the dialog is accepted.
  if (FieldText(editing.adminPasswordHash) != FieldText(settings_->adminPasswordHash)) {
    std::memcpy(settings_->adminPasswordHash, editing.adminPasswordHash, sizeof editing.adminPasswordHash);
    passwordChanged = true;
  }
  bool accepted = dialog(this, editing);
  SerialMerge merge = SerialMerge::kKeepWorkers;
  if (accepted) {
    // Must be read before the assignment below, which overwrites the workers' position. Example:
    // the dialog opens at list row 5, the workers reach 8 and the operator leaves 5; edited equals
    // shown, so 8 is put back. Had the operator entered 6, row 6 and the copy's other serial
    // fields would stand.
    const SerialFields now = SerialFields::Of(*settings_);  // moved on by "!SNnum" meanwhile
    const SerialFields edited = SerialFields::Of(editing);
    *settings_ = editing;
    if (edited == shown) {
      // The operator left the serial fields alone: the workers' newer position stays.
      SetFieldText(settings_->snValue, now.snValue);
      settings_->snListRow = now.snListRow;
      settings_->snListTextOffset = now.snListTextOffset;
    } else {
      merge = SerialMerge::kOperatorEdit;
    }
  }
  if (accepted || passwordChanged) {
    std::string error;
    const int saved = SaveSettings(*settings_, merge, &error);
    // A failed save is reported but does not stop the flow: the new settings stay in the live
    // record and are applied below, while the title name keeps its old value.
    if (saved != 0) {
      const std::string text = SaveResultText(saved, error, FieldTextUtf8(settings_->linkedCfgPath));
      std::fprintf(stderr, "kestrum: %s\n", text.c_str());
      QMessageBox box(QMessageBox::Critical, "Kestrum", QString::fromStdString(text), QMessageBox::Ok, this);
      box.setObjectName("saveDataFail");
      box.exec();
    } else {
      titleName_ = SettingsTitleName(*settings_);  // the linked file now holds what runs
    }
    ApplySettingsToUI();
    ApplyUsbFlags(*settings_);
    if (portManager_) {
      if (auto engine = portManager_->Engine()) {
        engine->ApplySettings();
        engine->RunCommand(nullptr, kCmdRefresh, -1);
      }
    }
    ApplyListFont();
  }
  // Reached after a cancelled settings dialog too, as long as the login succeeded.
  UpdateTitle();
  SetTestItemsCaption();
  return accepted || passwordChanged;
}

void MainWindow::ApplySettingsToUI() {
  // Emptied first, because a repeated call would otherwise append the items to the earlier ones.
  testItems_->clear();
  const std::vector<uint16_t> ids = TestItemsToRun(*settings_);
  if (ids.empty()) testItems_->addItem(Res(kStrNoTestItem));
  for (uint16_t id : ids) testItems_->addItem(QString::fromStdString(ItemCaption(id)));
  // The link state means something only while a machine link is chosen.
  linkState_->setVisible(autoControl_->currentIndex() > 0);
}

void MainWindow::SetTestItemsCaption() {
  testItemsCaption_->setText(Res(1043) + ":" + Res(settings_->runMode != 0 ? 4000 : 4001));
}

void MainWindow::UpdateTitle() {
  setWindowTitle(QString("%1 [%2]").arg(kVersionText, QString::fromStdString(titleName_)));
}

void MainWindow::ApplyListFont() {
  // The font change lays the list out again (row height and status column).
  list_->setFont(ListFontOf(settings_->listFont, PortListView::DefaultFont()));
}

}  // namespace kestrum
