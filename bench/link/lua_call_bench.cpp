// The cost of one script call by signature, shaped as a hex frame handler.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "link/lua_script.h"

namespace kestrum {
namespace {

void BM_CallRecvMessage(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / "kestrum_lua_call_bench.lua";
  std::ofstream(path) << R"(
    function RecvMessage(frame, len, mode)
      local n = len - 2
      local ports = ByteArray.btnew(n, 0)
      ByteArray.btarraycopy(frame, 1, ports, 0, n)
      return true, n, ports
    end
  )";
  LuaScript script;
  if (CreateLuaState(script) != 1 || LoadLuaScript(script, path.string()) != 1) {
    state.SkipWithError("script did not load");
    return;
  }
  uint8_t frame[50] = {};
  frame[49] = 0x09;
  for (auto _ : state) {
    int ok = 0, n = 0;
    const void* ports = nullptr;
    int rc = CallLuaFunction(script, "RecvMessage", "lpii>bip", 50u,
                             static_cast<const void*>(frame), 50, 2, &ok, &n, &ports);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(ports);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_CallRecvMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrum
