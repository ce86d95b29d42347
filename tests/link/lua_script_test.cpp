/*
 * Exercises the script bridge from the caller's side: Lua source is loaded into a script, its
 * functions are called by name with a signature that says how arguments and results travel, and
 * failures come back as 0, in some cases with a reported text. The fixture's script and error list
 * are shared by the steps of a test, so an extra or missing report shows up in the count. Scripts
 * run in a child process, whose id the later tests follow through refusals, time limits, closing
 * and the end of the starting thread. One test calls the engine directly in this process to watch
 * C++ objects being unwound.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hostile_scripts.h"
#include "lua_test_fixture.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using LuaScriptTest = testing::LuaFixture;

// A function the script doesn't define is a quiet 0, so a caller can try an optional handler. A
// global that exists but can't be called is reported instead.
TEST_F(LuaScriptTest, MissingGlobalFunctionGivesZeroAndNoMessage) {
  Load("x = 1");
  int r = 0;
  EXPECT_EQ(CallLuaFunction(script_, "NoSuchFunction", ">i", &r), 0);
  EXPECT_EQ(CallLuaFunction(script_, "NoSuchFunction", nullptr), 0);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(LuaScriptTest, ArgumentsArriveAsTheSignatureSays) {
  Load(R"(
    function Describe(b, d, i, p, s, n)
      return string.format("%s %s %s %s %s %s", tostring(b), tostring(d), tostring(i),
                           ByteArray.bttostring(p, 3), s, tostring(n))
    end
    function NilBlock(p, n) return type(p) .. " " .. tostring(n) end
  )");
  const char bytes[] = "xyz";
  const char* out = nullptr;
  // The letters before ">" take the arguments in order, and those after it take pointers for the
  // results. l and p together make one Lua argument, so seven letters fill six parameters.
  // Integers arrive as floats, hence "3.0" and "0.0".
  ASSERT_EQ(CallLuaFunction(script_, "Describe", "bdilpsi>s", 1, 2.5, 3, 3u,
                            static_cast<const void*>(bytes), "txt", 0, &out),
            1);
  EXPECT_STREQ(out, "true 2.5 3.0 xyz txt 0.0");
  // A block of length 0 arrives as nil even though its pointer is valid, and it still takes its
  // place, so 7 lands in n.
  ASSERT_EQ(CallLuaFunction(script_, "NilBlock", "lpi>s", 0u, static_cast<const void*>(bytes), 7,
                            &out),
            1);
  EXPECT_STREQ(out, "nil 7.0");
  // A null text arrives as nil. The second nil is the parameter that got no argument.
  const char* nullText = nullptr;
  ASSERT_EQ(CallLuaFunction(script_, "NilBlock", "s>s", nullText, &out), 1);
  EXPECT_STREQ(out, "nil nil");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(LuaScriptTest, ResultsAreStoredByLetter) {
  Load(R"(
    function All() return false, 1.25, -7.9, 2^40 + 1, "text", 42 end
    function Numeric() return "12", "3.5" end
  )");
  int b = 5, i = 0;
  double d = 0;
  int64_t x = 0;
  const char *s = nullptr, *n = nullptr;
  // The integer letters drop the fraction towards zero, so -7.9 gives -7 and not -8. x carries
  // 2^40 + 1, which would not fit the int behind i.
  ASSERT_EQ(CallLuaFunction(script_, "All", ">bdixss", &b, &d, &i, &x, &s, &n), 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(d, 1.25);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(x, (int64_t{1} << 40) + 1);
  EXPECT_STREQ(s, "text");
  EXPECT_STREQ(n, "42");  // a number turned into its string
  // Strings that read as numbers are accepted for i and d, which ReadLuaGlobalInteger refuses to
  // do for a global.
  ASSERT_EQ(CallLuaFunction(script_, "Numeric", ">id", &i, &d), 1);
  EXPECT_EQ(i, 12);
  EXPECT_EQ(d, 3.5);
}

TEST_F(LuaScriptTest, ResultTextsAndBlocksLiveUntilTheNextCall) {
  Load(R"(
    function Make() return "a fresh " .. "string", ByteArray.bttoarray("block!", 0) end
  )");
  const char* s = nullptr;
  const void* p = nullptr;
  // Both pointers belong to the script and not to the caller. What they point at has to be read or
  // copied before the next call.
  ASSERT_EQ(CallLuaFunction(script_, "Make", ">sp", &s, &p), 1);
  EXPECT_STREQ(s, "a fresh string");
  EXPECT_EQ(std::memcmp(p, "block!", 6), 0);
  EXPECT_EQ(script_.ResultBlockSize(p), 6u);
  // The size is looked up by pointer, and a text result is not a block, so it gives 0.
  EXPECT_EQ(script_.ResultBlockSize(s), 0u);
  // This call asks for no results, so it stores no new block that could turn up at the old
  // address. After it p serves only as a key and is not read through.
  ASSERT_EQ(CallLuaFunction(script_, "Make", nullptr), 1);
  EXPECT_EQ(script_.ResultBlockSize(p), 0u);
}

TEST_F(LuaScriptTest, RecvMessageStyleCallRoundTripsABlock) {
  // The shape of a hex frame handler: block and length in, ok, count and port block out.
  Load(R"(
    function RecvMessage(frame, len, mode)
      local n = len - 2
      local ports = ByteArray.btnew(n, 0)
      ByteArray.btarraycopy(frame, 1, ports, 0, n)
      return true, n, ports
    end
  )");
  const uint8_t frame[] = {0x00, 1, 0, 1, 0x09};
  int ok = 0, n = 0;
  const void* ports = nullptr;
  // The length 5u is used up with the block, so the script's len comes from the separate 5. With
  // len 5 the script makes n = 3 and copies the bytes at offsets 1 to 3, which leaves out the
  // leading 0x00 and the closing 0x09.
  ASSERT_EQ(CallLuaFunction(script_, "RecvMessage", "lpii>bip", 5u,
                            static_cast<const void*>(frame), 5, 2, &ok, &n, &ports),
            1);
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(n, 3);
  // The size is asserted before the bytes are read, so a short block ends the test instead of
  // being read past its end.
  ASSERT_EQ(script_.ResultBlockSize(ports), 3u);
  const auto* bytes = static_cast<const uint8_t*>(ports);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 1);
}

struct WrongTypeCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters and
  // digits.
  const char* name;
  const char* body;       // the function's return statement
  const char* signature;  // always ">" followed by two letters
};

class LuaResultTypes : public testing::LuaFixture,
                       public ::testing::WithParamInterface<WrongTypeCase> {};

// Results are checked and stored from left to right, so a bad second one makes the call return 0
// after the first was written. A caller can't take a 0 to mean that its variables are untouched.
TEST_P(LuaResultTypes, WrongSecondResultFailsAndKeepsTheFirst) {
  const WrongTypeCase& c = GetParam();
  Load(std::string("function F() ") + c.body + " end");
  // Every first letter here is i and the first result is 9.
  int first = 0;
  // Raw storage with room for whichever type the second letter names, be it an int, a double, an
  // int64_t or a pointer.
  uint8_t second[16] = {};
  EXPECT_EQ(CallLuaFunction(script_, "F", c.signature, &first, static_cast<void*>(second)), 0);
  EXPECT_EQ(first, 9);
  // A result of the wrong type is told only by the return value; no text reaches the error sink.
  EXPECT_TRUE(errors_.empty());
}

// The number rows stand just outside the ranges: 2^31 is one more than the largest int,
// 2147483647, and 2^63 is one more than the largest int64_t. NaN has no integer value at all.
INSTANTIATE_TEST_SUITE_P(
    Table, LuaResultTypes,
    ::testing::Values(WrongTypeCase{"NumberForBoolean", "return 9, 1", ">ib"},
                      WrongTypeCase{"NilForText", "return 9, nil", ">is"},
                      WrongTypeCase{"TableForText", "return 9, {}", ">is"},
                      WrongTypeCase{"WordForNumber", "return 9, 'abc'", ">id"},
                      WrongTypeCase{"StringForBlock", "return 9, 'abc'", ">ip"},
                      WrongTypeCase{"LightUserdataForBlock", "return 9, nil", ">ip"},
                      WrongTypeCase{"HugeForInt", "return 9, 1e300", ">ii"},
                      WrongTypeCase{"NanForInt", "return 9, 0/0", ">ii"},
                      WrongTypeCase{"OverflowForInt", "return 9, 2^31", ">ii"},
                      WrongTypeCase{"HugeForInt64", "return 9, 2^63", ">ix"},
                      WrongTypeCase{"MissingResult", "return 9", ">ib"}),
    [](const ::testing::TestParamInfo<WrongTypeCase>& p) { return std::string(p.param.name); });

// The signature is checked before the function is entered. The script counts its own runs, so a
// call that ran and then failed would show in calls.
TEST_F(LuaScriptTest, BadSignaturesFailWithoutRunningTheFunction) {
  Load("calls = 0 function F(...) calls = calls + 1 return 1 end");
  int r = 0;
  const char bytes[] = "ab";
  EXPECT_EQ(CallLuaFunction(script_, "F", "q"), 0);                      // unknown letter
  EXPECT_EQ(CallLuaFunction(script_, "F", "x", int64_t{1}), 0);          // x is no argument
  EXPECT_EQ(CallLuaFunction(script_, "F", "p", static_cast<const void*>(bytes)), 0);  // p without l
  // A length above 0 needs a block, so a null pointer with length 2 is refused instead of arriving
  // as nil.
  EXPECT_EQ(CallLuaFunction(script_, "F", "lp", 2u, static_cast<const void*>(nullptr)), 0);
  EXPECT_EQ(CallLuaFunction(script_, "F", ">l", &r), 0);                 // l is no result
  EXPECT_EQ(CallLuaFunction(script_, "F", ">i>i", &r, &r), 0);
  // Starts at -1, so the 0 expected below can only come from the script.
  int32_t calls = -1;
  ASSERT_EQ(ReadLuaGlobalInteger(script_, "calls", &calls), 1);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(errors_.empty());
  // The same function with a proper signature runs and returns 1, which shows that the signatures
  // caused the failures above.
  EXPECT_EQ(CallLuaFunction(script_, "F", ">i", &r), 1);
  EXPECT_EQ(r, 1);
}

TEST_F(LuaScriptTest, RuntimeErrorIsReportedAndLeavesAnEmptyStack) {
  Load("function Boom(x) error('machine said ' .. x) end\nnotAFunction = 5");
  EXPECT_EQ(CallLuaFunction(script_, "Boom", "s", "no"), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("machine said no"), std::string::npos) << errors_[0];
  // The global exists but holds a number, so the call is attempted and Lua's own error is
  // reported, unlike the silent 0 for an absent name.
  EXPECT_EQ(CallLuaFunction(script_, "notAFunction", nullptr), 0);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_NE(errors_[1].find("attempt to call a number value"), std::string::npos) << errors_[1];
}

TEST_F(LuaScriptTest, SyntaxErrorFailsTheLoadWithTheInterpretersMessage) {
  std::string path = WriteScript("bad.lua", "function F(\n  return 1\nend\n");
  EXPECT_EQ(LoadLuaScript(script_, path), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("bad.lua:2:"), std::string::npos) << errors_[0];
}

TEST_F(LuaScriptTest, MissingFileFailsTheLoad) {
  EXPECT_EQ(LoadLuaScript(script_, (dir_ / "absent.lua").string()), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("cannot open"), std::string::npos) << errors_[0];
}

TEST_F(LuaScriptTest, MainChunkErrorIsReportedButKeepsTheLoad) {
  std::string path = WriteScript("half.lua", "HexMode = 1\nfunction F() return 2 end\nerror('late failure')\n");
  // An error raised while the main chunk runs is reported, yet the load counts as done and globals
  // set before it stay usable. Only a chunk that can't be read, compiled or finished in time makes
  // the load return 0.
  EXPECT_EQ(LoadLuaScript(script_, path), 1);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("late failure"), std::string::npos);
  int32_t hex = 0;
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "HexMode", &hex), 1);
  EXPECT_EQ(hex, 1);
}

TEST_F(LuaScriptTest, GlobalIntegerReadsNumbersOnly) {
  // A shows the fraction being cut, 3.7 to 3, and E is a number too large for 32 bits.
  Load("A = 3.7  B = -2  C = 'x'  D = '12'  E = 1e12");
  int32_t v = 0;
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "A", &v), 1);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "B", &v), 1);
  EXPECT_EQ(v, -2);
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "D", &v), 0);  // a string, even a numeric one
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "C", &v), 0);
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "E", &v), 0);
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "Absent", &v), 0);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(LuaScriptTest, RaisingGlobalsTableDoesNotAbortTheStation) {
  // Every lookup of an absent global now raises. An error outside a protected call would make Lua
  // abort its process, so even fetching a name has to run protected.
  Load("setmetatable(_G, {__index = function(_, k) error('no global ' .. k) end})");
  int32_t v = 0;
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "HexMode", &v), 0);
  EXPECT_EQ(CallLuaFunction(script_, "RecvMessage", nullptr), 0);
  // One report for each of the two lookups. The call's is the second, and here an absent function
  // is no longer silent.
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_NE(errors_[1].find("no global RecvMessage"), std::string::npos);
}

TEST_F(LuaScriptTest, MemoryLimitTurnsAnExhaustingScriptIntoAnError) {
  Load("function Grow() local t = {} for i = 1, 1e7 do t[i] = string.rep('x', 100) .. i end end\n"
       "function Fine() return 'ok' end");
  // The limit is set from what the state already uses, so the script gets 4 MiB more whatever the
  // libraries take. Grow would need over 1 GB for its ten million strings of more than 100 bytes.
  script_.SetMemoryLimit(script_.MemoryInUse() + (4u << 20));
  EXPECT_EQ(CallLuaFunction(script_, "Grow", nullptr), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("not enough memory"), std::string::npos) << errors_[0];
  const char* s = nullptr;
  // The failed call's table is unreachable by now, so its memory can be collected and the script
  // stays usable.
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">s", &s), 1);
  EXPECT_STREQ(s, "ok");
}

TEST_F(LuaScriptTest, ErrorTextsAreConvertedFromTheAnsiCodePage) {
  SetAnsiCodePage(1252);
  // In code page 1252 the byte E9 is an e with an acute accent, which UTF-8 writes as C3 A9. The
  // text goes straight to the reporting function, with no script involved.
  ShowLuaError("caf\xe9");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "caf\xc3\xa9");
}

TEST_F(LuaScriptTest, NewStateReplacesTheOldOne) {
  Load("Old = 1");
  const pid_t old = script_.HostPid();
  ASSERT_GT(old, 0);
  ASSERT_EQ(CreateLuaState(script_), 1);
  EXPECT_NE(script_.HostPid(), old);
  // Signal 0 sends nothing and only asks whether the process exists. One that has ended but was
  // not waited for would still exist, so -1 also shows that it was reaped.
  EXPECT_EQ(::kill(old, 0), -1) << "the old host is gone";
  int32_t v = 0;
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "Old", &v), 0);
  Load("function Kind() return type(ByteArray.btnew) end");
  const char* kind = nullptr;
  // The second state gets the station's ByteArray functions as well as the standard ones.
  ASSERT_EQ(CallLuaFunction(script_, "Kind", ">s", &kind), 1);
  EXPECT_STREQ(kind, "function");
}

// Counts through a pointer because the count has to be read after the object is gone.
struct CountsDestruction {
  explicit CountsDestruction(int* n) : n_(n) {}
  ~CountsDestruction() { ++*n_; }
  int* n_;
};

// A lua_CFunction can't capture anything, so the count has to live outside the test.
int g_destroyed = 0;

int RaiseHoldingAnObject(lua_State* L) {
  // luaL_error doesn't return. The destructor runs only if the error travels as a C++ exception; a
  // longjmp would jump over this frame and leave the count at 0.
  CountsDestruction guard(&g_destroyed);
  return luaL_error(L, "raised with an object alive");
}

using LuaEngineTest = testing::LuaEngineFixture;

TEST_F(LuaEngineTest, ScriptErrorsUnwindCppFrames) {
#if !defined(KESTRUM_LUA_CXX)
  GTEST_SKIP() << "built against the C library: errors are longjmps";
#endif
  lua_register(L(), "Raise", RaiseHoldingAnObject);
  ASSERT_EQ(Eval("function F() Raise() end"), "nil");
  g_destroyed = 0;
  CallRequest call;
  call.name = "F";
  // The engine runs in this process, so g_destroyed is the very variable that the function
  // changes. In a script's own process the change would stay there.
  const CallReply reply = engine_.Call(call);
  EXPECT_EQ(reply.status, CallStatus::kError);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_NE(reply.message.find("raised with an object alive"), std::string::npos) << reply.message;
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// Uses the steady clock, so setting the system time during a test can't distort the result. Parts
// of a millisecond are dropped.
int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// What a script finds of the standard libraries: text chunks only, no end of its process, debug
// without its reach into upvalues and hooks, and the ByteArray blocks' metatable kept from it.
struct RestrictionCase {
  const char* name;
  // Appended to the chunk that declares dumped and writeBin, so F can use these locals as well as
  // the global BIN.
  const char* script;  // defines F
  int callResult;      // what calling F gives
  // Null for a row whose call succeeds and must report nothing.
  const char* says;    // in the reported error
};

class ScriptRestrictions : public testing::LuaFixture, public ::testing::WithParamInterface<RestrictionCase> {};

TEST_P(ScriptRestrictions, HoldInTheScriptsState) {
  const RestrictionCase& c = GetParam();
  const std::string bin = (dir_ / "chunk.luac").string();
  // string.dump still works, so scripts can make binary chunks here; what the rows test is that
  // none can be loaded again.
  Load(std::string("BIN = '") + bin + "'\n" +
       "local function dumped() return string.dump(function(a) return a + 1 end) end\n"
       "local function writeBin(bytes) local f = io.open(BIN, 'wb') f:write(bytes) f:close() end\n"
       "function Prepare() writeBin(dumped()) end\n"
       "function Fine() return 5 end\n" + c.script);
  // Writes an intact binary chunk to BIN first, so the file rows are refused for its content and
  // not because the file is missing.
  ASSERT_EQ(CallLuaFunction(script_, "Prepare", nullptr), 1);
  const pid_t host = script_.HostPid();
  EXPECT_EQ(CallLuaFunction(script_, "F", nullptr), c.callResult);
  if (c.says != nullptr) {
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find(c.says), std::string::npos) << errors_[0];
  } else {
    // The message after << is evaluated only when the check fails, so errors_[0] is not read from
    // an empty list.
    EXPECT_TRUE(errors_.empty()) << errors_[0];
  }
  // The script goes on in the same process.
  EXPECT_EQ(script_.HostPid(), host);
  // With the same process id and no restart, the refusal was an ordinary Lua error and the
  // script's process was not replaced.
  EXPECT_EQ(script_.Restarts(), 0);
  int r = 0;
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">i", &r), 1);
  EXPECT_EQ(r, 5);
}

// load returns nil and a message instead of raising, so those rows pass the message to error to
// get it reported; had the chunk been accepted, f() would run it. The malformed row keeps the
// dump's first 40 bytes, puts 24 bytes of 255 over the next ones and goes on at byte 65, so the
// length is unchanged. In the require row the path ends in ?.luac, which the name chunk turns back
// into BIN.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptRestrictions,
    ::testing::Values(
        // A dump with its code overwritten: without a verifier it runs wild inside the interpreter.
        RestrictionCase{"MalformedChunkThroughLoad",
                        "function F() local d = dumped() d = d:sub(1, 40) .. string.rep('\\255', 24) .. d:sub(65)\n"
                        "  local f, e = load(d) if f then f() end error(e) end",
                        0, "attempt to load a binary chunk (mode is 't')"},
        RestrictionCase{"BinaryModeAskedForExplicitly",
                        "function F() local f, e = load(dumped(), 'x', 'b') if f then f() end error(e) end", 0,
                        "attempt to load a binary chunk (mode is 't')"},
        RestrictionCase{"BinaryThroughAReaderFunction",
                        "function F() local d = dumped() local f, e = load(function() local x = d d = nil return x end)\n"
                        "  if f then f() end error(e) end",
                        0, "attempt to load a binary chunk"},
        RestrictionCase{"BinaryFileThroughLoadfile",
                        "function F() local f, e = loadfile(BIN, 'bt') if f then f() end error(e) end", 0,
                        "attempt to load a binary chunk"},
        RestrictionCase{"BinaryFileThroughDofile", "function F() dofile(BIN) end", 0, "attempt to load a binary chunk"},
        RestrictionCase{"BinaryModuleThroughRequire",
                        "function F() package.path = BIN:gsub('chunk.luac$', '?.luac') require('chunk') end", 0,
                        "attempt to load a binary chunk"},
        RestrictionCase{"TextChunksStillLoad", "function F() assert(load('return 1 + 1')() == 2) end", 1, nullptr},
        RestrictionCase{"OsExit", "function F() os.exit(3) end", 0, "os.exit is not available"},
        RestrictionCase{"OsExitInsidePcall", "function F() local ok, e = pcall(os.exit, true) error(e) end", 0,
                        "os.exit is not available"},
        RestrictionCase{"FinalizerEndingTheProcess",
                        "function F() setmetatable({}, {__gc = function() os.exit(4) end}) collectgarbage() end", 0,
                        "error in __gc metamethod"},
        RestrictionCase{"DebugHoldsOnlyTraceback",
                        "function F() assert(debug.sethook == nil and debug.getupvalue == nil and\n"
                        "  debug.setupvalue == nil and debug.getregistry == nil and debug.traceback ~= nil)\n"
                        "  error('checked') end",
                        0, "checked"},
        RestrictionCase{"TheBlocksMetatableIsKept",
                        "function F() local mt = getmetatable(ByteArray.btnew(1, 0)) mt.__index = {} end", 0,
                        "attempt to index a string value (local 'mt')"},
        RestrictionCase{"FinalizersRunWhenCollectgarbageReturns",
                        "function F() local seen = {} setmetatable({}, {__gc = function() seen[1] = 'finalized' end})\n"
                        "  collectgarbage() error(tostring(seen[1]), 0) end",
                        0, "finalized"},
        RestrictionCase{"HandlersHandleErrors",
                        "function F() local ok, m = xpcall(function(a) error(a, 0) end, function(m) return 'handled ' .. m end,\n"
                        "  'boom') local _, t = xpcall(error, debug.traceback, 'deep', 1)\n"
                        "  error(tostring(ok) .. ' ' .. m .. ' ' .. tostring(t:find('stack traceback') ~= nil), 0) end",
                        0, "false handled boom true"}),
    [](const ::testing::TestParamInfo<RestrictionCase>& p) { return std::string(p.param.name); });

TEST_F(LuaScriptTest, PrecompiledScriptFilesAreRefusedWithAClearError) {
  // Returned as a block with its length because a text result is a bare pointer that ends at the
  // first zero byte, and a dump can hold zeros.
  Load("function Dump() local d = string.dump(function() HexMode = 1 end) return ByteArray.bttoarray(d, 0), #d end");
  const void* bytes = nullptr;
  int size = 0;
  ASSERT_EQ(CallLuaFunction(script_, "Dump", ">pi", &bytes, &size), 1);
  // Copied at once, since the block lasts only until the next call on this script.
  const std::string dump(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
  std::string broken = dump;
  for (std::size_t i = 40; i < broken.size() && i < 64; ++i) broken[i] = '\xff';
  // The intact dump shows that the file is refused for being binary, and not because damaged code
  // failed to load.
  for (const std::string& chunk : {dump, broken}) {
    errors_.clear();
    // Each round begins with a fresh state, so a HexMode found below could only have been set by
    // this chunk.
    ASSERT_EQ(CreateLuaState(script_), 1);
    EXPECT_EQ(LoadLuaScript(script_, WriteScript("machine.lua", chunk)), 0);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("attempt to load a binary chunk"), std::string::npos) << errors_[0];
    int32_t hex = 0;
    EXPECT_EQ(ReadLuaGlobalInteger(script_, "HexMode", &hex), 0) << "the chunk never ran";
  }
}

// The script's process: no capability, none to be had, no native code, its own process group and
// an address-space limit; the station's process keeps what it holds.
TEST_F(LuaScriptTest, TheScriptRunsInAProcessWithoutPrivilegesInAGroupOfItsOwn) {
  // The script reads its own entries in /proc, so the values are those of its process and not of
  // the test's. In the stat line %b() steps over the bracketed command name, which may hold
  // spaces, and the pattern then skips the state and the parent's id to reach the process group.
  Load(R"(
    function Field(text, name) return text:match(name .. ':%s*([^\n]*)') end
    function Privileges()
      local f = io.open('/proc/self/status') local s = f:read('a') f:close()
      local l = io.open('/proc/self/limits') local limits = l:read('a') l:close()
      local stat = io.open('/proc/self/stat'):read('a')
      local pid, pgrp = stat:match('^(%d+) %b() %a %d+ (%d+)')
      return Field(s, 'CapPrm') .. ' ' .. Field(s, 'CapEff') .. ' ' .. Field(s, 'CapBnd') .. ' ' ..
             Field(s, 'NoNewPrivs') .. ' ' .. tostring(package.loadlib) .. ' ' ..
             tostring(package.searchers[3]) .. ' ' .. tostring(package.searchers[4]) .. ' ' ..
             type(package.searchers[2]),
             tonumber(pid), tonumber(pgrp), limits:match('Max address space%s+(%S+)')
    end
  )");
  const char* got = nullptr;
  int pid = 0, group = 0;
  const char* addressSpace = nullptr;
  ASSERT_EQ(CallLuaFunction(script_, "Privileges", ">siis", &got, &pid, &group, &addressSpace), 1)
      << (errors_.empty() ? "" : errors_[0]);
  // The permitted, effective and bounding sets are empty, and 1 means that starting another
  // program can't add privileges. The nils are loadlib and the two searchers for C libraries; the
  // searcher for Lua files remains.
  EXPECT_STREQ(got, "0000000000000000 0000000000000000 0000000000000000 1 nil nil nil function");
  EXPECT_EQ(pid, script_.HostPid());
  EXPECT_NE(pid, ::getpid());
  EXPECT_EQ(group, pid) << "the script's process leads a group of its own";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The limit is the default memory limit plus 768 MiB, or 805306368 bytes. Builds with a
  // sanitizer leave this out because they reserve far more address space for themselves.
  EXPECT_EQ(std::string(addressSpace),
            std::to_string(LuaScript::kDefaultMemoryLimit + (std::size_t{768} << 20)));
#endif
  std::ifstream status("/proc/self/status");
  std::string line, noNewPrivs;
  while (std::getline(status, line))
    if (line.rfind("NoNewPrivs:", 0) == 0) noNewPrivs = line;
  // This line is from the test's own status file, and 0 shows that the restriction was not set on
  // the station's side.
  EXPECT_EQ(noNewPrivs, "NoNewPrivs:\t0") << "the station's process keeps what it holds";
}

// The script's standard streams are the station's own: print and io.write reach the station's
// standard output.
TEST_F(LuaScriptTest, TheScriptWritesToTheStationsStandardOutput) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Text still buffered for the real output is written now; otherwise it could be flushed into the
  // pipe.
  std::fflush(stdout);
  const int savedOut = ::dup(STDOUT_FILENO);
  ::dup2(out[1], STDOUT_FILENO);
  const int made = CreateLuaState(script_);  // the streams are the process's at its start
  ::dup2(savedOut, STDOUT_FILENO);
  // Checked only after standard output is back, so that a failure's message doesn't vanish into
  // the pipe.
  ASSERT_EQ(made, 1);
  // The script's output is a pipe and so is normally buffered in full, hence the explicit flush.
  Load("function Say() print('machine', 1) io.write('done\\n') io.stdout:flush() end");
  ASSERT_EQ(CallLuaFunction(script_, "Say", nullptr), 1);
  char said[64] = {};
  pollfd ready{out[0], POLLIN, 0};
  // Waits at most two seconds, so missing output fails the test instead of blocking it in read.
  ASSERT_EQ(::poll(&ready, 1, 2000), 1) << "print went elsewhere";
  ::usleep(50000);
  // One byte less than the buffer, so the zeroed last byte ends the text.
  ASSERT_GT(::read(out[0], said, sizeof said - 1), 0);
  EXPECT_STREQ(said, "machine\t1\ndone\n");
  for (int fd : {out[0], out[1], savedOut}) ::close(fd);
}

// A call past its budget ends the script's process; the script is started afresh, and the next
// call finds it as its main chunk left it. A main chunk past the budget fails the load.
TEST_F(LuaScriptTest, ACallPastItsBudgetEndsTheProcessAndTheScriptStartsAfresh) {
  Load("count = 0\nfunction Spin() count = count + 1 while true do end end\n"
       "function Count() count = count + 1 return count end");
  script_.SetTimeBudget(300);
  int n = 0;
  ASSERT_EQ(CallLuaFunction(script_, "Count", ">i", &n), 1);
  EXPECT_EQ(n, 1);
  const pid_t first = script_.HostPid();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallLuaFunction(script_, "Spin", nullptr), 0);
  // Allows the 300 ms budget plus 1500 ms for ending the old process and starting the new one.
  EXPECT_LE(MsSince(start), 300 + 1500) << "the caller waited past the budget and a fresh start";
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "script time limit exceeded (300 ms) in Spin: the script was ended with the programs it "
                        "started, and started afresh");
  // LastEnd holds the bare reason; the reported text adds what was done about it.
  EXPECT_EQ(script_.LastEnd(), "script time limit exceeded (300 ms) in Spin");
  EXPECT_EQ(script_.LastRestart(), LuaScript::Restart::kStarted);
  EXPECT_EQ(script_.Restarts(), 1);
  EXPECT_NE(script_.HostPid(), first);
  EXPECT_EQ(::kill(first, 0), -1) << "the ended process was reaped";
  // Count gave 1 before and Spin raised it to 2, so a surviving state would answer 3 here. The 1
  // shows that the main chunk ran again and set count to 0.
  ASSERT_EQ(CallLuaFunction(script_, "Count", ">i", &n), 1);
  EXPECT_EQ(n, 1) << "a fresh state, from the script's main chunk";
  // The reason is kept only until a later call succeeds, while the budget set before the restart
  // stays in force.
  EXPECT_TRUE(script_.LastEnd().empty());
  EXPECT_EQ(script_.TimeBudgetMs(), 300u);

  errors_.clear();
  // Starting this script afresh would run the same endless main chunk again, so it is ended and
  // left stopped, and the report says nothing of a new start.
  EXPECT_EQ(LoadLuaScript(script_, WriteScript("spin.lua", "HexMode = 1\nwhile true do end")), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "script time limit exceeded (300 ms) in the script's main chunk: the script was ended with "
                        "the programs it started");
  EXPECT_FALSE(script_.Running());
  // With no process running, a call returns 0 at once and starts nothing.
  EXPECT_EQ(CallLuaFunction(script_, "Count", ">i", &n), 0);
}

// The script's process ends with the thread that started it, and takes its programs with it,
// however the station's side ends (here it is never closed).
TEST_F(LuaScriptTest, TheScriptsProcessEndsWithTheThreadThatStartedIt) {
  // The process id keeps test runs going on side by side from finding each other's programs. The
  // mark is put in the environment before the script's process is made, so that process and the
  // programs it starts inherit it.
  const std::string mark = "ends-with-thread-" + std::to_string(::getpid());
  ::setenv("KESTRUM_TEST_MARK", mark.c_str(), 1);
  // Declared outside the thread, so its destructor can't do the cleaning up that this test expects
  // from the thread's end.
  auto left = std::make_unique<LuaScript>();  // not closed until its thread has ended
  pid_t host = -1;
  std::thread starter([&] {
    if (CreateLuaState(*left) != 1) return;
    // Both programs would run for ten minutes, one in the background and one behind a pipe, while
    // the main chunk itself returns and lets the load succeed.
    if (LoadLuaScript(*left, WriteScript("left.lua", "os.execute('sleep 600 &') io.popen('sleep 600')")) != 1) return;
    // Set only if both steps worked; otherwise host stays -1 and the assertion after the join
    // reports it.
    host = left->HostPid();
  });
  starter.join();
  ::unsetenv("KESTRUM_TEST_MARK");
  ASSERT_GT(host, 0) << (errors_.empty() ? "" : errors_[0]);
  EXPECT_EQ(testing::MarkedProcessesLeft(mark, -1, 3000), std::vector<pid_t>{}) << "programs outlived the script";
  siginfo_t info{};
  // WNOWAIT reads how the process ended without reaping it, so the script object can still wait
  // for its own child when it is reset below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(host), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED) << "the script's process ended by itself";
  left.reset();
}

// Finalizers run when a script closes (a reload, Exit), as Lua runs them: each one here leaves a
// mark, then never returns. Closing waits its budget, then ends the script's group.
struct CloseCase {
  const char* name;
  // Lua source placed after the mark is written and closed, so the mark is on disk before the
  // finalizer gets stuck.
  const char* stuck;  // what a finalizer does after its mark
};

class ClosingAScript : public testing::LuaFixture, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingAScript, RunsItsFinalizersAndEndsWithinTheBudget) {
  const std::string fifo = (dir_ / "close.fifo").string();
  // Nothing opens this fifo for writing, so a finalizer that opens it to read blocks inside the
  // system call.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string marks = dir_.string();
  // Both objects are held in globals, so they can't be collected early and their finalizers are
  // still due when the script closes.
  Load("MARKS = '" + marks + "' FIFO = '" + fifo + "'\n" +
       "local function finalizer(name) return function() local f = io.open(MARKS .. '/' .. name, 'w')\n"
       "  f:write('finalized') f:close() " + GetParam().stuck + " end end\n"
       "first = setmetatable({}, {__gc = finalizer('first')})\n"
       "second = setmetatable({}, {__gc = finalizer('second')})\n");
  const pid_t host = script_.HostPid();
  script_.SetTimeBudget(400);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(script_.Close(400)) << "a finalizer that never returns keeps the state from closing";
  // Both finalizers would get stuck, and 400 ms for each would make 800. The bound of 700 holds
  // only if the budget covers the whole closing.
  EXPECT_LE(MsSince(start), 400 + 300);
  EXPECT_FALSE(script_.Running());
  // The host leads its own process group, so its id names the group, including a program that a
  // finalizer started.
  EXPECT_TRUE(testing::GroupGoneWithin(host, 2000)) << "the script's group is still there";
  // Lua runs the finalizers in the reverse order of their marking: the last one first.
  std::ifstream second(dir_ / "second");
  std::string mark;
  std::getline(second, mark);
  EXPECT_EQ(mark, "finalized") << "closing the script ran no finalizer";
  EXPECT_EQ(script_.TimeBudgetMs(), 400u) << "the script keeps its limits";
  EXPECT_TRUE(errors_.empty()) << errors_[0];
  // The same object takes a new state after a forced close.
  ASSERT_EQ(CreateLuaState(script_), 1);
  Load("function Fine() return 2 end");
  int r = 0;
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">i", &r), 1);
  EXPECT_EQ(r, 2);
}

// The rows get stuck in different places: in Lua code, in a blocking system call, inside a library
// function, and while waiting for another program. A stop that only works between Lua instructions
// would not cover them all.
INSTANTIATE_TEST_SUITE_P(Table, ClosingAScript,
                         ::testing::Values(CloseCase{"Looping", "while true do end"},
                                           CloseCase{"ReadingAFifo", "io.open(FIFO):read('a')"},
                                           CloseCase{"RunawayPattern",
                                                     "string.find(string.rep('a', 5000), '.-.-.-.-b')"},
                                           CloseCase{"WaitingForAProgram", "os.execute('sleep 600')"}),
                         [](const ::testing::TestParamInfo<CloseCase>& p) { return std::string(p.param.name); });

TEST_F(LuaScriptTest, FinalizersThatReturnLetTheScriptCloseAtOnce) {
  Load("MARK = '" + (dir_ / "closed").string() + "'\n"
       "keep = setmetatable({}, {__gc = function() local f = io.open(MARK, 'w') f:write('finalized') f:close() end})\n"
       "other = setmetatable({}, {__gc = function() os.exit(5) end})");
  // True means that the state closed by itself; the 2000 ms are an upper limit and not a delay.
  EXPECT_TRUE(script_.Close(2000));
  std::ifstream closed(dir_ / "closed");
  std::string mark;
  std::getline(closed, mark);
  EXPECT_EQ(mark, "finalized");
}

}  // namespace
}  // namespace kestrum
