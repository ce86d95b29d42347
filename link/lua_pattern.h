// The string library's pattern functions (string.find, match, gmatch, gsub) with the Lua 5.3
// pattern language, over a matcher that counts its steps and checks the script's time budget, so
// that a pattern which backtracks for ever (".-" groups over a subject they never match) ends
// with the script's time-limit error instead of holding the script thread.
#pragma once

#include "link/lua_api.h"

namespace kestrum {

// Replaces the four functions in the state's string table (and so in the strings' methods).
void OpenBoundedPatterns(lua_State* L);

// Raises the script's time-limit error once its budget is spent; does nothing outside a budgeted
// load or call. Defined with the script engine.
void CheckLuaBudget(lua_State* L);

}  // namespace kestrum
