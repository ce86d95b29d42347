/*
 * Starts the child with posix_spawn and stays in one loop that drains its output pipe, watches the
 * deadline and tries to reap it. The parent sleeps in poll on the pipe and, where the kernel gives
 * one, on a pid descriptor; otherwise it wakes in short slices and asks waitpid. On a time-out
 * ReapWithin bounds the waits after SIGTERM and SIGKILL. The result's exit fields are filled in
 * last, after the pipe has been drained.
 */
#include "fs/format/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings of items, which must outlive the result unchanged. The
// closing null is the end mark posix_spawn needs in both argv and envp.
std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A descriptor that becomes readable when the child ends, so that its end wakes the wait at once
// instead of at the next poll; -1 where the kernel has none (before 5.3).
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits up to `ms` for the child to end; true when it has been reaped.
bool ReapWithin(pid_t pid, int pidfd, int ms, int* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // already gone
    // Cut to whole milliseconds, so a remainder under 1 ms counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      usleep(10000);
    }
  }
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int timeoutMs, std::size_t outputLimit) {
  ChildResult result;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return result;
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the dup2
  // actions give the child copies without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the caller's signal mask and ignored signals through exec. Without this reset
  // a blocked or ignored SIGTERM would leave only SIGKILL to end it.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, read would never report end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  result.started = true;
  const int pidfd = OpenPidFd(pid);

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  bool reaped = false;
  bool pipeOpen = true;
  char buffer[4096];
  while (!reaped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      // SIGTERM gives the child up to 2 seconds to end in order; only then does SIGKILL follow.
      kill(pid, SIGTERM);
      if (!ReapWithin(pid, pidfd, 2000, &status)) {
        kill(pid, SIGKILL);
        ReapWithin(pid, pidfd, 5000, &status);
      }
      reaped = true;
      break;
    }
    // One wait for output or the child's end; without a pid descriptor the end is found by polling.
    pollfd waits[2];
    nfds_t count = 0;
    if (pipeOpen) waits[count++] = pollfd{fds[0], POLLIN, 0};
    if (pidfd >= 0) waits[count++] = pollfd{pidfd, POLLIN, 0};
    // With a pid descriptor poll may sleep until the deadline. Without one, the slice bounds how
    // late the child's end is noticed: 50 ms while the pipe is open, 10 ms after.
    const int slice = pidfd >= 0 ? static_cast<int>(std::min<long long>(left.count(), std::numeric_limits<int>::max()))
                                 : static_cast<int>(std::min<long long>(left.count(), pipeOpen ? 50 : 10));
    const int n = count > 0 ? poll(waits, count, slice) : 0;
    if (count == 0) usleep(static_cast<useconds_t>(slice) * 1000);
    // Index 0 is the pipe only while pipeOpen holds; afterwards the pid descriptor takes that
    // place.
    if (n > 0 && pipeOpen && (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = read(fds[0], buffer, sizeof buffer);
      if (got > 0) {
        // Output over the limit is read and dropped, since a full pipe would block the child. With
        // a limit of 65536 and 65000 bytes held, a read of 4096 adds 536.
        const std::size_t room = outputLimit - std::min(outputLimit, result.output.size());
        result.output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipeOpen = false;
      }
    }
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) reaped = true;
  }
  // What the child wrote just before it ended; a grandchild holding the pipe does not stall us.
  for (pollfd p{fds[0], POLLIN, 0}; pipeOpen && poll(&p, 1, 0) > 0;) {
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    const std::size_t room = outputLimit - std::min(outputLimit, result.output.size());
    result.output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
  }
  close(fds[0]);
  if (pidfd >= 0) close(pidfd);
  // After a time-out exited stays false, even if the child answered SIGTERM by exiting normally.
  if (!result.timedOut) {
    if (WIFEXITED(status)) {
      result.exited = true;
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace kestrum
