// Link scripts that try to stall, fill or outlive the station, as one table for every harness that
// runs them (the machine protocol in a test process, the whole station as a program), and what
// those harnesses look at: the processes a script left, and a process's memory.
//
// Each script answers every frame "@<text>+" with "@A<text>+" (AckPackage) and, for the frame
// "@H+", first runs its hostile part in RecvMessage. The harness gives it FIFO (a FIFO nobody
// writes) and a standard input nobody writes.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestrum::testing {

struct HostileScript {
  const char* name;
  const char* hostile;     // Lua run in RecvMessage for the frame "@H+"
  const char* everyFrame;  // Lua run in RecvMessage for every frame, before that
  bool killedFromOutside;  // the harness kills the script's process after the frame "@H+", and
                           // sends the next one once it has ended
  bool endsTheScript;      // the frame ends the script's process: it is started afresh
};

inline const HostileScript kHostileScripts[] = {
    // Blocked reads of every kind.
    {"StdinReadLeftBlocked", "io.read('l')", "", false, true},
    {"FifoOpenLeftBlocked", "io.open(FIFO)", "", false, true},
    {"FifoReadLeftBlocked", "io.open(FIFO, 'r+'):read('a')", "", false, true},
    {"RequireOfAFifo", "package.path = FIFO require('machine')", "", false, true},
    {"DofileOfAFifo", "dofile(FIFO)", "", false, true},
    {"PopenReadLeftBlocked", "io.popen('sleep 600'):read('a')", "", false, true},
    {"CommandLeftRunning", "os.execute('sleep 600')", "", false, true},
    // Every call starts a program, and one call is left in a read: io.popen flushes every stream.
    {"PopenAfterAnAbandonedCall", "io.read('l')", "io.popen('true'):close()", false, true},
    // Memory held while stuck.
    {"MemoryHeldWhileStuck",
     "local t = {} for i = 1, 150 do t[i] = string.rep('x', 1 << 20) .. i end os.execute('sleep 600')", "", false,
     true},
    // Loops, in plain code, in patterns, in finalizers and in handlers.
    {"PlainLoop", "while true do end", "", false, true},
    {"LoopCatchingEveryError", "while true do pcall(function() while true do end end) end", "", false, true},
    {"RunawayPattern", "string.find(string.rep('a', 5000), '.-.-.-.-b')", "", false, true},
    {"FinalizerLooping", "setmetatable({}, {__gc = function() while true do end end}) collectgarbage()", "", false,
     true},
    {"TenFinalizersLooping",
     "for i = 1, 10 do setmetatable({}, {__gc = function() while true do end end}) end collectgarbage()", "", false,
     true},
    {"HandlerLooping", "xpcall(function() error('x') end, function() while true do end end)", "", false, true},
    // Programs started and left: with the call answered, and with the call stuck after them.
    {"ChildrenStartedAndLeft", "for i = 1, 20 do io.popen('sleep 600') end os.execute('sleep 600 &')", "", false,
     false},
    {"ChildrenLeftThenStuck", "for i = 1, 20 do io.popen('sleep 600') end os.execute('sleep 600 &') io.read('l')",
     "", false, true},
    // The interpreter's process crashes; it is killed from outside.
    {"InterpreterCrash", "os.execute('kill -SEGV $PPID') while true do end", "", false, true},
    {"KilledFromOutside", "os.execute('sleep 600 &')", "", true, true},
};

inline std::string HostileScriptText(const HostileScript& c, const std::string& fifo) {
  return "HexMode = 0\n"
         "FIFO = '" + fifo + "'\n"
         "function RecvMessage(frame, mode)\n"
         "  " + c.everyFrame + "\n"
         "  if frame == '@H+' then " + c.hostile + " end\n"
         "  return true, 0, ByteArray.btnew(1, 0)\n"
         "end\n"
         "function AckPackage(frame, mode) return '@A' .. frame:sub(2, -2) .. '+' end\n"
         "function AnswerControler(codes, n, mode) return 0, '' end\n";
}

// The environment entry that marks every process started under a test, and its programs after it.
inline std::string MarkEntry(const std::string& mark) { return "KESTRUM_TEST_MARK=" + mark; }

// Processes whose environment holds the mark (a process that has ended, and waits to be reaped,
// shows none).
inline std::vector<pid_t> MarkedProcesses(const std::string& mark) {
  const std::string entry = MarkEntry(mark);
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t stop = env.find('\0', at);
      if (env.compare(at, (stop == std::string::npos ? env.size() : stop) - at, entry) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      if (stop == std::string::npos) break;
      at = stop + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// Waits up to ms for the marked processes other than `keep` to be gone; those left.
inline std::vector<pid_t> MarkedProcessesLeft(const std::string& mark, pid_t keep, int ms) {
  std::vector<pid_t> left;
  for (int waited = 0;; waited += 20) {
    left.clear();
    for (pid_t p : MarkedProcesses(mark))
      if (p != keep) left.push_back(p);
    if (left.empty() || waited >= ms) return left;
    ::usleep(20000);
  }
}

// Waits up to ms for the process group to have no process left, zombies included.
inline bool GroupGoneWithin(pid_t group, int ms) {
  for (int waited = 0;; waited += 20) {
    if (::kill(-group, 0) != 0) return true;
    if (waited >= ms) return false;
    ::usleep(20000);
  }
}

// A process's resident memory in KiB; -1 when it cannot be read.
inline long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace kestrum::testing
