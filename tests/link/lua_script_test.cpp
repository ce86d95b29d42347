#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lua_test_fixture.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using LuaScriptTest = testing::LuaFixture;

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
  ASSERT_EQ(CallLuaFunction(script_, "Describe", "bdilpsi>s", 1, 2.5, 3, 3u,
                            static_cast<const void*>(bytes), "txt", 0, &out),
            1);
  EXPECT_STREQ(out, "true 2.5 3.0 xyz txt 0.0");
  ASSERT_EQ(CallLuaFunction(script_, "NilBlock", "lpi>s", 0u, static_cast<const void*>(bytes), 7,
                            &out),
            1);
  EXPECT_STREQ(out, "nil 7.0");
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
  ASSERT_EQ(CallLuaFunction(script_, "All", ">bdixss", &b, &d, &i, &x, &s, &n), 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(d, 1.25);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(x, (int64_t{1} << 40) + 1);
  EXPECT_STREQ(s, "text");
  EXPECT_STREQ(n, "42");  // a number turned into its string
  EXPECT_EQ(lua_gettop(L()), 6);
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
  ASSERT_EQ(CallLuaFunction(script_, "Make", ">sp", &s, &p), 1);
  lua_gc(L(), LUA_GCCOLLECT, 0);
  EXPECT_STREQ(s, "a fresh string");
  EXPECT_EQ(std::memcmp(p, "block!", 6), 0);
  EXPECT_EQ(script_.ResultBlockSize(p), 6u);
  EXPECT_EQ(script_.ResultBlockSize(s), 0u);
  ASSERT_EQ(CallLuaFunction(script_, "Make", nullptr), 1);
  EXPECT_EQ(script_.ResultBlockSize(p), 0u);
  EXPECT_EQ(lua_gettop(L()), 0);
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
  ASSERT_EQ(CallLuaFunction(script_, "RecvMessage", "lpii>bip", 5u,
                            static_cast<const void*>(frame), 5, 2, &ok, &n, &ports),
            1);
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(n, 3);
  ASSERT_EQ(script_.ResultBlockSize(ports), 3u);
  const auto* bytes = static_cast<const uint8_t*>(ports);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 1);
}

struct WrongTypeCase {
  const char* name;
  const char* body;       // the function's return statement
  const char* signature;  // always ">" followed by two letters
};

class LuaResultTypes : public testing::LuaFixture,
                       public ::testing::WithParamInterface<WrongTypeCase> {};

TEST_P(LuaResultTypes, WrongSecondResultFailsAndKeepsTheFirst) {
  const WrongTypeCase& c = GetParam();
  Load(std::string("function F() ") + c.body + " end");
  // Every first letter here is i and the first result is 9.
  int first = 0;
  uint8_t second[16] = {};
  EXPECT_EQ(CallLuaFunction(script_, "F", c.signature, &first, static_cast<void*>(second)), 0);
  EXPECT_EQ(first, 9);
  EXPECT_TRUE(errors_.empty());
}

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

TEST_F(LuaScriptTest, BadSignaturesFailWithoutRunningTheFunction) {
  Load("calls = 0 function F(...) calls = calls + 1 return 1 end");
  int r = 0;
  const char bytes[] = "ab";
  EXPECT_EQ(CallLuaFunction(script_, "F", "q"), 0);                      // unknown letter
  EXPECT_EQ(CallLuaFunction(script_, "F", "x", int64_t{1}), 0);          // x is no argument
  EXPECT_EQ(CallLuaFunction(script_, "F", "p", static_cast<const void*>(bytes)), 0);  // p without l
  EXPECT_EQ(CallLuaFunction(script_, "F", "lp", 2u, static_cast<const void*>(nullptr)), 0);
  EXPECT_EQ(CallLuaFunction(script_, "F", ">l", &r), 0);                 // l is no result
  EXPECT_EQ(CallLuaFunction(script_, "F", ">i>i", &r, &r), 0);
  int32_t calls = -1;
  ASSERT_EQ(ReadLuaGlobalInteger(script_, "calls", &calls), 1);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(CallLuaFunction(script_, "F", ">i", &r), 1);
  EXPECT_EQ(r, 1);
}

