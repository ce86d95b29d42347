/*
 * Runs a link script in a child process and talks to it over a stream socket. A call or global
 * read passes EnsureHost, sends one framed request through Exchange, and decodes the one reply
 * that comes back before a shared deadline. When that fails, Recover kills the child with its
 * process group and loads the remembered path into a new one. host_ is null when there is no
 * child, and a path_ that is not empty is a script worth reviving. CreateLuaState must come before
 * LoadLuaScript, which gives 0 without a host. Children that outlast their script object wait in
 * one process-wide table under a mutex.
 */
#include "link/lua_script.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "link/script_wire.h"
#include "platform/text.h"

extern char** environ;

namespace kestrum {

// Plain numbers without a destructor: dropping a Host neither kills the process nor closes the
// socket. EndHost does both first; CloseLater relies on this when it hands the numbers to the
// table.
struct LuaScript::Host {
  pid_t pid = -1;
  int fd = -1;  // the station's end of the socket, non-blocking
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHostName = "kestrum-script-host";
// How long an ended host may take to be reaped before it is left to a later look.
constexpr int kReapWaitMs = 1000;

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

LuaErrorSink& Sink() {
  static LuaErrorSink sink;
  return sink;
}

// Only absolute paths count, so the working directory cannot change which program is started.
bool Executable(const std::string& path) { return !path.empty() && path[0] == '/' && ::access(path.c_str(), X_OK) == 0; }

// Where the host is: named by KESTRUM_SCRIPT_HOST (not for a station that holds privileges its
// user does not: it never runs a program its user names), else beside the station's program (the
// build tree), else where the install puts it from the station's program (bin/../libexec/kestrum).
// The candidates looked at, for the message when none is there.
std::string HostProgram(std::string* looked) {
  if (::getauxval(AT_SECURE) == 0) {
    // A value that is set is final: if it names nothing executable the search ends here, without
    // trying the folders below.
    if (const char* named = std::getenv("KESTRUM_SCRIPT_HOST"); named && *named) {
      *looked = named;
      return Executable(named) ? named : "";
    }
  }
  char self[4096];
  // readlink writes no terminator, so one byte is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *looked = "/proc/self/exe, which cannot be read";
    return {};
  }
  self[n] = '\0';
  // The slash stays: "/opt/k/bin/station" gives "/opt/k/bin/". Without a slash, npos + 1 wraps to
  // 0, the folder is empty, and Executable refuses the relative candidates.
  const std::string folder = std::string(self).substr(0, std::string(self).find_last_of('/') + 1);
  for (const std::string& candidate : {folder + kHostName, folder + KESTRUM_SCRIPT_HOST_FROM_BIN}) {
    *looked += (looked->empty() ? "" : ", ") + candidate;
    if (Executable(candidate)) return candidate;
  }
  return {};
}

// Rounds down, so 0.9 ms left counts as 0, which callers take as expired. It is never negative,
// because poll would take a negative timeout as waiting without end.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Hosts whose process could not be reaped at once (ended, but not yet gone), and hosts closing
// while the station goes on (CloseLater). Never destroyed: the station's way out uses it last.
struct Hosts {
  struct Closing {
    pid_t pid;
    int fd;
    Clock::time_point deadline;
  };
  // Guards both lists. EndScriptHosts takes the closing list out before waiting, so that no wait
  // happens under this lock.
  std::mutex m;
  std::vector<pid_t> unreaped;
  std::vector<Closing> closing;
};

Hosts& AllHosts() {
  static auto* hosts = new Hosts;
  return *hosts;
}

void ReapLeftovers() {
  Hosts& h = AllHosts();
  std::lock_guard lock(h.m);
  // A pid leaves the list once reaped, or when it is no longer a child of this process (ECHILD). A
  // result of 0 means it has not ended yet, so it stays.
  std::erase_if(h.unreaped, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// Ends the host's process group (the host has not been reaped, so its number is still the
// group's) and reaps the host.
void EndGroupAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // should it ever have left its group
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReapWaitMs);
  // The pause doubles from 50 microseconds (50, 100, 200 and so on to 3200) and then stays at
  // 5000, so a quick death costs little waiting and a slow one few wakeups.
  for (int pause = 50;; pause = std::min(pause * 2, 5000)) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(pause));
  }
  Hosts& h = AllHosts();
  std::lock_guard lock(h.m);
  // Kept for ReapLeftovers, which looks again at the next Start or EndScriptHosts; until then the
  // ended process would remain a zombie.
  h.unreaped.push_back(pid);
}

