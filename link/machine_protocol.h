// The machine-link script protocol: the auto-control mode (Manual, Com, TCP/IP), the script that
// decides how the handling machine's frames are answered, and the machine cycle.
//
// An accepted frame starts a cycle: one answer code per port of the frame, pending (0xFF) until
// the port's run ends; when no port is pending the script is asked for the answer, which goes back
// to the machine, and the cycle ends. Codes:
//   the worker's code  the run ended ("!success"/"!fail" with "0x%02X"), only for a run that
//                      started after the cycle asked for it
//   0x91 a run that failed with code 0x00     0x92 a code text that is not a byte in hex
//   0x93 a worker code of 0xFF                0x96 the start failed (no port side, start refused)
//   0x94 port time-out (also every port still pending when the cycle's time runs out)
//   0x95 no drive arrived in time             0x97 not to be tested, or past the station's ports
// so a failed run is never answered as 0x00 and no code holds a cycle for ever.
//
// A port still busy with an earlier run when the cycle asks gets the run asked for again once
// that run's result is in (the earlier result does not count).
//
// A port without a drive waits for one (at most one wait per port) until initTimeoutSec: the
// window reports a worker's row ("!refresh") with OnDriveReady, and Tick ends waits that ran out.
// A new cycle, closing the link and a mode change cancel every wait.
//
// Opening a link never blocks: the script is loaded and asked on the caller's thread (under the
// script's time budget), the port or connection is opened by the LinkOpener, which reports back
// through OnLinkOpened. Frames that arrive before that report are kept and handled after it.
//
// Threads: everything here runs on one thread, the window's; the port side and the opener report
// to it through the window's queue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/link_reason.h"
#include "link/lua_script.h"

namespace kestrum {

constexpr uint8_t kCodePending = 0xFF;
constexpr uint8_t kCodeFailedWithoutCode = 0x91;
constexpr uint8_t kCodeUnreadable = 0x92;
constexpr uint8_t kCodeWorkerFF = 0x93;
constexpr uint8_t kCodePortTimeout = 0x94;
constexpr uint8_t kCodeNoDrive = 0x95;
constexpr uint8_t kCodeStartFailed = 0x96;
constexpr uint8_t kCodeNotTested = 0x97;

constexpr int kAutoManual = 0;
constexpr int kAutoCom = 1;
constexpr int kAutoTcp = 2;
constexpr int kMaxCyclePorts = 48;

// A cycle's time when the script sets no "CycleTimeOut" (seconds), on top of initTimeoutSec.
constexpr uint32_t kDefaultCycleTimeoutSec = 3600;
// How long after an earlier run's result the run is asked for again: the worker ends its command
// just after it reports.
constexpr int64_t kBusyRetryMs = 250;

// Port commands the protocol sends.
constexpr uint32_t kPortRun = 0;
constexpr uint32_t kPortAutoDownload = 5;
constexpr uint32_t kPortTimeoutStop = 7;

// The port side as the protocol sees it.
class PortControl {
 public:
  virtual ~PortControl() = default;
  // False when the station runs without a port manager.
  virtual bool HasPortManager() const = 0;
  // Ports of the station (16, 32 or 48).
  virtual int PortCount() const = 0;
  // Queues a port command (port -1: every port). 0 queued; -1 no worker on the port or refused.
  virtual int RunCommand(uint32_t command, int port) = 0;
};

// An open link as the protocol uses it: bytes out, nothing else.
class LinkChannel {
 public:
  virtual ~LinkChannel() = default;
  // 1 when every byte went out, else 0.
  virtual int SendBytes(const void* bytes, std::size_t length) = 0;
};

// The link settings of the settings record, as texts of this program.
struct MachineLinkSettings {
  std::string comPortName;
  uint32_t baudRate = 0;
  int parity = 0;
  int dataBits = 8;
  int stopBits = 0;
  std::string serverIp;
  uint32_t tcpPort = 0;
  bool fromScript = false;
  uint32_t initTimeoutSec = 0;
  std::string scriptFile;
};

struct LinkOpenRequest {
  uint64_t generation = 0;  // handed back with the result
  int mode = kAutoManual;   // kAutoCom or kAutoTcp
  MachineLinkSettings settings;
  int hexMode = 0;
};

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Starts opening and returns at once; the result comes back through
  // MachineProtocol::OnLinkOpened on the protocol's thread.
  virtual void BeginOpen(const LinkOpenRequest& request) = 0;
};

enum class LinkState { kManual, kOpening, kConnected, kFailed, kLost };

class MachineProtocol {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds, steady
  struct Hooks {
    std::function<void(LinkState)> onState;                // the link-state text to show
    std::function<void(const std::string& line)> onLog;    // why something was refused or failed
    std::function<void(const LinkReason&)> onFailure;      // why an opening failed (also logged)
  };

