// Channel selection and relay fallback of the session object, with fake channels, the session
// library stand-in's recorded calls and scripted results, and a replaced clock: the media
// operations and their answers, gathering order, activation by level, the relay decision, the
// relay result and the relay timer, and clients that close or release the session in callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tools/testsupport/fake_clock.h"
#include "tools/testsupport/log_capture.h"
#include "velcona/connect.h"
#include "velcona/connects.h"
#include "velcona/module.h"
#include "velcona/runtime.h"
#include "velcona/selection.h"
#include "velcona/tests/fake_channel.h"
#include "velcona/tests/session_fixture.h"
#include "velcona/tests/session_support.h"
#include "velcona/traversal_name.h"

using namespace velcona;

namespace {

using vtest::As;
using vtest::CallsOf;
using vtest::Client;
using vtest::FakeChannelFactory;
using vtest::MakeInfo;

constexpr char kPeerSid[] = "0123456789abcdef0123456789abcdef01234567";

P2PCandidate Cand(int kind) {
  P2PCandidate c{};
  EXPECT_TRUE(FormatChannelName(kind, kSideSession, c.name));
  std::strcpy(c.ip, "10.0.0.7");
  c.port = static_cast<uint16_t>(5000 + kind);
  std::strcpy(c.sid, kPeerSid);
  c.kind = kind;
  return c;
}

template <size_t N>
void Put(char16_t (&dst)[N], const std::u16string& text) {
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, text.c_str(), std::min(text.size(), N - 1) * 2);
}

// A candidate request as the peer's side sends it: from "peer-b" to "own-a" in session "sid-a".
MediaTMInfoRequest TMReq(int kind, uint16_t flag = 0) {
  MediaTMInfoRequest r{};
  Put(r.peer_id, u"peer-b");
  Put(r.second_party_id, u"own-a");
  Put(r.session_id, u"sid-a");
  r.conference = flag;
  const P2PCandidate c = Cand(kind);
  EXPECT_EQ(CandidateToTMInfo(&c, &r.info, &r.form_type), 0);
  return r;
}

std::u16string Text(const char16_t* s) { return std::u16string(s); }

std::vector<WRVH_IQRESULT> Answers() {
  std::vector<WRVH_IQRESULT> out;
  for (const std::string& c : CallsOf(WRVH_PRO_IQ_RESULT)) out.push_back(As<WRVH_IQRESULT>(c));
  return out;
}

intptr_t KindOf(const vtest::ClientEvent& e) { return reinterpret_cast<intptr_t>(e.data); }

class SelectionTest : public vtest::SessionFixture {
 protected:
  CP2PConnect* NewSession(int32_t conference) {
    auto* s = new CP2PConnect(conference);
    EXPECT_TRUE(s->SetSessionInfo(MakeInfo(u"sid-a", WRVS_MEDIA_AUDIO, u"conf-1")));
    s->SetPeerId(u"peer-b");  // a conference session's peer is the conference's host
    Hold(s);
    set_ = FakeChannelFactory::Last();
    P2PServerInfo server{};
    std::strcpy(server.ip, "10.0.0.9");
    server.port = 3478;
    s->Init(&server, &Client::Callback, &client_);
    return s;
  }
  // A peer session on the calling side, its session request sent.
  CP2PConnect* NewCaller() {
    CP2PConnect* s = NewSession(kPeerSession);
    EXPECT_EQ(s->Start(u"peer-b"), 0);
    return s;
  }
  // A peer session on the called side (its TCP gathering started).
  CP2PConnect* NewCallee() {
    CP2PConnect* s = NewSession(kPeerSession);
    MediaSessionRequest request{};
    Put(request.peer_id, u"peer-b");
    EXPECT_EQ(s->OnIncoming(u"peer-b", &request), 0);
    return s;
  }
  int32_t Op(CP2PConnect* s, int32_t type, int32_t result, const void* request, const void* data) {
    VCNS_MEDIA_OPERATE op{type, result, request, data};
    return s->OnMediaOperate(op);
  }
  static void DisableLocal(FakeChannelFactory::Set& set) {
    set.tcp->Disable(kKindIceTcp);
    set.udp->Disable(kKindIceLocal);
    set.udp->Disable(kKindIceTraversal);
  }

  zvtest::FakeClock clock_;
  FakeChannelFactory fakes_;
  FakeChannelFactory::Set set_;
  Client client_;
};

// ---- The operation table

// A received record with "own-a" at 0, "peer-b" at 200 and "sid-a" at 400, or for operation 132
// the session request layout (peer at 200, the session's id at 404), and the flag at `flag_at`.
struct Record {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(2400);
  void Text(size_t at, const std::u16string& t) {
    std::memcpy(bytes.data() + at, t.c_str(), (t.size() + 1) * 2);
  }
  void Flag(size_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); }
};

