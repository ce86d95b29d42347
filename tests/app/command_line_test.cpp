// The station's command line, run as the operator runs it: the program itself in a child process.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "settings/record.h"
#include "settings/settings.h"
#include "tests/app/notification_bus.h"
#include "tests/link/hostile_scripts.h"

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
  int stdinFd = -1;  // the station's standard input; -1: this program's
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
    if (options.stdinFd >= 0) ::dup2(options.stdinFd, 0);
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
  bool stopped = false, ended = false;
  int status = 0;
  const auto drain = [&](int waitMs) {
    if (::poll(fds, 2, waitMs) <= 0) return false;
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
    return true;
  };
  // The station's end is its own, not its pipes' closing: a program its script started may hold
  // them on.
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    if (options.watch && options.watch(pid, o)) {
      stopped = true;
      break;
    }
    drain(100);
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      while (open > 0 && drain(0)) {
      }
      break;
    }
  }
  if (!ended) {
    if (open > 0) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  o.status = !stopped && (ended || open == 0) && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// A refused option ends the station before it has a window: started from the desktop, the operator
// learns why from the desktop's notification, in the language asked for before the refusal, else
// the user's.
TEST_F(CommandLine, RefusedOptionsAreToldToTheDesktop) {
  kestrum::testing::NotificationBus bus(dir_, KESTRUM_FAKE_NOTIFICATIONS);
  if (!bus.Ready()) GTEST_SKIP() << bus.Why();
  struct Case {
    std::vector<std::string> args;
    const char* lang;  // LANG, or nullptr
    std::string summary, body;
  };
  const Case cases[] = {
      {{"--lang", "fr"}, nullptr, "Kestrum did not start", "--lang takes en or zh, not \"fr\""},
      {{"--simulate", "99"}, nullptr, "Kestrum did not start",
       "--simulate takes a number of drives from 0 to 48, not \"99\""},
      {{"--bogus"}, nullptr, "Kestrum did not start", "unknown option \"--bogus\""},
      {{"--lang", "zh", "--simulate", "99"}, nullptr, "Kestrum 未能启动",
       "--simulate 需要 0 到 48 之间的驱动器数，而不是 \"99\""},
      {{"--bogus"}, "zh_CN.UTF-8", "Kestrum 未能启动", "未知选项 \"--bogus\""},
      {{"--station"}, "zh_CN.UTF-8", "Kestrum 未能启动", "--station 需要一个值"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + (c.lang ? std::string(" ") + c.lang : ""));
    std::vector<std::string> env = env_;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.Address());
    if (c.lang) env.push_back(std::string("LANG=") + c.lang);
    const Outcome o = RunStation(c.args, env);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("kestrum: " + c.body + "\n"), std::string::npos) << o.err;
    EXPECT_TRUE(bus.WaitFor("Kestrum\t" + c.summary + "\t" + c.body + "\t", 5)) << bus.Said();
  }
  EXPECT_FALSE(std::filesystem::exists(station_));
}

