/*
 * Turns frames from the machine link into port runs and sends the script's answer back. Choosing a
 * mode loads the script and requests a link; each frame then goes to the script, whose port block
 * starts a cycle in codes_ and cycle_. Port reports and Tick replace pending codes one by one, and
 * nearly every such event ends in AnswerController, which does nothing until no code is pending.
 * An empty codes_ means that no cycle is running. Script results are borrowed pointers, so they
 * must be used before the next script call.
 */
#include "link/machine_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "platform/ini.h"

namespace kestrum {
namespace {

// Frames beyond this many are dropped while a link is still opening, which bounds the memory that
// early_ can take.
constexpr std::size_t kEarlyFramesMax = 16;
constexpr std::size_t kConfigIpChars = 260;

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A script file is named by a plain name inside the script folder: no folders, no way out of it.
bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// Reads the digits from left to right: "0x1F" gives 1 * 16 + 15 = 31. "0x100" reaches 256 at its
// third digit and gives -1, and so does "0x", which has no digit. Checking after each digit also
// keeps value from overflowing on a long text, while leading zeros do no harm.
int ParsePortCode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  int value = 0;
  std::size_t digits = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    value = value * 16 + d;
    // More than a byte is not a code: never cut it to its low byte, which could read as 0.
    if (value > 0xFF) return -1;
    ++digits;
  }
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (digits == 0 || i != text.size()) return -1;
  return value;
}

uint8_t RunAnswerCode(bool success, std::string_view codeText) {
  const int code = ParsePortCode(codeText);
  if (code < 0) return kCodeUnreadable;
  // 0xFF is also kCodePending, so storing it unchanged would make the ended run look unfinished
  // and hold back the answer.
  if (code == 0xFF) return kCodeWorkerFF;
  if (code == 0 && !success) return kCodeFailedWithoutCode;
  return static_cast<uint8_t>(code);
}

MachineProtocol::MachineProtocol(PortControl& ports, LinkOpener& opener, std::string scriptFolder,
                                 Hooks hooks, Clock clock)
    : ports_(ports),
      opener_(opener),
      scriptFolder_(std::move(scriptFolder)),
      hooks_(std::move(hooks)),
      clock_(clock ? std::move(clock) : Clock(SteadyMs)) {}

MachineProtocol::~MachineProtocol() { Close(); }

int64_t MachineProtocol::Now() const { return clock_(); }

void MachineProtocol::SetState(LinkState s) {
  state_ = s;
  if (hooks_.onState) hooks_.onState(s);
}

void MachineProtocol::Log(const std::string& line) {
  if (hooks_.onLog) hooks_.onLog(line);
}

void MachineProtocol::Fail(const LinkReason& why) {
  Log(why.English());
  if (hooks_.onFailure) hooks_.onFailure(why);
}

// Leaves mode_, state_ and the script alone; SelectMode sets the mode and state itself after
// calling this.
void MachineProtocol::Close() {
  ++generation_;  // an opening under way is dropped when it reports
  opening_ = false;
  early_.clear();
  link_.reset();
  CancelWaits();
  codes_.clear();
  cycleDeadline_ = 0;
}

void MachineProtocol::EndScript() {
  if (!script_) return;
  script_->CloseLater();
  script_.reset();
}

void MachineProtocol::SelectMode(int mode, const MachineLinkSettings& settings) {
  if (mode < kAutoManual || mode > kAutoTcp) mode = kAutoManual;
  const int previous = mode_;
  if (mode == kAutoManual) {
    Close();
    mode_ = mode;
    SetState(LinkState::kManual);
    return;
  }
  // The same mode again keeps a live link (or one still opening); a lost one is opened anew.
  if (mode == previous && (opening_ || (link_ && state_ == LinkState::kConnected))) return;
  Close();
  mode_ = mode;
  // The settings of this moment hold until the next opening.
  active_ = settings;
  SetState(LinkState::kOpening);
  // On success the state stays kOpening until OnLinkOpened reports. On failure mode_ is already
  // set, but with no link and no opening under way, so choosing the same mode again makes a new
  // attempt.
  if (OpenMachineLink(mode) == 0) SetState(LinkState::kFailed);
}

