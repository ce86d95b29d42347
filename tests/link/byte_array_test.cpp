/*
 * Runs short Lua snippets against the ByteArray table and checks what comes back as text. The
 * table rows pass through one parameterized test, where Eval gives a result and a failure alike as
 * one string, so a single expected column serves both. The two tests at the end set up more than a
 * snippet: one lets a loaded function fail inside CallLuaFunction and looks at the text left in
 * errors_, the other lowers the engine's memory limit around an allocation and then restores it.
 */
#include <string>

#include "link/byte_array.h"
#include "lua_test_fixture.h"

namespace kestrum {
namespace {

// One row of the table. The code must return a value unless it is meant to fail, and the name
// becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct EvalCase {
  const char* name;
  const char* code;
  const char* expected;  // tostring of the result, or "error: " and a text the message holds
};

// Inside kestrum a plain testing:: finds the project's own namespace, so GoogleTest's names need
// the leading colons.
class ByteArrayCases : public testing::LuaEngineFixture,
                       public ::testing::WithParamInterface<EvalCase> {};

TEST_P(ByteArrayCases, GivesTheExpectedResult) {
  const EvalCase& c = GetParam();
  std::string got = Eval(std::string("local B = ByteArray\n") + c.code);
  std::string expected = c.expected;
  // An error row is matched in two steps because Lua may put a position between the prefix and the
  // message. The result must begin with "error: ", and the text after those 7 characters may stand
  // anywhere in it. A snippet that merely returns the message as a value therefore fails the row.
  if (expected.rfind("error: ", 0) == 0) {
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    EXPECT_NE(got.find(expected.substr(7)), std::string::npos) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

// Stored values are cut toward zero and keep their low 8 bits: 0x1FF gives 255, 3.9 gives 3, and
// -1.5 becomes -1 and then 255. The ".0" in expected texts pins the float subtype. The overlapping
// copy must act as if the source were read first: "abcdef" becomes "ababcd", where a plain forward
// byte loop would give "ababab". Comparison is unsigned, so 0xFF ranks above 1. An offset equal to
// the block's size is accepted with count 0. In CopyHugeCount, 4 + math.maxinteger overflows 64
// bits, so a range check that adds offset and count would be fooled.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteArrayCases,
    ::testing::Values(
        EvalCase{"NewFillsEveryByte", "local b = B.btnew(3, 7) return B.bttostring(b, 3) == '\\7\\7\\7'", "true"},
        EvalCase{"NewFillCutToLowByte", "local b = B.btnew(1, 0x1FF) return B.btget(b, 0)", "255.0"},
        EvalCase{"GetIsAFloat", "local b = B.btnew(1, 65) return math.type(B.btget(b, 0)) .. B.btget(b, 0)", "float65.0"},
        EvalCase{"SetStoresLowBits", "local b = B.btnew(3, 0) B.btset(b, 0, 256) B.btset(b, 1, -1) B.btset(b, 2, 3.9)\n"
                                     "return B.btget(b, 0) .. ',' .. B.btget(b, 1) .. ',' .. B.btget(b, 2)", "0.0,255.0,3.0"},
        EvalCase{"SetNegativeFraction", "local b = B.btnew(1, 0) B.btset(b, 0, -1.5) return B.btget(b, 0)", "255.0"},
        EvalCase{"SetHugeValue", "local b = B.btnew(1, 0) B.btset(b, 0, 2^70 + 2^8 * 3) return B.btget(b, 0)", "0.0"},
        EvalCase{"ToStringPrefix", "local b = B.bttoarray('hello', 5) return B.bttostring(b, 3)", "hel"},
        EvalCase{"ToArrayTakesStringLength", "local b = B.bttoarray('hello', 2) return B.bttostring(b, 5)", "hello"},
        EvalCase{"ToArrayOfNumber", "local b = B.bttoarray(42, 0) return B.bttostring(b, 2)", "42"},
        EvalCase{"ToArrayOfTableIsEmpty", "local b = B.bttoarray({}, 0) return B.bttostring(b, 0) == ''", "true"},
        EvalCase{"ToArrayCountMustBeInteger", "return B.bttoarray('ab', 1.5)", "error: bad argument #2 to 'bttoarray'"},
        EvalCase{"CopyBetweenBlocks", "local s = B.bttoarray('abcdef', 0) local d = B.btnew(4, 46)\n"
                                      "B.btarraycopy(s, 2, d, 1, 3) return B.bttostring(d, 4)", ".cde"},
        EvalCase{"CopyOverlappingWithinABlock", "local b = B.bttoarray('abcdef', 0) B.btarraycopy(b, 0, b, 2, 4)\n"
                                                "return B.bttostring(b, 6)", "ababcd"},
        EvalCase{"MemCmpEqualIsIntegerZero", "local a = B.bttoarray('xabc', 0) local b = B.bttoarray('abc', 0)\n"
                                             "local r = B.btmemcmp(a, 1, b, 0, 3) return math.type(r) .. r", "integer0"},
        EvalCase{"MemCmpUnsigned", "local a = B.btnew(1, 0xFF) local b = B.btnew(1, 1) return B.btmemcmp(a, 0, b, 0, 1)", "1"},
        EvalCase{"MemCmpLess", "local a = B.btnew(1, 1) local b = B.btnew(1, 0x80) return B.btmemcmp(a, 0, b, 0, 1)", "-1"},
        EvalCase{"MemSetRange", "local b = B.btnew(5, 46) B.btmemset(b, 1, 0x41, 3) return B.bttostring(b, 5)", ".AAA."},
        EvalCase{"ZeroCountsAtTheEnd", "local b = B.btnew(2, 0) B.btmemset(b, 2, 1, 0) B.btarraycopy(b, 2, b, 0, 0)\n"
                                       "return B.btmemcmp(b, 2, b, 2, 0)", "0"},
        // Type errors keep their fixed texts.
        EvalCase{"SetNil", "B.btset(nil, 0, 1)", "error: ByteArray.btsetarray at #1 put a nil value!"},
        EvalCase{"GetNil", "B.btget(nil, 0)", "error: ByteArray.btgetarray at #1 put a nil value!"},
        EvalCase{"ToStringNil", "B.bttostring('str', 1)", "error: ByteArray.bttostring at #1 put a nil value!"},
        EvalCase{"CopySourceNil", "B.btarraycopy(nil, 0, B.btnew(1, 0), 0, 1)", "error: ByteArray.btarraycopy at #1 put a nil value!"},
        EvalCase{"CopyDestinationNil", "B.btarraycopy(B.btnew(1, 0), 0, 5, 0, 1)", "error: ByteArray.btarraycopy at #3 put a nil value!"},
        EvalCase{"MemCmpSecondNil", "B.btmemcmp(B.btnew(1, 0), 0, nil, 0, 1)", "error: ByteArray.btarraycopy at #3 put a nil value!"},
        EvalCase{"MemSetNil", "B.btmemset(nil, 0, 0, 1)", "error: ByteArray.bttostring at #1 put a nil value!"},
        EvalCase{"ForeignUserdataIsNoBlock", "B.btset(io.stdout, 0, 65)", "error: ByteArray.btsetarray at #1 put a nil value!"},
        // Indexes, offsets and counts stay inside their blocks.
        EvalCase{"SetPastEnd", "B.btset(B.btnew(4, 0), 4, 1)", "error: ByteArray.btset: index 4 outside the block of 4 bytes"},
        EvalCase{"SetNegativeIndex", "B.btset(B.btnew(4, 0), -1, 1)", "error: ByteArray.btset: index -1 outside"},
        EvalCase{"GetPastEnd", "B.btget(B.btnew(4, 0), 1000)", "error: ByteArray.btget: index 1000 outside"},
        EvalCase{"GetEmptyBlock", "B.btget(B.btnew(0, 0), 0)", "error: ByteArray.btget: index 0 outside"},
        EvalCase{"FractionalIndex", "B.btget(B.btnew(4, 0), 1.5)", "error: bad argument #2 to 'btget'"},
        EvalCase{"ToStringTooLong", "B.bttostring(B.btnew(4, 0), 5)", "error: ByteArray.bttostring: 5 bytes at offset 0 outside"},
        EvalCase{"ToStringNegative", "B.bttostring(B.btnew(4, 0), -1)", "error: ByteArray.bttostring: negative count -1"},
        EvalCase{"CopySourceOverrun", "B.btarraycopy(B.btnew(4, 0), 2, B.btnew(8, 0), 0, 3)", "error: ByteArray.btarraycopy: 3 bytes at offset 2"},
        EvalCase{"CopyDestinationOverrun", "B.btarraycopy(B.btnew(8, 0), 0, B.btnew(4, 0), 3, 2)", "error: ByteArray.btarraycopy: 2 bytes at offset 3"},
        EvalCase{"CopyHugeCount", "B.btarraycopy(B.btnew(8, 0), 4, B.btnew(8, 0), 0, math.maxinteger)", "error: ByteArray.btarraycopy:"},
        EvalCase{"MemCmpOverrun", "B.btmemcmp(B.btnew(2, 0), 0, B.btnew(1, 0), 0, 2)", "error: ByteArray.btmemcmp: 2 bytes"},
        EvalCase{"MemSetOverrun", "B.btmemset(B.btnew(4, 0), 1, 0, 4)", "error: ByteArray.btmemset: 4 bytes at offset 1"},
        EvalCase{"NewNegative", "B.btnew(-1, 0)", "error: ByteArray.btnew: size -1 outside"},
        EvalCase{"NewHuge", "B.btnew(2^40, 0)", "error: ByteArray.btnew: size 1099511627776 outside"},
        EvalCase{"NanValue", "B.btset(B.btnew(1, 0), 0, 0/0)", "error: ByteArray.btset: byte value is not a finite number"},
        EvalCase{"StringValue", "B.btset(B.btnew(1, 0), 0, 'x')", "error: bad argument #3 to 'btset'"},
        // The standard libraries are there, bit32 included.
        EvalCase{"Bit32", "return bit32.band(0xF0, 0x3C) .. ',' .. bit32.bxor(1, 3)", "48,2"},
        EvalCase{"GlobalAndModule", "return tostring(ByteArray == require('ByteArray'))", "true"}),
    [](const ::testing::TestParamInfo<EvalCase>& p) { return std::string(p.param.name); });

using ByteArrayTest = testing::LuaFixture;
using ByteArrayEngineTest = testing::LuaEngineFixture;

TEST_F(ByteArrayTest, ErrorsInsideACallReachTheSinkWithTheirText) {
  // The function is on the first line of the loaded text, which is where the ":1:" in the expected
  // tail comes from; moving it changes the message.
  Load("function F() ByteArray.btset(ByteArray.btnew(2, 0), 9, 1) end");
  EXPECT_EQ(CallLuaFunction(script_, "F", nullptr), 0);
  // Stops the test here when nothing was reported, since the lines below index errors_[0].
  ASSERT_EQ(errors_.size(), 1u);
  const std::string tail = "script.lua:1: ByteArray.btset: index 9 outside the block of 2 bytes";
  // Guards the subtraction below: with a shorter message the unsigned difference would wrap and
  // substr would throw instead of giving a readable failure.
  ASSERT_GE(errors_[0].size(), tail.size());
  // Only the end is compared, so whatever precedes the script's name in the message is left open.
  EXPECT_EQ(errors_[0].substr(errors_[0].size() - tail.size()), tail);
}

TEST_F(ByteArrayEngineTest, BlockLargerThanTheMemoryLimitIsAScriptError) {
  // The limit is set relative to what the engine already uses, leaving 1 MiB of headroom however
  // much the libraries take. The 4 MiB block cannot fit in that.
  engine_.SetMemoryLimit(engine_.MemoryInUse() + (1u << 20));
  // Compared whole, without room for a position, because Lua raises its memory error as a fixed
  // string.
  EXPECT_EQ(Eval("return ByteArray.btnew(4 * 1024 * 1024, 0)"), "error: not enough memory");
  // With the default limit back, a block of the same size succeeds in the same engine. This shows
  // that the limit caused the failure and that the failed allocation left the state usable; fill
  // value 65 reads back as "A".
  engine_.SetMemoryLimit(LuaEngine::kDefaultMemoryLimit);
  EXPECT_EQ(Eval("return ByteArray.bttostring(ByteArray.btnew(4 * 1024 * 1024, 65), 2)"), "AA");
}

}  // namespace
}  // namespace kestrum
