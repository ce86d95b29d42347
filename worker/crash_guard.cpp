// dump.dmp layout (little-endian, our own; read it with a hex viewer or a small script):
//   "KDMP" u32 version(1)
//   i32 signo, i32 code, u64 address, u64 pc, u64 sp, u32 threadId
//   u32 registerCount, u64 registers[registerCount]   (the ucontext's general registers)
//   u32 frameCount, u64 frames[frameCount]             (frames[0] the faulting instruction)
//   u32 stackLength, stack bytes from sp upwards
//   u32 mapsLength, the text of /proc/self/maps
//   u32 causeLength, the cause text (the exception for an escaped exception)
// Without a machine fault (an escaped exception) the numeric part is zero.

#define BACKWARD_HAS_DW 1
#include "worker/crash_guard.h"

#include <backward.hpp>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/files.h"
#include "platform/sync.h"

namespace kestrum {

namespace {

constexpr std::array<int, 5> kGuardedSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackBytes = 256 * 1024;

// Thrown from the fault handler, so the frames between the fault and the guard unwind and their
// destructors run. No std::exception: nothing but the guard catches it by type.
struct FaultUnwind {};

struct GuardFrame {
  sigjmp_buf env;
  FaultRecord* record = nullptr;
  GuardFrame* outer = nullptr;
  uint64_t holdMark = 0;
  bool unwinding = false;   // a fault is unwinding to this guard
};

__attribute__((tls_model("initial-exec"))) thread_local GuardFrame* tlsGuard = nullptr;

struct sigaction previousActions[NSIG];

// The calling thread's alternate stack: one that is already set (the sanitizers set their own)
// is kept; otherwise ours, released when the thread ends.
struct AltStack {
  void* memory = nullptr;
  bool ready = false;
  void Ensure() {
    if (ready) return;
    ready = true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= 64 * 1024)
      return;
    memory = std::malloc(kAltStackBytes);
    if (!memory) return;
    stack_t ss{};
    ss.ss_sp = memory;
    ss.ss_size = kAltStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
      std::free(memory);
      memory = nullptr;
    }
  }
  ~AltStack() {
    if (!memory) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    std::free(memory);
  }
};
thread_local AltStack tlsAltStack;

void CopyStack(FaultRecord* r) {
  // process_vm_readv fails instead of faulting when part of the range is not mapped.
  for (std::size_t want = FaultRecord::kStackBytes; want >= 256; want /= 2) {
    iovec local{r->stack, want};
    iovec remote{reinterpret_cast<void*>(r->sp), want};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got > 0) {
      r->stackLength = static_cast<uint32_t>(got);
      return;
    }
  }
}

void Forward(int signo, siginfo_t* info, void* context) {
  const struct sigaction& prev = previousActions[signo];
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(signo, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(signo);
    return;
  }
  // The default action: delivered again (it is blocked now) once this handler returns.
  signal(signo, SIG_DFL);
  raise(signo);
}

// Gives up unwinding: the frames left between here and the guard are abandoned.
[[noreturn]] void AbandonToGuard(GuardFrame* guard) {
  tlsGuard = guard->outer;
  siglongjmp(guard->env, 1);
}

std::terminate_handler previousTerminate = nullptr;

// The unwinder calls terminate when a frame cannot pass the fault on (a fault inside a library
// called from a frame with cleanups, or inside a destructor): the rest of the way back to the guard
// is abandoned instead.
void OnTerminate() {
  GuardFrame* guard = tlsGuard;
  if (guard && guard->unwinding) {
    const std::type_info* current = abi::__cxa_current_exception_type();
    if (current && *current == typeid(FaultUnwind)) abi::__cxa_end_catch();
    AbandonToGuard(guard);
  }
  if (previousTerminate) previousTerminate();
  std::abort();
}

