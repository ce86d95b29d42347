// No task of the port engine may run on a device access, services or engine that are gone: a
// shutdown (and a restart before it) cancels the attach tasks' device waits and waits for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "port_fakes.h"
#include "ports/port_manager.h"

namespace kestrum {
namespace {

using testing::FakeFactory;
using testing::FakeUi;
using testing::WaitUntil;

// What outlives the bus: whether it is gone, and what the probes saw.
struct BusTrace {
  std::atomic<bool> gone{false};
  std::atomic<int> probing{0};     // probes running at this moment
  std::atomic<int> probes{0};
  std::atomic<int> afterGone{0};   // a probe touched the bus after it was gone
};

// Stands in for the simulated bus: the device access only refers to it, as the station's
// discovery refers to the bus's node opener.
struct FakeBus {
  explicit FakeBus(std::shared_ptr<BusTrace> t) : trace(std::move(t)) {}
  ~FakeBus() { trace->gone = true; }
  std::shared_ptr<BusTrace> trace;
  std::atomic<int> opens{0};
};

// Discovery whose device nodes never appear: every probe waits out the node wait (3 s), unless
// stopped, like the open of a drive whose node follows its arrival late.
class LateNodeDevices final : public PortDeviceAccess {
 public:
  LateNodeDevices(FakeBus& bus, std::vector<std::string> present)
      : bus_(bus), trace_(bus.trace), present_(std::move(present)) {}
  std::vector<std::string> ListStorageDevices() override { return present_; }
  bool ProbeOpen(const std::string& path, bool useLibusb) override {
    return ProbeOpenCancellable(path, useLibusb, {});
  }
  bool ProbeOpenCancellable(const std::string&, bool, std::stop_token stop) override {
    ++trace_->probing;
    ++trace_->probes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!stop.stop_requested() && !trace_->gone && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (trace_->gone)
      ++trace_->afterGone;  // the real discovery would open a node on a freed bus here
    else
      ++bus_.opens;
    --trace_->probing;
    return false;
  }

 private:
  FakeBus& bus_;
  std::shared_ptr<BusTrace> trace_;
  std::vector<std::string> present_;
};

TEST(PortShutdown, NoAttachTaskOutlivesAStopOrARestartBeforeIt) {
  FakeUi ui;
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back("/SYS/Late/" + std::to_string(i));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto trace = std::make_shared<BusTrace>();
    auto bus = std::make_unique<FakeBus>(trace);
    {
      auto devices = std::make_shared<LateNodeDevices>(*bus, paths);
      std::unique_ptr<CPortManager> pm;
      ui.Run([&] { pm = CPortManager::Create(ui.Window(), 0, {std::make_shared<FakeFactory>(), devices, nullptr}); });
      ASSERT_NE(pm, nullptr);
      // Every drive present at the start is being probed.
      ASSERT_TRUE(WaitUntil([&] { return trace->probing.load() == 8; }));
      if (round % 2) {
        // The retired engine's probes still wait while the new engine's start again.
        ui.Run([&] { ASSERT_EQ(pm->Restart(), 1); });
      }
      ui.Run([&] { pm.reset(); });
      // Gone with the manager: nothing of it still probes.
      EXPECT_EQ(trace->probing.load(), 0);
    }
    bus.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // room for a stray task to show
    EXPECT_EQ(trace->afterGone.load(), 0);
    EXPECT_EQ(trace->probing.load(), 0);
    EXPECT_GE(trace->probes.load(), 8);
  }
}

}  // namespace
}  // namespace kestrum
