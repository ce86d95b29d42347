#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/auto_control.h"
#include "app/dialogs/dialog_model.h"
#include "app/help_text.h"
#include "app/qt_texts.h"
#include "app/station_services.h"
#include "app/usb_flags.h"
#include "ports/port_manager.h"
#include "platform/app_env.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "sim/bus.h"

namespace kestrum {
namespace {

QString Res(uint32_t id) { return QString::fromStdString(LoadResString(id)); }

// While a drop-down or a menu is open, Escape is its own: accepting the shortcut override keeps
// the window's Escape (which closes the station) from taking the key first.
class PopupTakesEscape : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ShortcutOverride && QApplication::activePopupWidget() &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      event->accept();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

// The linked settings file that cannot be read, said once with its path and why, in language.
std::string LinkedSettingsText(const LinkedSettingsProblem& problem, uint16_t language) {
  std::string why;
  if (!problem.absolute) {
    why = LoadResString(32901, language);
  } else if (problem.error == ENOENT) {
    why = LoadResString(32902, language);
  } else if (problem.error == EINVAL) {
    why = LoadResString(32903, language);
  } else if (problem.error == EACCES || problem.error == EPERM) {
    why = LoadResString(32904, language);
  } else if (problem.error != 0) {
    why = std::strerror(problem.error);
  } else {
    why = SubstituteArgs(LoadResString(32905, language), {std::to_string(problem.size)});
  }
  return SubstituteArgs(LoadResString(32900, language), {problem.path, why});
}

uint32_t TickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}


}  // namespace

MainWindow::MainWindow(StationOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), deviceChanges_(options_.libusbLister) {
  timerPump_ = new QTimer(this);
  timerPump_->setInterval(100);
  connect(timerPump_, &QTimer::timeout, this, [this] { ScheduleDrain(); });
  hwnd_ = CreateMessageWindow([this](HWND h, UINT m, WPARAM w, LPARAM l, const Payload& p) {
    return OnMessage(h, m, w, l, p);
  });
  // Reports from other threads wake the Qt loop, which drains them here on the GUI thread.
  SetQueueNotifier([this] { ScheduleDrain(); });

  language_ = options_.languageOverride ? static_cast<uint16_t>(options_.languageOverride)
                                        : UserDefaultUiLanguage();
  SetThreadUiLanguage(language_);
  language_ = GetThreadUiLanguage();
  // Message boxes, choosers and Qt's other texts take the window's language too.
  UseQtTexts(language_);

  ReadLockPortIni();
  rows_.Init(deviceCountIndex_);
  model_ = new PortListModel(&rows_, this);
  list_ = new PortListView(&rows_, [this](int row) {
    return SendMessage(hwnd_, WM_QUERY_PORT_IDLE, static_cast<WPARAM>(row)) != 0;
  }, this);
  list_->setModel(model_);
  connect(list_, &PortListView::rowDoubleClicked, this, [this](int row) {
    SendMessage(hwnd_, WM_LIST_ITEM_NOTIFY, static_cast<WPARAM>(row));
  });
  BuildPanel();
  ConnectCommands();
  ConnectLockControls();
  Relabel();
  SettingsLoadResult loaded = LoadSettings(*settings_);
  if (!loaded.error.empty()) std::fprintf(stderr, "kestrum: settings: %s\n", loaded.error.c_str());
  if (!loaded.backupPath.empty())
    std::fprintf(stderr, "kestrum: the damaged settings file was kept as %s\n", loaded.backupPath.c_str());
  titleName_ = loaded.titleName;
  if (!loaded.damaged.empty()) ShowSettingsSetAside(loaded);
  ShowLinkedSettingsProblem();
  autoControl_->setCurrentIndex(settings_->autoControlMode <= 2 ? static_cast<int>(settings_->autoControlMode) : 0);
  UpdateTitle();
  ApplySettingsToUI();
  ApplyListFont();
  SetTestItemsCaption();
  ApplyUsbFlags(*settings_);
  if (options_.deviceEvents) forwarder_ = std::make_unique<DeviceEventForwarder>(*options_.deviceEvents, hwnd_);

  if (options_.makeServices) {
    if (auto services = options_.makeServices()) {
      services_ = std::shared_ptr<WorkerServices>(std::move(services));
      portManager_ = CPortManager::Create(hwnd_, factoryDriver_->isChecked() ? 1 : 0, *services_);
    }
  }
  if (portManager_) {
    if (auto engine = portManager_->Engine()) {
      engine->ApplySettings();
      engine->SetPortCount(PortCountForIndex(deviceCountIndex_));
      engine->SetLangId(language_);
    }
    if (options_.onPortManager) options_.onPortManager(portManager_.get());
  }
  machine_ = std::make_unique<AutoControl>(hwnd_, AutoControl::Widgets{autoControl_, linkState_, autoStart_},
                                           *settings_, [this] { return portManager_.get(); });
  machine_->OnSelchangeAutoControl();
}

