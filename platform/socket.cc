/*
 * Implements the socket helpers so that blocking sockets can be used with time limits and stops.
 * Waiting is left to WaitReadable and WaitWritable, and the transfers in SendAll and RecvExact do
 * not block by themselves, so control comes back to the loops. ConnectWithTimeout switches the
 * descriptor's mode for the length of the call, while those two ask for non-blocking behaviour
 * call by call and leave the mode alone. RecvSome is the exception: it blocks in recv directly.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace zplat {
namespace {

// The current flags are read first so that only O_NONBLOCK changes and the others survive.
bool SetNonBlocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Never returns a negative number, because a negative time-out such as SendAll's -1 means waiting
// without a limit.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void Socket::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

void Socket::Shutdown() const {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

Socket NewTcpSocket() { return Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Writes to out only when the whole text is valid, and out may be null for a mere check. Leading
// zeros are read as decimal, so "010" is 10.
bool ParseIPv4(const char* text, in_addr* out) {
  if (!text) return false;
  uint32_t value = 0;
  const char* p = text;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0 && *p++ != '.') return false;
    int digits = 0;
    uint32_t n = 0;
    // Takes up to four digits so that "1234" is seen as too long and refused below. The limit also
    // keeps n under 10000, so it cannot overflow.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      n = n * 10 + static_cast<uint32_t>(*p++ - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || n > 255) return false;
    value = value << 8 | n;
  }
  if (*p != '\0') return false;
  if (out) out->s_addr = htonl(value);
  return true;
}

std::string FormatIPv4(in_addr addr) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

sockaddr_in MakeAddr(in_addr addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  return sa;
}

ConnectResult ConnectWithTimeout(int fd, const sockaddr_in& to, int timeout_ms) {
  if (!SetNonBlocking(fd, true)) return ConnectResult::kNonBlockingFailed;
  // On a non-blocking socket an interrupted connect goes on in the background, as one in
  // progress does.
  const int r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  bool ok = r == 0;
  if (!ok && (errno == EINPROGRESS || errno == EINTR)) {
    if (WaitWritable(fd, timeout_ms) == WaitResult::kReady) {
      // A socket also becomes writable when the connection fails, so readiness alone proves
      // nothing; SO_ERROR holds the real outcome.
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  // Runs after a failed connect too, so that the caller gets a blocking socket back. If this
  // fails, it is reported even when the connection was made.
  if (!SetNonBlocking(fd, false)) return ConnectResult::kNonBlockingFailed;
  return ok ? ConnectResult::kConnected : ConnectResult::kFailed;
}

bool SendAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // Checked on every round, because a send that keeps finding room in the buffer never reaches
    // the wait that would notice a stop.
    StopSignal* stop = CurrentStopSignal();
    if (stop && stop->stopped()) return false;
    // Never blocks inside send: a full socket buffer is waited out in WaitWritable, which a
    // stop or a shutdown of the socket ends.
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitWritable(fd, -1) != WaitResult::kReady) return false;
        continue;
      }
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t RecvSome(int fd, void* buf, size_t len) {
  ssize_t n;
  do {
    n = recv(fd, buf, len, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

size_t RecvExact(int fd, void* buf, size_t len, int timeout_ms) {
  // The deadline is fixed once, so all pieces share one time limit and a slow sender cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    if (WaitReadable(fd, MsLeft(deadline)) != WaitResult::kReady) break;
    // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline; the loop then
    // simply waits again.
    const ssize_t n = recv(fd, p + got, len - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero means that the peer ended the stream. The bytes already read are still returned, as a
    // count below len.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace zplat
