#include "link/lua_script.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "link/byte_array.h"
#include "link/lua_api.h"
#include "link/lua_guards.h"
#include "link/lua_pattern.h"
#include "platform/text.h"

namespace kestrum {

// Everything the script thread touches. The thread holds a reference of its own, so a script
// that abandons a stuck call can go away while the call is still running.
struct LuaScript::Core {
  // The state and what its allocator and hook keep: used on the script thread while a job runs,
  // by the owner's thread between jobs (the job hand-over below orders the two).
  lua_State* L = nullptr;
  std::size_t used = 0;
  std::size_t limit = kDefaultMemoryLimit;
  std::vector<std::pair<const void*, std::size_t>> resultBlocks;
  uint32_t budgetMs = kDefaultTimeBudgetMs;
  int64_t deadlineNs = 0;  // steady clock; 0 while no job runs
  bool expired = false;
  bool lastOverran = false;  // the last budgeted job spent its budget (and was stopped by it)
  std::string budgetWhat;

  // The job hand-over.
  std::mutex m;
  std::condition_variable cv;
  std::function<void()> job;
  uint64_t posted = 0, finished = 0;
  bool quit = false;
  bool abandoned = false;
  bool closed = false;  // the thread closed the state and is ending
  bool countedStuck = false;  // counted in ScriptThreads::stuck until the thread ends
  std::thread thread;

  static void* Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize);
  static void Hook(lua_State* L, lua_Debug* ar);
};

namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

LuaErrorSink& Sink() {
  static LuaErrorSink sink;
  return sink;
}

// The message of the error on top of the stack.
std::string ErrorText(lua_State* L) {
  const char* m = lua_tostring(L, -1);
  if (m != nullptr) return m;
  return std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
}

int Panic(lua_State* L) {
  // Only reached by an error outside every protected call; Lua aborts after this returns.
  std::fprintf(stderr, "unprotected script error: %s\n", ErrorText(L).c_str());
  return 0;
}

// No native code: the C searchers and loadlib would run it with everything the process holds.
void RemoveNativeLoading(lua_State* L) {
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    lua_setfield(L, -2, "loadlib");
    lua_pushstring(L, "");
    lua_setfield(L, -2, "cpath");
    if (lua_getfield(L, -1, "searchers") == LUA_TTABLE) {
      // Preload and Lua files stay; the C and all-in-one C searchers go.
      lua_pushnil(L);
      lua_rawseti(L, -2, 4);
      lua_pushnil(L);
      lua_rawseti(L, -2, 3);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

// load and loadfile with their mode argument forced to text. Lua has no verifier for
// precompiled chunks: a malformed one crashes the interpreter, and with it the station.
// Upvalues: the library's function and the position of its mode argument.
int TextOnlyLoad(lua_State* L) {
  const int modeArg = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
  // Arguments after the mode (an environment) keep their absence: absent and nil differ there.
  if (lua_gettop(L) < modeArg) lua_settop(L, modeArg);
  lua_pushliteral(L, "t");
  lua_replace(L, modeArg);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

int TextOnlyDofile(lua_State* L) {
  const char* path = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, path, "t") != LUA_OK) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// The Lua-file searcher of require, loading text only. Upvalues: package, package.searchpath.
int TextOnlySearcher(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  if (lua_getfield(L, lua_upvalueindex(1), "path") != LUA_TSTRING)
    return luaL_error(L, "'package.path' must be a string");
  const int path = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushstring(L, name);
  lua_pushvalue(L, path);
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) return 1;  // the searched names, as the searcher protocol has it
  lua_pop(L, 1);
  const char* file = lua_tostring(L, -1);
  if (file == nullptr) return 0;
  if (luaL_loadfilex(L, file, "t") != LUA_OK)
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
  lua_pushstring(L, file);
  return 2;
}

void WrapLoad(lua_State* L, int table, const char* name, int modeArg) {
  if (lua_getfield(L, table, name) != LUA_TFUNCTION) {
    lua_pop(L, 1);
    return;
  }
  lua_pushinteger(L, modeArg);
  lua_pushcclosure(L, TextOnlyLoad, 2);
  lua_setfield(L, table, name);
}

void TextChunksOnly(lua_State* L) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  const int g = lua_gettop(L);
  WrapLoad(L, g, "load", 3);
  WrapLoad(L, g, "loadstring", 3);  // only with 5.1 compatibility
  WrapLoad(L, g, "loadfile", 2);
  lua_pushcfunction(L, TextOnlyDofile);
  lua_setfield(L, g, "dofile");
  if (lua_getfield(L, g, "package") == LUA_TTABLE) {
    const int package = lua_gettop(L);
    if (lua_getfield(L, package, "searchers") == LUA_TTABLE) {
      lua_pushvalue(L, package);
      lua_getfield(L, package, "searchpath");
      lua_pushcclosure(L, TextOnlySearcher, 2);
      lua_rawseti(L, -2, 2);
    }
    lua_pop(L, 1);
  }
  lua_settop(L, g - 1);
}

