// The link's script, as the station calls it: the Lua state lives in the script host, a child
// process started for the script (kestrum-script-host, link/script_host_main.cpp), and loads,
// calls by name and global reads cross a socket to it (link/script_wire.h). What the script finds
// in its state is told in link/lua_engine.h.
//
// A call signature is a text of letters: those before ">" are the arguments, taken in order from
// the variable arguments; those after ">" are the results, each stored through the next argument,
// an address.
//   letter  argument (caller passes -> script sees)     result (caller passes -> stored)
//   b       int -> boolean                               int* -> 1 or 0 (must be a boolean)
//   d       double -> float number                       double* (number or numeric string)
//   i       int -> float number (3 arrives as 3.0)       int* truncated toward zero
//   x       (not an argument)                            int64_t* truncated toward zero
//   l       unsigned byte count, held for the next p     (not a result)
//   p       const void* -> a ByteArray block copy of     const void** -> a copy of the bytes of
//           the k-th l's count bytes; nil for count 0    a full userdata
//   s       const char* -> string; nil for null         const char** (string or number)
// A wrong letter, a p without its l, or a result of the wrong type fails the call (0); results
// stored before the wrong one keep their values. Texts and blocks handed out stay valid until the
// next call on the same script.
//
// Errors in scripts are reported through the error sink with the interpreter's message, never
// ignored.
//
// The host: the station waits a load or a call at most its time budget. A call past it, a host
// that crashes or answers what does not read, or one found ended between calls (killed from
// outside), is ended with its whole process group (every program the script started, unless one
// left the group) and the memory it held, said through the sink, and started afresh with the
// script loaded again, so that the next call is answered. The host holds no capability and can
// gain none (no_new_privs), has an address-space limit and a process group of its own, and ends
// when the thread that started it ends or the station's socket closes. Closing a script lets its
// finalizers run within the budget, then ends its group.
//
// Threads: a script is used by one thread, which must outlive it (its host ends with that
// thread); the user-interface thread in the station.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrum {

// Where script errors go: set by the application (a message box or error panel); stderr until
// then. The text is UTF-8.
using LuaErrorSink = std::function<void(const std::string& utf8Message)>;
void SetLuaErrorSink(LuaErrorSink sink);  // an empty function restores stderr

// Reports a script error given in the ANSI code page through the sink.
void ShowLuaError(const char* ansiText);

class LuaScript {
 public:
  // Memory a state may hold before allocations fail with a script memory error.
  static constexpr std::size_t kDefaultMemoryLimit = 256u << 20;
  // Time a load or a call may take: the caller never waits longer.
  static constexpr uint32_t kDefaultTimeBudgetMs = 2000;

  LuaScript();
  // Closes as Close(the budget) does.
  ~LuaScript();
  LuaScript(const LuaScript&) = delete;
  LuaScript& operator=(const LuaScript&) = delete;

  // Caps the state's memory (tests lower it to make allocations fail).
  void SetMemoryLimit(std::size_t bytes);
  // The state's memory as its host last said.
  std::size_t MemoryInUse() const { return memoryInUse_; }
  void SetTimeBudget(uint32_t ms) { budgetMs_ = ms; }
  uint32_t TimeBudgetMs() const { return budgetMs_; }
  // A host holds the state.
  bool Running() const { return host_ != nullptr; }
  // The host's process (its process group has the same number); -1 without one.
  pid_t HostPid() const;
  // How often a host was ended and started afresh.
  int Restarts() const { return restarts_; }
  // What the last load, call or global read did to the host: nothing; ended it and started it
  // afresh; ended it and could not start it afresh; found it down from before and could not
  // start it now.
  enum class Restart { kNone, kStarted, kFailed, kStillDown };
  Restart LastRestart() const { return lastRestart_; }
  // Why it ended the host ("script time limit exceeded (2000 ms) in RecvMessage", "the script's
  // process ended on signal 11 (Segmentation fault) in ..."); empty when it ended none.
  const std::string& LastEnd() const { return lastEnd_; }
  // The last error this script reported through the sink (UTF-8): what a failed load or start
  // said.
  const std::string& LastReported() const { return lastReported_; }
  // The size of a block the last call gave through a p result; 0 for any other address. Lets the
  // caller check a length the script returned alongside the block.
  std::size_t ResultBlockSize(const void* bytes) const;
  // Asks the host to close the state (its finalizers run) and waits for that at most waitMs,
  // then ends the host's group. True when the state closed in time. The script is empty
  // afterwards, as a new one, with its limits kept.
  bool Close(uint32_t waitMs);
  // The same, without waiting: the host closes the state while the caller goes on, within its
  // budget; EndScriptHosts ends it.
  void CloseLater();

