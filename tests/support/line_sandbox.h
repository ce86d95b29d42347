// A private corner of the machine for the suites whose stations share a master settings file:
// the test process moves into a mount namespace of its own with a tmpfs over /tmp, so that every
// folder, mount and account a case makes lives only there and goes with the process, however it
// ends (a failed assertion, a ctest time-out, SIGKILL). The stations it forks die with it
// (PR_SET_PDEATHSIG), and with the last of them the namespace and all it holds.
//
// As root the namespace is the machine's user namespace, and the line's accounts (two users of
// one group) are names in a private copy of /etc/passwd and /etc/group mounted over the real ones
// inside it: the machine's account files are never written. Without root a user namespace maps
// the one account to root inside it: mounts can be made, but no second account.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrum::testing {

class LineSandbox {
 public:
  static LineSandbox& Instance() {
    static LineSandbox sandbox;
    return sandbox;
  }
  // Why the sandbox could not be made; empty when the process is in it.
  const std::string& Missing() const { return missing_; }
  // Root of the machine (not only of a user namespace): files can be given to other accounts.
  bool MachineRoot() const { return machineRoot_; }
  // Why the line's two accounts are not there; empty when they are.
  const std::string& AccountsMissing() const { return accountsMissing_; }
  const std::string& AccountName(int i) const { return names_.at(static_cast<std::size_t>(i)); }
  uid_t Uid(int i) const { return uids_.at(static_cast<std::size_t>(i)); }
  gid_t Group() const { return group_; }
  // In a child: becomes account i with its groups. Empty when done, else why not.
  std::string Become(int i) const {
    const passwd* pw = ::getpwnam(AccountName(i).c_str());
    if (pw == nullptr) return "the account " + AccountName(i) + " is not known";
    if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0 ||
        ::geteuid() != pw->pw_uid)
      return "cannot become " + AccountName(i) + ": " + std::strerror(errno);
    return {};
  }
  // In a forked child: it ends when the process that forked it does.
  static void DieWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(9);
  }

 private:
  LineSandbox() {
    // Writes to a station that has ended fail with EPIPE, which the suite reports; they never end it.
    std::signal(SIGPIPE, SIG_IGN);
    const bool root = ::geteuid() == 0;
    machineRoot_ = root;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      missing_ = std::string("no mount namespace of its own (unshare: ") + std::strerror(errno) + ")";
      accountsMissing_ = missing_;
      return;
    }
    if (!root && (!Write("/proc/self/setgroups", "deny") ||
                  !Write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                  !Write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
      missing_ = std::string("the user namespace cannot be mapped: ") + std::strerror(errno);
      accountsMissing_ = missing_;
      return;
    }
    // Nothing made here reaches the machine's mounts, and /tmp is the namespace's own.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kestrum-line", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=1g") != 0) {
      missing_ = std::string("no private /tmp: ") + std::strerror(errno);
      accountsMissing_ = missing_;
      return;
    }
    ::setenv("TMPDIR", "/tmp", 1);
    if (!root) {
      accountsMissing_ = "two accounts need root";
      return;
    }
    MakeAccounts();
  }

  static bool Write(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }

  static std::string Read(const std::string& path) {
    std::ostringstream out;
    out << std::ifstream(path).rdbuf();
    return out.str();
  }

  // The numbers in the third field of the lines of an account file (uids, gids).
  static std::set<unsigned> Used(const std::string& text) {
    std::set<unsigned> used;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const std::size_t first = line.find(':');
      const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second != std::string::npos) used.insert(static_cast<unsigned>(std::strtoul(line.c_str() + second + 1, nullptr, 10)));
    }
    return used;
  }

  void MakeAccounts() {
    const std::string passwdText = Read("/etc/passwd"), groupText = Read("/etc/group");
    const std::set<unsigned> users = Used(passwdText), groups = Used(groupText);
    unsigned next = 4200;
    const auto freeId = [&] {
      while (users.count(next) || groups.count(next)) ++next;
      return next++;
    };
    group_ = freeId();
    std::string addUsers, addGroups = "kestrum-line:x:" + std::to_string(group_) + ":kestrum-a,kestrum-b\n";
    for (const char* who : {"kestrum-a", "kestrum-b"}) {
      const unsigned id = freeId();
      names_.push_back(who);
      uids_.push_back(id);
      addUsers += std::string(who) + ":x:" + std::to_string(id) + ":" + std::to_string(id) + "::/nonexistent:/usr/sbin/nologin\n";
      addGroups += std::string(who) + ":x:" + std::to_string(id) + ":\n";
    }
    const auto withEnd = [](std::string text) { return text.empty() || text.back() == '\n' ? text : text + "\n"; };
    ::mkdir("/tmp/accounts", 0755);
    std::ofstream("/tmp/accounts/passwd") << withEnd(passwdText) << addUsers;
    std::ofstream("/tmp/accounts/group") << withEnd(groupText) << addGroups;
    if (::mount("/tmp/accounts/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("/tmp/accounts/group", "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      accountsMissing_ = std::string("the private account files cannot be mounted: ") + std::strerror(errno);
      return;
    }
    const passwd* pw = ::getpwnam("kestrum-b");
    const group* gr = ::getgrnam("kestrum-line");
    if (pw == nullptr || gr == nullptr || pw->pw_uid != uids_[1] || gr->gr_gid != group_)
      accountsMissing_ = "the name service does not read /etc/passwd and /etc/group (a caching daemon?)";
  }

  bool machineRoot_ = false;
  std::string missing_, accountsMissing_;
  std::vector<std::string> names_;
  std::vector<uid_t> uids_;
  gid_t group_ = 0;
};

// Moves the process into the sandbox before the first test, while it has no other thread.
class LineSandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LineSandbox::Instance(); }
};

}  // namespace kestrum::testing
