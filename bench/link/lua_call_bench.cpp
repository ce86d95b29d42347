// One script call's round trip, shaped as a hex frame handler (a 50-byte block in; ok, a count and a
// port block out), two ways:
//   host        the station's call: across the socket to the script host and back (LuaScript);
//   in-process  the same Lua embedding library called in the caller's process (LuaEngine), as
//               the station called its script before the script had a process of its own.
// Each side runs as a process of its own (--side=host|in-process), making kCalls calls after a
// warm-up and printing its time per call; the sides alternate over the rounds. Printed: medians
// and spread of each, the median of the per-round ratios host / in-process, and the goal of 100 us
// a call for the host.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/fs_paired/paired.h"
#include "bench/fs_paired/process_usage.h"
#include "link/lua_engine.h"
#include "link/lua_script.h"

namespace kestrum {
namespace {

constexpr int kCalls = 20000;
constexpr int kWarmUp = 500;
constexpr double kGoalUs = 100;

constexpr const char* kScript = R"(
  function RecvMessage(frame, len, mode)
    local n = len - 2
    local ports = ByteArray.btnew(n, 0)
    ByteArray.btarraycopy(frame, 1, ports, 0, n)
    return true, n, ports
  end
)";

using Clock = std::chrono::steady_clock;

// Warms up, times kCalls calls and prints the time per call; 1 when a call fails.
template <typename Call>
int TimeCalls(Call call) {
  for (int i = 0; i < kWarmUp; ++i)
    if (!call()) return 1;
  const auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i)
    if (!call()) return 1;
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kCalls;
  std::printf("us_per_call %.3f\n", us);
  return 0;
}

int HostSide(const std::string& script) {
  LuaScript s;
  if (CreateLuaState(s) != 1 || LoadLuaScript(s, script) != 1) return 1;
  uint8_t frame[50] = {};
  frame[49] = 0x09;
  auto call = [&] {
    int ok = 0, n = 0;
    const void* ports = nullptr;
    return CallLuaFunction(s, "RecvMessage", "lpii>bip", 50u, static_cast<const void*>(frame), 50, 2, &ok, &n,
                           &ports) == 1 &&
           ok == 1 && n == 48 && s.ResultBlockSize(ports) == 48;
  };
  return TimeCalls(call);
}

int InProcessSide(const std::string& script) {
  LuaEngine engine;
  std::string why;
  if (!engine.Open(&why) || engine.Load(script).result != 1) return 1;
  uint8_t frame[50] = {};
  frame[49] = 0x09;
  // The call as the station made it: its arguments copied in, its results copied out.
  auto call = [&] {
    CallRequest request;
    request.name = "RecvMessage";
    request.resultLetters = "bip";
    ScriptValue block;
    block.letter = 'p';
    block.bytes.assign(reinterpret_cast<const char*>(frame), sizeof frame);
    request.args.push_back(std::move(block));
    for (double v : {50.0, 2.0}) {
      ScriptValue number;
      number.letter = 'i';
      number.number = v;
      request.args.push_back(number);
    }
    const CallReply reply = engine.Call(request);
    return reply.status == CallStatus::kOk && reply.results.size() == 3 && reply.results[1].integer == 48 &&
           reply.results[2].bytes.size() == 48;
  };
  return TimeCalls(call);
}

double PerCall(const paired::Usage& u) {
  const std::size_t at = u.out.find("us_per_call ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "a side printed no figure: %s\n", u.out.c_str());
    std::exit(1);
  }
  return std::strtod(u.out.c_str() + at + 12, nullptr);
}

}  // namespace
}  // namespace kestrum

int main(int argc, char** argv) {
  using namespace kestrum;
  if (argc == 3 && std::strcmp(argv[1], "--side=host") == 0) return HostSide(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--side=in-process") == 0) return InProcessSide(argv[2]);
  // The build tree's host, unless one is named.
  ::setenv("KESTRUM_SCRIPT_HOST", KESTRUM_SCRIPT_HOST_BUILT, 0);
  const int rounds = paired::Rounds(argc, argv);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  paired::WorkDir work("kestrum-lua-call");
  const std::string script = work.File("recv.lua");
  std::ofstream(script) << kScript;

  std::vector<double> host, inProcess, ratio;
  for (int r = 0; r < rounds; ++r) {
    // The sides take turns at going first.
    double h = 0, p = 0;
    if (r % 2 == 0) h = PerCall(paired::RunMeasured({self, "--side=host", script}));
    p = PerCall(paired::RunMeasured({self, "--side=in-process", script}));
    if (r % 2 != 0) h = PerCall(paired::RunMeasured({self, "--side=host", script}));
    host.push_back(h);
    inProcess.push_back(p);
    ratio.push_back(h / p);
  }
  const auto hs = paired::SpreadOf(host), ps = paired::SpreadOf(inProcess), qs = paired::SpreadOf(ratio);
  std::printf("One RecvMessage call (50-byte block in, 48-byte block out), %d calls a process, %d rounds, interleaved\n",
              kCalls, rounds);
  std::printf("  host (script process)  median %8.2f us   min %8.2f   max %8.2f   spread %5.1f%%\n", hs.median, hs.low,
              hs.high, hs.Percent());
  std::printf("  in-process             median %8.2f us   min %8.2f   max %8.2f   spread %5.1f%%\n", ps.median, ps.low,
              ps.high, ps.Percent());
  std::printf("  ratio host / in-process %.2f   (rounds %.2f .. %.2f)\n", qs.median, qs.low, qs.high);
  std::printf("  goal: host <= %.0f us a call: %s   (%s)\n", kGoalUs, hs.median <= kGoalUs ? "met" : "NOT MET",
              paired::LoadLine().c_str());
  return 0;
}