MainWindow::~MainWindow() {
  Shutdown();
  SetQueueNotifier(nullptr);
  DestroyWindow(hwnd_);
}

void MainWindow::BuildPanel() {
  auto* panel = new QWidget(this);
  panel->setFixedWidth(230);
  auto* v = new QVBoxLayout(panel);
  v->setContentsMargins(6, 6, 6, 6);

  auto combo = [&](QLabel*& label, QComboBox*& box) {
    label = new QLabel(panel);
    box = new QComboBox(panel);
    v->addWidget(label);
    v->addWidget(box);
  };
  combo(languageLabel_, languageCombo_);
  languageLabel_->setText(QString::fromUtf8("Language/语言:"));
  languageCombo_->addItem("English", 0x409);
  languageCombo_->addItem(QString::fromUtf8("中文简体"), 0x804);
  languageCombo_->setCurrentIndex(language_ == kLangChinese ? 1 : 0);
  connect(languageCombo_, &QComboBox::activated, this, [this](int i) {
    SelectLanguage(static_cast<uint16_t>(languageCombo_->itemData(i).toInt()));
  });

  combo(deviceCountLabel_, deviceCount_);
  deviceCount_->addItems({"16", "32", "48"});
  deviceCount_->setCurrentIndex(deviceCountIndex_);
  connect(deviceCount_, &QComboBox::activated, this, [this](int i) { SelectDeviceCount(i); });

  combo(lockTypeLabel_, lockType_);
  combo(autoControlLabel_, autoControl_);
  // Labels carry the mnemonic of their combo, as the captions with "&" intend.
  deviceCountLabel_->setBuddy(deviceCount_);
  lockTypeLabel_->setBuddy(lockType_);
  languageLabel_->setBuddy(languageCombo_);
  autoControlLabel_->setBuddy(autoControl_);

  autoStart_ = new QCheckBox(panel);
  autoRefresh_ = new QCheckBox(panel);
  factoryDriver_ = new QCheckBox(panel);
  for (auto* c : {autoStart_, autoRefresh_, factoryDriver_}) v->addWidget(c);

  testItemsCaption_ = new QLabel(panel);
  testItems_ = new QListWidget(panel);
  testItems_->setMinimumHeight(120);
  v->addWidget(testItemsCaption_);
  v->addWidget(testItems_, 1);

  helpText_ = new HelpText(panel);
  helpText_->setMinimumHeight(96);
  QFont small = helpText_->font();
  small.setPointSize(8);
  helpText_->setFont(small);
  v->addWidget(helpText_);

  linkState_ = new QLabel(panel);
  linkState_->setFrameShape(QFrame::Box);
  linkState_->setAlignment(Qt::AlignCenter);
  linkState_->setMinimumHeight(28);
  v->addWidget(linkState_);

  auto* grid = new QGridLayout();
  start_ = new QPushButton(panel);
  stop_ = new QPushButton(panel);
  refresh_ = new QPushButton(panel);
  setting_ = new QPushButton(panel);
  createImage_ = new QPushButton(panel);
  reset_ = new QPushButton(panel);
  loadMpBin_ = new QPushButton(panel);
  exit_ = new QPushButton(panel);
  QPushButton* buttons[] = {start_, stop_, refresh_, setting_, createImage_, reset_, loadMpBin_, exit_};
  for (int i = 0; i < 8; ++i) {
    buttons[i]->setMinimumHeight(34);
    grid->addWidget(buttons[i], i / 2, i % 2);
  }
  // No default button: Enter never starts a run on every port.
  for (auto* b : buttons) b->setAutoDefault(false);
  loadMpBin_->setVisible(lockTypeIndex_ == 2);
  connect(exit_, &QPushButton::clicked, this, [this] { RequestExit(); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] { RequestExit(); });
  qApp->installEventFilter(new PopupTakesEscape(this));
  connect(factoryDriver_, &QCheckBox::clicked, this, [this](bool on) { SetFactoryDriver(on); });
  v->addLayout(grid);

  version_ = new QLabel("Ver: 1.0.3.36", panel);
  v->addWidget(version_);

  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(8, 8, 8, 8);
  h->addWidget(list_, 1);
  h->addWidget(panel);
}

