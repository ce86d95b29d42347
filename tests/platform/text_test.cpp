/*
 * Checks the text helpers on known strings: UTF-8 to and from UTF-16, ANSI code pages, fixed-size
 * fields, bounded formatting and caseless comparison. The ANSI code page is state that outlives a
 * call, so cases that convert set it first, and AnsiTest puts 1252 back after each run.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Text, Utf8Utf16RoundTripIncludingSurrogates) {
  std::string s = "Kestrum \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 caf\xC3\xA9";
  std::u16string w = Utf8ToUtf16(s);
  // "Kestrum " fills units 0 to 7, so unit 8 is the first Chinese character, three bytes in UTF-8
  // but one unit here.
  EXPECT_EQ(w[8], u'\u4E2D');
  EXPECT_EQ(Utf16ToUtf8(w), s);
  // A lone surrogate or a broken sequence is replaced, never dropped silently into garbage.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("\xC3"), std::u16string(1, char16_t(0xFFFD)));
}

struct AnsiCase {
  int codePage;
  std::string utf8;
  std::string ansi;
};

class AnsiTest : public ::testing::TestWithParam<AnsiCase> {
 protected:
  void TearDown() override { SetAnsiCodePage(1252); }
};

TEST_P(AnsiTest, ConvertsBothWays) {
  const AnsiCase& c = GetParam();
  SetAnsiCodePage(c.codePage);
  // Both sides are byte strings: the wide one is held as UTF-8.
  EXPECT_EQ(WideToAnsi(c.utf8), c.ansi);
  EXPECT_EQ(AnsiStringToWide(c.ansi), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, AnsiTest,
    ::testing::Values(AnsiCase{1252, "plain", "plain"}, AnsiCase{1252, "caf\xC3\xA9", "caf\xE9"},
                      AnsiCase{1252, "\xE2\x82\xAC", "\x80"},
                      AnsiCase{936, "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},
                      AnsiCase{936, "A\xE4\xB8\xAD", "A\xD6\xD0"}));

TEST(Text, UnmappableBecomesQuestionMarkAndNulEndsAnsi) {
  SetAnsiCodePage(1252);
  // The literal is split because b is a hex digit and would join the \xAD escape. Three bytes of
  // one character give one question mark.
  EXPECT_EQ(WideToAnsi("a\xE4\xB8\xAD" "b"), "a?b");
  EXPECT_EQ(AnsiStringToWide(std::string_view("ab\0cd", 5)), "ab");
  auto buf = WideToAnsiAlloc("caf\xC3\xA9");
  // Four ANSI bytes and two terminators.
  ASSERT_EQ(buf.size(), 6u);
  EXPECT_EQ(std::string(buf.data()), "caf\xE9");
  EXPECT_EQ(buf[4], '\0');
  EXPECT_EQ(buf[5], '\0');
}

TEST(Text, MultiByteToWideBufWritesNothingWhenItDoesNotFit) {
  SetAnsiCodePage(1252);
  char16_t buf[4] = {u'x', u'x', u'x', u'x'};
  // "abcd" needs five units with its terminator, "abc" exactly four.
  EXPECT_EQ(MultiByteToWideBuf("abcd", buf, 4), 0);
  EXPECT_EQ(buf[0], u'x');
  EXPECT_EQ(MultiByteToWideBuf("abc", buf, 4), 1);
  EXPECT_EQ(std::u16string(buf), u"abc");
}

TEST(Text, FixedFieldsStayInsideTheirBounds) {
  char16_t field[6];
  // The field is declared as 5 units, so the sixth is a guard that must keep its '#'.
  std::fill(std::begin(field), std::end(field), u'#');
  WriteFixedText(field, 5, u"abcdefgh");
  EXPECT_EQ(ReadFixedText(field, 5), u"abcd");
  EXPECT_EQ(field[4], u'\0');
  EXPECT_EQ(field[5], u'#');  // never past the field
  char16_t full[3] = {u'a', u'b', u'c'};  // no terminator at all
  EXPECT_EQ(ReadFixedText(full, 3), u"abc");
  // A surrogate pair is not split at the cut.
  char16_t small[3];
  // One unit is kept for the terminator; after "a" only one is left, too few for the pair.
  WriteFixedTextUtf8(small, 3, "a\xF0\x9F\x98\x80");
  EXPECT_EQ(ReadFixedText(small, 3), u"a");
}

TEST(Text, FormatWideBufferIsBounded) {
  EXPECT_EQ(FormatWideBuffer("%p_%s", reinterpret_cast<void*>(0x1234), "f.txt"), "0x1234_f.txt");
  std::string big(40000, 'a');
  EXPECT_EQ(FormatWideBuffer("%s", big.c_str()).size(), 32767u);
}

TEST(Text, CaseInsensitiveCompare) {
  EXPECT_TRUE(EqualsNoCase("LockPort", "LOCKPORT"));
  // É and é differ in their UTF-8 bytes, so folding ASCII letters alone would fail here.
  EXPECT_TRUE(EqualsNoCase("CAF\xC3\x89", "caf\xC3\xA9"));
  EXPECT_FALSE(EqualsNoCase("abc", "abd"));
  EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
}

}  // namespace
}  // namespace kestrum