TEST_F(SelectionTest, OperationTableByFlagAndSessionKind) {
  enum Order { kNone, kFirstIsRecord, kFirstIsPeer, kRefresh };
  struct Case {
    int32_t type;
    bool conference;
    uint16_t flag;
    int32_t ret;
    int32_t event;  // 0: none
    int32_t code;
    Order order;
  };
  const Case cases[] = {
      {124, false, 1, 0, 0, 0, kNone},
      {124, true, 0, 0, 0, 0, kNone},
      {124, true, 1, kNotHandled, 0, 0, kNone},
      {125, false, 1, 0, 4, 0, kNone},
      {125, true, 0, 0, 4, 0, kNone},
      {125, true, 1, kNotHandled, 0, 0, kNone},
      {126, false, 1, 0, 2, 7, kNone},
      {126, true, 0, 0, 2, 7, kNone},
      {126, true, 1, kNotHandled, 0, 0, kNone},
      {127, false, 0, 0, 11, 0, kNone},
      {127, true, 1, kNotHandled, 0, 0, kNone},
      {128, false, 0, 0, 4, 316, kNone},
      {128, true, 0, kNotHandled, 0, 0, kNone},
      {131, false, 0, 0, 7, 0x7fffffff, kNone},
      {131, true, 1, kNotHandled, 0, 0, kNone},
      {132, false, 0, 0, 0, 0, kRefresh},
      {132, true, 1, 0, 0, 0, kRefresh},
      {132, true, 0, kNotHandled, 0, 0, kNone},
      {133, false, 0, 0, 0, 0, kFirstIsRecord},
      {133, true, 1, 0, 0, 0, kFirstIsRecord},
      {133, true, 0, kNotHandled, 0, 0, kNone},
      {134, false, 0, 0, 4, 0, kFirstIsRecord},
      {134, true, 1, 0, 4, 0, kFirstIsRecord},
      {134, true, 0, kNotHandled, 0, 0, kNone},
      {135, false, 1, 0, 3, 0, kFirstIsPeer},
      {135, true, 0, 0, 3, 0, kFirstIsPeer},
      {135, true, 1, kNotHandled, 0, 0, kNone},
      {136, false, 0, 0, 11, 0, kFirstIsPeer},
      {136, true, 1, 0, 11, 0, kFirstIsPeer},
      {136, true, 0, kNotHandled, 0, 0, kNone},
      {139, false, 1, kNotHandled, 0, 0, kNone},
      {139, true, 1, 0, 0, 0, kFirstIsPeer},
      {139, true, 0, kNotHandled, 0, 0, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << (c.conference ? " conference" : " peer") << " flag "
                                    << c.flag);
    WRVH_Reset();
    Client client;
    CP2PConnect* s = NewSession(c.conference ? kConferenceSession : kPeerSession);
    s->Init(nullptr, &Client::Callback, &client);
    Record r;
    const bool tminfo = c.type == 124 || c.type == 125 || c.type == 133 || c.type == 134;
    if (tminfo) {
      MediaTMInfoRequest t = TMReq(kKindIceLocal, c.flag);
      std::memcpy(r.bytes.data(), &t, sizeof t);
    } else if (c.type == 132) {
      r.Text(200, u"peer-b");
      r.Text(0, u"own-a");
      r.Text(404, u"sid-a");
      r.Flag(400, c.flag);
    } else {
      r.Text(0, u"own-a");
      r.Text(200, u"peer-b");
      r.Text(400, u"sid-a");
      r.Flag(c.type == 127 || c.type == 136 ? 858 : 600, c.flag);
    }
    const bool reads_request = c.type >= 124 && c.type <= 131;
    const void* rec = c.type == 128 ? nullptr : r.bytes.data();
    EXPECT_EQ(Op(s, c.type, c.type == 126 ? 7 : (c.type == 131 ? 3 : 0), reads_request ? rec : nullptr,
                 reads_request ? nullptr : rec),
              c.ret);
    // A broken rule changes nothing: no answer, no event.
    const auto events = client.Events();
    if (c.event == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, c.event);
      EXPECT_EQ(events[0].code, c.code);
    }
    const auto answers = Answers();
    if (c.order == kNone) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, 0);
    EXPECT_EQ(answers[0].has_detail, 0);
    // Each layout puts the peer and the own id where its order reads them.
    EXPECT_EQ(Text(answers[0].first), u"peer-b");
    EXPECT_EQ(Text(answers[0].second), u"own-a");
    EXPECT_EQ(Text(answers[0].session_id), u"sid-a");
    if (c.type == 136) {
      EXPECT_EQ(s->closed(), 1);
    }
    if (c.type == 135 || c.type == 126) {
      EXPECT_EQ(s->accepted(), 1);
    }
  }
}

// The argument orders differ: the record itself goes first for 133/134, second for 135/136/139.
TEST_F(SelectionTest, AnswerArgumentOrderFollowsTheOperation) {
  CP2PConnect* s = NewSession(kPeerSession);
  MediaTMInfoRequest t = TMReq(kKindIceLocal);
  Put(t.peer_id, u"first-0");
  Put(t.second_party_id, u"at-200");
  s->SetPeerId(u"first-0");  // each comes from the peer, named where its layout puts the sender
  EXPECT_EQ(Op(s, 133, 0, nullptr, &t), 0);
  s->SetPeerId(u"at-200");
  Record r;
  r.Text(0, u"first-0");
  r.Text(200, u"at-200");
  r.Text(400, u"sid-a");
  EXPECT_EQ(Op(s, 135, 0, nullptr, r.bytes.data()), 0);
  Record refresh;
  refresh.Text(0, u"first-0");
  refresh.Text(200, u"at-200");
  refresh.Text(404, u"sid-new");
  EXPECT_EQ(Op(s, 132, 0, nullptr, refresh.bytes.data()), 0);
  const auto a = Answers();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(Text(a[0].first), u"first-0");
  EXPECT_EQ(Text(a[0].second), u"at-200");
  EXPECT_EQ(Text(a[1].first), u"at-200");
  EXPECT_EQ(Text(a[1].second), u"first-0");
  EXPECT_EQ(Text(a[2].first), u"at-200");
  EXPECT_EQ(Text(a[2].second), u"first-0");
  EXPECT_EQ(Text(a[2].session_id), u"sid-new");
  // The refresh replaced the session record and the peer id.
  EXPECT_TRUE(s->HasSessionId(u"sid-new"));
  EXPECT_EQ(client_.Events().size(), 1u);  // event 3 of operation 135 only: no member list
  // A refresh that leads to a member list with members is event 8 with that list.
  int32_t list[2] = {2, 0};
  void* cell = list;
  MediaSessionRequest with_list{};
  Put(with_list.peer_id, u"at-200");
  Put(with_list.session.session_id, u"sid-new");
  with_list.member_cell = &cell;
  EXPECT_EQ(Op(s, 132, 0, nullptr, &with_list), 0);
  auto ev = client_.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].event, kP2PEventMemberList);
  EXPECT_EQ(ev[1].data, list);
  list[0] = 0;
  EXPECT_EQ(Op(s, 132, 0, nullptr, &with_list), 0);
  EXPECT_EQ(client_.Events().size(), 2u);
  char16_t peer[kPeerIdUnits];
  s->GetPeerId(peer);
  EXPECT_EQ(Text(peer), u"at-200");
}