// Builds the new script in a local and moves it to script_ only when it has loaded. The old script
// is dropped first, so a failed load leaves script_ null and later frames are turned away rather
// than answered by the former script.
bool MachineProtocol::LoadScript() {
  if (!PlainFileName(active_.scriptFile)) {
    Fail(LinkReason{kReasonScriptName, {active_.scriptFile, scriptFolder_}});
    return false;
  }
  script_.reset();
  auto script = std::make_unique<LuaScript>();
  if (CreateLuaState(*script) != 1) {
    Fail(LinkReason{kReasonScriptNotStarted, {active_.scriptFile, script->LastReported()}});
    return false;
  }
  ++scriptLoads_;
  if (LoadLuaScript(*script, scriptFolder_ + active_.scriptFile) != 1) {
    Fail(LinkReason{kReasonScriptNotLoaded, {active_.scriptFile, script->LastReported()}});
    return false;
  }
  int32_t value = 0;
  // Globals are read again at each load, so nothing carries over from the previous script: without
  // HexMode the link is in text mode, and a CycleTimeOut that is absent, zero or negative gives
  // the default.
  hexMode_ = ReadLuaGlobalInteger(*script, "HexMode", &value) == 1 ? value : 0;
  cycleTimeoutSec_ = kDefaultCycleTimeoutSec;
  if (ReadLuaGlobalInteger(*script, "CycleTimeOut", &value) == 1 && value > 0)
    cycleTimeoutSec_ = static_cast<uint32_t>(value);
  script_ = std::move(script);
  return true;
}

// The letters before '>' describe the arguments and those after it the result pointers. The
// arguments are variadic, so the compiler converts nothing to fit the signature: each must be
// passed with exactly the type its letter stands for, hence the casts at the callers.
int MachineProtocol::CallScript(const char* name, const char* signature, ...) {
  if (!script_) return 0;
  va_list args;
  va_start(args, signature);
  const int rc = CallLuaFunctionV(*script_, name, signature, args);
  va_end(args);
  NoteScriptEnd();
  return rc;
}

void MachineProtocol::NoteScriptEnd() {
  if (!script_) return;
  const std::string ended = script_->LastEnd() + "; the script was ended with the programs it started and ";
  const std::string unanswered = ": the frames go unanswered until it can";
  switch (script_->LastRestart()) {
    case LuaScript::Restart::kNone:
      return;
    case LuaScript::Restart::kStarted:
      Log(ended + "started afresh");
      return;
    case LuaScript::Restart::kFailed:
      Log(ended + "could not be started afresh" + unanswered);
      return;
    case LuaScript::Restart::kStillDown:
      Log("the link script could not be started afresh" + unanswered);
      return;
  }
}

bool MachineProtocol::ReadConfigPath() {
  const char* path = nullptr;
  if (CallScript("ConfigPath", ">s", &path) != 1 || path == nullptr || *path == 0) {
    Fail(LinkReason{kReasonNoConfigPath, {}});
    return false;
  }
  std::string file = path;
  // A path that does not start with '/' is taken as relative to the script folder.
  if (file.front() != '/') file = scriptFolder_ + file;
  IniFile ini(file);
  std::string ip = ini.GetString("handle", "IP");
  if (ip.size() > kConfigIpChars) ip.resize(kConfigIpChars);
  // A missing port reads as 0 and fails the range check below. active_ is changed only after both
  // values have passed, so a bad file leaves the settings as they were.
  const int port = ini.GetInt("handle", "Port", 0);
  if (ip.empty() || port < 1 || port > 65535) {
    Fail(LinkReason{kReasonConfigPathIncomplete, {file}});
    return false;
  }
  active_.serverIp = ip;
  active_.tcpPort = static_cast<uint32_t>(port);
  return true;
}

