#include "link/lua_engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/byte_array.h"
#include "link/lua_api.h"

namespace kestrum {
namespace {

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

// No native code: the C searchers and loadlib would run it in the script's process.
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
// precompiled chunks: a malformed one runs wild inside the interpreter.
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

// A script does not end its own process (the station would see a crash and start it afresh for
// nothing): os.exit raises; and of the debug library only traceback stays (the rest reaches
// upvalues and locals, and with them the text-only loaders).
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

// The call in progress, for the protected function below.
struct CallContext {
  const CallRequest* request;
  int stored;  // results checked so far
  bool missing;
  bool bad;    // a wrong argument letter or result type
};

// Runs inside lua_pcall, so that every error (also a metamethod on the globals or a memory error
// while pushing) stays protected. The results stay on the stack; those that are read are checked
// here (a number wanted as a text is turned into its string in place, which allocates), and
// copied out by the caller. Plain locals only: with the C build of Lua an error is a longjmp.
int CallProtected(lua_State* L) {
  auto* c = static_cast<CallContext*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (lua_getglobal(L, c->request->name.c_str()) == LUA_TNIL) {
    c->missing = true;
    return 0;
  }
  int nargs = 0;
  for (const ScriptValue& a : c->request->args) {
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
        c->bad = true;
        return 0;
    }
    ++nargs;
    luaL_checkstack(L, 1, "too many arguments");
  }
  const int nresults = static_cast<int>(c->request->resultLetters.size());
  luaL_checkstack(L, nresults, "too many results");
  lua_call(L, nargs, nresults);
  const int first = lua_gettop(L) - nresults + 1;
  for (int k = 0; k < nresults; ++k) {
    const int idx = first + k;
    bool ok = false;
    switch (c->request->resultLetters[static_cast<std::size_t>(k)]) {
      case 'b': ok = lua_isboolean(L, idx); break;
      case 'd': ok = lua_isnumber(L, idx); break;
      case 'i': {
        int32_t unused = 0;
        ok = ToInt32(L, idx, &unused);
        break;
      }
      case 'x': {
        int64_t unused = 0;
        ok = ToInt64(L, idx, &unused);
        break;
      }
      case 'p': ok = lua_type(L, idx) == LUA_TUSERDATA; break;
      case 's': {
        const int t = lua_type(L, idx);
        ok = t == LUA_TSTRING || t == LUA_TNUMBER;
        if (ok) lua_tostring(L, idx);
        break;
      }
      default: break;
    }
    if (!ok) break;
    c->stored = k + 1;
  }
  return nresults;
}

bool ValidResultLetters(const std::string& letters) {
  for (char r : letters)
    if (std::strchr("bdixps", r) == nullptr) return false;
  return true;
}

struct GlobalContext {
  const std::string* name;
  GlobalReply* reply;
};

int ReadGlobalProtected(lua_State* L) {
  auto* g = static_cast<GlobalContext*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getglobal(L, g->name->c_str());
  if (lua_type(L, -1) == LUA_TNUMBER) g->reply->result = ToInt32(L, -1, &g->reply->value) ? 1 : 0;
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

}  // namespace

void* LuaEngine::Allocate(void* ud, void* ptr, std::size_t oldSize, std::size_t newSize) {
  auto* e = static_cast<LuaEngine*>(ud);
  const std::size_t old = ptr != nullptr ? oldSize : 0;
  if (newSize == 0) {
    std::free(ptr);
    e->used_ -= old;
    return nullptr;
  }
  if (newSize > old && e->used_ - old + newSize > e->limit_) return nullptr;
  void* p = std::realloc(ptr, newSize);
  if (p == nullptr) return nullptr;
  e->used_ = e->used_ - old + newSize;
  return p;
}

LuaEngine::LuaEngine(std::size_t memoryLimit) : limit_(memoryLimit) {}

LuaEngine::~LuaEngine() { Close(); }

void LuaEngine::Close() {
  if (L_ == nullptr) return;
  lua_close(L_);
  L_ = nullptr;
}

bool LuaEngine::Open(std::string* why) {
  Close();
  lua_State* L = lua_newstate(&LuaEngine::Allocate, this);
  if (L == nullptr) {
    *why = "not enough memory for a script state";
    return false;
  }
  lua_atpanic(L, Panic);
  lua_pushcfunction(L, OpenLibraries);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    *why = ErrorText(L);
    lua_close(L);
    return false;
  }
  L_ = L;
  return true;
}