int RefuseExit(lua_State* L) {
  return luaL_error(L, "os.exit is not available to link scripts: the station ends only from its window");
}

// A script neither ends the process (settings unsaved, workers running) nor takes its own time
// budget away: os.exit raises, and of the debug library only traceback stays (the rest reaches
// hooks, upvalues and locals, and with them the budget and the text-only loaders).
void KeepTheStationInCharge(lua_State* L) {
  lua_getglobal(L, "os");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, RefuseExit);
    lua_setfield(L, -2, "exit");
  }
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_getglobal(L, "debug");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "traceback");
    lua_setfield(L, -3, "traceback");
  }
  lua_pop(L, 1);
  lua_pushvalue(L, -1);
  lua_setglobal(L, "debug");
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "debug");
  lua_pop(L, 2);
}

int OpenLibraries(lua_State* L) {
  luaL_requiref(L, "ByteArray", luaopen_ByteArray, 1);
  lua_pop(L, 1);
  luaL_openlibs(L);
  RemoveNativeLoading(L);
  TextChunksOnly(L);
  KeepTheStationInCharge(L);
  OpenBoundedPatterns(L);
  OpenBudgetedGuards(L);
  return 0;
}

int LoadFile(lua_State* L) {
  const char* path = static_cast<const char*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (luaL_loadfilex(L, path, "t") != LUA_OK) return lua_error(L);
  return 1;
}