TEST_F(SelectionTest, MissingRecordsAndConferenceInformation) {
  CP2PConnect* peer = NewSession(kPeerSession);
  for (int32_t type : {124, 125, 126, 127, 131, 132, 133, 134, 135, 136, 139, 130, 122}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Op(peer, type, 0, nullptr, nullptr), kNotHandled);
  }
  EXPECT_TRUE(client_.Events().empty());
  // 123 passes its data on as it is; a missing relay result is a failed relay.
  EXPECT_EQ(Op(peer, 123, 5, nullptr, nullptr), 0);
  EXPECT_EQ(Op(peer, 128, 0, nullptr, nullptr), 0);
  auto events = client_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, kP2PEventStartResult);
  EXPECT_EQ(events[0].code, 5);
  EXPECT_EQ(events[1].code, kP2PCodeNoChannel);
  EXPECT_EQ(peer->relay_state(), kRelayFailed);

  Client conf_client;
  CP2PConnect* conf = NewSession(kConferenceSession);
  conf->Init(nullptr, &Client::Callback, &conf_client);
  struct Case {
    int32_t subtype;
    int32_t first, second;
    int32_t event;  // 0: none
  };
  const Case cases[] = {{1, 2, 0, 9}, {1, 0, 5, 0}, {2, 0, 3, 10}, {2, 3, 0, 0},
                        {4, 1, 0, 8}, {4, 0, 0, 0}, {3, 1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtype);
    WRVS_MEDIA_CFMEMBERLIST list1{c.first, nullptr};
    WRVS_MEDIA_CFACTIONLIST list2{nullptr, c.second};
    const void* content = c.subtype == 2 ? static_cast<const void*>(&list2) : &list1;
    __WRVS_MEDIA_CFMEMBERACTION info{};
    Put(info.peer_id, u"peer-b");
    Put(info.session_id, u"sid-a");
    info.conference = 1;
    info.content_type = c.subtype;
    info.content = content;
    const size_t before = conf_client.Events().size();
    EXPECT_EQ(Op(conf, 139, 0, nullptr, &info), 0);
    const auto ev = conf_client.Events();
    if (c.event == 0) {
      EXPECT_EQ(ev.size(), before);
    } else {
      ASSERT_EQ(ev.size(), before + 1);
      EXPECT_EQ(ev.back().event, c.event);
      EXPECT_EQ(ev.back().data, content);
    }
  }
}

// ---- Peer candidates and activations by level

TEST_F(SelectionTest, PeerCandidateByActiveKind) {
  for (int active : {0, 3, 4, 5, 6}) {
    for (int kind : {3, 4, 5, 6, 7}) {
      SCOPED_TRACE(testing::Message() << "active " << active << " candidate " << kind);
      WRVH_Reset();
      CP2PConnect* s = NewSession(kPeerSession);
      if (kind == 7) set_.udp->SetState(7, kStateReset);  // kind 7 usable for this case
      s->SetActiveKindForTesting(active);
      MediaTMInfoRequest t = TMReq(kind);
      EXPECT_EQ(Op(s, 133, 0, nullptr, &t), 0);
      const bool taken = active == 0 || active >= kind;
      auto channel = kind == 3 ? set_.tcp : kind == 6 ? set_.relay : set_.udp;
      EXPECT_EQ(channel->CountOf("StartTest " + std::to_string(kind)), taken ? 1 : 0);
      const auto a = Answers();
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].result, taken ? 0 : 5);
      EXPECT_EQ(a[0].has_detail, taken ? 0 : 1);
      if (!taken) {
        EXPECT_EQ(a[0].detail.reason, 310);
        EXPECT_EQ(Text(a[0].detail.session_id), u"sid-a");
      }
    }
  }
}

TEST_F(SelectionTest, PeerCandidateThatCannotBeTestedIsRefused) {
  CP2PConnect* s = NewSession(kPeerSession);
  MediaTMInfoRequest bad = TMReq(kKindIceLocal);
  Put(bad.info.type, u"nonsense");
  EXPECT_EQ(Op(s, 133, 0, nullptr, &bad), 0);
  MediaTMInfoRequest relay_udp = TMReq(kKindIceRelayUdp);  // disabled at creation
  EXPECT_EQ(Op(s, 133, 0, nullptr, &relay_udp), 0);
  set_.udp->SetTestResult(0);
  MediaTMInfoRequest no_test = TMReq(kKindIceLocal);
  EXPECT_EQ(Op(s, 133, 0, nullptr, &no_test), 0);
  const auto a = Answers();
  ASSERT_EQ(a.size(), 3u);
  for (const auto& r : a) {
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.detail.reason, 310);
  }
}

TEST_F(SelectionTest, ConferencePeerUdpCandidateStartsUdpGathering) {
  CP2PConnect* s = NewSession(kConferenceSession);
  MediaTMInfoRequest t = TMReq(kKindIceTraversal, 1);
  EXPECT_EQ(Op(s, 133, 0, nullptr, &t), 0);
  EXPECT_EQ(set_.udp->CountOf("StartGather 4"), 1);
  EXPECT_EQ(set_.udp->CountOf("StartGather 5"), 1);
  EXPECT_EQ(set_.udp->CountOf("StartTest 5"), 1);
  EXPECT_EQ(set_.tcp->CountOf("StartGather 3"), 0);
}

TEST_F(SelectionTest, PeerActivationByActiveKind) {
  zvtest::LogCapture log;
  for (int active : {0, 3, 4, 5, 6}) {
    for (int kind : {3, 4, 5, 6}) {
      SCOPED_TRACE(testing::Message() << "active " << active << " activation " << kind);
      WRVH_Reset();
      log.Clear();
      Client client;
      CP2PConnect* s = NewCaller();
      s->Init(nullptr, &Client::Callback, &client);
      s->SetActiveKindForTesting(active);
      MediaTMInfoRequest t = TMReq(kind);
      EXPECT_EQ(Op(s, 134, 0, nullptr, &t), 0);
      const auto a = Answers();
      ASSERT_EQ(a.size(), 1u);
      const auto ev = client.Events();
      if (active != 0 && active < kind) {
        EXPECT_EQ(a[0].result, 6);
        EXPECT_EQ(a[0].detail.reason, 310);
        EXPECT_TRUE(log.Has("recv active channel, but level less than current activated channel, name:" +
                            std::string(Cand(kind).name) +
                            ", ip:10.0.0.7, port:" + std::to_string(5000 + kind)));
        EXPECT_EQ(s->active_kind(), active);
        EXPECT_TRUE(ev.empty());
      } else if (active == kind) {
        EXPECT_EQ(a[0].result, 0);
        EXPECT_TRUE(ev.empty());
      } else {
        EXPECT_EQ(a[0].result, 0);
        EXPECT_EQ(s->active_kind(), kind);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].event, kP2PEventChannel);
        EXPECT_EQ(ev[0].code, 0);
        EXPECT_EQ(KindOf(ev[0]), kind);
        if (kind == 3) {
          EXPECT_EQ(set_.tcp->CountOf("UseSocket 0"), 1);
        } else {
          auto channel = kind == 6 ? set_.relay : set_.udp;
          EXPECT_EQ(channel->CountOf("Activate " + std::to_string(kind)), 1);
        }
        EXPECT_TRUE(log.Has("recv active channel and activated, name:" + std::string(Cand(kind).name) +
                            ", ip:10.0.0.7, port:" + std::to_string(5000 + kind) + ", sid=sid-a"));
        // Worse channels stop; the relay channel never does.
        EXPECT_EQ(set_.tcp->IsDisabled(3), kind < 3);
        EXPECT_EQ(set_.udp->IsDisabled(4), kind < 4);
        EXPECT_EQ(set_.udp->IsDisabled(5), kind < 5);
        EXPECT_FALSE(set_.relay->IsDisabled(6));
      }
    }
  }
}