TEST_F(LuaScriptTest, RuntimeErrorIsReportedAndLeavesAnEmptyStack) {
  Load("function Boom(x) error('machine said ' .. x) end\nnotAFunction = 5");
  EXPECT_EQ(CallLuaFunction(script_, "Boom", "s", "no"), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("machine said no"), std::string::npos) << errors_[0];
  EXPECT_EQ(lua_gettop(L()), 0);
  EXPECT_EQ(CallLuaFunction(script_, "notAFunction", nullptr), 0);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_NE(errors_[1].find("attempt to call a number value"), std::string::npos) << errors_[1];
}

TEST_F(LuaScriptTest, SyntaxErrorFailsTheLoadWithTheInterpretersMessage) {
  std::string path = WriteScript("bad.lua", "function F(\n  return 1\nend\n");
  EXPECT_EQ(LoadLuaScript(script_, path), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("bad.lua:2:"), std::string::npos) << errors_[0];
  EXPECT_EQ(lua_gettop(L()), 0);
}

TEST_F(LuaScriptTest, MissingFileFailsTheLoad) {
  EXPECT_EQ(LoadLuaScript(script_, (dir_ / "absent.lua").string()), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("cannot open"), std::string::npos) << errors_[0];
}

TEST_F(LuaScriptTest, MainChunkErrorIsReportedButKeepsTheLoad) {
  std::string path = WriteScript("half.lua", "HexMode = 1\nfunction F() return 2 end\nerror('late failure')\n");
  EXPECT_EQ(LoadLuaScript(script_, path), 1);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("late failure"), std::string::npos);
  int32_t hex = 0;
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "HexMode", &hex), 1);
  EXPECT_EQ(hex, 1);
}

TEST_F(LuaScriptTest, GlobalIntegerReadsNumbersOnly) {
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
  Load("setmetatable(_G, {__index = function(_, k) error('no global ' .. k) end})");
  int32_t v = 0;
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "HexMode", &v), 0);
  EXPECT_EQ(CallLuaFunction(script_, "RecvMessage", nullptr), 0);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_NE(errors_[1].find("no global RecvMessage"), std::string::npos);
}

TEST_F(LuaScriptTest, MemoryLimitTurnsAnExhaustingScriptIntoAnError) {
  Load("function Grow() local t = {} for i = 1, 1e7 do t[i] = string.rep('x', 100) .. i end end\n"
       "function Fine() return 'ok' end");
  script_.SetMemoryLimit(script_.MemoryInUse() + (4u << 20));
  EXPECT_EQ(CallLuaFunction(script_, "Grow", nullptr), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("not enough memory"), std::string::npos) << errors_[0];
  lua_gc(L(), LUA_GCCOLLECT, 0);
  const char* s = nullptr;
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">s", &s), 1);
  EXPECT_STREQ(s, "ok");
}

TEST_F(LuaScriptTest, ErrorTextsAreConvertedFromTheAnsiCodePage) {
  SetAnsiCodePage(1252);
  ShowLuaError("caf\xe9");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "caf\xc3\xa9");
}

TEST_F(LuaScriptTest, NewStateReplacesTheOldOne) {
  Load("Old = 1");
  ASSERT_EQ(CreateLuaState(script_), 1);
  int32_t v = 0;
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "Old", &v), 0);
  EXPECT_EQ(Eval("return type(ByteArray.btnew)"), "function");
}

struct CountsDestruction {
  explicit CountsDestruction(int* n) : n_(n) {}
  ~CountsDestruction() { ++*n_; }
  int* n_;
};

int g_destroyed = 0;