LoadReply LuaEngine::Load(const std::string& path) {
  LoadReply r;
  if (L_ == nullptr) {
    r.errors.push_back("no script state");
    return r;
  }
  lua_settop(L_, 0);
  lua_pushcfunction(L_, LoadFile);
  lua_pushlightuserdata(L_, const_cast<char*>(path.c_str()));
  if (lua_pcall(L_, 1, 1, 0) != LUA_OK) {
    r.errors.push_back(ErrorText(L_));
    lua_settop(L_, 0);
    return r;
  }
  // The main chunk defines the script's globals; its error is reported but keeps the load.
  if (lua_pcall(L_, 0, 0, 0) != LUA_OK) r.errors.push_back(ErrorText(L_));
  lua_settop(L_, 0);
  r.result = 1;
  return r;
}

CallReply LuaEngine::Call(const CallRequest& request) {
  CallReply reply;
  if (L_ == nullptr) {
    reply.message = "no script state";
    return reply;
  }
  if (!ValidResultLetters(request.resultLetters)) {
    reply.status = CallStatus::kBadSignature;
    return reply;
  }
  // The previous call's results are released here.
  lua_settop(L_, 0);
  CallContext c{&request, 0, false, false};
  lua_pushcfunction(L_, CallProtected);
  lua_pushlightuserdata(L_, &c);
  if (lua_pcall(L_, 1, LUA_MULTRET, 0) != LUA_OK) {
    reply.status = CallStatus::kError;
    reply.message = ErrorText(L_);
    lua_settop(L_, 0);
    return reply;
  }
  if (c.missing) {
    reply.status = CallStatus::kMissing;
    return reply;
  }
  if (c.bad) {
    reply.status = CallStatus::kBadSignature;
    return reply;
  }
  // The results are on the stack, checked up to the first of the wrong type; copying them out
  // raises nothing.
  const int n = static_cast<int>(request.resultLetters.size());
  const int first = lua_gettop(L_) - n + 1;
  std::size_t bytes = 0;
  for (int k = 0; k < c.stored; ++k) {
    const int idx = first + k;
    ScriptValue v;
    v.letter = request.resultLetters[static_cast<std::size_t>(k)];
    switch (v.letter) {
      case 'b': v.integer = lua_toboolean(L_, idx) ? 1 : 0; break;
      case 'd': v.number = lua_tonumber(L_, idx); break;
      case 'i': {
        int32_t i = 0;
        ToInt32(L_, idx, &i);
        v.integer = i;
        break;
      }
      case 'x': ToInt64(L_, idx, &v.integer); break;
      case 'p':
        v.bytes.assign(static_cast<const char*>(lua_touserdata(L_, idx)), lua_rawlen(L_, idx));
        break;
      case 's': {
        std::size_t len = 0;
        const char* s = lua_tolstring(L_, idx, &len);
        v.bytes.assign(s, len);
        break;
      }
      default: break;
    }
    bytes += v.bytes.size();
    if (bytes > kMaxCallResultBytes) {
      lua_settop(L_, 0);
      reply.results.clear();
      reply.status = CallStatus::kError;
      reply.message = request.name + " returned more than " + std::to_string(kMaxCallResultBytes >> 20) +
                      " MB of results";
      return reply;
    }
    reply.results.push_back(std::move(v));
  }
  reply.status = static_cast<int>(reply.results.size()) == n ? CallStatus::kOk : CallStatus::kWrongResult;
  return reply;
}

int LuaEngine::HasGlobalFunction(const std::string& name) {
  if (L_ == nullptr) return 0;
  lua_settop(L_, 0);
  lua_pushcfunction(L_, CheckGlobalFunction);
  lua_pushlightuserdata(L_, const_cast<char*>(name.c_str()));
  int found = 0;
  if (lua_pcall(L_, 1, 1, 0) == LUA_OK) found = lua_toboolean(L_, -1);
  lua_settop(L_, 0);
  return found;
}

GlobalReply LuaEngine::ReadGlobalInteger(const std::string& name) {
  GlobalReply reply;
  if (L_ == nullptr) return reply;
  lua_settop(L_, 0);
  GlobalContext g{&name, &reply};
  lua_pushcfunction(L_, ReadGlobalProtected);
  lua_pushlightuserdata(L_, &g);
  if (lua_pcall(L_, 1, 0, 0) != LUA_OK) {
    reply.result = 0;
    reply.error = ErrorText(L_);
  }
  lua_settop(L_, 0);
  return reply;
}

}  // namespace kestrum
