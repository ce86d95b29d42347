/*
 * Checks how FrameParser cuts a byte stream into frames when the stream arrives in arbitrary
 * pieces. Chunks go through FeedChunks into one parser, whose state carries over from call to
 * call, and the frames come back as strings to compare. Fixed cases state their frames outright,
 * while random streams are checked against Reference, a simple search that sees the whole stream
 * at once. The remaining checks watch the parser's counters, so that an endless frame cannot make
 * it hold more than its limit.
 */
#include "link/frame_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrum {
namespace {

using Frames = std::vector<std::string>;

// Feeds the chunks in order and collects every frame delivered.
Frames FeedChunks(FrameParser& parser, const std::vector<std::string>& chunks) {
  Frames out;
  for (const std::string& c : chunks) {
    // The explicit size keeps NUL bytes, which start hex frames. Each frame is copied inside the
    // callback, so the result does not depend on how long the parser keeps the bytes.
    parser.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size()),
                [&](std::span<const uint8_t> f) {
                  out.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
                });
  }
  return out;
}

// A new parser for each call, so no half-read frame leaks from one case into the next.
Frames Parse(int hexMode, const std::vector<std::string>& chunks) {
  FrameParser parser(hexMode);
  return FeedChunks(parser, chunks);
}

// The whole stream at once, as the framing rule states it: from a start byte to the first end
// byte after it, delivered when not longer than the limit.
Frames Reference(int hexMode, const std::string& s) {
  const char start = hexMode ? '\0' : '@';
  const char end = hexMode ? '\t' : '+';
  const std::size_t limit = hexMode ? kLinkHexFrameMax : kLinkTextFrameMax;
  Frames out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t a = s.find(start, pos);
    if (a == std::string::npos) break;
    // A second start byte before the end byte is ordinary content: "@ab@cd+" is one frame of 7
    // bytes.
    std::size_t b = s.find(end, a + 1);
    if (b == std::string::npos) break;
    // The length counts both delimiters: in "xy@ab+zz", a is 2 and b is 5, giving 4 bytes.
    if (b - a + 1 <= limit) out.push_back(s.substr(a, b - a + 1));
    // Moves past the end byte even when the frame was too long, so a start byte inside a dropped
    // frame never opens another.
    pos = b + 1;
  }
  return out;
}

// The total includes both delimiters and must be at least 2, or the unsigned subtraction wraps.
std::string TextFrame(std::size_t total) {  // "@", filler, "+"
  return "@" + std::string(total - 2, 'x') + "+";
}

std::string HexFrame(std::size_t total) {
  // The NUL is built by count, since a "\0" literal would be read as an empty C string.
  return std::string(1, '\0') + std::string(total - 2, '\x41') + "\t";
}

struct Case {
  const char* name;
  int hexMode;
  std::vector<std::string> chunks;
  Frames expected;
};

class FrameParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(FrameParserCases, DeliversExactlyTheExpectedFrames) {
  const Case& c = GetParam();
  EXPECT_EQ(Parse(c.hexMode, c.chunks), c.expected);
}

using namespace std::string_literals;