// How the host ended, when it has (waited for up to waitMs): "on signal 11 (Segmentation fault)",
// "with status 3"; empty while it runs.
std::string HowItEnded(pid_t pid, int waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the process unreaped, so its number stays taken and EndGroupAndReap can still
    // signal the group. With WNOHANG the call also returns 0 when nothing has ended; the zeroed
    // si_pid tells that case apart.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      if (info.si_code == CLD_EXITED) return "with status " + std::to_string(info.si_status);
      const char* name = ::sigdescr_np(info.si_status);
      return "on signal " + std::to_string(info.si_status) + (name ? std::string(" (") + name + ")" : "");
    }
    // Checked after the look, so waitMs 0 means exactly one look without sleeping, as EnsureHost
    // uses it.
    if (Clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Sends first and waits only when the socket is full, so even a deadline of now gets one attempt.
// False means either a dead peer or no time left; Exchange tells them apart by the clock.
bool SendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; the SIGPIPE raised otherwise would by
    // default end the station.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    const int left = MsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) < 0) return false;
  }
  return true;
}

// kClosed also covers socket errors, and kGarbled is a length out of range.
enum class Got { kMessage, kTimedOut, kClosed, kGarbled };

// Reads n bytes, waiting until the deadline.
Got ReadExactly(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  // The deadline is looked at only when recv would block, so bytes that have already arrived are
  // still taken after it.
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got > 0) {
      out += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    // An end in the middle of a message is kClosed too; a partial message is not handed on as a
    // whole one.
    if (got == 0) return Got::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Got::kClosed;
    pollfd p{fd, POLLIN, 0};
    const int left = MsLeft(deadline);
    if (left == 0) return Got::kTimedOut;
    const int rc = ::poll(&p, 1, left);
    if (rc == 0) return Got::kTimedOut;
    if (rc < 0 && errno != EINTR) return Got::kClosed;
  }
  return Got::kMessage;
}

// Reads a four-byte length and then that many bytes, both under the same deadline.
Got ReadMessage(int fd, std::string* message, Clock::time_point deadline) {
  unsigned char header[4];
  Got g = ReadExactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline);
  if (g != Got::kMessage) return g;
  const uint32_t n = wire::MessageLength(header);
  // Checked before the resize, so a wrong length cannot ask for a huge allocation. After this the
  // position in the stream is lost, which is why a garbled host is ended, not asked again.
  if (n == 0 || n > wire::kMaxMessageBytes) return Got::kGarbled;
  message->resize(n);
  return ReadExactly(fd, message->data(), n, deadline);
}

// Waits until the host closed its end (it ends after closing the state), at most until deadline.
bool WaitForEnd(int fd, Clock::time_point deadline) {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    // Bytes still arriving, such as a late reply, are thrown away; only the end of the stream
    // matters here.
    if (n > 0 || errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    pollfd p{fd, POLLIN, 0};
    const int left = MsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) == 0) return false;
  }
}

}  // namespace

void SetLuaErrorSink(LuaErrorSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void ShowLuaError(const char* ansiText) {
  std::string text = AnsiToWide(ansiText != nullptr ? std::string_view(ansiText) : std::string_view());
  LuaErrorSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    // Copied under the lock and called outside it, so a sink may itself set another sink or show
    // an error without deadlock.
    sink = Sink();
  }
  if (sink) {
    sink(text);
  } else {
    std::fprintf(stderr, "script error: %s\n", text.c_str());
  }
}