TEST_F(SelectionTest, PeerActivatesTcpWhileTraversalIsActive) {
  CP2PConnect* s = NewCaller();
  s->SetActiveKindForTesting(kKindIceTraversal);
  MediaTMInfoRequest t = TMReq(kKindIceTcp);
  EXPECT_EQ(Op(s, 134, 0, nullptr, &t), 0);
  EXPECT_EQ(s->active_kind(), 3);
  for (int k : {4, 5, 7}) EXPECT_TRUE(set_.udp->IsDisabled(k)) << k;
  EXPECT_EQ(set_.tcp->CountOf("SetRemoteCandidate 3"), 1);
  const auto ev = client_.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(KindOf(ev[0]), 3);
}

// The callee never asks for kind 3 itself: it answers the caller's request and keeps the
// connection the caller made, whether or not its own connection passed as well (the end-to-end
// test with UDP blocked has both pass).
TEST_F(SelectionTest, CalleeTakesTheCallersDirectTcpConnection) {
  CP2PConnect* s = NewCallee();
  MediaTMInfoRequest t = TMReq(kKindIceTcp);
  EXPECT_EQ(Op(s, 134, 0, nullptr, &t), 0);
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_EQ(Answers()[0].result, 0);
  EXPECT_EQ(s->active_kind(), 3);
  EXPECT_EQ(set_.tcp->CountOf("UseSocket 0"), 1);
  EXPECT_EQ(set_.tcp->CountOf("UseSocket 1"), 0);
}

TEST_F(SelectionTest, UnusableActivationsAreRefused) {
  CP2PConnect* s = NewCallee();
  // A disabled kind or an unconvertible form is refused with 6.
  set_.udp->Disable(kKindIceLocal);
  MediaTMInfoRequest off = TMReq(kKindIceLocal);
  EXPECT_EQ(Op(s, 134, 0, nullptr, &off), 0);
  MediaTMInfoRequest bad = TMReq(kKindIceLocal);
  Put(bad.info.type, u"nonsense");
  EXPECT_EQ(Op(s, 134, 0, nullptr, &bad), 0);
  const auto a = Answers();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].result, 6);
  EXPECT_EQ(a[1].result, 6);
  EXPECT_EQ(a[1].detail.reason, 310);
}

// ---- Gathering and own results

TEST_F(SelectionTest, CallerGathersTcpFirstThenUdpAfterItsCandidateWasSent) {
  zvtest::LogCapture log;
  CP2PConnect* s = NewCaller();
  const int32_t data = 42;
  EXPECT_EQ(Op(s, 123, 0, nullptr, &data), 0);
  ASSERT_EQ(client_.Events().size(), 1u);
  EXPECT_EQ(client_.Events()[0].data, &data);
  EXPECT_EQ(set_.tcp->CountOf("Listen 10.0.0.5"), 1);
  EXPECT_EQ(set_.tcp->CountOf("StartGather 3"), 1);
  EXPECT_EQ(set_.udp->CountOf("StartGather 4"), 0);

  // The gathered TCP candidate goes to the peer.
  P2PCandidateSlot slot{kSlotGathered, 0, Cand(3)};
  set_.tcp->RaiseForTesting(0, kEventGather, &slot);
  EXPECT_TRUE(
      log.Has("gather address succeed, name:" + std::string(Cand(3).name) + ", ip:10.0.0.7, nPort:5003"));
  const auto sent = CallsOf(WRVH_SEND_TMINFO);
  ASSERT_EQ(sent.size(), 1u);
  const auto req = As<MediaTMInfoRequest>(sent[0]);
  EXPECT_EQ(Text(req.session_id), u"sid-a");
  EXPECT_EQ(req.conference, 0);
  EXPECT_EQ(req.form_type, kTMFormCandidate);
  P2PCandidate back{};
  ASSERT_EQ(TMInfoToCandidate(&req.info, &back, req.form_type), 0);
  EXPECT_EQ(back.kind, 3);
  EXPECT_EQ(back.port, 5003);

  // Operation 124 for it, whatever its result, starts the UDP gathering.
  MediaTMInfoRequest own = TMReq(kKindIceTcp);
  EXPECT_EQ(Op(s, 124, 9, &own, nullptr), 0);
  EXPECT_TRUE(set_.tcp->IsDisabled(3));
  EXPECT_EQ(set_.tcp->CountOf("Stop"), 1);
  EXPECT_TRUE(
      log.Has("send channel failed, channel:" + std::string(Cand(3).name) + ", ip:10.0.0.7, port:5003"));
  EXPECT_EQ(set_.udp->CountOf("PrepareUdp 10.0.0.5 10.0.0.9:3478 " + std::string(kTraversalUsername)), 1);
  EXPECT_EQ(set_.udp->CountOf("StartGather 4"), 1);
  EXPECT_EQ(set_.udp->CountOf("StartGather 5"), 1);
  // A form that is not a candidate is -1.
  own.form_type = kTMFormTcp;
  EXPECT_EQ(Op(s, 124, 0, &own, nullptr), -1);
}

TEST_F(SelectionTest, GatheringFallsThroughToUdpThenRelay) {
  struct Case {
    int listen, udp_gather;
    bool tcp, udp, relay;
  };
  const Case cases[] = {{1, 1, true, false, false}, {0, 1, false, true, false}, {0, 0, false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.listen << c.udp_gather);
    WRVH_Reset();
    CP2PConnect* s = NewCaller();
    set_.tcp->listen_result = c.listen;
    set_.udp->SetGatherResult(c.udp_gather);
    clock_.Advance(kRelayWaitMs + 1);
    EXPECT_EQ(Op(s, 123, 0, nullptr, nullptr), 0);
    EXPECT_EQ(set_.tcp->CountOf("StartGather 3"), c.tcp ? 1 : 0);
    EXPECT_EQ(set_.udp->CountOf("StartGather 4"), c.udp ? 1 : 0);
    EXPECT_EQ(CallsOf(WRVH_OPEN_RELAY).size(), c.relay ? 1u : 0u);
  }
}

