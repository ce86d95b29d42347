// The Qt side of the window tests: one offscreen application per test binary, and a
// loop that runs the window's events until a condition holds.
#pragma once

#include <QApplication>
#include <QElapsedTimer>

namespace kestrum::testing {

inline void EnsureQtApplication(const char* name) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(name), nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
}

// limitMs is a bound for a loaded machine, not a timing.
template <typename Pred>
bool PumpUntil(Pred pred, int limitMs = 120000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > limitMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace kestrum::testing
