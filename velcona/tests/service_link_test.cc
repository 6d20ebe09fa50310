// Conference members on real hosting-side channels over loopback: the owner's TCP link through
// the service's own link server (Kernova's pool runs the greeting), and a member reached through
// the project's relay server. The other ends are a raw socket that speaks the link protocol by
// hand and a real relay channel on the testing end. Media goes both ways, each member in the
// framing of its own channel; the clock is replaced so keepalives and silence stay out of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernova/kernova.h"
#include "tools/tcprelay/tcp_relay.h"
#include "velcona/channel_relay_link.h"
#include "velcona/member_manage.h"
#include "velcona/module.h"
#include "velcona/net_util.h"
#include "velcona/service.h"
#include "velcona/tests/channel_support.h"
#include "velcona/tests/fake_channel.h"
#include "velcona/tests/media_frames.h"
#include "velcona/tests/session_support.h"
#include "wirevane/wirevane_harness.h"

using namespace velcona;

namespace {

using vtest::FakeChannel;
using vtest::Read;
using vtest::RtpMedia;
using vtest::TcpMedia;
using vtest::TestFrame;
using vtest::Write;

constexpr uint32_t kStartTick = 1000000;  // where the fake clock starts

class Pools : public ::testing::Environment {
 public:
  void SetUp() override { THRDA_ThreadPoolInit(); }
  void TearDown() override { THRDA_ThreadPoolRelease(); }
};
const auto* const kPools = ::testing::AddGlobalTestEnvironment(new Pools);

// Polls without asserting on time: false only after a minute (a hang).
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return true;
    (void)zplat::WaitFd(-1, 0, 5);
  }
  return false;
}

// The candidates this side sent to members (WRVA_Media_SendTMInfo), read back.
std::vector<std::pair<std::u16string, P2PCandidate>> SentCandidates() {
  std::vector<std::pair<std::u16string, P2PCandidate>> out;
  for (const auto& rec : vtest::CallsOf(WRVH_SEND_TMINFO)) {
    auto r = vtest::As<MediaTMInfoRequest>(rec);
    P2PCandidate c{};
    if (r.conference == 1 && TMInfoToCandidate(&r.info, &c, r.form_type) == 0) out.emplace_back(r.peer_id, c);
  }
  return out;
}

// A member's activation of one of its candidates (message 134), as the session library hands it.
MediaTMInfoRequest Activation(const std::u16string& member, const P2PCandidate& c) {
  MediaTMInfoRequest r{};
  std::memcpy(r.peer_id, member.c_str(), (member.size() + 1) * 2);
  std::memcpy(r.second_party_id, u"host", 10);
  std::memcpy(r.session_id, u"sid-live", 18);
  EXPECT_EQ(CandidateToTMInfo(&c, &r.info, &r.form_type), 0);
  return r;
}

class ServiceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WRVH_Reset();
    WRVH_SetHandler(nullptr, nullptr);
    WRVH_SetConnectedIP("127.0.0.1");
  }
  void TearDown() override {
    service_.reset();
    velcona::ReleaseRegistries();
    WRVH_WaitIdle();
    WRVH_Reset();
    WRVH_SetConnectedIP(nullptr);
  }
  // The conference "sid-live" owned by "boss".
  void StartService() {
    __WRVS_MEDIA_SESSIONINFO info = vtest::MakeInfo(u"sid-live", WRVS_MEDIA_VIDEO, u"boss");
    std::shared_ptr<CP2PService> s;
    ASSERT_EQ(velcona::Services(true)->Create(&s, &info, nullptr, u"boss"), 0);
    service_ = std::static_pointer_cast<CConferenceService>(s);
    service_->PrepareOwner(u"boss");  // as the owner's starting session does
  }
  // A member connected on UDP kind 4 through a fake channel that records what it is sent.
  std::shared_ptr<FakeChannel> JoinOnUdp(const std::u16string& user, std::shared_ptr<CCFMember>* out) {
    auto m = service_->members()->AddMember(user.c_str());
    auto udp =
        std::make_shared<FakeChannel>(std::vector<int>{kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp});
    udp->SetState(kKindIceLocal, kStateActive);
    m->AttachChannel(kMemberUdpChannel, udp);
    m->set_active_kind(kKindIceLocal);
    m->add_flags(kMemberChannelActive);
    *out = m;
    return udp;
  }

  zvtest::FakeClock clock_;
  vtest::StopBoundScope stop_bound_{vtest::kWidenedStopMs};
  std::shared_ptr<CConferenceService> service_;
};

