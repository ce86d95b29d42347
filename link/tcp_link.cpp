/*
 * Runs a TCP connection to one IPv4 peer over a non-blocking socket. Connect opens it and starts a
 * LinkReader on the same descriptor; Send writes through WriteAll under a time limit. A failed
 * send sets lost_ and shuts the socket down but leaves the descriptor open, because the reader may
 * still be using it. Close stops the reader before it releases the descriptor, and fd_ is -1 when
 * there is no connection.
 */
#include "link/tcp_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "link/link.h"
#include "link/link_log.h"

namespace kestrum {

namespace {

// A TCP receive takes at most this much at a time.
constexpr std::size_t kTcpReadChunk = 4096;

// Never negative, since poll takes a negative timeout as waiting forever. Less than a whole
// millisecond counts as none left.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// The limit covers the whole buffer: with 1000 ms, a first wait of 300 leaves 700 for the rest. It
// is looked at only when the descriptor takes no more, so fd must be non-blocking. False may come
// after part of the bytes went out; a length of 0 succeeds without a write.
bool WriteAll(int fd, const void* bytes, std::size_t length, int timeoutMs, bool useSend) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (length > 0) {
    ssize_t n = useSend ? ::send(fd, p, length, MSG_NOSIGNAL) : ::write(fd, p, length);
    if (n > 0) {
      p += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int left = RemainingMs(deadline);
    if (left == 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int rc = ::poll(&pfd, 1, left);
    if (rc < 0 && errno != EINTR) return false;
    // A timeout or an interrupted wait goes round again: one more write is tried before the
    // deadline ends the loop.
    if (rc > 0 && (pfd.revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

bool CTcpLink::Connect(std::string_view ipAddress, uint32_t port, int timeoutMs,
                       LinkReason* why) {
  std::string ip(ipAddress);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Only a dotted IPv4 address: no name resolution, no shortened or octal forms.
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    SetReason(why, kReasonNotDotted, {ip});
    return false;
  }
  if (port == 0 || port > 65535) {
    SetReason(why, kReasonTcpPortRange, {std::to_string(port)});
    return false;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    SetReason(why, kReasonNoSocket, {std::strerror(errno)});
    return false;
  }
  // The arguments are built before the call, so close cannot change the errno they describe.
  auto fail = [&](uint32_t id, std::vector<std::string> args) {
    SetReason(why, id, std::move(args));
    ::close(fd_);
    fd_ = -1;
    return false;
  };
  const std::string peer = ip + ":" + std::to_string(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(kReasonCannotConnect, {peer, std::strerror(errno)});
    pollfd pfd{fd_, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return fail(kReasonNoAnswer, {peer, std::to_string(timeoutMs)});
    // A writable socket only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (rc < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(kReasonCannotConnect, {peer, std::strerror(err)});
  }
  // Without this, Nagle's algorithm could hold a small write back until earlier data is
  // acknowledged.
  int one = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return fail(kReasonNoDelay, {std::strerror(errno)});
  }
  reader_ = std::make_unique<LinkReader>(window_, hexMode_, fd_, kTcpReadChunk, "TCP link");
  if (!reader_->Start(why)) {
    // The reader was given the descriptor, so it goes first.
    reader_.reset();
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool CTcpLink::Send(const void* bytes, std::size_t length) {
  // Once the reader saw the end of the connection nothing can reach the peer any more.
  if (fd_ < 0 || lost_ || (reader_ && reader_->Ended())) return false;
  if (WriteAll(fd_, bytes, length, kLinkSendTimeoutMs, true)) return true;
  LinkLog("TCP link: send failed or timed out; the connection is lost");
  // Part of the data may already be out, so another send could continue in the middle of a broken
  // one; the connection is given up instead.
  lost_ = true;
  // Noted before the shutdown, so the reader can know the cause by the time it wakes.
  if (reader_) reader_->NoteSendFailure();
  // Wakes the reader, which reports the loss; the descriptor is closed only after it ended.
  ::shutdown(fd_, SHUT_RDWR);
  return false;
}

void CTcpLink::Close() {
  if (fd_ < 0) return;
  // The stop is requested before the shutdown, so an end of stream that follows finds it already
  // set. Only the sending side is shut here.
  if (reader_) reader_->RequestStop();
  ::shutdown(fd_, SHUT_WR);
  if (reader_) {
    // Closing before the reader has stopped could let it read from an unrelated file that was
    // given the same descriptor number.
    reader_->Stop();
    reader_.reset();
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kestrum