TEST_F(SelectionTest, TestResultsAskToActivateOnlyWhatTheRoleMay) {
  zvtest::LogCapture log;
  CP2PConnect* callee = NewCallee();
  P2PCandidateSlot tcp{kSlotTestPassed, 0, Cand(3)};
  set_.tcp->RaiseForTesting(0, kEventTest, &tcp);
  EXPECT_TRUE(CallsOf(WRVH_ACTIVE_CHANNEL).empty());  // the callee never asks for kind 3
  P2PCandidateSlot local{kSlotTestPassed, 0, Cand(4)};
  set_.udp->RaiseForTesting(0, kEventTest, &local);
  ASSERT_EQ(CallsOf(WRVH_ACTIVE_CHANNEL).size(), 1u);
  // Operation 125 activates it and stops what is worse.
  MediaTMInfoRequest own = TMReq(kKindIceLocal);
  EXPECT_EQ(Op(callee, 125, 0, &own, nullptr), 0);
  EXPECT_EQ(callee->active_kind(), 4);
  EXPECT_EQ(set_.udp->CountOf("Activate 4"), 1);
  EXPECT_TRUE(set_.udp->IsDisabled(5));
  EXPECT_FALSE(set_.tcp->IsDisabled(3));
  EXPECT_TRUE(log.Has("active channel succeed, channel:" + std::string(Cand(4).name) +
                      ", ip:10.0.0.7, port:5004, sid:sid-a"));
  // A relay test that passes now is disabled.
  P2PCandidateSlot relay{kSlotTestPassed, 0, Cand(6)};
  set_.relay->RaiseForTesting(0, kEventTest, &relay);
  EXPECT_TRUE(set_.relay->IsDisabled(6));
  EXPECT_TRUE(log.Has("connection test succeed[channel:" + std::string(Cand(6).name) +
                      ", ip:10.0.0.7, port:5006], but channel is actived(auto disabled)"));

  WRVH_Reset();
  CP2PConnect* caller = NewCaller();
  (void)caller;
  set_.tcp->RaiseForTesting(0, kEventTest, &tcp);
  EXPECT_EQ(CallsOf(WRVH_ACTIVE_CHANNEL).size(), 1u);
}

TEST_F(SelectionTest, ActivationAnswers) {
  struct Case {
    int32_t result;
    bool disabled;
    size_t relays;
  };
  // 310 asks for a relay instead of disabling; another failure disables the kind (and the
  // failure rule then asks, the wait being over).
  const Case cases[] = {{310, false, 1}, {4, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    WRVH_Reset();
    CP2PConnect* s = NewCaller();
    clock_.Advance(kRelayWaitMs + 1);
    MediaTMInfoRequest own = TMReq(kKindIceLocal);
    EXPECT_EQ(Op(s, 125, c.result, &own, nullptr), 0);
    EXPECT_EQ(set_.udp->IsDisabled(4), c.disabled);
    EXPECT_EQ(s->active_kind(), 0);
    EXPECT_EQ(CallsOf(WRVH_OPEN_RELAY).size(), c.relays);
  }
}

// Both ends ask at once for different kinds: each activates the peer's request first, then the
// answer to its own arrives. The better kind stays on both ends; the worse answer changes nothing.
TEST_F(SelectionTest, CrossedActivationsSettleOnTheBetterKind) {
  CP2PConnect* s = NewCaller();
  MediaTMInfoRequest peers = TMReq(kKindIceLocal);
  EXPECT_EQ(Op(s, 134, 0, nullptr, &peers), 0);
  ASSERT_EQ(s->active_kind(), kKindIceLocal);
  MediaTMInfoRequest own = TMReq(kKindIceTraversal);
  EXPECT_EQ(Op(s, 125, 0, &own, nullptr), 0);
  EXPECT_EQ(s->active_kind(), kKindIceLocal);
  EXPECT_TRUE(set_.udp->IsDisabled(kKindIceTraversal));
  EXPECT_EQ(set_.udp->CountOf("Activate 5"), 0);
  ASSERT_EQ(client_.Events().size(), 1u);
  EXPECT_EQ(KindOf(client_.Events()[0]), kKindIceLocal);

  // The other end: its own answer for the better kind comes after it took the peer's worse one.
  WRVH_Reset();
  CP2PConnect* callee = NewCallee();
  MediaTMInfoRequest worse = TMReq(kKindIceTraversal);
  EXPECT_EQ(Op(callee, 134, 0, nullptr, &worse), 0);
  ASSERT_EQ(callee->active_kind(), kKindIceTraversal);
  MediaTMInfoRequest better = TMReq(kKindIceLocal);
  EXPECT_EQ(Op(callee, 125, 0, &better, nullptr), 0);
  EXPECT_EQ(callee->active_kind(), kKindIceLocal);
}

TEST_F(SelectionTest, ChannelLossAndFailures) {
  CP2PConnect* s = NewCaller();
  s->SetActiveKindForTesting(kKindIceLocal);
  P2PCandidateSlot lost{kSlotActive, 0, Cand(4)};
  set_.udp->RaiseForTesting(-1, kEventSocketError, &lost);
  EXPECT_EQ(s->active_kind(), 0);
  auto ev = client_.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, kP2PEventChannelFailed);
  EXPECT_EQ(ev[0].code, kP2PCodeChannelLost);
  // Every channel gone: 316.
  set_.tcp->Disable(3);
  set_.udp->Disable(5);
  set_.relay->Disable(6);
  P2PCandidateSlot failed{kSlotGatherFailed, 0, Cand(5)};
  set_.udp->RaiseForTesting(1, kEventGather, &failed);
  ev = client_.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].event, kP2PEventChannel);
  EXPECT_EQ(ev[1].code, kP2PCodeNoChannel);
}