LuaScript::LuaScript() = default;

// May hold the thread for the whole budget while finalizers run, and then for up to kReapWaitMs
// while the process is reaped.
LuaScript::~LuaScript() { Close(budgetMs_); }

void LuaScript::Report(const std::string& ansiText) {
  // Set before the sink runs, so a sink that asks for LastReported gets this text.
  lastReported_ = AnsiToWide(ansiText);
  ShowLuaError(ansiText.c_str());
}

pid_t LuaScript::HostPid() const { return host_ ? host_->pid : -1; }

void LuaScript::SetMemoryLimit(std::size_t bytes) {
  // Stored first: Start passes limit_ on the command line, so a host started later, even by the
  // Recover below, has the new limit without a message.
  limit_ = bytes;
  if (!host_) return;
  std::string reply;
  wire::Writer w(wire::kSetLimit);
  w.U64(bytes);
  if (const Exchanged how = Exchange(w.Finish(), &reply); how != Exchanged::kAnswered)
    Recover(Cause(how, "setting its memory limit"));
}

// Compares addresses, not contents. A text result gives 0 even if its address matches, and so does
// an empty block.
std::size_t LuaScript::ResultBlockSize(const void* bytes) const {
  for (std::size_t i = 0; i < results_.size(); ++i)
    if (resultIsBlock_[i] && results_[i].data() == bytes) return results_[i].size();
  return 0;
}

void LuaScript::EndHost() {
  if (!host_) return;
  // Kill and reap come before host_ is dropped, since the pid is known only there.
  EndGroupAndReap(host_->pid);
  ::close(host_->fd);
  host_.reset();
}

bool LuaScript::Close(uint32_t waitMs) {
  results_.clear();
  resultIsBlock_.clear();
  // With an empty path EnsureHost has nothing to revive, so a closed script stays closed until it
  // is created and loaded again.
  path_.clear();
  if (!host_) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  // Sending and waiting share one deadline. Whatever comes of them, EndHost follows, so programs
  // left in the group are ended even after a clean close.
  const bool asked = SendAll(host_->fd, wire::Writer(wire::kClose).Finish(), deadline);
  const bool closed = asked && WaitForEnd(host_->fd, deadline);
  EndHost();
  return closed;
}

void LuaScript::CloseLater() {
  results_.clear();
  resultIsBlock_.clear();
  path_.clear();
  if (!host_) return;
  const auto deadline = Clock::now() + std::chrono::milliseconds(budgetMs_);
  // A deadline of now sends what the socket takes at once and does not wait. The result is not
  // needed: a host that missed the request is ended by EndScriptHosts at its deadline.
  SendAll(host_->fd, wire::Writer(wire::kClose).Finish(), Clock::now());
  Hosts& h = AllHosts();
  {
    std::lock_guard lock(h.m);
    h.closing.push_back(Hosts::Closing{host_->pid, host_->fd, deadline});
  }
  // Frees only the struct; the socket stays open in the table, because the host ends when the
  // station's end closes.
  host_.reset();
}

bool EndScriptHosts(uint32_t capMs) {
  const auto cap = Clock::now() + std::chrono::milliseconds(capMs);
  std::vector<Hosts::Closing> closing;
  {
    Hosts& h = AllHosts();
    std::lock_guard lock(h.m);
    closing.swap(h.closing);
  }
  bool all = true;
  for (const Hosts::Closing& c : closing) {
    // The wait stands before "&& all" so that one late host does not skip the waits for the rest.
    // The cap is a moment shared by all: with 1500 ms left of a host's budget and a cap of 1000
    // ms, the wait is at most 1000 ms.
    all = WaitForEnd(c.fd, std::min(c.deadline, cap)) && all;
    EndGroupAndReap(c.pid);
    ::close(c.fd);
  }
  ReapLeftovers();
  return all;
}

