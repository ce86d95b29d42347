// The TCP link against a peer listening on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/link_log.h"
#include "link/tcp_link.h"
#include "link_test_window.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using namespace std::string_literals;
using testing::LinkTestWindow;

// A one-connection TCP server on the loopback interface.
class Peer {
 public:
  Peer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so parallel
    // runs do not collide.
    a.sin_port = 0;
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listenFd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  uint16_t port() const { return port_; }
  // Waits at most three seconds. The kernel completes a connection in the listen queue before it
  // is accepted, so one thread can connect first and accept afterwards.
  bool Accept() {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return false;
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  void Write(const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until n bytes arrived, the peer closed or the time is up.
  std::string Read(std::size_t n, int timeoutMs = 3000) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // The time-out restarts with each wait, so it limits the silence between chunks and not the
      // whole read.
      if (::poll(&p, 1, timeoutMs) != 1) break;
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // True when the station's side was closed (end of stream within the time).
  bool SeesEndOfStream(int timeoutMs = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char c;
    // Zero means an orderly end of stream; a data byte or a receive error gives false.
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  void CloseConnection() {
    ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset, so that the station's next sends fail.
  void ResetConnection() {
    // Lingering switched on with zero seconds makes close send a reset instead of the normal end
    // of stream.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    CloseConnection();
  }
  int fd() const { return fd_; }

 private:
  int listenFd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

class TcpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAnsiCodePage(1252);
    SetLinkLogSink([this](const std::string& line) {
      // The link's reader thread may log while the test thread looks at the log, so both sides
      // take the mutex.
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.push_back(line);
    });
  }
  void TearDown() override { SetLinkLogSink(nullptr); }

  std::unique_ptr<CMachineLink> Open(int hexMode) {
    LinkReason why;
    auto link = CMachineLink::OpenTcp(window_.hwnd(), "127.0.0.1", peer_.port(), hexMode, &why);
    EXPECT_NE(link, nullptr) << why.English();
    // Accepting comes after the connect, which the listen queue has already completed. Without
    // this call the peer would have no connection to read or write.
    EXPECT_TRUE(peer_.Accept());
    return link;
  }
  // Returns a copy made under the lock, so that a test can examine it while the reader goes on
  // logging.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  LinkTestWindow window_;
  Peer peer_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(TcpLinkTest, DeliversEveryTextFrameOfAChunkInOrder) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->IsTcp());
  // Bytes before, between and after the frames belong to no frame and must vanish without a
  // message.
  peer_.Write("xx@01+@02+junk@03+yy");
  ASSERT_TRUE(window_.WaitForCount(3));
  ASSERT_EQ(window_.messages().size(), 3u);
  EXPECT_EQ(window_.messages()[0].message, WM_LINK_TEXT);
  EXPECT_EQ(window_.messages()[0].wParam, 0u);
  EXPECT_EQ(window_.messages()[0].text, "@01+");
  EXPECT_EQ(window_.messages()[1].text, "@02+");
  EXPECT_EQ(window_.messages()[2].text, "@03+");
  EXPECT_TRUE(window_.lParamMatches());
}

TEST_F(TcpLinkTest, JoinsAFrameSplitOverSegments) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  peer_.Write("@par");
  EXPECT_EQ(window_.PumpFor(100), 0u);
  peer_.Write("t1+");
  ASSERT_TRUE(window_.WaitForCount(1));
  EXPECT_EQ(window_.messages()[0].text, "@part1+");
}

TEST_F(TcpLinkTest, TextFramesAreConvertedFromTheAnsiCodePageAndCutAtNul) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  // E9 is one byte in code page 1252 and becomes C3 A9 in UTF-8. The second frame still runs to
  // its +, but its text ends at the NUL, leaving "@a".
  peer_.Write("@caf\xe9+@a\0b+"s);
  ASSERT_TRUE(window_.WaitForCount(2));
  EXPECT_EQ(window_.messages()[0].text, "@caf\xc3\xa9+");
  EXPECT_EQ(window_.messages()[1].text, "@a");
}

TEST_F(TcpLinkTest, OversizeFrameAndJunkAreDroppedWithALogLine) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  std::string junk;
  // 37 is odd, so i * 37 modulo 256 runs through all byte values. The @ is replaced by 1 so that
  // no frame starts inside the junk.
  for (int i = 0; i < 5000; ++i) junk += static_cast<char>((i * 37) % 256 == '@' ? 1 : (i * 37) % 256);
  peer_.Write(junk);
  peer_.Write("@" + std::string(100000, 'x'));  // no end byte for a long while
  EXPECT_EQ(window_.PumpFor(100), 0u);
  // The first + ends the oversize frame. The next one has 1 + 256 + 1 = 258 bytes, the longest
  // that is still delivered.
  peer_.Write("+@" + std::string(256, 'y') + "+");  // exactly 258 bytes
  ASSERT_TRUE(window_.WaitForCount(1));
  EXPECT_EQ(window_.messages()[0].text.size(), 258u);
  EXPECT_EQ(window_.PumpFor(50), 0u);
  auto log = Log();
  // One line for the whole oversize frame, however many reads it took, and none for the junk
  // outside a frame.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("longer than 258"), std::string::npos) << log[0];
}

