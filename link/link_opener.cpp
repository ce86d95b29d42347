/*
 * Opens links on background threads and hands each outcome to the protocol on the window's side. A
 * thread fills a shared result and posts it to the window as a message payload. DeliverLinkOpened
 * then moves the link out of that payload, so one result can hand over its link only once.
 */
#include "link/link_opener.h"

namespace kestrum {

ThreadLinkOpener::~ThreadLinkOpener() {
  // Destroying a joinable std::thread ends the process, so even threads that have finished are
  // joined here.
  for (Opening& o : openings_) o.thread.join();
}

void ThreadLinkOpener::BeginOpen(const LinkOpenRequest& request) {
  // Threads whose opening has ended are joined here, so they do not pile up.
  for (auto it = openings_.begin(); it != openings_.end();) {
    // The flag is the thread's last act, so this join hardly blocks the window's thread.
    if (it->done->load()) {
      it->thread.join();
      it = openings_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Copied so that the thread captures no pointer to this object.
  HWND window = window_;
  openings_.push_back(Opening{std::thread([window, request, done] {
                                auto result = std::make_shared<LinkOpenResult>();
                                result->generation = request.generation;
                                const MachineLinkSettings& s = request.settings;
                                if (request.mode == kAutoCom) {
                                  result->link = CMachineLink::OpenCom(
                                      window, s.comPortName, s.baudRate, s.parity, s.dataBits,
                                      s.stopBits, request.hexMode, &result->why);
                                } else {
                                  result->link = CMachineLink::OpenTcp(window, s.serverIp, s.tcpPort,
                                                                       request.hexMode, &result->why);
                                }
                                PostMessage(window, WM_LINK_OPENED,
                                            static_cast<WPARAM>(request.generation), 0, result);
                                *done = true;
                              }),
                              done});
}

void DeliverLinkOpened(MachineProtocol& protocol, WPARAM generation, const Payload& payload) {
  auto* result = static_cast<LinkOpenResult*>(payload.get());
  if (result == nullptr) return;
  std::unique_ptr<LinkChannel> channel;
  // On failure the channel stays null and the protocol gets the reason instead.
  if (result->link) channel = std::make_unique<MachineLinkChannel>(std::move(result->link));
  protocol.OnLinkOpened(static_cast<uint64_t>(generation), std::move(channel), result->why);
}

}  // namespace kestrum
