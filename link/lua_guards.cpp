#include "link/lua_guards.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kestrum {
namespace {

// Registry keys (their addresses).
char kQueueKey;         // tables found unreachable whose finalizers have not run yet, in order
char kWatchedKey;       // weak-keyed: table -> its sentinel
char kSentinelMetaKey;  // the sentinels' metatable

struct Sentinel {
  bool armed;
};

// The sentinel of a table went with it: the collector resurrected both, so the table can be
// queued. This runs inside the collector, where no script code may: it only queues.
int SentinelGc(lua_State* L) {
  auto* s = static_cast<Sentinel*>(lua_touserdata(L, 1));
  if (s == nullptr || !s->armed) return 0;
  s->armed = false;
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kQueueKey) != LUA_TTABLE) return 0;
  lua_getuservalue(L, 1);
  lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
  return 0;
}

// Gives the table at object a sentinel that only it keeps alive (an ephemeron entry), unless it
// has an armed one already: as Lua marks a table for finalization once.
void Watch(lua_State* L, int object) {
  object = lua_absindex(L, object);
  const int top = lua_gettop(L);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kWatchedKey);
  const int watched = top + 1;
  lua_pushvalue(L, object);
  if (lua_rawget(L, watched) == LUA_TUSERDATA && static_cast<Sentinel*>(lua_touserdata(L, -1))->armed) {
    lua_settop(L, top);
    return;
  }
  lua_pop(L, 1);
  lua_pushvalue(L, object);
  auto* s = static_cast<Sentinel*>(lua_newuserdata(L, sizeof(Sentinel)));
  s->armed = true;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kSentinelMetaKey);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, object);
  lua_setuservalue(L, -2);
  lua_rawset(L, watched);
  lua_settop(L, top);
}

// setmetatable as the base library has it, except that a metatable with a __gc field makes the
// table watched rather than marked: the field is out of the metatable while Lua looks at it.
int SetMetatable(lua_State* L) {
  const int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argcheck(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table expected");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  bool finalizer = false;
  if (t == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    finalizer = lua_rawget(L, 2) != LUA_TNIL;  // [3]
  }
  if (finalizer) {
    Watch(L, 1);
    lua_pushliteral(L, "__gc");
    lua_pushnil(L);
    lua_rawset(L, 2);
  }
  lua_pushvalue(L, 2);
  lua_setmetatable(L, 1);
  if (finalizer) {
    lua_pushliteral(L, "__gc");
    lua_pushvalue(L, 3);
    lua_rawset(L, 2);
  }
  lua_settop(L, 1);
  return 1;
}

// Appends entries from..n of the table at from (an index) to the queue.
void Requeue(lua_State* L, int old, lua_Integer from, lua_Integer n) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kQueueKey);
  lua_Integer end = static_cast<lua_Integer>(lua_rawlen(L, -1));
  for (lua_Integer i = from; i <= n; ++i) {
    lua_rawgeti(L, old, i);
    lua_rawseti(L, -2, ++end);
  }
  lua_pop(L, 1);
}

// Runs the queue as ordinary script code. The finalizer is the one the table's metatable holds
// now, as Lua finds it. Raises the first error as Lua reports one from a finalizer, leaving the
// rest queued. Leaves the stack as it found it.
void DrainQueue(lua_State* L) {
  luaL_checkstack(L, 8, "finalizers");
  const int base = lua_gettop(L);
  for (;;) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kQueueKey);
    const int queue = base + 1;
    const auto n = static_cast<lua_Integer>(lua_rawlen(L, queue));
    if (n == 0) break;
    lua_newtable(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kQueueKey);  // what the finalizers leave comes next
    for (lua_Integer i = 1; i <= n; ++i) {
      lua_rawgeti(L, queue, i);
      if (lua_getmetatable(L, base + 2)) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, base + 3) == LUA_TFUNCTION) {
          lua_pushvalue(L, base + 2);
          const int status = lua_pcall(L, 1, 0, 0);
          if (status != LUA_OK) {
            Requeue(L, queue, i + 1, n);
            if (status == LUA_ERRRUN) {
              const char* m = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "no message";
              lua_pushfstring(L, "error in __gc metamethod (%s)", m);
            }
            lua_error(L);
          }
        }
      }
      lua_settop(L, queue);
    }
    lua_settop(L, base);
  }
  lua_settop(L, base);
}

// collectgarbage, with the finalizers of what it found run before it returns, as in Lua.
int CollectGarbage(lua_State* L) {
  const int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  const int results = lua_gettop(L);
  DrainQueue(L);
  return results;
}

// The script's message handler, unless the budget is spent: then the message passes as it is.
int BudgetedHandler(lua_State* L) {
  if (LuaBudgetSpent(L)) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int FinishXpcall(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

// xpcall as the base library has it, with the handler wrapped.
int Xpcall(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, BudgetedHandler, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);
  const int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, FinishXpcall);
  return FinishXpcall(L, status, 2);
}