TEST_F(TcpLinkTest, HexFramesArriveAsBytes) {
  auto link = Open(1);
  ASSERT_NE(link, nullptr);
  // 1 + 257 + 1 = 259 bytes. The filler is 0x08, one below the end byte, so it cannot end the
  // frame early.
  std::string big = "\x00"s + std::string(257, '\x09' - 1) + "\x09";  // 259 bytes
  // After a four-byte frame come two bytes outside any frame, then a frame of 1 + 258 + 1 = 260
  // bytes, one too long, then the 259-byte one. Just the first and the last may arrive.
  peer_.Write("\x00\x41\x42\x09"s + "@+" + "\x00"s + std::string(258, 'q') + "\x09" + big);
  ASSERT_TRUE(window_.WaitForCount(2));
  EXPECT_EQ(window_.PumpFor(50), 0u);
  ASSERT_EQ(window_.messages().size(), 2u);
  EXPECT_EQ(window_.messages()[0].message, WM_LINK_DATA);
  EXPECT_EQ(window_.messages()[0].bytes, (std::vector<uint8_t>{0x00, 0x41, 0x42, 0x09}));
  // For byte frames wParam carries the length, whereas text frames carry 0.
  EXPECT_EQ(window_.messages()[0].wParam, 4u);
  EXPECT_EQ(window_.messages()[1].bytes.size(), 259u);
  EXPECT_TRUE(window_.lParamMatches());
}

TEST_F(TcpLinkTest, SendsTextInTheAnsiCodePageWithoutTerminator) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->SendText("OK caf\xc3\xa9"), 1);
  // Seven bytes, because the accented letter shrinks to one. A terminator sent along would appear
  // here or at the start of the next read.
  EXPECT_EQ(peer_.Read(7), "OK caf\xe9");
  const uint8_t raw[] = {0x00, 0xFF, 0x09};
  EXPECT_EQ(link->SendBytes(raw, sizeof raw), 1);
  EXPECT_EQ(peer_.Read(3), "\x00\xff\x09"s);
}

TEST_F(TcpLinkTest, LargeSendArrivesWhole) {
  auto link = Open(1);
  ASSERT_NE(link, nullptr);
  std::string data(1 << 20, '\0');
  // 131 is odd, so the pattern takes all 256 byte values before repeating, which exposes most lost
  // or reordered pieces.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  std::string got;
  // A mebibyte can exceed what the socket buffers hold, so the peer has to drain it on another
  // thread while SendBytes is still running.
  std::thread reader([&] { got = peer_.Read(data.size(), 5000); });
  EXPECT_EQ(link->SendBytes(data.data(), data.size()), 1);
  // The join must come before got is read, since the other thread writes it.
  reader.join();
  EXPECT_EQ(got, data);
}

TEST_F(TcpLinkTest, PeerClosingIsReportedOnce) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  peer_.Write("@last+");
  peer_.CloseConnection();
  // The frame sent before the close must still arrive, followed by the closing message whose code
  // 0 stands for an orderly end.
  ASSERT_TRUE(window_.WaitForCount(2));
  EXPECT_EQ(window_.PumpFor(100), 0u);
  ASSERT_EQ(window_.messages().size(), 2u);
  EXPECT_EQ(window_.messages()[0].text, "@last+");
  EXPECT_EQ(window_.messages()[1].message, WM_LINK_CLOSED);
  EXPECT_EQ(static_cast<LRESULT>(window_.messages()[1].wParam), 0);
  EXPECT_EQ(link->SendText("@late+"), 0);  // the peer is gone, even if the socket would take it
  // Closing a link whose loss was already reported must not produce a second message.
  link->Close();
  EXPECT_EQ(window_.PumpFor(20), 0u);
}

TEST_F(TcpLinkTest, SendToAVanishedPeerFailsWithoutKillingTheProcess) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  peer_.ResetConnection();
  // The reset may reach the reader first or the sender first; either way the send fails and
  // the loss is reported.
  int rc = 1;
  // Allows about a second for the reset to be noticed. Pumping between attempts lets the reader's
  // message to this thread be handled.
  for (int i = 0; i < 100 && rc == 1; ++i) {
    rc = link->SendText("@answer+");
    if (rc == 1) window_.PumpFor(10);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(link->SendText("more"), 0);
  ASSERT_TRUE(window_.PumpUntil([&] {
    for (const auto& m : window_.messages()) {
      if (m.message == WM_LINK_CLOSED) return true;
    }
    return false;
  }));
  window_.PumpFor(50);
  // Both the failed send and the reader can discover the loss, yet the window may hear of it once.
  int closed = 0;
  for (const auto& m : window_.messages()) closed += m.message == WM_LINK_CLOSED ? 1 : 0;
  EXPECT_EQ(closed, 1);
  // The reset reaches either the send or the receive first: an error or an end of stream.
  const auto closedRc = static_cast<LRESULT>(window_.messages().back().wParam);
  EXPECT_TRUE(closedRc == 0 || closedRc == -1) << closedRc;
}

