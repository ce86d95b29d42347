// kestrum-script-host MEMORY_LIMIT STATION_PID: the machine link's Lua script, in a process of its
// own, so that nothing the script does (a read nobody answers, a loop, memory it holds, programs it
// starts, a crash of the interpreter) can stall, fill or outlive the station. The station starts it
// in a process group of its own with the socket to the station as descriptor 3, and answers each
// of its requests (link/script_wire.h) with the script's results.
//
// Before the script is loaded it gives up every capability and the means to gain one
// (no_new_privs), takes an address-space limit, and arranges to end with the station: when the
// thread that started it ends, or the station's socket closes under it, it ends its whole process
// group, itself and every program the script started. The script's standard streams are the
// station's.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/lua_engine.h"
#include "link/script_wire.h"

namespace {

constexpr int kStationFd = 3;
// Room for the process itself (its libraries, a program being started) beside the script's limit.
constexpr rlim_t kAddressSpaceBeyondScript = rlim_t{768} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The station is gone (or has given up on this process): the group goes, this process with it.
[[noreturn]] void EndGroup() {
  ::kill(0, SIGKILL);
  ::_exit(1);
}

void OnStationGone(int) { EndGroup(); }

bool DropPrivileges(std::string* why) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *why = std::string("no_new_privs: ") + std::strerror(errno);
    return false;
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) {
    *why = std::string("capset: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void Limit(int resource, rlim_t value) {
  const rlimit r{value, value};
  ::setrlimit(resource, &r);
}

bool Send(const std::string& message) {
  std::size_t done = 0;
  while (done < message.size()) {
    const ssize_t n = ::send(kStationFd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadFully(void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::read(kStationFd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The next request; false when the station's end closed or sent no message.
bool Receive(std::string* message) {
  unsigned char header[4];
  if (!ReadFully(header, sizeof header)) return false;
  const uint32_t n = kestrum::wire::MessageLength(header);
  if (n == 0 || n > kestrum::wire::kMaxMessageBytes) return false;
  message->resize(n);
  return ReadFully(message->data(), n);
}

kestrum::wire::Writer Reply(const kestrum::LuaEngine& engine) {
  kestrum::wire::Writer w(kestrum::wire::kReply);
  w.U64(engine.MemoryInUse());
  return w;
}

}  // namespace

// What the sanitizers' runtime finds allocated when the host is ended is no finding.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  // First of all, so that the station's end ends this process too from now on.
  struct sigaction gone = {};
  gone.sa_handler = OnStationGone;
  sigemptyset(&gone.sa_mask);
  ::sigaction(SIGTERM, &gone, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // Only ever started as its own process group: ending the group must not reach anybody else.
  if (argc != 3 || ::getpgrp() != ::getpid()) return 2;
  char* end = nullptr;
  const unsigned long long limit = std::strtoull(argv[1], &end, 10);
  if (*end != '\0' || limit == 0) return 2;
  const long station = std::strtol(argv[2], &end, 10);
  if (*end != '\0') return 2;
  // The station ended before the death signal was set up.
  if (::getppid() != static_cast<pid_t>(station)) EndGroup();
  // Programs the script starts get none of this.
  ::fcntl(kStationFd, F_SETFD, FD_CLOEXEC);
  ::syscall(SYS_close_range, 4u, ~0u, 0u);

  kestrum::LuaEngine engine(static_cast<std::size_t>(limit));
  std::string why;
  bool ready = DropPrivileges(&why);
  if (ready) {
    Limit(RLIMIT_CORE, 0);
    // The sanitizers reserve terabytes of address space up front.
    if (!kSanitized) Limit(RLIMIT_AS, static_cast<rlim_t>(limit) + kAddressSpaceBeyondScript);
    ready = engine.Open(&why);
  }
  {
    kestrum::wire::Writer hello(kestrum::wire::kHello);
    hello.U8(ready ? 1 : 0).Text(why).U64(engine.MemoryInUse());
    if (!Send(hello.Finish()) || !ready) return ready ? 1 : 0;
  }

  std::string message;
  while (Receive(&message)) {
    kestrum::wire::Reader in(message);
    std::string name;
    switch (in.kind()) {
      case kestrum::wire::kLoad: {
        if (!in.Text(&name) || !in.Done()) EndGroup();
        const kestrum::LoadReply r = engine.Load(name);
        if (!Send(Reply(engine).Reply(r).Finish())) EndGroup();
        break;
      }
      case kestrum::wire::kCall: {
        kestrum::CallRequest c;
        if (!in.Call(&c) || !in.Done()) EndGroup();
        const kestrum::CallReply r = engine.Call(c);
        if (!Send(Reply(engine).Reply(r).Finish())) EndGroup();
        break;
      }
      case kestrum::wire::kHasFunction: {
        if (!in.Text(&name) || !in.Done()) EndGroup();
        const int found = engine.HasGlobalFunction(name);
        if (!Send(Reply(engine).U8(static_cast<uint8_t>(found)).Finish())) EndGroup();
        break;
      }
      case kestrum::wire::kReadInteger: {
        if (!in.Text(&name) || !in.Done()) EndGroup();
        const kestrum::GlobalReply r = engine.ReadGlobalInteger(name);
        if (!Send(Reply(engine).Reply(r).Finish())) EndGroup();
        break;
      }
      case kestrum::wire::kSetLimit: {
        uint64_t bytes = 0;
        if (!in.U64(&bytes) || !in.Done()) EndGroup();
        engine.SetMemoryLimit(static_cast<std::size_t>(bytes));
        if (!Send(Reply(engine).Finish())) EndGroup();
        break;
      }
      case kestrum::wire::kClose:
        // The script's finalizers run here; the station waits for them a call's budget.
        engine.Close();
        Send(Reply(engine).Finish());
        return 0;
      default:
        EndGroup();
    }
  }
  EndGroup();
}
