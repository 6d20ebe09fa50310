// Clients of the relay server that speak its greeting and control line by hand over loopback,
// for the relay's tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

namespace relaytest {

// Bounds a wait for bytes that should come at once; reaching it fails the test.
constexpr int kRecvWaitMs = 60000;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

inline int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

inline bool Send(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Up to n bytes, or fewer when the stream ends (or nothing comes within the wait).
inline std::string Recv(int fd, size_t n) {
  std::string out;
  char b[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kRecvWaitMs) <= 0) break;
    const ssize_t k = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (k <= 0) break;
    out.append(b, static_cast<size_t>(k));
  }
  return out;
}

// Whether the other end closed the connection within wait_ms (unread bytes are skipped).
inline bool ClosedWithin(int fd, int wait_ms) {
  char b[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    const ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// The greeting by hand: the status byte, or -1.
inline int Greet(int fd, const std::string& sid) {
  if (!Send(fd, Bytes({5, 1, 0})) || Recv(fd, 2) != Bytes({5, 0})) return -1;
  if (!Send(fd, Bytes({5, 1, 40}) + sid + Bytes({0, 0}))) return -1;
  const std::string a = Recv(fd, 5);
  return a.size() == 5 && a[0] == 5 && a.substr(2) == Bytes({0, 0, 0}) ? static_cast<uint8_t>(a[1]) : -1;
}

// A new relay session id through a control connection; "" when none came.
inline std::string Alloc(uint16_t port) {
  Fd c(Connect(port));
  if (!Send(c.fd, "ALLOC\n")) return "";
  std::string line = Recv(c.fd, 41);
  if (line.size() != 41 || line.back() != '\n') return "";
  line.pop_back();
  return line;
}

}  // namespace relaytest
