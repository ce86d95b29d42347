// A desktop's notification service on a session bus of the test's own: dbus-daemon with the fake
// service of fake_notifications/, both ended with the object, and with the test when it is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestrum::testing {

class NotificationBus {
 public:
  // folder: an empty folder of the test's, for the bus's socket and configuration.
  NotificationBus(const std::string& folder, const std::string& fakeService) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gdbus", X_OK) != 0) {
      why_ = "needs dbus-daemon and gdbus";
      return;
    }
    const std::string socket = folder + "/bus";
    const std::string config = folder + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                             "</policy></busconfig>\n";
    bus_ = Spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config}, -1);
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) ::usleep(50000);
    if (!std::filesystem::exists(socket)) {
      why_ = "dbus-daemon did not start";
      return;
    }
    address_ = "unix:path=" + socket;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    service_ = Spawn({fakeService, address_}, out[1]);
    ::close(out[1]);
    out_ = out[0];
    if (!WaitFor("ready\n", 10)) why_ = "the notification service did not start";
  }
  ~NotificationBus() {
    if (out_ >= 0) ::close(out_);
    for (pid_t pid : {service_, bus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  bool Ready() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  // DBUS_SESSION_BUS_ADDRESS for the program that notifies.
  std::string Address() const { return address_; }
  // Waits until what the service printed (a line "app\tsummary\tbody\tcapabilities" per
  // notification) holds text.
  bool WaitFor(const std::string& text, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (said_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      said_.append(buf, static_cast<std::size_t>(n));
    }
    return said_.find(text) != std::string::npos;
  }
  const std::string& Said() const { return said_; }

 private:
  static pid_t Spawn(const std::vector<std::string>& args, int outFd) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(outFd >= 0 ? outFd : null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  std::string why_, address_, said_;
  pid_t bus_ = -1, service_ = -1;
  int out_ = -1;
};

}  // namespace kestrum::testing
