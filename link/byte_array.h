// The scripts' "ByteArray" library: raw byte blocks with 0-based indexes.
//
// A block is a full userdata of its size carrying the "ByteArray.block" metatable, so that no
// other userdata (a file handle, say) passes for one. Every index, offset and count is checked
// against the block's size, and a violation raises a script error naming the function.
#pragma once

#include <cstddef>

#include "link/lua_api.h"
#include "link/script_call.h"

namespace kestrum {

// Opens the library (blocks at most kByteArrayMaxBlock bytes): returns its table of eight functions (btnew, btset, btget, bttostring,
// bttoarray, btarraycopy, btmemcmp, btmemset).
int luaopen_ByteArray(lua_State* L);

// Pushes a new block holding a copy of the bytes (raises on a memory error).
void PushByteArrayBlock(lua_State* L, const void* bytes, std::size_t size);

}  // namespace kestrum