bool ToInt64(lua_State* L, int idx, int64_t* out) {
  if (lua_isinteger(L, idx)) {
    *out = static_cast<int64_t>(lua_tointeger(L, idx));
    return true;
  }
  int isnum = 0;
  lua_Number v = lua_tonumberx(L, idx, &isnum);
  if (!isnum) return false;
  v = std::trunc(v);
  // Out-of-range or NaN values have no integer; converting them would be undefined.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool ToInt32(lua_State* L, int idx, int32_t* out) {
  int64_t v = 0;
  if (!ToInt64(L, idx, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// One argument, copied out of the caller's list: the script thread never reads the caller's
// memory, which an abandoned call would outlive.
struct CallArg {
  char letter = 0;
  bool isNil = false;
  double number = 0;
  std::string bytes;  // 's' text, 'p' block
};

// One result as read on the script thread; the caller stores it through its address.
struct CallResult {
  char letter = 0;
  int32_t i = 0;
  double d = 0;
  int64_t x = 0;
  const void* p = nullptr;
  const char* s = nullptr;
};

struct CallJob {
  std::string name;
  std::vector<CallArg> args;
  std::string results;  // result letters
  CallResult out[32];
  int stored = 0;
  bool missing = false;
  bool failed = false;
  bool error = false;
  std::string message;
  std::vector<std::pair<const void*, std::size_t>>* resultBlocks = nullptr;
};

// Runs inside lua_pcall, so that every error (also a metamethod on the globals or a memory
// error while pushing) stays protected. Returns the call's results, which stay on the stack.
// Plain locals only: with the C build of Lua an error here is a longjmp.
int CallProtected(lua_State* L) {
  auto* c = static_cast<CallJob*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (lua_getglobal(L, c->name.c_str()) == LUA_TNIL) {
    c->missing = true;
    return 0;
  }
  int nargs = 0;
  for (const CallArg& a : c->args) {
    switch (a.letter) {
      case 'b': lua_pushboolean(L, a.number != 0); break;
      case 'd':
      case 'i': lua_pushnumber(L, a.number); break;
      case 'p':
        if (a.isNil) {
          lua_pushnil(L);
        } else {
          PushByteArrayBlock(L, a.bytes.data(), a.bytes.size());
        }
        break;
      case 's':
        if (a.isNil) {
          lua_pushnil(L);
        } else {
          lua_pushstring(L, a.bytes.c_str());
        }
        break;
      default:
        c->failed = true;
        return 0;
    }
    ++nargs;
    luaL_checkstack(L, 1, "too many arguments");
  }
  const int nresults = static_cast<int>(c->results.size());
  luaL_checkstack(L, nresults, "too many results");
  lua_call(L, nargs, nresults);

  const int first = lua_gettop(L) - nresults + 1;
  for (int k = 0; k < nresults; ++k) {
    const int idx = first + k;
    CallResult& r = c->out[k];
    r.letter = c->results[static_cast<std::size_t>(k)];
    bool ok = true;
    switch (r.letter) {
      case 'b':
        ok = lua_isboolean(L, idx);
        if (ok) r.i = lua_toboolean(L, idx) ? 1 : 0;
        break;
      case 'd': {
        int isnum = 0;
        r.d = lua_tonumberx(L, idx, &isnum);
        ok = isnum != 0;
        break;
      }
      case 'i':
        ok = ToInt32(L, idx, &r.i);
        break;
      case 'x':
        ok = ToInt64(L, idx, &r.x);
        break;
      case 'p':
        ok = lua_type(L, idx) == LUA_TUSERDATA;
        if (ok) {
          r.p = lua_touserdata(L, idx);
          c->resultBlocks->emplace_back(r.p, lua_rawlen(L, idx));
        }
        break;
      case 's': {
        int t = lua_type(L, idx);
        ok = t == LUA_TSTRING || t == LUA_TNUMBER;
        // A number turns into its string in place, so the text stays referenced by the stack.
        if (ok) r.s = lua_tostring(L, idx);
        break;
      }
      default:
        ok = false;
        break;
    }
    if (!ok) {
      c->failed = true;
      break;
    }
    c->stored = k + 1;
  }
  return nresults;
}

bool ValidResultLetters(const char* results) {
  for (const char* r = results; *r != '\0'; ++r) {
    if (std::strchr("bdixps", *r) == nullptr) return false;
  }
  return true;
}

struct GlobalContext {
  std::string name;
  int32_t value = 0;
  bool ok = false;
  bool error = false;
  std::string message;
};

int ReadGlobalProtected(lua_State* L) {
  auto* g = static_cast<GlobalContext*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getglobal(L, g->name.c_str());
  if (lua_type(L, -1) == LUA_TNUMBER) {
    g->ok = ToInt32(L, -1, &g->value);
  }
  return 0;
}

// Raw read of a global, in a protected call: neither a metamethod nor a memory error escapes.
int CheckGlobalFunction(lua_State* L) {
  const char* name = static_cast<const char*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_pushboolean(L, lua_rawget(L, -2) == LUA_TFUNCTION);
  return 1;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The hook stops a script this long before the caller stops waiting, so that a script the hook
// can stop always ends cleanly.
uint32_t HookLeadMs(uint32_t budgetMs) { return std::min<uint32_t>(250, budgetMs / 4); }

// The script thread gives up every capability and the means to gain one through exec; a script
// then cannot reach what the station holds for its drives (CAP_SYS_RAWIO). Capabilities are per
// thread: the workers keep theirs.
bool DropThreadPrivileges(std::string* why) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *why = std::string("cannot set no_new_privs on the script thread: ") + std::strerror(errno);
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) {
    *why = std::string("cannot drop the script thread's capabilities: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Script threads still alive, stuck ones included: the program ends without its destructors
// while one runs. Never destroyed, since detached threads use it to the end.
struct ScriptThreads {
  std::mutex m;
  std::condition_variable cv;
  int alive = 0;
  int stuck = 0;  // of those, threads whose call was abandoned: nobody waits for them
  std::chrono::steady_clock::time_point lastClose{};
};

ScriptThreads& Threads() {
  static auto* threads = new ScriptThreads;
  return *threads;
}

void ScriptThreadMain(std::shared_ptr<LuaScript::Core> core) {
  std::unique_lock lock(core->m);
  for (;;) {
    core->cv.wait(lock, [&] { return core->job || core->quit || core->abandoned; });
    if (!core->job) break;
    std::function<void()> job = std::move(core->job);
    core->job = nullptr;
    lock.unlock();
    job();
    lock.lock();
    ++core->finished;
    core->cv.notify_all();
    if (core->abandoned) break;
  }
  lua_State* L = core->L;
  core->L = nullptr;
  // Closing runs the script's finalizers as script code under a call's budget; one stuck in a
  // library function keeps the thread, and whoever waits for the close waits no longer than the
  // budget.
  core->expired = false;
  core->budgetWhat = "closing the script";
  core->deadlineNs =
      SteadyNs() + static_cast<int64_t>(core->budgetMs - HookLeadMs(core->budgetMs)) * 1000000;
  lock.unlock();
  if (L != nullptr) {
    lua_settop(L, 0);
    lua_pushcfunction(L, FinalizeAtClose);
    lua_pcall(L, 0, 0, 0);
    lua_close(L);
  }
  lock.lock();
  core->deadlineNs = 0;
  core->closed = true;
  core->cv.notify_all();
}

// The finalizers queued so far, in a protected call of their own above whatever the stack holds.
// False with the error on top.
bool RunFinalizersInBudget(lua_State* L) {
  lua_pushcfunction(L, RunPendingFinalizers);
  return lua_pcall(L, 0, 0, 0) == LUA_OK;
}

// Arms the time budget for one job on the script thread and disarms it on leaving.
class LuaBudget {
 public:
  LuaBudget(LuaScript::Core& core, const char* what) : c_(core) {
    c_.expired = false;
    c_.lastOverran = false;
    c_.budgetWhat = what != nullptr ? what : "";
    const uint32_t hookMs = c_.budgetMs - HookLeadMs(c_.budgetMs);
    c_.deadlineNs = SteadyNs() + static_cast<int64_t>(hookMs) * 1000000;
  }
  ~LuaBudget() {
    c_.deadlineNs = 0;
    c_.lastOverran = c_.expired;
    if (c_.expired) {
      c_.expired = false;
      lua_sethook(c_.L, &LuaScript::Core::Hook, LUA_MASKCOUNT, LuaScript::kHookInstructions);
    }
  }
  LuaBudget(const LuaBudget&) = delete;
  LuaBudget& operator=(const LuaBudget&) = delete;

 private:
  LuaScript::Core& c_;
};

std::string SlowCloseText(uint32_t budgetMs) {
  return "closing the script took longer than " + std::to_string(budgetMs) +
         " ms (a finalizer that does not return): it was left to end with the station";
}

std::string StoppedText(uint32_t budgetMs, const char* what) {
  return "script time limit exceeded (" + std::to_string(budgetMs) + " ms) in " + std::string(what) +
         ": the script is stuck in a library function and was stopped";
}

}  // namespace

void LuaScript::Core::Hook(lua_State* L, lua_Debug*) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  auto* c = static_cast<Core*>(ud);
  if (c == nullptr || c->deadlineNs == 0) return;
  if (!c->expired) {
    if (SteadyNs() < c->deadlineNs) return;
    // From now on every instruction raises, so a pcall inside the script cannot keep it going.
    c->expired = true;
    lua_sethook(L, &Core::Hook, LUA_MASKCOUNT, 1);
  }
  luaL_error(L, "script time limit exceeded (%d ms) in %s", static_cast<int>(c->budgetMs),
             c->budgetWhat.c_str());
}

bool LuaBudgetSpent(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  const auto* c = static_cast<const LuaScript::Core*>(ud);
  return c != nullptr && c->deadlineNs != 0 && (c->expired || SteadyNs() >= c->deadlineNs);
}

void CheckLuaBudget(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  auto* c = static_cast<LuaScript::Core*>(ud);
  if (c == nullptr || c->deadlineNs == 0) return;
  if (c->expired || SteadyNs() >= c->deadlineNs) {
    if (!c->expired) {
      c->expired = true;
      lua_sethook(L, &LuaScript::Core::Hook, LUA_MASKCOUNT, 1);
    }
    luaL_error(L, "script time limit exceeded (%d ms) in %s", static_cast<int>(c->budgetMs),
               c->budgetWhat.c_str());
  }
}

void* LuaScript::Core::Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize) {
  auto* c = static_cast<Core*>(ud);
  const std::size_t old = ptr != nullptr ? oldSize : 0;
  if (newSize == 0) {
    std::free(ptr);
    c->used -= old;
    return nullptr;
  }
  if (newSize > old && c->used - old + newSize > c->limit) return nullptr;
  void* p = std::realloc(ptr, newSize);
  if (p == nullptr) return nullptr;
  c->used = c->used - old + newSize;
  return p;
}

void SetLuaErrorSink(LuaErrorSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void ShowLuaError(const char* ansiText) {
  std::string text = AnsiToWide(ansiText != nullptr ? std::string_view(ansiText) : std::string_view());
  LuaErrorSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(text);
  } else {
    std::fprintf(stderr, "script error: %s\n", text.c_str());
  }
}

LuaScript::LuaScript() : core_(std::make_shared<Core>()) {}

LuaScript::~LuaScript() {
  const bool stopped = Stopped();
  const uint32_t budgetMs = TimeBudgetMs();
  if (!Close(budgetMs) && !stopped) ShowLuaError(SlowCloseText(budgetMs).c_str());
}

bool LuaScript::Close(uint32_t waitMs) {
  std::shared_ptr<Core> core = core_;
  auto fresh = std::make_shared<Core>();
  std::unique_lock lock(core->m);
  fresh->limit = core->limit;
  fresh->budgetMs = core->budgetMs;
  core_ = fresh;
  {
    std::lock_guard threads(Threads().m);
    Threads().lastClose = std::chrono::steady_clock::now();
  }
  if (!core->thread.joinable()) {
    // Abandoned: the stuck thread closes the state if its call ever returns.
    if (core->abandoned) return false;
    lua_State* L = core->L;
    core->L = nullptr;
    lock.unlock();
    if (L != nullptr) lua_close(L);
    return true;
  }
  core->quit = true;
  core->cv.notify_all();
  std::thread thread = std::move(core->thread);
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return true;
  }
  const bool closed =
      core->cv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return core->closed; });
  lock.unlock();
  if (closed) {
    thread.join();
  } else {
    thread.detach();
  }
  return closed;
}