void MainWindow::Relabel() {
  start_->setText(Res(1));
  exit_->setText(Res(2));
  stop_->setText(Res(3));
  autoStart_->setText(Res(1001));
  refresh_->setText(Res(1002));
  setting_->setText(Res(1005));
  createImage_->setText(Res(1006));
  reset_->setText(Res(1009));
  loadMpBin_->setText(Res(1010));
  lockTypeLabel_->setText(Res(1044));
  factoryDriver_->setText(Res(1076));
  deviceCountLabel_->setText(Res(1077));
  // The controller help text follows the language too.
  helpText_->setText(Res(1045));
  // Controls without a string of their own keep the template texts of each language.
  autoRefresh_->setText(language_ == kLangChinese ? QString::fromUtf8("自动刷新") : "Auto refresh");
  autoControlLabel_->setText(language_ == kLangChinese ? QString::fromUtf8("自动控制：") : "Auto control:");
  SetTestItemsCaption();
  lockType_->clear();
  for (uint32_t id = 2050; id <= 2054; ++id) lockType_->addItem(Res(id));
  lockType_->setCurrentIndex(lockTypeIndex_);
  int control = autoControl_->currentIndex();
  autoControl_->clear();
  for (uint32_t id = 20001; id <= 20003; ++id) autoControl_->addItem(Res(id));
  autoControl_->setCurrentIndex(control < 0 ? 0 : control);
  model_->HeadersChanged();
  ApplySettingsToUI();
  if (machine_) machine_->Relabel();
}

void MainWindow::SelectLanguage(uint16_t language) {
  SetThreadUiLanguage(language);
  language_ = GetThreadUiLanguage();
  UseQtTexts(language_);
  languageCombo_->setCurrentIndex(language_ == kLangChinese ? 1 : 0);
  if (portManager_ && portManager_->Engine()) portManager_->Engine()->SetLangId(language_);
  Relabel();
}

void MainWindow::SetFactoryDriver(bool on) {
  factoryDriver_->setChecked(on);
  deviceChanges_.OnFactoryDriver(on, portManager_.get());
}

