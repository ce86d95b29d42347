/*
 * Keeps numbered handlers and calls them one after another on the publishing thread, under one
 * recursive mutex, so that a handler may itself subscribe, unsubscribe or publish.
 */
#include "device/events.h"

#include <algorithm>

namespace kestrum::device {

uint64_t DeviceEventHub::Subscribe(Handler handler) {
  std::lock_guard guard(dispatch_);
  handlers_.emplace_back(next_, std::move(handler));
  return next_++;
}

void DeviceEventHub::Unsubscribe(uint64_t id) {
  std::lock_guard guard(dispatch_);
  std::erase_if(handlers_, [id](const auto& h) { return h.first == id; });
}

void DeviceEventHub::Publish(const DeviceEvent& event) {
  std::lock_guard guard(dispatch_);
  // By id, so a handler that unsubscribes itself or another one is safe.
  std::vector<uint64_t> ids;
  for (const auto& h : handlers_) ids.push_back(h.first);
  for (uint64_t id : ids) {
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [id](const auto& h) { return h.first == id; });
    if (it == handlers_.end()) continue;
    // The call runs on a copy, because the handler may erase its own entry or grow the vector
    // while it runs.
    Handler copy = it->second;
    copy(event);
  }
}

}  // namespace kestrum::device
