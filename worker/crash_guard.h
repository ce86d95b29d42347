// The crash guard of worker commands. A fatal signal raised on a thread inside RunGuarded (a bad
// access, a bus error, a division by zero, an illegal instruction, an abort) is taken on the
// thread's alternate stack: the handler records the fault (signal, address, registers, the stack
// bytes above the stack pointer and the return addresses of the stack) and throws to the guard
// (the build makes every faulting instruction able to throw), so the frames in between unwind
// and their destructors run; the guard returns GuardOutcome::Fault. A frame that cannot pass the
// throw on (a fault inside a library routine called from a frame with cleanups, a second fault
// while unwinding) makes the guard abandon the frames left instead, and give back every hold
// (platform/sync.h: the station's locks and busy markers) its thread took inside it, so no lock
// stays held either way. WriteCrashReport then writes the report files of the port.
//
// A fatal signal on a thread that is not inside a guard goes to the handler installed before
// ours (or the default action), so faults elsewhere still end the process as usual.
//
// Threads: RunGuarded may be called on any thread, nested too; each thread gets its own
// alternate stack on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kestrum {

struct FaultRecord {
  static constexpr std::size_t kMaxFrames = 64;
  static constexpr std::size_t kStackBytes = 4096;
  static constexpr std::size_t kMaxRegisters = 32;

  int signo = 0;
  int code = 0;                   // si_code
  uintptr_t address = 0;          // si_addr: the faulting address
  uintptr_t pc = 0;               // the faulting instruction
  uintptr_t sp = 0;
  uint32_t threadId = 0;          // kernel thread id
  uint32_t registerCount = 0;
  uint64_t registers[kMaxRegisters] = {};
  uint32_t frameCount = 0;        // frames[0] is the faulting instruction
  uintptr_t frames[kMaxFrames] = {};
  uint32_t stackLength = 0;       // bytes of stack copied from sp upwards
  uint8_t stack[kStackBytes] = {};
};

enum class GuardOutcome { Returned, Fault };

// Runs body; a fatal signal inside it fills *fault and gives Fault.
GuardOutcome RunGuarded(const std::function<void()>& body, FaultRecord* fault);

// What ended a command abnormally, for the report.
struct CrashCause {
  const FaultRecord* fault = nullptr;   // a machine fault, or null
  std::string exceptionText;            // an escaped exception: its type and message
};

// Writes <folder>Exception/NN/exp.txt (one line per frame: "Thread:%x, [file(line)] function",
// or "[module+0xoffset] symbol" for a frame without line information) and dump.dmp (our compact
// dump, see crash_guard.cpp), replacing earlier ones; NN = slotIndex + 1 as two digits. The
// folders and files are owner-only. A file that cannot be written is skipped; the result is the
// number of files written.
int WriteCrashReport(const CrashCause& cause, int slotIndex, const std::string& stationFolder);

// The report folder of a port: <folder>Exception/NN/.
std::string CrashReportFolder(const std::string& stationFolder, int slotIndex);

}  // namespace kestrum