// A channel stops once every kind it carries is disabled, whatever disabled the last one: a
// failed gather or test (on the channel's own worker: the stop follows on the release thread), a
// failed relay; a channel with a kind left keeps going.
TEST_F(SelectionTest, AChannelWhoseKindsAreAllDisabledStops) {
  CP2PConnect* s = NewCaller();
  ASSERT_EQ(Op(s, 123, 0, nullptr, nullptr), 0);
  auto stops = [&] {
    velcona::WaitForReleases();
    return std::vector<int>{set_.tcp->CountOf("Stop"), set_.udp->CountOf("Stop"), set_.relay->CountOf("Stop")};
  };
  // The direct TCP channel's gather fails: its one kind is gone, so is the channel.
  P2PCandidateSlot tcp{kSlotGatherFailed, 0, Cand(3)};
  set_.tcp->RaiseForTesting(-1, kEventGather, &tcp);
  EXPECT_TRUE(set_.tcp->IsDisabled(3));
  EXPECT_EQ(stops(), std::vector<int>({1, 0, 0}));
  // UDP kind 4 fails: kind 5 is left.
  P2PCandidateSlot local{kSlotTestFailed, 0, Cand(4)};
  set_.udp->RaiseForTesting(-1, kEventTest, &local);
  EXPECT_EQ(stops(), std::vector<int>({1, 0, 0}));
  // Kind 5 fails too; kind 7 is disabled from the start: the UDP channel stops, once.
  P2PCandidateSlot traversal{kSlotGatherFailed, 0, Cand(5)};
  set_.udp->RaiseForTesting(-1, kEventGather, &traversal);
  EXPECT_EQ(stops(), std::vector<int>({1, 1, 0}));
  set_.udp->RaiseForTesting(-1, kEventGather, &traversal);
  EXPECT_EQ(stops(), std::vector<int>({1, 1, 0}));
  // The relay fails: the relay TCP channel stops as well.
  WRVS_MEDIA_RELAYREQUEST request{};
  Put(request.session_id, u"sid-a");
  EXPECT_EQ(Op(s, 128, 2, &request, nullptr), 0);
  EXPECT_EQ(stops(), std::vector<int>({1, 1, 1}));
}

// Activating a kind disables the worse ones; a channel left with no kind stops, one with a
// kind left does not.
TEST_F(SelectionTest, ActivationStopsTheChannelsItLeavesWithoutAKind) {
  struct Case {
    int kind;
    int tcp_stops, udp_stops;
  };
  for (const Case& c : {Case{3, 0, 1}, Case{4, 0, 0}, Case{6, 0, 0}}) {
    SCOPED_TRACE(c.kind);
    CP2PConnect* s = NewCaller();
    MediaTMInfoRequest own = TMReq(c.kind);
    EXPECT_EQ(Op(s, 125, 0, &own, nullptr), 0);
    EXPECT_EQ(s->active_kind(), c.kind);
    EXPECT_EQ(set_.tcp->CountOf("Stop"), c.tcp_stops);
    EXPECT_EQ(set_.udp->CountOf("Stop"), c.udp_stops);
    EXPECT_EQ(set_.relay->CountOf("Stop"), 0);
  }
}

// ---- The relay decision

TEST_F(SelectionTest, OpenRelayMatrix) {
  enum Role { kCaller, kCallee, kConference };
  struct Case {
    Role role;
    int active;
    bool local_usable;
    uint32_t elapsed;
    bool test_ok;
    bool asks;
  };
  const Case cases[] = {
      {kCaller, 0, true, 3000, false, false},  {kCaller, 0, true, 5001, false, true},
      {kCaller, 0, true, 5001, true, false},   {kCaller, 0, false, 0, false, true},
      {kCaller, 0, false, 5001, true, true},   {kCaller, 4, false, 5001, false, false},
      {kCallee, 0, false, 5001, false, false}, {kConference, 0, false, 5001, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.role << " active " << c.active << " local " << c.local_usable
                                    << " after " << c.elapsed << " test " << c.test_ok);
    WRVH_Reset();
    CP2PConnect* s = c.role == kCaller   ? NewCaller()
                     : c.role == kCallee ? NewCallee()
                                         : NewSession(kConferenceSession);
    if (!c.local_usable) DisableLocal(set_);
    if (c.test_ok) set_.udp->SetTestOk(kKindIceLocal, true);
    s->SetActiveKindForTesting(c.active);
    clock_.Advance(c.elapsed);
    Record accepted;
    accepted.Text(200, u"peer-b");
    accepted.Text(400, u"sid-a");
    EXPECT_EQ(Op(s, 126, 0, accepted.bytes.data(), nullptr), 0);
    const auto relays = CallsOf(WRVH_OPEN_RELAY);
    ASSERT_EQ(relays.size(), c.asks ? 1u : 0u);
    EXPECT_EQ(s->relay_state(), c.asks ? kRelayRequested : kRelayNone);
    if (!c.asks) continue;
    // The 656-byte request: session id, "tcp", no user id.
    ASSERT_EQ(relays[0].size(), 656u);
    EXPECT_EQ(vtest::Slice(relays[0], 0, 200), vtest::Wide(u"sid-a", 100));
    EXPECT_EQ(vtest::Slice(relays[0], 200, 256), vtest::Wide(u"tcp", 128));
    EXPECT_TRUE(vtest::AllZero(relays[0], 456, 656));
    // A session asks once.
    EXPECT_EQ(Op(s, 126, 0, accepted.bytes.data(), nullptr), 0);
    EXPECT_EQ(s->RequestRelay(), 0);
    EXPECT_EQ(CallsOf(WRVH_OPEN_RELAY).size(), 1u);
  }
}

TEST_F(SelectionTest, RefusedRelayRequestIsFinal) {
  CP2PConnect* s = NewCaller();
  DisableLocal(set_);
  ASSERT_EQ(WRVH_Script(WRVH_OPEN_RELAY, 1, 0, 0, 0), 0);
  EXPECT_EQ(s->RequestRelay(), 0);
  EXPECT_EQ(s->relay_state(), kRelayFailed);
  auto ev = client_.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, kP2PCodeNoChannel);
  // RequestRelay on an accepted session does nothing more.
  EXPECT_EQ(s->RequestRelay(), 0);
  EXPECT_EQ(CallsOf(WRVH_OPEN_RELAY).size(), 1u);
}

// ---- The relay result

