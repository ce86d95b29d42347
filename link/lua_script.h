// The link's script engine: a Lua 5.3 state with the standard libraries and ByteArray, a script
// file loaded into it, and global script functions called through a call signature.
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
//   p       const void* -> a ByteArray block copy of     const void** -> the bytes of a
//           the k-th l's count bytes; nil for count 0    full userdata
//   s       const char* -> string; nil for null         const char** (string or number)
// A wrong letter, a p without its l, or a result of the wrong type fails the call (0); results
// stored before the wrong one keep their values. Texts and blocks handed out stay valid until the
// next call on the same script.
//
// Errors in scripts are reported through the error sink with the interpreter's message, never
// ignored; the stack is left holding only the last call's results. A script state is used by one
// thread only (the user-interface thread).
//
// Every load and every call runs on the script's own thread under a time budget, and the caller
// waits for it at most that long. A count hook looks at the clock every kHookInstructions
// instructions and, a little before the budget is spent, raises "script time limit exceeded" on
// every instruction, so a script that loops (even one that catches errors with pcall) is stopped
// cleanly; the pattern matcher of the string library counts its steps and raises the same error.
// Finalizers and xpcall message handlers are script code under the same budget (lua_guards.h):
// finalizers run when collectgarbage returns and at the end of the load or call that left them.
// A call still running when the budget is spent (stuck in a C function: a blocking read, a
// command) is abandoned: the caller gets 0 with the error reported, the script counts as stopped
// (every later call gives 0 at once, unreported) and its thread closes the state whenever the
// call returns. Memory is capped by the state's allocator.
//
// Scripts take text chunks only: the script file, load, loadfile, dofile and require refuse
// precompiled code, which Lua does not verify. A script cannot end the process (os.exit raises)
// nor take its budget away (of the debug library only traceback is there).
//
// Scripts run without the station's privileges: the script thread holds no capability and can
// gain none (no_new_privs), and native code cannot be loaded (package.loadlib and the C
// searchers are removed).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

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
  static constexpr int kHookInstructions = 1000;

  LuaScript();
  ~LuaScript();
  LuaScript(const LuaScript&) = delete;
  LuaScript& operator=(const LuaScript&) = delete;

  // The state, for the caller's thread between calls; null without one or once stopped.
  lua_State* state() const;
  // Caps the state's memory (tests lower it to make allocations fail).
  void SetMemoryLimit(std::size_t bytes);
  std::size_t MemoryInUse() const;
  void SetTimeBudget(uint32_t ms);
  uint32_t TimeBudgetMs() const;
  // True once a call had to be abandoned: the script does nothing more until it is created anew.
  bool Stopped() const;
  // True when the last load, call or global read ran out of its budget and was stopped by it
  // (the script goes on); false when it ended in time or had to be abandoned (Stopped).
  bool LastCallOverran() const;
  // The size of a block the last call gave through a p result; 0 for any other address. Lets the
  // caller check a length the script returned alongside the block.
  std::size_t ResultBlockSize(const void* bytes) const;
  // Closes the state on the script's thread, which runs the script's finalizers, and waits for
  // that at most waitMs (the destructor waits a call's budget); a close that takes longer goes on
  // without anybody waiting for it, and EndLuaThreads counts it. True when the state was closed
  // in time. The script is empty afterwards, as a new one, with its limits kept.
  bool Close(uint32_t waitMs);

  struct Core;  // shared by the script and its thread

 private:
  friend int CreateLuaState(LuaScript& script);
  friend int LoadLuaScript(LuaScript& script, const std::string& path);
  friend int CallLuaFunctionV(LuaScript& script, const char* name, const char* signature,
                              va_list args);
  friend int HasLuaGlobalFunction(LuaScript& script, const char* name);
  friend int ReadLuaGlobalInteger(LuaScript& script, const char* name, int32_t* value);
  // Runs job on the script thread and waits at most the budget. False when it was abandoned or
  // the script is stopped.
  bool Run(std::function<void()> job, const char* what);

  std::shared_ptr<Core> core_;
};

// Creates the state: ByteArray required as a global first, then every standard library (bit32
// included). Replaces a state the script already had. 1 or 0.
int CreateLuaState(LuaScript& script);
// Loads the file (UTF-8 path) as a chunk and runs it once so that its globals exist. A file that
// cannot be loaded (missing, syntax error) is reported and gives 0; an error while the chunk runs
// is reported and gives 1.
int LoadLuaScript(LuaScript& script, const std::string& path);
// Calls the global function by the signature (see above). 1 on success; 0 for a missing global
// (not reported), a bad signature or result type (not reported) or a script error (reported).
int CallLuaFunction(LuaScript& script, const char* name, const char* signature, ...);
int CallLuaFunctionV(LuaScript& script, const char* name, const char* signature, va_list args);
// 1 when the global is a function (read without running the script's metamethods), else 0.
int HasLuaGlobalFunction(LuaScript& script, const char* name);
// Waits until no script thread is left but those stuck in an abandoned call, at most capMs counted
// from the last Close. False when one still runs: the program must then end without its
// destructors.
bool EndLuaThreads(uint32_t capMs);
// Script threads held by an abandoned call that has not returned.
int StuckLuaThreads();
// Reads a global number truncated toward zero to an int32 without running the script's error
// paths unprotected. 1 when the global is a number in range, else 0 (absent, a string, ...).
int ReadLuaGlobalInteger(LuaScript& script, const char* name, int32_t* value);

}  // namespace kestrum
