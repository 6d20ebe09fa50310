// Channel base and the direct TCP channel over real loopback sockets, in the test's own network
// namespace (the module's port range is fixed).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/testsupport/log_capture.h"
#include "velcona/channel_direct_tcp.h"
#include "velcona/channel_udp.h"
#include "velcona/module.h"
#include "velcona/selection.h"
#include "velcona/net_util.h"
#include "velcona/tests/channel_support.h"
#include "velcona/tests/proxy_servers.h"

using namespace velcona;

namespace {

using vtest::Bytes;
using vtest::DataFrame;
using vtest::Read;
using vtest::Recorder;
using vtest::TestFrame;
using vtest::Write;

const std::string kOverdue = "CUtilThread - TerminateThread\r\n";

std::string Name(const P2PCandidate& c) { return c.name; }

// ---- The vocabulary

TEST(ChannelKinds, TableNamesAndFraming) {
  struct Case {
    int kind;
    const char* session_name;
    const char* hosting_name;
    bool tcp;
    int transport;
  };
  const Case cases[] = {
      {1, "m-raw-udp", "h-raw-udp", false, kTransportUdp},
      {2, "m-tcp", "h-tcp", true, kTransportTcp},
      {3, "m-rtp-ice-tcp", "h-rtp-ice-tcp", true, kTransportTcp},
      {4, "m-rtp-ice-local", "h-rtp-ice-local", false, kTransportUdp},
      {5, "m-rtp-ice-traversal", "h-rtp-ice-traversal", false, kTransportUdp},
      {6, "m-rtp-ice-relay-tcp", "h-rtp-ice-relay-tcp", true, kTransportTcp},
      {7, "m-rtp-ice-relay-udp", "h-rtp-ice-relay-udp", false, kTransportUdp},
      {8, "m-rtp-ice-relay-http", "h-rtp-ice-relay-http", true, kTransportHttp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    char name[128] = "old";
    ASSERT_TRUE(FormatChannelName(c.kind, kSideSession, name));
    EXPECT_STREQ(name, c.session_name);
    ASSERT_TRUE(FormatChannelName(c.kind, kSideHosting, name));
    EXPECT_STREQ(name, c.hosting_name);
    EXPECT_EQ(IsTcpKind(c.kind), c.tcp);
    ASSERT_NE(FindKind(c.kind), nullptr);
    EXPECT_EQ(FindKind(c.kind)->transport, c.transport);
  }
  for (int kind : {0, 9, -1}) {
    char name[128] = "unchanged";
    EXPECT_FALSE(FormatChannelName(kind, kSideSession, name));
    EXPECT_STREQ(name, "unchanged");
    EXPECT_EQ(FindKind(kind), nullptr);
  }
}

TEST(ChannelBase, UsableAndTestOkTruthTables) {
  struct Case {
    uint32_t local, remote;
    int state;
    int usable, test_ok;
  };
  const Case cases[] = {
      {kSlotGatherFailed, kSlotTestFailed, kStateInitialised, 0, 0},
      {kSlotGatherFailed, kSlotTesting, kStateInitialised, 1, 0},
      {kSlotFailedOther, kSlotClosed, kStateInitialised, 0, 0},
      {kSlotTestPassed, kSlotTestFailed, kStateInitialised, 1, 1},
      {kSlotTestPassed | kSlotTestFailed, kSlotTestFailed, kStateInitialised, 0, 1},
      {0, kSlotTestPassed, kStateReset, 1, 1},
      {kSlotTestPassed, 0, kStateDisabled, 0, 0},  // flags left from before: disabled wins
      {kSlotActive, kSlotActive, kStateActive, 1, 1},
      {0, 0, kStateActive, 1, 1},
      {0, 0, kStateInitialised, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.local << "/" << c.remote << "/" << c.state);
    CP2PChannelDirectTcp ch;
    ch.SetSlotFlagsForTesting(c.local, c.remote, c.state);
    EXPECT_EQ(ch.IsUsable(kKindIceTcp), c.usable);
    EXPECT_EQ(ch.IsTestOk(kKindIceTcp), c.test_ok);
    EXPECT_EQ(ch.IsTestOk(kKindIceLocal), c.test_ok);  // answers for its own kind
  }
}

TEST(ChannelBase, KindNotServedAndDisable) {
  CP2PChannelDirectTcp ch;
  Recorder rec;
  ASSERT_EQ(ch.Init(&Recorder::Callback, &rec), 1);
  EXPECT_EQ(ch.GetSlotCount(), 1);
  EXPECT_EQ(ch.GetLocalCandidate(kKindIceTcp).kind, kKindIceTcp);
  EXPECT_EQ(Name(ch.GetLocalCandidate(kKindIceTcp)), "m-rtp-ice-tcp");
  EXPECT_EQ(std::strlen(ch.GetLocalCandidate(kKindIceTcp).sid), 40u);
  // Another kind: nothing changes, closed questions answer 1, disabled answers 0.
  EXPECT_EQ(ch.IsLocalClosed(kKindIceLocal), 1);
  EXPECT_EQ(ch.IsRemoteClosed(kKindIceLocal), 1);
  EXPECT_EQ(ch.IsUsable(kKindIceLocal), 0);
  ch.Disable(kKindIceLocal);
  ch.CloseLocal(kKindIceLocal);
  ch.Activate(kKindIceLocal);
  EXPECT_EQ(ch.IsDisabled(kKindIceLocal), 0);
  EXPECT_EQ(ch.IsDisabled(kKindIceTcp), 0);
  EXPECT_EQ(ch.state(), kStateInitialised);
  EXPECT_EQ(ch.IsLocalClosed(kKindIceTcp), 0);
  ch.SetSlotValue(7, kKindIceLocal);
  EXPECT_EQ(ch.GetSlotValue(kKindIceTcp), 7);

  ch.CloseLocal(kKindIceTcp);
  EXPECT_EQ(ch.IsLocalClosed(kKindIceTcp), static_cast<int>(kSlotClosed));
  ch.Disable(kKindIceTcp);
  EXPECT_EQ(ch.IsDisabled(kKindIceTcp), 1);
  EXPECT_EQ(ch.local_flags(), kSlotClosed);
  EXPECT_EQ(ch.remote_flags(), kSlotClosed);
  ch.Activate(kKindIceTcp);  // a disabled kind is not activated
  EXPECT_EQ(ch.IsActive(kKindIceTcp), 0);
  // Init gives the local candidate a new session id.
  const std::string before = ch.GetLocalCandidate(kKindIceTcp).sid;
  ch.Init(&Recorder::Callback, &rec);
  EXPECT_NE(before, ch.GetLocalCandidate(kKindIceTcp).sid);
  EXPECT_EQ(ch.StartTest(kKindIceTcp), 0);  // no remote candidate
  ch.Stop();
  EXPECT_TRUE(rec.Events().empty());
}

// ---- Two channels over loopback

struct Pair {
  Recorder rec_a, rec_b;
  std::shared_ptr<CP2PChannelDirectTcp> a = std::make_shared<CP2PChannelDirectTcp>();
  std::shared_ptr<CP2PChannelDirectTcp> b = std::make_shared<CP2PChannelDirectTcp>();
  Pair() {
    a->Init(&Recorder::Callback, &rec_a);
    b->Init(&Recorder::Callback, &rec_b);
    EXPECT_EQ(a->Listen("127.0.0.1"), 1);
    EXPECT_EQ(b->Listen("127.0.0.1"), 1);
    a->SetRemoteCandidate(b->GetLocalCandidate(kKindIceTcp), kKindIceTcp);
    b->SetRemoteCandidate(a->GetLocalCandidate(kKindIceTcp), kKindIceTcp);
  }
  ~Pair() {
    a->Stop();
    b->Stop();
  }
  // Both gather and test; A's own connection carries the channel, as when A's activation went
  // through and B was told of it.
  void Connect() {
    ASSERT_EQ(a->StartGather(kKindIceTcp), 1);
    ASSERT_EQ(b->StartGather(kKindIceTcp), 1);
    ASSERT_EQ(a->StartTest(kKindIceTcp), 1);
    ASSERT_TRUE(rec_a.WaitForEvent(kEventTest, 0));
    ASSERT_TRUE(rec_b.WaitFor([&](auto&) { return (b->local_flags() & kSlotTestPassed) != 0; }));
    a->UseSocket(1);
    b->UseSocket(0);
  }
};

TEST(DirectTcp, GatherGreetTestActivateAndExchangeFrames) {
  zvtest::LogCapture log;
  Pair p;
  const P2PCandidate la = p.a->GetLocalCandidate(kKindIceTcp);
  const P2PCandidate lb = p.b->GetLocalCandidate(kKindIceTcp);
  EXPECT_STREQ(la.ip, "127.0.0.1");
  EXPECT_GE(la.port, kFirstLocalPort);  // the first free ports of the range
  EXPECT_GT(lb.port, la.port);
  const std::string bport = std::to_string(lb.port);
  p.Connect();
  ASSERT_TRUE(p.rec_a.WaitForEvent(kEventGather, 0));
  ASSERT_TRUE(p.rec_b.WaitForEvent(kEventGather, 0));
  EXPECT_EQ(p.a->HasOutgoingSuccess(), 1);
  EXPECT_EQ(p.b->IsActive(kKindIceTcp), 1);
  EXPECT_EQ(p.a->local_flags(), kSlotActive);

  const std::string one = DataFrame("from a"), two = DataFrame(std::string(3000, 'b'), 4, 5);
  EXPECT_EQ(p.a->Send(reinterpret_cast<const uint8_t*>(one.data()), static_cast<int>(one.size()), 5),
            static_cast<int>(one.size()));
  EXPECT_EQ(p.b->Send(reinterpret_cast<const uint8_t*>(two.data()), static_cast<int>(two.size()), 0),
            static_cast<int>(two.size()));
  ASSERT_TRUE(p.rec_b.WaitForEvent(kEventData, 0));
  ASSERT_TRUE(p.rec_a.WaitForEvent(kEventData, 0));
  EXPECT_EQ(p.rec_b.Frames(), std::vector<std::string>{one});
  EXPECT_EQ(p.rec_a.Frames(), std::vector<std::string>{two});
  for (const vtest::Event& e : p.rec_b.Events())
    if (e.event == kEventData) {
      EXPECT_EQ(e.kind, kKindIceTcp);
      EXPECT_EQ(e.type, static_cast<int>(kMsgData));
    }

  char ip[16];
  uint16_t port = 0;
  p.b->GetAcceptedPeer(ip, &port);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(p.b->GetRemoteCandidate(kKindIceTcp).port, la.port);  // the remote candidate stays
  EXPECT_TRUE(log.Has("start with the other tcp candidate address the connection test, channel:m-rtp-ice-tcp, "
                      "ip:127.0.0.1, port:" + bport));
  EXPECT_TRUE(log.Has("tcp connection to the other candidate address succeed, IP:127.0.0.1, nPort:" + bport +
                      ", not use proxy"));
  EXPECT_TRUE(log.Has("the other tcp connection is successful, channel:m-rtp-ice-tcp, from ip:127.0.0.1, from port:" +
                      std::to_string(port)));
  EXPECT_TRUE(log.Has("the other tcp candidate address connection test succeed, channel:m-rtp-ice-tcp, "
                      "ip:127.0.0.1, port:" + bport));
  for (const auto& r : log.Records()) {
    if (r.text.rfind("tcp connection to the other", 0) == 0) {
      EXPECT_EQ(r.module, "Strandel");
    } else if (r.text.find("channel:") != std::string::npos) {
      EXPECT_EQ(r.module, "Velcona");
    }
  }
}

// A peer played by hand: it connects to `ch`, greets with the right id and passes the test.
zplat::Socket HandPeer(CP2PChannelDirectTcp& ch) {
  zplat::Socket s = vtest::ConnectLoopback(ch.GetLocalCandidate(kKindIceTcp).port);
  EXPECT_EQ(vtest::PeerGreet(s.fd(), ch.GetLocalCandidate(kKindIceTcp).sid), 0);
  EXPECT_TRUE(Write(s.fd(), TestFrame(1, 0x1234)));
  EXPECT_EQ(Read(s.fd(), 12), TestFrame(2, 0x1234));
  return s;
}

std::shared_ptr<CP2PChannelDirectTcp> ListeningChannel(Recorder& rec) {
  auto ch = std::make_shared<CP2PChannelDirectTcp>();
  ch->Init(&Recorder::Callback, &rec);
  EXPECT_EQ(ch->Listen("127.0.0.1"), 1);
  EXPECT_EQ(ch->StartGather(kKindIceTcp), 1);
  return ch;
}

TEST(DirectTcp, FramesAreWholeWhateverTheChunking) {
  Recorder rec;
  auto ch = ListeningChannel(rec);
  zplat::Socket peer = HandPeer(*ch);
  EXPECT_EQ(ch->local_flags() & kSlotTestPassed, kSlotTestPassed);
  EXPECT_EQ(rec.Count(kEventTest, 0) + rec.Count(kEventTest, -1), 0);  // the accepting end raises no test event
  ch->UseSocket(0);

  std::vector<std::string> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(DataFrame(std::string(static_cast<size_t>(1 + i * 700), char('a' + i))));
  std::string keepalive(reinterpret_cast<const char*>(kKeepAliveMessage), kKeepAliveBytes);
  // Byte by byte, then several frames (and a keepalive) in one write, then one split in two.
  for (char c : frames[0]) ASSERT_TRUE(Write(peer.fd(), std::string(1, c)));
  ASSERT_TRUE(Write(peer.fd(), frames[1] + keepalive + frames[2] + frames[3]));
  ASSERT_TRUE(Write(peer.fd(), frames[4] + frames[5].substr(0, 5)));
  ASSERT_TRUE(Write(peer.fd(), frames[5].substr(5)));
  ASSERT_TRUE(rec.WaitFor([](auto& es) {
    int n = 0;
    for (auto& e : es) n += e.event == kEventData;
    return n >= 6;
  }));
  EXPECT_EQ(rec.Frames(), frames);
  ch->Stop();
}

TEST(DirectTcp, KeepaliveAndSilenceOnAReplacedClock) {
  vtest::FakeClock clock;
  Recorder rec;
  auto ch = ListeningChannel(rec);
  zplat::Socket peer = HandPeer(*ch);
  ch->UseSocket(0);
  clock.Advance(kKeepAliveSendMs + 1);
  EXPECT_EQ(Read(peer.fd(), kKeepAliveBytes), std::string(reinterpret_cast<const char*>(kKeepAliveMessage), 8));
  EXPECT_EQ(rec.Count(kEventSilence, 0), 0);
  clock.Advance(kSilenceMs - kKeepAliveSendMs);
  ASSERT_TRUE(rec.WaitFor([](auto& es) {
    int n = 0;
    for (auto& e : es) n += e.event == kEventSilence && e.kind == kKindIceTcp;
    return n >= 2;  // repeated while the silence lasts
  }));
  ch->Stop();
}

TEST(DirectTcp, AStrangerFirstThenThePeer) {
  struct Case {
    const char* name;
    std::function<void(int fd, const std::string& sid)> stranger;
    std::string answer;  // what the stranger got back
    uint32_t flags;      // local flags after the stranger
  };
  const std::string wrong(40, 'f');
  const Case cases[] = {
      {"wrong session id",
       [&](int fd, const std::string&) { EXPECT_EQ(vtest::PeerGreet(fd, wrong), kGreetUnknownSid); },
       "", kSlotGathered | kSlotClosed | kSlotTestFailed},
      {"short session id message",
       [](int fd, const std::string& sid) {
         ASSERT_TRUE(Write(fd, Bytes({5, 1, 0})));
         ASSERT_EQ(Read(fd, 2), Bytes({5, 0}));
         ASSERT_TRUE(Write(fd, Bytes({5, 1, 40}) + sid.substr(0, 40) + Bytes({0})));  // 44 bytes
         shutdown(fd, SHUT_WR);
         EXPECT_EQ(Read(fd, 5), Bytes({5, 1, 0, 0, 0}));
       },
       "", kSlotGathered | kSlotClosed | kSlotTestFailed},
      {"closes in the middle",
       [](int fd, const std::string&) {
         ASSERT_TRUE(Write(fd, Bytes({5, 1})));
         shutdown(fd, SHUT_WR);
       },
       "", kSlotGathered | kSlotClosed | kSlotTestFailed},
      {"not a greeting", [](int fd, const std::string&) { ASSERT_TRUE(Write(fd, "GET / HTTP/1.0\r\n")); }, "",
       kSlotGathered | kSlotClosed | kSlotTestFailed},
      {"wrong test step",
       [](int fd, const std::string& sid) {
         ASSERT_EQ(vtest::PeerGreet(fd, sid), 0);
         ASSERT_TRUE(Write(fd, TestFrame(2, 7)));
       },
       "", kSlotGathered | kSlotClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvtest::LogCapture log;
    Recorder rec;
    auto ch = ListeningChannel(rec);
    const std::string sid = ch->GetLocalCandidate(kKindIceTcp).sid;
    {
      zplat::Socket stranger = vtest::ConnectLoopback(ch->GetLocalCandidate(kKindIceTcp).port);
      c.stranger(stranger.fd(), sid);
      // The channel answered and closed the stranger's connection.
      char b;
      EXPECT_EQ(zplat::RecvExact(stranger.fd(), &b, 1, 60000), 0u);
    }
    ASSERT_TRUE(rec.WaitFor([&](auto&) { return log.Has("local tcp connection test failed, channel:m-rtp-ice-tcp"); }));
    EXPECT_EQ(ch->local_flags(), c.flags);
    zplat::Socket peer = HandPeer(*ch);  // the listener is still there
    EXPECT_EQ(ch->local_flags(), kSlotGathered | kSlotTestPassed);
    EXPECT_EQ(ch->IsTestOk(kKindIceTcp), 1);
    ch->Stop();
  }
}

// Silent strangers fill every greeting place of the listener; the peer that comes after them
// still passes at once, and each newcomer past the bound closed the oldest stranger. The clock
// stands still, so no stranger's own greeting deadline passes however slowly this runs.
TEST(DirectTcp, SilentStrangersThenThePeer) {
  vtest::FakeClock clock;
  zvtest::LogCapture log;
  Recorder rec;
  auto ch = ListeningChannel(rec);
  const uint16_t port = ch->GetLocalCandidate(kKindIceTcp).port;
  const std::string accepted = "the other tcp connection is successful, channel:m-rtp-ice-tcp";
  auto accepted_count = [&] {
    int n = 0;
    for (const auto& r : log.Records()) n += r.text.rfind(accepted, 0) == 0;
    return n;
  };
  constexpr int kStrangers = kMaxDirectGreetings + 2;
  std::vector<zplat::Socket> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back(vtest::ConnectLoopback(port));
    ASSERT_TRUE(rec.WaitFor([&](auto&) { return accepted_count() == i + 1; })) << i;
  }
  zplat::Socket peer = HandPeer(*ch);
  EXPECT_EQ(ch->local_flags() & (kSlotTestPassed | kSlotClosed | kSlotTestFailed), kSlotTestPassed);
  char ip[16];
  uint16_t from = 0;
  ch->GetAcceptedPeer(ip, &from);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(from, ntohs(a.sin_port));  // the peer's connection, not the last stranger's
  // Three made room (two strangers and the peer); the others closed once the peer passed.
  for (auto& s : strangers) EXPECT_EQ(vtest::Drain(s.fd()), "");
  EXPECT_EQ(log.Count("local tcp connection test failed, channel:m-rtp-ice-tcp"), 3);
  ch->UseSocket(0);
  const std::string frame = DataFrame("after the strangers");
  ASSERT_TRUE(Write(peer.fd(), frame));
  ASSERT_TRUE(rec.WaitForEvent(kEventData, 0));
  EXPECT_EQ(rec.Frames(), std::vector<std::string>{frame});
  ch->Stop();
}

// Each greeting step has its own deadline on the channel's clock: a silent stranger and one that
// stopped after the hello are closed when theirs passes (the second is told its sid message is
// too short), without a real wait; the peer then passes.
TEST(DirectTcp, EachGreetingStepHasItsOwnDeadline) {
  vtest::FakeClock clock;
  zvtest::LogCapture log;
  Recorder rec;
  auto ch = ListeningChannel(rec);
  const uint16_t port = ch->GetLocalCandidate(kKindIceTcp).port;
  zplat::Socket silent = vtest::ConnectLoopback(port);
  zplat::Socket after_hello = vtest::ConnectLoopback(port);
  ASSERT_TRUE(Write(after_hello.fd(), Bytes({5, 1, 0})));
  EXPECT_EQ(Read(after_hello.fd(), 2), Bytes({5, 0}));
  ASSERT_TRUE(Write(after_hello.fd(), Bytes({5, 1, 40, 'x'})));  // and nothing more
  // Past the deadline both close.
  ASSERT_TRUE(rec.WaitFor([&](auto&) {
    if (log.Count("local tcp connection test failed, channel:m-rtp-ice-tcp") >= 2) return true;
    clock.Advance(1);
    return false;
  }));
  EXPECT_EQ(vtest::Drain(silent.fd()), "");
  EXPECT_EQ(vtest::Drain(after_hello.fd()), Bytes({5, 1, 0, 0, 0}));
  EXPECT_EQ(ch->local_flags() & (kSlotClosed | kSlotTestFailed), kSlotClosed | kSlotTestFailed);
  zplat::Socket peer = HandPeer(*ch);
  EXPECT_EQ(ch->local_flags() & (kSlotTestPassed | kSlotClosed | kSlotTestFailed), kSlotTestPassed);
  ch->Stop();
}

TEST(DirectTcp, NoListenerOnEitherSideFailsBoth) {
  zvtest::LogCapture log;
  Recorder rec;
  auto ch = ListeningChannel(rec);
  P2PCandidate nobody = ch->GetLocalCandidate(kKindIceTcp);
  nobody.port = kLastLocalPort;  // nothing listens there
  ch->SetRemoteCandidate(nobody, kKindIceTcp);
  ASSERT_EQ(ch->StartTest(kKindIceTcp), 1);
  ASSERT_TRUE(rec.WaitFor([&](auto&) {
    return log.Has("the other tcp candidate address connection test failed, channel:m-rtp-ice-tcp, "
                   "ip:127.0.0.1, port:34999");
  }));
  EXPECT_EQ(ch->remote_flags() & (kSlotClosed | kSlotTestFailed | kSlotTesting), kSlotClosed | kSlotTestFailed);
  EXPECT_TRUE(log.Has("tcp connection to the other candidate address failed, IP:127.0.0.1, nPort:34999, not use proxy"));
  EXPECT_EQ(rec.Count(kEventTest, -1), 0);  // one end still may pass
  EXPECT_EQ(ch->IsUsable(kKindIceTcp), 1);
  {
    zplat::Socket stranger = vtest::ConnectLoopback(ch->GetLocalCandidate(kKindIceTcp).port);
    ASSERT_TRUE(Write(stranger.fd(), "x"));
    shutdown(stranger.fd(), SHUT_WR);
  }
  ASSERT_TRUE(rec.WaitForEvent(kEventTest, -1));
  EXPECT_TRUE(log.Has("both tcp connection test failed, channel:m-rtp-ice-tcp, ip:127.0.0.1, port:34999"));
  EXPECT_EQ(ch->IsUsable(kKindIceTcp), 0);
  ch->Stop();
}

TEST(DirectTcp, TestWindowEndsOnAReplacedClock) {
  vtest::FakeClock clock;
  zvtest::LogCapture log;
  Recorder rec;
  auto ch = ListeningChannel(rec);
  ASSERT_TRUE(rec.WaitForEvent(kEventGather, 0));
  // The wait worker notes its start a moment after the gather event: move the clock until it
  // has seen a whole window pass.
  ASSERT_TRUE(rec.WaitFor([&](auto& es) {
    for (auto& e : es)
      if (e.event == kEventTest && e.code == -1) return true;
    clock.Advance(kTestWindowMs + 1);
    return false;
  }));
  EXPECT_TRUE(log.Has("tcp connection test timeout, channel:, ip:, port:0"));
  EXPECT_EQ(ch->local_flags() & kSlotTestFailed, kSlotTestFailed);
  ch->Stop();
}

TEST(DirectTcp, OversizedFrameIsASocketErrorAtOnce) {
  zvtest::LogCapture log;
  Recorder rec;
  auto ch = ListeningChannel(rec);
  zplat::Socket peer = HandPeer(*ch);
  ch->UseSocket(0);
  // A head that promises 70000 bytes: no buffer of this channel could ever hold it.
  ASSERT_TRUE(Write(peer.fd(), Bytes({0x80, 0x02, 0, 0, 0, 1, 0x11, 0x70, 0, 1, 0, 2})));
  ASSERT_TRUE(rec.WaitForEvent(kEventSocketError, -1));
  EXPECT_TRUE(log.Has("tcp socket error, channel:m-rtp-ice-tcp"));
  EXPECT_EQ(rec.Frames().size(), 0u);
  ch->Stop();
}

TEST(DirectTcp, ConcurrentSendsArriveAsWholeFrames) {
  Recorder rec;
  auto ch = ListeningChannel(rec);
  zplat::Socket peer = HandPeer(*ch);
  ch->UseSocket(0);
  constexpr int kPerThread = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string f = DataFrame(std::string(static_cast<size_t>(100 + (i * 37 + t * 1000) % 5000), char('A' + t)),
                                        static_cast<uint16_t>(t), static_cast<uint16_t>(i));
        ASSERT_EQ(ch->Send(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()), 0),
                  static_cast<int>(f.size()));
      }
    });
  std::vector<int> next(3, 0);
  for (int n = 0; n < 3 * kPerThread; ++n) {
    const std::string head = Read(peer.fd(), kTcpHeadBytes);
    ASSERT_EQ(head.size(), kTcpHeadBytes);
    const auto* h = reinterpret_cast<const uint8_t*>(head.data());
    ASSERT_EQ(h[0], 0x80);
    const size_t body = (size_t{h[4]} << 24 | size_t{h[5]} << 16 | size_t{h[6]} << 8 | h[7]) - 4;
    const int t = h[8] << 8 | h[9];
    const int i = h[10] << 8 | h[11];
    ASSERT_LT(t, 3);
    EXPECT_EQ(i, next[t]++);  // each thread's frames in its order
    const std::string payload = Read(peer.fd(), body);
    ASSERT_EQ(payload, std::string(static_cast<size_t>(100 + (i * 37 + t * 1000) % 5000), char('A' + t)));
  }
  for (auto& s : senders) s.join();
  ch->Stop();
}