// The limits are tested on both sides: 258 bytes pass and 259 do not in text mode, 259 and 260 in
// hex mode. OversizeSplitThenGood cuts 300 bytes into halves of 150, each under the limit, so the
// length must be carried across chunks. Literals holding NUL need the s suffix to keep their full
// length.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameParserCases,
    ::testing::Values(
        Case{"NoiseAroundFrame", 0, {"xy@ab+zz"}, {"@ab+"}},
        Case{"TwoFramesOneChunk", 0, {"@a+@b+"}, {"@a+", "@b+"}},
        Case{"ThreeFramesWithNoise", 0, {"..@1+--@22+__@333+.."}, {"@1+", "@22+", "@333+"}},
        Case{"SplitOverChunks", 0, {"@a", "b", "c+"}, {"@abc+"}},
        Case{"SplitAtDelimiters", 0, {"noise@", "x", "+@", "+"}, {"@x+", "@+"}},
        Case{"StartInsideFrameBelongsToIt", 0, {"@ab@cd+"}, {"@ab@cd+"}},
        Case{"EndBeforeStartIgnored", 0, {"+x+@q+"}, {"@q+"}},
        Case{"TrailingBytesDroppedLater", 0, {"@ab+zz", "no start here", "@c+"}, {"@ab+", "@c+"}},
        Case{"TextLimitDelivered", 0, {TextFrame(258)}, {TextFrame(258)}},
        Case{"TextOverLimitDropped", 0, {TextFrame(259)}, {}},
        Case{"Text300DroppedNextKept", 0, {TextFrame(300) + "@ok+"}, {"@ok+"}},
        Case{"OversizeSplitThenGood", 0, {TextFrame(300).substr(0, 150), TextFrame(300).substr(150), "@k+"}, {"@k+"}},
        Case{"OversizeSwallowsInnerStart", 0, {"@" + std::string(300, 'y') + "@in+@out+"}, {"@out+"}},
        Case{"NulInsideTextFrameKept", 0, {"@a\0b+"s}, {"@a\0b+"s}},
        Case{"HexFourBytes", 1, {"\x00\x41\x42\x09"s}, {"\x00\x41\x42\x09"s}},
        Case{"HexLimitDelivered", 1, {HexFrame(259)}, {HexFrame(259)}},
        Case{"HexOverLimitDropped", 1, {HexFrame(260)}, {}},
        Case{"HexTwoFramesAndJunk", 1, {"\xff\x00\x01\x09\x7f\x00\x02\x03\x09"s}, {"\x00\x01\x09"s, "\x00\x02\x03\x09"s}},
        Case{"HexIgnoresTextDelimiters", 1, {"@a+"}, {}},
        Case{"TextIgnoresHexDelimiters", 0, {"\x00\x41\x09"s}, {}}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(FrameParser, OneBytePerChunkJoinsTheFrame) {
  FrameParser parser(0);
  std::string stream = "zz@hello+";
  std::vector<std::string> chunks;
  for (char ch : stream) chunks.emplace_back(1, ch);
  EXPECT_EQ(FeedChunks(parser, chunks), Frames{"@hello+"});
}

TEST(FrameParser, EndlessFrameHoldsNoMoreThanTheLimit) {
  FrameParser parser(0);
  std::string start = "@";
  FeedChunks(parser, {start});
  std::string filler(4096, 'q');
  for (int i = 0; i < 256; ++i) {  // 1 MiB with no end byte
    FeedChunks(parser, {filler});
    // Checked after every chunk, so a buffer that grows and is trimmed only later also fails.
    ASSERT_LE(parser.Pending(), parser.Limit());
  }
  EXPECT_TRUE(parser.Skipping());
  // The frame counts once, when it passes the limit, not again for each further chunk.
  EXPECT_EQ(parser.OversizeDropped(), 1u);
  // The end byte finishes the oversize frame; the next frame is delivered.
  EXPECT_EQ(FeedChunks(parser, {"+@next+"}), Frames{"@next+"});
  EXPECT_EQ(parser.Pending(), 0u);
}

TEST(FrameParser, RandomStreamsMatchTheWholeStreamRule) {
  // A fixed seed and plain remainders give the same streams on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    const int hexMode = round % 2;
    // Few distinct bytes, so that delimiters are frequent; long runs make oversize frames.
    const char alphabet[] = {'@', '+', '\0', '\t', 'a', 'b', 'c', 'd'};
    std::string stream;
    std::size_t len = rng() % 3000;
    bool longRun = rng() % 4 == 0;
    for (std::size_t i = 0; i < len; ++i) {
      // With an end byte expected about every eighth byte, frames would hardly ever reach the
      // limit without these runs.
      if (longRun && rng() % 500 == 0) stream += std::string(rng() % 600, 'z');
      stream += alphabet[rng() % 8];
    }
    std::vector<std::string> chunks;
    for (std::size_t pos = 0; pos < stream.size();) {
      // Chunks of 1 to 700 bytes can split a frame or hold several; substr shortens the last one.
      std::size_t n = 1 + rng() % 700;
      chunks.push_back(stream.substr(pos, n));
      pos += n;
    }
    FrameParser parser(hexMode);
    ASSERT_EQ(FeedChunks(parser, chunks), Reference(hexMode, stream)) << "round " << round;
    // Holds also when the stream stops in the middle of a frame.
    ASSERT_LE(parser.Pending(), parser.Limit());
  }
}

}  // namespace
}  // namespace kestrum