void FaultHandler(int signo, siginfo_t* info, void* context) {
  GuardFrame* guard = tlsGuard;
  if (!guard) {
    Forward(signo, info, context);
    return;
  }
  // A second fault while the first one unwinds (a destructor on damaged state): abandon.
  if (guard->unwinding) AbandonToGuard(guard);
  FaultRecord* r = guard->record;
  r->signo = signo;
  r->code = info ? info->si_code : 0;
  r->address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  r->threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  r->pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  r->sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  r->registerCount = NGREG < FaultRecord::kMaxRegisters ? NGREG : FaultRecord::kMaxRegisters;
  for (uint32_t i = 0; i < r->registerCount; ++i)
    r->registers[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[i]);
#elif defined(__aarch64__)
  r->pc = uc->uc_mcontext.pc;
  r->sp = uc->uc_mcontext.sp;
  r->registerCount = 31;
  for (uint32_t i = 0; i < r->registerCount; ++i) r->registers[i] = uc->uc_mcontext.regs[i];
#else
  (void)uc;
#endif
  void* raw[FaultRecord::kMaxFrames];
  const int n = backtrace(raw, static_cast<int>(FaultRecord::kMaxFrames));
  // Drop the handler's own frames: start at the faulting instruction when the walk found it.
  int first = 0;
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<uintptr_t>(raw[i]) == r->pc) {
      first = i;
      break;
    }
  }
  uint32_t count = 0;
  if (first == 0 && r->pc != 0) r->frames[count++] = r->pc;
  for (int i = first; i < n && count < FaultRecord::kMaxFrames; ++i)
    r->frames[count++] = reinterpret_cast<uintptr_t>(raw[i]);
  r->frameCount = count;
  CopyStack(r);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs the handler inside its own bookkeeping, which an exception would skip:
  // there the frames are given up and the guard gives back their holds.
  AbandonToGuard(guard);
#endif
  guard->unwinding = true;
  // The signal stays blocked while its handler runs; leaving it by an exception keeps it so.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, signo);
  pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
  throw FaultUnwind{};
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder; never inside the handler.
    void* warm[4];
    backtrace(warm, 4);
    struct sigaction action{};
    action.sa_sigaction = FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signo : kGuardedSignals) sigaction(signo, &action, &previousActions[signo]);
    previousTerminate = std::set_terminate(OnTerminate);
  });
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<uint8_t>& out, const void* data, std::size_t n) {
  Put32(out, static_cast<uint32_t>(n));
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

std::vector<uint8_t> BuildDump(const CrashCause& cause) {
  static const FaultRecord kNone{};
  const FaultRecord& r = cause.fault ? *cause.fault : kNone;
  std::vector<uint8_t> out{'K', 'D', 'M', 'P'};
  Put32(out, 1);
  Put32(out, static_cast<uint32_t>(r.signo));
  Put32(out, static_cast<uint32_t>(r.code));
  Put64(out, r.address);
  Put64(out, r.pc);
  Put64(out, r.sp);
  Put32(out, r.threadId);
  Put32(out, r.registerCount);
  for (uint32_t i = 0; i < r.registerCount; ++i) Put64(out, r.registers[i]);
  Put32(out, r.frameCount);
  for (uint32_t i = 0; i < r.frameCount; ++i) Put64(out, r.frames[i]);
  PutBytes(out, r.stack, r.stackLength);
  const auto maps = ReadWholeFile("/proc/self/maps", 4 << 20);
  PutBytes(out, maps ? maps->data() : nullptr, maps ? maps->size() : 0);
  PutBytes(out, cause.exceptionText.data(), cause.exceptionText.size());
  return out;
}

std::string BuildTrace(const CrashCause& cause) {
  const uint32_t thread = cause.fault ? cause.fault->threadId
                                      : static_cast<uint32_t>(syscall(SYS_gettid));
  std::string text;
  char line[1024];
  if (cause.fault) {
    std::snprintf(line, sizeof line, "Thread:%x, %s at address 0x%llx\r\n", thread,
                  SignalName(cause.fault->signo),
                  static_cast<unsigned long long>(cause.fault->address));
  } else {
    std::snprintf(line, sizeof line, "Thread:%x, exception: %s\r\n", thread,
                  cause.exceptionText.c_str());
  }
  text += line;
  std::vector<uintptr_t> frames;
  if (cause.fault) {
    frames.assign(cause.fault->frames, cause.fault->frames + cause.fault->frameCount);
  } else {
    void* raw[FaultRecord::kMaxFrames];
    const int n = backtrace(raw, static_cast<int>(FaultRecord::kMaxFrames));
    for (int i = 0; i < n; ++i) frames.push_back(reinterpret_cast<uintptr_t>(raw[i]));
  }
  backward::TraceResolver resolver;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Return addresses point after the call; step back into it for the right line.
    const uintptr_t lookup = (i == 0 && cause.fault) ? frames[i] : frames[i] - 1;
    backward::ResolvedTrace t =
        resolver.resolve(backward::ResolvedTrace(backward::Trace(reinterpret_cast<void*>(lookup), i)));
    // The innermost inlined call first, then the functions it was inlined into.
    if (!t.source.filename.empty()) {
      // The symbol's full name where the table has it; the debug information's short one else.
      const std::string& name = t.object_function.empty() ? t.source.function : t.object_function;
      std::snprintf(line, sizeof line, "Thread:%x, [%s(%u)] %s\r\n", thread,
                    t.source.filename.c_str(), t.source.line, name.c_str());
      text += line;
      for (const auto& in : t.inliners) {
        std::snprintf(line, sizeof line, "Thread:%x, [%s(%u)] %s\r\n", thread, in.filename.c_str(),
                      in.line, in.function.c_str());
        text += line;
      }
      continue;
    }
    Dl_info dl{};
    uintptr_t offset = lookup;
    std::string module = t.object_filename;
    if (dladdr(reinterpret_cast<void*>(lookup), &dl) && dl.dli_fbase) {
      offset = lookup - reinterpret_cast<uintptr_t>(dl.dli_fbase);
      if (module.empty() && dl.dli_fname) module = dl.dli_fname;
    }
    std::snprintf(line, sizeof line, "Thread:%x, [%s+0x%llx] %s\r\n", thread,
                  module.empty() ? "?" : module.c_str(), static_cast<unsigned long long>(offset),
                  t.object_function.c_str());
    text += line;
  }
  return text;
}