TEST(DirectTcp, APeerThatStopsReadingBlocksOnlyItsOwnSender) {
  zvtest::DebugCapture dbg;
  Recorder rec_stalled, rec_other;
  auto stalled = ListeningChannel(rec_stalled);
  zplat::Socket deaf = HandPeer(*stalled);
  stalled->UseSocket(0);
  auto other = ListeningChannel(rec_other);
  zplat::Socket reader = HandPeer(*other);
  other->UseSocket(0);

  std::atomic<int> last{0};
  std::atomic<bool> blocked{false};
  std::thread sender([&] {
    const std::string big = DataFrame(std::string(60000, 'z'));
    for (;;) {
      blocked = true;
      const int r = stalled->Send(reinterpret_cast<const uint8_t*>(big.data()), static_cast<int>(big.size()), 0);
      if (r <= 0) {
        last = r;
        return;
      }
    }
  });
  while (!blocked) std::this_thread::yield();
  // The other channel sends and receives as usual meanwhile.
  const std::string f = DataFrame("still moving");
  EXPECT_EQ(other->Send(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()), 1),
            static_cast<int>(f.size()));
  EXPECT_EQ(Read(reader.fd(), f.size()), f);
  stalled->Stop();  // wakes the blocked sender
  sender.join();
  EXPECT_EQ(last.load(), -1);
  other->Stop();
  EXPECT_TRUE(dbg.Texts().empty());  // every worker ended within its bound
}

