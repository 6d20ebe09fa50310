// The relay and link TCP channels: relay channels through the project's relay server (in the
// process over loopback, or in a network namespace of its own reached only through a real
// proxy), and the link channel over a socket pair. Each binary runs in its own namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/tcprelay/tcp_relay.h"
#include "tools/testsupport/debug_capture.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"
#include "velcona/channel_relay_link.h"
#include "velcona/net_util.h"
#include "velcona/tests/channel_support.h"
#include "velcona/tests/proxy_servers.h"
#include "velcona/vlog.h"

using namespace velcona;

namespace {

using vtest::Bytes;
using vtest::DataFrame;
using vtest::Read;
using vtest::Recorder;
using vtest::TestFrame;
using vtest::Write;

// The default transport includes the TCP bit, without which the channel leaves its candidates
// empty. Both text fields are cut to their size and terminated by snprintf.
P2PRelayInfo Relay(const char* ip, uint16_t port, const std::string& sid, int transport = 7) {
  P2PRelayInfo r{};
  std::snprintf(r.ip, sizeof r.ip, "%s", ip);
  r.port = port;
  std::snprintf(r.sid, sizeof r.sid, "%s", sid.c_str());
  r.transport = transport;
  return r;
}

// A gathering end and a testing end of one relay session.
struct RelayPair {
  // The recorders are declared before the channels and so are destroyed after them; the channels
  // hold raw pointers to them for their callbacks.
  Recorder rec_g, rec_t;
  std::shared_ptr<CP2PChannelRelayTcp> g = std::make_shared<CP2PChannelRelayTcp>();
  std::shared_ptr<CP2PChannelRelayTcp> t = std::make_shared<CP2PChannelRelayTcp>();
  // Both ends get the same relay address and sid, and the sid is what makes the relay join their
  // connections. Only t is given the testing role; g keeps the role it was created with.
  explicit RelayPair(const P2PRelayInfo& relay) {
    g->Init(&Recorder::Callback, &rec_g);
    t->Init(&Recorder::Callback, &rec_t);
    t->set_end_role(kRoleTesting);
    g->SetRelayAddress(relay);
    t->SetRelayAddress(relay);
  }
  // A test may have reset the channels already, hence the null checks.
  ~RelayPair() {
    if (g) g->Stop();
    if (t) t->Stop();
  }
  // Both ends through the relay: gathered on one end, tested on the other.
  void Pass() {
    // The gathering end must be known to the relay before the other end tests, so its event is
    // awaited first. A fatal failure returns from Pass only, and the calling test carries on.
    ASSERT_EQ(g->StartGather(kKindIceRelayTcp), 1);
    ASSERT_TRUE(rec_g.WaitForEvent(kEventGather, 0));
    ASSERT_EQ(t->StartTest(kKindIceRelayTcp), 1);
    ASSERT_TRUE(rec_t.WaitForEvent(kEventTest, 0));
  }
};

TEST(RelayTcp, GatheringAndTestingEndsPassThroughTheRelayAndCarryFrames) {
  zvtest::LogCapture log;
  zvtools::TcpRelay relay;
  ASSERT_TRUE(relay.Start("127.0.0.1", 0));
  const std::string sid = relay.AllocateSid();
  const std::string port = std::to_string(relay.port());
  {
    RelayPair p(Relay("127.0.0.1", relay.port(), sid));
    EXPECT_STREQ(p.g->GetLocalCandidate(kKindIceRelayTcp).sid, sid.c_str());
    EXPECT_STREQ(p.g->GetRemoteCandidate(kKindIceRelayTcp).ip, "127.0.0.1");
    p.Pass();
    // The gathering end answered the question and raised no test event of its own.
    ASSERT_TRUE(p.rec_g.WaitFor([&](auto&) { return relay.copied() >= 2 * kTestFrameBytes; }));
    EXPECT_EQ(p.rec_g.Count(kEventTest, 0), 0);
    // Answering the question does not finish the gathering end's own test, so its slot still shows
    // testing next to gathered. The testing end is the one that reaches kSlotTestPassed.
    EXPECT_EQ(p.g->local_flags(), kSlotGathered | kSlotTesting);
    EXPECT_TRUE(p.rec_t.WaitFor([&](auto&) { return p.t->remote_flags() == kSlotTestPassed; }))
        << p.t->remote_flags();
    EXPECT_EQ(p.t->IsTestOk(kKindIceRelayTcp), 1);

    p.g->Activate(kKindIceRelayTcp);
    p.t->Activate(kKindIceRelayTcp);
    // The two frames go in opposite directions. The second has a 5000-byte payload and must still
    // come out as one whole frame, however the stream divides it.
    const std::string one = DataFrame("through the relay"), two = DataFrame(std::string(5000, 'r'), 7, 8);
    EXPECT_EQ(p.g->Send(reinterpret_cast<const uint8_t*>(one.data()), static_cast<int>(one.size()), 5),
              static_cast<int>(one.size()));
    EXPECT_EQ(p.t->Send(reinterpret_cast<const uint8_t*>(two.data()), static_cast<int>(two.size()), 0),
              static_cast<int>(two.size()));
    ASSERT_TRUE(p.rec_t.WaitForEvent(kEventData, 0));
    ASSERT_TRUE(p.rec_g.WaitForEvent(kEventData, 0));
    EXPECT_EQ(p.rec_t.Frames(), std::vector<std::string>{one});
    EXPECT_EQ(p.rec_g.Frames(), std::vector<std::string>{two});
    // Two connections under one sid make a single pairing.
    EXPECT_EQ(relay.pairings(), 1);
  }
  const std::string at = ", ip:127.0.0.1, port:" + port;
  EXPECT_TRUE(log.Has("start gather relay tcp address, channel:m-rtp-ice-relay-tcp"));
  EXPECT_TRUE(log.Has("gather relay tcp address succeed, channel:m-rtp-ice-relay-tcp" + at));
  EXPECT_TRUE(log.Has("start connection test, channel:m-rtp-ice-relay-tcp" + at));
  EXPECT_TRUE(log.Has("connection test succeed, channel:m-rtp-ice-relay-tcp" + at));
  // One direct connect for each end; with no module proxy set, there is no second attempt.
  EXPECT_EQ(log.Count("tcp connect succeed, IP:127.0.0.1, nPort:" + port + ", not use proxy"), 2);
  // Connect records and channel records come from different modules: texts starting with "tcp
  // connect" go under Strandel, those naming a channel under Velcona.
  for (const auto& r : log.Records())
    if (r.text.rfind("tcp connect", 0) == 0) {
      EXPECT_EQ(r.module, "Strandel") << r.text;
    } else if (r.text.find("channel:") != std::string::npos) {
      EXPECT_EQ(r.module, "Velcona") << r.text;
    }
}

// The gathering end waits for a question, which is a step-1 frame. Here a peer made by hand joins
// the same session and sends step 2 instead, which must end in test event 7 and never in a
// success.
TEST(RelayTcp, AnAnswerInsteadOfAQuestionFailsTheGatheringEndsTest) {
  zvtest::LogCapture log;
  zvtools::TcpRelay relay;
  ASSERT_TRUE(relay.Start("127.0.0.1", 0));
  const std::string sid = relay.AllocateSid();
  Recorder rec;
  auto g = std::make_shared<CP2PChannelRelayTcp>();
  g->Init(&Recorder::Callback, &rec);
  g->SetRelayAddress(Relay("127.0.0.1", relay.port(), sid));
  ASSERT_EQ(g->StartGather(kKindIceRelayTcp), 1);
  ASSERT_TRUE(rec.WaitForEvent(kEventGather, 0));
  // The other end, by hand, sends a step-2 frame through the relay.
  zplat::Socket peer = vtest::ConnectLoopback(relay.port());
  // The greeting with the same sid has to succeed first, or the relay would not pass the frame on
  // to the gathering end.
  ASSERT_EQ(vtest::PeerGreet(peer.fd(), sid), 0);
  ASSERT_TRUE(Write(peer.fd(), TestFrame(2, 1234)));
  ASSERT_TRUE(rec.WaitForEvent(kEventTest, 7));
  // The slot leaves its testing state just after the event.
  EXPECT_TRUE(rec.WaitFor([&](auto&) { return g->local_flags() == (kSlotGathered | kSlotTestFailed); }))
      << g->local_flags();
  EXPECT_EQ(rec.Count(kEventTest, 0), 0);
  EXPECT_TRUE(log.Has("connection test failed, channel:m-rtp-ice-relay-tcp, ip:127.0.0.1, port:" +
                      std::to_string(relay.port())));
  g->Stop();
}

TEST(RelayTcp, NoTcpBitLeavesTheCandidatesEmpty) {
  auto ch = std::make_shared<CP2PChannelRelayTcp>();
  Recorder rec;
  ch->Init(&Recorder::Callback, &rec);
  // The channel has a sid of its own before any relay is set. It is copied here to show that a
  // relay without the TCP bit does not replace it with the 40 letters passed below.
  const std::string own_sid = ch->GetLocalCandidate(kKindIceRelayTcp).sid;
  for (int transport :
       std::initializer_list<int>{0, kTransportUdp, kTransportHttp, kTransportUdp | kTransportHttp}) {
    SCOPED_TRACE(transport);
    ch->SetRelayAddress(Relay("127.0.0.1", 7000, std::string(40, 'a'), transport));
    for (const P2PCandidate& c :
         {ch->GetLocalCandidate(kKindIceRelayTcp), ch->GetRemoteCandidate(kKindIceRelayTcp)}) {
      EXPECT_STREQ(c.ip, "");
      EXPECT_EQ(c.port, 0);
    }
    EXPECT_EQ(ch->GetLocalCandidate(kKindIceRelayTcp).sid, own_sid);
    EXPECT_STREQ(ch->GetRemoteCandidate(kKindIceRelayTcp).sid, "");
  }
  ch->set_end_role(kRoleTesting);
  // With an empty remote candidate the test is refused by the return value alone. The same holds
  // for gathering on a disabled kind and on a kind other than the relay's, and the final check
  // shows that none of these raised an event.
  EXPECT_EQ(ch->StartTest(kKindIceRelayTcp), 0);  // nothing to test
  ch->Disable(kKindIceRelayTcp);
  EXPECT_EQ(ch->StartGather(kKindIceRelayTcp), 0);
  EXPECT_EQ(ch->StartGather(kKindIceTcp), 0);
  ch->Stop();
  EXPECT_TRUE(rec.Events().empty());
}

TEST(RelayTcp, ARefusingRelayFailsBothEnds) {
  zvtest::LogCapture log;
  zvtools::TcpRelayOptions o;
  o.mode = zvtools::TcpRelayOptions::Mode::kRefuse;
  zvtools::TcpRelay relay(o);
  ASSERT_TRUE(relay.Start("127.0.0.1", 0));
  RelayPair p(Relay("127.0.0.1", relay.port(), relay.AllocateSid()));
  // Pass cannot be used here because it expects success. Both ends are started independently, and
  // each reports its own failure: event code 6 for gathering, 7 for the test.
  ASSERT_EQ(p.g->StartGather(kKindIceRelayTcp), 1);
  ASSERT_EQ(p.t->StartTest(kKindIceRelayTcp), 1);
  ASSERT_TRUE(p.rec_g.WaitForEvent(kEventGather, 6));
  ASSERT_TRUE(p.rec_t.WaitForEvent(kEventTest, 7));
  // The flags are polled because a slot may change its state just after the event has been raised.
  EXPECT_TRUE(p.rec_g.WaitFor([&](auto&) { return p.g->local_flags() == kSlotGatherFailed; }))
      << p.g->local_flags();
  EXPECT_TRUE(p.rec_t.WaitFor([&](auto&) { return p.t->remote_flags() == kSlotTestFailed; }))
      << p.t->remote_flags();
  EXPECT_EQ(p.g->IsUsable(kKindIceRelayTcp), 1);  // the remote end of the gatherer never failed
  EXPECT_TRUE(log.Has("gather relay tcp address failed, channel:m-rtp-ice-relay-tcp"));
}

TEST(RelayTcp, APairingCutMidStreamIsASocketErrorOnBothActiveEnds) {
  zvtools::TcpRelayOptions o;
  o.mode = zvtools::TcpRelayOptions::Mode::kCut;
  // The budget covers the question and the answer, so Pass succeeds, plus 100 bytes. The cut then
  // falls inside the next frame, whose payload alone is 1000 bytes.
  o.cut_after = 2 * kTestFrameBytes + 100;
  zvtools::TcpRelay relay(o);
  ASSERT_TRUE(relay.Start("127.0.0.1", 0));
  RelayPair p(Relay("127.0.0.1", relay.port(), relay.AllocateSid()));
  p.Pass();
  p.g->Activate(kKindIceRelayTcp);
  p.t->Activate(kKindIceRelayTcp);
  const std::string big = DataFrame(std::string(1000, 'c'));
  // Send still reports the full size: the result says that the bytes were handed over, not that
  // the other end got them.
  EXPECT_EQ(p.g->Send(reinterpret_cast<const uint8_t*>(big.data()), static_cast<int>(big.size()), 0),
            static_cast<int>(big.size()));
  ASSERT_TRUE(p.rec_g.WaitForEvent(kEventSocketError, -1));
  ASSERT_TRUE(p.rec_t.WaitForEvent(kEventSocketError, -1));
  EXPECT_EQ(p.rec_t.Count(kEventData, 0), 0);  // the frame was cut before it was whole
  EXPECT_EQ(p.rec_g.Count(kEventTest, 7) + p.rec_t.Count(kEventTest, 7), 0);  // active: no test failure
}

// Each case brings a fresh pair to one stage, stops it there, and checks that no worker had to be
// terminated and that no event arrives after Stop.
TEST(RelayTcp, StopEndsEveryStepWithinTheBound) {
  zvtest::DebugCapture dbg;
  // A worker scheduled late on a loaded machine is not taken for one that ignored its stop.
  const vtest::StopBoundScope widened(vtest::kWidenedStopMs);
  zvtools::TcpRelayOptions o;
  o.mode = zvtools::TcpRelayOptions::Mode::kDelay;
  o.delay_ms = 60000;  // a relay that never answers the greeting in time
  zvtools::TcpRelay slow(o);
  ASSERT_TRUE(slow.Start("127.0.0.1", 0));
  zvtools::TcpRelay relay;
  ASSERT_TRUE(relay.Start("127.0.0.1", 0));
  struct Case {
    const char* name;
    bool slow_relay;
    std::function<void(RelayPair&)> reach;
  };
  const Case cases[] = {
      {"greeting a relay that does not answer", true,
       [&](RelayPair& p) {
         ASSERT_EQ(p.g->StartGather(kKindIceRelayTcp), 1);
         // Waiting for the gathering flag makes sure that Stop meets a worker that has begun, not
         // one that has yet to start.
         ASSERT_TRUE(p.rec_g.WaitFor([&](auto&) { return p.g->local_flags() == kSlotGathering; }));
       }},
      {"waiting for the question", false,
       [&](RelayPair& p) {
         ASSERT_EQ(p.g->StartGather(kKindIceRelayTcp), 1);
         ASSERT_TRUE(p.rec_g.WaitForEvent(kEventGather, 0));
       }},
      {"tested, not yet active", false, [&](RelayPair& p) { p.Pass(); }},
      {"active", false,
       [&](RelayPair& p) {
         p.Pass();
         p.g->Activate(kKindIceRelayTcp);
         p.t->Activate(kKindIceRelayTcp);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvtools::TcpRelay& r = c.slow_relay ? slow : relay;
    auto p = std::make_unique<RelayPair>(Relay("127.0.0.1", r.port(), r.AllocateSid()));
    c.reach(*p);
    // In the first two cases t has never started anything, so Stop must also work on an idle
    // channel.
    p->g->Stop();
    p->t->Stop();
    EXPECT_EQ(p->g->IsDisabled(kKindIceRelayTcp), 1);
    // The counts are taken after both stops. The channels are then released while the recorders
    // live on in the pair, so an event raised late or during destruction would change the count.
    const size_t before_g = p->rec_g.Events().size(), before_t = p->rec_t.Events().size();
    p->g.reset();
    p->t.reset();
    EXPECT_EQ(p->rec_g.Events().size(), before_g);  // nothing raised after Stop
    EXPECT_EQ(p->rec_t.Events().size(), before_t);
  }
  for (const std::string& t : dbg.Texts()) EXPECT_NE(t, "CUtilThread - TerminateThread\r\n");
}

// ---- Proxy fallback: the relay in a namespace of its own

// A namespace reached over one veth link (10.5.0.1 here, 10.5.0.2 there); the relay listens on
// 10.6.0.1, an address that only that namespace has, so this one cannot route to it.
const char kRigScript[] = R"sh(set -euo pipefail
unshare -n sleep 100000 </dev/null >/dev/null 2>&1 &
pid=$!
own=$(readlink /proc/self/ns/net)
for _ in $(seq 1 1000); do
  [ "$(readlink /proc/$pid/ns/net 2>/dev/null)" != "$own" ] && break
  sleep 0.01
done
ip link add rly0 type veth peer name rly1
ip link set rly1 netns "$pid"
ip addr add 10.5.0.1/24 dev rly0
ip link set rly0 up
nsenter -t "$pid" -n sh -c 'ip link set lo up && ip addr add 10.5.0.2/24 dev rly1 && ip link set rly1 up && ip addr add 10.6.0.1/32 dev lo'
echo "$pid"
)sh";
// These ports are opened inside the rig's namespace, so they cannot clash with servers listening
// in this one.
constexpr uint16_t kRigRelayPort = 7000;
constexpr uint16_t kRigHttpProxyPort = 8888;
constexpr uint16_t kRigSocksProxyPort = 1080;

// Each attempt uses a new socket, since one whose connect failed is not reused. With a 10 ms pause
// between up to 1000 attempts, a server that is slow to start is still found.
bool AwaitListeningAt(const char* ip, uint16_t port) {
  in_addr a{};
  zplat::ParseIPv4(ip, &a);
  for (int i = 0; i < 1000; ++i) {
    zplat::Socket s = zplat::NewTcpSocket();
    if (zplat::ConnectWithTimeout(s.fd(), zplat::MakeAddr(a, port), 1000) == zplat::ConnectResult::kConnected)
      return true;
    (void)zplat::WaitFd(-1, 0, 10);
  }
  return false;
}

TEST(RelayTcpProxy, BothEndsReachAnUnroutableRelayThroughARealProxy) {
  const auto rig = zvtest::RunTool({"bash", "-c", kRigScript});
  ASSERT_EQ(rig.status, 0) << "the relay rig could not be set up here: " << rig.out;
  // The script prints nothing but the pid of the sleeping process that keeps the namespace alive.
  const int holder = std::atoi(rig.out.c_str());
  // Output that is not a number becomes 0, and a kill with pid 0 would signal the test's own
  // process group.
  ASSERT_GT(holder, 0) << rig.out;
  // Declared before the server processes, so it is destroyed after them: the servers stop first,
  // then the process that holds their namespace.
  struct Reaper {
    int pid;
    ~Reaper() { kill(pid, SIGTERM); }
  } reaper{holder};
  const std::string there = std::to_string(holder);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The relay program is expected in the same directory as this test binary.
  const std::string out_dir = self.substr(0, self.rfind('/'));
  const std::vector<std::string> enter = {"nsenter", "-t", there, "-n"};
  // Only the network namespace is entered, so the servers still see the configuration files
  // written here. nsenter replaces itself with the command, so the pid kept by Process is the
  // server's own.
  auto inside = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), enter.begin(), enter.end());
    return argv;
  };

  zvtest::TempDir dir("velcona-relay-proxy");
  std::ofstream(dir.File("tinyproxy.conf"))
      << "Port " << kRigHttpProxyPort
      << "\nListen 10.5.0.2\nTimeout 30\nMaxClients 20\nAllow 10.5.0.1\n"
         "ConnectPort "
      << kRigRelayPort << "\n";
  std::ofstream(dir.File("danted.conf"))
      << "logoutput: stderr\ninternal: 10.5.0.2 port = " << kRigSocksProxyPort
      << "\nexternal: 10.6.0.1\nsocksmethod: none\nuser.privileged: root\n"
         "user.unprivileged: root\n"
         "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
         "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  // Each proxy case has its own session, and the relay is started with both sids because it runs
  // in another process, where AllocateSid cannot be called.
  const std::string sid_http(40, 'a'), sid_socks(40, 'b');
  vtest::Process relay(inside({out_dir + "/tcp_relay", "--ip", "10.6.0.1", "--port",
                               std::to_string(kRigRelayPort), "--sid", sid_http, "--sid", sid_socks}));
  vtest::Process tinyproxy(inside({"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}));
  vtest::Process dante(inside({"danted", "-f", dir.File("danted.conf"), "-N", "1"}));
  // The relay is reached from its own namespace only.
  bool relay_up = false;
  // setns moves only the calling thread, so a short-lived thread enters the rig and the test's
  // thread stays where it is. If entering fails, relay_up stays false and the check below reports
  // it. The join makes the result readable here.
  std::thread([&] {
    const int ns = open(("/proc/" + there + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    relay_up = AwaitListeningAt("10.6.0.1", kRigRelayPort);
  }).join();
  ASSERT_TRUE(relay_up) << "the relay did not start";
  ASSERT_TRUE(AwaitListeningAt("10.5.0.2", kRigHttpProxyPort)) << "tinyproxy did not start";
  ASSERT_TRUE(AwaitListeningAt("10.5.0.2", kRigSocksProxyPort)) << "danted did not start";

  struct Case {
    const char* name;
    uint8_t type;
    uint16_t port;
    std::string sid;
  };
  const Case cases[] = {{"http", VCNS_PROXY_HTTP, kRigHttpProxyPort, sid_http},
                        {"socks5", VCNS_PROXY_SOCKS5, kRigSocksProxyPort, sid_socks}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvtest::LogCapture log;
    VCNS_PROXYINFO proxy{};
    proxy.type = c.type;
    // copy adds no terminator; the zeroed record supplies it.
    std::u16string(u"10.5.0.2").copy(proxy.host, 99);
    proxy.port = c.port;
    // The proxy applies to the whole module, so it has to be in place before the pair connects and
    // is cleared after the pair is gone, leaving the next user a direct connection.
    SetModuleProxy(proxy);
    {
      RelayPair p(Relay("10.6.0.1", kRigRelayPort, c.sid));
      p.Pass();
      p.g->Activate(kKindIceRelayTcp);
      p.t->Activate(kKindIceRelayTcp);
      const std::string f = DataFrame("via " + std::string(c.name));
      EXPECT_EQ(p.t->Send(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()), 0),
                static_cast<int>(f.size()));
      ASSERT_TRUE(p.rec_g.WaitForEvent(kEventData, 0));
      EXPECT_EQ(p.rec_g.Frames(), std::vector<std::string>{f});
    }
    SetModuleProxy(VCNS_PROXYINFO{});
    const std::string at = "IP:10.6.0.1, nPort:" + std::to_string(kRigRelayPort);
    // Each end first tries the relay directly, which fails for lack of a route, and only then goes
    // through the proxy. Two ends give two failures and two successes.
    EXPECT_EQ(log.Count("tcp connect failed, " + at + ", not use proxy"), 2);
    EXPECT_EQ(log.Count("tcp connect succeed, " + at + ", use proxy"), 2);
  }
}

// ---- Records

TEST(WriteLog, TextsGoToTheLoggingLibraryUnderTheirModuleWord) {
  zvtest::LogCapture log;
  EXPECT_EQ(WriteLog(nullptr, "Velcona"), 1);
  EXPECT_EQ(WriteLog("a record of the link server", "Velcona"), 0);  // the library's own result
  EXPECT_EQ(WriteLog("", "Strandel"), 0);
  const auto records = log.Records();
  // Three calls leave two records: a null text returns 1 and writes nothing, while an empty text
  // is still recorded.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].module, "Velcona");
  EXPECT_EQ(records[0].text, "a record of the link server");
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[1].module, "Strandel");
}

// ---- The link channel

// A link channel holding one end of a socket pair; `peer` is the other end.
struct LinkPair {
  Recorder rec;
  std::shared_ptr<CP2PChannelTcpLink> link = std::make_shared<CP2PChannelTcpLink>();
  zplat::Socket peer;
  // The side is set before Init. The second socket is handed to the link and not closed here,
  // while peer owns the first. EXPECT is used because googletest's ASSERT macros do not work in a
  // constructor.
  LinkPair() {
    link->set_side(kSideHosting);
    link->Init(&Recorder::Callback, &rec);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = zplat::Socket(sv[0]);
    link->TakeSocket(sv[1]);
  }
  ~LinkPair() { link->Stop(); }
};

TEST(TcpLink, WithoutASocketNothingStarts) {
  Recorder rec;
  auto link = std::make_shared<CP2PChannelTcpLink>();
  link->set_side(kSideHosting);
  link->Init(&Recorder::Callback, &rec);
  EXPECT_EQ(link->StartReceive(), 0);
  // Gathering and testing report 1 although there is nothing to do, and no event follows. Only
  // StartReceive and Send reveal the absent socket, with 0 and -1.
  EXPECT_EQ(link->StartGather(kKindIceTcp), 1);
  EXPECT_EQ(link->StartTest(kKindIceTcp), 1);
  EXPECT_STREQ(link->GetLocalCandidate(kKindIceTcp).name, "h-rtp-ice-tcp");
  EXPECT_EQ(link->Send(reinterpret_cast<const uint8_t*>("x"), 1, 0), -1);
  link->Stop();
  EXPECT_TRUE(rec.Events().empty());
}

TEST(TcpLink, ReceivesOnlyOnceActive) {
  LinkPair p;
  ASSERT_EQ(p.link->StartReceive(), 1);
  // A repeated start also returns 1, so the result does not tell whether this call started the
  // receiver.
  EXPECT_EQ(p.link->StartReceive(), 1);  // already running
  const std::string early = DataFrame("before activation"), late = DataFrame("after", 3, 4);
  ASSERT_TRUE(Write(p.peer.fd(), early));  // waits in the socket until the link is active
  p.link->Activate(kKindIceTcp);
  ASSERT_TRUE(Write(p.peer.fd(), late));
  // Waiting for one data event could return after the first frame, so the count of events is
  // awaited instead.
  ASSERT_TRUE(p.rec.WaitFor([](auto& es) { return es.size() >= 2; }));
  // The frame written before activation is neither lost nor overtaken by the later one.
  EXPECT_EQ(p.rec.Frames(), (std::vector<std::string>{early, late}));
  const std::string back = DataFrame("to the member");
  EXPECT_EQ(p.link->Send(reinterpret_cast<const uint8_t*>(back.data()), static_cast<int>(back.size()), 0),
            static_cast<int>(back.size()));
  EXPECT_EQ(Read(p.peer.fd(), back.size()), back);
}

TEST(TcpLink, APeerThatClosesIsASocketError) {
  zvtest::LogCapture log;
  LinkPair p;
  // Activation comes before StartReceive here, the reverse of the test above; the link accepts
  // both orders.
  p.link->Activate(kKindIceTcp);
  ASSERT_EQ(p.link->StartReceive(), 1);
  // Closing the peer makes the link's next read see the end of the stream, which an active link
  // reports as an error, not as a quiet stop.
  p.peer.reset();
  ASSERT_TRUE(p.rec.WaitForEvent(kEventSocketError, -1));
  EXPECT_TRUE(log.Has("tcp socket error, channel:h-rtp-ice-tcp"));
}

TEST(TcpLink, AnOversizedFrameIsASocketError) {
  LinkPair p;
  p.link->Activate(kKindIceTcp);
  ASSERT_EQ(p.link->StartReceive(), 1);
  // A head announcing more than the buffer can ever hold.
  ASSERT_TRUE(Write(p.peer.fd(), Bytes({0x80, 2, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0})));
  // The head announces 0x7fffffff bytes in its third to last bytes' place, offsets 4 to 7, and
  // nothing follows it. The error must therefore come from the head alone, without waiting for a
  // payload.
  ASSERT_TRUE(p.rec.WaitForEvent(kEventSocketError, -1));
  EXPECT_EQ(p.rec.Count(kEventData, 0), 0);
}

}  // namespace
