// The relay server with clients that speak its greeting by hand over loopback.
#include "tools/tcprelay/tcp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using zvtools::TcpRelay;
using zvtools::TcpRelayOptions;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

bool Send(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Up to n bytes, or fewer when the stream ends (a minute at most).
std::string Recv(int fd, size_t n) {
  std::string out;
  char b[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    const ssize_t k = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (k <= 0) break;
    out.append(b, static_cast<size_t>(k));
  }
  return out;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// The greeting by hand: the status byte, or -1.
int Greet(int fd, const std::string& sid) {
  if (!Send(fd, Bytes({5, 1, 0})) || Recv(fd, 2) != Bytes({5, 0})) return -1;
  if (!Send(fd, Bytes({5, 1, 40}) + sid + Bytes({0, 0}))) return -1;
  const std::string a = Recv(fd, 5);
  return a.size() == 5 && a[0] == 5 && a.substr(2) == Bytes({0, 0, 0}) ? static_cast<uint8_t>(a[1]) : -1;
}

std::string Alloc(uint16_t port) {
  Fd c(Connect(port));
  EXPECT_TRUE(Send(c.fd, "ALLOC\n"));
  std::string line = Recv(c.fd, 41);
  EXPECT_EQ(line.size(), 41u);
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  return line;
}

TEST(TcpRelay, PairsTwoClientsOfOneIdAndCopiesBothWays) {
  TcpRelay relay;
  ASSERT_TRUE(relay.Start("127.0.0.1", 0));
  const std::string sid = Alloc(relay.port());
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos) << sid;
  EXPECT_NE(Alloc(relay.port()), sid);  // fresh every time

  Fd a(Connect(relay.port())), b(Connect(relay.port()));
  ASSERT_EQ(Greet(a.fd, sid), 0);
  // What the first sends before its partner comes waits for it.
  ASSERT_TRUE(Send(a.fd, "early"));
  ASSERT_EQ(Greet(b.fd, sid), 0);
  EXPECT_EQ(Recv(b.fd, 5), "early");
  const std::string big(100000, 'x');
  ASSERT_TRUE(Send(b.fd, big));
  EXPECT_EQ(Recv(a.fd, big.size()), big);
  EXPECT_EQ(relay.pairings(), 1);

  // A third client of a paired id, an id never registered, a short message.
  Fd c(Connect(relay.port()));
  EXPECT_EQ(Greet(c.fd, sid), 2);
  Fd d(Connect(relay.port()));
  EXPECT_EQ(Greet(d.fd, std::string(40, 'f')), 2);
  Fd e(Connect(relay.port()));
  ASSERT_TRUE(Send(e.fd, Bytes({5, 1, 0})));
  EXPECT_EQ(Recv(e.fd, 2), Bytes({5, 0}));
  ASSERT_TRUE(Send(e.fd, Bytes({5, 1, 40}) + "short"));
  shutdown(e.fd, SHUT_WR);
  EXPECT_EQ(Recv(e.fd, 10), Bytes({5, 1, 0, 0, 0}));  // and then closed

  // One side closes: the other is closed too.
  close(a.fd);
  a.fd = -1;
  EXPECT_EQ(Recv(b.fd, 1), "");
}

TEST(TcpRelay, Modes) {
  {
    TcpRelayOptions o;
    o.mode = TcpRelayOptions::Mode::kRefuse;
    TcpRelay relay(o);
    ASSERT_TRUE(relay.Start("127.0.0.1", 0));
    Fd a(Connect(relay.port()));
    EXPECT_EQ(Greet(a.fd, relay.AllocateSid()), 2);
  }
  {
    TcpRelayOptions o;
    o.mode = TcpRelayOptions::Mode::kDelay;
    o.delay_ms = 20;
    TcpRelay relay(o);
    ASSERT_TRUE(relay.Start("127.0.0.1", 0));
    const std::string sid = relay.AllocateSid();
    Fd a(Connect(relay.port())), b(Connect(relay.port()));
    EXPECT_EQ(Greet(a.fd, sid), 0);
    EXPECT_EQ(Greet(b.fd, sid), 0);
    ASSERT_TRUE(Send(a.fd, "ping"));
    EXPECT_EQ(Recv(b.fd, 4), "ping");
  }
  {
    TcpRelayOptions o;
    o.mode = TcpRelayOptions::Mode::kCut;
    o.cut_after = 10;
    TcpRelay relay(o);
    ASSERT_TRUE(relay.Start("127.0.0.1", 0));
    const std::string sid = relay.AllocateSid();
    Fd a(Connect(relay.port())), b(Connect(relay.port()));
    ASSERT_EQ(Greet(a.fd, sid), 0);
    ASSERT_EQ(Greet(b.fd, sid), 0);
    ASSERT_TRUE(Send(a.fd, "0123456789"));
    EXPECT_EQ(Recv(b.fd, 10), "0123456789");
    EXPECT_EQ(Recv(b.fd, 1), "");  // cut after ten bytes
    EXPECT_EQ(Recv(a.fd, 1), "");
  }
}

TEST(TcpRelay, StopClosesWaitingAndPairedClients) {
  TcpRelay relay;
  ASSERT_TRUE(relay.Start("127.0.0.1", 0));
  const std::string one = relay.AllocateSid(), two = relay.AllocateSid();
  Fd a(Connect(relay.port())), b(Connect(relay.port())), c(Connect(relay.port()));
  ASSERT_EQ(Greet(a.fd, one), 0);
  ASSERT_EQ(Greet(b.fd, one), 0);
  ASSERT_EQ(Greet(c.fd, two), 0);  // waits for a partner
  relay.Stop();
  for (int fd : {a.fd, b.fd, c.fd}) EXPECT_EQ(Recv(fd, 1), "");
}

}  // namespace