// The connecting end's steps against the accepting end of a channel, and answers that arrive
// together with what follows them.
TEST(TcpClient, GreetAndTestReadExactlyTheirMessages) {
  Recorder rec;
  auto ch = ListeningChannel(rec);
  const P2PCandidate local = ch->GetLocalCandidate(kKindIceTcp);
  {
    zplat::Socket wrong = vtest::ConnectLoopback(local.port);
    EXPECT_FALSE(CP2PChannelTcpClient::Greet(wrong.fd(), std::string(40, '0').c_str()));
  }
  zplat::Socket s = vtest::ConnectLoopback(local.port);
  ASSERT_TRUE(CP2PChannelTcpClient::Greet(s.fd(), local.sid));
  ASSERT_TRUE(CP2PChannelTcpClient::TestConnection(s.fd()));
  ASSERT_TRUE(rec.WaitFor([&](auto&) { return (ch->local_flags() & kSlotTestPassed) != 0; }));
  ch->Stop();

  // An acceptor that sends every answer at once, with the next bytes right behind them.
  vtest::ScriptedProxy eager([](int fd) {
    Read(fd, 3);
    Write(fd, Bytes({5, 0}) + Bytes({5, 0, 0, 0, 0}) + "NEXT");
    Read(fd, 45);
    Read(fd, 1);
  });
  zplat::Socket e = vtest::ConnectLoopback(eager.port());
  ASSERT_TRUE(CP2PChannelTcpClient::Greet(e.fd(), local.sid));
  EXPECT_EQ(Read(e.fd(), 4), "NEXT");
}