// The frames between the fault and the guard left without their epilogues (the throw began on the
// alternate stack, where AddressSanitizer cannot clear the thread's stack): their red zones would
// stay behind for the next calls to trip on.
void UnpoisonLeftStack(const FaultRecord& fault, const void* guardFrame) {
#if defined(__SANITIZE_ADDRESS__)
  const auto top = reinterpret_cast<uintptr_t>(guardFrame);
  if (fault.sp != 0 && fault.sp < top && top - fault.sp < (64u << 20))
    __asan_unpoison_memory_region(reinterpret_cast<void*>(fault.sp - 256), top - fault.sp + 256);
#else
  (void)fault;
  (void)guardFrame;
#endif
}

}  // namespace

GuardOutcome RunGuarded(const std::function<void()>& body, FaultRecord* fault) {
  InstallHandlers();
  tlsAltStack.Ensure();
  GuardFrame frame;
  frame.record = fault;
  frame.outer = tlsGuard;
  frame.holdMark = HoldMark();
  if (sigsetjmp(frame.env, 1) != 0) {
    // Unwinding stopped on the way: the frames left were abandoned. What they held goes back
    // now, so no other worker waits for a lock that nothing will ever release.
    UnpoisonLeftStack(*fault, &frame);
    ReleaseHoldsSince(frame.holdMark);
    return GuardOutcome::Fault;
  }
  tlsGuard = &frame;
  try {
    body();
  } catch (const FaultUnwind&) {
    tlsGuard = frame.outer;
    UnpoisonLeftStack(*fault, &frame);
    ReleaseHoldsSince(frame.holdMark);   // what a frame that could not unwind still held
    return GuardOutcome::Fault;
  } catch (...) {
    tlsGuard = frame.outer;
    throw;
  }
  tlsGuard = frame.outer;
  // A catch-all on the way took the fault for an exception and went on: still a fault.
  if (frame.unwinding) {
    ReleaseHoldsSince(frame.holdMark);
    return GuardOutcome::Fault;
  }
  return GuardOutcome::Returned;
}

std::string CrashReportFolder(const std::string& stationFolder, int slotIndex) {
  char nn[16];
  std::snprintf(nn, sizeof nn, "%02d", slotIndex + 1);
  return stationFolder + "Exception/" + nn + "/";
}

int WriteCrashReport(const CrashCause& cause, int slotIndex, const std::string& stationFolder) {
  const std::string folder = CrashReportFolder(stationFolder, slotIndex);
  MakeDirs(stationFolder + "Exception", 0700);
  MakeDirs(folder, 0700);
  int written = 0;
  if (AtomicWriteFile(folder + "dump.dmp", BuildDump(cause), 0600)) ++written;
  if (AtomicWriteFile(folder + "exp.txt", BuildTrace(cause), 0600)) ++written;
  return written;
}

}  // namespace kestrum