TEST_F(TcpLinkTest, StationCloseEndsTheStreamAndReportsNothing) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  link->Close();
  EXPECT_TRUE(peer_.SeesEndOfStream());
  EXPECT_EQ(window_.PumpFor(50), 0u);
  EXPECT_EQ(link->SendText("x"), 0);
}

TEST_F(TcpLinkTest, CloseReturnsWhileTheReaderWaitsOnThisThread) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  // The reader sends the frame to this thread, which does not pump before closing.
  peer_.Write("@a+@b+");
  // Long enough for the reader to block in its send, as nothing here handles messages meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  link->Close();
  // Whatever ran during the close, no frame arrives afterwards.
  std::size_t during = window_.messages().size();
  // Frames may be handled while Close runs, so zero, one or two are all acceptable.
  EXPECT_LE(during, 2u);
  EXPECT_EQ(window_.PumpFor(50), 0u);
}

TEST_F(TcpLinkTest, CloseFromInsideAFrameHandlerReturns) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  // The reader is blocked in the very send whose handler closes the link.
  window_.OnMessage([&](const testing::LinkMessage& m) {
    // Close cannot wait for the reader here, because the reader is itself waiting for this handler
    // to return. The log line checked at the end records that the thread is left to finish by
    // itself.
    if (m.message == WM_LINK_TEXT) link->Close();
  });
  peer_.Write("@first+@second+");
  ASSERT_TRUE(window_.WaitForCount(1, 5000));
  // The second frame was already sent by the peer, but it must not be delivered once the link is
  // closed.
  EXPECT_EQ(window_.PumpFor(100), 0u);
  EXPECT_EQ(window_.messages()[0].text, "@first+");
  EXPECT_TRUE(peer_.SeesEndOfStream());
  EXPECT_EQ(link->SendText("x"), 0);
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("ends on its own"), std::string::npos) << log.back();
}

struct BadTarget {
  const char* ip;
  uint32_t port;  // 0 means "the peer's port"
  const char* reasonPart;
};

class TcpLinkRefused : public ::testing::TestWithParam<BadTarget> {};

TEST_P(TcpLinkRefused, OpenFailsWithAReason) {
  LinkTestWindow window;
  const BadTarget& t = GetParam();
  LinkReason why;
  // The expected refusal is also logged, so a silent sink takes the line; it is removed before the
  // checks.
  SetLinkLogSink([](const std::string&) {});
  auto link = CMachineLink::OpenTcp(window.hwnd(), t.ip, t.port, 0, &why);
  SetLinkLogSink(nullptr);
  EXPECT_EQ(link, nullptr);
  EXPECT_NE(why.English().find(t.reasonPart), std::string::npos) << why.English();
}

// "10.1" is a short form that some address parsers accept, so it shows that four parts are
// required. 65616 is 65536 + 80 and would turn into port 80 if it were cut to 16 bits before the
// range check.
INSTANTIATE_TEST_SUITE_P(Table, TcpLinkRefused,
                         ::testing::Values(BadTarget{"localhost", 80, "not a dotted IPv4"},
                                           BadTarget{"10.1", 80, "not a dotted IPv4"},
                                           BadTarget{"127.0.0.1", 0, "not in 1..65535"},
                                           BadTarget{"127.0.0.1", 65616, "not in 1..65535"}));

TEST(TcpLinkConnect, ClosedPortFailsAtOnce) {
  LinkTestWindow window;
  uint16_t port;
  {
    // The peer's listener is closed at the end of this scope, leaving a port number on which
    // nothing listens.
    Peer gone;
    port = gone.port();
  }
  LinkReason why;
  SetLinkLogSink([](const std::string&) {});
  auto link = CMachineLink::OpenTcp(window.hwnd(), "127.0.0.1", port, 0, &why);
  SetLinkLogSink(nullptr);
  EXPECT_EQ(link, nullptr);
  EXPECT_NE(why.English().find("cannot connect"), std::string::npos) << why.English();
}

TEST(TcpLinkConnect, PeerThatNeverAcceptsTimesOut) {
  // A listener whose backlog is full drops further connection requests, so the connect would
  // hang without its own time-out.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {  // fill the backlog; these never get accepted
    // Non-blocking, because a connect to a full queue would otherwise hang the test itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  LinkTestWindow window;
  // Uses the class directly because Connect takes a time-out, here 300 ms, which the OpenTcp call
  // does not offer.
  CTcpLink link(window.hwnd(), 0);
  LinkReason why;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(link.Connect("127.0.0.1", ntohs(a.sin_port), 300, &why));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(why.English().find("no answer"), std::string::npos) << why.English();
  // Two seconds leaves room for a busy machine while still showing that the link's own time-out
  // ended the wait.
  EXPECT_LT(took, std::chrono::seconds(2));
  // A link whose connect failed must refuse to send.
  EXPECT_FALSE(link.Send("x", 1));
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

}  // namespace
}  // namespace kestrum