// Needs host_ to be null, since it is overwritten without ending what it held; callers close or
// end the old host first.
bool LuaScript::Start() {
  ReapLeftovers();
  std::string looked;
  const std::string program = HostProgram(&looked);
  if (program.empty()) {
    Report("the script host " + std::string(kHostName) + " is not there (looked for " + looked +
           "), so no link script can run");
    return false;
  }
  int sv[2];
  // sv[0] stays with the station and sv[1] goes to the host. Close-on-exec keeps both out of other
  // programs the station runs.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    Report(std::string("the script host cannot be started: ") + std::strerror(errno));
    return false;
  }
  // Duplicated onto descriptor 3 in the host; one that is 3 already would keep its close-on-exec.
  if (sv[1] == 3) {
    // Takes the lowest free descriptor from 4 up. On failure it is -1, and the spawn below is
    // skipped with EMFILE.
    const int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 4);
    ::close(sv[1]);
    sv[1] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
  // File actions run in the order added: the socket is copied to 3 before everything from 4 up,
  // the original included, is closed. The host keeps only 0 to 3.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals would pass to the child, so it starts with nothing blocked
  // and all signals at their defaults.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes a new group numbered as the child's pid, which is what kill(-pid) in
  // EndGroupAndReap depends on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const std::string limit = std::to_string(limit_), station = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(limit.c_str()),
                  const_cast<char*>(station.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so rc itself goes to strerror.
  const int rc = sv[1] < 0 ? EMFILE : posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The station must drop its copy of the host's end; while it stayed open, recv would not see the
  // end of the stream when the host dies.
  if (sv[1] >= 0) ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    Report("the script host " + program + " cannot be started: " + std::strerror(rc));
    return false;
  }
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  // From here host_ owns the process and socket, so the failure paths below need only EndHost.
  host_ = std::make_unique<Host>();
  host_->pid = pid;
  host_->fd = sv[0];
  std::string hello;
  // The host speaks first, with a hello that says whether it has a state, why not, and its memory.
  // The time budget covers this wait too.
  const Got got = ReadMessage(host_->fd, &hello, Clock::now() + std::chrono::milliseconds(budgetMs_));
  wire::Reader in(hello);
  uint8_t ready = 0;
  std::string why;
  uint64_t memory = 0;
  if (got != Got::kMessage || in.kind() != wire::kHello || !in.U8(&ready) || !in.Text(&why) || !in.U64(&memory) ||
      !in.Done()) {
    // Asked before EndHost, which kills and reaps and so would destroy the answer. The 200 ms
    // allow for a socket that closes shortly before the process can be waited for.
    const std::string how = got == Got::kClosed ? HowItEnded(pid, 200) : std::string();
    EndHost();
    Report("the script host " + program +
           (got == Got::kTimedOut ? " did not start within " + std::to_string(budgetMs_) + " ms"
                                  : " ended " + (how.empty() ? std::string("at its start") : how)));
    return false;
  }
  memoryInUse_ = memory;
  if (!ready) {
    EndHost();
    Report("the script host cannot make a script state: " + why);
    return false;
  }
  return true;
}

LuaScript::Exchanged LuaScript::Exchange(const std::string& request, std::string* reply) {
  // One deadline covers request and reply. Replies carry no number tying them to a request, so
  // after any result but kAnswered the host must be ended: a late reply would be taken for the
  // answer to the next request.
  const auto deadline = Clock::now() + std::chrono::milliseconds(budgetMs_);
  if (!SendAll(host_->fd, request, deadline)) return MsLeft(deadline) == 0 ? Exchanged::kOverran : Exchanged::kEnded;
  switch (ReadMessage(host_->fd, reply, deadline)) {
    case Got::kMessage:
      break;
    case Got::kTimedOut:
      return Exchanged::kOverran;
    case Got::kClosed:
      return Exchanged::kEnded;
    case Got::kGarbled:
      return Exchanged::kGarbled;
  }
  wire::Reader in(*reply);
  uint64_t memory = 0;
  // Each reply begins with the memory in use. Callers build their own Reader from the start of the
  // reply and so read that figure again before their part.
  if (in.kind() != wire::kReply || !in.U64(&memory)) return Exchanged::kGarbled;
  memoryInUse_ = memory;
  return Exchanged::kAnswered;
}

