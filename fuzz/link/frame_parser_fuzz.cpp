// Feeds arbitrary streams, cut into arbitrary chunks, to the frame parser and checks it against
// the framing rule applied to the whole stream at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/frame_parser.h"

namespace {

// Applies the rule to the complete stream: a frame runs from a start byte to the first end byte
// after it, so a second start byte in between is plain content. In text mode "@a@b+" is one frame,
// not "@b+", and a tail with no end byte yields nothing.
std::vector<std::string> Reference(int hexMode, const std::string& s) {
  const char start = hexMode ? '\0' : '@';
  const char end = hexMode ? '\t' : '+';
  const std::size_t limit = hexMode ? kestrum::kLinkHexFrameMax : kestrum::kLinkTextFrameMax;
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t a = s.find(start, pos);
    if (a == std::string::npos) break;
    std::size_t b = s.find(end, a + 1);
    if (b == std::string::npos) break;
    // The length counts both delimiters. An overlong run is dropped whole, and the search still
    // resumes after its end byte.
    if (b - a + 1 <= limit) out.push_back(s.substr(a, b - a + 1));
    pos = b + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int hexMode = data[0] & 1;
  const std::size_t maxChunk = 1 + data[1];  // 1..256 bytes a chunk, varied below
  const uint8_t* stream = data + 2;
  const std::size_t n = size - 2;

  kestrum::FrameParser parser(hexMode);
  std::vector<std::string> got;
  std::size_t pos = 0;
  uint32_t seed = data[0];
  while (pos < n) {
    // The chunk lengths derive from the input alone, so a failing input cuts the same way on
    // replay.
    seed = seed * 1103515245u + 12345u;
    std::size_t len = 1 + (seed >> 16) % maxChunk;
    if (len > n - pos) len = n - pos;
    parser.Feed(std::span<const uint8_t>(stream + pos, len), [&](std::span<const uint8_t> f) {
      // Even an empty frame carries its start and end bytes, hence the minimum of two.
      if (f.size() < 2 || f.size() > parser.Limit()) std::abort();
      got.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
    });
    if (parser.Pending() > parser.Limit()) std::abort();
    pos += len;
  }
  if (got != Reference(hexMode, std::string(reinterpret_cast<const char*>(stream), n))) std::abort();
  return 0;
}