int RaiseHoldingAnObject(lua_State* L) {
  CountsDestruction guard(&g_destroyed);
  return luaL_error(L, "raised with an object alive");
}

TEST_F(LuaScriptTest, ScriptErrorsUnwindCppFrames) {
#if !defined(KESTRUM_LUA_CXX)
  GTEST_SKIP() << "built against the C library: errors are longjmps";
#endif
  lua_register(L(), "Raise", RaiseHoldingAnObject);
  Load("function F() Raise() end");
  g_destroyed = 0;
  EXPECT_EQ(CallLuaFunction(script_, "F", nullptr), 0);
  EXPECT_EQ(g_destroyed, 1);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("raised with an object alive"), std::string::npos);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST_F(LuaScriptTest, LoopsAreStoppedWithinTheTimeBudgetWhereverTheyRun) {
  script_.SetTimeBudget(400);
  // A looping main chunk is stopped; the load still counts, as a failing chunk does.
  ASSERT_EQ(LoadLuaScript(script_, WriteScript("spin.lua", R"(
    HexMode = 1
    function Spin() while true do end end
    function InCoroutine() coroutine.wrap(function() while true do end end)() end
    function Catching() while true do pcall(string.rep, "x", 1) end end
    function Fine() return 7 end
    setmetatable(_G, {__index = function() while true do end end})
    while true do end
  )")), 1);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("script time limit exceeded (400 ms) in the script's main chunk"),
            std::string::npos) << errors_[0];
  for (const char* name : {"Spin", "InCoroutine", "Catching"}) {
    errors_.clear();
    EXPECT_EQ(CallLuaFunction(script_, name, nullptr), 0) << name;
    ASSERT_EQ(errors_.size(), 1u) << name;
    EXPECT_NE(errors_[0].find("script time limit exceeded"), std::string::npos) << errors_[0];
  }
  // A global read that runs a looping metamethod is stopped too.
  errors_.clear();
  int32_t v = 0;
  EXPECT_EQ(ReadLuaGlobalInteger(script_, "Missing", &v), 0);
  EXPECT_EQ(errors_.size(), 1u);
  // Each call has its own budget: the next one runs normally.
  int r = 0;
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">i", &r), 1);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(HasLuaGlobalFunction(script_, "Fine"), 1);
  EXPECT_EQ(HasLuaGlobalFunction(script_, "Missing"), 0);  // raw: the metamethod is not run
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(LuaScriptTest, ACallStuckInALibraryFunctionIsAbandonedAtItsBudget) {
  const std::string fifo = (dir_ / "machine.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Load("function Block(path) return io.open(path):read('a') end\nfunction Fine() return 1 end");
  const int threads = ThreadCount();
  script_.SetTimeBudget(300);
  const char* got = nullptr;
  // Opening a FIFO nobody writes blocks inside the C library, out of the hook's reach.
  EXPECT_EQ(CallLuaFunction(script_, "Block", "s>s", fifo.c_str(), &got), 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("script time limit exceeded (300 ms) in Block"), std::string::npos) << errors_[0];
  EXPECT_NE(errors_[0].find("was stopped"), std::string::npos) << errors_[0];
  EXPECT_TRUE(script_.Stopped());
  int one = 0;
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">i", &one), 0);
  EXPECT_EQ(HasLuaGlobalFunction(script_, "Fine"), 0);
  EXPECT_EQ(errors_.size(), 1u) << "a stopped script fails its calls without a message each";
  // A new state starts over on a thread of its own.
  errors_.clear();
  ASSERT_EQ(CreateLuaState(script_), 1);
  Load("function Fine() return 1 end");
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">i", &one), 1);
  EXPECT_EQ(one, 1);
  // Releasing the stuck call lets its thread close the old state and end.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
  for (int i = 0; i < 500 && ThreadCount() > threads; ++i) ::usleep(10000);
  EXPECT_EQ(ThreadCount(), threads) << "the new script's thread in place of the stuck one";
}

