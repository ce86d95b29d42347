// The station's main window: the port list, the panel of commands and the message window through
// which workers, the port manager and the port engine report to it. Everything here runs on the
// GUI thread; reports from other threads arrive through the message layer's queue, which the
// window drains on its own thread.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <map>
#include <memory>

#include "app/device_monitor.h"
#include "app/port_list.h"
#include "app/port_rows.h"
#include "platform/msg.h"
#include "settings/record.h"

namespace kestrum {

namespace sim {
class SimBus;
}

class AutoControl;
struct SettingsLoadResult;
class CPortManager;
struct WorkerServices;

// Message numbers the window answers besides those of the port side.
constexpr UINT WM_QUERY_CAPACITY = WM_USER + 2002;
constexpr UINT WM_PORT_TIMEOUT = WM_USER + 2003;
constexpr UINT WM_LIST_ITEM_NOTIFY = WM_USER + 302;
constexpr UINT WM_QUERY_PORT_IDLE = WM_USER + 2100;  // a number of its own
constexpr uint32_t kStrExitWhileBusy = 32780;

// The dialogs of the Setting flow. Each edits the record in place and returns true on OK; a null
// hook takes the station's own dialog.
struct SettingFlowDialogs {
  std::function<bool(QWidget* parent, SettingsRecord& editing)> login;
  std::function<bool(QWidget* parent, SettingsRecord& editing)> settings;
};

struct StationOptions {
  // Makes the port manager's services; null runs the window without device handling.
  std::function<std::unique_ptr<WorkerServices>()> makeServices;
  // Called once the port manager runs, so a device source can start reporting arrivals.
  std::function<void(CPortManager*)> onPortManager;
  // Called before the port manager stops, so the device source stops reporting.
  std::function<void()> beforeShutdown;
  int languageOverride = 0;  // 1033 or 2052; 0 = the user's language
  // Arrivals and removals (the udev monitor or the simulated bus); may be null.
  device::DeviceEventSource* deviceEvents = nullptr;
  // The libusb device names of factory-driver mode.
  DeviceChangeHandler::LibusbLister libusbLister;
  SettingFlowDialogs dialogs;
  // The boxes and choosers the window opens itself (LoadMP_bin's file); null: Qt's own.
  class DialogServices* dialogServices = nullptr;
};

// Gives the window the simulated bus's services, its arrivals and its libusb names; the bus must
// outlive the window.
void UseSimulatedBus(StationOptions& options, sim::SimBus& bus);

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(StationOptions options, QWidget* parent = nullptr);
  ~MainWindow() override;

  HWND Hwnd() const { return hwnd_; }
  CPortManager* PortManager() const { return portManager_.get(); }
  const PortRows& Rows() const { return rows_; }
  PortListView* List() const { return list_; }
  int DeviceCountIndex() const { return deviceCountIndex_; }
  const DeviceChangeHandler& DeviceChanges() const { return deviceChanges_; }

  // Operator actions, also used by tests.
  // The port-lock controls (lock_controls.cpp): each rewrites LockPort.ini while the port manager
  // is stopped and starts it again; with a port running it asks first, and it never waits on the
  // window's thread.
  void SelectDeviceCount(int index);
  void SelectLockType(int index);
  void ResetLocks();
  // Imports the hub positions of a bin.ini file; the LoadMP_bin button asks for the file first.
  void LoadMpBin(const std::string& path);
  bool LockRestartPending() const { return lockRestartPending_; }
  void SelectLanguage(uint16_t language);
  void SetFactoryDriver(bool on);
  // Saves the settings and stops the port manager, handling the workers' reports meanwhile.
  // Closing the window (closing true): a failed save is shown in the window unless the end came
  // from a signal, and workers that have not stopped after kShutdownWaitMs are left behind,
  // WorkersAbandoned() then telling the program to end at once. Otherwise the call returns once
  // every worker is gone, whatever that takes (the objects they use may be destroyed next).
  void Shutdown(bool closing = false);
  bool WorkersAbandoned() const { return workersAbandoned_; }
  // The end asked for by a signal: nobody is there to answer a message box.
  void Terminate();
  static constexpr int kShutdownWaitMs = 3000;
  // Port commands: 0 run the test items, 1 stop, 2 refresh; port -1 or each port for all.
  void StartAll();
  void StopAll();
  void RefreshAll();
  void CommandPort(int port, uint32_t command);
  // The double click: asks the port engine for the row's log, shown in the log window.
  void RequestPortLog(int row);
  // The image dialog over the ports with a drive, then the create-image command. run, when
  // given, stands in for the dialog's exec. True when the command was queued.
  bool CreateImageFlow(const std::function<bool(class CImageDialog&)>& run = nullptr);
  // Login, settings dialog, save and apply. True when the settings changed.
  bool RunSettingFlow();
  void ApplySettingsToUI();
  void SetTestItemsCaption();
  // The title names the settings file whose content runs: the linked .cfg only once it was read
  // or written whole, else Default.cfg.
  void UpdateTitle();
  // The port list takes the font of the settings record.
  void ApplyListFont();
  QListWidget* TestItemList() const { return testItems_; }
  QLabel* TestItemsCaptionLabel() const { return testItemsCaption_; }
  class LogWindow* Log() const { return logWindow_; }
  // The context menu of a row: null when the row holds no drive.
  class QMenu* MakePortMenu(int row);

