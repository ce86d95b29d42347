// 48 workers report to the main window as fast as they can for a few seconds. Prints records per
// second, the senders' round trip (median, 99th percentile) and the event loop's lag, measured by
// a queued call every 10 ms (what a click waits for). Goal: lag under 50 ms throughout.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "platform/app_env.h"
#include "platform/text.h"

using namespace kestrum;
using Clock = std::chrono::steady_clock;

// An interrupt ends the run the ordinary way, so that the station folder is still removed.
static volatile std::sig_atomic_t g_interrupted = 0;
static void Interrupted(int) { g_interrupted = 1; }

static double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kestrum-bench-XXXXXX";
  char* dir = pattern.data();
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // Declared before the window, so that it goes after the window is gone.
  struct RemovedAtExit {
    const char* path;
    ~RemovedAtExit() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removed{dir};
  std::signal(SIGINT, Interrupted);
  std::signal(SIGTERM, Interrupted);
  std::signal(SIGHUP, Interrupted);
  SetAppFolder(dir);
  QApplication app(argc, argv);
  StationOptions options;
  MainWindow window(options);
  window.resize(1600, 1000);
  window.show();
  window.SelectDeviceCount(2);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> rtts, lags;
  std::atomic<long> records{0};
  HWND hwnd = window.Hwnd();
  std::vector<std::thread> senders;
  for (int port = 0; port < 48; ++port) {
    senders.emplace_back([&, port] {
      std::vector<double> mine;
      PortStatusRecord r{};
      r.textColor = -1;
      r.backColor = -1;
      for (auto& c : r.cellColors) c = -1;
      for (auto& c : r.cellColors2) c = -1;
      for (int i = 0; !stop; ++i) {
        WriteFixedTextUtf8(r.statusText, 1040, std::to_string(i % 100) + "%");
        auto t0 = Clock::now();
        PostPortStatus(hwnd, port, r);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++records;
      }
      std::lock_guard<std::mutex> lock(mu);
      rtts.insert(rtts.end(), mine.begin(), mine.end());
    });
  }
  std::thread prober([&] {
    while (!stop) {
      auto sent = Clock::now();
      QMetaObject::invokeMethod(&window, [&, sent] {
        std::lock_guard<std::mutex> lock(mu);
        lags.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }, Qt::QueuedConnection);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < seconds * 1000 && !g_interrupted) app.processEvents(QEventLoop::AllEvents, 10);
  stop = true;
  // Let the last sends finish while the loop still runs.
  for (int i = 0; i < 50; ++i) app.processEvents(QEventLoop::AllEvents, 10);
  for (auto& t : senders) t.join();
  prober.join();
  app.processEvents();
  double elapsed = static_cast<double>(timer.elapsed()) / 1000.0;
  std::printf("48 senders, %.1f s\n", elapsed);
  std::printf("records/s          %10.0f\n", static_cast<double>(records.load()) / elapsed);
  std::printf("round trip p50     %10.1f us\n", Percentile(rtts, 0.5));
  std::printf("round trip p99     %10.1f us\n", Percentile(rtts, 0.99));
  std::printf("loop lag p50       %10.2f ms\n", Percentile(lags, 0.5));
  std::printf("loop lag p99       %10.2f ms\n", Percentile(lags, 0.99));
  std::printf("loop lag max       %10.2f ms   (goal < 50 ms)\n", Percentile(lags, 1.0));
  window.Shutdown();
  return 0;
}