// For an ended host, call this before EndHost, as it looks at the process that is still unreaped.
std::string LuaScript::Cause(Exchanged how, const std::string& what) {
  switch (how) {
    case Exchanged::kOverran:
      return "script time limit exceeded (" + std::to_string(budgetMs_) + " ms) in " + what;
    case Exchanged::kGarbled:
      return "the script's process gave an answer that does not read in " + what;
    case Exchanged::kEnded:
    case Exchanged::kAnswered:
      break;
  }
  const std::string ended = host_ ? HowItEnded(host_->pid, 200) : std::string();
  return "the script's process ended " + (ended.empty() ? std::string("without an answer") : ended) + " in " + what;
}

bool LuaScript::Revive() {
  // A copy, because LoadInto clears path_ when it fails; it is put back below so that the next
  // call can try again.
  const std::string path = path_;
  std::string unused;
  if (Start() && LoadInto(path, &unused) == 1) return true;
  // No state without its script: the next call starts afresh again.
  EndHost();
  path_ = path;
  return false;
}

void LuaScript::Recover(const std::string& cause) {
  EndHost();
  results_.clear();
  resultIsBlock_.clear();
  // Counts every recovery, whether or not the fresh start works.
  ++restarts_;
  const bool started = !path_.empty() && Revive();
  // Set after Revive, and reported last, so LastReported gives this cause and not an error the
  // reload reported on the way.
  lastEnd_ = cause;
  lastRestart_ = started ? Restart::kStarted : Restart::kFailed;
  Report(cause + (started ? ": the script was ended with the programs it started, and started afresh"
                          : ": the script was ended with the programs it started, and could not be started afresh"));
}

bool LuaScript::EnsureHost(const char* what) {
  lastEnd_.clear();
  lastRestart_ = Restart::kNone;
  if (host_) {
    const std::string how = HowItEnded(host_->pid, 0);
    if (how.empty()) return true;
    // If the restart works, the pending call goes on in the fresh state, and LastRestart stays
    // kStarted even when that call succeeds. Globals the script had changed are back to what its
    // main chunk sets.
    Recover("the script's process had ended " + how + " before " + what);
    return host_ != nullptr;
  }
  // A fresh start that failed: tried again for every call.
  if (path_.empty()) return false;
  if (Revive()) return true;
  lastRestart_ = Restart::kStillDown;
  return false;
}

int LuaScript::LoadInto(const std::string& path, std::string* cause) {
  std::string reply;
  const Exchanged how = Exchange(wire::Writer(wire::kLoad).Text(path).Finish(), &reply);
  // Ends the host without a restart: Recover itself comes here through Revive, so recovering from
  // a chunk that always overruns would go round without end.
  if (how != Exchanged::kAnswered) {
    *cause = Cause(how, "the script's main chunk");
    EndHost();
    path_.clear();
    Report(*cause + ": the script was ended with the programs it started");
    return 0;
  }
  wire::Reader in(reply);
  uint64_t memory = 0;
  LoadReply r;
  if (!in.U64(&memory) || !in.Reply(&r) || !in.Done()) {
    EndHost();
    path_.clear();
    Report(Cause(Exchanged::kGarbled, "the script's main chunk"));
    return 0;
  }
  for (const std::string& e : r.errors) Report(e);
  // Only a script that loaded is remembered for a revival. With another result the host stays up,
  // but path_ is empty.
  path_ = r.result == 1 ? path : std::string();
  return r.result;
}

int CreateLuaState(LuaScript& script) {
  if (script.host_) script.Close(script.budgetMs_);
  // Close does this only when there was a host. After a failed revival host_ is null while path_
  // is still set, and the old script could come back in place of the new state.
  script.path_.clear();
  return script.Start() ? 1 : 0;
}

