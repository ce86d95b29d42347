// Script code that Lua runs where the count hook cannot reach it, brought under the time budget.
//
// Lua turns its hooks off while it runs a __gc finalizer, and it calls an xpcall message handler
// at the point of the error, which for the budget's own error is inside the hook, hooks off
// again. A loop in either would run for ever on the script thread. So:
//   - finalizers are deferred: setmetatable does not let the collector mark a table for
//     finalization; a sentinel of ours, collected with the table, queues it instead, and the
//     queue is run as ordinary script code (hooks on, under the budget) when collectgarbage
//     returns, when a call or a load ends, and when the state closes; an error in one is an
//     "error in __gc metamethod (...)" of that call, as Lua gives it;
//   - xpcall's handler runs like any script code until the budget is spent, and is skipped
//     after that (the message passes unchanged);
//   - the file handles' and ByteArray blocks' metatables, which hold their C finalizers, are not
//     handed to scripts, so no Lua finalizer can be put there.
// Nor may a script hold a lock the station takes: its io.stdin, io.stdout, io.stderr and print
// are streams of its own on copies of the descriptors, so a script blocked in io.read() holds its
// own stream's lock, not the station's stdin's.
#pragma once

#include "link/lua_api.h"

namespace kestrum {

// Replaces setmetatable, collectgarbage, xpcall, print and the standard streams in the state and
// seals the metatables above. Run once, after the standard libraries are open.
void OpenBudgetedGuards(lua_State* L);

// lua_CFunctions for a protected call. RunPendingFinalizers runs the queued finalizers and raises
// the first error (the rest stay queued). FinalizeAtClose, just before lua_close, collects, then
// runs every finalizer still due, of live objects too, dropping their errors.
int RunPendingFinalizers(lua_State* L);
int FinalizeAtClose(lua_State* L);

// True once the running load or call has spent its budget. Defined with the script engine.
bool LuaBudgetSpent(lua_State* L);

}  // namespace kestrum
