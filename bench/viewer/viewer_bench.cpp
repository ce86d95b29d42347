// The log window on a 10 MB log and the compare window on a sector, with the event loop's lag
// while each loads: a 5 ms timer's late arrivals, what a click waits for meanwhile. Goal: p99 lag
// under 50 ms. The log window's sliced load is set beside putting the whole text in at once (the
// plain text edit the window replaced), interleaved over the rounds. The compare window's re-read
// runs on a thread as the station's does on its pool: the copy-machine pattern of a far sector
// (its expected data steps through every sector before it) and a sector's copy.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "app/dialogs/log_dialog.h"
#include "platform/app_env.h"

using namespace kestrum;

namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank: with few samples the 99th percentile is the worst one.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Runs start(), then the event loop until done() holds, with a 5 ms probe timer; the lags (ms)
// and the whole time (ms).
struct Measure {
  std::vector<double> lags;
  double totalMs = 0;
};
Measure Run(const std::function<void()>& start, const std::function<bool()>& done) {
  Measure m;
  QElapsedTimer clock;
  QElapsedTimer since;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    m.lags.push_back(std::max(0.0, static_cast<double>(since.nsecsElapsed()) / 1e6 - 5.0));
    since.restart();
  });
  clock.start();
  since.start();
  probe.start();
  // The start itself runs from the loop, as a click's handler would.
  QTimer::singleShot(0, [&] { start(); });
  while (!done() || m.lags.empty()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  // The probe's last gap covers the end of the work.
  QApplication::processEvents(QEventLoop::AllEvents, 10);
  probe.stop();
  m.lags.push_back(std::max(0.0, static_cast<double>(since.nsecsElapsed()) / 1e6 - 5.0));
  m.totalMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  return m;
}

QString TenMegabyteLog() {
  QString text;
  text.reserve(10 * 1000 * 1000 + 1000);
  int line = 0;
  while (text.size() < 10 * 1000 * 1000) {
    if (line % 2000 == 1999) {
      text += QString("Verify data at %1.h2w offset at %2MB, at %3 sector fail!{{Detail}} 0100002A\r\n")
                  .arg(line / 20000 + 1)
                  .arg(line % 1024)
                  .arg(line % 2048);
    } else {
      text += QString("Write %1 MB, Speed 21.40 MB/s, file %2 of the test, all well so far\r\n").arg(line).arg(line / 1024);
    }
    ++line;
  }
  return text;
}

void Print(const char* what, const std::vector<Measure>& runs) {
  std::vector<double> totals, p99s, maxes;
  for (const Measure& m : runs) {
    totals.push_back(m.totalMs);
    p99s.push_back(Percentile(m.lags, 0.99));
    maxes.push_back(Percentile(m.lags, 1.0));
  }
  std::printf("%-34s load ms median %8.1f (min %8.1f, max %8.1f) | lag p99 median %6.1f (max %6.1f) | worst lag %6.1f\n",
              what, Percentile(totals, 0.5), Percentile(totals, 0), Percentile(totals, 1), Percentile(p99s, 0.5),
              Percentile(p99s, 1), Percentile(maxes, 1));
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  QApplication app(argc, argv);
  SetThreadUiLanguage(kLangEnglish);
  const QString log = TenMegabyteLog();
  std::printf("log: %lld characters, rounds %d\n", static_cast<long long>(log.size()), rounds);

  std::vector<Measure> sliced, whole, compareH2, compareMachine;
  for (int round = 0; round < rounds; ++round) {
    {
      CLogDialog window(LogDialogOptions{});
      window.resize(900, 600);
      window.show();
      bool loaded = false;
      QObject::connect(&window, &CLogDialog::loaded, [&] { loaded = true; });
      sliced.push_back(Run([&] { window.SetLogText(log, false, 0, 0); }, [&] { return loaded; }));
    }
    {
      QPlainTextEdit edit;
      edit.setReadOnly(true);
      edit.setLineWrapMode(QPlainTextEdit::NoWrap);
      edit.resize(900, 600);
      edit.show();
      bool loaded = false;
      whole.push_back(Run(
          [&] {
            QString plain = log;
            plain.replace("\r\n", "\n");
            edit.setPlainText(plain);
            loaded = true;
          },
          [&] { return loaded; }));
    }
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<std::thread> threads;
      CH2DataDialog* shown = nullptr;
      LogDialogOptions o;
      o.reader = [&threads](const DetailRequest& r, bool, std::function<void(DetailReadResult)> done) {
        threads.emplace_back([r, done] {
          DetailReadResult result;
          result.status = ReadStatus::kOk;
          result.expected = ExpectedSector(r);
          result.data = result.expected;
          result.data[0] ^= 1;
          QMetaObject::invokeMethod(qApp, [done, result] { done(result); }, Qt::QueuedConnection);
        });
      };
      o.showCompare = [&shown](QWidget* parent, const SectorBytes& w, const SectorBytes& r) {
        shown = new CH2DataDialog(w, r, nullptr, parent);
        shown->show();
      };
      CLogDialog window(o);
      window.show();
      // A 64 GB drive's last sectors for the copy machine; an H2 sector of the 60th file.
      window.SetLogText(kind == 0 ? "Verify data at 60.h2w offset at 100MB, at 2000 sector fail!{{Detail}} 0100002A\r\n"
                                  : "Error: Start Sector = 125000000, Len = 128 Sectors, InitData = 1000 {{Detail}} 0100002A\r\n",
                        false, 0x1000, 0x3FFFF);
      window.FinishLoading();
      const std::size_t link = window.Links().at(0);
      (kind == 0 ? compareH2 : compareMachine)
          .push_back(Run([&] { window.ClickAt(link); }, [&] { return shown != nullptr && shown->isVisible(); }));
      for (std::thread& t : threads) t.join();
      delete shown;
    }
  }
  Print("log window, 10 MB, sliced", sliced);
  Print("plain edit, 10 MB, all at once", whole);
  Print("compare window, H2 sector", compareH2);
  Print("compare window, machine sector", compareMachine);
  return 0;
}