LRESULT MainWindow::OnMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, const Payload& payload) {
  if (LRESULT r = 0; machine_ && machine_->OnMessage(message, wParam, lParam, payload, &r)) return r;
  switch (message) {
    case WM_PORT_STATUS:
      if (payload) OnPortStatus(static_cast<int>(static_cast<intptr_t>(wParam)),
                                *static_cast<const PortStatusRecord*>(payload.get()));
      return 0;
    case WM_QUERY_CAPACITY:
      return payload ? OnQueryCapacity(*static_cast<const PortStatusRecord*>(payload.get())) : 0;
    case WM_PM_LOG:
      // The port manager's diary: no action in the window; kept on standard error for the operator's log.
      // A notice (a drive refused or lent a row) is written whatever the diary setting.
      if (payload && (wParam == kPmLogNotice || std::getenv("KESTRUM_PM_LOG")))
        std::fprintf(stderr, "pm: %s\n", static_cast<const std::string*>(payload.get())->c_str());
      return 0;
    case WM_LIST_ITEM_NOTIFY:
      RequestPortLog(static_cast<int>(wParam));
      return 0;
    case WM_SHOW_LOG:
      if (payload) ShowLog(*static_cast<const std::u16string*>(payload.get()));
      return 0;
    case WM_QUERY_PORT_IDLE:
      return IsPortIdle(static_cast<int>(wParam)) ? 1 : 0;
    case WM_DEVICECHANGE:
      if (payload)
        deviceChanges_.OnDeviceChange(wParam, *static_cast<const device::DeviceEvent*>(payload.get()),
                                      portManager_.get(), factoryDriver_->isChecked());
      return 1;
    case WM_TIMER:
      if (wParam == kElapsedTimerId) rows_.OnTimer(TickCount());
      return 0;
    default:
      return 0;
  }
}

void MainWindow::OnPortStatus(int port, const PortStatusRecord& record) {
  StatusEffects fx = rows_.Apply(port, record, TickCount());
  if (fx.startTimer) {
    SetTimer(hwnd_, kElapsedTimerId, 1000);
    // The message layer's timers fire when its queue is read; the Qt loop reads it only when a
    // post wakes it, so a quiet second would leave the elapsed time behind. Read it on time.
    timerPump_->start();
  }
  if (fx.stopTimer) {
    KillTimer(hwnd_, kElapsedTimerId);
    timerPump_->stop();
  }
  if (fx.enableReset) reset_->setEnabled(true);
  if (fx.resultCode) resultCodes_[port] = *fx.resultCode;
  if (fx.snListPosition) {
    settings_->snListRow = static_cast<uint32_t>(fx.snListPosition->first);
    settings_->snListTextOffset = static_cast<uint32_t>(fx.snListPosition->second);
  }
  model_->RowsChanged(fx);
  if (machine_) machine_->OnPortStatus(port, record);
}

LRESULT MainWindow::OnQueryCapacity(const PortStatusRecord& record) {
  if (ReadFixedTextUtf8(record.command, 260) != "!GetCap") return 0;
  if (!portManager_ || !portManager_->Engine()) return -1;
  return static_cast<LRESULT>(portManager_->Engine()->QueryCapacity());
}

bool MainWindow::IsPortIdle(int row) const {
  if (!portManager_ || !portManager_->Engine()) return true;
  return portManager_->Engine()->SlotMap().GetObject(row) == nullptr;
}

void MainWindow::ScheduleDrain() {
  if (drainScheduled_.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] { Drain(); }, Qt::QueuedConnection);
}

void MainWindow::Drain() {
  drainScheduled_ = false;
  // A bounded slice, then back to Qt: input and paint events get their turn between slices
  // while 48 workers keep reporting.
  if (DrainQueue(nullptr, kDrainSlice)) ScheduleDrain();
}

void MainWindow::ShowSettingsSetAside(const SettingsLoadResult& loaded) {
  // Told before the first run: the station would otherwise test on settings nobody chose, with
  // an administrator password anybody knows.
  QString text = QString("The settings file Default.cfg could not be used:\n%1\n\n")
                     .arg(QString::fromStdString(loaded.damaged));
  if (!loaded.backupPath.empty()) {
    text += QString("It was kept as %1. ").arg(QString::fromStdString(loaded.backupPath));
  } else {
    text += QString("It could not be kept aside (%1); it stays where it is. ")
                .arg(QString::fromStdString(loaded.error));
  }
  text += "The station now runs on fresh settings: no test items, and an empty administrator "
          "password. Set the settings (or load a saved .cfg file) before the first run.";
  auto* box = new QMessageBox(QMessageBox::Warning, "Kestrum", text, QMessageBox::Ok, this);
  box->setObjectName("settingsSetAside");
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Opened once the event loop runs, over the window that is shown by then.
  QMetaObject::invokeMethod(box, [box] { box->open(); }, Qt::QueuedConnection);
}

