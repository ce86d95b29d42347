#include "link/lua_script.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "link/byte_array.h"
#include "link/link_log.h"
#include "link/lua_api.h"
#include "platform/text.h"

namespace kestrum {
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
  LinkLog("unprotected script error: " + ErrorText(L));
  return 0;
}

int OpenLibraries(lua_State* L) {
  luaL_requiref(L, "ByteArray", luaopen_ByteArray, 1);
  lua_pop(L, 1);
  luaL_openlibs(L);
  return 0;
}

int LoadFile(lua_State* L) {
  const char* path = static_cast<const char*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (luaL_loadfilex(L, path, nullptr) != LUA_OK) return lua_error(L);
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

struct CallContext {
  const char* name;
  const char* args;     // argument letters
  const char* results;  // result letters (empty for none)
  va_list* ap;
  std::vector<std::pair<const void*, std::size_t>>* resultBlocks;
  bool missing = false;
  bool failed = false;
};

// Runs inside lua_pcall, so that every error (also a metamethod on the globals or a memory
// error while pushing) stays protected. Returns the call's results, which stay on the stack.
int CallProtected(lua_State* L) {
  auto* c = static_cast<CallContext*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (lua_getglobal(L, c->name) == LUA_TNIL) {
    c->missing = true;
    return 0;
  }
  va_list& ap = *c->ap;
  // Plain locals only: with the C build of Lua an error here is a longjmp.
  unsigned counts[32];
  std::size_t countsHeld = 0;
  std::size_t countsUsed = 0;
  int nargs = 0;
  for (const char* a = c->args; *a != '\0'; ++a) {
    switch (*a) {
      case 'b': lua_pushboolean(L, va_arg(ap, int) != 0); break;
      case 'd': lua_pushnumber(L, va_arg(ap, double)); break;
      case 'i': lua_pushnumber(L, static_cast<lua_Number>(va_arg(ap, int))); break;
      case 'l':  // pushes nothing: the count waits for its p
        if (countsHeld == std::size(counts)) {
          c->failed = true;
          return 0;
        }
        counts[countsHeld++] = va_arg(ap, unsigned);
        continue;
      case 'p': {
        const void* bytes = va_arg(ap, const void*);
        if (countsUsed == countsHeld) {
          c->failed = true;
          return 0;
        }
        unsigned count = counts[countsUsed++];
        if (count == 0) {
          lua_pushnil(L);
        } else if (bytes == nullptr || count > kByteArrayMaxBlock) {
          c->failed = true;
          return 0;
        } else {
          PushByteArrayBlock(L, bytes, count);
        }
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (s != nullptr) {
          lua_pushstring(L, s);
        } else {
          lua_pushnil(L);
        }
        break;
      }
      default:
        c->failed = true;
        return 0;
    }
    ++nargs;
    luaL_checkstack(L, 1, "too many arguments");
  }
  const int nresults = static_cast<int>(std::strlen(c->results));
  luaL_checkstack(L, nresults, "too many results");
  lua_call(L, nargs, nresults);

  const int first = lua_gettop(L) - nresults + 1;
  for (int k = 0; k < nresults; ++k) {
    const int idx = first + k;
    bool ok = true;
    switch (c->results[k]) {
      case 'b':
        ok = lua_isboolean(L, idx);
        if (ok) *va_arg(ap, int*) = lua_toboolean(L, idx) ? 1 : 0;
        break;
      case 'd': {
        int isnum = 0;
        lua_Number v = lua_tonumberx(L, idx, &isnum);
        ok = isnum != 0;
        if (ok) *va_arg(ap, double*) = v;
        break;
      }
      case 'i': {
        int32_t v = 0;
        ok = ToInt32(L, idx, &v);
        if (ok) *va_arg(ap, int*) = v;
        break;
      }
      case 'x': {
        int64_t v = 0;
        ok = ToInt64(L, idx, &v);
        if (ok) *va_arg(ap, int64_t*) = v;
        break;
      }
      case 'p':
        ok = lua_type(L, idx) == LUA_TUSERDATA;
        if (ok) {
          const void* bytes = lua_touserdata(L, idx);
          c->resultBlocks->emplace_back(bytes, lua_rawlen(L, idx));
          *va_arg(ap, const void**) = bytes;
        }
        break;
      case 's': {
        int t = lua_type(L, idx);
        ok = t == LUA_TSTRING || t == LUA_TNUMBER;
        // A number turns into its string in place, so the text stays referenced by the stack.
        if (ok) *va_arg(ap, const char**) = lua_tostring(L, idx);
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
  const char* name;
  int32_t value = 0;
  bool ok = false;
};

int ReadGlobalProtected(lua_State* L) {
  auto* g = static_cast<GlobalContext*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getglobal(L, g->name);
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

}  // namespace

// Arms the time budget for one load or call and disarms it on leaving.
class LuaBudget {
 public:
  LuaBudget(LuaScript& script, const char* what) : s_(script) {
    s_.expired_ = false;
    s_.budgetWhat_ = what != nullptr ? what : "";
    s_.deadlineNs_ = SteadyNs() + static_cast<int64_t>(s_.budgetMs_) * 1000000;
  }
  ~LuaBudget() {
    s_.deadlineNs_ = 0;
    if (s_.expired_) {
      s_.expired_ = false;
      lua_sethook(s_.L_, &LuaScript::Hook, LUA_MASKCOUNT, LuaScript::kHookInstructions);
    }
  }
  LuaBudget(const LuaBudget&) = delete;
  LuaBudget& operator=(const LuaBudget&) = delete;

 private:
  LuaScript& s_;
};

void LuaScript::Hook(lua_State* L, lua_Debug*) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  auto* s = static_cast<LuaScript*>(ud);
  if (s == nullptr || s->deadlineNs_ == 0) return;
  if (!s->expired_) {
    if (SteadyNs() < s->deadlineNs_) return;
    // From now on every instruction raises, so a pcall inside the script cannot keep it going.
    s->expired_ = true;
    lua_sethook(L, &LuaScript::Hook, LUA_MASKCOUNT, 1);
  }
  luaL_error(L, "script time limit exceeded (%d ms) in %s", static_cast<int>(s->budgetMs_),
             s->budgetWhat_);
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

LuaScript::~LuaScript() {
  if (L_ != nullptr) lua_close(L_);
}

std::size_t LuaScript::ResultBlockSize(const void* bytes) const {
  for (const auto& [p, size] : resultBlocks_) {
    if (p == bytes) return size;
  }
  return 0;
}

void* LuaScript::Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize) {
  auto* s = static_cast<LuaScript*>(ud);
  const std::size_t old = ptr != nullptr ? oldSize : 0;
  if (newSize == 0) {
    std::free(ptr);
    s->used_ -= old;
    return nullptr;
  }
  if (newSize > old && s->used_ - old + newSize > s->limit_) return nullptr;
  void* p = std::realloc(ptr, newSize);
  if (p == nullptr) return nullptr;
  s->used_ = s->used_ - old + newSize;
  return p;
}

int CreateLuaState(LuaScript& script) {
  if (script.L_ != nullptr) {
    lua_close(script.L_);
    script.L_ = nullptr;
    script.resultBlocks_.clear();
  }
  lua_State* L = lua_newstate(&LuaScript::Allocate, &script);
  if (L == nullptr) return 0;
  lua_atpanic(L, Panic);
  lua_sethook(L, &LuaScript::Hook, LUA_MASKCOUNT, LuaScript::kHookInstructions);
  lua_pushcfunction(L, OpenLibraries);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    ShowLuaError(ErrorText(L).c_str());
    lua_close(L);
    return 0;
  }
  script.L_ = L;
  return 1;
}

int LoadLuaScript(LuaScript& script, const std::string& path) {
  lua_State* L = script.state();
  if (L == nullptr) return 0;
  LuaBudget budget(script, "the script's main chunk");
  // Paths are UTF-8 on Linux, which is what fopen takes.
  lua_settop(L, 0);
  lua_pushcfunction(L, LoadFile);
  lua_pushlightuserdata(L, const_cast<char*>(path.c_str()));
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    ShowLuaError(ErrorText(L).c_str());
    lua_settop(L, 0);
    return 0;
  }
  // The main chunk defines the script's globals; its error is shown but keeps the load.
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) ShowLuaError(ErrorText(L).c_str());
  lua_settop(L, 0);
  return 1;
}

