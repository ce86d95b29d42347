/*
 * Keeps one process-wide sink under a mutex and passes each line to it, or to stderr while it is
 * empty.
 */
#include "link/link_log.h"

#include <cstdio>
#include <mutex>

namespace kestrum {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

LinkLogSink& Sink() {
  static LinkLogSink sink;
  return sink;
}

}  // namespace

void SetLinkLogSink(LinkLogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void LinkLog(const std::string& utf8Line) {
  // The sink is copied under the lock but called outside it, so a sink may itself log or replace
  // the sink without deadlock.
  LinkLogSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(utf8Line);
  } else {
    std::fprintf(stderr, "link: %s\n", utf8Line.c_str());
  }
}

}  // namespace kestrum
