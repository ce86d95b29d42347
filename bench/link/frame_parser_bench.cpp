// Frame parser throughput, the pathological streams that must stay linear, and the time from a
// frame written on a loopback socket to its handler on the window's thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "link/frame_parser.h"
#include "link/link.h"
#include "platform/msg.h"

namespace kestrum {
namespace {

// Noise with frames of 8 to 64 bytes between runs of noise that never hold a delimiter.
std::vector<uint8_t> MixedStream(int hexMode, std::size_t size, std::size_t* frames) {
  // The fixed seed makes the same stream on every run, so figures can be compared.
  std::mt19937 rng(7);
  // Noise is lower case and frame contents are upper case, so neither can hold a delimiter of
  // either mode and the frame count stays exact.
  const uint8_t start = hexMode ? 0x00 : '@';
  const uint8_t end = hexMode ? 0x09 : '+';
  std::vector<uint8_t> s;
  // The last pass starts below size and adds at most 31 + 1 + 62 + 1 = 95 bytes, so the 128 spare
  // bytes prevent a reallocation.
  s.reserve(size + 128);
  *frames = 0;
  while (s.size() < size) {
    for (std::size_t n = rng() % 32; n > 0; --n) s.push_back('a' + rng() % 26);
    s.push_back(start);
    // 6 to 62 letters and the two delimiters make the 8 to 64 bytes of a frame.
    for (std::size_t n = 6 + rng() % 57; n > 0; --n) s.push_back('A' + rng() % 26);
    s.push_back(end);
    ++*frames;
  }
  return s;
}

void FeedInChunks(FrameParser& parser, const std::vector<uint8_t>& s, std::size_t chunk,
                  uint64_t* delivered) {
  for (std::size_t pos = 0; pos < s.size(); pos += chunk) {
    // The last chunk may be short: 10 bytes in chunks of 4 go in as 4, 4 and 2. A chunk of 0 would
    // never advance.
    std::size_t len = std::min(chunk, s.size() - pos);
    parser.Feed(std::span<const uint8_t>(s.data() + pos, len),
                [&](std::span<const uint8_t> f) { *delivered += f.size(); });
  }
}

void BM_MixedStream(benchmark::State& state) {
  const int hexMode = static_cast<int>(state.range(0));
  std::size_t frames = 0;
  auto s = MixedStream(hexMode, 4u << 20, &frames);
  uint64_t delivered = 0;
  for (auto _ : state) {
    FrameParser parser(hexMode);
    FeedInChunks(parser, s, 4096, &delivered);
  }
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixedStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A start byte and then no end byte, one byte per received chunk.
void BM_EndlessFrameOneBytePerChunk(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // The resize keeps the start byte and fills the rest: n = 4096 gives one '@' and 4095 letters.
  std::vector<uint8_t> s{'@'};
  s.resize(n, 'z');
  uint64_t delivered = 0;
  for (auto _ : state) {
    // A new parser for each iteration, so the unfinished frame of the last one does not carry
    // over.
    FrameParser parser(0);
    FeedInChunks(parser, s, 1, &delivered);
    benchmark::DoNotOptimize(parser.Pending());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetComplexityN(static_cast<int64_t>(n));
}
// Sizes grow eightfold from 2^12 to 2^24. The fit to oN shows whether time per byte holds steady;
// rescanning the pending frame on each chunk would make it quadratic.
BENCHMARK(BM_EndlessFrameOneBytePerChunk)->RangeMultiplier(8)->Range(1 << 12, 1 << 24)
    ->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// Nothing but start bytes, in 4096-byte chunks.
void BM_OnlyStartBytes(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> s(n, '@');
  uint64_t delivered = 0;
  for (auto _ : state) {
    FrameParser parser(0);
    FeedInChunks(parser, s, 4096, &delivered);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_OnlyStartBytes)->RangeMultiplier(8)->Range(1 << 16, 1 << 26)
    ->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// One short frame per byte, fed one byte per chunk: every call completes or starts a frame.
void BM_ShortFramesOneBytePerChunk(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> s;
  // Bytes go in as pairs, so an odd n is exceeded by one; the counters below therefore use
  // s.size(), and half of it is the frame count.
  while (s.size() < n) {
    s.push_back('@');
    s.push_back('+');
  }
  uint64_t delivered = 0;
  for (auto _ : state) {
    FrameParser parser(0);
    FeedInChunks(parser, s, 1, &delivered);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(s.size() / 2 * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShortFramesOneBytePerChunk)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A frame written by the machine on loopback until its handler ran on this thread.
void BM_TcpFrameToHandler(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one, and getsockname writes it back into this structure
  // for OpenTcp.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  uint64_t received = 0;
  HWND window = CreateMessageWindow([&](HWND, UINT msg, WPARAM, LPARAM, const Payload&) {
    if (msg == WM_LINK_TEXT) ++received;
    return LRESULT{0};
  });
  // The kernel completes a loopback connection from the listen backlog, so this thread can connect
  // first and accept afterwards.
  auto link = CMachineLink::OpenTcp(window, "127.0.0.1", ntohs(a.sin_port), 0);
  int peer = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (!link || peer < 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const char frame[] = "@0101010101+";
  for (auto _ : state) {
    // Only one frame is under way at a time, so the figure is latency and not throughput.
    uint64_t want = received + 1;
    ::send(peer, frame, sizeof frame - 1, MSG_NOSIGNAL);
    // Queued messages are dispatched first, and the thread waits only if the handler has still not
    // run.
    while (received < want) {
      Msg m;
      while (PeekMessage(m)) DispatchMessage(m);
      if (received < want) WaitMessage(100);
    }
  }
  // The link was given the window, so it goes while the window still exists.
  link.reset();
  ::close(peer);
  ::close(lfd);
  DestroyWindow(window);
}
// Real time is reported because CPU time would leave out the waiting.
BENCHMARK(BM_TcpFrameToHandler)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
