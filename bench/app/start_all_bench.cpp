// Start All on 48 simulated drives with the latency model, pressed in the window: the event
// loop's lag while the workers run (a queued call every 10 ms, what a click waits for; goal p99
// under 50 ms) and the time from the press until every row shows its result. Rounds as given
// (default 3); medians and spread over the rounds.
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/main_window.h"
#include "app/sim_station.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/text.h"
#include "settings/settings.h"

using namespace kestrum;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the vector by value, so sorting leaves the caller's order alone. The rank is rounded to
// the nearest index: with 4 values, p 0.5 gives 1.5 + 0.5 = 2, the upper of the two middle ones.
// An empty vector gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Each used slot of testOrder holds the enable flag ORed with an item id, in the order the items
// are listed; the later slots stay as MakeFreshRecord left them.
SettingsRecord Run() {
  SettingsRecord r = MakeFreshRecord();
  const uint16_t items[] = {kItemVidPid, kItemScsiStrings, kItemUsbStrings, kItemBcd, kItemH2Test};
  int i = 0;
  for (uint16_t id : items) r.testOrder[i++] = kTestOrderEnabled | id;
  r.newVid = 0x1234;
  r.newPid = 0xABCD;
  SetFieldTextUtf8(r.scsiVendor, "ACME");
  SetFieldTextUtf8(r.scsiProduct, "Stick");
  SetFieldTextUtf8(r.usbVendor, "Acme Corp");
  SetFieldTextUtf8(r.usbProduct, "Acme Stick");
  // Five bytes: the four characters and their terminator.
  std::memcpy(r.bcdText, "2.10", 5);
  r.h2CapacityMb = 32;
  return r;
}