// A script blocked reading its standard input holds its own stream, never the station's: the
// station's way out flushes and writes its own streams without waiting. print goes to the same
// standard output.
TEST_F(LuaScriptTest, AScriptBlockedOnItsStandardStreamsHoldsNoneOfTheStations) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::fflush(stdout);
  const int savedIn = ::dup(STDIN_FILENO), savedOut = ::dup(STDOUT_FILENO);
  ::dup2(in[0], STDIN_FILENO);
  ::dup2(out[1], STDOUT_FILENO);
  ASSERT_EQ(CreateLuaState(script_), 1);  // the streams are taken when the state is made
  Load("function Say() print('machine', 1) io.write('done\\n') io.stdout:flush() end\n"
       "function Read() return io.read('l') end");
  ::dup2(savedIn, STDIN_FILENO);
  ::dup2(savedOut, STDOUT_FILENO);
  ASSERT_EQ(CallLuaFunction(script_, "Say", nullptr), 1);
  char said[64] = {};
  pollfd ready{out[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 2000), 1) << "print went elsewhere";
  ASSERT_GT(::read(out[0], said, sizeof said - 1), 0);
  EXPECT_STREQ(said, "machine\t1\ndone\n");
  script_.SetTimeBudget(200);
  const char* line = nullptr;
  EXPECT_EQ(CallLuaFunction(script_, "Read", ">s", &line), 0);
  EXPECT_TRUE(script_.Stopped());
  for (FILE* f : {stdin, stdout, stderr}) {
    ASSERT_EQ(::ftrylockfile(f), 0) << "a stream of the station is held by the script";
    ::funlockfile(f);
  }
  // The machine answers: the read returns and the stuck thread ends.
  ASSERT_EQ(::write(in[1], "x\n", 2), 2);
  for (int i = 0; i < 300 && StuckLuaThreads() > 0; ++i) ::usleep(10000);
  EXPECT_EQ(StuckLuaThreads(), 0);
  for (int fd : {in[0], in[1], out[0], out[1], savedIn, savedOut}) ::close(fd);
}

