// Who may act on a session: operations that end a session, move its path or change its members
// are taken only when the sender the session library stamped is the session's peer (for a
// conference member's session, the conference's host); and the cap of unanswered incoming
// sessions, per caller and in all. Fake channels and the session library stand-in's records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/testsupport/log_capture.h"
#include "velcona/connect.h"
#include "velcona/connects.h"
#include "velcona/incoming_slots.h"
#include "velcona/tests/fake_channel.h"
#include "velcona/tests/session_fixture.h"
#include "velcona/tests/session_support.h"
#include "velcona/text16.h"
#include "velcona/traversal_name.h"

using namespace velcona;

namespace {

using vtest::As;
using vtest::CallsOf;
using vtest::Client;
using vtest::FakeChannelFactory;
using vtest::MakeInfo;

// A record of operation `type` as the session library hands it over: the sender stamped where
// the layout names the other party (0 for candidates and activations, else 200).
std::vector<uint8_t> RecordFrom(int32_t type, const std::u16string& sender, uint16_t flag) {
  std::vector<uint8_t> bytes(sizeof(MediaTMInfoRequest));
  auto text = [&](size_t at, const std::u16string& t) {
    std::memcpy(bytes.data() + at, t.c_str(), (t.size() + 1) * 2);
  };
  const bool tminfo = type == VCNS_OP_PEER_CANDIDATE || type == VCNS_OP_PEER_ACTIVATION;
  text(tminfo ? 0 : 200, sender);
  text(tminfo ? 200 : 0, u"own-a");
  text(400, u"sid-a");
  const size_t flag_at = type == VCNS_OP_PEER_TERMINATED || type == VCNS_OP_PEER_CLOSED ? 858 : 600;
  std::memcpy(bytes.data() + flag_at, &flag, 2);
  if (tminfo) {
    P2PCandidate c{};
    EXPECT_TRUE(FormatChannelName(kKindIceTcp, kSideSession, c.name));
    std::strcpy(c.ip, "10.0.0.66");
    c.port = 4466;
    c.kind = kKindIceTcp;
    auto* r = reinterpret_cast<MediaTMInfoRequest*>(bytes.data());
    EXPECT_EQ(CandidateToTMInfo(&c, &r->info, &r->form_type), 0);
  }
  if (type == VCNS_OP_CONFERENCE_INFO) {
    auto* r = reinterpret_cast<__WRVS_MEDIA_CFMEMBERACTION*>(bytes.data());
    r->content_type = WRVS_CF_NEW_MEMBER;
    r->content = nullptr;
  }
  return bytes;
}

class TrustTest : public vtest::SessionFixture {
 protected:
  // A session with the peer "peer-b": the callee of a peer session, or a conference member's
  // session invited by its host "peer-b".
  CP2PConnect* NewSession(int32_t conference, Client* client, const std::u16string& caller = u"peer-b") {
    auto* s = new CP2PConnect(conference);
    EXPECT_TRUE(s->SetSessionInfo(MakeInfo(u"sid-a", WRVS_MEDIA_AUDIO, u"conf-1")));
    if (conference == kPeerSession) s->SetPeerId(caller.c_str());
    Hold(s);
    set_ = FakeChannelFactory::Last();
    s->Init(nullptr, &Client::Callback, client);
    MediaSessionRequest request{};
    CopyText16(request.peer_id, caller.c_str());
    request.conference = conference == kPeerSession ? 0 : 1;
    EXPECT_EQ(s->OnIncoming(caller.c_str(), &request), 0);
    return s;
  }
  int32_t Op(CP2PConnect* s, int32_t type, const std::vector<uint8_t>& record) {
    const bool in_request = type == VCNS_OP_PEER_ACCEPTED || type == VCNS_OP_PEER_TERMINATED;
    VCNS_MEDIA_OPERATE op{type, 0, in_request ? record.data() : nullptr,
                          in_request ? nullptr : record.data()};
    return s->OnMediaOperate(op);
  }

