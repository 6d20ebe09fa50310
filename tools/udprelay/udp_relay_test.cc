/*
 * Drives the relay over real loopback sockets: a client sends datagrams filled with a tag byte,
 * the relay passes them to a server socket, and the tags read there show what was lost, doubled or
 * moved. Sending and reading share one thread, so a whole burst waits in the socket buffers until
 * it is drained. A drain ends on silence, because a lossy path gives no count to wait for.
 */
#include "tools/udprelay/udp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A loopback UDP socket on an ephemeral port.
struct Socket {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Socket() {
    // Asks for 4 MiB, since a burst sits unread until Drain runs and a datagram dropped here would
    // look like one the relay lost.
    const int room = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Socket() { close(fd); }
  void SendTo(uint16_t to, size_t size, uint8_t tag) {
    std::vector<uint8_t> d(size, tag);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Tags of the datagrams that arrive until quiet_ms pass without one; replies to each sender
  // with its own datagram when echo is set.
  std::vector<uint8_t> Drain(int quiet_ms, bool echo = false) {
    std::vector<uint8_t> tags;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The wait starts anew after each datagram, so quiet_ms limits the gap between two, not the
      // whole drain.
      if (poll(&p, 1, quiet_ms) <= 0) return tags;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      tags.push_back(buf[0]);
      if (echo) sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
};

std::vector<uint8_t> Relay(const zvtools::RelayOptions& options, const std::vector<size_t>& sizes,
                           zvtools::RelayStats* stats = nullptr) {
  Socket server, client;
  zvtools::UdpRelay relay("127.0.0.1", server.port, options);
  EXPECT_TRUE(relay.Start());
  for (size_t i = 0; i < sizes.size(); ++i) client.SendTo(relay.port(), sizes[i], static_cast<uint8_t>(i));
  const std::vector<uint8_t> got = server.Drain(200);
  relay.Stop();
  // Read after Stop has joined the relay thread, so the counters no longer move.
  if (stats) *stats = relay.stats();
  return got;
}

TEST(UdpRelay, CleanPathForwardsEverythingInOrderBothWays) {
  Socket server, client;
  zvtools::UdpRelay relay("127.0.0.1", server.port, {});
  ASSERT_TRUE(relay.Start());
  for (uint8_t i = 0; i < 20; ++i) client.SendTo(relay.port(), 100, i);
  std::vector<uint8_t> at_server = server.Drain(200, true);
  std::vector<uint8_t> back = client.Drain(200);
  relay.Stop();
  std::vector<uint8_t> want;
  for (uint8_t i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(at_server, want);
  EXPECT_EQ(back, want);
}

TEST(UdpRelay, SpoilsAsToldAndRepeatsWithTheSameSeed) {
  const std::vector<size_t> sizes(100, 64);
  zvtools::RelayOptions lossy;
  lossy.seed = 42;
  lossy.drop = 0.3;
  zvtools::RelayStats s;
  const auto first = Relay(lossy, sizes, &s);
  EXPECT_GT(s.dropped, 10u);
  EXPECT_LT(s.dropped, 60u);
  // With no duplicates each datagram is either dropped or seen once: 30 dropped must leave 70
  // tags.
  EXPECT_EQ(first.size(), 100u - s.dropped);
  EXPECT_EQ(Relay(lossy, sizes), first);  // seeded: the same datagrams are lost

  zvtools::RelayOptions all_lost;
  all_lost.drop = 1;
  EXPECT_TRUE(Relay(all_lost, sizes).empty());

  zvtools::RelayOptions twice;
  twice.duplicate = 1;
  EXPECT_EQ(Relay(twice, sizes).size(), 200u);

  zvtools::RelayOptions small;
  small.max_size = 1000;
  // Tags are positions in this list: 1001 and 5832 exceed the limit, so 2 and 3 are missing, while
  // exactly 1000 bytes still pass.
  const auto kept = Relay(small, {500, 1000, 1001, 5832, 999}, &s);
  EXPECT_EQ(kept, (std::vector<uint8_t>{0, 1, 4}));
  EXPECT_EQ(s.oversize, 2u);

  zvtools::RelayOptions shuffled;
  shuffled.reorder = 0.5;
  const auto order = Relay(shuffled, sizes, &s);
  EXPECT_EQ(order.size(), 100u);
  EXPECT_GT(s.reordered, 25u);
  // Tags were sent in rising order, 0 to 99, so an unsorted result means that some overtook
  // others.
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
}

}  // namespace