int CallLuaFunction(LuaScript& script, const char* name, const char* signature, ...) {
  va_list ap;
  va_start(ap, signature);
  int rc = CallLuaFunctionV(script, name, signature, ap);
  va_end(ap);
  return rc;
}

int CallLuaFunctionV(LuaScript& script, const char* name, const char* signature, va_list args) {
  lua_State* L = script.state();
  if (L == nullptr || name == nullptr) return 0;
  // The previous call's results are released here.
  lua_settop(L, 0);
  script.resultBlocks_.clear();

  std::string argLetters;
  const char* results = "";
  if (signature != nullptr) {
    const char* gt = std::strchr(signature, '>');
    argLetters.assign(signature, gt != nullptr ? static_cast<std::size_t>(gt - signature)
                                               : std::strlen(signature));
    if (gt != nullptr) results = gt + 1;
    if (!ValidResultLetters(results)) return 0;
  }
  LuaBudget budget(script, name);
  va_list ap;
  va_copy(ap, args);
  CallContext c{name, argLetters.c_str(), results, &ap, &script.resultBlocks_};
  lua_pushcfunction(L, CallProtected);
  lua_pushlightuserdata(L, &c);
  int status = lua_pcall(L, 1, LUA_MULTRET, 0);
  va_end(ap);
  if (status != LUA_OK) {
    ShowLuaError(ErrorText(L).c_str());
    lua_settop(L, 0);
    script.resultBlocks_.clear();
    return 0;
  }
  if (c.missing) return 0;
  if (c.failed) return 0;
  return 1;
}

int HasLuaGlobalFunction(LuaScript& script, const char* name) {
  lua_State* L = script.state();
  if (L == nullptr || name == nullptr) return 0;
  lua_settop(L, 0);
  lua_pushcfunction(L, CheckGlobalFunction);
  lua_pushlightuserdata(L, const_cast<char*>(name));
  int found = 0;
  if (lua_pcall(L, 1, 1, 0) == LUA_OK) found = lua_toboolean(L, -1);
  lua_settop(L, 0);
  return found ? 1 : 0;
}

int ReadLuaGlobalInteger(LuaScript& script, const char* name, int32_t* value) {
  lua_State* L = script.state();
  if (L == nullptr || name == nullptr) return 0;
  lua_settop(L, 0);
  script.resultBlocks_.clear();
  LuaBudget budget(script, name);
  GlobalContext g{name};
  lua_pushcfunction(L, ReadGlobalProtected);
  lua_pushlightuserdata(L, &g);
  int status = lua_pcall(L, 1, 0, 0);
  if (status != LUA_OK) {
    ShowLuaError(ErrorText(L).c_str());
    lua_settop(L, 0);
    return 0;
  }
  if (!g.ok) return 0;
  if (value != nullptr) *value = g.value;
  return 1;
}

}  // namespace kestrum