  FakeChannelFactory fakes_;
  FakeChannelFactory::Set set_;
};

TEST_F(TrustTest, OnlyThePeerActsOnASession) {
  struct Case {
    int32_t type;
    int32_t conference;
    uint16_t flag;  // what the session takes from its peer
  };
  const Case cases[] = {
      {VCNS_OP_PEER_ACCEPTED, kPeerSession, 0},          {VCNS_OP_PEER_TERMINATED, kPeerSession, 0},
      {VCNS_OP_PEER_CANDIDATE, kPeerSession, 0},         {VCNS_OP_PEER_ACTIVATION, kPeerSession, 0},
      {VCNS_OP_PEER_ESTABLISHED, kPeerSession, 0},       {VCNS_OP_PEER_CLOSED, kPeerSession, 0},
      {VCNS_OP_PEER_ACCEPTED, kConferenceSession, 0},    {VCNS_OP_PEER_TERMINATED, kConferenceSession, 0},
      {VCNS_OP_PEER_CANDIDATE, kConferenceSession, 1},   {VCNS_OP_PEER_ACTIVATION, kConferenceSession, 1},
      {VCNS_OP_PEER_ESTABLISHED, kConferenceSession, 0}, {VCNS_OP_PEER_CLOSED, kConferenceSession, 1},
      {VCNS_OP_CONFERENCE_INFO, kConferenceSession, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << (c.conference ? " conference" : " peer"));
    WRVH_Reset();
    zvtest::LogCapture log;
    Client client;
    CP2PConnect* s = NewSession(c.conference, &client);
    const std::vector<std::string> tcp_before = set_.tcp->Calls();
    // Strangers, each twice, one with an id that only begins like the peer's.
    for (const char16_t* stranger : {u"mallory", u"peer-b2", u"mallory"})
      EXPECT_EQ(Op(s, c.type, RecordFrom(c.type, stranger, c.flag)), kNotHandled);
    EXPECT_TRUE(client.Events().empty());
    EXPECT_TRUE(CallsOf(WRVH_PRO_IQ_RESULT).empty()) << "a stranger is not answered";
    EXPECT_EQ(set_.tcp->Calls(), tcp_before) << "a stranger's candidate moved the path";
    EXPECT_EQ(s->closed(), 0);
    EXPECT_EQ(s->active_kind(), 0);
    int refusals = 0;
    for (const std::string& t : log.Texts())
      refusals += t.rfind("operation ", 0) == 0 && t.find("refused") != std::string::npos;
    EXPECT_EQ(refusals, 2) << "one record per stranger";
    EXPECT_TRUE(log.Has("operation " + std::to_string(c.type) +
                        " refused: the sender is not the peer of the session, sender:mallory, sid:sid-a"));
    // The peer's own operation is taken.
    EXPECT_EQ(Op(s, c.type, RecordFrom(c.type, u"peer-b", c.flag)), 0);
    const bool acts =
        !client.Events().empty() || !CallsOf(WRVH_PRO_IQ_RESULT).empty() || set_.tcp->Calls() != tcp_before;
    EXPECT_TRUE(acts) << "the peer's operation did nothing";
    s->Close();  // its incoming slot goes back
  }
}

// The caps of unanswered incoming peer sessions: four from one caller, 32 in all. Beyond them a
// session opens nothing, sends a terminate of reason 4 "busy" and reports event 11; an answered
// session gives its slot back.
TEST_F(TrustTest, UnansweredIncomingSessionsAreCapped) {
  zvtest::LogCapture log;
  std::vector<Client> clients(kMaxUnansweredInAll + 9);
  size_t next = 0;
  auto incoming = [&](const std::u16string& caller) {
    CP2PConnect* s = NewSession(kPeerSession, &clients[next++], caller);
    return std::make_pair(s, set_);
  };
  auto refused = [](const std::pair<CP2PConnect*, FakeChannelFactory::Set>& made) {
    return made.first->closed() == 1 && made.second.tcp->CountOf("Listen 10.0.0.5") == 0 &&
           made.second.tcp->CountOf("StartGather 3") == 0 && made.second.udp->CountOf("StartGather 4") == 0;
  };
  std::vector<CP2PConnect*> first;
  for (size_t i = 0; i < kMaxUnansweredPerCaller; ++i) {
    auto made = incoming(u"flood");
    EXPECT_FALSE(refused(made)) << i;
    EXPECT_EQ(made.second.tcp->CountOf("StartGather 3"), 1);
    first.push_back(made.first);
  }
  WRVH_Reset();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(refused(incoming(u"flood")));
  const auto terminates = CallsOf(WRVH_TERMINATE_SESSION);
  ASSERT_EQ(terminates.size(), 3u);
  for (const auto& call : terminates) EXPECT_EQ(std::u16string(As<WRVS_MEDIA_TERMINATE>(call).peer_id), u"flood");
  const auto t = As<WRVS_MEDIA_TERMINATE>(terminates[0]);
  EXPECT_EQ(t.reason, 4);
  EXPECT_EQ(std::u16string(t.reason_text), u"busy");
  EXPECT_EQ(std::u16string(t.peer_id), u"flood");
  // The refusal comes back from the session library as the session's own terminate (127, its
  // own record, which names its peer): the end was already reported and is not reported again.
  {
    CP2PConnect* busy = incoming(u"flood").first;
    EXPECT_EQ(Op(busy, VCNS_OP_PEER_TERMINATED, RecordFrom(VCNS_OP_PEER_TERMINATED, u"flood", 0)), 0);
    EXPECT_EQ(Op(busy, VCNS_OP_PEER_CLOSED, RecordFrom(VCNS_OP_PEER_CLOSED, u"flood", 0)), 0);
  }
  for (size_t i = kMaxUnansweredPerCaller; i < next; ++i) {
    SCOPED_TRACE(i);
    const auto events = clients[i].Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, kP2PEventTerminated);
  }
  EXPECT_EQ(log.Count("incoming session refused (busy): 4 unanswered from this caller, caller:flood"), 1);

