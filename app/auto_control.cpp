/*
 * Connects the auto-control widgets, the window's messages and the port reports to a
 * MachineProtocol. Mode choices, timer ticks, link messages and row reports go in; hooks bring
 * back states, log lines and failures, shown in the label, its tooltip and a single message box.
 * The port adapter and link opener are built before the protocol, which is given both by
 * reference, and the protocol is destroyed before them. Once Shutdown has set shutDown_, mode
 * changes, frames and opening results no longer reach the protocol, while close notices and port
 * results still do.
 */
#include "app/auto_control.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <cstdio>
#include <vector>

#include "app/main_window.h"
#include "link/link.h"
#include "link/link_opener.h"
#include "link/link_reason.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "ports/port_manager.h"

namespace kestrum {
namespace {

constexpr int kTickMs = 200;
constexpr uint32_t kStrConnectFailBecause = 1161000;  // {1} why
constexpr uint32_t kStrScriptErrors = 1161090;        // {1} how many

QString Res(uint32_t id) { return QString::fromStdString(LoadResString(id)); }

// A text of the string tables in the thread's language, its {1}, {2}, ... filled in.
std::string Filled(uint32_t id, std::vector<std::string> args) {
  // LinkReason already pairs a string id with its arguments, so a temporary one does the filling.
  return LinkReason{id, std::move(args)}.Text(GetThreadUiLanguage());
}

}  // namespace

// The three texts sit in fixed arrays, so each read is bounded by its array's own length. Numbers
// pass through as stored; for fromScript any nonzero value means true.
MachineLinkSettings LinkSettingsFromRecord(const MachineLinkBlock& b) {
  MachineLinkSettings s;
  s.comPortName = ReadFixedTextUtf8(b.comPortName, std::size(b.comPortName));
  s.baudRate = b.baudRate;
  s.parity = b.parity;
  s.dataBits = b.dataBits;
  s.stopBits = b.stopBits;
  s.serverIp = ReadFixedTextUtf8(b.serverIp, std::size(b.serverIp));
  s.tcpPort = b.tcpPort;
  s.fromScript = b.fromScript != 0;
  s.initTimeoutSec = b.initTimeoutSec;
  s.scriptFile = ReadFixedTextUtf8(b.scriptFile, std::size(b.scriptFile));
  return s;
}

// The port manager as the protocol sees it; absent while the window runs without one.
class AutoControl::Ports final : public PortControl {
 public:
  // Keeps the getter, not a manager: each call asks again, so a port manager that appears or goes
  // away later is noticed at the next call.
  explicit Ports(std::function<CPortManager*()> pm) : pm_(std::move(pm)) {}
  bool HasPortManager() const override { return Engine() != nullptr; }
  // Without a port manager every port the machine names fails to start rather than count as
  // past the station's ports.
  int PortCount() const override {
    auto e = Engine();
    return e ? e->SlotCount() : kMaxCyclePorts;
  }
  int RunCommand(uint32_t command, int port) override {
    // The shared pointer held here keeps the engine alive for the whole call, even if the manager
    // lets go of it meanwhile. -1 is the answer without an engine.
    auto e = Engine();
    return e ? e->RunCommand(nullptr, command, port) : -1;
  }

