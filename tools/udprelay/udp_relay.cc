/*
 * Passes UDP datagrams between a loopback client and one IPv4 server, losing, doubling, delaying
 * or reordering them as the options ask. Start opens the sockets and launches a thread in Run,
 * which alone holds the queue and the client's address. What arrives on either socket gets a
 * release time in that queue and is sent on when it falls due. Other threads reach the running
 * loop through the eventfd that Stop writes, and stats reads its counters.
 */
#include "tools/udprelay/udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <vector>

namespace zvtools {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHoldBackMaxMs = 15;  // a reordered datagram waits up to this much longer
constexpr int kSocketBuffer = 4 << 20;

struct Pending {
  std::vector<uint8_t> bytes;
  bool to_server;
};

}  // namespace

UdpRelay::UdpRelay(const std::string& server_ip, uint16_t server_port, const RelayOptions& options)
    : options_(options) {
  server_.sin_family = AF_INET;
  server_.sin_port = htons(server_port);
  inet_pton(AF_INET, server_ip.c_str(), &server_.sin_addr);
}

// The thread polls these descriptors, so it has to be joined before they are closed. This also
// cleans up after a Start that returned false halfway.
UdpRelay::~UdpRelay() {
  Stop();
  for (int fd : {listen_fd_, upstream_fd_, wake_fd_})
    if (fd >= 0) close(fd);
}

bool UdpRelay::Start() {
  listen_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  upstream_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listen_fd_ < 0 || upstream_fd_ < 0 || wake_fd_ < 0) return false;
  // The relay loses only what it is told to: room for bursts in both directions.
  const int room = kSocketBuffer;
  for (int fd : {listen_fd_, upstream_fd_}) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Connecting a UDP socket sends nothing; it fixes the peer for send() and makes the kernel
  // discard datagrams from other addresses.
  if (connect(upstream_fd_, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0)
    return false;
  thread_ = std::thread(&UdpRelay::Run, this);
  return true;
}

void UdpRelay::Stop() {
  if (!thread_.joinable()) return;
  // An eventfd takes an 8-byte value. The count stays readable, so the wake-up is kept even if the
  // thread is not in poll yet.
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
}

RelayStats UdpRelay::stats() const {
  return RelayStats{forwarded_.load(), dropped_.load(), duplicated_.load(), reordered_.load(),
                    oversize_.load()};
}

void UdpRelay::Run() {
  std::mt19937_64 random(options_.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<int> hold(1, kHoldBackMaxMs);
  std::multimap<Clock::time_point, Pending> queue;  // by release time, then arrival
  sockaddr_in client{};
  bool have_client = false;
  std::vector<uint8_t> buffer(65536);

  auto admit = [&](const uint8_t* data, size_t n, bool to_server) {
    if (options_.max_size != 0 && n > options_.max_size) {
      ++oversize_;
      return;
    }
    // Draws lie in [0, 1), so a rate of 0 never drops and a rate of 1 always does.
    if (chance(random) < options_.drop) {
      ++dropped_;
      return;
    }
    int copies = 1;
    if (chance(random) < options_.duplicate) {
      ++duplicated_;
      copies = 2;
    }
    // Each copy draws its own hold-back, so a duplicate can arrive apart from its twin. With a 20
    // ms delay, a datagram read at 0 and held 10 more is due at 30; one read at 5 and not held is
    // due at 25 and overtakes it.
    for (int c = 0; c < copies; ++c) {
      auto at = Clock::now() + std::chrono::milliseconds(options_.delay_ms);
      if (chance(random) < options_.reorder) {
        ++reordered_;
        at += std::chrono::milliseconds(hold(random));
      }
      queue.emplace(at, Pending{std::vector<uint8_t>(data, data + n), to_server});
    }
  };

  for (;;) {
    const auto now = Clock::now();
    while (!queue.empty() && queue.begin()->first <= now) {
      const Pending& p = queue.begin()->second;
      if (p.to_server) {
        send(upstream_fd_, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
      } else if (have_client) {
        sendto(listen_fd_, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
      ++forwarded_;
      queue.erase(queue.begin());
    }
    int timeout = -1;
    if (!queue.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          queue.begin()->first - Clock::now());
      // The cast cuts fractions off: 2.7 ms left becomes 2, plus 1 is 3, so poll wakes after the
      // release time instead of spinning just before it.
      timeout = wait.count() < 0 ? 0 : static_cast<int>(wait.count()) + 1;
    }
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}};
    const int r = poll(fds, 3, timeout);
    if (r < 0 && errno != EINTR) return;
    // Whatever is still queued at this point is discarded unsent.
    if (fds[0].revents & POLLIN) return;
    if (fds[1].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(listen_fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        // The latest sender becomes the client, and replies already queued go to it too.
        client = from;
        have_client = true;
        admit(buffer.data(), static_cast<size_t>(n), true);
      }
    }
    if (fds[2].revents & POLLIN) {
      const ssize_t n = recv(upstream_fd_, buffer.data(), buffer.size(), 0);
      // An error here, such as a refused connection while the server is down, is passed over and
      // the relay goes on.
      if (n > 0) admit(buffer.data(), static_cast<size_t>(n), false);
    }
  }
}

}  // namespace zvtools