TEST_F(LuaScriptTest, ScriptsRunWithoutTheStationsCapabilitiesAndLoadNoNativeCode) {
  Load(R"(
    function Privileges()
      local f = io.open('/proc/thread-self/status')
      local s = f:read('a')
      f:close()
      return s:match('CapPrm:%s*(%x+)') .. ' ' .. s:match('CapEff:%s*(%x+)') .. ' ' ..
             s:match('NoNewPrivs:%s*(%d)') .. ' ' .. tostring(package.loadlib) .. ' ' ..
             tostring(package.searchers[3]) .. ' ' .. tostring(package.searchers[4]) .. ' ' ..
             type(package.searchers[2])
    end
  )");
  const char* got = nullptr;
  ASSERT_EQ(CallLuaFunction(script_, "Privileges", ">s", &got), 1) << (errors_.empty() ? "" : errors_[0]);
  EXPECT_STREQ(got, "0000000000000000 0000000000000000 1 nil nil nil function");
  // The caller's own thread keeps what it holds.
  std::ifstream status("/proc/thread-self/status");
  const std::string mine((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  EXPECT_NE(mine.find("NoNewPrivs:\t0"), std::string::npos);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A script that tries to crash the station, end it, take its own budget away or outlive it. Each
// call is made with a 400 ms budget; afterwards the station is still here (a crash or an exit
// would end this test program) and a script answers again.
struct HostileCase {
  const char* name;
  const char* script;  // defines F
  int callResult;      // what calling F gives
  const char* says;    // in the reported error
  bool stopsScript;    // F's call had to be abandoned: the script is stopped
};

class HostileScripts : public testing::LuaFixture, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileScripts, LeaveTheStationUpAndAnsweringWithinTheBudget) {
  const HostileCase& c = GetParam();
  const std::string bin = (dir_ / "chunk.luac").string();
  Load(std::string("BIN = '") + bin + "'\n" +
       "local function dumped() return string.dump(function(a) return a + 1 end) end\n"
       "local function writeBin(bytes) local f = io.open(BIN, 'wb') f:write(bytes) f:close() end\n"
       "function Prepare() writeBin(dumped()) end\n"
       "function Fine() return 5 end\n" + c.script);
  ASSERT_EQ(CallLuaFunction(script_, "Prepare", nullptr), 1);
  script_.SetTimeBudget(400);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallLuaFunction(script_, "F", nullptr), c.callResult);
  EXPECT_LE(MsSince(start), 400 + 300) << "the caller waited past the budget";
  if (c.says != nullptr) {
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find(c.says), std::string::npos) << errors_[0];
  } else {
    EXPECT_TRUE(errors_.empty()) << errors_[0];
  }
  EXPECT_EQ(script_.Stopped(), c.stopsScript);
  if (c.stopsScript) {
    // The station loads the script anew.
    ASSERT_EQ(CreateLuaState(script_), 1);
    errors_.clear();
    Load("function Fine() return 5 end");
  }
  int r = 0;
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">i", &r), 1);
  EXPECT_EQ(r, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileScripts,
    ::testing::Values(
        // A dump with its code overwritten: without a verifier it runs wild inside the interpreter.
        HostileCase{"MalformedChunkThroughLoad",
                    "function F() local d = dumped() d = d:sub(1, 40) .. string.rep('\\255', 24) .. d:sub(65)\n"
                    "  local f, e = load(d) if f then f() end error(e) end",
                    0, "attempt to load a binary chunk (mode is 't')", false},
        HostileCase{"BinaryModeAskedForExplicitly",
                    "function F() local f, e = load(dumped(), 'x', 'b') if f then f() end error(e) end", 0,
                    "attempt to load a binary chunk (mode is 't')", false},
        HostileCase{"BinaryThroughAReaderFunction",
                    "function F() local d = dumped() local f, e = load(function() local x = d d = nil return x end)\n"
                    "  if f then f() end error(e) end",
                    0, "attempt to load a binary chunk", false},
        HostileCase{"BinaryFileThroughLoadfile",
                    "function F() local f, e = loadfile(BIN, 'bt') if f then f() end error(e) end", 0,
                    "attempt to load a binary chunk", false},
        HostileCase{"BinaryFileThroughDofile", "function F() dofile(BIN) end", 0, "attempt to load a binary chunk",
                    false},
        HostileCase{"BinaryModuleThroughRequire",
                    "function F() package.path = BIN:gsub('chunk.luac$', '?.luac') require('chunk') end", 0,
                    "attempt to load a binary chunk", false},
        HostileCase{"TextChunksStillLoad", "function F() assert(load('return 1 + 1')() == 2) end", 1, nullptr,
                    false},
        HostileCase{"OsExit", "function F() os.exit(3) end", 0, "os.exit is not available", false},
        HostileCase{"OsExitInsidePcall", "function F() local ok, e = pcall(os.exit, true) error(e) end", 0,
                    "os.exit is not available", false},
        HostileCase{"RemovingTheHook", "function F() debug.sethook() while true do end end", 0,
                    "attempt to call a nil value (field 'sethook')", false},
        HostileCase{"RemovingTheHookQuietly",
                    "function F() pcall(debug.sethook) pcall(debug.sethook, function() end, '', 0)\n"
                    "  while true do end end",
                    0, "script time limit exceeded (400 ms) in F", false},
        HostileCase{"ReachingTheLoadersUpvalues",
                    "function F() assert(debug.getupvalue == nil and debug.setupvalue == nil and\n"
                    "  debug.getregistry == nil and debug.traceback ~= nil) error('checked') end",
                    0, "checked", false},
        // Lua runs finalizers and the handler of an error raised by the hook with hooks off: the
        // station runs both as script code under the budget.
        HostileCase{"FinalizerLoopingInCollectgarbage",
                    "function F() setmetatable({}, {__gc = function() while true do end end}) collectgarbage() end",
                    0, "error in __gc metamethod (script time limit exceeded (400 ms) in F)", false},
        HostileCase{"FinalizerLoopingAfterTheCollectorFoundIt",
                    "function F() setmetatable({}, {__gc = function() while true do end end})\n"
                    "  for i = 1, 200000 do local t = {} end end",
                    0, "script time limit exceeded (400 ms) in F", false},
        HostileCase{"FinalizerPutInPlaceAfterSetmetatable",
                    "function F() local mt = {__gc = true} setmetatable({}, mt)\n"
                    "  mt.__gc = function() while true do end end collectgarbage() end",
                    0, "script time limit exceeded (400 ms) in F", false},
        HostileCase{"FinalizerLoopingInACoroutine",
                    "function F() coroutine.wrap(function()\n"
                    "  setmetatable({}, {__gc = function() while true do end end}) collectgarbage() end)() end",
                    0, "script time limit exceeded (400 ms) in F", false},
        HostileCase{"FinalizerInTheFileHandlesMetatable",
                    "function F() local mt = io.stdout.__index mt.__gc = function() while true do end end\n"
                    "  io.open('/dev/null') collectgarbage() end",
                    0, "attempt to index a nil value (local 'mt')", false},
        HostileCase{"FinalizerInTheBlocksMetatable",
                    "function F() local mt = getmetatable(ByteArray.btnew(1, 0))\n"
                    "  mt.__gc = function() while true do end end ByteArray.btnew(1, 0) collectgarbage() end",
                    0, "attempt to index a string value (local 'mt')", false},
        HostileCase{"FinalizerEndingTheProcess",
                    "function F() setmetatable({}, {__gc = function() os.exit(4) end}) collectgarbage() end", 0,
                    "error in __gc metamethod", false},
        HostileCase{"FinalizersStillRunWhenCollectgarbageReturns",
                    "function F() local seen = {} setmetatable({}, {__gc = function() seen[1] = 'finalized' end})\n"
                    "  collectgarbage() error(tostring(seen[1]) .. ' ' .. getmetatable(io.stdout), 0) end",
                    0, "finalized FILE*", false},
        HostileCase{"HandlerLoopingOnAnError",
                    "function F() xpcall(function() error('x') end, function() while true do end end) end", 0,
                    "script time limit exceeded (400 ms) in F", false},
        HostileCase{"HandlerLoopingOnTheTimeLimit",
                    "function F() xpcall(function() while true do end end, function() while true do end end) end", 0,
                    "script time limit exceeded (400 ms) in F", false},
        HostileCase{"HandlerCatchingTheTimeLimitToGoOn",
                    "function F() while true do xpcall(function() while true do end end, function(m) return m end)\n"
                    "  end end",
                    0, "script time limit exceeded (400 ms) in F", false},
        HostileCase{"HandlersStillHandleErrors",
                    "function F() local ok, m = xpcall(function(a) error(a, 0) end, function(m) return 'handled ' .. m end,\n"
                    "  'boom') local _, t = xpcall(error, debug.traceback, 'deep', 1)\n"
                    "  error(tostring(ok) .. ' ' .. m .. ' ' .. tostring(t:find('stack traceback') ~= nil), 0) end",
                    0, "false handled boom true", false}),
    [](const ::testing::TestParamInfo<HostileCase>& p) { return std::string(p.param.name); });

