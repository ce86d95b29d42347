/*
 * Gives Lua scripts bounds-checked access to raw byte blocks that live in Lua's own memory as
 * userdata. Each script function fetches its arguments, passes them through the shared checks, and
 * only then touches memory, so a refused call changes no block. The checks raise Lua errors and do
 * not return, which is why the code after them needs no failure path. The metatable registered by
 * luaopen_ByteArray is what identifies a block, so the library must be opened in a state before
 * blocks are made there.
 */
#include "link/byte_array.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

namespace kestrum {
namespace {

constexpr const char* kBlockMeta = "ByteArray.block";

// A borrowed view of a userdata: Lua owns the bytes, and they stay valid only while the block is
// reachable, here as an argument on the stack.
struct Block {
  uint8_t* bytes;
  lua_Integer size;
};

// The block at arg, or the library's own error text when it is none.
Block CheckBlock(lua_State* L, int arg, const char* notBlockText) {
  void* p = luaL_testudata(L, arg, kBlockMeta);
  if (p == nullptr) luaL_error(L, "%s", notBlockText);
  return Block{static_cast<uint8_t*>(p), static_cast<lua_Integer>(lua_rawlen(L, arg))};
}

// A byte value: the number truncated toward zero, then its low 8 bits (256 -> 0, -1 -> 255,
// 3.9 -> 3). fmod keeps this exact for numbers far outside any integer type.
uint8_t CheckByteValue(lua_State* L, int arg, const char* fn) {
  // Integers skip the floating-point path, which would round values beyond 2^53 and lose their low
  // bits.
  if (lua_isinteger(L, arg)) return static_cast<uint8_t>(lua_tointeger(L, arg) & 0xFF);
  lua_Number v = luaL_checknumber(L, arg);
  if (!std::isfinite(v)) luaL_error(L, "ByteArray.%s: byte value is not a finite number", fn);
  // fmod keeps the sign, so the result lies in -255..255 and fits an int. For example -257.5
  // truncates to -257, leaves -1, and the mask makes that 255.
  double low = std::fmod(std::trunc(v), 256.0);
  return static_cast<uint8_t>(static_cast<int>(low) & 0xFF);
}

void CheckIndex(lua_State* L, const Block& b, lua_Integer index, const char* fn) {
  if (index < 0 || index >= b.size) {
    luaL_error(L, "ByteArray.%s: index %I outside the block of %I bytes", fn, index, b.size);
  }
}

void CheckRange(lua_State* L, const Block& b, lua_Integer offset, lua_Integer count,
                const char* fn) {
  if (count < 0) luaL_error(L, "ByteArray.%s: negative count %I", fn, count);
  // Subtracting avoids the overflow that offset + count could cause, and relies on offset having
  // been bounded first. In a block of 10, offset 8 with count 3 fails as 3 > 2, while offset 10
  // with count 0 passes.
  if (offset < 0 || offset > b.size || count > b.size - offset) {
    luaL_error(L, "ByteArray.%s: %I bytes at offset %I outside the block of %I bytes", fn, count,
               offset, b.size);
  }
}

lua_Integer CheckNewSize(lua_State* L, lua_Integer count, const char* fn) {
  // Negative counts are ruled out first, so the cast to unsigned keeps the value.
  if (count < 0 || static_cast<uint64_t>(count) > kByteArrayMaxBlock) {
    luaL_error(L, "ByteArray.%s: size %I outside 0..%I", fn, count,
               static_cast<lua_Integer>(kByteArrayMaxBlock));
  }
  return count;
}

// Leaves the new block on top of the stack, where callers return it to the script. Its bytes are
// uninitialised, so each caller must fill all of them.
uint8_t* NewBlock(lua_State* L, std::size_t size) {
  auto* p = static_cast<uint8_t*>(lua_newuserdata(L, size));
  luaL_setmetatable(L, kBlockMeta);
  return p;
}

int BtNew(lua_State* L) {
  lua_Integer count = CheckNewSize(L, luaL_checkinteger(L, 1), "btnew");
  uint8_t fill = CheckByteValue(L, 2, "btnew");
  uint8_t* p = NewBlock(L, static_cast<std::size_t>(count));
  if (count > 0) std::memset(p, fill, static_cast<std::size_t>(count));
  return 1;
}

int BtSet(lua_State* L) {
  Block b = CheckBlock(L, 1, "ByteArray.btsetarray at #1 put a nil value!");
  lua_Integer index = luaL_checkinteger(L, 2);
  uint8_t value = CheckByteValue(L, 3, "btset");
  CheckIndex(L, b, index, "btset");
  b.bytes[index] = value;
  return 0;
}

int BtGet(lua_State* L) {
  Block b = CheckBlock(L, 1, "ByteArray.btgetarray at #1 put a nil value!");
  lua_Integer index = luaL_checkinteger(L, 2);
  CheckIndex(L, b, index, "btget");
  // Pushed as a float, so a script that prints the value sees 65.0 rather than 65.
  lua_pushnumber(L, static_cast<lua_Number>(b.bytes[index]));
  return 1;
}

// Takes the first count bytes, zero bytes included; count 0 gives an empty string.
int BtToString(lua_State* L) {
  Block b = CheckBlock(L, 1, "ByteArray.bttostring at #1 put a nil value!");
  lua_Integer count = luaL_checkinteger(L, 2);
  CheckRange(L, b, 0, count, "bttostring");
  lua_pushlstring(L, reinterpret_cast<const char*>(b.bytes), static_cast<std::size_t>(count));
  return 1;
}

int BtToArray(lua_State* L) {
  luaL_checkinteger(L, 2);  // must be an integer; the block takes the string's own length
  std::size_t len = 0;
  const char* s = nullptr;
  int t = lua_type(L, 1);
  // A number is converted to its text, so 12 becomes the two bytes "12". Any other type leaves the
  // length at 0 and produces an empty block. The string stays at stack index 1, which keeps s
  // valid while NewBlock allocates.
  if (t == LUA_TSTRING || t == LUA_TNUMBER) s = lua_tolstring(L, 1, &len);
  CheckNewSize(L, static_cast<lua_Integer>(len), "bttoarray");
  uint8_t* p = NewBlock(L, len);
  if (len > 0) std::memcpy(p, s, len);
  return 1;
}

int BtArrayCopy(lua_State* L) {
  Block src = CheckBlock(L, 1, "ByteArray.btarraycopy at #1 put a nil value!");
  lua_Integer srcOffset = luaL_checkinteger(L, 2);
  Block dst = CheckBlock(L, 3, "ByteArray.btarraycopy at #3 put a nil value!");
  lua_Integer dstOffset = luaL_checkinteger(L, 4);
  lua_Integer count = luaL_checkinteger(L, 5);
  // Both ranges are checked before any byte moves, so a bad destination cannot leave a partial
  // copy.
  CheckRange(L, src, srcOffset, count, "btarraycopy");
  CheckRange(L, dst, dstOffset, count, "btarraycopy");
  // memmove: a script may well copy within one block.
  if (count > 0) std::memmove(dst.bytes + dstOffset, src.bytes + srcOffset, static_cast<std::size_t>(count));
  return 0;
}

int BtMemCmp(lua_State* L) {
  Block a = CheckBlock(L, 1, "ByteArray.btarraycopy at #1 put a nil value!");
  lua_Integer offsetA = luaL_checkinteger(L, 2);
  Block b = CheckBlock(L, 3, "ByteArray.btarraycopy at #3 put a nil value!");
  lua_Integer offsetB = luaL_checkinteger(L, 4);
  lua_Integer count = luaL_checkinteger(L, 5);
  CheckRange(L, a, offsetA, count, "btmemcmp");
  CheckRange(L, b, offsetB, count, "btmemcmp");
  int c = count > 0 ? std::memcmp(a.bytes + offsetA, b.bytes + offsetB, static_cast<std::size_t>(count)) : 0;
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 for scripts. Bytes
  // compare as unsigned, and a count of 0 counts as equal.
  lua_pushinteger(L, c < 0 ? -1 : (c > 0 ? 1 : 0));
  return 1;
}

int BtMemSet(lua_State* L) {
  Block b = CheckBlock(L, 1, "ByteArray.bttostring at #1 put a nil value!");
  lua_Integer offset = luaL_checkinteger(L, 2);
  uint8_t value = CheckByteValue(L, 3, "btmemset");
  lua_Integer count = luaL_checkinteger(L, 4);
  CheckRange(L, b, offset, count, "btmemset");
  if (count > 0) std::memset(b.bytes + offset, value, static_cast<std::size_t>(count));
  return 0;
}

// A failure thrown by the runtime (std::bad_alloc and the like) becomes a script error with its
// text. Lua's own errors are not std::exception and pass through untouched.
template <lua_CFunction F>
int Guarded(lua_State* L) {
  // The text is copied out, cut to 255 characters, because luaL_error leaves the function without
  // returning. Raising it after the handler has ended lets the exception object be released first.
  char message[256];
  try {
    return F(L);
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
  }
  return luaL_error(L, "%s", message);
}

const luaL_Reg kByteArrayFunctions[] = {
    {"btnew", Guarded<BtNew>},
    {"btset", Guarded<BtSet>},
    {"btget", Guarded<BtGet>},
    {"bttostring", Guarded<BtToString>},
    {"bttoarray", Guarded<BtToArray>},
    {"btarraycopy", Guarded<BtArrayCopy>},
    {"btmemcmp", Guarded<BtMemCmp>},
    {"btmemset", Guarded<BtMemSet>},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_ByteArray(lua_State* L) {
  luaL_checkversion(L);
  // If the name is already registered, this pushes the existing table, so opening the library
  // again keeps earlier blocks valid.
  luaL_newmetatable(L, kBlockMeta);
  // Not handed to scripts: the blocks keep the metatable the library made.
  lua_pushstring(L, kBlockMeta);
  lua_setfield(L, -2, "__metatable");
  // The registry still holds the metatable, so only the library table remains to be returned.
  lua_pop(L, 1);
  luaL_newlib(L, kByteArrayFunctions);
  return 1;
}

// Adds one value to the stack. The bytes pointer is not read when size is 0.
void PushByteArrayBlock(lua_State* L, const void* bytes, std::size_t size) {
  uint8_t* p = NewBlock(L, size);
  if (size > 0) std::memcpy(p, bytes, size);
}

}  // namespace kestrum