  const SettingsRecord& Settings() const { return *settings_; }
  // Port results of automatic starts and runs, for the machine link.
  const std::map<int, std::string>& ResultCodes() const { return resultCodes_; }
  // The machine link behind the auto-control combo.
  AutoControl* Machine() const { return machine_.get(); }

 protected:
  void closeEvent(class QCloseEvent* event) override;

 private:
  LRESULT OnMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, const Payload& payload);
  void OnPortStatus(int port, const PortStatusRecord& record);
  LRESULT OnQueryCapacity(const PortStatusRecord& record);
  bool IsPortIdle(int row) const;
  static constexpr std::size_t kDrainSlice = 64;
  void ScheduleDrain();
  void Drain();
  void BuildPanel();
  void Relabel();
  void ReadLockPortIni();
  void ConnectLockControls();
  void ChooseMpBin();
  enum class LockChange { kDone, kFailed, kCancelled };
  using LockWrite = std::function<bool(std::string* error)>;
  using LockDone = std::function<void(LockChange, const std::string& error)>;
  void RestartWithLockChange(LockWrite write, LockDone done);
  void FinishLockRestart(const LockWrite& write, const LockDone& done);
  std::vector<int> RunningPorts() const;
  void SetLockControlsEnabled(bool on);
  void ShowLockMessage(const QString& text, bool warning);
  void ShowLog(const std::u16string& text);
  void ConnectCommands();
  bool AnyPortBusy() const;
  void RequestExit();

  StationOptions options_;
  std::unique_ptr<SettingsRecord> settings_ = std::make_unique<SettingsRecord>();
  HWND hwnd_ = nullptr;
  PortRows rows_;
  PortListModel* model_ = nullptr;
  PortListView* list_ = nullptr;
  std::unique_ptr<CPortManager> portManager_;
  std::shared_ptr<WorkerServices> services_;
  std::atomic<bool> drainScheduled_{false};
  bool shutDown_ = false;
  int deviceCountIndex_ = 0;
  int lockTypeIndex_ = 1;
  uint16_t language_ = 1033;
  std::map<int, std::string> resultCodes_;
  DeviceChangeHandler deviceChanges_;
  std::unique_ptr<DeviceEventForwarder> forwarder_;
  std::unique_ptr<AutoControl> machine_;

  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* setting_ = nullptr;
  QPushButton* createImage_ = nullptr;
  QPushButton* reset_ = nullptr;
  QPushButton* loadMpBin_ = nullptr;
  QPushButton* exit_ = nullptr;
  QCheckBox* autoStart_ = nullptr;
  QCheckBox* autoRefresh_ = nullptr;
  QCheckBox* factoryDriver_ = nullptr;
  QComboBox* lockType_ = nullptr;
  QComboBox* deviceCount_ = nullptr;
  QComboBox* languageCombo_ = nullptr;
  QComboBox* autoControl_ = nullptr;
  QLabel* lockTypeLabel_ = nullptr;
  QLabel* deviceCountLabel_ = nullptr;
  QLabel* languageLabel_ = nullptr;
  QLabel* autoControlLabel_ = nullptr;
  QLabel* testItemsCaption_ = nullptr;
  QListWidget* testItems_ = nullptr;
  class HelpText* helpText_ = nullptr;
  QLabel* linkState_ = nullptr;
  QLabel* version_ = nullptr;
  class LogWindow* logWindow_ = nullptr;
  class QTimer* timerPump_ = nullptr;
  bool closeConfirmed_ = false;
  bool lockRestartPending_ = false;
  bool resetBusy_ = false;
  std::string titleName_ = "Default.cfg";
  bool workersAbandoned_ = false;
  bool unattended_ = false;
  QMessageBox* saveFailBox_ = nullptr;
  void ShowSettingsSetAside(const SettingsLoadResult& loaded);
  void ShowLinkedSettingsProblem();
};

}  // namespace kestrum