TEST(DirectTcp, TestGoesThroughTheModuleProxyWhenTheDirectConnectFails) {
  zvtest::LogCapture log;
  Recorder rec_a, rec_b;
  auto b = ListeningChannel(rec_b);
  const uint16_t b_port = b->GetLocalCandidate(kKindIceTcp).port;
  std::string request;
  {
    // An HTTP proxy that reaches the peer's listener, wherever the request points.
    vtest::ScriptedProxy proxy([&](int fd) {
      while (request.find("\r\n\r\n") == std::string::npos) request += Read(fd, 1);
      zplat::Socket up = vtest::ConnectLoopback(b_port);
      Write(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
      std::thread down([&] {
        char buf[512];
        for (ssize_t n; (n = zplat::RecvSome(up.fd(), buf, sizeof buf)) > 0;) Write(fd, std::string(buf, n));
        shutdown(fd, SHUT_WR);
      });
      char buf[512];
      for (ssize_t n; (n = zplat::RecvSome(fd, buf, sizeof buf)) > 0;) Write(up.fd(), std::string(buf, n));
      shutdown(up.fd(), SHUT_WR);
      down.join();
    });
    VCNS_PROXYINFO p{};
    p.type = VCNS_PROXY_HTTP;
    std::u16string(u"127.0.0.1").copy(p.host, 99);
    p.port = proxy.port();
    SetModuleProxy(p);

    auto a = std::make_shared<CP2PChannelDirectTcp>();
    a->Init(&Recorder::Callback, &rec_a);
    P2PCandidate remote = b->GetLocalCandidate(kKindIceTcp);
    std::strcpy(remote.ip, "127.0.0.2");  // loopback, but nothing listens on it there
    a->SetRemoteCandidate(remote, kKindIceTcp);
    ASSERT_EQ(a->StartTest(kKindIceTcp), 1);
    ASSERT_TRUE(rec_a.WaitForEvent(kEventTest, 0));
    SetModuleProxy(VCNS_PROXYINFO{});
    a->Stop();
    b->Stop();
  }
  const std::string port = std::to_string(b_port);
  EXPECT_EQ(request.rfind("CONNECT 127.0.0.2:" + port + " HTTP/1.0\r\n", 0), 0u) << request;
  EXPECT_TRUE(log.Has("tcp connection to the other candidate address failed, IP:127.0.0.2, nPort:" + port +
                      ", not use proxy"));
  EXPECT_TRUE(log.Has("tcp connection to the other candidate address succeed, IP:127.0.0.2, nPort:" + port +
                      ", use proxy"));
}

TEST(DirectTcp, StopFromEveryStateEndsWithinTheBound) {
  zvtest::DebugCapture dbg;
  // The workers' natural waits here last many seconds; a stop that wakes them ends at once. The
  // bound is widened so that a worker scheduled late on a loaded machine is not taken for one
  // that ignored its stop.
  const vtest::StopBoundScope widened(vtest::kWidenedStopMs);
  // A listener that takes connections and never answers: a test that waits for its greeting.
  uint16_t silent_port = 0;
  zplat::Socket silent = zplat::NewTcpSocket();
  {
    in_addr lo{};
    zplat::ParseIPv4("127.0.0.1", &lo);
    sockaddr_in a = zplat::MakeAddr(lo, 0);
    ASSERT_EQ(bind(silent.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent.fd(), 8), 0);
    socklen_t len = sizeof a;
    getsockname(silent.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    silent_port = ntohs(a.sin_port);
  }
  struct Case {
    const char* name;
    std::function<void(CP2PChannelDirectTcp&, Recorder&)> reach;
  };
  const Case cases[] = {
      {"constructed", [](CP2PChannelDirectTcp&, Recorder&) {}},
      {"initialised", [](CP2PChannelDirectTcp& ch, Recorder& r) { ch.Init(&Recorder::Callback, &r); }},
      {"gathering",
       [](CP2PChannelDirectTcp& ch, Recorder& r) {
         ch.Init(&Recorder::Callback, &r);
         ASSERT_EQ(ch.Listen("127.0.0.1"), 1);
         ASSERT_EQ(ch.StartGather(kKindIceTcp), 1);
         ASSERT_TRUE(r.WaitForEvent(kEventGather, 0));
       }},
      {"greeting a stranger that says nothing",
       [](CP2PChannelDirectTcp& ch, Recorder& r) {
         ch.Init(&Recorder::Callback, &r);
         ASSERT_EQ(ch.Listen("127.0.0.1"), 1);
         ASSERT_EQ(ch.StartGather(kKindIceTcp), 1);
         ASSERT_TRUE(r.WaitForEvent(kEventGather, 0));
         static zplat::Socket mute;
         mute = vtest::ConnectLoopback(ch.GetLocalCandidate(kKindIceTcp).port);
       }},
      {"testing against a silent peer",
       [silent_port](CP2PChannelDirectTcp& ch, Recorder& r) {
         ch.Init(&Recorder::Callback, &r);
         P2PCandidate c{};
         std::strcpy(c.ip, "127.0.0.1");
         c.port = silent_port;
         ch.SetRemoteCandidate(c, kKindIceTcp);
         ASSERT_EQ(ch.StartTest(kKindIceTcp), 1);
         ASSERT_TRUE(r.WaitFor([&](auto&) { return (ch.remote_flags() & kSlotTesting) != 0; }));
       }},
      {"active",
       [](CP2PChannelDirectTcp& ch, Recorder& r) {
         ch.Init(&Recorder::Callback, &r);
         ASSERT_EQ(ch.Listen("127.0.0.1"), 1);
         ASSERT_EQ(ch.StartGather(kKindIceTcp), 1);
         static zplat::Socket peer;
         peer = HandPeer(ch);
         ch.UseSocket(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto ch = std::make_shared<CP2PChannelDirectTcp>();
    c.reach(*ch, rec);
    ch->Stop();
    EXPECT_EQ(ch->IsDisabled(kKindIceTcp), 1);
    const size_t before = rec.Events().size();
    ch.reset();
    EXPECT_EQ(rec.Events().size(), before);  // nothing raised after Stop
  }
  EXPECT_TRUE(dbg.Texts().empty());
}

// ---- The selection rule on real channels

int EntriesIn(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// One round: a listening, gathering direct TCP channel and a gathering UDP channel lose their
// kinds through the selection rule, from an owner's thread or from a channel worker's event
// (then the stop runs on the release thread). With `counted`, the channels' threads and
// descriptors are checked to be gone exactly when the last kind went.
void SelectionRound(bool on_worker, bool counted) {
  const int fds = EntriesIn("/proc/self/fd"), threads = EntriesIn("/proc/self/task");
  auto disable = [&](const P2PChannels& c, int kind) {
    if (on_worker) {
      const velcona::WorkerScope worker;
      DisableKind(c, kind);
    } else {
      DisableKind(c, kind);
    }
    velcona::WaitForReleases();
  };
  Recorder rec_tcp, rec_udp;
  auto tcp = std::make_shared<CP2PChannelDirectTcp>();
  tcp->Init(&Recorder::Callback, &rec_tcp);
  ASSERT_EQ(tcp->Listen("127.0.0.1"), 1);
  ASSERT_EQ(tcp->StartGather(kKindIceTcp), 1);
  ASSERT_TRUE(rec_tcp.WaitForEvent(kEventGather, 0));
  const uint16_t port = tcp->GetLocalCandidate(kKindIceTcp).port;
  auto udp = std::make_shared<CP2PChannelUdp>();
  udp->Init(&Recorder::Callback, &rec_udp);
  ASSERT_TRUE(udp->OpenSocket("127.0.0.1"));
  ASSERT_EQ(udp->StartGather(kKindIceLocal), 1);
  ASSERT_TRUE(rec_udp.WaitForEvent(kEventGather, 0));
  const P2PChannels channels{tcp, udp, nullptr, nullptr};

  disable(channels, kKindIceTcp);
  EXPECT_FALSE(vtest::ConnectLoopback(port).valid());  // the listener is closed
  disable(channels, kKindIceLocal);
  disable(channels, kKindIceTraversal);
  EXPECT_NE(udp->bound_port(), 0);  // kind 7 is left: the socket stays
  disable(channels, kKindIceRelayUdp);
  EXPECT_EQ(udp->bound_port(), 0);
  if (counted) {
    EXPECT_EQ(EntriesIn("/proc/self/fd"), fds);
    EXPECT_EQ(EntriesIn("/proc/self/task"), threads);
  }
  EXPECT_EQ(tcp->IsDisabled(kKindIceTcp), 1);
  for (int k : {kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp}) EXPECT_EQ(udp->IsDisabled(k), 1);
}

TEST(Selection, DisablingTheLastKindEndsTheChannelsThreadsAndClosesItsSockets) {
  // A loaded machine may be slow to end a worker; its thread must still be gone when counted.
  const vtest::StopBoundScope widened(vtest::kWidenedStopMs);
  SelectionRound(true, false);  // the release thread and the logging library start here
  for (bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker);
    SelectionRound(on_worker, true);
  }
}

}  // namespace

