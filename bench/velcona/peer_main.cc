// One end of a plain socket pair, the peer the media session's data path is compared with. It
// answers line commands as the host does and measures with the same probe code, so the two
// differ only in the path the frames take:
//
//   listen tcp <ip>            port=<p>   accepts one connection in the background
//   connect tcp <ip> <port>    ok
//   bind udp <ip>              port=<p>
//   peer udp <ip> <port>       ok         the datagram socket sends to and reads from there
//   wait-connected             ok         once the TCP connection is there (or error=timeout)
//   media-probe-reset, media-probe-burst, media-probe-report (outside/zerivud/host_probe.h)
//   quit
//
// The receiver is the plain reader: a blocking recv, frames cut out of the stream by their
// length, each handed to the probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/zerivud/host_probe.h"

namespace {

constexpr auto kConnectWait = std::chrono::seconds(5);

// Port 0 is accepted, which lets bind pick a free port. False for a port out of range or text that
// is not a dotted IPv4 address.
bool ParseAddress(const std::string& ip, int port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return port >= 0 && port <= 65535 && inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

// Reads back the port the kernel chose for a bind to port 0. Returns 0 on failure, which the bench
// treats as no port.
int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// Without this, Nagle's algorithm may hold a small frame back until earlier data is acknowledged,
// which would add to the measured latency.
void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The command thread sets up the socket and sends on it, while background threads accept the
// connection and read frames into receiver_. fd_ stays -1 until a socket is ready for frames, and
// both Send and WaitConnected go by that. The reading threads block without a time limit, so they
// end only when their socket fails, closes or is shut down.
class Peer {
 public:
  ~Peer() {
    // Shutting down wakes threads blocked in accept or recv so that the joins can finish. The
    // descriptors are closed only afterwards, so no thread can use a number that has been given to
    // another file.
    for (int fd : {listener_.load(), fd_.load()})
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : {listener_.load(), fd_.load()})
      if (fd >= 0) close(fd);
  }

  std::string Listen(const std::string& ip) {
    sockaddr_in a{};
    if (!ParseAddress(ip, 0, &a)) return "error=address";
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) {
      close(l);
      return std::string("error=") + std::strerror(errno);
    }
    listener_ = l;
    // Accepting in the background lets the port be answered at once; the other peer needs it
    // before it can connect.
    threads_.emplace_back([this, l] {
      const int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      NoDelay(fd);
      Use(fd, true);
    });
    return "port=" + std::to_string(PortOf(l));
  }