// ./dev demo checks its arguments before it installs, builds or makes a folder: none of the
// programs it would run for that is started.
TEST_F(CommandLine, TheDemoRefusesBadArgumentsBeforeItDoesAnything) {
  const char* source = std::getenv("KESTRUM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // Every program the demo's set-up runs leaves a mark and fails.
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"dpkg-query", "apt-get", "sudo", "cmake", "ninja", "mktemp"}) {
    const std::string path = bin + "/" + tool;
    std::ofstream(path) << "#!/bin/sh\necho " << tool << " >> " << dir_ << "/ran\nexit 1\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"49"}, "0 to 48 drives, not 49"},
      {{"18446744073709551616"}, "0 to 48 drives"},
      {{"--lang", "fr"}, "--lang takes en or zh, not \"fr\""},
      {{"--lang=fr"}, "--lang takes en or zh, not \"fr\""},
      {{"16", "--lang"}, "--lang needs a value"},
      {{"--keep", "--bogus"}, "unknown argument \"--bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err[1], 2);
      const std::string dev = std::string(source) + "/dev";
      std::vector<char*> argv{const_cast<char*>("/bin/bash"), const_cast<char*>(dev.c_str()),
                              const_cast<char*>("demo")};
      for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const std::string path = "PATH=" + bin + ":/usr/bin:/bin";
      const std::string tmp = "TMPDIR=" + dir_;
      char* envp[] = {const_cast<char*>(path.c_str()), const_cast<char*>(tmp.c_str()), nullptr};
      ::execve("/bin/bash", argv.data(), envp);
      ::_exit(127);
    }
    ::close(err[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("usage: ./dev demo"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran")) << "ran before refusing";
  }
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

// The handling machine of the tests: a TCP server the station connects to, which sends frames
// and reads answers.
class Machine {
 public:
  Machine() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~Machine() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listen_);
  }
  int Port() const { return port_; }
  bool Accept(int ms) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
  }
  bool Send(const std::string& frame) {
    return ::send(peer_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // Reads until got holds text, at most ms.
  bool Expect(const std::string& text, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{peer_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[256];
      const ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& Got() const { return got_; }

 private:
  int listen_ = -1, peer_ = -1, port_ = 0;
  std::string got_;
};

// CPU time the process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The hostile scripts of tests/link/hostile_scripts.h, each in a station on the handling machine's
// link: the frame that sets it off is not answered, the next one is, within the script's budget of
// 2 s and a fresh start of the script; the station's memory stays as it was; no core stays busy;
// and Exit (SIGTERM) ends the station within 3.5 s, freeing its folder, with no program of the
// script left.
class StuckScripts : public CommandLine, public ::testing::WithParamInterface<kestrum::testing::HostileScript> {};

// The station's children that carry the mark: its script's process.
pid_t ScriptProcess(pid_t station, const std::string& mark) {
  for (pid_t p : kestrum::testing::MarkedProcesses(mark)) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    if (rest >> state >> parent && parent == station) return p;
  }
  return -1;
}

TEST_P(StuckScripts, LeaveTheLinkAnsweringAndExitWithinItsCap) {
  const kestrum::testing::HostileScript& c = GetParam();
  Machine machine;
  ASSERT_NE(machine.Port(), 0);
  ASSERT_EQ(::mkdir(station_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((station_ + "/script").c_str(), 0700), 0);
  const std::string fifo = dir_ + "/machine.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(station_ + "/script/hostile.lua") << kestrum::testing::HostileScriptText(c, fifo);
  kestrum::SettingsRecord r = kestrum::MakeFreshRecord();
  r.autoControlMode = 2;  // TCP/IP
  kestrum::SetFieldTextUtf8(r.link.scriptFile, "hostile.lua");
  kestrum::SetFieldTextUtf8(r.link.serverIp, "127.0.0.1");
  r.link.tcpPort = static_cast<uint32_t>(machine.Port());
  std::ofstream(station_ + "/Default.cfg", std::ios::binary).write(reinterpret_cast<const char*>(&r), sizeof r);
  const std::string mark = "station-" + std::to_string(::getpid()) + "-" + c.name;
  env_.push_back(kestrum::testing::MarkEntry(mark));
  // Standard input that nobody writes: a read of it never returns.
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);

  RunOptions options;
  options.stdinFd = in[0];
  std::chrono::steady_clock::time_point signalled{};
  std::string failed;
  int64_t answeredMs = -1;
  long busyTicks = -1, memoryBefore = -1, memoryAfter = -1;
  options.watch = [&](pid_t pid, const Outcome&) {
    if (signalled != std::chrono::steady_clock::time_point{}) return false;
    const auto fail = [&](const std::string& why) {
      failed = why + "; the machine got \"" + machine.Got() + "\"";
      signalled = std::chrono::steady_clock::now();
      ::kill(pid, SIGTERM);
      return false;
    };
    if (!machine.Accept(15000)) return fail("the station never connected");
    if (!machine.Send("@P1+") || !machine.Expect("@AP1+", 5000)) return fail("no answer to the first frame");
    memoryBefore = kestrum::testing::ResidentKib(pid);
    const auto sent = std::chrono::steady_clock::now();
    machine.Send("@H+");
    if (c.killedFromOutside) {
      if (!machine.Expect("@AH+", 5000)) return fail("no answer to the frame before the kill");
      const pid_t script = ScriptProcess(pid, mark);
      if (script < 0 || ::kill(script, SIGKILL) != 0) return fail("the script's process was not found");
      for (int i = 0; i < 200 && ScriptProcess(pid, mark) == script; ++i) ::usleep(10000);
    } else {
      ::usleep(200000);  // the hostile call is under way
    }
    machine.Send("@P2+");
    if (!machine.Expect("@AP2+", 6000)) return fail("the frame after the hostile one was not answered");
    answeredMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    memoryAfter = kestrum::testing::ResidentKib(pid);
    const long before = CpuTicks(pid);
    ::usleep(1000000);
    busyTicks = CpuTicks(pid) - before;
    if (!machine.Send("@P3+") || !machine.Expect("@AP3+", 2000)) return fail("the link stopped answering");
    signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    return false;
  };
  const Outcome o = RunStation({"--simulate", "0"}, env_, options);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  ::close(in[0]);
  ::close(in[1]);
  EXPECT_EQ(failed, "") << o.err;
  EXPECT_LE(answeredMs, 2000 + 1500) << "answered after the budget and a fresh start";
  EXPECT_GE(busyTicks, 0);
  EXPECT_LT(busyTicks, ::sysconf(_SC_CLK_TCK) / 4) << "a core stayed busy after the call was stopped";
  EXPECT_GT(memoryBefore, 0);
  EXPECT_LT(memoryAfter - memoryBefore, 32 * 1024) << "the station's memory grew from " << memoryBefore << " KiB to "
                                                   << memoryAfter << " KiB";
  // A kill from outside may land in any call of the frame's; the hostile part ends RecvMessage.
  const std::string restart = std::string(c.killedFromOutside ? "" : "RecvMessage") +
                              "; the script was ended with the programs it started and started afresh";
  const bool logged = o.err.find(restart) != std::string::npos;
  EXPECT_EQ(logged, c.endsTheScript) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_LT(took.count(), 3500) << o.err;
  EXPECT_EQ(kestrum::testing::MarkedProcessesLeft(mark, -1, 1000), std::vector<pid_t>{})
      << "programs outlived the station";
  const int lock = ::open((station_ + "/Kestrum_Ardis.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the instance lock is free again";
  ::close(lock);
}

INSTANTIATE_TEST_SUITE_P(Table, StuckScripts, ::testing::ValuesIn(kestrum::testing::kHostileScripts),
                         [](const ::testing::TestParamInfo<kestrum::testing::HostileScript>& p) {
                           return std::string(p.param.name);
                         });

// A station killed outright (no Exit, no destructor) takes its script's process with it, and the
// programs that one started.
TEST_F(CommandLine, AKilledStationTakesItsScriptsProgramsWithIt) {
  ASSERT_EQ(::mkdir(station_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((station_ + "/script").c_str(), 0700), 0);
  std::ofstream(station_ + "/script/left.lua")
      << "os.execute('sleep 600 &') io.popen('sleep 600')\n"
         "io.stderr:write('script started its programs\\n') io.stderr:flush()\n";
  kestrum::SettingsRecord r = kestrum::MakeFreshRecord();
  r.autoControlMode = 2;  // TCP/IP
  kestrum::SetFieldTextUtf8(r.link.scriptFile, "left.lua");
  kestrum::SetFieldTextUtf8(r.link.serverIp, "127.0.0.1");
  r.link.tcpPort = 1;
  std::ofstream(station_ + "/Default.cfg", std::ios::binary).write(reinterpret_cast<const char*>(&r), sizeof r);
  const std::string mark = "station-" + std::to_string(::getpid()) + "-killed";
  env_.push_back(kestrum::testing::MarkEntry(mark));
  RunOptions options;
  bool started = false;
  options.watch = [&](pid_t, const Outcome& o) {
    started = o.err.find("script started its programs") != std::string::npos &&
              kestrum::testing::MarkedProcesses(mark).size() >= 3;
    return started;  // the station is killed at once
  };
  const Outcome o = RunStation({"--simulate", "0"}, env_, options);
  ASSERT_TRUE(started) << o.err;
  EXPECT_EQ(kestrum::testing::MarkedProcessesLeft(mark, -1, 3000), std::vector<pid_t>{})
      << "the script's programs outlived the station";
}

// A link script whose finalizer loops when the state closes, after leaving its mark: Exit lets it
// run (the mark is there), ends it within the script's budget, and the station ends in time.
TEST_F(CommandLine, ExitRunsTheFinalizersAndEndsOneThatLoopsInTime) {
  ASSERT_EQ(::mkdir(station_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((station_ + "/script").c_str(), 0700), 0);
  const std::string markFile = dir_ + "/finalized";
  std::ofstream(station_ + "/script/hostile.lua")
      << "MARK = '" << markFile << "'\n"
         "keep = setmetatable({}, {__gc = function() local f = io.open(MARK, 'w') f:write('finalized') f:close()\n"
         "  while true do end end})\n"
         "io.stderr:write('hostile script loaded\\n') io.stderr:flush()\n";
  kestrum::SettingsRecord r = kestrum::MakeFreshRecord();
  r.autoControlMode = 2;  // TCP/IP
  kestrum::SetFieldTextUtf8(r.link.scriptFile, "hostile.lua");
  kestrum::SetFieldTextUtf8(r.link.serverIp, "127.0.0.1");
  r.link.tcpPort = 1;  // nobody listens: the script stays loaded
  std::ofstream(station_ + "/Default.cfg", std::ios::binary).write(reinterpret_cast<const char*>(&r), sizeof r);
  const std::string mark = "station-" + std::to_string(::getpid()) + "-finalizer";
  env_.push_back(kestrum::testing::MarkEntry(mark));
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
  std::ifstream finalized(markFile);
  std::string text;
  std::getline(finalized, text);
  EXPECT_EQ(text, "finalized") << "the station ended without running the script's finalizers: " << o.err;
  EXPECT_NE(o.err.find("the link script did not close within its budget and was ended"), std::string::npos) << o.err;
  EXPECT_EQ(kestrum::testing::MarkedProcessesLeft(mark, -1, 1000), std::vector<pid_t>{});
  const int lock = ::open((station_ + "/Kestrum_Ardis.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the instance lock is free again";
  ::close(lock);
}

}  // namespace
