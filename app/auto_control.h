// The window's side of the machine link: the auto-control combo (Manual, Com, TCP/IP), the
// link-state text, and the hand-over of frames, port reports and time-outs to the protocol
// (link/machine_protocol.h), which holds all of the logic. Runs on the GUI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "link/machine_protocol.h"
#include "platform/msg.h"
#include "settings/record.h"
#include "worker/port_status.h"

class QComboBox;
class QLabel;
class QMessageBox;
class QWidget;

namespace kestrum {

class CPortManager;
class ThreadLinkOpener;

// The link settings of the record as the protocol takes them.
MachineLinkSettings LinkSettingsFromRecord(const MachineLinkBlock& block);

class AutoControl : public QObject {
  Q_OBJECT
 public:
  struct Widgets {
    QComboBox* combo = nullptr;      // 1160
    QLabel* linkState = nullptr;     // 1161
    QWidget* autoStart = nullptr;    // 1001, shown in Manual only
  };
  // window: the main window's message window, which frames and opening results reach.
  AutoControl(HWND window, Widgets widgets, SettingsRecord& settings,
              std::function<CPortManager*()> portManager, QObject* parent = nullptr);
  ~AutoControl() override;

  // The combo changed (also run once at start-up): opens or closes the link.
  void OnSelchangeAutoControl();
  // Chooses a mode as the operator would.
  void SelectMode(int index);
  // The machine-link messages and the port results; true when the message was one of them.
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, const Payload& payload, LRESULT* result);
  // Every row report, after the rows took it.
  void OnPortStatus(int port, const PortStatusRecord& record);
  // The link-state text in the current language.
  void Relabel();
  // Closes the link; frames are no longer taken.
  void Shutdown();

  MachineProtocol& Protocol() { return *protocol_; }
  QString LinkStateText() const;

 private:
  void ShowState(LinkState state);
  void ShowScriptError(const std::string& text);
  // Why an opening failed, in the window's language.
  void ShowFailure(const LinkReason& why);
  // The one box of the link's errors and failures; script errors are counted in it.
  void ShowInBox(const std::string& text, bool scriptError);

  class Ports;
  HWND window_;
  Widgets w_;
  SettingsRecord& settings_;
  std::unique_ptr<Ports> ports_;
  std::unique_ptr<ThreadLinkOpener> opener_;
  std::unique_ptr<MachineProtocol> protocol_;
  QTimer tick_;
  QPointer<QMessageBox> errorBox_;
  int errorCount_ = 0;
  bool shutDown_ = false;
};

}  // namespace kestrum