bool EndLuaThreads(uint32_t capMs) {
  ScriptThreads& t = Threads();
  std::unique_lock lock(t.m);
  // A thread stuck in a library function is not waited for: nothing says it ever returns.
  t.cv.wait_until(lock, t.lastClose + std::chrono::milliseconds(capMs), [&] { return t.alive == t.stuck; });
  return t.alive == 0;
}

int StuckLuaThreads() {
  std::lock_guard lock(Threads().m);
  return Threads().stuck;
}

lua_State* LuaScript::state() const {
  std::lock_guard lock(core_->m);
  return core_->abandoned ? nullptr : core_->L;
}

void LuaScript::SetMemoryLimit(std::size_t bytes) {
  std::lock_guard lock(core_->m);
  core_->limit = bytes;
}

std::size_t LuaScript::MemoryInUse() const {
  std::lock_guard lock(core_->m);
  return core_->used;
}

void LuaScript::SetTimeBudget(uint32_t ms) {
  std::lock_guard lock(core_->m);
  core_->budgetMs = ms;
}

uint32_t LuaScript::TimeBudgetMs() const {
  std::lock_guard lock(core_->m);
  return core_->budgetMs;
}

bool LuaScript::Stopped() const {
  std::lock_guard lock(core_->m);
  return core_->abandoned;
}