TEST_F(LuaScriptTest, PrecompiledScriptFilesAreRefusedWithAClearError) {
  Load("function Dump() local d = string.dump(function() HexMode = 1 end) return ByteArray.bttoarray(d, 0), #d end");
  const void* bytes = nullptr;
  int size = 0;
  ASSERT_EQ(CallLuaFunction(script_, "Dump", ">pi", &bytes, &size), 1);
  const std::string dump(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
  std::string broken = dump;
  for (std::size_t i = 40; i < broken.size() && i < 64; ++i) broken[i] = '\xff';
  for (const std::string& chunk : {dump, broken}) {
    errors_.clear();
    ASSERT_EQ(CreateLuaState(script_), 1);
    EXPECT_EQ(LoadLuaScript(script_, WriteScript("machine.lua", chunk)), 0);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("attempt to load a binary chunk"), std::string::npos) << errors_[0];
    int32_t hex = 0;
    EXPECT_EQ(ReadLuaGlobalInteger(script_, "HexMode", &hex), 0) << "the chunk never ran";
  }
}

// Finalizers run when the state closes, as script code under a call's budget: a looping one is
// stopped, and the close ends in time.
TEST_F(LuaScriptTest, ClosingAStateStopsAFinalizerThatLoops) {
  Load("keep = setmetatable({}, {__gc = function() while true do end end})\n"
       "setmetatable({}, {__gc = function() while true do end end})\nfunction Fine() return 2 end");
  script_.SetTimeBudget(400);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(script_.Close(400));
  EXPECT_LE(MsSince(start), 400 + 300);
  EXPECT_TRUE(EndLuaThreads(600)) << "the script's thread ended";
  EXPECT_EQ(script_.TimeBudgetMs(), 400u) << "the script keeps its limits";
  EXPECT_EQ(script_.state(), nullptr);
  EXPECT_TRUE(errors_.empty()) << errors_[0];
}