TEST_F(ServiceLinkTest, OwnerLinksToItsServiceAndMediaFlowsBothWays) {
  StartService();
  char ip[20];
  uint16_t port = 0;
  ASSERT_TRUE(service_->LinkAddress(ip, &port));
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_GE(port, kFirstLocalPort);
  EXPECT_LE(port, kLastLocalPort);

  // The owner is member 1 and was offered its TCP link: the link server's address and the sid
  // the server now expects.
  auto boss = service_->members()->FindByUserId(u"boss");
  ASSERT_NE(boss, nullptr);
  EXPECT_EQ(boss->id(), 1);
  const auto sent = SentCandidates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, u"boss");
  const P2PCandidate offer = sent[0].second;
  EXPECT_EQ(offer.kind, kKindIceTcp);
  EXPECT_STREQ(offer.ip, "127.0.0.1");
  EXPECT_EQ(offer.port, port);
  EXPECT_STREQ(offer.name, "h-rtp-ice-tcp");
  ASSERT_EQ(std::strlen(offer.sid), size_t(kSidChars));
  auto link = boss->ChannelForKind(kKindIceTcp);
  EXPECT_EQ(link->side(), kSideHosting);
  EXPECT_STREQ(link->GetLocalCandidate(kKindIceTcp).sid, offer.sid);

  // A stranger's sid is refused; the owner's client greets with its sid and passes the test.
  {
    zplat::Socket stranger = vtest::ConnectLoopback(port);
    EXPECT_EQ(vtest::PeerGreet(stranger.fd(), std::string(kSidChars, 'z')), 2);
  }
  zplat::Socket client = vtest::ConnectLoopback(port);
  ASSERT_TRUE(client.valid());
  ASSERT_EQ(vtest::PeerGreet(client.fd(), offer.sid), 0);
  ASSERT_TRUE(Write(client.fd(), TestFrame(1, 4321)));
  ASSERT_EQ(Read(client.fd(), 12), TestFrame(2, 4321));
  // The link took the socket: it knows where the owner came from.
  ASSERT_TRUE(WaitUntil([&] { return link->GetRemoteCandidate(kKindIceTcp).port != 0; }));
  EXPECT_STREQ(link->GetRemoteCandidate(kKindIceTcp).ip, "127.0.0.1");

  // The owner's session, the calling side, activates the link (134): the owner is connected.
  std::shared_ptr<CCFMember> peer;
  auto peer_udp = JoinOnUdp(u"peer", &peer);
  MediaTMInfoRequest act = Activation(u"boss", offer);
  VCNS_MEDIA_OPERATE op{VCNS_OP_PEER_ACTIVATION, 0, nullptr, &act};
  ASSERT_EQ(service_->OnMediaOperate(op), 0);
  EXPECT_EQ(boss->active_kind(), kKindIceTcp);
  EXPECT_TRUE(boss->IsConnected());
  EXPECT_EQ(link->IsActive(kKindIceTcp), 1);

  // The owner sends a frame over its link: the peer gets it as a datagram, sent by member 1.
  ASSERT_TRUE(Write(client.fd(), TcpMedia(0x61, 9, 0, 0, "from the owner")));
  ASSERT_TRUE(WaitUntil([&] {
    peer->WaitQueueEmptyForTesting();
    return !peer_udp->Sent().empty();
  }));
  EXPECT_EQ(peer_udp->Sent(),
            (std::vector<std::string>{RtpMedia(0, 0x61, 9, 1, 0, kStartTick, 0, "from the owner")}));
  // The peer's datagram reaches the owner over the link in the TCP framing.
  const std::string back = RtpMedia(0, 0x62, 3, 0, 0, 777, 0x01020304, "to the owner");
  P2PDataFrame f{kKindIceLocal, 0, static_cast<int>(back.size()),
                 reinterpret_cast<const uint8_t*>(back.data())};
  service_->OnPacket(peer.get(), &f);
  const std::string expected = TcpMedia(0x62, 3, peer->id(), 0, "to the owner");
  EXPECT_EQ(Read(client.fd(), expected.size()), expected);

  // The conference ends: the link closes.
  velcona::Services(false)->Remove(u"sid-live");
  EXPECT_EQ(vtest::Drain(client.fd()), "");
  EXPECT_EQ(link->IsActive(kKindIceTcp), 0);
}

