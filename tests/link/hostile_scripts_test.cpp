// The hostile scripts of hostile_scripts.h on the machine protocol, in this process as in the
// station's: each is judged by the frame after the hostile one (answered within the budget and a
// fresh start of the script), the station's own memory, an fopen in the station, and the link's
// end (within the station's 3.5 s, and no program of the script left).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_scripts.h"
#include "protocol_fixture.h"

namespace kestrum {
namespace {

constexpr uint32_t kBudgetMs = 1000;
// What a fresh start of the script may add to the budget on a busy machine.
constexpr int64_t kRestartMs = 1500;
// The station's whole way out.
constexpr int64_t kExitMs = 3500;

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Standard input that nobody writes, for the scripts started meanwhile.
class SilentStdin {
 public:
  SilentStdin() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(pipe_[0], STDIN_FILENO);
  }
  ~SilentStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }
  SilentStdin(const SilentStdin&) = delete;
  SilentStdin& operator=(const SilentStdin&) = delete;

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// True when opening a file through the C library, and through a C++ stream, returns within ms.
bool StdioOpensWithin(int ms) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread opener([done] {
    if (FILE* f = std::fopen("/proc/self/status", "r")) std::fclose(f);
    std::ifstream in("/proc/self/status");
    *done = true;
  });
  for (int waited = 0; waited < ms && !*done; waited += 10) ::usleep(10000);
  if (!*done) {
    opener.detach();  // blocked for good: the test has failed
    return false;
  }
  opener.join();
  return true;
}

class HostileScriptsAtTheLink : public testing::ProtocolFixture,
                                public ::testing::WithParamInterface<testing::HostileScript> {
 protected:
  void TearDown() override {
    ::unsetenv("KESTRUM_TEST_MARK");
    testing::ProtocolFixture::TearDown();
    EndScriptHosts(0);
  }
};

TEST_P(HostileScriptsAtTheLink, LeaveTheLinkAnsweringAndNothingBehind) {
  const testing::HostileScript& c = GetParam();
  const std::string fifo = (dir_ / "machine.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string mark = "link-" + std::to_string(::getpid()) + "-" + c.name;
  ::setenv("KESTRUM_TEST_MARK", mark.c_str(), 1);
  SilentStdin stdinNobodyWrites;
  WriteScript("hostile.lua", testing::HostileScriptText(c, fifo));
  auto wire = Connect(kAutoTcp, Settings("hostile.lua"));
  ASSERT_TRUE(wire);
  LuaScript& script = *protocol_->Script();
  script.SetTimeBudget(kBudgetMs);
  ASSERT_EQ(protocol_->OnLinkText("@P1+"), 0);
  ASSERT_EQ(wire->sent, (std::vector<std::string>{"@AP1+"})) << (errors_.empty() ? "" : errors_.back());
  const long memoryBefore = testing::ResidentKib(::getpid());
  const pid_t first = script.HostPid();

  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(protocol_->OnLinkText("@H+"), c.endsTheScript && !c.killedFromOutside ? 1 : 0);
  if (c.killedFromOutside) {
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &ended, WEXITED | WNOWAIT), 0);
  }
  EXPECT_EQ(protocol_->OnLinkText("@P2+"), 0);
  EXPECT_EQ(wire->sent.back(), "@AP2+") << (errors_.empty() ? "" : errors_.back());
  EXPECT_LE(MsSince(sent), kBudgetMs + kRestartMs) << "the next frame waited past the budget and a fresh start";
  if (c.endsTheScript) {
    EXPECT_EQ(script.Restarts(), 1);
    EXPECT_NE(script.HostPid(), first);
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find("RecvMessage; the script was ended with the programs it started and started afresh"),
              std::string::npos)
        << log_.back();
    // The programs it started went with it; the fresh script's process is the one left.
    EXPECT_EQ(testing::MarkedProcessesLeft(mark, script.HostPid(), 2000), std::vector<pid_t>{});
  } else {
    EXPECT_EQ(script.Restarts(), 0);
    EXPECT_EQ(script.HostPid(), first);
  }
  EXPECT_TRUE(StdioOpensWithin(2000)) << "an fopen in the station is blocked";
  const long memoryAfter = testing::ResidentKib(::getpid());
  EXPECT_LT(memoryAfter - memoryBefore, 32 * 1024) << "the station's own memory grew from " << memoryBefore
                                                   << " KiB to " << memoryAfter << " KiB";

  // The station's way out: the script closes beside the workers, then its group ends.
  const auto exit = std::chrono::steady_clock::now();
  protocol_->Close();
  protocol_->EndScript();
  EndScriptHosts(3000);
  EXPECT_LT(MsSince(exit), kExitMs);
  EXPECT_EQ(testing::MarkedProcessesLeft(mark, -1, 2000), std::vector<pid_t>{}) << "programs outlived the link";
}

INSTANTIATE_TEST_SUITE_P(Table, HostileScriptsAtTheLink, ::testing::ValuesIn(testing::kHostileScripts),
                         [](const ::testing::TestParamInfo<testing::HostileScript>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace kestrum