bool LuaScript::LastCallOverran() const {
  std::lock_guard lock(core_->m);
  return !core_->abandoned && core_->lastOverran;
}

std::size_t LuaScript::ResultBlockSize(const void* bytes) const {
  std::lock_guard lock(core_->m);
  for (const auto& [p, size] : core_->resultBlocks) {
    if (p == bytes) return size;
  }
  return 0;
}

bool LuaScript::Run(std::function<void()> job, const char* what) {
  std::unique_lock lock(core_->m);
  if (core_->abandoned) return false;
  if (!core_->thread.joinable()) {
    auto started = std::make_shared<std::pair<bool, std::string>>(false, "");
    std::shared_ptr<Core> core = core_;
    {
      std::lock_guard threads(Threads().m);
      ++Threads().alive;
    }
    core_->thread = std::thread([core, started] {
      std::string why;
      const bool dropped = DropThreadPrivileges(&why);
      {
        std::lock_guard relock(core->m);
        *started = {dropped, why};
        ++core->finished;  // the start counts as job 0
        core->cv.notify_all();
      }
      if (dropped) ScriptThreadMain(core);
      bool counted = false;
      {
        std::lock_guard relock(core->m);
        counted = core->countedStuck;
      }
      std::lock_guard threads(Threads().m);
      --Threads().alive;
      if (counted) --Threads().stuck;
      Threads().cv.notify_all();
    });
    ++core_->posted;
    core_->cv.wait(lock, [&] { return core_->finished >= core_->posted; });
    if (!started->first) {
      core_->thread.detach();
      core_->abandoned = true;
      lock.unlock();
      ShowLuaError(started->second.c_str());
      return false;
    }
  }
  const uint32_t budgetMs = core_->budgetMs;
  core_->job = std::move(job);
  const uint64_t ticket = ++core_->posted;
  core_->cv.notify_all();
  if (core_->cv.wait_for(lock, std::chrono::milliseconds(budgetMs),
                         [&] { return core_->finished >= ticket; }))
    return true;
  // Stuck where the hook cannot reach: the thread keeps the state and closes it when (if ever)
  // the call returns; this script does nothing more.
  core_->abandoned = true;
  core_->countedStuck = true;
  {
    std::lock_guard threads(Threads().m);
    ++Threads().stuck;
  }
  core_->cv.notify_all();
  core_->thread.detach();
  lock.unlock();
  ShowLuaError(StoppedText(budgetMs, what).c_str());
  return false;
}