TEST_F(SelectionTest, RelayResults) {
  struct Case {
    std::u16string transports, address, sid;
    int32_t result;
    bool has_record;
    int32_t bits;  // -1: nothing applied
    bool relay_tcp_set, relay_udp_set, relay_disabled;
    int32_t state;
  };
  const Case cases[] = {
      {u"tcp", u"10.1.1.1", u"rsid", 0, true, 2, true, false, false, kRelayStarted},
      {u"udp", u"10.1.1.1", u"rsid", 0, true, 1, false, true, true, kRelayFailed},
      {u"all", u"10.1.1.1", u"rsid", 0, true, 7, true, true, false, kRelayStarted},
      {u"TCP,HTTP", u"10.1.1.1", u"rsid", 0, true, 6, true, false, false, kRelayStarted},
      {u"tcp", u"", u"rsid", 0, true, -1, false, false, false, kRelayFailed},
      {u"tcp", u"10.1.1.1", u"", 0, true, -1, false, false, false, kRelayFailed},
      {u"tcp", u"10.1.1.1", u"rsid", 2, true, -1, false, false, true, kRelayFailed},
      {u"tcp", u"10.1.1.1", u"rsid", 0, false, -1, false, false, true, kRelayFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.transports.begin(), c.transports.end()) << " result "
                                    << c.result);
    WRVH_Reset();
    Client client;
    CP2PConnect* s = NewCaller();
    s->Init(nullptr, &Client::Callback, &client);
    WRVS_MEDIA_RELAYRESULT r{};
    Put(r.session_id, u"sid-a");
    Put(r.address, c.address);
    r.port = 443;
    Put(r.transports, c.transports);
    Put(r.relay_sid, c.sid);
    WRVS_MEDIA_RELAYREQUEST request{};
    Put(request.session_id, u"sid-a");
    EXPECT_EQ(Op(s, 128, c.result, &request, c.has_record ? &r : nullptr), 0);
    EXPECT_EQ(s->relay_state(), c.state);
    const std::string applied = " 10.1.1.1:443 rsid " + std::to_string(c.bits);
    EXPECT_EQ(set_.relay->CountOf("SetRelayAddress 6" + applied), c.relay_tcp_set ? 1 : 0);
    EXPECT_EQ(set_.udp->CountOf("SetRelayAddress 7" + applied), c.relay_udp_set ? 1 : 0);
    EXPECT_EQ(set_.relay->CountOf("StartGather 6"), c.relay_tcp_set ? 1 : 0);
    EXPECT_EQ(set_.relay->IsDisabled(6), c.relay_disabled);
    EXPECT_TRUE(set_.udp->IsDisabled(7));  // disabled at creation; a UDP relay has no gather here
    const auto ev = client.Events();
    if (c.state == kRelayFailed) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].event, kP2PEventChannel);
      EXPECT_EQ(ev[0].code, kP2PCodeNoChannel);
    } else {
      EXPECT_TRUE(ev.empty());
    }
  }
}

// ---- The relay timer

template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 60000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Returns once every tick due by now on the module's timer queue has run: the queue runs its
// callbacks one at a time in order of their due ticks.
void QueueBarrier() {
  std::atomic<bool> after{false};
  ASSERT_NE(velcona::TimerQueue()->Create(0, 0, [&after] { after.store(true); }), 0u);
  ASSERT_TRUE(Eventually([&] { return after.load(); }));
}

TEST_F(SelectionTest, RelayTimerAsksOnceTheWaitIsOver) {
  zvtest::LogCapture log;
  CP2PConnect* s = NewCaller();
  // The traversal gather got no answer: the timer starts.
  set_.udp->RaiseForTesting(1, kEventRelayTimer, nullptr);
  EXPECT_TRUE(s->RelayTimerRunningForTesting());
  EXPECT_EQ(log.Count("start relay timeout timer"), 1);
  set_.udp->RaiseForTesting(1, kEventRelayTimer, nullptr);  // one timer only
  EXPECT_EQ(log.Count("start relay timeout timer"), 1);
  // Ticks within the wait ask for nothing; the first one after it asks.
  clock_.Advance(3000);
  QueueBarrier();
  EXPECT_TRUE(CallsOf(WRVH_OPEN_RELAY).empty());
  EXPECT_TRUE(s->RelayTimerRunningForTesting());
  clock_.Advance(kRelayWaitMs - 3000 + kRelayTimerMs);
  ASSERT_TRUE(Eventually([] { return CallsOf(WRVH_OPEN_RELAY).size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return !s->RelayTimerRunningForTesting(); }));
  EXPECT_EQ(log.Count("relay started, destroy relay timeout timer"), 1);
  EXPECT_EQ(s->relay_state(), kRelayRequested);
}

TEST_F(SelectionTest, RelayTimerStartsAndStopsOnTheRightEvents) {
  // Started by operation 124 for kind 5, stopped by activation (125, 134) and by a relay result.
  for (int stopper : {125, 134, 128}) {
    SCOPED_TRACE(stopper);
    WRVH_Reset();
    CP2PConnect* s = NewCaller();
    MediaTMInfoRequest own = TMReq(kKindIceTraversal);
    EXPECT_EQ(Op(s, 124, 0, &own, nullptr), 0);
    EXPECT_TRUE(s->RelayTimerRunningForTesting());
    MediaTMInfoRequest t = TMReq(kKindIceLocal);
    WRVS_MEDIA_RELAYREQUEST request{};
    if (stopper == 128) {
      EXPECT_EQ(Op(s, 128, 1, &request, nullptr), 0);
    } else if (stopper == 125) {
      EXPECT_EQ(Op(s, 125, 0, &t, nullptr), 0);
    } else {
      EXPECT_EQ(Op(s, 134, 0, nullptr, &t), 0);
    }
    EXPECT_FALSE(s->RelayTimerRunningForTesting());
  }
  // Not started once a test passed, nor by operation 124 for kind 4, nor on a closed session.
  WRVH_Reset();
  CP2PConnect* s = NewCaller();
  MediaTMInfoRequest local = TMReq(kKindIceLocal);
  EXPECT_EQ(Op(s, 124, 0, &local, nullptr), 0);
  EXPECT_FALSE(s->RelayTimerRunningForTesting());
  set_.udp->SetTestOk(kKindIceLocal, true);
  set_.udp->RaiseForTesting(1, kEventRelayTimer, nullptr);
  EXPECT_FALSE(s->RelayTimerRunningForTesting());
  // Operation 124 for kind 3 when UDP cannot gather starts it.
  set_.udp->SetTestOk(kKindIceLocal, false);
  set_.udp->Disable(4);
  set_.udp->Disable(5);
  MediaTMInfoRequest tcp = TMReq(kKindIceTcp);
  EXPECT_EQ(Op(s, 124, 0, &tcp, nullptr), 0);
  EXPECT_TRUE(s->RelayTimerRunningForTesting());
  s->Close();
  EXPECT_FALSE(s->RelayTimerRunningForTesting());
}