int MachineProtocol::OpenMachineLink(int mode) {
  if (mode == kAutoManual) return 0;
  if (!LoadScript()) return 0;
  // This has to follow LoadScript, since the script supplies the path of the file that holds the
  // address and port.
  if (mode == kAutoTcp && active_.fromScript && !ReadConfigPath()) return 0;
  LinkOpenRequest request;
  request.generation = ++generation_;
  request.mode = mode;
  request.settings = active_;
  request.hexMode = hexMode_;
  // Set before BeginOpen, so that a report or a frame arriving from then on already finds an
  // opening under way.
  opening_ = true;
  opener_.BeginOpen(request);
  return 1;
}

void MachineProtocol::OnLinkOpened(uint64_t generation, std::unique_ptr<LinkChannel> link,
                                   const LinkReason& why) {
  // Close and each new opening both raise generation_. If request 2 is under way and another mode
  // is chosen, Close makes it 3 and the new request carries 4, so a late result for 2 no longer
  // matches.
  if (generation != generation_ || !opening_) return;  // dropped: `link` closes here
  opening_ = false;
  if (!link) {
    early_.clear();
    Log("link: " + why.English());
    if (hooks_.onFailure) hooks_.onFailure(why);
    SetState(LinkState::kFailed);
    return;
  }
  link_ = std::move(link);
  SetState(LinkState::kConnected);
  // The frames are replayed from a local list, so a Close during handling cannot clear the list
  // being walked. link_ and the state are set beforehand because the replayed frames may send
  // answers at once.
  auto early = std::move(early_);
  early_.clear();
  for (const auto& [hex, bytes] : early) {
    if (!link_) break;
    if (hex) {
      HandleData(bytes);
    } else {
      HandleText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
}

// Only the state changes: link_ and a running cycle stay until Close.
void MachineProtocol::OnLinkClosed(int result) {
  if (!link_) return;
  Log("link lost (" + std::to_string(result) + ")");
  SetState(LinkState::kLost);
}

bool MachineProtocol::Send(const void* bytes, std::size_t length) {
  if (!link_) return false;
  if (link_->SendBytes(bytes, length) == 1) return true;
  // Only the first failure is logged and shown; further sends on a lost link fail quietly.
  if (state_ != LinkState::kLost) {
    Log("link: send failed");
    SetState(LinkState::kLost);
  }
  return false;
}

bool MachineProtocol::SendScriptText(const char* text) {
  // Script texts are already in the ANSI code page and end at their first NUL.
  if (text == nullptr) return false;
  return Send(text, std::strlen(text));
}

int MachineProtocol::OnLinkText(std::string_view ansiFrame) {
  if (opening_) {
    if (early_.size() < kEarlyFramesMax)
      early_.emplace_back(false, std::vector<uint8_t>(ansiFrame.begin(), ansiFrame.end()));
    return 0;
  }
  return HandleText(ansiFrame);
}

int MachineProtocol::OnLinkData(std::span<const uint8_t> frame) {
  if (opening_) {
    if (early_.size() < kEarlyFramesMax)
      early_.emplace_back(true, std::vector<uint8_t>(frame.begin(), frame.end()));
    return 0;
  }
  return HandleData(frame);
}

int MachineProtocol::HandleText(std::string_view ansiFrame) {
  if (!script_) return 1;
  // The script sees the frame as a text, cut at a NUL byte inside it.
  const std::string frame(ansiFrame.substr(0, ansiFrame.find('\0')));
  if (active_.fromScript) {
    // A script that has no IsAutoDownload has no auto-download frames.
    const int hasIt = HasLuaGlobalFunction(*script_, "IsAutoDownload");
    // HasLuaGlobalFunction does not go through CallScript, so a script end during the lookup has
    // to be noted here.
    NoteScriptEnd();
    if (hasIt == 1) {
      int isDownload = 0;
      const char* unused = nullptr;
      if (CallScript("IsAutoDownload", "s>bs", frame.c_str(), &isDownload,
                          &unused) != 1)
        return 1;
      if (isDownload) return StartAutoDownload();
    }
  }
  int ok = 0, n = 0;
  const void* block = nullptr;
  if (CallScript("RecvMessage", "si>bip", frame.c_str(), mode_, &ok, &n, &block) !=
          1 ||
      !ok)
    return 1;
  // The block must be taken over before AckPackage is called, as that call ends its life.
  if (!AcceptCycle(n, block)) return 1;
  const char* ack = nullptr;
  if (CallScript("AckPackage", "si>s", frame.c_str(), mode_, &ack) == 1)
    SendScriptText(ack);
  // Asked at once because the cycle may have nothing to wait for: a block of two zeros gives 0x97
  // twice, and the answer goes out now.
  AnswerController();
  return 0;
}

int MachineProtocol::HandleData(std::span<const uint8_t> frame) {
  if (!script_) return 1;
  int ok = 0, n = 0;
  const void* block = nullptr;
  const unsigned length = static_cast<unsigned>(frame.size());
  if (CallScript("RecvMessage", "lpii>bip", length,
                      static_cast<const void*>(frame.data()), static_cast<int>(length), mode_,
                      &ok, &n, &block) != 1 ||
      !ok)
    return 1;
  if (!AcceptCycle(n, block)) return 1;
  AnswerController();
  return 0;
}

bool MachineProtocol::AcceptCycle(int n, const void* block) {
  const std::size_t blockSize = script_->ResultBlockSize(block);
  // The count comes from the script and is checked before the copy: 16 ports with a block of 8
  // bytes is refused. The sign is tested first, since a negative count cast to size_t would become
  // huge. Zero is accepted and starts an empty cycle.
  if (n < 0 || n > kMaxCyclePorts || static_cast<std::size_t>(n) > blockSize) {
    Log("RecvMessage: a port count of " + std::to_string(n) + " for a block of " +
        std::to_string(blockSize) + " bytes is refused");
    return false;
  }
  // The block lives only until the next script call.
  std::array<uint8_t, kMaxCyclePorts> ports{};
  std::memcpy(ports.data(), block, static_cast<std::size_t>(n));
  StartCycle(n, ports.data());
  return true;
}

void MachineProtocol::CancelWaits() {
  for (PortCycle& p : cycle_) p = PortCycle{};
}

// True only for a port inside the current cycle. AcceptCycle limits codes_ to kMaxCyclePorts
// entries, so a port that passes here is also a valid index into cycle_.
bool MachineProtocol::Pending(int port) const {
  return port >= 0 && static_cast<std::size_t>(port) < codes_.size() &&
         codes_[static_cast<std::size_t>(port)] == kCodePending;
}

bool MachineProtocol::WaitingForDrive(int port) const {
  return port >= 0 && port < kMaxCyclePorts && cycle_[static_cast<std::size_t>(port)].waitDeadline != 0;
}

// Replaces a cycle that is still running, together with its codes and waits. Each entry of the
// block is 1 to run the port or 0 to skip it.
void MachineProtocol::StartCycle(int n, const uint8_t* block) {
  CancelWaits();
  codes_.assign(static_cast<std::size_t>(n), kCodePending);
  const int stationPorts = ports_.PortCount();
  const int64_t now = Now();
  for (int i = 0; i < n; ++i) {
    auto& code = codes_[static_cast<std::size_t>(i)];
    PortCycle& p = cycle_[static_cast<std::size_t>(i)];
    // A frame for 20 ports on a station with 16 gets 0x97 for ports 16 to 19, whatever the block
    // says.
    if (i >= stationPorts) {
      code = kCodeNotTested;
      continue;
    }
    switch (block[i]) {
      case 1:
        p.asked = true;
        if (!ports_.HasPortManager()) {
          code = kCodeStartFailed;
        } else if (ports_.RunCommand(kPortRun, i) < 0) {
          // No drive yet: started when one is ready, or 0x95 once initTimeoutSec has passed.
          p.waitDeadline = now + static_cast<int64_t>(active_.initTimeoutSec) * 1000;
          // Zero means no wait, so a deadline that happens to fall on 0 is moved to 1.
          if (p.waitDeadline == 0) p.waitDeadline = 1;
        }
        break;
      case 0:
        code = kCodeNotTested;
        break;
      default:
        break;  // pending until the cycle's time runs out
    }
  }
  // The cycle gets the drive wait and its own time together: 30 s and 3600 s give now + 3,630,000
  // ms. An empty cycle gets no deadline.
  cycleDeadline_ = n > 0 ? now + (static_cast<int64_t>(active_.initTimeoutSec) +
                                  static_cast<int64_t>(cycleTimeoutSec_)) * 1000
                         : 0;
}

void MachineProtocol::OnPortStarted(int port) {
  if (Pending(port) && cycle_[static_cast<std::size_t>(port)].asked)
    cycle_[static_cast<std::size_t>(port)].started = true;
}

void MachineProtocol::SetPortResultCode(int port, bool success, std::string_view codeText) {
  if (!link_) return;
  if (Pending(port)) {
    PortCycle& p = cycle_[static_cast<std::size_t>(port)];
    if (p.started) {
      codes_[static_cast<std::size_t>(port)] = RunAnswerCode(success, codeText);
    } else if (p.asked && p.waitDeadline == 0) {
      // A run from before the cycle: it kept this cycle's start from running, so ask again.
      p.retryAt = Now() + kBusyRetryMs;
    }
  }
  AnswerController();
}

// Codes 1 and 2 become 0x95 and a negative code 0x96. Any other code, such as 0, just ends the
// drive wait and leaves the port pending for its run's result.
int MachineProtocol::OnPortResult(int port, int code) {
  if (Pending(port)) {
    if (code == 1 || code == 2) {
      codes_[static_cast<std::size_t>(port)] = kCodeNoDrive;
    } else if (code < 0) {
      codes_[static_cast<std::size_t>(port)] = kCodeStartFailed;
    }
    cycle_[static_cast<std::size_t>(port)].waitDeadline = 0;
  }
  AnswerController();
  return 0;
}

int MachineProtocol::OnPortTimeout(int port) {
  if (ports_.HasPortManager()) {
    ports_.RunCommand(kPortTimeoutStop, port);
    if (mode_ == kAutoCom || mode_ == kAutoTcp) ports_.RunCommand(kPortTimeoutStop, -1);
  }
  const char* text = nullptr;
  if (CallScript("TimeOut", "i>s", mode_, &text) == 1) SendScriptText(text);
  if (!link_ || codes_.empty()) {
    AnswerController();
    return 1;
  }
  // Overwrites the port's code even if a result was already in. The other ports keep their codes,
  // and the answer waits for those still pending.
  if (port >= 0 && static_cast<std::size_t>(port) < codes_.size()) {
    codes_[static_cast<std::size_t>(port)] = kCodePortTimeout;
    cycle_[static_cast<std::size_t>(port)].waitDeadline = 0;
  }
  AnswerController();
  return 0;
}

void MachineProtocol::OnDriveReady(int port) {
  if (!WaitingForDrive(port) || !Pending(port)) return;
  // If the command is refused again, the wait goes on with its old deadline, so repeated drive
  // reports cannot extend it.
  if (ports_.RunCommand(kPortRun, port) == 0) cycle_[static_cast<std::size_t>(port)].waitDeadline = 0;
}

void MachineProtocol::Tick() {
  const int64_t now = Now();
  for (int port = 0; port < kMaxCyclePorts; ++port) {
    PortCycle& p = cycle_[static_cast<std::size_t>(port)];
    if (p.retryAt != 0 && now >= p.retryAt) {
      p.retryAt = 0;
      if (Pending(port) && !p.started && ports_.RunCommand(kPortRun, port) < 0)
        p.waitDeadline = now + static_cast<int64_t>(active_.initTimeoutSec) * 1000 + 1;
    }
    if (p.waitDeadline != 0 && now >= p.waitDeadline) {
      p.waitDeadline = 0;
      OnPortResult(port, 1);
      // OnPortResult may have completed the cycle through AnswerController, which clears codes_
      // and every wait, so nothing is left to check.
      if (codes_.empty()) return;  // answered
    }
  }
  if (cycleDeadline_ != 0 && now >= cycleDeadline_) CycleTimedOut();
}

void MachineProtocol::CycleTimedOut() {
  // Cleared first so that the time-out fires once per cycle.
  cycleDeadline_ = 0;
  if (codes_.empty()) return;
  bool any = false;
  for (std::size_t i = 0; i < codes_.size(); ++i) {
    if (codes_[i] != kCodePending) continue;
    any = true;
    cycle_[i].waitDeadline = 0;
    if (ports_.HasPortManager()) ports_.RunCommand(kPortTimeoutStop, static_cast<int>(i));
    codes_[i] = kCodePortTimeout;
  }
  // Nothing is pending here when all results came in but the script has not answered yet. TimeOut
  // is then skipped and the script is just asked once more below.
  if (any) {
    Log("cycle time-out: the ports still pending answer 0x94");
    const char* text = nullptr;
    if (CallScript("TimeOut", "i>s", mode_, &text) == 1) SendScriptText(text);
  }
  AnswerController();
  if (!codes_.empty()) {
    // The script would not answer even now: the cycle ends unanswered rather than linger.
    Log("cycle time-out: the script gave no answer; the cycle is dropped");
    codes_.clear();
    CancelWaits();
  }
}

void MachineProtocol::AnswerController() {
  // An empty cycle (n = 0, or no cycle at all) is asked too: the script may answer it.
  if (!script_) return;
  if (std::find(codes_.begin(), codes_.end(), kCodePending) != codes_.end()) return;
  const unsigned n = static_cast<unsigned>(codes_.size());
  const std::vector<uint8_t> codes = codes_;
  if (hexMode_) {
    int length = 0;
    const void* bytes = nullptr;
    if (CallScript("AnswerControler", "lpii>ip", n,
                        static_cast<const void*>(codes.data()), static_cast<int>(n), mode_, &length,
                        &bytes) != 1)
      return;
    // The length is checked against the real size of the block, so a wrong value from the script
    // cannot make Send read past its end.
    if (length < 0 || static_cast<std::size_t>(length) > script_->ResultBlockSize(bytes)) {
      Log("AnswerControler: a length of " + std::to_string(length) + " for a block of " +
          std::to_string(script_->ResultBlockSize(bytes)) + " bytes is refused");
      return;
    }
    // In hex mode a length of 0 sends nothing but still ends the cycle, whereas in text mode a
    // count of 0 keeps it open.
    if (length > 0) Send(bytes, static_cast<std::size_t>(length));
  } else {
    int count = 0;
    const char* text = nullptr;
    if (CallScript("AnswerControler", "lpii>is", n,
                        static_cast<const void*>(codes.data()), static_cast<int>(n), mode_, &count,
                        &text) != 1)
      return;
    if (count <= 0) return;  // asked again at the next event
    SendScriptText(text);
  }
  // Reached whether or not the send succeeded, so the same codes are not answered twice.
  codes_.clear();
  cycleDeadline_ = 0;
  CancelWaits();
}

// The ports get the command before the script is asked, so -1 means that no text was obtained, not
// that no download was requested. HandleText passes this result on to its caller.
int MachineProtocol::StartAutoDownload() {
  if (ports_.HasPortManager()) ports_.RunCommand(kPortAutoDownload, -1);
  const char* text = nullptr;
  if (CallScript("AutoDownload", "i>s", 1, &text) != 1) return -1;
  SendScriptText(text);
  return 0;
}

}  // namespace kestrum
