// Socket helpers on poll, for code written against blocking sockets: a descriptor that closes
// itself, IPv4 address texts both ways, connect with a time-out, and sends and receives that
// retry on EINTR, never raise SIGPIPE and give up when the calling worker is stopped. Every
// wait goes through WaitFd (platform/stop_signal.h), so a CUtilThread blocked here ends on Stop.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/api.h"
#include "platform/stop_signal.h"

namespace zplat {

// Owns one descriptor (-1: none) and closes it when it goes.
class ZPLAT_API Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor to the caller, who closes it.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // shutdown(SHUT_RDWR): wakes a thread blocked in accept, recv or send on it; keeps the
  // descriptor, so no other file can take its number while such a thread still uses it.
  void Shutdown() const;

 private:
  int fd_ = -1;
};

// A new TCP socket (close-on-exec, blocking); invalid on failure.
ZPLAT_API Socket NewTcpSocket();

// True for a strict dotted IPv4 text: four decimal octets 0..255, no sign, space or extra
// characters, at most three digits each.
ZPLAT_API bool ParseIPv4(const char* text, in_addr* out);
// "a.b.c.d" of an address in network order.
ZPLAT_API std::string FormatIPv4(in_addr addr);
ZPLAT_API sockaddr_in MakeAddr(in_addr addr, uint16_t port);

enum class ConnectResult {
  kConnected,
  kNonBlockingFailed,  // the socket could not be switched to non-blocking mode and back
  kFailed,             // refused, unreachable, timed out or stopped
};
// Connects `fd` (blocking on entry and on return) within `timeout_ms`.
[[nodiscard]] ZPLAT_API ConnectResult ConnectWithTimeout(int fd, const sockaddr_in& to, int timeout_ms);

// Waits for readability or writability; see WaitFd for the results.
[[nodiscard]] inline WaitResult WaitReadable(int fd, int timeout_ms) { return WaitFd(fd, POLLIN, timeout_ms); }
[[nodiscard]] inline WaitResult WaitWritable(int fd, int timeout_ms) { return WaitFd(fd, POLLOUT, timeout_ms); }

// Sends all `len` bytes, looping over partial sends and waiting while the socket buffer is
// full: true when all went out; false on an error, a closed or shut-down socket, or a stop of
// the calling worker (then part of the bytes may have gone out).
[[nodiscard]] ZPLAT_API bool SendAll(int fd, const void* data, size_t len);
// One receive of at most `len` bytes, retried on EINTR: bytes read, 0 at the end of the
// stream, -1 on an error.
[[nodiscard]] ZPLAT_API ssize_t RecvSome(int fd, void* buf, size_t len);
// Reads exactly `len` bytes, waiting for pieces until `timeout_ms` has passed in all: returns
// the bytes read, which is `len` when the message is whole and less on a time-out, end of
// stream, error or stop.
[[nodiscard]] ZPLAT_API size_t RecvExact(int fd, void* buf, size_t len, int timeout_ms);

}  // namespace zplat