TEST_F(ServiceLinkTest, MemberReachedThroughTheRelay) {
  zvtools::TcpRelay relay;
  ASSERT_TRUE(relay.Start("127.0.0.1", 0));
  const std::string sid = relay.AllocateSid();
  StartService();
  std::shared_ptr<CCFMember> ear;
  auto ear_udp = JoinOnUdp(u"ear", &ear);
  auto far = service_->members()->AddMember(u"far");
  WRVH_Reset();

  // The relay the session library allocated for "far" (128): the member's relay channel
  // gathers through it and the relay candidate goes to the member.
  WRVS_MEDIA_RELAYREQUEST request{};
  std::memcpy(request.session_id, u"sid-live", 18);
  std::memcpy(request.user_id, u"far", 8);
  WRVS_MEDIA_RELAYRESULT result{};
  std::memcpy(result.address, u"127.0.0.1", 20);
  result.port = relay.port();
  std::memcpy(result.transports, u"tcp", 8);
  for (size_t i = 0; i < sid.size(); ++i) result.relay_sid[i] = static_cast<char16_t>(sid[i]);
  VCNS_MEDIA_OPERATE opened{VCNS_OP_RELAY_OPENED, 0, &request, &result};
  ASSERT_EQ(service_->OnMediaOperate(opened), 0);
  ASSERT_TRUE(WaitUntil([] { return !SentCandidates().empty(); }));
  const auto sent = SentCandidates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, u"far");
  const P2PCandidate candidate = sent[0].second;
  EXPECT_EQ(candidate.kind, kKindIceRelayTcp);
  EXPECT_STREQ(candidate.ip, "127.0.0.1");
  EXPECT_EQ(candidate.port, relay.port());
  EXPECT_EQ(candidate.sid, sid);
  EXPECT_STREQ(candidate.name, "h-rtp-ice-relay-tcp");

  // The member's client tests the relay candidate from its own relay channel; the hosting
  // end answers the question through the relay.
  vtest::Recorder rec;
  auto t = std::make_shared<CP2PChannelRelayTcp>();
  t->Init(&vtest::Recorder::Callback, &rec);
  t->set_end_role(kRoleTesting);
  t->SetRemoteCandidate(candidate, kKindIceRelayTcp);
  ASSERT_EQ(t->StartTest(kKindIceRelayTcp), 1);
  ASSERT_TRUE(rec.WaitForEvent(kEventTest, 0));

  // It activates kind 6 (134): "far" is connected through the relay.
  MediaTMInfoRequest act = Activation(u"far", candidate);
  act.conference = 0;
  VCNS_MEDIA_OPERATE op{VCNS_OP_PEER_ACTIVATION, 0, nullptr, &act};
  ASSERT_EQ(service_->OnMediaOperate(op), 0);
  EXPECT_EQ(far->active_kind(), kKindIceRelayTcp);
  t->Activate(kKindIceRelayTcp);

  // Frames both ways: "far" to "ear" as a datagram, "ear" to "far" in the TCP framing.
  const std::string frame = TcpMedia(0x61, 1, 0, 0, "via relay");
  ASSERT_EQ(t->Send(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()), 5),
            static_cast<int>(frame.size()));
  ASSERT_TRUE(WaitUntil([&] {
    ear->WaitQueueEmptyForTesting();
    return !ear_udp->Sent().empty();
  }));
  EXPECT_EQ(ear_udp->Sent(),
            (std::vector<std::string>{RtpMedia(0, 0x61, 1, far->id(), 0, kStartTick, 0, "via relay")}));
  const std::string back = RtpMedia(0, 0x62, 2, 0, far->id(), 5, 6, "to far");
  P2PDataFrame f{kKindIceLocal, 0, static_cast<int>(back.size()),
                 reinterpret_cast<const uint8_t*>(back.data())};
  service_->OnPacket(ear.get(), &f);
  ASSERT_TRUE(rec.WaitForEvent(kEventData, 0));
  EXPECT_EQ(rec.Frames(), std::vector<std::string>{TcpMedia(0x62, 2, ear->id(), far->id(), "to far")});

  // "far" closes its session (136): it leaves, its channels stop, and the relay connection
  // ends under the member's client; "ear" hears that it left.
  WRVH_Reset();
  WRVS_MEDIA_TERMINATE closed{};
  std::memcpy(closed.own_id, u"host", 10);
  std::memcpy(closed.peer_id, u"far", 8);
  std::memcpy(closed.session_id, u"sid-live", 18);
  VCNS_MEDIA_OPERATE close_op{VCNS_OP_PEER_CLOSED, 0, nullptr, &closed};
  ASSERT_EQ(service_->OnMediaOperate(close_op), 0);
  EXPECT_TRUE(far->IsGone());
  EXPECT_EQ(far->ChannelForKind(kKindIceRelayTcp)->IsDisabled(kKindIceRelayTcp), 1);
  EXPECT_TRUE(rec.WaitForEvent(kEventSocketError, -1));
  const auto told = vtest::CallsOf(WRVH_SEND_MEMBER_INFO);
  ASSERT_EQ(told.size(), 2u);  // the live members: boss and ear
  EXPECT_EQ(std::u16string(vtest::As<__WRVS_MEDIA_CFMEMBERACTION>(told[1]).peer_id), u"ear");
  t->Stop();
}

