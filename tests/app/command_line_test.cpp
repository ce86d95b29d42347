// The station's command line, run as the operator runs it: the program itself in a child process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "settings/record.h"
#include "settings/settings.h"

namespace {

struct Outcome {
  int status = -1;   // exit code; -1 when it had to be killed
  std::string out, err;
};

std::string Program() {
  const char* dir = std::getenv("KESTRUM_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/app/kestrum";
}

// What a run may add: a working folder, and a look at the output so far after every read, which
// may signal the station and returns true to stop it at once.
struct RunOptions {
  std::string cwd;
  std::function<bool(pid_t, const Outcome&)> watch;
};

// Runs the station with args and exactly the environment env; kills it after 20 s.
Outcome RunStation(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const RunOptions& options = {}) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const std::string program = Program();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool stopped = false;
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    if (options.watch && options.watch(pid, o)) {
      stopped = true;
      break;
    }
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  if (open > 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  o.status = !stopped && open == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrum-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    station_ = dir_ + "/station";
    env_ = {"KESTRUM_STATION=" + station_, "HOME=" + dir_, "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, station_;
  std::vector<std::string> env_;
};

TEST_F(CommandLine, HelpAndVersionAnswerWithoutStartingAStation) {
  const Outcome help = RunStation({"--help"}, env_);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: kestrum", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--simulate N"), std::string::npos);
  const Outcome version = RunStation({"--version"}, env_);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Kestrum 1.0.3.36\n");
  EXPECT_FALSE(std::filesystem::exists(station_)) << "no station folder was made";
}

TEST_F(CommandLine, BadOptionsAreRefusedWithTheUsageText) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"stray"}, "unknown option \"stray\""},
      {{"--simulate"}, "--simulate needs a value"},
      {{"--lang", "en", "--simulate"}, "--simulate needs a value"},
      // Both spellings reach the same check: the value of --simulate=N is read, never ignored.
      {{"--simulate=99"}, "not \"99\""},
      {{"--simulate", "99"}, "not \"99\""},
      {{"--simulate=3x"}, "not \"3x\""},
      {{"--lang=fr"}, "--lang takes en or zh"},
      {{"--station="}, "--station needs a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome o = RunStation(c.args, env_);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Usage: kestrum"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(station_));
}

TEST_F(CommandLine, NoDisplayIsSaidInOneLine) {
  const std::vector<std::string> env = {"KESTRUM_STATION=" + station_, "HOME=" + dir_, "PATH=/usr/bin:/bin"};
  const Outcome o = RunStation({"--simulate", "1"}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("kestrum: no display", 0), 0u) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
}

// The folder a relative --station names is the one under the working folder at start, whatever
// resolves a path against it later.
TEST_F(CommandLine, ARelativeStationFolderIsMadeAbsolute) {
  ASSERT_EQ(::mkdir(station_.c_str(), 0700), 0);
  const int lock = ::open((station_ + "/Kestrum_Ardis.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);  // another station holds the folder
  RunOptions options;
  options.cwd = dir_;
  options.watch = [](pid_t, const Outcome& o) { return o.err.find("already runs on") != std::string::npos; };
  const Outcome o = RunStation({"--station", "station", "--simulate", "0"}, env_, options);
  ::close(lock);
  EXPECT_NE(o.err.find("a station already runs on " + station_ + "/\n"), std::string::npos) << o.err;
}

// A script error box is up when the system ends the station: it ends, and the next one starts.
TEST_F(CommandLine, ASignalEndsTheStationWhileAScriptErrorIsShown) {
  ASSERT_EQ(::mkdir(station_.c_str(), 0700), 0);
  kestrum::SettingsRecord r = kestrum::MakeFreshRecord();
  r.autoControlMode = 2;  // TCP/IP
  kestrum::SetFieldTextUtf8(r.link.scriptFile, "missing.lua");
  std::ofstream(station_ + "/Default.cfg", std::ios::binary).write(reinterpret_cast<const char*>(&r), sizeof r);
  RunOptions options;
  bool signalled = false;
  options.watch = [&](pid_t pid, const Outcome& o) {
    if (!signalled && o.err.find("script error") != std::string::npos) {
      ::kill(pid, SIGTERM);
      signalled = true;
    }
    return false;
  };
  const Outcome o = RunStation({"--simulate", "0"}, env_, options);
  EXPECT_TRUE(signalled) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  const int lock = ::open((station_ + "/Kestrum_Ardis.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the instance lock is free again";
  ::close(lock);
}

// A start whose linked settings file is on a share that is not there: the operator is told, with
// the file's name, before the first run.
TEST_F(CommandLine, AnUnreadableLinkedFileIsToldAtStart) {
  ASSERT_EQ(::mkdir(station_.c_str(), 0700), 0);
  kestrum::SettingsRecord r = kestrum::MakeFreshRecord();
  const std::string master = dir_ + "/share/line.cfg";
  kestrum::SetFieldTextUtf8(r.linkedCfgPath, master);
  std::ofstream(station_ + "/Default.cfg", std::ios::binary).write(reinterpret_cast<const char*>(&r), sizeof r);
  RunOptions options;
  options.watch = [&](pid_t pid, const Outcome& o) {
    if (o.err.find("cannot be read") != std::string::npos) ::kill(pid, SIGTERM);
    return false;
  };
  const Outcome o = RunStation({"--simulate", "0"}, env_, options);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("The linked settings file " + master + " cannot be read"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("every serial-number item fails"), std::string::npos) << o.err;
}

// A link script whose finalizer never returns: closing it at the end cannot finish. Exit still
// ends within its 3000 ms cap (with a little for the process's own end), and frees the folder.
TEST_F(CommandLine, ExitEndsWithinItsCapWhileTheScriptsFinalizerNeverReturns) {
  ASSERT_EQ(::mkdir(station_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((station_ + "/script").c_str(), 0700), 0);
  std::ofstream(station_ + "/script/hostile.lua")
      << "keep = setmetatable({}, {__gc = function() while true do end end})\n"
         "io.stderr:write('hostile script loaded\\n') io.stderr:flush()\n";
  kestrum::SettingsRecord r = kestrum::MakeFreshRecord();
  r.autoControlMode = 2;  // TCP/IP
  kestrum::SetFieldTextUtf8(r.link.scriptFile, "hostile.lua");
  kestrum::SetFieldTextUtf8(r.link.serverIp, "127.0.0.1");
  r.link.tcpPort = 1;  // nobody listens: the script stays loaded
  std::ofstream(station_ + "/Default.cfg", std::ios::binary).write(reinterpret_cast<const char*>(&r), sizeof r);
  RunOptions options;
  std::chrono::steady_clock::time_point signalled{};
  options.watch = [&](pid_t pid, const Outcome& o) {
    if (signalled == std::chrono::steady_clock::time_point{} &&
        o.err.find("hostile script loaded") != std::string::npos) {
      ::usleep(300000);  // the window is up and idle
      signalled = std::chrono::steady_clock::now();
      ::kill(pid, SIGTERM);
    }
    return false;
  };
  const Outcome o = RunStation({"--simulate", "0"}, env_, options);
  ASSERT_NE(signalled, std::chrono::steady_clock::time_point{}) << o.err;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_LT(took.count(), 3500) << o.err;
  EXPECT_NE(o.err.find("the link script did not end within 3000 ms"), std::string::npos) << o.err;
  const int lock = ::open((station_ + "/Kestrum_Ardis.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the instance lock is free again";
  ::close(lock);
}

}  // namespace
