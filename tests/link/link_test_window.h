// A message window on the test's thread that records the link's frames, and a pump that runs the
// sends the reader threads make to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/link.h"
#include "platform/msg.h"

namespace kestrum::testing {

struct LinkMessage {
  UINT message = 0;
  WPARAM wParam = 0;
  std::string text;            // WM_LINK_TEXT
  std::vector<uint8_t> bytes;  // WM_LINK_DATA
};

class LinkTestWindow {
 public:
  LinkTestWindow() {
    hwnd_ = CreateMessageWindow([this](HWND, UINT msg, WPARAM w, LPARAM l, const Payload& p) {
      LinkMessage m{msg, w, {}, {}};
      if (msg == WM_LINK_TEXT) {
        const auto* s = static_cast<const std::string*>(p.get());
        m.text = *s;
        // lParam points at the same text while the call runs.
        lParamMatches_ = lParamMatches_ && reinterpret_cast<const char*>(l) == s->c_str();
      } else if (msg == WM_LINK_DATA) {
        const auto* v = static_cast<const std::vector<uint8_t>*>(p.get());
        m.bytes = *v;
        lParamMatches_ = lParamMatches_ && reinterpret_cast<const uint8_t*>(l) == v->data() &&
                         w == v->size();
      }
      messages_.push_back(std::move(m));
      if (onMessage_) onMessage_(messages_.back());
      return 0;
    });
  }
  ~LinkTestWindow() { DestroyWindow(hwnd_); }

  HWND hwnd() const { return hwnd_; }
  const std::vector<LinkMessage>& messages() const { return messages_; }
  bool lParamMatches() const { return lParamMatches_; }
  void OnMessage(std::function<void(const LinkMessage&)> f) { onMessage_ = std::move(f); }

  // Runs queued sends and posts until pred holds or the time is up.
  bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      Msg m;
      while (PeekMessage(m)) DispatchMessage(m);
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      WaitMessage(10);
    }
  }
  // Pumps for a while and returns how many messages arrived meanwhile.
  std::size_t PumpFor(int ms) {
    std::size_t before = messages_.size();
    PumpUntil([] { return false; }, ms);
    return messages_.size() - before;
  }
  bool WaitForCount(std::size_t n, int timeoutMs = 3000) {
    return PumpUntil([&] { return messages_.size() >= n; }, timeoutMs);
  }

 private:
  HWND hwnd_ = nullptr;
  std::vector<LinkMessage> messages_;
  bool lParamMatches_ = true;
  std::function<void(const LinkMessage&)> onMessage_;
};

}  // namespace kestrum::testing
