// The Lua 5.3 C API (Debian's headers declare it extern "C" for C++ callers).
#pragma once

#include <lua.hpp>