  std::string Connect(const std::string& ip, int port) {
    sockaddr_in a{};
    if (!ParseAddress(ip, port, &a)) return "error=address";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const std::string e = std::strerror(errno);
      close(fd);
      return "error=" + e;
    }
    NoDelay(fd);
    Use(fd, true);
    return "ok";
  }

  std::string BindUdp(const std::string& ip) {
    sockaddr_in a{};
    if (!ParseAddress(ip, 0, &a)) return "error=address";
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const std::string e = std::strerror(errno);
      close(fd);
      return "error=" + e;
    }
    // Kept apart from fd_ until the far address is known, so Send refuses frames in the meantime.
    // Both peers bind first and then exchange ports.
    udp_ = fd;
    return "port=" + std::to_string(PortOf(fd));
  }

  std::string PeerUdp(const std::string& ip, int port) {
    sockaddr_in a{};
    if (udp_ < 0) return "error=not bound";
    if (!ParseAddress(ip, port, &a)) return "error=address";
    // On a datagram socket this sends nothing: it fixes the destination for send and makes the
    // kernel drop datagrams from other addresses.
    if (connect(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::string("error=") + std::strerror(errno);
    Use(udp_, false);
    // The socket now belongs to fd_, which the destructor closes; a second call without a new bind
    // gets "not bound".
    udp_ = -1;
    return "ok";
  }

  std::string WaitConnected() {
    const auto until = std::chrono::steady_clock::now() + kConnectWait;
    while (fd_.load() < 0) {
      if (std::chrono::steady_clock::now() > until) return "error=timeout";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "ok";
  }

  // A datagram is one frame and goes out in a single send. A stream may take only part of it, so
  // the rest is sent in a loop. MSG_NOSIGNAL turns a broken connection into an error return
  // instead of a SIGPIPE that would end the program.
  bool Send(const uint8_t* data, size_t length) {
    const int fd = fd_.load();
    if (fd < 0) return false;
    if (!stream_) return send(fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    while (length > 0) {
      const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  zerivud::ProbeFraming framing() const {
    return stream_ ? zerivud::ProbeFraming::kStream : zerivud::ProbeFraming::kDatagram;
  }
  zerivud::ProbeReceiver& receiver() { return receiver_; }

 private:
  void Use(int fd, bool stream) {
    // Set before fd_, because Send loads fd_ first and then stream_: a sender that sees the
    // descriptor also sees its matching mode.
    stream_ = stream;
    fd_ = fd;
    threads_.emplace_back([this, fd, stream] { stream ? ReadStream(fd) : ReadDatagrams(fd); });
  }
  void ReadStream(int fd) {
    std::vector<uint8_t> buf(1 << 17);
    size_t have = 0;
    for (;;) {
      const ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      size_t at = 0;
      while (have - at >= 8) {
        const uint8_t* f = buf.data() + at;
        // The length of what follows the 8-byte header is in bytes 4 to 7, highest byte first: 0,
        // 0, 0, 192 gives a frame of 200 bytes in all.
        const size_t size = 8 + (size_t(f[4]) << 24 | size_t(f[5]) << 16 | size_t(f[6]) << 8 | f[7]);
        if (size > buf.size()) return;  // not a frame this peer sends
        if (have - at < size) break;
        receiver_.OnFrame(f, size);
        at += size;
      }
      // Moves an incomplete frame to the front for the next recv to complete: after 500 bytes
      // holding 200-byte frames, two are handed over and 100 bytes stay. As a frame never exceeds
      // the buffer, there is always room left, so recv is not called with length 0, whose result
      // would look like a closed connection.
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }
  void ReadDatagrams(int fd) {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      // A connected datagram socket reports ECONNREFUSED when an earlier send met a closed port;
      // the far end may still open, so reading goes on.
      if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
      if (n < 0) return;
      if (n == 0) {
        // A zero-length datagram is valid; a shut-down socket also reads 0 and stays so.
        if (fd_.load() < 0 || stopping_.load()) return;
        continue;
      }
      receiver_.OnFrame(buf.data(), static_cast<size_t>(n));
    }
  }

 public:
  void Stop() {
    // Set before the shutdown, so that a datagram reader woken with 0 bytes finds the flag and
    // returns. The destructor does not set it, so with a datagram socket Stop has to run first or
    // the join would wait forever.
    stopping_ = true;
    for (int fd : {listener_.load(), fd_.load()})
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }

 private:
  std::atomic<int> listener_{-1}, fd_{-1};
  int udp_ = -1;
  std::atomic<bool> stream_{true}, stopping_{false};
  std::vector<std::thread> threads_;
  zerivud::ProbeReceiver receiver_;
};

}  // namespace

int main() {
  Peer peer;
  const zerivud::ProbeSend send = [&peer](const uint8_t* d, size_t n) { return peer.Send(d, n); };
  const auto framing = [&peer] { return peer.framing(); };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, what, ip;
    int port = 0;
    in >> cmd;
    if (cmd.empty()) continue;
    std::string answer;
    // Probe commands are tried first; true means the command was handled and the answer is filled
    // in.
    if (zerivud::ProbeCommand(cmd, in, peer.receiver(), send, framing, &answer)) {
    } else if (cmd == "listen") {
      in >> what >> ip;
      answer = what == "tcp" ? peer.Listen(ip) : "error=only tcp listens";
    } else if (cmd == "connect") {
      in >> what >> ip >> port;
      answer = what == "tcp" ? peer.Connect(ip, port) : "error=only tcp connects";
    } else if (cmd == "bind") {
      in >> what >> ip;
      answer = what == "udp" ? peer.BindUdp(ip) : "error=only udp binds";
    } else if (cmd == "peer") {
      in >> what >> ip >> port;
      answer = what == "udp" ? peer.PeerUdp(ip, port) : "error=only udp peers";
    } else if (cmd == "wait-connected") {
      answer = peer.WaitConnected();
    } else if (cmd == "quit") {
      break;
    } else {
      answer = "unknown " + cmd;
    }
    // endl flushes; on a pipe the answer would otherwise sit in the buffer while the bench waits
    // for it.
    std::cout << answer << std::endl;
  }
  peer.Stop();
  return 0;
}
