// The session object with fake channels and the session library stand-in: result codes, the
// records it sends byte for byte, the role rules, the client events, the registry's references
// and the sweep with a replaced clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/utf.h"
#include "tools/testsupport/log_capture.h"
#include "velcona/connect.h"
#include "velcona/connects.h"
#include "velcona/member_manage.h"
#include "velcona/module.h"
#include "velcona/net_util.h"
#include "velcona/service.h"
#include "velcona/tests/channel_support.h"
#include "velcona/tests/fake_channel.h"
#include "velcona/tests/session_fixture.h"
#include "velcona/tests/session_support.h"

using namespace velcona;

namespace {

using vtest::AllZero;
using vtest::As;
using vtest::CallsOf;
using vtest::Client;
using vtest::FakeChannelFactory;
using vtest::MakeInfo;
using vtest::Slice;
using vtest::Wide;

// The sweep acts once a session's age is more than the time-out, so an age of exactly
// kSessionTimeoutMs is still spared and one millisecond more is the smallest age that is swept.
constexpr uint32_t kSweepAfter = kSessionTimeoutMs + 1;

// Adds the fake channels and one recording client to the base fixture. TearDown runs before these
// members are destroyed, so the held sessions are released while the factory and the client still
// exist.
class SessionTest : public vtest::SessionFixture {
 protected:
  // A registered session as the creators make it (without the sweep timer); released at the end.
  CP2PConnect* NewSession(int32_t conference, const std::u16string& sid = u"sid-a",
                          const std::u16string& peer = u"peer-b", const std::u16string& second = u"") {
    // A new session starts with one reference, the caller's. The registry takes none of its own,
    // so the release in TearDown, or by a test that called Disown, is the one that ends it.
    auto* s = new CP2PConnect(conference);
    const __WRVS_MEDIA_SESSIONINFO info = MakeInfo(sid, WRVS_MEDIA_AUDIO, second);
    // The id is set before Hold registers the session, so no lookup by id meets a registered
    // session without one.
    EXPECT_TRUE(s->SetSessionInfo(info));
    // A conference session ignores `peer` and stays without a peer id. Tests that need one, such
    // as the one for the action record, call SetPeerId themselves.
    if (conference == kPeerSession) s->SetPeerId(peer.c_str());
    Hold(s);
    return s;
  }
  // Opens the session; until then closed() is 1 and Send or Accept give 2. The address of client_
  // comes back as the callback's user argument. All sessions of a test share this client, so its
  // event counts are sums over them.
  void InitSession(CP2PConnect* s) {
    P2PServerInfo server{};
    std::strcpy(server.ip, "10.0.0.9");
    server.port = 3478;
    s->Init(&server, &Client::Callback, &client_);
  }

