// The UDP channel over loopback in the test's own network namespace: two channels, hand-played
// peers and servers, the traversal server tool, a replaced clock for every long wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/stop_signal.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/run_tool.h"
#include "velcona/channel_udp.h"
#include "velcona/net_util.h"
#include "velcona/tests/channel_support.h"
#include "velcona/tests/proxy_servers.h"
#include "velcona/traversal_name.h"

using namespace velcona;

namespace {

using vtest::Recorder;

// A plain UDP socket on 127.0.0.1 that the test speaks through by hand.
struct Udp {
  zplat::Socket s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  // Host byte order. The constructor fills it in with the port the kernel picked.
  uint16_t port = 0;
  Udp() {
    // Port 0 asks the kernel for any free port, so several sockets can live in one test without
    // agreeing on numbers; getsockname then reads the chosen port back.
    sockaddr_in a = vtest::Loopback(0);
    EXPECT_EQ(bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void SendTo(uint16_t to, const std::string& d) {
    sockaddr_in a = vtest::Loopback(to);
    // An ASSERT in a void helper returns from the helper alone, so after a failed send the test
    // records the failure and carries on. The check also wants more than zero bytes, so an empty
    // `d` would count as a failure.
    ASSERT_GT(sendto(s.fd(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // The next datagram within `ms` ("" when none), and its sender's port.
  std::string Recv(int ms, uint16_t* from_port = nullptr) {
    // `ms` is an upper bound in real time, not a delay: a datagram that is already there is
    // returned at once. That is why the tests can pass 60000 where an answer must come and a few
    // dozen where silence is expected.
    if (zplat::WaitReadable(s.fd(), ms) != zplat::WaitResult::kReady) return "";
    char b[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s.fd(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Written once a datagram was ready; after a timeout the caller's variable keeps its old
    // value.
    if (from_port) *from_port = ntohs(from.sin_port);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
  }
};

// Uses the library's own builder, so a test that compares a whole datagram with this checks what
// the channel sent, not the wire layout itself.
std::string Request(const std::string& username, uint32_t id) {
  uint8_t b[256];
  const size_t n = BuildBindingRequest(username.c_str(), b, sizeof b, id);
  return std::string(reinterpret_cast<char*>(b), n);
}
// A Binding Response written by hand from the layout: 127.0.0.1 and `port`.
std::string Response(uint32_t id, uint16_t port) {
  // The second pair is the length of what follows the 8-byte header: a 4-byte attribute header
  // plus its 20-byte value gives 24. The whole message is therefore 32 bytes, the size the tests
  // expect of the channel's own answers.
  std::string r = vtest::Bytes({0x01, 0x01, 0, 24});
  r += vtest::Bytes({int(id >> 24), int(id >> 16 & 255), int(id >> 8 & 255), int(id & 255)});
  // The port goes in high byte first: 40000 is 0x9C40 and becomes 156, 64.
  r += vtest::Bytes({0, 1, 0, 20, 0, 1, port >> 8, port & 255, 127, 0, 0, 1});
  // The attribute announces 20 bytes and the line above wrote 8 of them, so 12 zeros fill it up.
  r += std::string(12, '\0');
  return r;
}
// Reads the transaction id back from bytes 4 to 7, high byte first, the place where Response()
// puts it: 4242 travels as 0, 0, 16, 146. Anything shorter than 8 bytes gives 0, which includes
// the "" of a Recv that timed out.
uint32_t IdOf(const std::string& request) {
  const auto* p = reinterpret_cast<const uint8_t*>(request.data());
  return request.size() >= 8 ? uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7] : 0;
}
std::string Keepalive() { return std::string(reinterpret_cast<const char*>(kKeepAliveMessage), kKeepAliveBytes); }

// The channel is handed the bare address of `rec`, so the recorder has to outlive it. The tests
// keep to this by declaring the recorder before the channel and calling Stop() before either goes
// away.
std::shared_ptr<CP2PChannelUdp> Channel(Recorder& rec) {
  auto ch = std::make_shared<CP2PChannelUdp>();
  ch->Init(&Recorder::Callback, &rec);
  EXPECT_TRUE(ch->OpenSocket("127.0.0.1"));
  return ch;
}

int CountOf(Recorder& rec, int event, int code) { return rec.Count(event, code); }

TEST(UdpChannel, TwoChannelsGatherTestActivateAndExchange) {
  zvtest::LogCapture log;
  Recorder ra, rb;
  auto a = Channel(ra), b = Channel(rb);
  // A return of 1 means that the gather was started; its outcome comes later as a kEventGather
  // event, with code 0 for success and 1 for failure.
  ASSERT_EQ(a->StartGather(kKindIceLocal), 1);
  ASSERT_EQ(b->StartGather(kKindIceLocal), 1);
  ASSERT_TRUE(ra.WaitForEvent(kEventGather, 0));
  ASSERT_TRUE(rb.WaitForEvent(kEventGather, 0));
  // Read after both gather events, when the addresses are filled in.
  const P2PCandidate la = a->GetLocalCandidate(kKindIceLocal), lb = b->GetLocalCandidate(kKindIceLocal);
  EXPECT_STREQ(la.ip, "127.0.0.1");
  EXPECT_EQ(la.port, a->bound_port());
  EXPECT_GE(la.port, kFirstLocalPort);
  // Each side gets the other's local candidate. This stands in for the signalling that would carry
  // it between two real peers, and it must be in place before StartTest.
  a->SetRemoteCandidate(lb, kKindIceLocal);
  b->SetRemoteCandidate(la, kKindIceLocal);
  ASSERT_EQ(a->StartTest(kKindIceLocal), 1);
  ASSERT_EQ(b->StartTest(kKindIceLocal), 1);
  ASSERT_TRUE(ra.WaitForEvent(kEventTest, 0));
  ASSERT_TRUE(rb.WaitForEvent(kEventTest, 0));
  char ip[20];
  uint16_t port = 0;
  // The address the test settled on has to be b's own, as seen from a.
  a->GetConfirmedPeer(kKindIceLocal, ip, &port);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(port, lb.port);
  EXPECT_TRUE(log.Has("channel:m-rtp-ice-local ; from ip:127.0.0.1; port:" + std::to_string(lb.port) +
                      " -> Binding Request"));
  EXPECT_TRUE(log.Has("connection test succeed, channel:" + std::string(lb.name) + ", ip:127.0.0.1, port:" +
                      std::to_string(lb.port)));
  a->Activate(kKindIceLocal);
  b->Activate(kKindIceLocal);
  uint8_t frame[64];
  const uint8_t payload[3] = {1, 2, 3};
  const size_t n = BuildDataMessageUdp(frame, sizeof frame, 3, 1, 2, 77, payload);
  // Send names no kind: the frame goes out over the one activated above. The two calls differ in
  // the last argument, and both values must be accepted.
  EXPECT_EQ(a->Send(frame, static_cast<int>(n), 1), 1);
  EXPECT_EQ(b->Send(frame, static_cast<int>(n), 0), 1);
  ASSERT_TRUE(rb.WaitForEvent(kEventData, 0));
  ASSERT_TRUE(ra.WaitForEvent(kEventData, 0));
  // The callback must hand over the frame byte for byte, header included, along with the kind it
  // came in on and the message type.
  for (auto& e : rb.Events())
    if (e.event == kEventData) {
      EXPECT_EQ(e.kind, kKindIceLocal);
      EXPECT_EQ(e.type, static_cast<int>(kMsgData));
      EXPECT_EQ(e.frame, std::string(reinterpret_cast<char*>(frame), n));
    }
  a->Stop();
  b->Stop();
}

// A hand-played peer binds to kind 4 of the channel: it asks with the channel's own sid.
std::shared_ptr<CP2PChannelUdp> BoundToPeer(Recorder& rec, Udp& peer) {
  auto ch = Channel(rec);
  const P2PCandidate local = ch->GetLocalCandidate(kKindIceLocal);
  peer.SendTo(local.port, Request(local.sid, 4242));
  // Waiting for the answer also proves that the channel has handled the request, so the caller may
  // go straight on to Activate.
  const std::string answer = peer.Recv(60000);
  EXPECT_EQ(answer.size(), 32u);
  EXPECT_EQ(IdOf(answer), 4242u);
  return ch;
}

TEST(UdpChannel, KeepaliveSilenceAndOthersThatCannotSpeakForThePeer) {
  // Declared ahead of the channel so that the clock is replaced before any worker starts, and is
  // destroyed after the channel, since locals go in reverse order.
  vtest::FakeClock clock;
  zvtest::LogCapture log;
  Recorder rec;
  Udp peer, stranger;
  auto ch = BoundToPeer(rec, peer);
  const uint16_t port = ch->bound_port();
  ch->Activate(kKindIceLocal);
  // One millisecond past the interval makes the keepalive due without waiting for it in real time.
  clock.Advance(kUdpKeepAliveSendMs + 1);
  EXPECT_EQ(peer.Recv(60000), Keepalive());

  // Media and keepalives from anyone else change nothing; the peer's do.
  uint8_t frame[64];
  const uint8_t payload[2] = {9, 9};
  const std::string media(reinterpret_cast<char*>(frame), BuildDataMessageUdp(frame, sizeof frame, 2, 1, 2, 5, payload));
  stranger.SendTo(port, media);
  stranger.SendTo(port, Keepalive());
  stranger.SendTo(port, Request(ch->GetLocalCandidate(kKindIceLocal).sid, 1));  // answered, but not the peer
  // The request was the last of the stranger's three datagrams, so its answer shows that the
  // channel has already gone through the other two before the peer speaks.
  EXPECT_EQ(stranger.Recv(60000).size(), 32u);
  peer.SendTo(port, std::string(1, '\x80'));  // one byte with the top bit: a keepalive
  peer.SendTo(port, media);
  ASSERT_TRUE(rec.WaitForEvent(kEventData, 0));
  // Both senders used the same bytes, so it is the count that tells: exactly one frame means that
  // the stranger's copy was dropped.
  EXPECT_EQ(rec.Frames(), std::vector<std::string>{media});
  EXPECT_TRUE(log.Has("Recved KeepAlive; channel:m-rtp-ice-local, from ip:127.0.0.1, port:" +
                      std::to_string(peer.port)));
  EXPECT_FALSE(log.Has("Recved KeepAlive; channel:m-rtp-ice-local, from ip:127.0.0.1, port:" +
                       std::to_string(stranger.port)));
  char ip[20];
  uint16_t confirmed = 0;
  ch->GetConfirmedPeer(kKindIceLocal, ip, &confirmed);
  // The stranger's request named a valid sid and was answered, yet it must not take over the place
  // of the peer that bound first.
  EXPECT_EQ(confirmed, peer.port);

  // The stranger's keepalives do not hide the peer's silence.
  clock.Advance(kUdpSilenceMs + 1);
  stranger.SendTo(port, Keepalive());
  // Counts silence events whatever their code. The clock was moved just once, so both have to
  // follow from that single jump.
  ASSERT_TRUE(rec.WaitFor([](auto& es) {
    int n = 0;
    for (auto& e : es) n += e.event == kEventSilence;
    return n >= 2;
  }));
  ch->Stop();
}

TEST(UdpChannel, ForgedResponseDoesNotPassATest) {
  Recorder rec;
  Udp peer, forger;
  auto ch = Channel(rec);
  P2PCandidate remote{};
  std::strcpy(remote.ip, "127.0.0.1");
  remote.port = peer.port;
  // Any sid will do here, since the hand-played peer does not check it; the channel puts it into
  // its requests as the username.
  std::strcpy(remote.sid, "0123456789abcdef0123456789abcdef01234567");
  ch->SetRemoteCandidate(remote, kKindIceLocal);
  ASSERT_EQ(ch->StartTest(kKindIceLocal), 1);
  const std::string request = peer.Recv(60000);
  ASSERT_FALSE(request.empty());
  // A forger that saw the transaction id answers first, naming itself.
  forger.SendTo(ch->bound_port(), Response(IdOf(request), forger.port));
  // Both responses carry the right id and differ in their sender. Had the first been accepted, the
  // confirmed port below would be the forger's.
  peer.SendTo(ch->bound_port(), Response(IdOf(request), ch->bound_port()));
  ASSERT_TRUE(rec.WaitForEvent(kEventTest, 0));
  char ip[20];
  uint16_t confirmed = 0;
  ch->GetConfirmedPeer(kKindIceLocal, ip, &confirmed);
  EXPECT_EQ(confirmed, peer.port);
  ch->Stop();
}

TEST(UdpChannel, TraversalRetryTableRelayTimerAndFailureOnAReplacedClock) {
  vtest::FakeClock clock;
  zvtest::LogCapture log;
  Recorder rec;
  Udp server;  // never answers
  auto ch = Channel(rec);
  P2PServerInfo info{};
  std::strcpy(info.ip, "127.0.0.1");
  info.port = server.port;
  ch->SetTraversalServer(info, kTraversalUsername);
  ASSERT_EQ(ch->StartGather(kKindIceTraversal), 1);
  // Each request comes exactly when the clock has moved by the table's pause, not a tick before.
  // (The short real waits only let the channel reach its sleep; nothing is timed by them.)
  std::string r = server.Recv(60000);
  // The expected request is built with the id just received, so everything but the id is compared.
  // An empty `r` fails as well, because the built request is not empty.
  ASSERT_EQ(r, Request(kTraversalUsername, IdOf(r)));
  // -1 cannot pass the check after the loop, so that check also proves that the sample was taken.
  int relay_events_before_sixth = -1;
  // The first request went out before the loop and each turn brings one more. The last pause in
  // the table is left over: no request follows it, and it is run down below until the gather
  // fails.
  for (size_t i = 0; i + 1 < std::size(kRetrySleepsMs); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(server.Recv(30), "");
    clock.Advance(kRetrySleepsMs[i] - 1);
    EXPECT_EQ(server.Recv(30), "");
    // Turn 0 brings the second request, so turn 4 brings the sixth. Here the clock stands one
    // millisecond short of it, at 5699 ms, and the relay timer must not have fired yet.
    if (i == 4) relay_events_before_sixth = CountOf(rec, kEventRelayTimer, 1);
    clock.Advance(1);
    r = server.Recv(60000);
    ASSERT_EQ(r, Request(kTraversalUsername, IdOf(r)));
  }
  EXPECT_EQ(relay_events_before_sixth, 0);  // asked for only before a send
  EXPECT_EQ(CountOf(rec, kEventRelayTimer, 1), 1);  // 5700 ms had passed at the sixth send
  EXPECT_EQ(CountOf(rec, kEventGather, 1), 0);
  // The predicate doubles as the motor: each time it finds no failure event it moves the clock 50
  // ms, which carries the worker through its last pause.
  ASSERT_TRUE(rec.WaitFor([&](auto& es) {
    for (auto& e : es)
      if (e.event == kEventGather && e.code == 1) return true;
    clock.Advance(50);
    return false;
  }));
  EXPECT_EQ(CountOf(rec, kEventRelayTimer, 1), 1);
  // Polled rather than read once, so the flag may be set a moment after the event. The comparison
  // is exact: no other flag may be left on the slot.
  ASSERT_TRUE(rec.WaitFor([&](auto&) { return ch->local_flags(kKindIceTraversal) == kSlotGatherFailed; }));
  EXPECT_TRUE(log.Has("gather traversal address failed, channel:m-rtp-ice-traversal"));
  ch->Stop();
}

TEST(UdpChannel, TraversalAnswerFromTheServerOnlyAndItsRefresh) {
  vtest::FakeClock clock;
  zvtest::LogCapture log;
  Recorder rec;
  Udp server, forger;
  auto ch = Channel(rec);
  P2PServerInfo info{};
  std::strcpy(info.ip, "127.0.0.1");
  info.port = server.port;
  ch->SetTraversalServer(info, kTraversalUsername);
  ASSERT_EQ(ch->StartGather(kKindIceTraversal), 1);
  const std::string r = server.Recv(60000);
  // The forger's answer arrives first and claims port 1, so the port 40000 checked below can have
  // come from the server alone.
  forger.SendTo(ch->bound_port(), Response(IdOf(r), 1));  // right id, wrong sender
  server.SendTo(ch->bound_port(), Response(IdOf(r), 40000));
  ASSERT_TRUE(rec.WaitFor([&](auto& es) {
    for (auto& e : es)
      if (e.event == kEventGather && e.code == 0) return true;
    clock.Advance(50);
    return false;
  }));
  const P2PCandidate local = ch->GetLocalCandidate(kKindIceTraversal);
  EXPECT_STREQ(local.ip, "127.0.0.1");
  EXPECT_EQ(local.port, 40000);
  EXPECT_TRUE(log.Has("gather traversal address succeed, channel:m-rtp-ice-traversal, traversal "
                      "address[ip:127.0.0.1, port:40000]"));
  // The mapping is refreshed: another request once the clock has moved on.
  std::string again;
  // Each turn grants the channel 100 ms on the replaced clock and gives its request up to 2 ms of
  // real time to arrive.
  while (again.empty()) {
    clock.Advance(100);
    again = server.Recv(2);
  }
  // A refresh repeats the transaction id of the first request instead of drawing a new one.
  EXPECT_EQ(IdOf(again), IdOf(r));
  ch->Stop();
}

// Moves the clock until the recorder has an event of that kind and code.
void AdvanceUntil(vtest::FakeClock& clock, Recorder& rec, int event, int code) {
  // An event that is already recorded counts, and then the clock is not moved at all. A failed
  // ASSERT leaves this helper but not the calling test.
  ASSERT_TRUE(rec.WaitFor([&](auto& es) {
    for (auto& e : es)
      if (e.event == event && e.code == code) return true;
    clock.Advance(100);
    return false;
  }));
}

TEST(UdpChannel, GatheredTraversalAddressNotActivatedInTimeIsGivenUp) {
  vtest::FakeClock clock;
  zvtest::DebugCapture dbg;
  zvtest::LogCapture log;
  Recorder rec;
  Udp server;
  auto ch = Channel(rec);
  P2PServerInfo info{};
  std::strcpy(info.ip, "127.0.0.1");
  info.port = server.port;
  ch->SetTraversalServer(info, kTraversalUsername);
  ASSERT_EQ(ch->StartGather(kKindIceTraversal), 1);
  std::atomic<bool> done{false};
  // The thread has to run beside the clock: without its answers the refreshes would go unanswered,
  // and the test is about an address that stays good but is not activated. It uses `server` and
  // `ch` by reference, so it is joined before the channel is stopped. AdvanceUntil's asserts do
  // not leave the test, so the join is reached even when they fail.
  std::thread answering([&] {  // answers every request, refreshes included
    while (!done) {
      const std::string r = server.Recv(5);
      if (!r.empty()) server.SendTo(ch->bound_port(), Response(IdOf(r), 40001));
    }
  });
  AdvanceUntil(clock, rec, kEventGather, 0);
  // No test was started. Giving up an unused address is reported as a failed test, not as a failed
  // gather, since the gather itself succeeded.
  AdvanceUntil(clock, rec, kEventTest, 1);
  done = true;
  answering.join();
  EXPECT_TRUE(log.Has("waiting for the traversal address to activate timeout, channel:m-rtp-ice-traversal, "
                      "traversal address[ip:127.0.0.1, port:40001]"));
  // Masked, because other flags may stay set beside this one.
  EXPECT_EQ(ch->local_flags(kKindIceTraversal) & kSlotTestFailed, kSlotTestFailed);
  bool started = false;
  for (const std::string& t : dbg.Texts())
    started |= t == "Traversal地址收集线程启动：CP2PTMRtpTraversal::GatherAddress:\n";
  EXPECT_TRUE(started);
  ch->Stop();
}

TEST(UdpChannel, PassedTestRepeatsAndALaterSilentCycleFailsWhileStillTested) {
  vtest::FakeClock clock;
  Recorder rec;
  Udp peer;
  auto ch = Channel(rec);
  P2PCandidate remote{};
  std::strcpy(remote.ip, "127.0.0.1");
  remote.port = peer.port;
  std::strcpy(remote.sid, "0123456789abcdef0123456789abcdef01234567");
  ch->SetRemoteCandidate(remote, kKindIceLocal);
  ASSERT_EQ(ch->StartTest(kKindIceLocal), 1);
  const std::string first = peer.Recv(60000);
  ASSERT_EQ(first, Request(remote.sid, IdOf(first)));
  // Plays the peer's one and only answer; it passes the test.
  peer.SendTo(ch->bound_port(), Response(IdOf(first), ch->bound_port()));
  AdvanceUntil(clock, rec, kEventTest, 0);
  // The refresh comes with the same id; nobody answers it any more.
  std::string again;
  while (again.empty()) {
    clock.Advance(100);
    again = peer.Recv(2);
  }
  EXPECT_EQ(IdOf(again), IdOf(first));
  AdvanceUntil(clock, rec, kEventTest, 1);
  // A later failure does not take back an earlier pass: IsTestOk stays 1, and the slot carries
  // both flags side by side.
  EXPECT_EQ(ch->IsTestOk(kKindIceLocal), 1);
  EXPECT_EQ(ch->remote_flags(kKindIceLocal) & (kSlotTestPassed | kSlotTestFailed), kSlotTestPassed | kSlotTestFailed);
  ch->Stop();
}

TEST(UdpChannel, RequestsForNoLocalSidGetNoAnswer) {
  Recorder rec;
  Udp asker;
  auto ch = Channel(rec);
  asker.SendTo(ch->bound_port(), Request(std::string(40, 'x'), 1));
  asker.SendTo(ch->bound_port(), Request(std::string(128, 'y'), 2));
  // The traversal kind has a sid although no gather was started for it, so it can be asked for
  // right away.
  asker.SendTo(ch->bound_port(), Request(ch->GetLocalCandidate(kKindIceTraversal).sid, 3));
  // The three requests were sent in order, so a first answer with id 3 means that the other two
  // had been passed over. The short wait after it catches an answer that comes late.
  const std::string answer = asker.Recv(60000);
  EXPECT_EQ(IdOf(answer), 3u);  // only the request naming a sid of this channel
  EXPECT_EQ(asker.Recv(50), "");
  char ip[20];
  uint16_t port = 0;
  // The request alone is enough to confirm the asker for the kind whose sid it named, without any
  // StartTest on this side.
  ch->GetConfirmedPeer(kKindIceTraversal, ip, &port);
  EXPECT_EQ(port, asker.port);
  ch->Stop();
}

TEST(UdpChannel, TraversalServerToolAnswersAndErrs) {
  for (const char* mode : {"answer", "error"}) {
    SCOPED_TRACE(mode);
    // Each mode has its own port, so the second server does not depend on the first having let go
    // of its address.
    const uint16_t port = std::string(mode) == "answer" ? 3478 : 3479;
    // The server is built beside the test program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Nothing waits for the tool to be listening. The channel repeats an unanswered request, which
    // covers a server that is slow to start.
    vtest::Process server({self.substr(0, self.rfind('/')) + "/traversal_server",
                           "--ip", "127.0.0.1", "--port", std::to_string(port), "--mode", mode});
    Recorder rec;
    auto ch = Channel(rec);
    P2PServerInfo info{};
    std::strcpy(info.ip, "127.0.0.1");
    info.port = port;
    ch->SetTraversalServer(info, kTraversalUsername);
    ASSERT_EQ(ch->StartGather(kKindIceTraversal), 1);
    if (std::string(mode) == "answer") {
      ASSERT_TRUE(rec.WaitForEvent(kEventGather, 0));
      const P2PCandidate local = ch->GetLocalCandidate(kKindIceTraversal);
      EXPECT_STREQ(local.ip, "127.0.0.1");
      // With no address translation on loopback, the port the server sees is the port the channel
      // is bound to.
      EXPECT_EQ(local.port, ch->bound_port());  // what the server saw
    } else {
      ASSERT_TRUE(rec.WaitForEvent(kEventGather, 1));
    }
    ch->Stop();
  }
}

TEST(UdpChannel, LocalGatherWithoutASocketFails) {
  Recorder rec;
  auto ch = std::make_shared<CP2PChannelUdp>();
  ch->Init(&Recorder::Callback, &rec);
  EXPECT_FALSE(ch->OpenSocket(""));
  // The start is accepted even without a socket; the failure comes as an event, like any other
  // gather result.
  ASSERT_EQ(ch->StartGather(kKindIceLocal), 1);
  ASSERT_TRUE(rec.WaitForEvent(kEventGather, 1));
  EXPECT_EQ(ch->local_flags(kKindIceLocal), kSlotGatherFailed);
  // 9 is not a kind with a slot: starting it is refused and it reads as closed.
  EXPECT_EQ(ch->StartGather(9), 0);
  EXPECT_EQ(ch->IsLocalClosed(9), 1);
  EXPECT_EQ(ch->GetSlotCount(), 3);
  ch->Stop();
}

TEST(UdpChannel, StopFromEveryStateEndsWithinTheBound) {
  zvtest::DebugCapture dbg;
  // The workers' natural waits here last many seconds; a stop that wakes them ends at once. The
  // bound is widened so that a worker scheduled late on a loaded machine is not taken for one
  // that ignored its stop.
  const vtest::StopBoundScope widened(vtest::kWidenedStopMs);
  // Takes in requests and answers none, so the gather and the test below are still waiting when
  // the stop arrives.
  Udp silent;
  // The states add up: 0 has just the open socket, 1 adds a running gather, 2 a running test, 3 an
  // activated kind.
  for (int state = 0; state < 4; ++state) {
    SCOPED_TRACE(state);
    Recorder rec;
    auto ch = Channel(rec);
    if (state >= 1) {
      P2PServerInfo info{};
      std::strcpy(info.ip, "127.0.0.1");
      info.port = silent.port;
      ch->SetTraversalServer(info, kTraversalUsername);
      ASSERT_EQ(ch->StartGather(kKindIceTraversal), 1);
    }
    if (state >= 2) {
      P2PCandidate remote{};
      std::strcpy(remote.ip, "127.0.0.1");
      remote.port = silent.port;
      ch->SetRemoteCandidate(remote, kKindIceLocal);
      ASSERT_EQ(ch->StartTest(kKindIceLocal), 1);
    }
    if (state >= 3) ch->Activate(kKindIceLocal);
    ch->Stop();
    EXPECT_EQ(ch->IsDisabled(kKindIceLocal), 1);
  }
  std::vector<std::string> overdue;
  // A thread that did not end in time shows itself by this debug text. The comparison is exact,
  // line ending included, so it has to follow any change to the message.
  for (const std::string& t : dbg.Texts())
    if (t == "CUtilThread - TerminateThread\r\n") overdue.push_back(t);
  EXPECT_TRUE(overdue.empty());
}

// Peer A behind a real NAT (tools/nat-rig), peer B and the traversal server on the public side.
TEST(UdpChannelNat, TraversalAddressAndTestThroughARealNat) {
  const std::string source = getenv("ZV_SOURCE_DIR") ? getenv("ZV_SOURCE_DIR") : ".";
  const auto rig = zvtest::RunTool({"bash", source + "/tools/nat-rig/nat-rig.sh"});
  ASSERT_EQ(rig.status, 0) << "the NAT rig could not be set up here";
  int router = 0, hidden = 0;
  // The script prints two process ids, one for each network namespace it built; both must be read,
  // as they are needed for the clean-up and for entering the private side.
  ASSERT_EQ(std::sscanf(rig.out.c_str(), "router %d\nprivate %d", &router, &hidden), 2) << rig.out;
  // Ends the rig's two processes however the test is left, a failed ASSERT included. It is
  // declared before the server and the channels, so those are destroyed first.
  struct Reaper {
    int pids[2];
    ~Reaper() {
      for (int pid : pids) kill(pid, SIGTERM);
    }
  } reaper{{router, hidden}};

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  vtest::Process server({self.substr(0, self.rfind('/')) + "/traversal_server", "--ip", "10.1.0.1", "--port", "3478"});
  P2PServerInfo info{};
  std::strcpy(info.ip, "10.1.0.1");
  info.port = 3478;

  Recorder ra, rb;
  auto a = std::make_shared<CP2PChannelUdp>(), b = std::make_shared<CP2PChannelUdp>();
  a->Init(&Recorder::Callback, &ra);
  b->Init(&Recorder::Callback, &rb);
  // A's socket is made in the private namespace; it stays there whoever uses it later.
  std::thread inside([&] {
    const int ns = open(("/proc/" + std::to_string(hidden) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);
    EXPECT_TRUE(a->OpenSocket("10.2.0.2"));
  });
  // `a` is not touched by this thread until the socket has been made.
  inside.join();
  ASSERT_TRUE(b->OpenSocket("10.1.0.1"));
  for (auto* ch : {a.get(), b.get()}) {
    ch->SetTraversalServer(info, kTraversalUsername);
    ASSERT_EQ(ch->StartGather(kKindIceLocal), 1);
    ASSERT_EQ(ch->StartGather(kKindIceTraversal), 1);
  }
  // Two successes are needed, one for each kind started above.
  auto gathered = [](auto& es) {
    int n = 0;
    for (auto& e : es) n += e.event == kEventGather && e.code == 0;
    return n >= 2;
  };
  ASSERT_TRUE(ra.WaitFor(gathered));
  ASSERT_TRUE(rb.WaitFor(gathered));
  const P2PCandidate a_local = a->GetLocalCandidate(kKindIceLocal);
  const P2PCandidate a_mapped = a->GetLocalCandidate(kKindIceTraversal);
  EXPECT_STREQ(a_local.ip, "10.2.0.2");
  EXPECT_STREQ(a_mapped.ip, "10.1.0.2");  // the router's public address
  // B sits on the server's side of the router, so its traversal address is simply its own.
  EXPECT_STREQ(b->GetLocalCandidate(kKindIceTraversal).ip, "10.1.0.1");

  a->SetRemoteCandidate(b->GetLocalCandidate(kKindIceTraversal), kKindIceTraversal);
  b->SetRemoteCandidate(a_mapped, kKindIceTraversal);
  // A speaks first, which opens the NAT towards B; had B's request reached the router before
  // any of A's, the router would have given A's path to B another public port.
  ASSERT_EQ(a->StartTest(kKindIceTraversal), 1);
  // A can pass before B has started a test, because B answers requests that name its sid on its
  // own.
  ASSERT_TRUE(ra.WaitForEvent(kEventTest, 0));
  ASSERT_EQ(b->StartTest(kKindIceTraversal), 1);
  ASSERT_TRUE(rb.WaitForEvent(kEventTest, 0));
  EXPECT_EQ(b->remote_flags(kKindIceTraversal) & kSlotTestPassed, kSlotTestPassed);
  char ip[20];
  uint16_t port = 0;
  b->GetConfirmedPeer(kKindIceTraversal, ip, &port);
  // To B, A appears under the router's address.
  EXPECT_STREQ(ip, "10.1.0.2");
  a->Stop();
  b->Stop();
}

}  // namespace