void MainWindow::ShowLinkedSettingsProblem() {
  const LinkedSettingsProblem problem = FindLinkedSettingsProblem();
  if (problem.path.empty()) return;
  std::fprintf(stderr, "kestrum: %s\n", LinkedSettingsText(problem, kLangEnglish).c_str());
  auto* box = new QMessageBox(QMessageBox::Warning, "Kestrum",
                              QString::fromStdString(LinkedSettingsText(problem, language_)), QMessageBox::Ok, this);
  box->setObjectName("linkedSettingsUnreadable");
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Opened once the event loop runs, over the window that is shown by then.
  QMetaObject::invokeMethod(box, [box] { box->open(); }, Qt::QueuedConnection);
}

void MainWindow::Shutdown(bool closing) {
  if (shutDown_) return;
  shutDown_ = true;
  if (machine_) machine_->Shutdown();  // no frame starts a port while they stop
  // The settings are saved before the workers are stopped.
  std::string error;
  if (const int saved = SaveSettings(*settings_, SerialMerge::kKeepWorkers, &error); saved != 0) {
    // A master that is gone stays gone: the operator learns why, in the window's language.
    const std::string text = SaveResultText(saved, error, FieldTextUtf8(settings_->linkedCfgPath));
    std::fprintf(stderr, "kestrum: %s\n", text.c_str());
    if (closing && !unattended_) {
      QMessageBox box(QMessageBox::Critical, "Kestrum", QString::fromStdString(text), QMessageBox::Ok, this);
      box.setObjectName("saveDataFail");
      saveFailBox_ = &box;
      box.exec();
      saveFailBox_ = nullptr;
    }
  }
  forwarder_.reset();  // no new arrivals while the workers stop
  if (options_.beforeShutdown) options_.beforeShutdown();
  if (!portManager_) return;
  // The workers are stopped on a thread of their own while this thread keeps applying their
  // reports, so none stays blocked on a window that no longer listens. Closing caps the wait: a
  // worker inside a long command must not keep the station from ending.
  auto done = std::make_shared<std::atomic<bool>>(false);
  CPortManager* pm = portManager_.get();
  std::thread stopper([pm, done] {
    pm->Stop(1);
    *done = true;
  });
  QElapsedTimer waited;
  waited.start();
  while (!*done && (!closing || waited.elapsed() < kShutdownWaitMs)) {
    DrainQueue();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!*done) {
    // The stopper, the port manager and the services stay as they are for the workers still
    // inside them; the program ends without destroying them.
    std::fprintf(stderr, "kestrum: the workers did not stop within %d ms; the station ends without them\n",
                 kShutdownWaitMs);
    stopper.detach();
    (void)portManager_.release();
    new std::shared_ptr<WorkerServices>(services_);
    workersAbandoned_ = true;
    return;
  }
  stopper.join();
  portManager_.reset();
  DrainQueue();
}

void MainWindow::Terminate() {
  unattended_ = true;
  if (saveFailBox_) saveFailBox_->reject();
  close();
}

void MainWindow::RequestExit() {
  // Closing stops every run: ask first while a port is busy, with No as the answer that Return
  // and Escape give.
  if (AnyPortBusy()) {
    QMessageBox box(QMessageBox::Question, "Kestrum", Res(kStrExitWhileBusy), QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setObjectName("exitWhileBusy");
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
  }
  close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  Shutdown(true);
  event->accept();
}

void UseSimulatedBus(StationOptions& options, sim::SimBus& bus) {
  options.makeServices = [&bus] { return MakeSimStationServices(bus); };
  options.deviceEvents = &bus.Events();
  options.libusbLister = [&bus] { return bus.Lister().List(); };
}

}  // namespace kestrum