  // Must exist before a session is constructed, because the constructor already makes the
  // channels. Tests read Last() straight after NewSession, before another session makes its own
  // set.
  FakeChannelFactory fakes_;
  Client client_;
};

// ---- Construction and Init

TEST_F(SessionTest, ConstructionMakesThreeChannelsAndDisablesRelayUdp) {
  // With the replaced clock standing still, the start tick and the later reading can be compared
  // for equality.
  vtest::FakeClock clock;
  CP2PConnect* s = NewSession(kPeerSession);
  const auto set = FakeChannelFactory::Last();
  ASSERT_TRUE(set.tcp && set.udp && set.relay);
  for (auto* c : {set.tcp.get(), set.udp.get(), set.relay.get()}) {
    EXPECT_EQ(c->CountOf("Init"), 1);
    EXPECT_EQ(c->user_seen(), s);
  }
  // The UDP channel carries two kinds, local and relay. The constructor disables just the relay
  // one, and does so after Init; the list checks that order too.
  EXPECT_EQ(set.udp->Calls(), (std::vector<std::string>{"Init", "Disable 7"}));
  EXPECT_TRUE(set.udp->IsDisabled(kKindIceRelayUdp));
  EXPECT_FALSE(set.udp->IsDisabled(kKindIceLocal));
  // A new session counts as closed until Init opens it.
  EXPECT_EQ(s->closed(), 1);
  EXPECT_EQ(s->RefCountForTesting(), 1);
  EXPECT_EQ(s->role(), kRoleNone);
  EXPECT_EQ(s->start_tick(), zplat::GetTickCount());
}

TEST_F(SessionTest, InitOpensAndAsksForTheConnectedAddressOnce) {
  CP2PConnect* s = NewSession(kPeerSession);
  InitSession(s);
  EXPECT_EQ(s->closed(), 0);
  char ip[kLocalIpBytes];
  s->GetLocalIp(ip);
  EXPECT_STREQ(ip, "10.0.0.5");
  // The second Init must not ask the library again: one recorded call stands for both.
  InitSession(s);
  EXPECT_EQ(CallsOf(WRVH_GET_CONNECTED_IP).size(), 1u);
  const std::string size = CallsOf(WRVH_GET_CONNECTED_IP)[0];
  EXPECT_EQ(As<int32_t>(size), 20);
}

// ---- Result codes

TEST_F(SessionTest, ResultCodesOfTheSessionOperations) {
  // Four sessions for the table: a peer session and a conference that are opened, one opened with
  // an empty session id, and one that is left without Init.
  CP2PConnect* peer = NewSession(kPeerSession, u"sid-p");
  CP2PConnect* conf = NewSession(kConferenceSession, u"sid-c", u"", u"conf-1");
  CP2PConnect* blank = NewSession(kPeerSession, u"");
  CP2PConnect* fresh = NewSession(kPeerSession, u"sid-f");
  const uint8_t frame[8] = {0x80};
  // Before Init: the object starts closed and has no callback.
  EXPECT_EQ(fresh->Send(frame, 8, 0), 2);
  EXPECT_EQ(fresh->Accept(), 2);
  EXPECT_EQ(fresh->RequestRelay(), 2);
  // Start answers 1 on the session without Init, where the three calls before it answer 2.
  EXPECT_EQ(fresh->Start(u"someone"), 1);
  InitSession(peer);
  InitSession(conf);
  InitSession(blank);

  // The call is stored and run later in the loop, so that a failure is reported under the name of
  // its row.
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t expected;
  };
  // The rows run in order on the same sessions. For DisableChannel, kind 0 gives 1 while 2, 8 and
  // 9 give 30. Kind 7 was disabled by the constructor, so asking again counts as success. On the
  // peer session, 10 means that the operation does not fit the present state or type: no active
  // channel for Send, no conference for SendConferenceAction.
  const Case cases[] = {
      {"Start without id", [&] { return peer->Start(nullptr); }, 1},
      {"Start with empty id", [&] { return peer->Start(u""); }, 1},
      {"Start without session id", [&] { return blank->Start(u"x"); }, 1},
      {"conference Start with another id", [&] { return conf->Start(u"conf-2"); }, -1},
      {"OnIncoming without request", [&] { return peer->OnIncoming(u"x", nullptr); }, 1},
      {"DisableChannel 0", [&] { return peer->DisableChannel(0); }, 1},
      {"DisableChannel 9", [&] { return peer->DisableChannel(9); }, 30},
      {"DisableChannel 2", [&] { return peer->DisableChannel(2); }, 30},
      {"DisableChannel 8", [&] { return peer->DisableChannel(8); }, 30},
      {"DisableChannel 7 already disabled", [&] { return peer->DisableChannel(7); }, 0},
      {"Send with nothing active", [&] { return peer->Send(frame, 8, 0); }, 10},
      {"SendConferenceAction on a peer session", [&] { return peer->SendConferenceAction(5); }, 10},
      {"SendConferenceAction on a conference", [&] { return conf->SendConferenceAction(5); }, 0},
      {"RequestRelay", [&] { return peer->RequestRelay(); }, 0},
      {"Accept", [&] { return peer->Accept(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  // The refused conference start changed nothing.
  EXPECT_EQ(conf->role(), kRoleNone);
  EXPECT_EQ(conf->accepted(), 0);
  // An accepted Start on a peer session overwrites the second id with the callee, so a conference
  // has to refuse the wrong id before any such write.
  EXPECT_EQ(std::u16string(conf->SessionHeadForTesting().second_id), u"conf-1");
}

TEST_F(SessionTest, DisableChannelByKind) {
  CP2PConnect* s = NewSession(kPeerSession);
  const auto set = FakeChannelFactory::Last();
  InitSession(s);
  // The kind in use cannot be disabled: the call gives 10 and the channel is left as it was.
  s->SetActiveKindForTesting(kKindIceRelayTcp);
  EXPECT_EQ(s->DisableChannel(kKindIceRelayTcp), 10);
  EXPECT_FALSE(set.relay->IsDisabled(kKindIceRelayTcp));
  // Disabling a kind of the UDP channel just marks it. Both of its kinds are off after this call,
  // the relay one since construction, and still the channel gets no Stop.
  EXPECT_EQ(s->DisableChannel(kKindIceLocal), 0);
  EXPECT_TRUE(set.udp->IsDisabled(kKindIceLocal));
  EXPECT_EQ(set.udp->CountOf("Stop"), 0);
  // The direct TCP channel is also stopped.
  EXPECT_EQ(s->DisableChannel(kKindIceTcp), 0);
  EXPECT_EQ(set.tcp->Calls(), (std::vector<std::string>{"Init", "Disable 3", "Stop"}));
  // A repeated call succeeds without reaching the channel a second time.
  EXPECT_EQ(s->DisableChannel(kKindIceTcp), 0);
  EXPECT_EQ(set.tcp->CountOf("Disable 3"), 1);
}

TEST_F(SessionTest, DisableChannelWithoutARelayChannelIsOutOfRange) {
  // Takes the place of fakes_ for this test and makes sets without a relay channel. It has to come
  // before NewSession, since the session's constructor asks for the channels.
  FakeChannelFactory no_relay(false);
  CP2PConnect* s = NewSession(kPeerSession);
  InitSession(s);
  EXPECT_EQ(s->DisableChannel(kKindIceRelayTcp), 30);
}

TEST_F(SessionTest, SendGoesToTheActiveChannelOnly) {
  CP2PConnect* s = NewSession(kPeerSession);
  const auto set = FakeChannelFactory::Last();
  InitSession(s);
  const uint8_t frame[12] = {0x82, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 2};
  // This sets the session's own note of the active kind and leaves the channel alone. Send needs
  // both to agree, hence 10 until SetState makes the channel hold the kind active too.
  s->SetActiveKindForTesting(kKindIceLocal);
  EXPECT_EQ(s->Send(frame, 12, 0), 10);  // the channel does not hold the kind active
  set.udp->SetState(kKindIceLocal, kStateActive);
  EXPECT_EQ(s->Send(frame, 12, 0), 0);
  ASSERT_EQ(set.udp->Sent().size(), 1u);
  EXPECT_EQ(set.udp->Sent()[0], std::string(reinterpret_cast<const char*>(frame), 12));
  EXPECT_TRUE(set.tcp->Sent().empty());
  // The channel's 0 is a failure although Send's own 0 means success: both 0 and -1 from the
  // channel come out as -1.
  for (int failed : {0, -1}) {
    set.udp->SetSendResult(failed);
    EXPECT_EQ(s->Send(frame, 12, 0), -1);
  }
}

TEST_F(SessionTest, TerminateTwiceSendsOnce) {
  CP2PConnect* s = NewSession(kPeerSession);
  InitSession(s);
  ASSERT_EQ(WRVH_Script(WRVH_TERMINATE_SESSION, 42, 0, 0, 0), 0);
  EXPECT_EQ(s->Terminate(1, nullptr), 42);  // the library's result, unchanged
  // Terminate closes the session even though the library answered with a nonzero result. A second
  // call finds it closed and returns 0 without asking the library.
  EXPECT_EQ(s->closed(), 1);
  EXPECT_EQ(s->Terminate(1, nullptr), 0);
  EXPECT_EQ(CallsOf(WRVH_TERMINATE_SESSION).size(), 1u);
}

TEST_F(SessionTest, TerminateWithoutPeerIdSendsNothing) {
  CP2PConnect* s = NewSession(kConferenceSession, u"sid-c", u"", u"conf");
  InitSession(s);
  // The missing peer id is reported as 1, but the session is closed all the same.
  EXPECT_EQ(s->Terminate(1, nullptr), 1);
  EXPECT_EQ(s->closed(), 1);
  EXPECT_TRUE(CallsOf(WRVH_TERMINATE_SESSION).empty());
}

TEST_F(SessionTest, StartPassesTheLibraryResultOn) {
  for (int32_t result : {0, 3, -7}) {
    SCOPED_TRACE(result);
    // Drops the script and the calls of the previous round.
    WRVH_Reset();
    ASSERT_EQ(WRVH_Script(WRVH_START_SESSION, result, 0, 0, 1), 0);
    // Earlier sessions stay registered until the test ends, so each round needs its own id. The
    // low three bits pick the letter: 0 gives sid-a, 3 gives sid-d, and -7 & 7 is 1, which gives
    // sid-b.
    CP2PConnect* s = NewSession(kPeerSession, u"sid-" + std::u16string(1, char16_t(u'a' + (result & 7))));
    InitSession(s);
    EXPECT_EQ(s->Start(u"other"), result);
  }
}

// ---- Records byte for byte

TEST_F(SessionTest, SessionRequestBytes) {
  CP2PConnect* s = NewSession(kPeerSession, u"sid-r", u"peer-r");
  InitSession(s);
  ASSERT_EQ(s->Start(u"callee-id"), 0);
  const auto calls = CallsOf(WRVH_START_SESSION);
  ASSERT_EQ(calls.size(), 1u);
  const std::string& r = calls[0];
  ASSERT_EQ(r.size(), sizeof(MediaSessionRequest));
  // The request starts with two id fields of 200 bytes, 100 UTF-16 units each, then four bytes,
  // then the session record at 404. The media type is at 656 within that record, so at 1060 in the
  // request.
  EXPECT_TRUE(AllZero(r, 0, 200));
  // The second field holds the peer id stored in the session, not the id given to Start. The
  // callee travels in the session record's second id.
  EXPECT_EQ(Slice(r, 200, 200), Wide(u"peer-r", 100));
  EXPECT_TRUE(AllZero(r, 400, 404));
  // The session record: its id, the untouched reserved bytes, the second id now the callee.
  const __WRVS_MEDIA_SESSIONINFO expected = MakeInfo(u"sid-r", WRVS_MEDIA_AUDIO, u"callee-id");
  EXPECT_EQ(Slice(r, 404, WRVS_SESSION_HEAD_BYTES),
            std::string(reinterpret_cast<const char*>(&expected), WRVS_SESSION_HEAD_BYTES));
  EXPECT_EQ(As<int32_t>(Slice(r, 404 + 656, 4)), WRVS_MEDIA_AUDIO);
  EXPECT_TRUE(AllZero(r, 404 + 656 + 4, sizeof(MediaSessionRequest)));  // pointers cleared by the copy
  // The owned records went with it (empty ones stay missing).
  WRVH_CALL c{};
  ASSERT_EQ(WRVH_GetCall(vtest::LastCallIndex(WRVH_START_SESSION), &c), 0);
  EXPECT_EQ(c.part_count, 2);
  // Start changes the session's own record as well, not just the copy that was sent.
  EXPECT_EQ(std::u16string(s->SessionHeadForTesting().second_id), u"callee-id");
}

TEST_F(SessionTest, AcceptTerminateAndActionBytes) {
  // 63 units is the longest peer id that is kept whole. It fills 126 bytes of its 200-byte field,
  // and the rest must be zero.
  const std::u16string long_peer(63, u'p');
  CP2PConnect* s = NewSession(kPeerSession, u"sid-t", long_peer);
  InitSession(s);
  ASSERT_EQ(s->Accept(), 0);
  const std::string a = CallsOf(WRVH_ACCEPT_SESSION).at(0);
  ASSERT_EQ(a.size(), sizeof(WRVS_MEDIA_ACCEPT));
  EXPECT_TRUE(AllZero(a, 0, 200));
  EXPECT_EQ(Slice(a, 200, 200), Wide(long_peer, 100));
  EXPECT_EQ(Slice(a, 400, 200), Wide(u"sid-t", 100));
  EXPECT_TRUE(AllZero(a, 600, 602));

  struct Case {
    int32_t reason;
    const char16_t* text;
    std::u16string sent;
  };
  const std::u16string too_long(200, u'w');
  // The text is sent with reason 4; with reason 2 the field stays empty, as it does for a null
  // text. A text of 200 units is cut to 127, which leaves one unit of the 128 for the closing
  // zero.
  const Case cases[] = {{4, u"user-hangup", u"user-hangup"},
                        {2, u"ignored", u""},
                        {4, nullptr, u""},
                        {4, too_long.c_str(), too_long.substr(0, 127)}};
  char16_t n = u'0';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    CP2PConnect* t = NewSession(kPeerSession, std::u16string(u"sid-t") + n++, u"peer-t");
    // The counter gives the ids sid-t0 to sid-t3, distinct from each other and from the sid-t
    // session above.
    InitSession(t);
    // Clears the recorded calls, so that at(0) below is this row's terminate record.
    WRVH_Reset();
    ASSERT_EQ(t->Terminate(c.reason, c.text), 0);
    const std::string r = CallsOf(WRVH_TERMINATE_SESSION).at(0);
    ASSERT_EQ(r.size(), sizeof(WRVS_MEDIA_TERMINATE));
    EXPECT_TRUE(AllZero(r, 0, 200));
    EXPECT_EQ(Slice(r, 200, 200), Wide(u"peer-t", 100));
    // The reason is a single byte at 600 and the byte after it is zero. The text takes 256 bytes
    // from 602 up to 858, and two zero bytes follow.
    EXPECT_EQ(static_cast<uint8_t>(r[600]), static_cast<uint8_t>(c.reason));
    EXPECT_EQ(r[601], 0);
    EXPECT_EQ(Slice(r, 602, 256), Wide(c.sent, 128));
    EXPECT_TRUE(AllZero(r, 858, 860));
  }

  CP2PConnect* conf = NewSession(kConferenceSession, u"sid-conf", u"", u"conf-x");
  // NewSession gives a conference no peer id, and the action record needs one for its second
  // field.
  conf->SetPeerId(u"member-y");
  InitSession(conf);
  WRVH_Reset();
  // Eight different bytes, so an action that was cut to 32 bits or had its halves swapped would
  // not match at offset 608.
  const intptr_t action = static_cast<intptr_t>(0x1122334455667788LL);
  ASSERT_EQ(WRVH_Script(WRVH_SEND_MEMBER_INFO, 9, 0, 0, 0), 0);
  EXPECT_EQ(conf->SendConferenceAction(action), 0);  // whatever the library answers
  const std::string m = CallsOf(WRVH_SEND_MEMBER_INFO).at(0);
  ASSERT_EQ(m.size(), sizeof(__WRVS_MEDIA_CFMEMBERACTION));
  EXPECT_TRUE(AllZero(m, 0, 200));
  EXPECT_EQ(Slice(m, 200, 200), Wide(u"member-y", 100));
  EXPECT_EQ(Slice(m, 400, 200), Wide(u"sid-conf", 100));
  EXPECT_EQ(As<int32_t>(Slice(m, 600, 4)), 0);
  EXPECT_EQ(As<int32_t>(Slice(m, 604, 4)), 3);
  EXPECT_EQ(As<intptr_t>(Slice(m, 608, 8)), action);
}

// ---- Peer ids are bounded

TEST_F(SessionTest, PeerIdsKeepAtMost63Units) {
  // 100 units are more than the 63 that a stored peer id keeps and also one too many for the
  // record's own 100-unit field with its zero, so one id tests both cuts.
  const std::u16string id100(100, u'q');
  CP2PConnect* s = NewSession(kPeerSession, u"sid-long", id100);
  char16_t stored[kPeerIdUnits];
  s->GetPeerId(stored);
  EXPECT_EQ(std::u16string(stored), id100.substr(0, 63));

  CP2PConnect* callee = NewSession(kPeerSession, u"sid-in", id100);  // made for the caller's request
  InitSession(callee);
  // Value-initialised, so the peer id copied in below is the one field that carries data.
  auto request = std::make_unique<MediaSessionRequest>();
  std::memcpy(request->peer_id, id100.data(), 200);  // a full 100-unit field, no zero inside
  ASSERT_EQ(callee->OnIncoming(u"caller", request.get()), 0);
  callee->GetPeerId(stored);
  EXPECT_EQ(std::u16string(stored), id100.substr(0, 63));
  // The session record's second id takes the caller's id, cut to its own field with a zero.
  const __WRVS_MEDIA_SESSIONINFO head = callee->SessionHeadForTesting();
  EXPECT_EQ(std::u16string(head.second_id), id100.substr(0, 99));
}

// ---- Roles

TEST_F(SessionTest, RoleRulesAndEndRoles) {
  // Lets each row move time forward and then compare the start tick exactly.
  vtest::FakeClock clock;
  struct Case {
    const char* what;
    int32_t conference;
    bool incoming;
    uint8_t role;
    uint8_t tcp, udp, relay;
  };
  // The last three columns are the end roles expected on the channels. Only the caller of a peer
  // session gives them 1; a conference gives them 2 on both sides, like a callee.
  const Case cases[] = {
      {"caller, peer session", kPeerSession, false, kRoleCaller, 1, 1, 1},
      {"caller, conference", kConferenceSession, false, kRoleCaller, 2, 2, 2},
      {"callee, peer session", kPeerSession, true, kRoleCallee, 2, 2, 2},
      {"callee, conference", kConferenceSession, true, kRoleCallee, 2, 2, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string sid = u"sid-role-" + std::u16string(1, char16_t(u'0' + n++));
    // The second id is conf-r because a conference refuses to start with an id other than the one
    // in its record. The peer id reaches the peer sessions only.
    CP2PConnect* s = NewSession(c.conference, sid, u"caller-z", u"conf-r");
    const auto set = FakeChannelFactory::Last();
    InitSession(s);
    // 0 is neither of the expected end roles, so a 1 or 2 seen below was set by Start or
    // OnIncoming and not earlier.
    for (auto* ch : {set.tcp.get(), set.udp.get(), set.relay.get()}) ch->set_end_role(0);
    // Separates the construction tick from the present one. The start tick matches below only if
    // Start or OnIncoming takes it anew.
    clock.Advance(1000);
    MediaSessionRequest request{};
    // Eight units and the closing zero, two bytes each: 18 bytes.
    std::memcpy(request.peer_id, u"caller-z", 18);
    if (c.incoming) {
      EXPECT_EQ(s->OnIncoming(u"caller-z", &request), 0);
    } else {
      (void)s->Start(u"conf-r");
    }
    EXPECT_EQ(s->role(), c.role);
    EXPECT_EQ(s->start_tick(), zplat::GetTickCount());
    EXPECT_EQ(set.tcp->end_role(), c.tcp);
    EXPECT_EQ(set.udp->end_role(), c.udp);
    EXPECT_EQ(set.relay->end_role(), c.relay);
  }
}

TEST_F(SessionTest, ConferenceStartAcceptsAndAsksForItsService) {
  CP2PConnect* s = NewSession(kConferenceSession, u"sid-cs", u"", u"conf-9");
  InitSession(s);
  // An audio conference: the registry makes and starts its forwarding service.
  EXPECT_EQ(s->Start(u"conf-9"), 0);
  EXPECT_EQ(s->accepted(), 1);
  // A conference start sends no session request. It counts as accepted at once and goes to the
  // service registry instead.
  EXPECT_TRUE(CallsOf(WRVH_START_SESSION).empty());
  ASSERT_NE(velcona::Services(false), nullptr);
  // The service is registered under the session id, not under the conference id conf-9.
  std::shared_ptr<CP2PService> service = velcona::Services(false)->Find(u"sid-cs");
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(service->IsStarted());
  // The owner (this session's id) is the service's first member, added by itself.
  auto members = std::static_pointer_cast<CConferenceService>(service)->members();
  ASSERT_EQ(members->Snapshot().size(), 1u);
  EXPECT_EQ(members->Snapshot()[0]->user_id(), u"conf-9");
  EXPECT_EQ(members->Snapshot()[0]->id(), 1);
  EXPECT_EQ(members->Snapshot()[0]->flags(), kMemberSelfAdded);
}

// ---- Client events

TEST_F(SessionTest, RefusedAcceptIsEvent2) {
  CP2PConnect* s = NewSession(kPeerSession);
  InitSession(s);
  // The refusal does not show in Accept's result, which stays 0; the client learns of it through
  // the event alone.
  ASSERT_EQ(WRVH_Script(WRVH_ACCEPT_SESSION, 1, 0, 0, 0), 0);
  EXPECT_EQ(s->Accept(), 0);
  const auto events = client_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kP2PEventAccept);
  EXPECT_EQ(events[0].code, kP2PCodeRefused);
  EXPECT_EQ(events[0].data, nullptr);
  // A taken accept raises no event, so the count stays at one. It also shows that a refusal leaves
  // the session open for another try.
  ASSERT_EQ(WRVH_Script(WRVH_ACCEPT_SESSION, 0, 0, 0, 0), 0);
  EXPECT_EQ(s->Accept(), 0);
  EXPECT_EQ(client_.Events().size(), 1u);
}

TEST_F(SessionTest, IncomingConferenceMemberListIsEvent8) {
  struct List {
    int32_t count;
    int32_t rest[3];
  };
  // A list with two members is reported, an empty one is not. The count also ends the session id,
  // which gives sid-ml2 and sid-ml0.
  for (int32_t count : {2, 0}) {
    SCOPED_TRACE(count);
    CP2PConnect* s =
        NewSession(kConferenceSession, u"sid-ml" + std::u16string(1, char16_t(u'0' + count)), u"", u"conf");
    InitSession(s);
    List list{count, {}};
    // The request reaches the list in two steps: member_cell points to this cell, and the cell
    // points to the list.
    void* cell = &list;
    MediaSessionRequest request{};
    std::memcpy(request.peer_id, u"host", 10);
    request.member_cell = &cell;
    // client_ also holds the events of the earlier round, so the check uses the difference.
    const int before = client_.Count(kP2PEventMemberList);
    EXPECT_EQ(s->OnIncoming(u"host", &request), 0);
    EXPECT_EQ(client_.Count(kP2PEventMemberList) - before, count > 0 ? 1 : 0);
    if (count > 0) {
      // The client gets the list's own address, not that of a copy.
      EXPECT_EQ(client_.Events().back().data, &list);
    }
  }
}

TEST_F(SessionTest, ChannelDataAndSilenceReachTheClient) {
  CP2PConnect* s = NewSession(kPeerSession);
  const auto set = FakeChannelFactory::Last();
  InitSession(s);
  P2PDataFrame frame{kKindIceLocal, 2, 12, nullptr};
  set.udp->RaiseForTesting(0, kEventData, &frame);
  // A silence event carries a number in its pointer argument, here 3, the TCP kind. The session
  // turns it into a channel-failed event with the silence code.
  set.tcp->RaiseForTesting(0, kEventSilence, reinterpret_cast<void*>(intptr_t{3}));
  auto events = client_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, kP2PEventData);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(events[0].data, &frame);
  EXPECT_EQ(events[1].event, kP2PEventChannelFailed);
  EXPECT_EQ(events[1].code, kP2PCodeSilence);
  // A closed session ignores its channels (and Close stopped them).
  s->Close();
  EXPECT_EQ(set.udp->CountOf("Stop"), 1);
  EXPECT_EQ(set.tcp->CountOf("Stop"), 1);
  EXPECT_EQ(set.relay->CountOf("Stop"), 1);
  // The session has let go of its channels, but `set` still holds them, so the test can raise an
  // event from a channel that outlived its session's Close.
  set.udp->RaiseForTesting(0, kEventData, &frame);
  EXPECT_EQ(client_.Events().size(), 2u);
  EXPECT_EQ(s->Send(reinterpret_cast<const uint8_t*>("x"), 1, 0), 2);
}

TEST_F(SessionTest, CloseClearsTheSessionButKeepsItsRecordAndPeer) {
  CP2PConnect* s = NewSession(kPeerSession, u"sid-cl", u"peer-cl");
  InitSession(s);
  (void)s->Start(u"x");
  // Together with the role from Start and the address from Init, this gives Close something to
  // clear, so the empty values below are real changes.
  s->SetActiveKindForTesting(kKindIceLocal);
  s->Close();
  EXPECT_EQ(s->closed(), 1);
  EXPECT_EQ(s->active_kind(), 0);
  EXPECT_EQ(s->role(), kRoleNone);
  EXPECT_EQ(s->accepted(), 0);
  char ip[kLocalIpBytes];
  s->GetLocalIp(ip);
  EXPECT_STREQ(ip, "");
  char16_t peer[kPeerIdUnits];
  s->GetPeerId(peer);
  EXPECT_EQ(std::u16string(peer), u"peer-cl");
  // The id still matches after Close. Closing and leaving the registry are separate steps: the
  // second comes with the last Release.
  EXPECT_TRUE(s->HasSessionId(u"sid-cl"));
  EXPECT_EQ(s->ChannelsForTesting().tcp, nullptr);
}

// ---- The registry

TEST_F(SessionTest, LastReleaseLeavesTheRegistry) {
  CP2PConnect* s = NewSession(kPeerSession, u"sid-rel");
  // The test drops the last reference itself; left in the hold, the session would be released
  // again in TearDown after its end.
  Disown(s);
  auto registry = velcona::Connects(false);
  ASSERT_EQ(registry->CountForTesting(), 1u);
  {
    // A lookup returns a counted reference: the count goes from 1 to 2 and falls back when `found`
    // leaves the block.
    zplat::Ref<CP2PConnect> found = registry->Find(u"sid-rel");
    ASSERT_TRUE(found);
    EXPECT_EQ(s->RefCountForTesting(), 2);
    EXPECT_FALSE(registry->Find(u"sid-other"));
    // The whole id has to match; a leading part of it finds nothing.
    EXPECT_FALSE(registry->Find(u"sid-re"));
  }
  EXPECT_EQ(s->RefCountForTesting(), 1);
  EXPECT_EQ(s->AddRef(), 2);
  EXPECT_EQ(s->Release(), 1);
  // This ends the object, so `s` must not be used from here on. It also takes the session out of
  // the registry.
  EXPECT_EQ(s->Release(), 0);
  EXPECT_EQ(registry->CountForTesting(), 0u);
  EXPECT_FALSE(registry->Find(u"sid-rel"));
}

// A session uses the registries its own registry handed it, not the module's: it leaves the
// registry that added it, and its conference's service is made in the service registry it got.
TEST_F(SessionTest, SessionUsesTheRegistriesItWasHanded) {
  auto services = std::make_shared<CP2PServices>();
  // The registry gets its service registry through this function and hands it on to the sessions
  // it adds.
  auto registry = std::make_shared<CP2PConnects>([services] { return services; });
  auto* s = new CP2PConnect(kConferenceSession);
  // NewSession is not used here because Hold would add the session to the module's registry.
  ASSERT_TRUE(s->SetSessionInfo(MakeInfo(u"sid-own", WRVS_MEDIA_AUDIO, u"conf-own")));
  registry->Add(s);
  InitSession(s);
  EXPECT_EQ(s->Start(u"conf-own"), 0);
  EXPECT_NE(services->Find(u"sid-own"), nullptr);
  // Services(false) does not create a registry, so it may be null. Either way the module must not
  // know this conference.
  EXPECT_TRUE(velcona::Services(false) == nullptr || velcona::Services(false)->Find(u"sid-own") == nullptr);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_EQ(registry->CountForTesting(), 0u);
  // TearDown releases the module's registries, and this one is not among them, so its services are
  // closed here.
  services->CloseAll();
  // A session whose registry is gone leaves nothing behind in a newer one.
  auto* late = new CP2PConnect(kPeerSession);
  ASSERT_TRUE(late->SetSessionInfo(MakeInfo(u"sid-late", WRVS_MEDIA_AUDIO, u"")));
  registry->Add(late);
  // Drops the test's registry while the session is still alive; the Release that follows has to
  // cope without it.
  registry.reset();
  EXPECT_EQ(late->Release(), 0);
}

// A lookup's reference keeps the session alive while another thread drops the client's one.
TEST_F(SessionTest, FoundSessionOutlivesAConcurrentRelease) {
  constexpr int kRounds = 200;
  auto registry = velcona::Connects(true);
  for (int i = 0; i < kRounds; ++i) {
    CP2PConnect* s = NewSession(kPeerSession, u"sid-race");
    // The other thread drops this reference, so TearDown must not do it again.
    Disown(s);
    InitSession(s);
    std::atomic<bool> go{false};
    // The thread spins until `go` is set, so its Release and the lookup below start close together
    // and their order varies from round to round.
    std::thread releaser([&] {
      while (!go.load()) std::this_thread::yield();
      s->Release();
    });
    go.store(true);
    // Both outcomes are right: the lookup comes first and holds the session, or it comes too late
    // and gets nothing.
    if (zplat::Ref<CP2PConnect> found = registry->Find(u"sid-race")) {
      // Held: every use is safe, whatever the other thread did meanwhile.
      EXPECT_TRUE(found->HasSessionId(u"sid-race"));
      EXPECT_EQ(found->DisableChannel(9), 30);
    }
    // The lookup's reference ended with the if statement and the client's ends by this join, so
    // the session is gone whichever came last, and its id is free for the next round.
    releaser.join();
    EXPECT_FALSE(registry->Find(u"sid-race"));
  }
  EXPECT_EQ(registry->CountForTesting(), 0u);
}

// ---- The sweep

class SweepTest : public SessionTest {
 protected:
  std::string TerminateText(const std::string& record) {
    const auto t = As<WRVS_MEDIA_TERMINATE>(record);
    return zplat::Utf16ToUtf8(t.reason_text);
  }
  // Constructed before the test body runs, so the sessions of the sweep tests take their start
  // ticks from it, and still in place when TearDown releases them.
  vtest::FakeClock clock_;
  zvtest::LogCapture log_;
};

TEST_F(SweepTest, TimeOutTextsByAcceptance) {
  CP2PConnect* never = NewSession(kPeerSession, u"sid-never", u"p1");
  CP2PConnect* accepted = NewSession(kPeerSession, u"sid-acc", u"p2");
  CP2PConnect* active = NewSession(kPeerSession, u"sid-act", u"p3");
  CP2PConnect* closed = NewSession(kPeerSession, u"sid-closed", u"p4");
  // The fourth session is left without Init, so it is still closed and the sweep has to pass over
  // it.
  for (auto* s : {never, accepted, active}) InitSession(s);
  accepted->SetAcceptedForTesting(1);
  active->SetAcceptedForTesting(1);
  active->SetActiveKindForTesting(kKindIceTcp);
  // The clock stands still, so this is also the tick at which the sessions were made. Sweep takes
  // the time as its argument, and no Advance is needed.
  const uint32_t start = zplat::GetTickCount();

  velcona::Sweep(start + kSessionTimeoutMs);  // not more than the time-out yet
  EXPECT_TRUE(CallsOf(WRVH_TERMINATE_SESSION).empty());
  velcona::Sweep(start + kSweepAfter);
  const auto calls = CallsOf(WRVH_TERMINATE_SESSION);
  ASSERT_EQ(calls.size(), 2u);
  // Keyed by peer id, so the checks do not depend on the order in which the sweep visits the
  // sessions.
  std::map<std::string, std::string> by_peer;
  for (const auto& r : calls) {
    EXPECT_EQ(static_cast<uint8_t>(r[600]), 4);
    by_peer[zplat::Utf16ToUtf8(As<WRVS_MEDIA_TERMINATE>(r).peer_id)] = TerminateText(r);
  }
  EXPECT_EQ(by_peer["p1"], "accept-timeout");
  EXPECT_EQ(by_peer["p2"], "connect-timeout");
  EXPECT_EQ(log_.Count("session timeout"), 2);
  (void)closed;
  // An accepted and active session is never swept, however old.
  WRVH_Reset();
  // The two other open sessions may be terminated again here, so the check looks just for p3.
  velcona::Sweep(start + 10 * kSessionTimeoutMs);
  for (const auto& r : CallsOf(WRVH_TERMINATE_SESSION))
    EXPECT_NE(zplat::Utf16ToUtf8(As<WRVS_MEDIA_TERMINATE>(r).peer_id), "p3");
}

TEST_F(SweepTest, TakenTerminateIsRetriedRefusedOneClosesWithEvent11) {
  CP2PConnect* s = NewSession(kPeerSession, u"sid-retry", u"peer-x");
  InitSession(s);
  const uint32_t start = zplat::GetTickCount();
  // The library takes it: the session stays open and the next sweep tries again.
  velcona::Sweep(start + kSweepAfter);
  velcona::Sweep(start + kSweepAfter + kSweepPeriodMs);
  EXPECT_EQ(CallsOf(WRVH_TERMINATE_SESSION).size(), 2u);
  EXPECT_EQ(s->closed(), 0);
  EXPECT_EQ(client_.Count(kP2PEventTerminated), 0);
  // The library refuses it: closed, and event 11 with the terminate record.
  ASSERT_EQ(WRVH_Script(WRVH_TERMINATE_SESSION, 1, 0, 0, 0), 0);
  velcona::Sweep(start + kSweepAfter + 2 * kSweepPeriodMs);
  // For the sweep the library's answer decides: 0 leaves the session open for another try, a
  // refusal closes it. Terminate called directly closes in either case.
  EXPECT_EQ(s->closed(), 1);
  const auto events = client_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kP2PEventTerminated);
  EXPECT_EQ(events[0].code, 0);
  // The client receives the same bytes that were sent to the library.
  EXPECT_EQ(events[0].record, CallsOf(WRVH_TERMINATE_SESSION).back());
  EXPECT_EQ(TerminateText(events[0].record), "accept-timeout");
  // Closed: not swept again.
  velcona::Sweep(start + kSweepAfter + 3 * kSweepPeriodMs);
  // Two taken tries and the refused one make three; a fourth call would mean that a closed session
  // was swept.
  EXPECT_EQ(CallsOf(WRVH_TERMINATE_SESSION).size(), 3u);
}

TEST_F(SweepTest, RefusedTerminateWithoutCallbackKeepsTheSessionOpen) {
  CP2PConnect* s = NewSession(kPeerSession, u"sid-nocb", u"peer-x");
  // Opens the session without a callback. A refused terminate then has nobody to tell, and the
  // session stays open.
  s->Init(nullptr, nullptr, nullptr);
  ASSERT_EQ(WRVH_Script(WRVH_TERMINATE_SESSION, 1, 0, 0, 0), 0);
  velcona::Sweep(zplat::GetTickCount() + kSweepAfter);
  EXPECT_EQ(CallsOf(WRVH_TERMINATE_SESSION).size(), 1u);
  EXPECT_EQ(s->closed(), 0);
}

// The client releases sessions from inside event 11 while the sweep walks the registry.
TEST_F(SweepTest, ClientReleasingInsideEvent11) {
  std::vector<CP2PConnect*> sessions;
  for (char16_t c = u'a'; c <= u'e'; ++c) {
    CP2PConnect* s = NewSession(kPeerSession, std::u16string(u"sid-cb-") + c, u"peer");
    // The callback below drops the client's reference, so TearDown must not.
    Disown(s);
    InitSession(s);
    sessions.push_back(s);
  }
  CP2PConnect* keep = NewSession(kPeerSession, u"sid-keep", u"peer");
  InitSession(keep);
  // Client::Callback runs this hook before it takes its own mutex, so the hook may close and
  // release sessions, and it runs within the sweep's call.
  client_.on_event = [](const vtest::ClientEvent& e) {
    if (e.event != kP2PEventTerminated) return;
    const auto t = As<WRVS_MEDIA_TERMINATE>(e.record);
    if (zplat::Ref<CP2PConnect> s = velcona::Connects(false)->Find(t.session_id)) {
      // This one stays in the test's hold and is released in TearDown.
      if (s->HasSessionId(u"sid-keep")) return;
      s->Close();
      s->Release();  // the client's reference; the lookup's goes with `s`
    }
  };
  ASSERT_EQ(WRVH_Script(WRVH_TERMINATE_SESSION, 1, 0, 0, 0), 0);
  velcona::Sweep(zplat::GetTickCount() + kSweepAfter);
  // Five released sessions and the kept one: each gets its event although the registry shrinks
  // during the walk.
  EXPECT_EQ(client_.Count(kP2PEventTerminated), 6);
  EXPECT_EQ(velcona::Connects(false)->CountForTesting(), 1u);
  EXPECT_TRUE(velcona::Connects(false)->Find(u"sid-keep"));
  client_.on_event = nullptr;
}

TEST_F(SweepTest, TheTimerSweepsEveryTenSeconds) {
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-timer");
  IP2PConnect* s = nullptr;
  // Made through the public entry, which also starts the sweep timer, unlike NewSession. The
  // reference is the test's own and is released at its end.
  ASSERT_EQ(VCNA_CreateConnect(&s, &info, u"peer-t"), 0);
  s->Init(nullptr, &Client::Callback, &client_);
  EXPECT_TRUE(velcona::SweepRunningForTesting());
  ASSERT_EQ(WRVH_Script(WRVH_TERMINATE_SESSION, 1, 0, 0, 0), 0);
  // One period more than the time-out, so that a tick falls after the session has become too old.
  clock_.Advance(kSessionTimeoutMs + kSweepPeriodMs);
  // The event comes from the timer's thread, so the test has to wait for it.
  ASSERT_TRUE(client_.WaitFor(kP2PEventTerminated));
  const auto calls = CallsOf(WRVH_TERMINATE_SESSION);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(TerminateText(calls[0]), "accept-timeout");
  s->Close();
  s->Release();
}

// MODA_Release while sweep ticks run: the tick is waited for, the registries go afterwards.
TEST_F(SweepTest, ReleaseRacesTheSweep) {
  for (int round = 0; round < 20; ++round) {
    __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-mr");
    IP2PConnect* s = nullptr;
    ASSERT_EQ(VCNA_CreateConnect(&s, &info, u"peer"), 0);
    s->Init(nullptr, &Client::Callback, &client_);
    std::atomic<bool> stop{false};
    // Moves the clock by a whole period again and again, so that sweep ticks keep falling due
    // while MODA_Release runs.
    std::thread ticker([&] {
      while (!stop.load()) {
        clock_.Advance(kSweepPeriodMs);
        std::this_thread::yield();
      }
    });
    // Shifts the release against the ticks, from no yields in the first round to 950 in the last.
    for (int i = 0; i < round * 50; ++i) std::this_thread::yield();
    MODA_Release();
    EXPECT_FALSE(velcona::SweepRunningForTesting());
    // The registries are gone although the client still holds its session. The next round's
    // VCNA_CreateConnect has to set them and the timer up again.
    EXPECT_EQ(velcona::Connects(false), nullptr);
    stop.store(true);
    ticker.join();
    // The session still works for its client after the release.
    EXPECT_EQ(s->DisableChannel(9), 30);
    s->Close();
    s->Release();
  }
}

// ---- Proxy settings

TEST_F(SessionTest, SetProxyInfoKeepsTheRecordWhenNoneIsGiven) {
  VCNS_PROXYINFO proxy{};
  proxy.type = VCNS_PROXY_HTTP;
  proxy.port = 3128;
  uint8_t block[kProxyBlockBytes];
  // A pattern that differs from byte to byte, so that a shifted or partly copied block fails the
  // comparison.
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(VCNA_SetProxyInfo(&proxy, block), 0);
  // Null for either argument means keep what is stored, for the record and the block alike.
  EXPECT_EQ(VCNA_SetProxyInfo(nullptr, nullptr), 0);
  const VCNS_PROXYINFO kept = GetModuleProxy();
  EXPECT_EQ(kept.type, VCNS_PROXY_HTTP);
  EXPECT_EQ(kept.port, 3128);
  uint8_t got[kProxyBlockBytes];
  velcona::GetProxyBlock(got);
  EXPECT_EQ(std::memcmp(got, block, sizeof got), 0);
  // An empty record is not the same as none: it replaces the stored one and sets the type back to
  // VCNS_PROXY_NONE. The setting belongs to the module, so this also keeps the proxy type from
  // reaching later tests.
  VCNS_PROXYINFO none{};
  EXPECT_EQ(VCNA_SetProxyInfo(&none, nullptr), 0);
  EXPECT_EQ(GetModuleProxy().type, VCNS_PROXY_NONE);
}

}  // namespace