// A file handle's methods are found through __index, which is the metatable itself: any handle
// would give a script the metatable, and with it the place of the handles' finalizer. Handles
// get a methods table of their own, and getmetatable gives a name.
void SealFileHandles(lua_State* L) {
  if (luaL_getmetatable(L, LUA_FILEHANDLE) != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  const int mt = lua_gettop(L);
  lua_newtable(L);
  const int methods = mt + 1;
  lua_pushnil(L);
  while (lua_next(L, mt) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && std::strncmp(lua_tostring(L, -2), "__", 2) != 0) {
      lua_pushvalue(L, -2);
      lua_pushvalue(L, -2);
      lua_rawset(L, methods);
    }
    lua_pop(L, 1);
  }
  lua_setfield(L, mt, "__index");
  lua_pushliteral(L, "FILE*");
  lua_setfield(L, mt, "__metatable");
  lua_pop(L, 1);
}

int CloseOwnStream(lua_State* L) {
  auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  return luaL_fileresult(L, std::fclose(p->f) == 0, nullptr);
}

// A stream of the script's own on a copy of fd: a closed file when there is none to copy.
void PushOwnStream(lua_State* L, int fd, const char* mode) {
  auto* p = static_cast<luaL_Stream*>(lua_newuserdata(L, sizeof(luaL_Stream)));
  p->f = nullptr;
  p->closef = nullptr;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return;
  p->f = ::fdopen(copy, mode);
  if (p->f == nullptr) {
    ::close(copy);
    return;
  }
  p->closef = &CloseOwnStream;
}

// print, to the script's own standard output. Upvalue: that stream.
int Print(lua_State* L) {
  auto* out = static_cast<luaL_Stream*>(lua_touserdata(L, lua_upvalueindex(1)));
  const int n = lua_gettop(L);
  for (int i = 1; i <= n; ++i) {
    std::size_t length = 0;
    const char* text = luaL_tolstring(L, i, &length);
    if (out->closef != nullptr) {
      if (i > 1) std::fputc('\t', out->f);
      std::fwrite(text, 1, length, out->f);
    }
    lua_pop(L, 1);
  }
  if (out->closef != nullptr) {
    std::fputc('\n', out->f);
    std::fflush(out->f);
  }
  return 0;
}

// io.stdin, io.stdout, io.stderr, the default input and output and print use streams of the
// script's own: a script blocked reading its standard input, or writing to a pipe that is full,
// then holds the lock of its own stream, never that of the station's stdin, stdout or stderr,
// which the station's threads and its way out use.
void OwnStandardStreams(lua_State* L) {
  if (lua_getglobal(L, "io") != LUA_TTABLE) {
    lua_pop(L, 1);
    return;
  }
  const int io = lua_gettop(L);
  PushOwnStream(L, STDIN_FILENO, "r");
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, "_IO_input");
  lua_setfield(L, io, "stdin");
  PushOwnStream(L, STDOUT_FILENO, "w");
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, "_IO_output");
  lua_pushvalue(L, -1);
  lua_setfield(L, io, "stdout");
  lua_pushcclosure(L, Print, 1);
  lua_setglobal(L, "print");
  PushOwnStream(L, STDERR_FILENO, "w");
  lua_setfield(L, io, "stderr");
  lua_pop(L, 1);
}

}  // namespace

void OpenBudgetedGuards(lua_State* L) {
  lua_newtable(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kQueueKey);
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kWatchedKey);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, SentinelGc);
  lua_setfield(L, -2, "__gc");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kSentinelMetaKey);

  lua_pushcfunction(L, SetMetatable);
  lua_setglobal(L, "setmetatable");
  lua_getglobal(L, "collectgarbage");
  lua_pushcclosure(L, CollectGarbage, 1);
  lua_setglobal(L, "collectgarbage");
  lua_pushcfunction(L, Xpcall);
  lua_setglobal(L, "xpcall");
  OwnStandardStreams(L);
  SealFileHandles(L);
}

int RunPendingFinalizers(lua_State* L) {
  DrainQueue(L);
  return 0;
}

int FinalizeAtClose(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  // No more collections: what the finalizers below leave is freed with the state.
  lua_gc(L, LUA_GCSTOP, 0);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kWatchedKey) != LUA_TTABLE ||
      lua_rawgetp(L, LUA_REGISTRYINDEX, &kQueueKey) != LUA_TTABLE)
    return 0;
  const int watched = lua_gettop(L) - 1, queue = watched + 1;
  auto end = static_cast<lua_Integer>(lua_rawlen(L, queue));
  lua_pushnil(L);
  while (lua_next(L, watched) != 0) {
    auto* s = static_cast<Sentinel*>(lua_touserdata(L, -1));
    if (s != nullptr && s->armed) {
      s->armed = false;
      lua_pushvalue(L, -2);
      lua_rawseti(L, queue, ++end);
    }
    lua_pop(L, 1);
  }
  lua_settop(L, 0);
  // One failing finalizer leaves the others queued: each round takes at least one off.
  for (;;) {
    lua_pushcfunction(L, RunPendingFinalizers);
    if (lua_pcall(L, 0, 0, 0) == LUA_OK) break;
    lua_pop(L, 1);
  }
  return 0;
}

}  // namespace kestrum
