// Row reports through the message layer (one user-interface thread, 1 to 48 workers sending
// synchronously) and a whole refresh of a drive on the simulated bus.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/app_env.h"
#include "platform/msg.h"
#include "settings/settings.h"
#include "sim/bus.h"
#include "sim/controller/emulated_controller.h"
#include "worker/i2c_object.h"

namespace kestrum {
namespace {

// The user-interface thread: a window that takes every report and does nothing with it.
struct Ui {
  Ui() {
    Event ready(true, false);
    // The window is created, served and destroyed on this one thread. The constructor waits for
    // ready, so window is set before anyone can use it, and the local event outlives the thread's
    // use of it.
    thread = std::thread([&] {
      window = CreateMessageWindow([](HWND, UINT m, WPARAM, LPARAM, const Payload&) {
        if (m == WM_USER + 1) PostQuitMessage(0);
        return LRESULT{0};
      });
      ready.Set();
      Msg msg;
      while (GetMessage(msg)) DispatchMessage(msg);
      DestroyWindow(window);
      DestroyThreadQueue();
    });
    ready.Wait();
  }
  ~Ui() {
    // The stop message is handled on the window's own thread, where PostQuitMessage ends the loop.
    // Joining without it would wait forever.
    PostMessage(window, WM_USER + 1);
    thread.join();
  }
  std::thread thread;
  HWND window = nullptr;
};

Ui& SharedUi() {
  static Ui ui;
  return ui;
}

void BM_PostRow(benchmark::State& state) {
  // Shared by all benchmark threads and filled by thread 0 alone. A thread count above 64 would
  // need a larger array.
  static std::unique_ptr<CI2CObject> workers[64];
  if (state.thread_index() == 0)
    for (int i = 0; i < state.threads(); ++i)
      workers[i] = std::make_unique<CI2CObject>("/none", SharedUi().window, false, nullptr);
  CI2CObject* w = nullptr;
  for (auto _ : state) {
    // Looked up inside the loop on purpose: the threads meet at the loop's start, so only from
    // here on is it certain that thread 0 has filled the array.
    if (!w) w = workers[state.thread_index()].get();
    benchmark::DoNotOptimize(w->PostRow("Used: 1 MB / 64 MB", "Processing", 0, -1));
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time, because a worker blocked in a synchronous send uses no processor time and would look
// too cheap.
BENCHMARK(BM_PostRow)->Threads(1)->Threads(8)->Threads(48)->UseRealTime();

void BM_Refresh(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() / "kestrum-worker-bench/").string();
  // The folder's name is fixed, so what an interrupted run left there is cleared first.
  std::filesystem::remove_all(dir);
  for (const char* code : {"code/8563/code.bin", "code/8463/code.bin"}) {
    std::filesystem::create_directories(std::filesystem::path(dir + code).parent_path());
    std::ofstream(dir + code, std::ios::binary) << std::string(6000, 'c');
  }
  SetAppFolder(dir);
  WorkerSettings::Instance().Set(MakeFreshRecord());
  {
    // The bus keeps its files under dir and the environment points into the bus. It is declared
    // first in this block to outlive the worker, and the block ends before dir is removed.
    sim::SimBus bus(dir + "bus/");
    const sim::HubId root = bus.AddController(0x1e2d, 2);
    sim::DriveDescription d;
    d.model = sim::ControllerModel::Wisp;
    const sim::DriveId id = bus.Plug(root, 1, sim::DriveSpecFor(d));
    auto controller = sim::AttachController(*bus.Target(id), d);
    auto env = std::make_shared<I2CWorkerEnv>();
    env->roots = bus.Roots();
    env->nodeOpener = &bus.Opener();
    env->stationFolder = dir;
    env->readyRetryDelayMs = 0;
    // A volume that is always there: the refresh's own vendor traffic is what is measured.
    struct Fixed : OwnVolume {
      int GetDiskFreeSpace(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* e) override {
        *a = 8, *b = 512, *c = 1000, *e = 16384;
        return 1;
      }
      int GetVolumeInformation(std::string* l, std::string* n) override {
        *l = "K", *n = "FAT32";
        return 1;
      }
    };
    env->openVolume = [](const SectorIo&) { return std::make_unique<Fixed>(); };
    CI2CObject w(bus.Keys(id).at(0), SharedUi().window, false, env);
    if (w.Open() != 1) state.SkipWithError("open failed");
    // Drops the commands that opening caused, so the counter holds refresh traffic alone: 500
    // traced commands over 100 refreshes give 5.
    controller->ClearTrace();
    for (auto _ : state) w.Refresh();
    state.counters["commands"] = benchmark::Counter(
        static_cast<double>(controller->Trace().size()) / static_cast<double>(state.iterations()));
  }
  SetAppFolder("");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrum
BENCHMARK_MAIN();
