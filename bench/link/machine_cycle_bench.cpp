// A machine cycle of 48 ports through the protocol, the real Lua and a real loopback TCP link:
//   frame in      the machine writes a frame -> the 48th port's run command is queued;
//   answer out    the last port's result is sent to the window -> the machine has the answer.
// The drives' run time is not part of it: results follow the starts at once. 1,000 cycles; the
// window's thread runs the protocol, a second thread plays the machine and the workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/link_opener.h"
#include "link/machine_protocol.h"
#include "platform/msg.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPorts = 48;
constexpr int kCycles = 1000;
constexpr UINT kResult = WM_USER + 950;  // wParam port, lParam 0 started, 1 passed

constexpr const char* kScript = R"(
HexMode = 0
function RecvMessage(frame, mode)
  local flags = frame:match("^@S(%d*)%+$")
  if not flags then return false, 0, ByteArray.btnew(1, 0) end
  local ports = ByteArray.btnew(#flags, 0)
  for i = 1, #flags do ByteArray.btset(ports, i - 1, tonumber(flags:sub(i, i))) end
  return true, #flags, ports
end
function AckPackage(frame, mode) return "@OK+" end
function AnswerControler(codes, n, mode)
  local out = {}
  for i = 0, n - 1 do out[#out + 1] = string.format("%02X", ByteArray.btget(codes, i)) end
  return n, "@R" .. table.concat(out) .. "+"
end
)";

struct Ports : PortControl {
  std::atomic<int> started{0};
  std::atomic<int64_t> lastStartNs{0};
  bool HasPortManager() const override { return true; }
  int PortCount() const override { return kPorts; }
  int RunCommand(uint32_t command, int) override {
    if (command == kPortRun) {
      lastStartNs = Clock::now().time_since_epoch().count();
      ++started;
    }
    return 0;
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void Report(const char* what, const std::vector<double>& us) {
  std::printf("%-12s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%zu cycles)\n", what,
              Percentile(us, 0.50), Percentile(us, 0.99), Percentile(us, 1.0), us.size());
}

// Reads from the socket until `until` appears at the end of what was read; false on error.
bool ReadUntilEnd(int fd, std::string& got, char end) {
  for (;;) {
    if (!got.empty() && got.back() == end) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

int Main() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kestrum_cycle_bench_XXXXXX";
  char* templ = pattern.data();
  if (::mkdtemp(templ) == nullptr) return 1;
  const std::string folder = std::string(templ) + "/";
  std::ofstream(folder + "cycle.lua") << kScript;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;

  Ports ports;
  MachineProtocol* protocol = nullptr;
  HWND window = CreateMessageWindow([&](HWND, UINT m, WPARAM w, LPARAM l, const Payload& p) -> LRESULT {
    switch (m) {
      case WM_LINK_TEXT:
        return protocol->OnLinkText(WideToAnsi(*static_cast<const std::string*>(p.get())));
      case WM_LINK_OPENED:
        DeliverLinkOpened(*protocol, w, p);
        return 0;
      case kResult:
        if (l == 0) {
          protocol->OnPortStarted(static_cast<int>(w));
        } else {
          protocol->SetPortResultCode(static_cast<int>(w), true, "0x00");
        }
        return 0;
      default:
        return 0;
    }
  });
  ThreadLinkOpener opener(window);
  MachineProtocol proto(ports, opener, folder, {});
  protocol = &proto;
  MachineLinkSettings s;
  s.serverIp = "127.0.0.1";
  s.tcpPort = ntohs(addr.sin_port);
  s.scriptFile = "cycle.lua";
  s.initTimeoutSec = 30;
  proto.SelectMode(kAutoTcp, s);
  const int machine = ::accept(listener, nullptr, nullptr);
  const auto pump = [] {
    Msg m;
    while (PeekMessage(m)) DispatchMessage(m);
  };
  while (proto.State() == LinkState::kOpening) {
    WaitMessage(10);
    pump();
  }
  if (proto.State() != LinkState::kConnected || machine < 0) {
    std::fprintf(stderr, "the link did not open\n");
    return 1;
  }

  std::vector<double> frameIn, answerOut;
  std::atomic<bool> done{false};
  bool failed = false;
  std::thread machineThread([&] {
    const std::string frame = "@S" + std::string(kPorts, '1') + "+";
    for (int c = 0; c < kCycles && !failed; ++c) {
      const int before = ports.started.load();
      const auto t0 = Clock::now();
      if (::write(machine, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) failed = true;
      while (!failed && ports.started.load() < before + kPorts) std::this_thread::yield();
      frameIn.push_back(static_cast<double>(ports.lastStartNs.load() - t0.time_since_epoch().count()) / 1e3);
      std::string got;
      if (!ReadUntilEnd(machine, got, '+') || got != "@OK+") failed = true;
      // The workers: every port starts and passes; the last result opens the answer.
      Clock::time_point last;
      for (int p = 0; p < kPorts; ++p) SendMessage(window, kResult, static_cast<WPARAM>(p), 0);
      for (int p = 0; p < kPorts; ++p) {
        if (p == kPorts - 1) last = Clock::now();
        SendMessage(window, kResult, static_cast<WPARAM>(p), 1);
      }
      got.clear();
      if (!ReadUntilEnd(machine, got, '+') || got.size() != 3 + 2 * kPorts) failed = true;
      answerOut.push_back(std::chrono::duration<double, std::micro>(Clock::now() - last).count());
    }
    done = true;
  });
  while (!done) {
    WaitMessage(10);
    pump();
  }
  machineThread.join();
  proto.Close();
  DestroyWindow(window);
  ::close(machine);
  ::close(listener);
  std::filesystem::remove_all(templ);
  if (failed) {
    std::fprintf(stderr, "a cycle went wrong\n");
    return 1;
  }
  std::printf("machine cycle, %d ports, TCP loopback, Lua text script (run time excluded)\n", kPorts);
  Report("frame in", frameIn);
  Report("answer out", answerOut);
  return 0;
}

}  // namespace
}  // namespace kestrum

int main() {
  // The build tree's script host, unless one is named.
  ::setenv("KESTRUM_SCRIPT_HOST", KESTRUM_SCRIPT_HOST_BUILT, 0);
  return kestrum::Main();
}