int CreateLuaState(LuaScript& script) {
  // The old state is closed under a call's budget, on its own thread; the new one gets another.
  if (script.Stopped() || script.state() != nullptr) {
    const bool stopped = script.Stopped();
    const uint32_t budgetMs = script.TimeBudgetMs();
    if (!script.Close(budgetMs) && !stopped) ShowLuaError(SlowCloseText(budgetMs).c_str());
  }
  LuaScript::Core* c = script.core_.get();
  auto made = std::make_shared<std::pair<bool, std::string>>(false, "");
  const bool ran = script.Run([c, made] {
    lua_State* L = lua_newstate(&LuaScript::Core::Allocate, c);
    if (L == nullptr) return;
    lua_atpanic(L, Panic);
    lua_sethook(L, &LuaScript::Core::Hook, LUA_MASKCOUNT, LuaScript::kHookInstructions);
    lua_pushcfunction(L, OpenLibraries);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
      made->second = ErrorText(L);
      lua_close(L);
      return;
    }
    c->L = L;
    made->first = true;
  }, "the script's libraries");
  if (!ran) return 0;
  if (!made->second.empty()) ShowLuaError(made->second.c_str());
  return made->first ? 1 : 0;
}

int LoadLuaScript(LuaScript& script, const std::string& path) {
  if (script.state() == nullptr) return 0;
  struct Load {
    std::string path;
    int result = 0;
    std::vector<std::string> errors;
  };
  auto load = std::make_shared<Load>();
  load->path = path;
  LuaScript::Core* c = script.core_.get();
  const bool ran = script.Run([c, load] {
    lua_State* L = c->L;
    LuaBudget budget(*c, "the script's main chunk");
    // Paths are UTF-8 on Linux, which is what fopen takes.
    lua_settop(L, 0);
    lua_pushcfunction(L, LoadFile);
    lua_pushlightuserdata(L, const_cast<char*>(load->path.c_str()));
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
      load->errors.push_back(ErrorText(L));
      lua_settop(L, 0);
      return;
    }
    // The main chunk defines the script's globals; its error is shown but keeps the load.
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) load->errors.push_back(ErrorText(L));
    lua_settop(L, 0);
    if (!RunFinalizersInBudget(L) && load->errors.empty()) load->errors.push_back(ErrorText(L));
    lua_settop(L, 0);
    load->result = 1;
  }, "the script's main chunk");
  if (!ran) return 0;
  for (const std::string& e : load->errors) ShowLuaError(e.c_str());
  return load->result;
}