// Operations, channel events and the timer that all decide at once still ask for one relay.
TEST_F(SelectionTest, ConcurrentDecisionsAskOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WRVH_Reset();
    CP2PConnect* s = NewCaller();
    set_.udp->RaiseForTesting(1, kEventRelayTimer, nullptr);
    clock_.Advance(kRelayWaitMs + kRelayTimerMs);
    Record accepted;
    accepted.Text(200, u"peer-b");
    accepted.Text(400, u"sid-a");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        if (i % 2 == 0) {
          Op(s, 126, 0, accepted.bytes.data(), nullptr);
        } else {
          P2PCandidateSlot failed{kSlotGatherFailed, 0, Cand(kKindIceLocal)};
          set_.udp->RaiseForTesting(1, kEventGather, &failed);
        }
      });
    }
    for (auto& t : threads) t.join();
    QueueBarrier();
    EXPECT_EQ(CallsOf(WRVH_OPEN_RELAY).size(), 1u);
    EXPECT_EQ(s->relay_state(), kRelayRequested);
  }
}

// ---- Clients that close or release the session in a callback

TEST_F(SelectionTest, ClientReleasesInsideEachEvent) {
  struct Case {
    const char* what;
    int32_t event;
  };
  const Case cases[] = {{"start result", 1}, {"accepted", 2},    {"established", 3}, {"activated", 4},
                        {"relay failed", 4}, {"lost", 5},        {"silence", 5},     {"data", 6},
                        {"member info", 7},  {"terminated", 11}, {"closed", 11},     {"relay tick", 4}};
  for (const Case& c : cases) {
    for (bool release : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (release ? " release" : " close"));
      WRVH_Reset();
      Client client;
      CP2PConnect* s = NewCaller();
      s->Init(nullptr, &Client::Callback, &client);
      std::atomic<bool> done{false};
      if (release) Disown(s);
      client.on_event = [&](const vtest::ClientEvent& e) {
        if (e.event != c.event || done.exchange(true)) return;
        s->Close();
        if (release) s->Release();
      };
      Record r;
      r.Text(200, u"peer-b");
      r.Text(400, u"sid-a");
      const std::string what = c.what;
      MediaTMInfoRequest t = TMReq(kKindIceLocal);
      P2PCandidateSlot slot{kSlotActive, 0, Cand(4)};
      P2PDataFrame frame{4, 2, 12, nullptr};
      auto udp = set_.udp;
      if (what == "start result") {
        Op(s, 123, 1, nullptr, nullptr);
      } else if (what == "accepted") {
        Op(s, 126, 0, r.bytes.data(), nullptr);
      } else if (what == "established") {
        Op(s, 135, 0, nullptr, r.bytes.data());
      } else if (what == "activated") {
        Op(s, 125, 0, &t, nullptr);
      } else if (what == "relay failed") {
        Op(s, 128, 1, r.bytes.data(), nullptr);
      } else if (what == "lost") {
        s->SetActiveKindForTesting(4);
        udp->RaiseForTesting(-1, kEventSocketError, &slot);
      } else if (what == "silence") {
        udp->RaiseForTesting(0, kEventSilence, nullptr);
      } else if (what == "data") {
        udp->RaiseForTesting(0, kEventData, &frame);
      } else if (what == "member info") {
        Op(s, 131, 0, r.bytes.data(), nullptr);
      } else if (what == "terminated") {
        Op(s, 127, 0, r.bytes.data(), nullptr);
      } else if (what == "closed") {
        Op(s, 136, 0, nullptr, r.bytes.data());
      } else {
        // The relay is refused on the timer's thread, whose callback then closes the session.
        ASSERT_EQ(WRVH_Script(WRVH_OPEN_RELAY, 1, 0, 0, 0), 0);
        udp->RaiseForTesting(1, kEventRelayTimer, nullptr);
        clock_.Advance(kRelayWaitMs + kRelayTimerMs);
        ASSERT_TRUE(Eventually([&] { return done.load(); }));
        // Once the barrier ran, the tick has ended and the client's callback with it.
        QueueBarrier();
      }
      EXPECT_TRUE(done.load());
      // Whatever the channel raises after this is ignored.
      udp->RaiseForTesting(0, kEventData, &frame);
    }
  }
}

}  // namespace

namespace {

// A channel that loses its last kind on a worker's thread is stopped later on the release thread;
// when it was set up again meanwhile (stopped and initialised, as a member that comes back is),
// that late stop must not stop it again. The release thread is held until the new Init is done.
TEST(SelectionRelease, APostedStopSparesAChannelSetUpAgain) {
  auto channel = std::make_shared<vtest::FakeChannel>(std::vector<int>{kKindIceTcp});
  channel->Init(nullptr, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  velcona::DeleteOnReleaseThread([&] {
    std::unique_lock<std::mutex> lk(mu);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  {
    const velcona::WorkerScope worker;
    DisableKind(std::shared_ptr<CP2PChannel>(channel), kKindIceTcp);  // the stop is posted
  }
  EXPECT_EQ(channel->CountOf("Stop"), 0);
  channel->Stop();
  channel->Init(nullptr, nullptr);  // the fake keeps its disabled kind: only the count tells
  {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
    cv.notify_all();
  }
  velcona::WaitForReleases();
  EXPECT_EQ(channel->CountOf("Stop"), 1) << "the posted stop ran after the channel was set up again";
  EXPECT_EQ(channel->Calls().back(), "Init");

  // Without a new Init the posted stop runs.
  DisableKind(std::shared_ptr<CP2PChannel>(channel), kKindIceTcp);  // already disabled: nothing
  auto other = std::make_shared<vtest::FakeChannel>(std::vector<int>{kKindIceTcp});
  other->Init(nullptr, nullptr);
  {
    const velcona::WorkerScope worker;
    DisableKind(std::shared_ptr<CP2PChannel>(other), kKindIceTcp);
  }
  velcona::WaitForReleases();
  EXPECT_EQ(other->CountOf("Stop"), 1);
}

}  // namespace
