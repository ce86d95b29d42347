// Opening a machine link off the window's thread: a connect may take seconds, and the window must
// go on meanwhile. The opened link's reader sends its frames to the same window.
//
// Threads: BeginOpen is called on the window's thread; each opening runs on a thread of its own
// and posts WM_LINK_OPENED (wParam the request's generation, payload a LinkOpenResult) to the
// window. A result the window never takes is closed with its message.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/machine_protocol.h"
#include "platform/msg.h"

namespace kestrum {

constexpr UINT WM_LINK_OPENED = WM_USER + 703;

struct LinkOpenResult {
  uint64_t generation = 0;
  std::unique_ptr<CMachineLink> link;  // null when the opening failed
  LinkReason why;
};

// A LinkChannel over an open CMachineLink; closing it closes the link.
class MachineLinkChannel final : public LinkChannel {
 public:
  explicit MachineLinkChannel(std::unique_ptr<CMachineLink> link) : link_(std::move(link)) {}
  int SendBytes(const void* bytes, std::size_t length) override {
    return link_->SendBytes(bytes, length);
  }
  CMachineLink& Link() { return *link_; }

 private:
  std::unique_ptr<CMachineLink> link_;
};

class ThreadLinkOpener final : public LinkOpener {
 public:
  explicit ThreadLinkOpener(HWND window) : window_(window) {}
  // Waits for openings still under way (a connect gives up after kLinkConnectTimeoutMs).
  ~ThreadLinkOpener() override;
  ThreadLinkOpener(const ThreadLinkOpener&) = delete;
  ThreadLinkOpener& operator=(const ThreadLinkOpener&) = delete;

  void BeginOpen(const LinkOpenRequest& request) override;

 private:
  struct Opening {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  HWND window_;
  std::vector<Opening> openings_;
};

// Hands a WM_LINK_OPENED payload to the protocol.
void DeliverLinkOpened(MachineProtocol& protocol, WPARAM generation, const Payload& payload);

}  // namespace kestrum
