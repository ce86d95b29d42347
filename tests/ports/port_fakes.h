// Test kit for the port side: fake workers made through a fake factory, a fake device seam and
// slot rules, and a user-interface thread with a main window that records what it is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/transport.h"
#include "ports/port_device.h"
#include "ports/worker_registry.h"
#include "worker/port_status.h"
#include "platform/msg.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "worker/en_object.h"

namespace kestrum::testing {

// Waits for a condition that other threads make true; false after the limit (a test failure).
template <typename Pred>
bool WaitUntil(Pred pred, int limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate that blocks callers until opened.
class Gate {
 public:
  explicit Gate(bool open = false) : open_(open) {}
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until open or until stop() returns true (polled).
  template <typename Stop>
  bool Wait(Stop stop) {
    std::unique_lock lock(mu_);
    while (!open_) {
      if (stop()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }
  void Wait() {
    Wait([] { return false; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
};

struct FakeConfig {
  int openResult = 1;
  std::string driverKey;                 // what GetUsbProperty reports
  std::shared_ptr<Gate> openGate;        // Open blocks until opened
  std::shared_ptr<Gate> runGate;         // Run blocks until opened (or stopped)
  std::shared_ptr<Gate> refreshGate;     // Refresh blocks until opened (or stopped)
  bool honourStop = true;                // a blocked Run/Refresh ends on a stop request
  uint32_t capacityMb = 0;
  std::string log;
  bool reportOnRefresh = false;          // Refresh sends a row to the main window and waits
  // Run sends one command to a device that does not answer until the command is cancelled (as a
  // pulled drive's retries go on): only a cancel of the command in progress ends that Run.
  bool runOnDevice = false;
  // When given, that device answers the command (done) once the gate opens.
  std::shared_ptr<Gate> deviceGate;
  bool refreshClearsStop = false;        // Refresh ends with SetStop(0), as the station's does
};

struct FakeStats {
  std::atomic<int> created{0};
  std::atomic<int> alive{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> runs{0};
  std::atomic<int> runsEnded{0};
  std::atomic<int> refreshes{0};
  std::atomic<int> images{0};
  std::atomic<int> usbInfos{0};
  std::atomic<int> loads{0};
  std::atomic<int> concurrentOps{0};   // operations running at this moment over all workers
  std::atomic<int> overlapSeen{0};     // an operation started on a worker already busy
  std::atomic<int> opOnDestroyed{0};   // an operation ran on a destroyed worker
  std::atomic<int> createdLibusb{0};
  std::atomic<int> stopRequests{0};      // SetStop(1) calls
  std::atomic<int> deviceCommands{0};    // commands that reached the device (runOnDevice)
  std::atomic<int> cancelledCommands{0};  // of them, the ones that ended cancelled
  std::atomic<int> answeredCommands{0};   // of them, the ones the device answered
  std::mutex mu;
  std::vector<uint8_t> lastImage;
  std::vector<std::string> destroyedPaths;
  std::vector<std::string> ops;  // "refresh", "run", "image" as each began, over all workers

  void Began(const char* op) {
    std::lock_guard lock(mu);
    ops.emplace_back(op);
  }
  std::vector<std::string> Ops() {
    std::lock_guard lock(mu);
    return ops;
  }
};

// A device that keeps a command until its transport is cancelled (bounded: a test that never
// cancels fails rather than hangs), then reports it gone.
class SilentDevice final : public device::Transport {
 public:
  SilentDevice(FakeStats& stats, std::shared_ptr<Gate> answer) : stats_(stats), answer_(std::move(answer)) {}
  device::CommandResult Execute(const device::Command&) override {
    ++stats_.deviceCommands;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    device::CommandResult r;
    while (!Cancelled() && std::chrono::steady_clock::now() < end) {
      if (answer_ && answer_->Wait([] { return true; })) {
        ++stats_.answeredCommands;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.error = device::TransportError::NotConnected;
    return r;
  }
  device::TransportKind Kind() const override { return device::TransportKind::PassThrough; }
  uint32_t MaxTransferBytes() const override { return 65536; }
  std::string Name() const override { return "silent"; }

 private:
  FakeStats& stats_;
  std::shared_ptr<Gate> answer_;
};

class FakeWorker final : public CEnObject {
 public:
  FakeWorker(std::string path, FakeConfig config, std::shared_ptr<FakeStats> stats,
             HWND window = nullptr)
      : path_(std::move(path)), config_(std::move(config)), stats_(std::move(stats)),
        window_(window) {
    ++stats_->created;
    ++stats_->alive;
  }
  ~FakeWorker() override {
    dead_ = true;
    --stats_->alive;
    ++stats_->destroyed;
    std::lock_guard lock(stats_->mu);
    stats_->destroyedPaths.push_back(path_);
  }

  int32_t GetIndex() override { return index_; }
  void SetIndex(int32_t index) override { index_ = index; }
  std::string GetDevicePath() override { return path_; }
  int32_t CheckReady() override { return 1; }
  int32_t Refresh() override {
    Op op(*this);
    ++stats_->refreshes;
    stats_->Began("refresh");
    if (config_.reportOnRefresh) {
      PortStatusRecord row = MakePortStatusRecord("refreshed");
      PostPortStatus(window_, index_, row);
    }
    if (config_.refreshGate) config_.refreshGate->Wait([&] { return StopSeen(); });
    if (config_.refreshClearsStop) stop_ = 0;
    return 0;
  }
  int32_t Run() override {
    Op op(*this);
    ++stats_->runs;
    stats_->Began("run");
    if (config_.runGate) config_.runGate->Wait([&] { return StopSeen(); });
    if (config_.runOnDevice) {
      SilentDevice device(*stats_, config_.deviceGate);
      const auto r = device::SendScsiCommand(device, device::MakeCommand(device::Cdb{0x00}, {}, device::DataDirection::None));
      if (r.error == device::TransportError::Cancelled) ++stats_->cancelledCommands;
    }
    ++stats_->runsEnded;
    return StopSeen() ? -1 : 0;
  }
  int32_t CreateImage(const CreateImageRequest* request) override {
    Op op(*this);
    stats_->Began("image");
    const auto* bytes = reinterpret_cast<const uint8_t*>(request);
    {
      std::lock_guard lock(stats_->mu);
      stats_->lastImage.assign(bytes, bytes + 540);
    }
    ++stats_->images;  // counted once the block is there to read
    return 0;
  }
  void SetStop(int32_t value) override {
    if (value) ++stats_->stopRequests;
    stop_ = value;
  }
  void SetWorking(int32_t level) override { working_ = level; }
  int32_t GetWorking() override { return working_; }
  int32_t GetStop() override { return stop_; }
  int32_t Open() override {
    if (config_.openGate) config_.openGate->Wait();
    return config_.openResult;
  }
  int32_t DoExtra(uint32_t) override { return 0; }
  uint8_t FindDriveLetter() override { return 0; }
  int32_t SetDriveLetter(uint8_t) override { return 0; }
  int32_t LoadSettings() override {
    ++stats_->loads;
    return 0;
  }
  int32_t GetLogText(char16_t* buffer, int32_t capacity) override {
    const std::u16string text = Utf8ToUtf16(config_.log);
    const int32_t n = static_cast<int32_t>(text.size()) + 1;
    if (buffer && capacity >= n) std::copy(text.c_str(), text.c_str() + n, buffer);
    return n;
  }
  int32_t GetUsbProperty(char16_t* buffer, int32_t capacityBytes) override {
    WriteFixedTextUtf8(buffer, static_cast<size_t>(capacityBytes) / 2, config_.driverKey);
    return 0;
  }
  int32_t RunItems() override { return 0; }
  int32_t GetErrorCode() override { return 0; }

  const FakeConfig& Config() const { return config_; }

 private:
  struct Op {
    explicit Op(FakeWorker& w) : w_(w) {
      if (w_.dead_) ++w_.stats_->opOnDestroyed;
      if (w_.busy_.exchange(true)) ++w_.stats_->overlapSeen;
      ++w_.stats_->concurrentOps;
    }
    ~Op() {
      --w_.stats_->concurrentOps;
      w_.busy_ = false;
    }
    FakeWorker& w_;
  };
  bool StopSeen() const { return config_.honourStop && stop_ != 0; }

  const std::string path_;
  const FakeConfig config_;
  std::shared_ptr<FakeStats> stats_;
  const HWND window_;
  std::atomic<int32_t> index_{-1};
  std::atomic<int32_t> stop_{0};
  std::atomic<int32_t> working_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> dead_{false};
};

class FakeFactory final : public WorkerFactory {
 public:
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();

  void Configure(const std::string& path, FakeConfig config) {
    std::lock_guard lock(mu_);
    configs_[path] = std::move(config);
  }
  std::unique_ptr<CEnObject> Create(HWND window, const std::string& devicePath,
                                    bool useLibusb) override {
    FakeConfig config;
    {
      std::lock_guard lock(mu_);
      auto it = configs_.find(devicePath);
      if (it != configs_.end()) config = it->second;
    }
    if (useLibusb) ++stats->createdLibusb;
    return std::make_unique<FakeWorker>(devicePath, config, stats, window);
  }
  void SendUsbInfo(CEnObject&) override { ++stats->usbInfos; }
  uint32_t GetTotalCapacityMb(CEnObject& worker) override {
    return static_cast<FakeWorker&>(worker).Config().capacityMb;
  }

 private:
  std::mutex mu_;
  std::map<std::string, FakeConfig> configs_;
};

class FakeDevices final : public PortDeviceAccess {
 public:
  void SetPresent(std::vector<std::string> paths) {
    std::lock_guard lock(mu_);
    present_ = std::move(paths);
  }
  void FailProbe(const std::string& path) {
    std::lock_guard lock(mu_);
    failing_.insert(path);
  }
  std::vector<std::string> ListStorageDevices() override {
    std::lock_guard lock(mu_);
    return present_;
  }
  bool ProbeOpen(const std::string& path, bool) override {
    std::lock_guard lock(mu_);
    return !failing_.count(path);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> present_;
  std::set<std::string> failing_;
};

// A station's services made of the test's fake factory and devices, shared with the test, so it
// configures drives and counts what the workers did.
inline std::function<std::unique_ptr<WorkerServices>()> FakeServices(std::shared_ptr<FakeFactory> factory,
                                                                     std::shared_ptr<FakeDevices> devices) {
  return [factory = std::move(factory), devices = std::move(devices)] {
    auto s = std::make_unique<WorkerServices>();
    s->factory = factory;
    s->devices = devices;
    return s;
  };
}

class FakeRules final : public PortSlotRules {
 public:
  void Set(const std::string& key, int slot) {
    std::lock_guard lock(mu_);
    slots_[key] = slot;
  }
  // The reason the rules give with the key's slot.
  void SetReason(const std::string& key, const std::string& reason) {
    std::lock_guard lock(mu_);
    reasons_[key] = reason;
  }
  int PreferredSlot(const std::string& key, int, bool) override {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    return it == slots_.end() ? -1 : it->second;
  }
  SlotChoice ChooseSlot(const std::string& key, int slotCount, bool useLibusb) override {
    SlotChoice choice{PreferredSlot(key, slotCount, useLibusb), {}};
    std::lock_guard lock(mu_);
    if (auto it = reasons_.find(key); it != reasons_.end()) choice.reason = it->second;
    return choice;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> slots_;
  std::map<std::string, std::string> reasons_;
};

// One message the main window received.
struct Seen {
  UINT message = 0;
  int port = 0;
  LPARAM lParam = 0;
  std::string command;
  std::string status;
  int number1 = 0;
  std::string text;  // WM_PM_LOG and WM_SHOW_LOG
};

constexpr UINT kRunOnUi = WM_USER + 900;

// The user-interface thread: owns the main window, records what reaches it and runs closures.
class FakeUi {
 public:
  FakeUi() {
    Event ready(true, false);
    thread_ = std::thread([this, &ready] {
      window_ = CreateMessageWindow(
          [this](HWND, UINT m, WPARAM w, LPARAM l, const Payload& p) { return Proc(m, w, l, p); });
      ready.Set();
      Msg msg;
      while (GetMessage(msg)) DispatchMessage(msg);
      DestroyWindow(window_);
      DestroyThreadQueue();
    });
    ready.Wait();
  }
  ~FakeUi() {
    Run([] { PostQuitMessage(0); });
    thread_.join();
  }

  HWND Window() const { return window_; }
  // Called on the user-interface thread for every record that reaches the window.
  void OnStatus(std::function<void(const Seen&)> hook) {
    std::lock_guard lock(mu_);
    onStatus_ = std::move(hook);
  }

  // Runs fn on the user-interface thread and waits for it.
  void Run(std::function<void()> fn) {
    SendMessage(window_, kRunOnUi, 0, 0, std::make_shared<std::function<void()>>(std::move(fn)));
  }

  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Count(UINT message, const std::string& command = {}, int port = -100) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Seen& s : seen_)
      if (s.message == message && (command.empty() || s.command == command) &&
          (port == -100 || s.port == port))
        ++n;
    return n;
  }
  bool WaitCount(UINT message, const std::string& command, int atLeast, int port = -100) {
    return WaitUntil([&] { return Count(message, command, port) >= atLeast; });
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    std::vector<std::string> logs;
    for (const Seen& s : seen_)
      if (s.message == WM_PM_LOG) logs.push_back(s.text);
    return logs;
  }

 private:
  LRESULT Proc(UINT m, WPARAM w, LPARAM l, const Payload& p) {
    if (m == kRunOnUi) {
      (*static_cast<std::function<void()>*>(p.get()))();
      return 0;
    }
    Seen s;
    s.message = m;
    s.port = static_cast<int>(static_cast<intptr_t>(w));
    s.lParam = l;
    if (m == WM_PORT_STATUS && p) {
      const auto* r = static_cast<const PortStatusRecord*>(p.get());
      s.command = ReadFixedTextUtf8(r->command, 260);
      s.status = ReadFixedTextUtf8(r->statusText, 1040);
      s.number1 = r->number1;
    } else if (m == WM_PM_LOG && p) {
      s.text = *static_cast<const std::string*>(p.get());
    } else if (m == WM_SHOW_LOG && p) {
      s.text = Utf16ToUtf8(*static_cast<const std::u16string*>(p.get()));
    }
    std::function<void(const Seen&)> hook;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      if (m == WM_PORT_STATUS) hook = onStatus_;
    }
    if (hook) hook(s);
    return 0;
  }

  std::thread thread_;
  HWND window_ = nullptr;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(const Seen&)> onStatus_;
};

}  // namespace kestrum::testing
