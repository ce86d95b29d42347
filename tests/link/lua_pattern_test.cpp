// The station's pattern functions against the interpreter's own: the same chunk runs in a plain
// state of the Lua library and in a script state, and both must give the same text. Then the
// pattern that backtracks for ever, which only the station's matcher can stop.
#include <fstream>
#include <string>

#include "lua_test_fixture.h"

namespace kestrum {
namespace {

// Runs code in a plain state and gives the results joined by "|", or "error: " and the message.
std::string EvalPlain(const std::string& code) {
  // Each call gets a new state, so one case can't leave globals or a changed string library behind
  // for the next.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string out;
  const int top = lua_gettop(L);
  // A chunk that fails to compile is not run, because || stops at the first failure. Both calls
  // leave their message on top of the stack, so index -1 serves either.
  if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
    out = std::string("error: ") + lua_tostring(L, -1);
  } else {
    // luaL_tolstring pushes a converted copy, which is appended to out before the pop removes it,
    // so the bound read again each round stays right. For find('o w') in 'hello world' the results
    // 5 and 7 give "5|7".
    for (int i = top + 1; i <= lua_gettop(L); ++i) out += std::string(i > top + 1 ? "|" : "") + luaL_tolstring(L, i, nullptr), lua_pop(L, 1);
  }
  lua_close(L);
  return out;
}

class PatternCases : public testing::LuaFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string EvalHere(const std::string& code) {
    // This state outlives the call, unlike the one in EvalPlain, so the stack is emptied first and
    // the results start at index 1.
    lua_settop(L(), 0);
    std::string out;
    if (luaL_loadstring(L(), code.c_str()) != LUA_OK || lua_pcall(L(), 0, LUA_MULTRET, 0) != LUA_OK) {
      out = std::string("error: ") + lua_tostring(L(), -1);
    } else {
      const int n = lua_gettop(L());
      for (int i = 1; i <= n; ++i) out += std::string(i > 1 ? "|" : "") + luaL_tolstring(L(), i, nullptr), lua_pop(L(), 1);
    }
    // out holds its own copy of the text by now, so results or message can be dropped.
    lua_settop(L(), 0);
    return out;
  }
};

TEST_P(PatternCases, GiveWhatTheInterpreterGives) {
  const std::string code = GetParam();
  // The expected text comes from the library at run time instead of the table, so rows with
  // malformed patterns compare error messages too.
  const std::string expected = EvalPlain(code);
  EXPECT_EQ(EvalHere(code), expected) << code;
}

// Several rows sit on an edge. In 'abc' a start of 4 is just past the end, so the empty pattern
// gives "4|3", while a start of 10 gives "nil". The last two rows exceed the library's default
// limits of 32 captures and 200 nested match calls.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternCases,
    ::testing::Values(
        "return ('hello world'):find('o w')",
        "return ('hello world'):find('o', 6)",
        "return ('hello world'):find('l+', -5)",
        "return ('a.b'):find('.', 1, true)",
        "return ('a+b'):find('+', 1, true)",
        "return ('abc'):find('', 10)",
        "return ('abc'):find('', 4)",
        "return ('abc'):find('b', -100)",
        "return ('key = value'):find('(%w+)%s*=%s*(%w+)')",
        "return ('key = value'):match('(%w+)%s*=%s*(%w+)')",
        "return ('  trim  '):match('^%s*(.-)%s*$')",
        "return ('x'):match('^(x?)(y?)$')",
        "return ('[[nested]] rest'):match('%b[]')",
        "return ('THE (quick) fox'):find('%f[%a]%a+%f[%A]')",
        "return ('hello'):match('()ll()')",
        "return ('abcabc'):match('(abc)%1')",
        "return ('aaa'):match('a-b')",
        "return ('aaab'):match('a-b')",
        "return ('0x1F;'):match('^0[xX](%x+)')",
        "return ('[a]'):match('[]]')",
        "return ('a-b'):match('[a%-]+')",
        "return ('b^'):match('[^%a]')",
        "return ('x$y'):match('x$y')",
        "return ('end'):match('d$')",
        "return ('A1_b2'):gsub('%w', '%0%0')",
        "return ('hello world'):gsub('o', {o = '0'})",
        "return ('hello world'):gsub('(%w+)', function(w) return w:upper() end, 1)",
        "return ('abc'):gsub('', '-')",
        "return ('abc'):gsub('^a', 'x')",
        "return ('a,b,,c'):gsub(',', ';', 2)",
        "return ('x'):gsub('x', '%2')",
        "return ('x'):gsub('x', '%z')",
        "return ('abc'):gsub('%w', false)",
        "local t = {} for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do t[#t+1] = k .. v end return table.concat(t, ',')",
        "local t = {} for w in ('one two  three'):gmatch('%a*') do t[#t+1] = '<' .. w .. '>' end return table.concat(t)",
        "local t = {} for w in ('^a^b'):gmatch('^.') do t[#t+1] = w end return table.concat(t, ',')",
        "return ('x'):find('%')",
        "return ('x'):find('[a')",
        "return ('x'):find('%f')",
        "return ('x'):find('%b')",
        "return ('x'):find('(()')",
        "return ('x'):find('x)')",
        "return ('x'):find('%1')",
        "return ('a\\0b'):find('%z')",
        "return ('a\\0b'):find('\\0', 1, true)",
        "return ('\\200\\201'):match('[\\200-\\210]+')",
        "return string.rep('a', 300):match(string.rep('(a)', 33))",
        "return string.rep('a', 300):match(string.rep('a?', 250) .. string.rep('a', 250))"));

// Twelve lazy captures over 30 letters can be laid out in about eleven billion ways from the first
// position alone, and the 'b' that would end the search never comes.
TEST(BoundedPatterns, AMatchThatBacktracksForEverEndsWithTheScriptsTimeLimit) {
  std::vector<std::string> errors;
  SetLuaErrorSink([&](const std::string& m) { errors.push_back(m); });
  testing::TempDir tmp("kestrum-pattern");
  const std::string path = tmp.Path() + "/stuck.lua";
  {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the load reads it.
    std::ofstream(path) << "function Stuck()\n"
                           "  return string.rep('a', 30):find(string.rep('(.-)', 12) .. 'b')\n"
                           "end\n"
                           "function Fine() return ('ab'):find('b') end\n";
  }
  LuaScript script;
  ASSERT_EQ(CreateLuaState(script), 1);
  ASSERT_EQ(LoadLuaScript(script, path), 1);
  script.SetTimeBudget(400);
  EXPECT_EQ(CallLuaFunction(script, "Stuck", nullptr), 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("script time limit exceeded (400 ms) in Stuck"), std::string::npos) << errors[0];
  // Stopped by the matcher itself: the script goes on working.
  EXPECT_FALSE(script.Stopped());
  int at = 0;
  // find gives 2 and 2 here; the signature asks for one integer, so the second result is ignored.
  EXPECT_EQ(CallLuaFunction(script, "Fine", ">i", &at), 1);
  EXPECT_EQ(at, 2);
  // The sink refers to the local errors vector, which ends with this test.
  SetLuaErrorSink(nullptr);
}

}  // namespace
}  // namespace kestrum
