// The Lua 5.3 state a link script runs in: the standard libraries and ByteArray, a script file
// loaded into it, global functions called by name with plain values (script_call.h). The script
// host runs one in a child process of the station; nothing here limits time, which is the
// station's part (it ends the host).
//
// What a script finds:
//   - ByteArray as a global (required first, so also a loaded module), then every standard library
//     (base, package, coroutine, table, io, os, string, math, utf8, debug, bit32);
//   - text chunks only: the script file, load, loadfile, dofile and require refuse precompiled
//     code, which Lua does not verify;
//   - no native code: package.loadlib and the C searchers are removed;
//   - os.exit raises an error, and of the debug library only traceback is there;
//   - its memory capped by the state's allocator: past the limit, allocations fail with Lua's
//     "not enough memory".
// The standard streams are the process's own.
//
// One thread uses an engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/script_call.h"

struct lua_State;

namespace kestrum {

class LuaEngine {
 public:
  // Memory a state may hold before allocations fail.
  static constexpr std::size_t kDefaultMemoryLimit = 256u << 20;

  explicit LuaEngine(std::size_t memoryLimit = kDefaultMemoryLimit);
  // Closes the state, which runs the script's finalizers.
  ~LuaEngine();
  LuaEngine(const LuaEngine&) = delete;
  LuaEngine& operator=(const LuaEngine&) = delete;

  // Makes the state with its libraries; false with the reason.
  bool Open(std::string* why);
  // Loads the file (a UTF-8 path) as a text chunk and runs it once so that its globals exist.
  LoadReply Load(const std::string& path);
  // Calls the global function by name with the arguments, reading the results by their letters.
  CallReply Call(const CallRequest& request);
  // 1 when the global is a function, read raw (no metamethod of the globals runs).
  int HasGlobalFunction(const std::string& name);
  // A global number truncated toward zero to an int32.
  GlobalReply ReadGlobalInteger(const std::string& name);

  void SetMemoryLimit(std::size_t bytes) { limit_ = bytes; }
  std::size_t MemoryInUse() const { return used_; }
  // The state, between calls (tests and the in-process benchmark); null before Open.
  lua_State* state() const { return L_; }
  // Closes the state now (finalizers run); the engine is then empty.
  void Close();

 private:
  static void* Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize);

  lua_State* L_ = nullptr;
  std::size_t used_ = 0;
  std::size_t limit_;
};

}  // namespace kestrum