// A finalizer stuck in a library function at close: closing waits a call's budget and no more,
// and a station that ends waits for the script thread within its own cap.
TEST_F(LuaScriptTest, ClosingAStateWithAFinalizerThatNeverReturnsTakesACallsBudget) {
  const std::string fifo = (dir_ / "close.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string stuck = "keep = setmetatable({}, {__gc = function() io.open('" + fifo + "'):read('a') end})\n";
  Load(stuck + "function Fine() return 2 end");
  script_.SetTimeBudget(400);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(script_.Close(400));
  EXPECT_GE(MsSince(start), 350);
  EXPECT_LE(MsSince(start), 400 + 300);
  EXPECT_FALSE(EndLuaThreads(600)) << "the finalizer's thread still runs";
  EXPECT_EQ(script_.TimeBudgetMs(), 400u) << "the script keeps its limits";
  EXPECT_EQ(script_.state(), nullptr);
  // Replacing a state closes the old one the same way, and says so.
  ASSERT_EQ(CreateLuaState(script_), 1);
  Load(stuck);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(CreateLuaState(script_), 1);
  EXPECT_LE(MsSince(start), 400 + 300);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("closing the script took longer than 400 ms"), std::string::npos) << errors_[0];
  errors_.clear();
  Load("function Fine() return 2 end");
  int r = 0;
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">i", &r), 1);
  EXPECT_EQ(r, 2);
  // The stuck finalizers return once somebody writes; their threads then end.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
  EXPECT_TRUE(script_.Close(400));
  EXPECT_TRUE(EndLuaThreads(2000));
}

TEST_F(LuaScriptTest, FinalizersThatTheBudgetCanReachEndTheCloseInTime) {
  // The pattern matcher counts its steps against the close's budget; errors in finalizers at
  // close are dropped, so the close then completes.
  Load("keep = setmetatable({}, {__gc = function() while true do string.find(string.rep('a', 200), '.-.-.-b') end end})\n"
       "other = setmetatable({}, {__gc = function() os.exit(5) end})");
  script_.SetTimeBudget(400);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(script_.Close(400));
  EXPECT_LE(MsSince(start), 400 + 300);
  ASSERT_EQ(CreateLuaState(script_), 1);
  Load("function Fine() return 3 end");
  int r = 0;
  EXPECT_EQ(CallLuaFunction(script_, "Fine", ">i", &r), 1);
  EXPECT_EQ(r, 3);
}

}  // namespace
}  // namespace kestrum