int LoadLuaScript(LuaScript& script, const std::string& path) {
  script.lastEnd_.clear();
  script.lastRestart_ = LuaScript::Restart::kNone;
  // Unlike a call, a load does not revive a host that is down.
  if (!script.host_) return 0;
  script.results_.clear();
  script.resultIsBlock_.clear();
  return script.LoadInto(path, &script.lastEnd_);
}

int CallLuaFunction(LuaScript& script, const char* name, const char* signature, ...) {
  va_list ap;
  va_start(ap, signature);
  int rc = CallLuaFunctionV(script, name, signature, ap);
  va_end(ap);
  return rc;
}

int CallLuaFunctionV(LuaScript& script, const char* name, const char* signature, va_list args) {
  if (name == nullptr) return 0;
  CallRequest call;
  call.name = name;
  std::string argLetters;
  if (signature != nullptr) {
    // "lp>i" splits into arguments "lp" and results "i"; without ">" every letter is an argument.
    const char* gt = std::strchr(signature, '>');
    argLetters.assign(signature, gt != nullptr ? static_cast<std::size_t>(gt - signature) : std::strlen(signature));
    if (gt != nullptr) call.resultLetters = gt + 1;
    for (char r : call.resultLetters)
      if (std::strchr("bdixps", r) == nullptr) return 0;
  }
  va_list ap;
  // One walk serves both halves: once every argument letter has taken its value, ap stands at the
  // first result address.
  va_copy(ap, args);
  // The arguments are taken here, before the script runs; a bad list fails the call at once.
  std::vector<unsigned> counts;
  std::size_t countsUsed = 0;
  bool bad = false;
  for (char letter : argLetters) {
    ScriptValue a;
    a.letter = letter;
    switch (letter) {
      case 'b': a.number = va_arg(ap, int) != 0 ? 1 : 0; break;
      case 'd': a.number = va_arg(ap, double); break;
      case 'i': a.number = static_cast<double>(va_arg(ap, int)); break;
      case 'l':  // pushes nothing: the count waits for its p
        counts.push_back(va_arg(ap, unsigned));
        continue;
      case 'p': {
        const void* bytes = va_arg(ap, const void*);
        // A p with no count waiting fails the call, as its size is unknown.
        if (countsUsed == counts.size()) {
          bad = true;
          break;
        }
        const unsigned count = counts[countsUsed++];
        // Tested before the pointer, so a null with count 0 is nil and not a bad argument.
        if (count == 0) {
          a.isNil = true;
        } else if (bytes == nullptr || count > kByteArrayMaxBlock) {
          bad = true;
        } else {
          a.bytes.assign(static_cast<const char*>(bytes), count);
        }
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (s == nullptr) {
          a.isNil = true;
        } else {
          a.bytes = s;
        }
        break;
      }
      default:
        bad = true;
        break;
    }
    if (bad) break;
    call.args.push_back(std::move(a));
  }
  if (bad) {
    va_end(ap);
    return 0;
  }
  // The previous call's results are released here.
  script.results_.clear();
  // Cleared only after the arguments were copied, so a caller may pass a text or block from the
  // previous call straight into this one. A call refused before this point leaves those results
  // valid.
  script.resultIsBlock_.clear();
  if (!script.EnsureHost(name)) {
    va_end(ap);
    return 0;
  }
  std::string reply;
  const LuaScript::Exchanged how = script.Exchange(wire::Writer(wire::kCall).Call(call).Finish(), &reply);
  CallReply r;
  if (how == LuaScript::Exchanged::kAnswered) {
    wire::Reader in(reply);
    uint64_t memory = 0;
    // The results the host says it stored, by the letters asked for; all of them for a success.
    bool fits = in.U64(&memory) && in.Reply(&r) && in.Done() && r.results.size() <= call.resultLetters.size() &&
                (r.status != CallStatus::kOk || r.results.size() == call.resultLetters.size());
    // The letters decide the pointer types written through below, so a reply whose letters differ
    // must be refused before anything is stored.
    for (std::size_t k = 0; fits && k < r.results.size(); ++k) fits = r.results[k].letter == call.resultLetters[k];
    if (!fits) {
      va_end(ap);
      script.Recover(script.Cause(LuaScript::Exchanged::kGarbled, name));
      return 0;
    }
  } else {
    va_end(ap);
    // The call is not repeated on the fresh host; the caller gets 0 and can ask LastRestart what
    // happened.
    script.Recover(script.Cause(how, name));
    return 0;
  }
  if (r.status == CallStatus::kError) {
    va_end(ap);
    script.Report(r.message);
    return 0;
  }
  // Results stored before a wrong one keep their values, as the caller sees them. The texts and
  // blocks stay here until the next call.
  script.results_.reserve(r.results.size());
  for (ScriptValue& v : r.results) {
    switch (v.letter) {
      case 'b':
      case 'i': *va_arg(ap, int*) = static_cast<int>(v.integer); break;
      case 'd': *va_arg(ap, double*) = v.number; break;
      case 'x': *va_arg(ap, int64_t*) = v.integer; break;
      case 'p':
        // The space was reserved beforehand so that no push_back moves the strings: a short text
        // lies inside its std::string, and a move would leave addresses already handed out
        // dangling.
        script.results_.push_back(std::move(v.bytes));
        script.resultIsBlock_.push_back(true);
        *va_arg(ap, const void**) = script.results_.back().data();
        break;
      case 's':
        script.results_.push_back(std::move(v.bytes));
        script.resultIsBlock_.push_back(false);
        *va_arg(ap, const char**) = script.results_.back().c_str();
        break;
      default: break;
    }
  }
  va_end(ap);
  // A status that is neither kOk nor kError gets here with the results before the wrong one
  // stored, and gives 0 without a report.
  return r.status == CallStatus::kOk ? 1 : 0;
}

