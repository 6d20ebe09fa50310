// The relay server with clients that speak its greeting by hand over loopback.
#include "tools/tcprelay/tcp_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tools/tcprelay/relay_test_client.h"

namespace {

using namespace relaytest;
using zvtools::TcpRelay;
using zvtools::TcpRelayOptions;

TEST(TcpRelay, PairsTwoClientsOfOneIdAndCopiesBothWays) {
  TcpRelay relay;
  ASSERT_TRUE(relay.Start("127.0.0.1", 0));
  const std::string sid = Alloc(relay.port());
  ASSERT_EQ(sid.size(), 40u);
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
