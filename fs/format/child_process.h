// Runs a program as a child process with an argument vector (never through a shell), standard
// input from /dev/null, standard output and error into one bounded buffer, and a time-out after
// which the child (only that process id) is asked to end and then killed. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrum {

struct ChildResult {
  bool started = false;
  bool exited = false;    // ended by itself; exitCode holds its status
  int exitCode = -1;
  int signal = 0;         // the signal that ended it, if any
  bool timedOut = false;
  std::string output;     // at most outputLimit bytes of its standard output and error
};

// argv[0] is the program's absolute path. env replaces the environment ("NAME=value" entries).
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int timeoutMs, std::size_t outputLimit = 64 * 1024);

}  // namespace kestrum