 private:
  std::shared_ptr<CPortEngine> Engine() const {
    // An empty std::function throws when called, so it is tested first.
    CPortManager* pm = pm_ ? pm_() : nullptr;
    return pm ? pm->Engine() : nullptr;
  }
  std::function<CPortManager*()> pm_;
};

AutoControl::AutoControl(HWND window, Widgets widgets, SettingsRecord& settings,
                         std::function<CPortManager*()> portManager, QObject* parent)
    : QObject(parent),
      window_(window),
      w_(widgets),
      settings_(settings),
      ports_(std::make_unique<Ports>(std::move(portManager))),
      opener_(std::make_unique<ThreadLinkOpener>(window)) {
  // The hooks capture this, which holds because the protocol is owned here and destroyed in the
  // destructor before the members they use.
  MachineProtocol::Hooks hooks;
  hooks.onState = [this](LinkState s) { ShowState(s); };
  hooks.onLog = [this](const std::string& line) {
    std::fprintf(stderr, "kestrum: machine link: %s\n", line.c_str());
    if (w_.linkState) w_.linkState->setToolTip(QString::fromStdString(line));
  };
  hooks.onFailure = [this](const LinkReason& why) { ShowFailure(why); };
  protocol_ = std::make_unique<MachineProtocol>(*ports_, *opener_, GetAppFolder() + "script/",
                                                std::move(hooks));
  SetLuaErrorSink([this](const std::string& text) { ShowScriptError(text); });
  // activated fires for the operator's choice, not for setCurrentIndex. Its index is ignored,
  // since the handler reads the combo itself.
  if (w_.combo)
    connect(w_.combo, &QComboBox::activated, this, [this](int) { OnSelchangeAutoControl(); });
  tick_.setInterval(kTickMs);
  connect(&tick_, &QTimer::timeout, this, [this] { protocol_->Tick(); });
  tick_.start();
}

// The order matters: the link is closed while the protocol still exists, the error sink lets go of
// this, and the protocol goes before the opener it refers to.
AutoControl::~AutoControl() {
  Shutdown();
  SetLuaErrorSink(nullptr);
  protocol_.reset();
  opener_.reset();  // waits for an opening still under way
  // The QPointer is already null if the owner window deleted the box, so it is not deleted twice.
  if (errorBox_) delete errorBox_.data();
}

void AutoControl::SelectMode(int index) {
  // Setting the index from code does not emit activated, so the handler is called by hand and runs
  // once.
  if (w_.combo) w_.combo->setCurrentIndex(index);
  OnSelchangeAutoControl();
}

void AutoControl::OnSelchangeAutoControl() {
  if (shutDown_) return;
  int index = w_.combo ? w_.combo->currentIndex() : 0;
  // An index outside the known modes, such as the -1 of a combo with nothing selected, counts as
  // Manual.
  if (index < kAutoManual || index > kAutoTcp) index = kAutoManual;
  settings_.autoControlMode = static_cast<uint32_t>(index);
  protocol_->SelectMode(index, LinkSettingsFromRecord(settings_.link));
  // The label is refreshed from the protocol's present state even if the choice led to no onState
  // call.
  ShowState(protocol_->State());
}

QString AutoControl::LinkStateText() const {
  switch (protocol_->State()) {
    case LinkState::kManual:
      return {};
    case LinkState::kOpening:
      return "...";
    case LinkState::kConnected:
      return Res(5001);
    case LinkState::kFailed:
      return Res(5002);
    case LinkState::kLost:
      return Res(5003);
  }
  return {};
}

// The start widget and the link label take turns: Manual shows the first, the other states show
// the second. Either pointer may be null.
void AutoControl::ShowState(LinkState state) {
  if (w_.autoStart) w_.autoStart->setVisible(state == LinkState::kManual);
  if (!w_.linkState) return;
  w_.linkState->setVisible(state != LinkState::kManual);
  // Opening, failed and lost share the red background, so the text has to tell them apart.
  const char* back = state == LinkState::kConnected ? "#00ff00" : "#ff0000";
  w_.linkState->setStyleSheet(QString("QLabel { color: black; background-color: %1; }").arg(back));
  w_.linkState->setText(LinkStateText());
}

void AutoControl::Relabel() { ShowState(protocol_->State()); }

void AutoControl::ShowScriptError(const std::string& text) {
  std::fprintf(stderr, "kestrum: script error: %s\n", text.c_str());
  ShowInBox(text, true);
}

void AutoControl::ShowFailure(const LinkReason& why) {
  // The operator reads it in the window, in its language: a station started from the desktop has
  // no standard error to look at.
  const std::string text = Filled(kStrConnectFailBecause, {why.Text(GetThreadUiLanguage())});
  if (w_.linkState) w_.linkState->setToolTip(QString::fromStdString(text));
  ShowInBox(text, false);
}

void AutoControl::ShowInBox(const std::string& text, bool scriptError) {
  // One box that is not modal: the station goes on, and a noisy script does not stack boxes.
  if (!errorBox_) {
    // Owned by the window: closing the window ends the program whatever boxes are open.
    QWidget* owner = w_.linkState ? w_.linkState->window() : w_.combo ? w_.combo->window() : nullptr;
    // The box is made once and reused; dismissing it just hides it, so the count runs on. If its
    // owner deletes it the QPointer turns null, and the next text makes a new box with the count
    // back at 0.
    errorBox_ = new QMessageBox(QMessageBox::Critical, "Kestrum", QString(), QMessageBox::Ok, owner);
    errorBox_->setModal(false);
    errorCount_ = 0;
  }
  if (scriptError) ++errorCount_;
  QString shown = QString::fromStdString(text);
  // The first script error shows its text alone; the second adds a line with {1} = 2. A link
  // failure replaces the text without touching the count.
  if (scriptError && errorCount_ > 1)
    shown += "\n\n" + QString::fromStdString(Filled(kStrScriptErrors, {std::to_string(errorCount_)}));
  errorBox_->setText(shown);
  errorBox_->show();
}

// Returns true for a message of this class even when its payload is missing or the link is shut
// down; the result is then 0. The message alone decides the payload's type, a std::string for
// WM_LINK_TEXT and a byte vector for WM_LINK_DATA, so whoever posts it must match these casts.
bool AutoControl::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, const Payload& payload,
                            LRESULT* result) {
  LRESULT r = 0;
  switch (message) {
    case WM_LINK_TEXT:
      if (payload && !shutDown_)
        r = protocol_->OnLinkText(WideToAnsi(*static_cast<const std::string*>(payload.get())));
      break;
    case WM_LINK_DATA:
      if (payload && !shutDown_) {
        const auto& bytes = *static_cast<const std::vector<uint8_t>*>(payload.get());
        r = protocol_->OnLinkData(bytes);
      }
      break;
    case WM_LINK_CLOSED:
      // Going through the signed pointer-sized type keeps the sign of a negative value carried in
      // wParam.
      protocol_->OnLinkClosed(static_cast<int>(static_cast<intptr_t>(wParam)));
      break;
    case WM_LINK_OPENED:
      if (!shutDown_) DeliverLinkOpened(*protocol_, wParam, payload);
      break;
    case WM_PORT_RESULT:
      r = protocol_->OnPortResult(static_cast<int>(wParam), static_cast<int>(lParam));
      break;
    case WM_PORT_TIMEOUT:
      r = protocol_->OnPortTimeout(static_cast<int>(wParam));
      break;
    default:
      return false;
  }
  if (result) *result = r;
  return true;
}

void AutoControl::OnPortStatus(int port, const PortStatusRecord& record) {
  // Every row report comes through here, so the first character is checked before the text is
  // converted.
  if (record.command[0] != u'!') return;
  const std::string word = ReadFixedTextUtf8(record.command, std::size(record.command));
  if (EqualsNoCase(word, "!startTime")) {
    protocol_->OnPortStarted(port);
  } else if (word == "!success" || word == "!fail") {
    protocol_->SetPortResultCode(port, word == "!success",
                                 ReadFixedTextUtf8(record.statusText, std::size(record.statusText)));
  } else if (word == "!refresh") {
    protocol_->OnDriveReady(port);
  }
}

// The flag is set first, so whatever arrives during the closing is already turned away, and the
// timer stops before Close so that no tick follows it. A second call returns at once, which lets
// the destructor follow an explicit Shutdown.
void AutoControl::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  tick_.stop();
  protocol_->Close();
  protocol_->EndScript();  // closes while the workers stop
}

}  // namespace kestrum