  // Others still get through until all slots are held.
  for (size_t i = kMaxUnansweredPerCaller; i < kMaxUnansweredInAll; ++i) {
    const std::u16string caller = u"caller-" + std::u16string(1, static_cast<char16_t>(u'a' + i / 4));
    EXPECT_FALSE(refused(incoming(caller))) << i;
  }
  EXPECT_EQ(IncomingSlots().HeldForTesting(), kMaxUnansweredInAll);
  EXPECT_TRUE(refused(incoming(u"newcomer")));
  // An answer frees a slot: accepted, terminated or closed.
  EXPECT_EQ(first[0]->Accept(), 0);
  EXPECT_EQ(IncomingSlots().HeldForTesting(), kMaxUnansweredInAll - 1);
  EXPECT_FALSE(refused(incoming(u"newcomer")));
  EXPECT_EQ(first[1]->Terminate(0, nullptr), 0);
  first[2]->Close();
  EXPECT_EQ(IncomingSlots().HeldForTesting(), kMaxUnansweredInAll - 2);
}

// A call that ended before it was answered gives its slot back: the caller hung up (127 or 136
// from the caller) or the sweep ended it; each end is reported once.
TEST_F(TrustTest, CallsThatEndedUnansweredGiveTheirSlotBack) {
  const int32_t ends[] = {VCNS_OP_PEER_TERMINATED, VCNS_OP_PEER_CLOSED, VCNS_OP_PEER_TERMINATED, 0};
  std::vector<Client> clients(kMaxUnansweredPerCaller + 1);
  for (size_t i = 0; i < kMaxUnansweredPerCaller; ++i) {
    CP2PConnect* s = NewSession(kPeerSession, &clients[i], u"caller-c");
    ASSERT_EQ(s->closed(), 0) << i;
    if (ends[i] != 0) {
      EXPECT_EQ(Op(s, ends[i], RecordFrom(ends[i], u"caller-c", 0)), 0);
      EXPECT_EQ(Op(s, ends[i], RecordFrom(ends[i], u"caller-c", 0)), 0);  // and once more
    } else {
      s->TerminateOnTimeout();  // the session library takes the terminate: it comes back as 127
      EXPECT_EQ(Op(s, VCNS_OP_PEER_TERMINATED, RecordFrom(VCNS_OP_PEER_TERMINATED, u"caller-c", 0)), 0);
    }
    const auto events = clients[i].Events();
    ASSERT_EQ(events.size(), 1u) << i;
    EXPECT_EQ(events[0].event, kP2PEventTerminated);
  }
  EXPECT_EQ(IncomingSlots().HeldForTesting(), 0u);
  CP2PConnect* fifth = NewSession(kPeerSession, &clients.back(), u"caller-c");
  EXPECT_EQ(fifth->closed(), 0) << "refused as busy";
  EXPECT_TRUE(clients.back().Events().empty());
  fifth->Close();
}

// A session request repeated for a session that has its peer, from someone else, changes
// nothing: the peer, the role and the sender check stay as they were.
TEST_F(TrustTest, ARepeatedSessionRequestDoesNotMakeItsSenderThePeer) {
  zvtest::LogCapture log;
  Client client;
  CP2PConnect* s = NewSession(kPeerSession, &client);
  const std::vector<std::string> tcp_before = set_.tcp->Calls();
  for (const char16_t* who : {u"mallory", u"mallory", u"peer-b"}) {
    MediaSessionRequest request{};
    CopyText16(request.peer_id, who);
    EXPECT_EQ(s->OnIncoming(who, &request), 1) << "a repeated request is not taken";
  }
  char16_t peer[kPeerIdUnits];
  s->GetPeerId(peer);
  EXPECT_EQ(std::u16string(peer), u"peer-b");
  EXPECT_EQ(set_.tcp->Calls(), tcp_before) << "gathered again";
  EXPECT_EQ(log.Count("repeated session request ignored: the session already has its peer, sender:mallory"), 1);
  EXPECT_EQ(Op(s, VCNS_OP_PEER_TERMINATED, RecordFrom(VCNS_OP_PEER_TERMINATED, u"mallory", 0)), kNotHandled);
  EXPECT_TRUE(client.Events().empty());
  EXPECT_EQ(Op(s, VCNS_OP_PEER_TERMINATED, RecordFrom(VCNS_OP_PEER_TERMINATED, u"peer-b", 0)), 0);
  EXPECT_EQ(client.Events().size(), 1u);
  s->Close();
}

// Conference invitations gather nothing when they arrive and take no slot.
TEST_F(TrustTest, InvitationsTakeNoSlot) {
  Client client;
  for (size_t i = 0; i < kMaxUnansweredInAll + 1; ++i) {
    CP2PConnect* s = new CP2PConnect(kConferenceSession);
    const std::u16string sid = u"conf-" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    EXPECT_TRUE(s->SetSessionInfo(MakeInfo(sid, WRVS_MEDIA_AUDIO, u"host")));
    Hold(s);
    s->Init(nullptr, &Client::Callback, &client);
    MediaSessionRequest request{};
    CopyText16(request.peer_id, u"host");
    request.conference = 1;
    EXPECT_EQ(s->OnIncoming(u"host", &request), 0);
    EXPECT_EQ(s->closed(), 0);
  }
  EXPECT_EQ(IncomingSlots().HeldForTesting(), 0u);
}

}  // namespace