// A row counts as ended once cell 16 starts with "Pass" or "Fail". rfind with position 0 can match
// only at the start, so it is a prefix test that does not search the rest of the text.
int Results(const MainWindow& w) {
  int n = 0;
  for (int r = 0; r < 48; ++r) {
    const std::string& s = w.Rows().Row(r).cells[16];
    n += s.rfind("Pass", 0) == 0 || s.rfind("Fail", 0) == 0 ? 1 : 0;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Line buffering brings out each round's line as soon as it is printed, even into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Has to come before QApplication is built, which picks its platform then. A value already set
  // in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kestrum-bench-start-XXXXXX";
  const std::string folder = mkdtemp(pattern.data());
  // The code files and the simulator's folder below take their paths from GetAppFolder(), so this
  // comes first.
  SetAppFolder(folder);
  for (const char* family : {"8463", "8563"}) {
    MakeDirs(GetAppFolder() + "code/" + family);
    AtomicWriteFile(GetAppFolder() + "code/" + family + "/code.bin", std::string(2048, '\x5A'), 0644);
  }
  SettingsRecord settings = Run();
  std::string error;
  if (SaveSettings(settings, SerialMerge::kOperatorEdit, &error) != 0) {
    std::fprintf(stderr, "settings: %s\n", error.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  {
    // This block ends the window first and the station after it, both before the folder they work
    // in is removed below.
    SimStation station(GetAppFolder() + "sim", 48);
    station.SetDriveSizeMb(128);
    station.SetMediaModel(300, 40);  // 0.3 ms a command, 40 MiB/s a drive
    StationOptions options;
    options.languageOverride = kLangEnglish;
    UseSimulatedBus(options, station.Bus());
    MainWindow w(std::move(options));
    w.resize(1600, 1000);
    w.show();
    w.SelectDeviceCount(2);
    QElapsedTimer plug;
    plug.start();
    station.PlugAll();
    std::printf("48 drives plugged and formatted in %lld ms\n", static_cast<long long>(plug.elapsed()));
    QElapsedTimer attach;
    attach.start();
    // A row is filled when it is present and cell 12 has text; presence is tested first.
    auto filled = [&] {
      int n = 0;
      for (int r = 0; r < 48; ++r) n += w.Rows().Present(r) && !w.Rows().Row(r).cells[12].empty() ? 1 : 0;
      return n;
    };
    qint64 shown = 0;
    // Waiting here means running the event loop in short slices, because the window lives on this
    // thread and a plain sleep would stall it. The wait gives up after 180 s, and progress is
    // printed about every 10 s.
    while (filled() < 48 && attach.elapsed() < 180000) {
      app.processEvents(QEventLoop::AllEvents, 5);
      if (attach.elapsed() - shown > 10000) {
        shown = attach.elapsed();
        std::fprintf(stderr, "%d of 48 rows identified after %lld s\n", filled(), static_cast<long long>(shown / 1000));
      }
    }
    if (filled() < 48) {
      std::fprintf(stderr, "only %d of 48 rows filled\n", filled());
      return 1;
    }
    std::printf("48 drives attached and identified in %lld ms\n", static_cast<long long>(attach.elapsed()));
    std::printf("%-6s %12s %12s %12s %12s %14s\n", "round", "lag p50 ms", "lag p99 ms", "lag max ms",
                "probes", "all rows ms");
    std::vector<double> p99s, totals;
    for (int round = 1; round <= rounds; ++round) {
      std::mutex mu;
      std::vector<double> lags;
      std::atomic<bool> stop{false};
      std::thread prober([&] {
        while (!stop) {
          const auto sent = Clock::now();
          // The time is taken before the call is queued and compared when the window's thread runs
          // it, so the lag includes waiting behind earlier events. sent is copied because each
          // pass has its own; mu and lags belong to the round.
          QMetaObject::invokeMethod(&w, [&, sent] {
            std::lock_guard<std::mutex> lock(mu);
            lags.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          }, Qt::QueuedConnection);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      // Each round starts from rows without a result.
      for (int r = 0; r < 48; ++r) w.CommandPort(r, 2);
      // Keeps events running for half a second, so that the commands just given can show their
      // effect before the clock starts.
      QTest::qWait(500);
      QElapsedTimer t;
      t.start();
      QTest::mouseClick(w.findChild<QPushButton*>("start"), Qt::LeftButton);
      // Wait for the old results to leave, then for every row's new one.
      while (Results(w) > 0 && t.elapsed() < 5000) app.processEvents(QEventLoop::AllEvents, 5);
      qint64 said = 0;
      // After 300 s the round is printed and counted all the same, marked as not every row ended;
      // its total is then about 300000 ms.
      while (Results(w) < 48 && t.elapsed() < 300000) {
        app.processEvents(QEventLoop::AllEvents, 5);
        if (t.elapsed() - said > 10000) {
          said = t.elapsed();
          std::fprintf(stderr, "  %d of 48 rows ended after %lld s (row 0: %s | %s)\n", Results(w),
                       static_cast<long long>(said / 1000), w.Rows().Row(0).cells[15].c_str(),
                       w.Rows().Row(0).cells[16].c_str());
        }
      }
      const double total = static_cast<double>(t.elapsed());
      stop = true;
      for (int i = 0; i < 10; ++i) app.processEvents(QEventLoop::AllEvents, 10);
      prober.join();
      std::lock_guard<std::mutex> lock(mu);
      std::printf("%-6d %12.2f %12.2f %12.2f %12zu %14.0f%s\n", round, Percentile(lags, 0.5),
                  Percentile(lags, 0.99), Percentile(lags, 1.0), lags.size(), total,
                  Results(w) < 48 ? "  (not every row ended)" : "");
      p99s.push_back(Percentile(lags, 0.99));
      totals.push_back(total);
    }
    // Percentile over the rounds with p 0.5, 0 and 1 gives median, minimum and maximum. With the
    // default 3 rounds the median is index 1 after sorting.
    std::printf("median over %d rounds: lag p99 %.2f ms (min %.2f, max %.2f; goal < 50 ms), all rows %.0f ms (min %.0f, max %.0f)\n",
                rounds, Percentile(p99s, 0.5), Percentile(p99s, 0), Percentile(p99s, 1), Percentile(totals, 0.5),
                Percentile(totals, 0), Percentile(totals, 1));
    w.Shutdown();
  }
  SetAppFolder("");
  std::filesystem::remove_all(folder);
  return 0;
}