int CallLuaFunction(LuaScript& script, const char* name, const char* signature, ...) {
  va_list ap;
  va_start(ap, signature);
  int rc = CallLuaFunctionV(script, name, signature, ap);
  va_end(ap);
  return rc;
}

int CallLuaFunctionV(LuaScript& script, const char* name, const char* signature, va_list args) {
  if (script.state() == nullptr || name == nullptr) return 0;
  auto job = std::make_shared<CallJob>();
  job->name = name;
  std::string argLetters;
  if (signature != nullptr) {
    const char* gt = std::strchr(signature, '>');
    argLetters.assign(signature, gt != nullptr ? static_cast<std::size_t>(gt - signature)
                                               : std::strlen(signature));
    if (gt != nullptr) job->results = gt + 1;
    if (!ValidResultLetters(job->results.c_str()) || job->results.size() > std::size(job->out)) return 0;
  }
  va_list ap;
  va_copy(ap, args);
  // The arguments are taken here, on the caller's thread; a bad list fails before the script runs.
  unsigned counts[32];
  std::size_t countsHeld = 0, countsUsed = 0;
  bool bad = false;
  for (char letter : argLetters) {
    CallArg a;
    a.letter = letter;
    switch (letter) {
      case 'b': a.number = va_arg(ap, int) != 0 ? 1 : 0; break;
      case 'd': a.number = va_arg(ap, double); break;
      case 'i': a.number = static_cast<double>(va_arg(ap, int)); break;
      case 'l':  // pushes nothing: the count waits for its p
        if (countsHeld == std::size(counts)) {
          bad = true;
          break;
        }
        counts[countsHeld++] = va_arg(ap, unsigned);
        continue;
      case 'p': {
        const void* bytes = va_arg(ap, const void*);
        if (countsUsed == countsHeld) {
          bad = true;
          break;
        }
        const unsigned count = counts[countsUsed++];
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
    job->args.push_back(std::move(a));
  }
  if (bad) {
    va_end(ap);
    return 0;
  }

  LuaScript::Core* c = script.core_.get();
  job->resultBlocks = &c->resultBlocks;
  const bool ran = script.Run([c, job] {
    lua_State* L = c->L;
    // The previous call's results are released here.
    lua_settop(L, 0);
    c->resultBlocks.clear();
    LuaBudget budget(*c, job->name.c_str());
    lua_pushcfunction(L, CallProtected);
    lua_pushlightuserdata(L, job.get());
    if (lua_pcall(L, 1, LUA_MULTRET, 0) != LUA_OK) {
      job->error = true;
      job->message = ErrorText(L);
      lua_settop(L, 0);
      c->resultBlocks.clear();
    }
    // What the call left to finalize runs now, within its budget: an error there fails the call.
    if (!RunFinalizersInBudget(L)) {
      if (!job->error) job->message = ErrorText(L);
      job->error = true;
      lua_settop(L, 0);
      c->resultBlocks.clear();
    }
  }, name);
  if (!ran || job->error) {
    va_end(ap);
    if (ran) ShowLuaError(job->message.c_str());
    return 0;
  }
  // Results stored before a wrong one keep their values, as the caller sees them.
  for (int k = 0; k < job->stored; ++k) {
    const CallResult& r = job->out[k];
    switch (r.letter) {
      case 'b':
      case 'i': *va_arg(ap, int*) = r.i; break;
      case 'd': *va_arg(ap, double*) = r.d; break;
      case 'x': *va_arg(ap, int64_t*) = r.x; break;
      case 'p': *va_arg(ap, const void**) = r.p; break;
      case 's': *va_arg(ap, const char**) = r.s; break;
      default: break;
    }
  }
  va_end(ap);
  if (job->missing || job->failed) return 0;
  return 1;
}

int HasLuaGlobalFunction(LuaScript& script, const char* name) {
  if (script.state() == nullptr || name == nullptr) return 0;
  auto found = std::make_shared<std::pair<std::string, int>>(name, 0);
  LuaScript::Core* c = script.core_.get();
  const bool ran = script.Run([c, found] {
    lua_State* L = c->L;
    lua_settop(L, 0);
    lua_pushcfunction(L, CheckGlobalFunction);
    lua_pushlightuserdata(L, const_cast<char*>(found->first.c_str()));
    if (lua_pcall(L, 1, 1, 0) == LUA_OK) found->second = lua_toboolean(L, -1);
    lua_settop(L, 0);
  }, name);
  return ran && found->second ? 1 : 0;
}

int ReadLuaGlobalInteger(LuaScript& script, const char* name, int32_t* value) {
  if (script.state() == nullptr || name == nullptr) return 0;
  auto g = std::make_shared<GlobalContext>();
  g->name = name;
  LuaScript::Core* c = script.core_.get();
  const bool ran = script.Run([c, g] {
    lua_State* L = c->L;
    lua_settop(L, 0);
    c->resultBlocks.clear();
    LuaBudget budget(*c, g->name.c_str());
    lua_pushcfunction(L, ReadGlobalProtected);
    lua_pushlightuserdata(L, g.get());
    if (lua_pcall(L, 1, 0, 0) != LUA_OK || !RunFinalizersInBudget(L)) {
      g->error = true;
      g->message = ErrorText(L);
    }
    lua_settop(L, 0);
  }, name);
  if (!ran) return 0;
  if (g->error) {
    ShowLuaError(g->message.c_str());
    return 0;
  }
  if (!g->ok) return 0;
  if (value != nullptr) *value = g->value;
  return 1;
}

}  // namespace kestrum