  // scriptFolder ends with "/". clock null: the steady clock.
  MachineProtocol(PortControl& ports, LinkOpener& opener, std::string scriptFolder, Hooks hooks,
                  Clock clock = nullptr);
  ~MachineProtocol();
  MachineProtocol(const MachineProtocol&) = delete;
  MachineProtocol& operator=(const MachineProtocol&) = delete;

  // The auto-control combo: Manual closes the link; Com or TCP/IP loads the script and opens the
  // link, unless that mode's link is already open and not lost.
  void SelectMode(int mode, const MachineLinkSettings& settings);
  // The opener's result; a result for an older opening is closed and dropped.
  void OnLinkOpened(uint64_t generation, std::unique_ptr<LinkChannel> link, const LinkReason& why);
  // The connection ended (WM_LINK_CLOSED): shown as lost until the mode is chosen again.
  void OnLinkClosed(int result);
  // Closes the link, drops the cycle and every wait (the script stays).
  void Close();
  // The station ends: the script closes without anybody waiting for it (its finalizers may take
  // their budget while the workers stop); EndScriptHosts ends it with the station.
  void EndScript();

  // Frames: a text frame in the ANSI code page, a hex frame's bytes. 0 handled, else 1 (-1 for a
  // failed auto download).
  int OnLinkText(std::string_view ansiFrame);
  int OnLinkData(std::span<const uint8_t> frame);

  // Reports from the port side.
  void OnPortStarted(int port);                                      // "!startTime"
  void SetPortResultCode(int port, bool success, std::string_view codeText);  // "!success"/"!fail"
  int OnPortResult(int port, int code);                              // WM_PORT_RESULT
  int OnPortTimeout(int port);                                       // WM_PORT_TIMEOUT
  void OnDriveReady(int port);                                       // a worker's row
  // Ends waits and cycles whose time ran out; called a few times a second.
  void Tick();

  void AnswerController();
  int StartAutoDownload();

  int Mode() const { return mode_; }
  LinkState State() const { return state_; }
  bool HasLink() const { return link_ != nullptr; }
  bool HasScript() const { return script_ != nullptr; }
  int HexMode() const { return hexMode_; }
  int ScriptLoads() const { return scriptLoads_; }
  const std::vector<uint8_t>& PortResultCodes() const { return codes_; }
  bool WaitingForDrive(int port) const;
  LuaScript* Script() { return script_.get(); }

 private:
  struct PortCycle {
    bool asked = false;    // a run was asked for in this cycle
    bool started = false;  // and it started ("!startTime") after that
    int64_t waitDeadline = 0;  // waiting for a drive until then; 0 none
    int64_t retryAt = 0;       // ask for the run again then (the port was busy); 0 none
  };

  int OpenMachineLink(int mode);
  bool LoadScript();
  // Calls the script (0 without one). A script that had to be ended and started afresh is logged.
  int CallScript(const char* name, const char* signature, ...);
  void NoteScriptEnd();
  bool ReadConfigPath();
  // Checks RecvMessage's port count against its block and starts the cycle; false when refused.
  bool AcceptCycle(int n, const void* block);
  void StartCycle(int n, const uint8_t* block);
  void CancelWaits();
  void CycleTimedOut();
  bool Pending(int port) const;
  void SetState(LinkState s);
  void Log(const std::string& line);
  // An opening failed: logged in English, and handed to the window.
  void Fail(const LinkReason& why);
  bool Send(const void* bytes, std::size_t length);
  bool SendScriptText(const char* text);
  int HandleText(std::string_view ansiFrame);
  int HandleData(std::span<const uint8_t> frame);
  int64_t Now() const;

  PortControl& ports_;
  LinkOpener& opener_;
  const std::string scriptFolder_;
  Hooks hooks_;
  Clock clock_;

  int mode_ = kAutoManual;
  LinkState state_ = LinkState::kManual;
  MachineLinkSettings active_;
  std::unique_ptr<LuaScript> script_;
  int hexMode_ = 0;
  uint32_t cycleTimeoutSec_ = kDefaultCycleTimeoutSec;
  int scriptLoads_ = 0;
  std::unique_ptr<LinkChannel> link_;
  uint64_t generation_ = 0;
  bool opening_ = false;
  // Frames that came before the opener's report (the reader starts with the connection).
  std::vector<std::pair<bool, std::vector<uint8_t>>> early_;

  std::vector<uint8_t> codes_;
  std::array<PortCycle, kMaxCyclePorts> cycle_{};
  int64_t cycleDeadline_ = 0;
};

// Parses a worker's "0x%02X" code text (prefix optional); -1 when it is not a hex byte.
int ParsePortCode(std::string_view text);
// The answer code of an ended run.
uint8_t RunAnswerCode(bool success, std::string_view codeText);

}  // namespace kestrum