  struct Host;

 private:
  friend int CreateLuaState(LuaScript& script);
  friend int LoadLuaScript(LuaScript& script, const std::string& path);
  friend int CallLuaFunctionV(LuaScript& script, const char* name, const char* signature,
                              va_list args);
  friend int HasLuaGlobalFunction(LuaScript& script, const char* name);
  friend int ReadLuaGlobalInteger(LuaScript& script, const char* name, int32_t* value);

  enum class Exchanged { kAnswered, kOverran, kEnded, kGarbled };
  // Reports an error (ANSI code page) through the sink and keeps it as LastReported.
  void Report(const std::string& ansiText);
  // Starts a host; false with the reason reported.
  bool Start();
  // Sends the request and waits for the answer within the budget.
  Exchanged Exchange(const std::string& request, std::string* reply);
  // The host is still there: one found ended is said, ended and started afresh.
  bool EnsureHost(const char* what);
  // What went wrong with the host during `what`, as LastEnd says it.
  std::string Cause(Exchanged how, const std::string& what);
  // Ends the host and, when the script was loaded, starts it afresh; says so.
  void Recover(const std::string& cause);
  // Starts a host and loads the script into it, without saying more than the load does.
  bool Revive();
  // Ends the host's group and reaps it.
  void EndHost();
  // The load's answer or 0 (the host was ended, why in *cause); errors reported.
  int LoadInto(const std::string& path, std::string* cause);

  std::unique_ptr<Host> host_;
  std::string path_;  // the script loaded, for a fresh start
  std::size_t limit_ = kDefaultMemoryLimit;
  std::size_t memoryInUse_ = 0;
  uint32_t budgetMs_ = kDefaultTimeBudgetMs;
  int restarts_ = 0;
  std::string lastEnd_;
  std::string lastReported_;
  Restart lastRestart_ = Restart::kNone;
  // The last call's p and s results, kept until the next call.
  std::vector<std::string> results_;
  std::vector<bool> resultIsBlock_;
};

// Starts a host with a fresh state: ByteArray required as a global first, then every standard
// library (bit32 included). Replaces a state the script already had (closed under the budget).
// 1 or 0 (the reason reported).
int CreateLuaState(LuaScript& script);
// Loads the file (UTF-8 path) as a chunk and runs it once so that its globals exist. A file that
// cannot be loaded (missing, syntax error) is reported and gives 0; an error while the chunk runs
// is reported and gives 1; a chunk past the budget ends the host and gives 0.
int LoadLuaScript(LuaScript& script, const std::string& path);
// Calls the global function by the signature (see above). 1 on success; 0 for a missing global
// (not reported), a bad signature or result type (not reported), a script error (reported) or an
// ended host (reported).
int CallLuaFunction(LuaScript& script, const char* name, const char* signature, ...);
int CallLuaFunctionV(LuaScript& script, const char* name, const char* signature, va_list args);
// 1 when the global is a function (read without running the script's metamethods), else 0.
int HasLuaGlobalFunction(LuaScript& script, const char* name);
// Reads a global number truncated toward zero to an int32. 1 when the global is a number in
// range, else 0 (absent, a string, ...).
int ReadLuaGlobalInteger(LuaScript& script, const char* name, int32_t* value);
// Waits for the hosts closing after CloseLater, each at most its budget from its close and all at
// most capMs, then ends their groups; the station's way out. True when every one closed in time.
bool EndScriptHosts(uint32_t capMs);

}  // namespace kestrum