// The invitation's answer (123) for one invitee.
void Accepted(CConferenceService& service, const std::u16string& user) {
  MediaSessionRequest request{};
  request.conference = 1;
  std::memcpy(request.peer_id, user.c_str(), (user.size() + 1) * 2);
  VCNS_MEDIA_OPERATE op{VCNS_OP_START_RESULT, 0, &request, nullptr};
  ASSERT_EQ(service.OnMediaOperate(op), 0);
}

// The local UDP candidates this side sent to `user`.
std::vector<P2PCandidate> LocalUdpCandidatesFor(const std::u16string& user) {
  std::vector<P2PCandidate> out;
  for (const auto& [to, c] : SentCandidates())
    if (to == user && c.kind == kKindIceLocal) out.push_back(c);
  return out;
}

TEST_F(ServiceLinkTest, InvitedMemberGathersUdpAndGetsFreshChannelsWhenInvitedAgain) {
  StartService();
  const char16_t invitee[][100] = {u"inv"};
  ASSERT_EQ(service_->AddAndInvite(invitee, 1, u"boss"), 1);
  auto inv = service_->members()->FindByUserId(u"inv");
  ASSERT_NE(inv, nullptr);
  WRVH_Reset();

  // It accepts: no TCP link for an invited member, its UDP socket opens on the connected
  // address and the local candidate goes to it.
  Accepted(*service_, u"inv");
  ASSERT_TRUE(WaitUntil([] { return !LocalUdpCandidatesFor(u"inv").empty(); }));
  const P2PCandidate first = LocalUdpCandidatesFor(u"inv")[0];
  EXPECT_STREQ(first.ip, "127.0.0.1");
  EXPECT_NE(first.port, 0);
  EXPECT_STREQ(first.name, "h-rtp-ice-local");
  EXPECT_EQ(inv->ChannelForKind(kKindIceTcp)->IsDisabled(kKindIceTcp), 1);
  for (const auto& [to, c] : SentCandidates()) EXPECT_NE(c.kind, kKindIceTcp);

  // It closes its session: its channels stop (the UDP socket closes).
  WRVS_MEDIA_TERMINATE closed{};
  std::memcpy(closed.own_id, u"host", 10);
  std::memcpy(closed.peer_id, u"inv", 8);
  std::memcpy(closed.session_id, u"sid-live", 18);
  VCNS_MEDIA_OPERATE close_op{VCNS_OP_PEER_CLOSED, 0, nullptr, &closed};
  ASSERT_EQ(service_->OnMediaOperate(close_op), 0);
  EXPECT_TRUE(inv->IsGone());
  auto udp = inv->ChannelForKind(kKindIceLocal);
  EXPECT_EQ(udp->IsDisabled(kKindIceLocal), 1);

  // Invited again: the same member and channels, open again, and a new local candidate.
  WRVH_Reset();
  ASSERT_EQ(service_->AddAndInvite(invitee, 1, u"boss"), 1);
  EXPECT_EQ(service_->members()->FindByUserId(u"inv"), inv);
  EXPECT_EQ(inv->ChannelForKind(kKindIceLocal), udp);
  EXPECT_EQ(inv->closed(), 0);
  Accepted(*service_, u"inv");
  ASSERT_TRUE(WaitUntil([] { return !LocalUdpCandidatesFor(u"inv").empty(); }));
  EXPECT_STREQ(LocalUdpCandidatesFor(u"inv")[0].ip, "127.0.0.1");
  EXPECT_NE(LocalUdpCandidatesFor(u"inv")[0].port, 0);
}

}  // namespace
