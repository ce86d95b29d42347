// The installed station holds CAP_SYS_RAWIO and every member of its group may run it: no library
// such a user names may enter it. A copy of the program with the capability, run as a plain
// user, loads no plugin given through Qt's options or variables; the same run of a copy without
// the capability does load it, which shows the plugin and the way it is given both work.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;  // nobody: setpriv needs no account for a plain user

std::string Tool(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int errFd, int extraFd,
          int outFd = -1) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(outFd >= 0 ? outFd : null, 1);
    ::dup2(errFd >= 0 ? errFd : null, 2);
    if (extraFd == 3)
      ::fcntl(3, F_SETFD, 0);
    else if (extraFd >= 0)
      ::dup2(extraFd, 3);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// An X server of the test's own on a free display (-displayfd picks it), open to every local user.
class Display {
 public:
  explicit Display(const std::string& xvfb) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = Spawn({xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-ac"}, {}, -1, fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~Display() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct Outcome {
  bool started = false;  // Qt started: the station went on to take its folder's lock
  int status = -1;       // exit code of a run that ended by itself
  std::string err;
};

class PrivilegedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives a copy of the station a capability and runs it as another user";
    setcap_ = Tool("setcap");
    setpriv_ = Tool("setpriv");
    xvfb_ = Tool("Xvfb");
    if (setcap_.empty() || setpriv_.empty() || xvfb_.empty())
      GTEST_SKIP() << "needs setcap, setpriv and Xvfb";
    char tmpl[] = "/tmp/kestrum-privileged-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    const char* binDir = std::getenv("KESTRUM_BINARY_DIR");
    const std::string program = std::string(binDir ? binDir : ".") + "/app/kestrum";
    // Beside each copy, where Qt looks as it looks in its own folder, a platform theme the
    // system has (as a desktop's GTK theme plugin would be): root's, not the user's.
    for (const char* copy : {"plain", "capable"}) {
      const std::string dir = base_ + "/" + copy;
      fs::create_directories(dir + "/platformthemes");
      fs::copy_file(program, dir + "/kestrum");
      fs::copy_file(KESTRUM_MARKER_THEME, dir + "/platformthemes/libkestrummarker.so");
      for (const std::string& p : {dir, dir + "/platformthemes", dir + "/kestrum"})
        fs::permissions(p, fs::perms(0755));
    }
    plain_ = base_ + "/plain/kestrum";
    capable_ = base_ + "/capable/kestrum";
    const int pid = Spawn({setcap_, "cap_sys_rawio+ep", capable_}, {}, -1, -1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      GTEST_SKIP() << "setcap cannot give " << capable_ << " a capability here (no file capabilities on /tmp?)";
    // The user's own files: a plugin folder laid out as Qt's (with a platform plugin at its top
    // as well, for a platform plugin path), and a home.
    plugins_ = base_ + "/plugins";
    fs::create_directories(plugins_ + "/generic");
    fs::create_directories(plugins_ + "/platforms");
    fs::create_directories(plugins_ + "/platforminputcontexts");
    fs::copy_file(KESTRUM_MARKER_GENERIC, plugins_ + "/generic/libkestrummarker.so");
    fs::copy_file(KESTRUM_MARKER_INPUTCONTEXT, plugins_ + "/platforminputcontexts/libkestrummarker.so");
    fs::copy_file(KESTRUM_MARKER_PLATFORM, plugins_ + "/platforms/libkestrummarker.so");
    fs::copy_file(KESTRUM_MARKER_PLATFORM, plugins_ + "/libkestrummarker.so");
    home_ = base_ + "/home";
    fs::create_directory(home_);
    for (const auto& p : fs::recursive_directory_iterator(plugins_))
      ASSERT_EQ(::chown(p.path().c_str(), kUser, kUser), 0) << p.path();
    for (const std::string& p : {plugins_, home_}) ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
    marker_ = home_ + "/marker";
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  // Runs `program` as the plain user on `display`; once Qt has started (the station takes its
  // folder's lock after QApplication is made, and plugins load while it is made) it is ended.
  Outcome Run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& display) {
    const std::string station = home_ + "/station";
    fs::remove_all(station);
    fs::remove(marker_);
    std::vector<std::string> command = {setpriv_, "--reuid=" + std::to_string(kUser),
                                        "--regid=" + std::to_string(kUser), "--clear-groups", "--", program,
                                        "--station", station, "--simulate", "0"};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<std::string> environment = {"HOME=" + home_, "PATH=/usr/bin:/bin", "DISPLAY=" + display,
                                            "KESTRUM_PLUGIN_MARKER=" + marker_};
    environment.insert(environment.end(), env.begin(), env.end());
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = Spawn(command, environment, err[1], -1);
    ::close(err[1]);
    Outcome o;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool open = true, signalled = false;
    while (open && std::chrono::steady_clock::now() < end) {
      if (!signalled && fs::exists(station + "/Kestrum_Ardis.lock")) {
        o.started = true;
        signalled = true;
        ::kill(pid, SIGTERM);
      }
      pollfd p{err[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n > 0)
        o.err.append(buf, static_cast<std::size_t>(n));
      else
        open = false;
    }
    ::close(err[0]);
    if (open) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
    return o;
  }

  std::string setcap_, setpriv_, xvfb_, base_, plain_, capable_, plugins_, home_, marker_;
};

TEST_F(PrivilegedStart, NoPluginOfTheUsersEntersTheCapableStation) {
  const Display display(xvfb_);
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    const char* capableSays;  // on the capable copy's standard error, when it says anything
    bool capableStarts;       // variables are cleared and the start goes on; options are refused
  };
  // A platform named first that makes no platform: Qt goes on to xcb, so a run that reaches Qt starts.
  const std::string platform = "kestrummarker;xcb";
  const Case cases[] = {
      // A harmless Qt option is still taken beside them.
      {"generic plugin from the plugin path",
       {"-qwindowgeometry", "640x480"},
       {"QT_PLUGIN_PATH=" + plugins_, "QT_QPA_GENERIC_PLUGINS=kestrummarker"},
       "kestrum: QT_PLUGIN_PATH, QT_QPA_GENERIC_PLUGINS ignored: the station holds privileges its user does not",
       true},
      {"platform from the plugin path",
       {},
       {"QT_PLUGIN_PATH=" + plugins_, "QT_QPA_PLATFORM=" + platform},
       "kestrum: QT_PLUGIN_PATH, QT_QPA_PLATFORM ignored:",
       true},
      {"platform from the platform plugin path",
       {},
       {"QT_QPA_PLATFORM_PLUGIN_PATH=" + plugins_, "QT_QPA_PLATFORM=" + platform},
       "kestrum: QT_QPA_PLATFORM_PLUGIN_PATH, QT_QPA_PLATFORM ignored:",
       true},
      {"platform plugin path option",
       {"-platformpluginpath", plugins_, "-platform", platform},
       {},
       "kestrum: -platformpluginpath is not taken: the station holds privileges its user does not",
       false},
      // The desktop names the theme; the theme would read the user's own desktop settings.
      {"platform theme the desktop names", {}, {"XDG_CURRENT_DESKTOP=kestrummarker"}, "", true},
      {"platform option",
       {"-platform", platform},
       {"QT_PLUGIN_PATH=" + plugins_},
       "kestrum: -platform is not taken:",
       false},
      // The input method is taken by its name, but only from Qt's own plugins.
      {"input method from the plugin path",
       {},
       {"QT_PLUGIN_PATH=" + plugins_, "QT_IM_MODULE=kestrummarker"},
       "kestrum: QT_PLUGIN_PATH ignored:",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome plain = Run(plain_, c.args, c.env, display.Name());
    EXPECT_TRUE(plain.started) << plain.err;
    ASSERT_TRUE(fs::exists(marker_)) << "the plugin is loaded without the capability: " << plain.err;
    EXPECT_NE(ReadAll(marker_).find("CapEff:\t0000000000000000"), std::string::npos)
        << "the plain copy ran as the user: " << ReadAll(marker_);
    EXPECT_EQ(plain.err.find("ignored"), std::string::npos) << plain.err;

    const Outcome capable = Run(capable_, c.args, c.env, display.Name());
    if (*c.capableSays) {
      EXPECT_NE(capable.err.find(c.capableSays), std::string::npos) << capable.err;
    }
    EXPECT_EQ(capable.started, c.capableStarts) << capable.err;
    if (!c.capableStarts) {
      EXPECT_EQ(capable.status, 2) << capable.err;
    }
    EXPECT_FALSE(fs::exists(marker_)) << "the capable station loaded the user's plugin: " << ReadAll(marker_);
  }
}

// The desktop's input method (QT_IM_MODULE, as ibus or fcitx set it) is a plugin of the system's,
// chosen by its name: the capable station keeps it, so typing Chinese works there too.
TEST_F(PrivilegedStart, TheDesktopsInputMethodIsKeptByName) {
  const Display display(xvfb_);
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  // Where the station's own Qt looks, root's like the system's plugins.
  const std::string beside = base_ + "/capable/platforminputcontexts";
  fs::create_directories(beside);
  fs::copy_file(KESTRUM_MARKER_INPUTCONTEXT, beside + "/libkestrummarker.so");
  for (const std::string& p : {beside, beside + "/libkestrummarker.so"}) fs::permissions(p, fs::perms(0755));
  const Outcome capable = Run(capable_, {}, {"QT_IM_MODULE=kestrummarker"}, display.Name());
  EXPECT_TRUE(capable.started) << capable.err;
  EXPECT_TRUE(fs::exists(marker_)) << "the input method was not loaded: " << capable.err;
  EXPECT_EQ(capable.err.find("QT_IM_MODULE"), std::string::npos) << capable.err;
}

// Without a display the capable station's advice is one that works for it: it takes no platform
// from its user, so QT_QPA_PLATFORM=offscreen would be ignored.
TEST_F(PrivilegedStart, WithoutADisplayEachCopyAdvisesWhatWorksForIt) {
  const Outcome capable = Run(capable_, {}, {"QT_QPA_PLATFORM=offscreen"}, "");
  EXPECT_EQ(capable.status, 1) << capable.err;
  EXPECT_NE(capable.err.find("kestrum: no display"), std::string::npos) << capable.err;
  EXPECT_NE(capable.err.find("xvfb-run kestrum"), std::string::npos) << capable.err;
  EXPECT_EQ(capable.err.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << capable.err;
  const Outcome plain = Run(plain_, {}, {}, "");
  EXPECT_EQ(plain.status, 1) << plain.err;
  EXPECT_NE(plain.err.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << plain.err;
}

// A refused option ends the station before any window: started from the desktop, the operator
// learns why from the desktop's notification (and the journal).
TEST_F(PrivilegedStart, ARefusedOptionIsToldToTheDesktop) {
  if (Tool("dbus-daemon").empty() || ::access("/usr/bin/gdbus", X_OK) != 0)
    GTEST_SKIP() << "needs dbus-daemon and gdbus";
  const Display display(xvfb_);
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  // A session bus of the test's own that the plain user may use.
  const std::string socket = base_ + "/bus";
  const std::string config = base_ + "/bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  const pid_t bus = Spawn({Tool("dbus-daemon"), "--nofork", "--config-file=" + config}, {}, -1, -1);
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) ::usleep(50000);
  ASSERT_TRUE(fs::exists(socket)) << "dbus-daemon did not start";
  ::chmod(socket.c_str(), 0777);
  const std::string address = "unix:path=" + socket;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t service = Spawn({KESTRUM_FAKE_NOTIFICATIONS, address}, {"HOME=" + home_}, -1, -1, out[1]);
  ::close(out[1]);
  std::string said;
  const auto readFor = [&](const std::string& what, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (said.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    return said.find(what) != std::string::npos;
  };
  EXPECT_TRUE(readFor("ready\n", 10)) << "the notification service did not start";

  const Outcome capable = Run(capable_, {"-style", "fusion"}, {"DBUS_SESSION_BUS_ADDRESS=" + address}, display.Name());
  EXPECT_EQ(capable.status, 2) << capable.err;
  EXPECT_FALSE(capable.started);
  EXPECT_TRUE(readFor("-style is not taken", 5)) << said;
  EXPECT_NE(said.find("Kestrum\tKestrum did not start\t-style is not taken: the station holds privileges its user "
                      "does not (CAP_SYS_RAWIO)"),
            std::string::npos)
      << said;
  // Sent by a process of the user's, without the station's capability.
  EXPECT_NE(said.find("load code into it\t0000000000000000\n"), std::string::npos) << said;
  ::close(out[0]);
  for (pid_t pid : {service, bus}) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
