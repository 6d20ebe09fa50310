/*
 * Exercises address parsing, exact receives, full sends and bounded connects on real sockets.
 * Stream tests use a connected Unix socket pair, with a second thread wherever one side would
 * otherwise block the other. Connect tests use a loopback listener that accepts nothing. The last
 * test runs a connect and a receive inside a CUtilThread and ends each with Stop. Long time limits
 * are there to catch a hang; only the first connect in ConnectOutcomes is meant to run out of
 * time.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util_thread.h"

namespace {

TEST(Socket, ParseIPv4Table) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t host_order;
  };
  const Case cases[] = {
      {"10.0.0.5", true, 0x0A000005}, {"255.255.255.255", true, 0xFFFFFFFF}, {"0.0.0.0", true, 0},
      {"256.1.1.1", false, 0},        {"1.2.3", false, 0},                    {"1.2.3.4.5", false, 0},
      {"1.2.3.4 ", false, 0},         {" 1.2.3.4", false, 0},                 {"1..3.4", false, 0},
      {"0001.2.3.4", false, 0},       {"1.2.3.-4", false, 0},                 {"a.b.c.d", false, 0},
      {"", false, 0},                 {"1.2.3.4\r\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    in_addr a{};
    ASSERT_EQ(zplat::ParseIPv4(c.text, &a), c.ok);
    if (c.ok) {
      EXPECT_EQ(ntohl(a.s_addr), c.host_order);
      // Formatting must give back the same text, which holds because the accepted cases have no
      // leading zeros.
      EXPECT_EQ(zplat::FormatIPv4(a), c.text);
    }
  }
  EXPECT_FALSE(zplat::ParseIPv4(nullptr, nullptr));
}

struct Pair {
  int fds[2];
  // Owns both descriptors until destruction. A test that closes one early must put another open
  // descriptor in its place.
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
};

TEST(Socket, RecvExactWaitsForPiecesAndStopsAtTheMessage) {
  Pair p;
  std::thread writer([&] {
    // One byte per write, so the receiver may find only part of its four bytes and has to keep
    // waiting.
    for (char c : std::string("abcdefgh")) ASSERT_EQ(write(p.fds[1], &c, 1), 1);
  });
  char got[5] = {};
  EXPECT_EQ(zplat::RecvExact(p.fds[0], got, 4, 60000), 4u);
  EXPECT_EQ(std::string(got, 4), "abcd");
  writer.join();
  EXPECT_EQ(zplat::RecvExact(p.fds[0], got, 4, 60000), 4u);  // the rest stayed in the socket
  EXPECT_EQ(std::string(got, 4), "efgh");
}

TEST(Socket, RecvExactReportsAShortMessageAtEndOfStream) {
  Pair p;
  ASSERT_EQ(write(p.fds[1], "abc", 3), 3);
  // Ends the stream behind the three bytes already queued, so a receive of eight returns 3 instead
  // of waiting for more.
  shutdown(p.fds[1], SHUT_WR);
  char got[8];
  EXPECT_EQ(zplat::RecvExact(p.fds[0], got, 8, 60000), 3u);
  EXPECT_EQ(zplat::RecvExact(p.fds[0], got, 8, 0), 0u);
}

TEST(Socket, SendAllDeliversMoreThanTheSocketBufferHolds) {
  Pair p;
  std::vector<uint8_t> data(4 << 20);
  // The pattern repeats only every 256 bytes, because 7 is odd, so lost or reordered data shows up
  // in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got(data.size());
  // Must run alongside the send: nobody else drains the socket, and SendAll could not finish once
  // its buffer was full.
  std::thread reader([&] { EXPECT_EQ(zplat::RecvExact(p.fds[0], got.data(), got.size(), 600000), got.size()); });
  EXPECT_TRUE(zplat::SendAll(p.fds[1], data.data(), data.size()));
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(Socket, SendAllFailsOnAClosedPeerWithoutSignal) {
  Pair p;
  // Writing to a closed peer raises SIGPIPE by default, which would end the whole test program
  // instead of returning false.
  close(p.fds[0]);
  p.fds[0] = socket(AF_UNIX, SOCK_STREAM, 0);  // keep the destructor's close harmless
  EXPECT_FALSE(zplat::SendAll(p.fds[1], "x", 1));
}

// A listener that takes no connection: its queue is full after one, so a further connect
// waits for an answer that never comes.
struct Silent {
  zplat::Socket listener = zplat::NewTcpSocket();
  zplat::Socket first = zplat::NewTcpSocket();
  sockaddr_in addr{};
  Silent() {
    in_addr lo{};
    zplat::ParseIPv4("127.0.0.1", &lo);
    // Port 0 lets the kernel choose a free port; getsockname then stores the chosen one in addr
    // for the later connects.
    addr = zplat::MakeAddr(lo, 0);
    EXPECT_EQ(bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_EQ(listen(listener.fd(), 0), 0);
    // The kernel completes this connection without an accept, and it then occupies the queue for
    // as long as first stays open.
    EXPECT_EQ(zplat::ConnectWithTimeout(first.fd(), addr, 60000), zplat::ConnectResult::kConnected);
  }
};

TEST(Socket, ConnectOutcomes) {
  Silent s;
  zplat::Socket extra = zplat::NewTcpSocket();
  EXPECT_EQ(zplat::ConnectWithTimeout(extra.fd(), s.addr, 50), zplat::ConnectResult::kFailed);
  zplat::Socket refused = zplat::NewTcpSocket();
  // Copied while the listener is open. Once it is closed the port has no listener and the connect
  // is refused; a refusal and a timeout both come back as kFailed.
  sockaddr_in closed = s.addr;
  s.listener.reset();
  EXPECT_EQ(zplat::ConnectWithTimeout(refused.fd(), closed, 60000), zplat::ConnectResult::kFailed);
}

// A worker in a connect and in a receive ends on Stop without running into the bound.
TEST(Socket, StopEndsAWorkerInConnectOrReceive) {
  Silent s;
  static Silent* silent = &s;
  static Pair* pair = nullptr;
  Pair p;
  pair = &p;
  static std::atomic<bool> entered{false};
  static std::atomic<int> outcome{0};
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture and reach the test's objects through
    // statics.
    int (*body)(void*);
  };
  const Case cases[] = {
      {"connect", [](void*) -> int {
         zplat::Socket c = zplat::NewTcpSocket();
         entered = true;
         outcome = zplat::ConnectWithTimeout(c.fd(), silent->addr, 600000) == zplat::ConnectResult::kFailed ? 1 : 2;
         return 0;
       }},
      {"receive", [](void*) -> int {
         char b[4];
         entered = true;
         outcome = zplat::RecvExact(pair->fds[0], b, 4, 600000) == 0 ? 1 : 2;
         return 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entered = false;
    outcome = 0;
    CUtilThread t;
    ASSERT_EQ(t.Start(c.body, nullptr), 1);
    while (!entered) std::this_thread::yield();
    t.Stop(60000);
    // 0 means the body never stored a result and 2 that the call ended in another way; 1 shows
    // that it failed and the worker got past it before Stop returned.
    EXPECT_EQ(outcome.load(), 1);
  }
}

}  // namespace