int HasLuaGlobalFunction(LuaScript& script, const char* name) {
  if (name == nullptr || !script.EnsureHost(name)) return 0;
  std::string reply;
  const LuaScript::Exchanged how = script.Exchange(wire::Writer(wire::kHasFunction).Text(name).Finish(), &reply);
  uint8_t found = 0;
  if (how == LuaScript::Exchanged::kAnswered) {
    wire::Reader in(reply);
    uint64_t memory = 0;
    // A plain "no" returns here as 0; any other number than 0 or 1 counts as garbled.
    if (in.U64(&memory) && in.U8(&found) && in.Done() && found <= 1) return found;
  }
  // kAnswered at this point means the reply did not read, so it is turned into kGarbled for the
  // cause.
  script.Recover(script.Cause(how == LuaScript::Exchanged::kAnswered ? LuaScript::Exchanged::kGarbled : how, name));
  return 0;
}

int ReadLuaGlobalInteger(LuaScript& script, const char* name, int32_t* value) {
  if (name == nullptr || !script.EnsureHost(name)) return 0;
  std::string reply;
  const LuaScript::Exchanged how = script.Exchange(wire::Writer(wire::kReadInteger).Text(name).Finish(), &reply);
  GlobalReply r;
  if (how == LuaScript::Exchanged::kAnswered) {
    wire::Reader in(reply);
    uint64_t memory = 0;
    if (!in.U64(&memory) || !in.Reply(&r) || !in.Done()) {
      script.Recover(script.Cause(LuaScript::Exchanged::kGarbled, name));
      return 0;
    }
  } else {
    script.Recover(script.Cause(how, name));
    return 0;
  }
  if (!r.error.empty()) {
    script.Report(r.error);
    return 0;
  }
  if (r.result != 1) return 0;
  // A null value just asks whether the global is a number in range. On every failure above, *value
  // is left as it was.
  if (value != nullptr) *value = r.value;
  return 1;
}

}  // namespace kestrum
