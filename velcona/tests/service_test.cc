// Conference services and their members with fake member channels, the session library
// stand-in's recorded calls and a replaced clock: the registry, member numbers and state bits,
// the member-info records, the time-out sweep and media forwarding in each member's framing.
#include "velcona/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/testsupport/fake_clock.h"
#include "tools/testsupport/log_capture.h"
#include "velcona/member_manage.h"
#include "velcona/module.h"
#include "velcona/tests/fake_channel.h"
#include "velcona/tests/media_frames.h"
#include "velcona/tests/session_support.h"

using namespace velcona;

namespace {

using vtest::As;
using vtest::Be;
using vtest::FakeChannel;
using vtest::MakeInfo;
using vtest::RtpMedia;
using vtest::TcpMedia;
using vtest::Wide;

constexpr uint32_t kStartTick = 1000000;  // where the fake clock starts

// A fake channel whose sends block while the gate is closed, like a link whose peer stopped
// reading; stopping the channel opens it.
class StalledChannel : public FakeChannel {
 public:
  using FakeChannel::FakeChannel;
  int Send(const uint8_t* data, int length, int seconds) override {
    {
      std::unique_lock<std::mutex> lk(gate_mu_);
      ++entered_;
      gate_cv_.notify_all();
      gate_cv_.wait(lk, [&] { return open_; });
    }
    return FakeChannel::Send(data, length, seconds);
  }
  void Stop() override {
    Open();
    FakeChannel::Stop();
  }
  void Open() {
    std::lock_guard<std::mutex> lk(gate_mu_);
    open_ = true;
    gate_cv_.notify_all();
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lk(gate_mu_);
    gate_cv_.wait(lk, [&] { return entered_ > 0; });
  }
  int entered() {
    std::lock_guard<std::mutex> lk(gate_mu_);
    return entered_;
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool open_ = false;
  int entered_ = 0;
};

struct Joined {
  std::shared_ptr<CCFMember> member;
  std::shared_ptr<FakeChannel> channel;
};

// While it lives, every new member gets fake channels (link, UDP, relay TCP) with recording
// operations; a member's channels are then reached through ChannelForKind.
class FakeMemberChannels {
 public:
  FakeMemberChannels() { SetMemberChannelFactoryForTesting(&Make); }
  ~FakeMemberChannels() { SetMemberChannelFactoryForTesting(nullptr); }

 private:
  static P2PChannels Make() {
    return P2PChannels{
        std::make_shared<FakeChannel>(std::vector<int>{kKindIceTcp}),
        std::make_shared<FakeChannel>(std::vector<int>{kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp}),
        std::make_shared<FakeChannel>(std::vector<int>{kKindIceRelayTcp}),
        std::make_shared<vtest::FakeOps>()};
  }
};
std::shared_ptr<FakeChannel> Fake(const std::shared_ptr<CCFMember>& m, int kind) {
  return std::static_pointer_cast<FakeChannel>(m->ChannelForKind(kind));
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WRVH_Reset();
    WRVH_SetHandler(nullptr, nullptr);
    WRVH_SetConnectedIP(nullptr);  // no link server listens
    __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-conf", WRVS_MEDIA_AUDIO);
    std::shared_ptr<CP2PService> s;
    ASSERT_EQ(velcona::Services(true)->Create(&s, &info, nullptr, u"svc-1"), 0);
    service_ = std::dynamic_pointer_cast<CMultimediaService>(s);
    ASSERT_NE(service_, nullptr);
    list_ = service_->members();
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    list_.reset();
    service_.reset();
    velcona::ReleaseRegistries();
    WRVH_WaitIdle();
  }

  // A member connected on `kind` through a fake channel of that kind (a stalled one on request).
  Joined Join(const std::u16string& user, int kind, bool stalled = false) {
    Joined j;
    j.member = list_->AddMember(user.c_str());
    j.channel = stalled ? std::make_shared<StalledChannel>(std::vector<int>{kind})
                        : std::make_shared<FakeChannel>(std::vector<int>{kind});
    j.channel->SetState(kind, kStateActive);
    j.member->AttachChannel(MemberChannelSlot(kind), j.channel);
    j.member->set_active_kind(kind);
    j.member->add_flags(kMemberChannelActive);
    return j;
  }
  void Deliver(const Joined& from, int kind, const std::string& bytes) {
    P2PDataFrame f{kind, 0, static_cast<int>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data())};
    service_->OnPacket(from.member.get(), &f);
  }
  static std::vector<std::string> SentTo(const Joined& j) {
    j.member->WaitQueueEmptyForTesting();
    return j.channel->Sent();
  }

  FakeMemberChannels member_channels_;
  zvtest::FakeClock clock_;
  std::shared_ptr<CMultimediaService> service_;
  std::shared_ptr<CCFMemberManage> list_;
};

// Member-info calls to the stand-in: recipient, content type and the entries of the content.
struct InfoCall {
  std::u16string to;
  std::u16string session;
  int conference;
  int content_type;
  std::vector<std::pair<std::u16string, int>> entries;
};
std::vector<InfoCall> InfoCalls() {
  std::vector<InfoCall> out;
  for (int32_t i = 0; i < WRVH_CallCount(); ++i) {
    WRVH_CALL c{};
    if (WRVH_GetCall(i, &c) != 0 || c.entry != WRVH_SEND_MEMBER_INFO) continue;
    std::string rec(reinterpret_cast<const char*>(c.record), c.bytes);
    auto r = As<__WRVS_MEDIA_CFMEMBERACTION>(rec);
    InfoCall call{r.peer_id, r.session_id, r.conference, r.content_type, {}};
    const uint8_t* part = nullptr;
    uint32_t size = 0;
    if (WRVH_GetCallPart(i, 0, &part, &size) == 0)
      for (uint32_t at = 0; at + sizeof(WRVS_MEDIA_CFMEMBER) <= size; at += sizeof(WRVS_MEDIA_CFMEMBER)) {
        WRVS_MEDIA_CFMEMBER e;
        std::memcpy(&e, part + at, sizeof e);
        call.entries.emplace_back(e.user_id, e.value);
      }
    out.push_back(std::move(call));
  }
  return out;
}

TEST_F(ServiceTest, CreateByMediaType) {
  auto services = velcona::Services(true);
  EXPECT_EQ(services->Find(u"sid-conf"), service_);
  EXPECT_TRUE(service_->IsStarted());
  EXPECT_EQ(service_->service_id(), u"svc-1");
  struct Case {
    int32_t media_type;
    int32_t result;
  } cases[] = {
      {WRVS_MEDIA_VIDEO, 0}, {WRVS_MEDIA_TYPE4, 10}, {WRVS_MEDIA_TYPE8, 10}, {WRVS_MEDIA_TYPE16, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    const std::u16string sid = u"sid-" + std::u16string(1, char16_t(u'a' + c.media_type));
    __WRVS_MEDIA_SESSIONINFO info = MakeInfo(sid, c.media_type);
    std::shared_ptr<CP2PService> s;
    EXPECT_EQ(services->Create(&s, &info, nullptr, u"id"), c.result);
    EXPECT_EQ(s != nullptr, c.result == 0);
    EXPECT_EQ(services->Find(sid.c_str()) != nullptr, c.result == 0);
  }
  // A second Start of a started service changes nothing.
  __WRVS_MEDIA_SESSIONINFO other = MakeInfo(u"sid-other", WRVS_MEDIA_AUDIO);
  EXPECT_EQ(service_->Start(&other, nullptr, u"x"), 0);
  EXPECT_TRUE(service_->HasSessionId(u"sid-conf"));
}

TEST_F(ServiceTest, MemberNumbersAreNeverReused) {
  const char16_t ids[][100] = {u"a", u"", u"b", u"c"};
  ASSERT_EQ(list_->AddMembers(ids, 4, u"owner"), 1);
  EXPECT_EQ(list_->AddMembers(ids, 0, u"owner"), 0);
  EXPECT_EQ(list_->AddMembers(nullptr, 2, u"owner"), 0);
  ASSERT_EQ(list_->Snapshot().size(), 3u);
  EXPECT_EQ(list_->FindByUserId(u"a")->id(), 1);
  EXPECT_EQ(list_->FindByUserId(u"b")->id(), 2);
  EXPECT_EQ(list_->FindByUserId(u"c")->id(), 3);
  EXPECT_EQ(list_->FindById(0), nullptr);
  EXPECT_EQ(list_->FindByUserId(u"c")->flags(), 0);

  list_->FindByUserId(u"c")->set_flags(kMemberSelfAdded);
  service_->RemoveMember(u"c");
  EXPECT_TRUE(list_->FindByUserId(u"c")->IsGone());
  const char16_t more[][100] = {u"d"};
  ASSERT_EQ(list_->AddMembers(more, 1, u"a"), 1);
  EXPECT_EQ(list_->FindByUserId(u"d")->id(), 4);

  // A gone member comes back with its old number and flags 0; a live one stays as it is.
  list_->FindByUserId(u"a")->set_flags(kMemberInvited);
  const char16_t again[][100] = {u"c", u"a"};
  ASSERT_EQ(list_->AddMembers(again, 2, u"d"), 1);
  EXPECT_EQ(list_->FindByUserId(u"c")->id(), 3);
  EXPECT_EQ(list_->FindByUserId(u"c")->flags(), 0);
  EXPECT_EQ(list_->FindByUserId(u"a")->flags(), kMemberInvited);
  EXPECT_EQ(list_->Snapshot().size(), 4u);

  // AddMember of a listed user returns it and announces it again under its old number.
  WRVH_Reset();
  auto c = list_->AddMember(u"c");
  EXPECT_EQ(c->id(), 3);
  EXPECT_EQ(c->flags(), 0);  // live: unchanged
  const auto calls = InfoCalls();
  ASSERT_EQ(calls.size(), 4u);  // a, b, c and d are all live
  for (const auto& call : calls) {
    EXPECT_EQ(call.content_type, kInfoNewMember);
    ASSERT_EQ(call.entries.size(), 1u);
    EXPECT_EQ(call.entries[0], std::make_pair(std::u16string(u"c"), 3));
  }
}

TEST_F(ServiceTest, InvitesMembersWithFlagsZero) {
  auto owner = list_->AddMember(u"owner");
  WRVH_Reset();
  const char16_t two[][100] = {u"a", u"b"};
  ASSERT_EQ(service_->AddAndInvite(two, 2, u"owner"), 1);
  auto calls = vtest::CallsOf(WRVH_START_SESSION);
  ASSERT_EQ(calls.size(), 2u);
  const char16_t* expected[] = {u"a", u"b"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].substr(200, 200), Wide(expected[i], 100));
    EXPECT_EQ(calls[i].substr(400, 2), Be({1, 0}));
    EXPECT_EQ(calls[i].substr(404, 200), Wide(u"sid-conf", 100));
    EXPECT_EQ(As<__WRVS_MEDIA_SESSIONINFO>(calls[i].substr(404)).media.media_type, WRVS_MEDIA_AUDIO);
  }
  EXPECT_EQ(list_->FindByUserId(u"a")->flags(), kMemberInvited);
  EXPECT_EQ(list_->FindByUserId(u"b")->flags(), kMemberInvited);
  EXPECT_EQ(owner->flags(), kMemberSelfAdded);

  // A refused invitation leaves the member at 0; the next round tries it again, and only it.
  ASSERT_EQ(WRVH_Script(WRVH_START_SESSION, 1, 0, 0, 0), 0);
  const char16_t one[][100] = {u"c"};
  ASSERT_EQ(service_->AddAndInvite(one, 1, u"a"), 1);
  EXPECT_EQ(list_->FindByUserId(u"c")->flags(), 0);
  ASSERT_EQ(WRVH_Script(WRVH_START_SESSION, 0, 0, 0, 0), 0);
  WRVH_Reset();
  list_->InviteNew();
  calls = vtest::CallsOf(WRVH_START_SESSION);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].substr(200, 200), Wide(u"c", 100));
  EXPECT_EQ(list_->FindByUserId(u"c")->flags(), kMemberInvited);

  // The member cell: the members that accepted (here the owner) and the service id.
  list_->FindByUserId(u"a")->add_flags(kMemberAccepted);
  auto invite = list_->BuildInvite();
  ASSERT_NE(invite, nullptr);
  ASSERT_NE(invite->request.member_cell, nullptr);
  const auto* cell = static_cast<const InviteCell*>(*invite->request.member_cell);
  ASSERT_NE(cell->accepted, nullptr);
  ASSERT_EQ(cell->accepted->count, 2);
  EXPECT_EQ(std::u16string(cell->accepted->members[0].user_id), u"owner");
  EXPECT_EQ(cell->accepted->members[0].value, 1);
  EXPECT_EQ(std::u16string(cell->accepted->members[1].user_id), u"a");
  EXPECT_EQ(cell->accepted->members[1].value, 2);
  EXPECT_EQ(std::u16string(cell->service_id), u"svc-1");

  EXPECT_EQ(service_->AddAndInvite(one, 0, u"a"), 0);
  service_->Stop();
  EXPECT_EQ(service_->AddAndInvite(one, 1, u"a"), 0);
}

TEST_F(ServiceTest, FlagsGiveGoneAndConnected) {
  struct Case {
    int flags;
    bool gone;
    bool connected;
  } cases[] = {
      {0, false, false},
      {kMemberSelfAdded, false, false},
      {kMemberSelfAdded | kMemberChannelActive, false, true},
      {kMemberEstablished | kMemberChannelActive, false, true},
      {kMemberAccepted | kMemberChannelActive, false, false},
      {kMemberInviteFailed, true, false},
      {kMemberSelfAdded | kMemberChannelActive | kMemberRelayFailed, true, false},
      {kMemberSelfAdded | kMemberChannelActive | kMemberLeft, true, false},
      {kMemberDirectFailed | kMemberRelayRequested, false, false},
  };
  CCFMember m(1, u"x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    m.set_flags(c.flags);
    EXPECT_EQ(m.IsGone(), c.gone);
    EXPECT_EQ(m.IsLive(), !c.gone);
    EXPECT_EQ(m.IsConnected(), c.connected);
  }
}

TEST_F(ServiceTest, SweepDropsOnlyOldServicesWithoutLiveMembers) {
  auto services = velcona::Services(true);
  __WRVS_MEDIA_SESSIONINFO live_info = MakeInfo(u"sid-live", WRVS_MEDIA_VIDEO);
  std::shared_ptr<CP2PService> live;
  ASSERT_EQ(services->Create(&live, &live_info, nullptr, u"id"), 0);
  std::static_pointer_cast<CConferenceService>(live)->members()->AddMember(u"stays");
  auto left = list_->AddMember(u"leaves");

  clock_.Advance(kServiceTimeoutMs - 1);
  services->CheckServiceTimeouts(zplat::GetTickCount());
  EXPECT_NE(services->Find(u"sid-conf"), nullptr);  // young, even without a live member below

  service_->OnMemberLeft(left.get());
  EXPECT_TRUE(left->IsGone());
  clock_.Advance(200000 - (kServiceTimeoutMs - 1));
  services->CheckServiceTimeouts(zplat::GetTickCount());
  EXPECT_EQ(services->Find(u"sid-conf"), nullptr);
  EXPECT_FALSE(service_->IsStarted());
  EXPECT_EQ(service_->members(), nullptr);
  EXPECT_NE(services->Find(u"sid-live"), nullptr);

  clock_.Advance(3600000);
  services->CheckServiceTimeouts(zplat::GetTickCount());
  EXPECT_NE(services->Find(u"sid-live"), nullptr);
}

TEST_F(ServiceTest, MemberInfoRecords) {
  Joined a = Join(u"alice", kKindIceTcp);
  Joined b = Join(u"bob", kKindIceLocal);
  auto invited = list_->AddMember(u"carol");  // live, not connected
  auto gone = list_->AddMember(u"dave");
  gone->set_flags(kMemberLeft);
  WRVH_Reset();

  service_->RemoveMember(u"bob");
  EXPECT_TRUE(b.member->IsGone());
  EXPECT_EQ(b.channel->StateOf(kKindIceLocal), kStateDisabled);
  auto calls = InfoCalls();
  ASSERT_EQ(calls.size(), 2u);  // alice and carol: live; bob and dave are gone
  EXPECT_EQ(calls[0].to, u"alice");
  EXPECT_EQ(calls[1].to, u"carol");
  for (const auto& c : calls) {
    EXPECT_EQ(c.session, u"sid-conf");
    EXPECT_EQ(c.conference, 1);
    EXPECT_EQ(c.content_type, kInfoMemberAction);
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0], std::make_pair(std::u16string(u"bob"), int(kActionRemoved)));
  }
  // The raw record: recipient at 200, session id at 400, 1 at 600, type at 604, the rest zero.
  WRVH_CALL raw{};
  ASSERT_EQ(WRVH_GetCall(0, &raw), 0);
  std::string rec(reinterpret_cast<const char*>(raw.record), raw.bytes);
  EXPECT_EQ(rec.substr(200, 200), Wide(u"alice", 100));
  EXPECT_EQ(rec.substr(400, 200), Wide(u"sid-conf", 100));
  EXPECT_EQ(rec.substr(600, 2), Be({1, 0}));
  EXPECT_EQ(rec.substr(604, 4), Be({2, 0, 0, 0}));

  // A member whose channel became active: every connected member hears of it, and it gets the
  // list of the connected members, itself included.
  Joined e = Join(u"erin", kKindIceRelayTcp);
  WRVH_Reset();
  service_->OnMemberJoined(e.member->id());
  calls = InfoCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].to, u"alice");
  EXPECT_EQ(calls[1].to, u"erin");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].content_type, kInfoMemberList);
    EXPECT_EQ(calls[i].entries, (std::vector<std::pair<std::u16string, int>>{{u"erin", e.member->id()}}));
  }
  EXPECT_EQ(calls[2].to, u"erin");
  EXPECT_EQ(calls[2].entries, (std::vector<std::pair<std::u16string, int>>{{u"alice", a.member->id()},
                                                                           {u"erin", e.member->id()}}));

  // Inviters hear the outcome once.
  invited->AddInviter(u"alice");
  invited->AddInviter(u"alice");
  invited->AddInviter(u"erin");
  WRVH_Reset();
  list_->NotifyInviters(*invited, 5);
  list_->NotifyInviters(*invited, 5);
  calls = InfoCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].to, u"alice");
  EXPECT_EQ(calls[1].to, u"erin");
  EXPECT_EQ(calls[0].entries, (std::vector<std::pair<std::u16string, int>>{{u"carol", 5}}));
}

TEST_F(ServiceTest, SendToMemberResults) {
  Joined j = Join(u"m", kKindIceLocal);
  const uint8_t byte = 7;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int result;
  } cases[] = {
      {"active UDP channel", [] {}, 0},
      {"send failed", [&] { j.channel->SetSendResult(-1); }, -1},
      {"nothing went out", [&] { j.channel->SetSendResult(0); }, -1},
      {"channel not active", [&] { j.channel->SetState(kKindIceLocal, kStateInitialised); }, 10},
      {"no active kind", [&] { j.member->set_active_kind(0); }, 10},
      {"kind 8", [&] { j.member->set_active_kind(kKindIceRelayHttp); }, 10},
      {"kind 2", [&] { j.member->set_active_kind(kKindTcp); }, 10},
      {"kind without a channel", [&] { j.member->set_active_kind(kKindIceTcp); }, 10},
      {"closed", [&] { j.member->set_closed(1); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    j.channel->SetSendResult(1);
    j.channel->SetState(kKindIceLocal, kStateActive);
    j.member->set_active_kind(kKindIceLocal);
    j.member->set_closed(0);
    c.arrange();
    EXPECT_EQ(SendToMember(*j.member, &byte, 1), c.result);
  }
}

TEST_F(ServiceTest, ForwardsEachMemberItsOwnFraming) {
  Joined link = Join(u"one", kKindIceTcp);          // member 1, TCP framing
  Joined udp = Join(u"two", kKindIceLocal);         // member 2, datagrams
  Joined relay = Join(u"three", kKindIceRelayTcp);  // member 3, TCP framing
  clock_.Advance(0x1234);
  const uint32_t now = kStartTick + 0x1234;

  // A TCP frame from member 1 with "from" 0: member 2 gets the datagram form stamped with the
  // current tick, member 3 the frame with the sender filled in; the sender gets nothing.
  Deliver(link, kKindIceTcp, TcpMedia(0x61, 0x0102, 0, 0, "abc"));
  EXPECT_EQ(SentTo(udp), (std::vector<std::string>{RtpMedia(0, 0x61, 0x0102, 1, 0, now, 0, "abc")}));
  EXPECT_EQ(SentTo(relay), (std::vector<std::string>{TcpMedia(0x61, 0x0102, 1, 0, "abc")}));
  EXPECT_TRUE(SentTo(link).empty());

  // A datagram from member 2 (marker set, a source and a timestamp): the TCP framing drops them.
  Deliver(udp, kKindIceLocal, RtpMedia(0, 0x80 | 0x22, 9, 0, 0, 0xA0B0C0D0, 0x01020304, "xyzw"));
  EXPECT_EQ(SentTo(link).back(), TcpMedia(0x22, 9, 2, 0, "xyzw"));
  EXPECT_EQ(SentTo(relay).back(), TcpMedia(0x22, 9, 2, 0, "xyzw"));
  EXPECT_EQ(SentTo(udp).size(), 1u);

  // "to" names one member; it may also name the sender's own id in "from".
  Deliver(relay, kKindIceRelayTcp, TcpMedia(0x10, 1, 3, 2, "q"));
  EXPECT_EQ(SentTo(udp).back(), RtpMedia(0, 0x10, 1, 3, 2, now, 0, "q"));
  EXPECT_EQ(SentTo(link).size(), 1u);
  EXPECT_EQ(SentTo(relay).size(), 2u);
}

TEST_F(ServiceTest, ForgedAndBrokenFramesAreDropped) {
  Joined a = Join(u"a", kKindIceTcp);
  Joined b = Join(u"b", kKindIceLocal);
  Joined c = Join(u"c", kKindIceRelayTcp);
  struct Case {
    const char* name;
    const Joined* from;
    int kind;
    std::string bytes;
  } cases[] = {
      {"TCP frame claiming another member", &a, kKindIceTcp, TcpMedia(0x61, 1, 3, 0, "x")},
      {"datagram claiming another member", &b, kKindIceLocal, RtpMedia(0, 0x61, 1, 1, 0, 0, 0, "x")},
      {"claim aimed at one member", &c, kKindIceRelayTcp, TcpMedia(0x61, 1, 1, 2, "x")},
      {"empty payload", &a, kKindIceTcp, TcpMedia(0x61, 1, 0, 0, "")},
      {"short frame", &a, kKindIceTcp, Be({0x80, 1, 0, 0, 0, 0})},
      {"length beyond the frame", &a, kKindIceTcp, Be({0x80, 1, 0, 0, 0, 0, 0, 99, 0, 0, 0, 0, 1})},
      {"datagram without the top bit", &b, kKindIceLocal,
       RtpMedia(0, 0x61, 1, 0, 0, 0, 0, "x").replace(0, 1, 1, 0)},
      {"short datagram", &b, kKindIceLocal, Be({0x80, 1, 0, 0})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Deliver(*k.from, k.kind, k.bytes);
  }
  EXPECT_TRUE(SentTo(a).empty());
  EXPECT_TRUE(SentTo(b).empty());
  EXPECT_TRUE(SentTo(c).empty());

  // A stopped service forwards nothing.
  service_->Stop();
  Deliver(a, kKindIceTcp, TcpMedia(0x61, 1, 0, 0, "x"));
  EXPECT_TRUE(b.channel->Sent().empty());
}

TEST_F(ServiceTest, ChannelEventsFindTheirMemberAndServiceOrNothing) {
  Joined a = Join(u"a", kKindIceTcp);
  Joined b = Join(u"b", kKindIceLocal);
  const std::string bytes = TcpMedia(0x61, 5, 0, 0, "hi");
  P2PDataFrame f{kKindIceTcp, 0, static_cast<int>(bytes.size()),
                 reinterpret_cast<const uint8_t*>(bytes.data())};
  a.channel->RaiseForTesting(0, kEventData, &f);
  EXPECT_EQ(SentTo(b), (std::vector<std::string>{RtpMedia(0, 0x61, 5, 1, 0, kStartTick, 0, "hi")}));
  // Other events are not frames and forward nothing.
  a.channel->RaiseForTesting(0, kEventSilence, nullptr);
  EXPECT_EQ(SentTo(b).size(), 1u);

  // The service goes while its members' channels may still report: nothing happens.
  void* handle_a = a.channel->user_seen();
  ASSERT_NE(handle_a, nullptr);
  velcona::Services(true)->CloseAll();
  list_.reset();
  service_.reset();
  CCFMember::OnChannelEvent(0, kEventData, &f, handle_a);
  // And the member itself goes: its handle finds nothing.
  a.member.reset();
  CCFMember::OnChannelEvent(0, kEventData, &f, handle_a);
  EXPECT_EQ(b.channel->Sent().size(), 1u);
}

TEST_F(ServiceTest, RelayHelpersReachTcpMembersOnly) {
  Joined a = Join(u"a", kKindIceTcp);       // 1
  Joined b = Join(u"b", kKindIceLocal);     // 2
  Joined c = Join(u"c", kKindIceRelayTcp);  // 3
  Joined d = Join(u"d", kKindIceTcp);       // 4, then gone
  d.member->add_flags(kMemberLeft);
  const uint8_t msg[] = {0x80, 2, 0, 0};
  struct Case {
    const char* name;
    std::function<int()> call;
    int count;
    std::vector<size_t> sent;  // a, b, c after the call
  } cases[] = {
      {"to 0 from 1", [&] { return list_->SendToTcpMembers(0, 1, msg, 4); }, 1, {0, 0, 1}},
      {"to 3", [&] { return list_->SendToTcpMembers(3, 1, msg, 4); }, 1, {0, 0, 2}},
      {"to a UDP member", [&] { return list_->SendToTcpMembers(2, 1, msg, 4); }, 0, {0, 0, 2}},
      {"to a gone member", [&] { return list_->SendToTcpMembers(4, 1, msg, 4); }, 0, {0, 0, 2}},
      {"broadcast", [&] { return list_->BroadcastToTcpMembers(msg, 4); }, 2, {1, 0, 3}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.call(), k.count);
    EXPECT_EQ(a.channel->Sent().size(), k.sent[0]);
    EXPECT_EQ(b.channel->Sent().size(), k.sent[1]);
    EXPECT_EQ(c.channel->Sent().size(), k.sent[2]);
  }
  EXPECT_TRUE(d.channel->Sent().empty());
  EXPECT_EQ(c.channel->Sent().back(), std::string(reinterpret_cast<const char*>(msg), 4));
}

TEST_F(ServiceTest, RemoveStopsAndDropsTheService) {
  auto services = velcona::Services(true);
  Joined a = Join(u"a", kKindIceTcp);
  services->Remove(u"sid-none");
  EXPECT_NE(services->Find(u"sid-conf"), nullptr);
  services->Remove(u"sid-conf");
  EXPECT_EQ(services->Find(u"sid-conf"), nullptr);
  EXPECT_FALSE(service_->IsStarted());
  EXPECT_EQ(a.channel->CountOf("Stop"), 1);
}

// ---- Media-session messages about members

std::vector<WRVH_IQRESULT> Answers() {
  std::vector<WRVH_IQRESULT> out;
  for (const auto& rec : vtest::CallsOf(WRVH_PRO_IQ_RESULT)) out.push_back(As<WRVH_IQRESULT>(rec));
  return out;
}

WRVS_MEDIA_TERMINATE Closed(const std::u16string& member, uint8_t reason) {
  WRVS_MEDIA_TERMINATE t{};
  std::memcpy(t.own_id, u"host", 10);
  std::memcpy(t.peer_id, member.c_str(), (member.size() + 1) * 2);
  std::memcpy(t.session_id, u"sid-conf", 18);
  t.reason = reason;
  return t;
}

TEST_F(ServiceTest, MemberClosedReasons) {
  struct Case {
    uint8_t reason;
    int value;
  } cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 2}, {4, 4}, {5, 2}, {6, 0}, {200, 0}};
  Joined watcher = Join(u"watcher", kKindIceTcp);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reason));
    const std::u16string user = u"m" + std::u16string(1, char16_t(u'a' + c.reason % 26));
    Joined m = Join(user, kKindIceLocal);
    WRVH_Reset();
    WRVS_MEDIA_TERMINATE t = Closed(user, c.reason);
    VCNS_MEDIA_OPERATE op{VCNS_OP_PEER_CLOSED, 0, nullptr, &t};
    EXPECT_EQ(service_->OnMediaOperate(op), 0);
    EXPECT_TRUE(m.member->IsGone());
    EXPECT_EQ(m.channel->StateOf(kKindIceLocal), kStateDisabled);
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(std::u16string(answers[0].first), user);
    EXPECT_EQ(std::u16string(answers[0].second), u"host");
    EXPECT_EQ(std::u16string(answers[0].session_id), u"sid-conf");
    EXPECT_EQ(answers[0].result, 0);
    const auto calls = InfoCalls();
    ASSERT_EQ(calls.size(), 1u);  // the watcher only: the closed member is gone
    EXPECT_EQ(calls[0].to, u"watcher");
    EXPECT_EQ(calls[0].entries, (std::vector<std::pair<std::u16string, int>>{{user, c.value}}));
    // A second close of a gone member is answered and changes nothing.
    WRVH_Reset();
    EXPECT_EQ(service_->OnMediaOperate(op), 0);
    EXPECT_EQ(Answers().size(), 1u);
    EXPECT_TRUE(InfoCalls().empty());
  }
  // Not a listed member, or a conference-marked record: not for this service.
  WRVS_MEDIA_TERMINATE t = Closed(u"stranger", 0);
  VCNS_MEDIA_OPERATE op{VCNS_OP_PEER_CLOSED, 0, nullptr, &t};
  EXPECT_EQ(service_->OnMediaOperate(op), kNotHandled);
  t = Closed(u"watcher", 0);
  t.conference = 1;
  EXPECT_EQ(service_->OnMediaOperate(op), kNotHandled);
  EXPECT_TRUE(watcher.member->IsLive());
}

TEST_F(ServiceTest, OwnerClosingWithReason5EndsTheConference) {
  // The owner is the second id of the session record.
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-own", WRVS_MEDIA_VIDEO, u"boss");
  std::shared_ptr<CP2PService> s;
  auto services = velcona::Services(true);
  ASSERT_EQ(services->Create(&s, &info, nullptr, u"svc"), 0);
  auto svc = std::static_pointer_cast<CConferenceService>(s);
  auto members = svc->members();
  auto boss = members->AddMember(u"boss");
  auto x = members->AddMember(u"x");
  auto y = members->AddMember(u"y");
  auto gone = members->AddMember(u"z");
  gone->set_flags(kMemberLeft);
  WRVH_Reset();
  WRVS_MEDIA_TERMINATE t = Closed(u"boss", 5);
  std::memcpy(t.session_id, u"sid-own", 16);
  VCNS_MEDIA_OPERATE op{VCNS_OP_PEER_CLOSED, 0, nullptr, &t};
  EXPECT_EQ(s->OnMediaOperate(op), 0);
  const auto ends = vtest::CallsOf(WRVH_TERMINATE_SESSION);
  ASSERT_EQ(ends.size(), 2u);  // x and y; not the owner, not the gone member
  const char16_t* expected[] = {u"x", u"y"};
  for (size_t i = 0; i < 2; ++i) {
    auto rec = As<WRVS_MEDIA_TERMINATE>(ends[i]);
    EXPECT_EQ(std::u16string(rec.peer_id), expected[i]);
    EXPECT_EQ(std::u16string(rec.session_id), u"sid-own");
    EXPECT_EQ(rec.reason, 5);
  }
  EXPECT_EQ(services->Find(u"sid-own"), nullptr);
  EXPECT_FALSE(s->IsStarted());
  EXPECT_TRUE(InfoCalls().empty());

  // Reason 5 from anyone else is an ordinary close.
  WRVH_Reset();
  t = Closed(u"watcher", 5);
  list_->AddMember(u"watcher");
  list_->AddMember(u"other");
  op.data = &t;
  EXPECT_EQ(service_->OnMediaOperate(op), 0);
  EXPECT_NE(services->Find(u"sid-conf"), nullptr);
  EXPECT_TRUE(vtest::CallsOf(WRVH_TERMINATE_SESSION).empty());
}

// A request of message 139 naming users to add.
struct AddRequest {
  explicit AddRequest(const std::vector<std::u16string>& users) {
    for (size_t i = 0; i < users.size(); ++i)
      std::memcpy(ids[i], users[i].c_str(), (users[i].size() + 1) * 2);
    content = {ids, static_cast<int32_t>(users.size())};
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.own_id, u"host", 10);
    std::memcpy(rec.peer_id, u"asker", 12);
    std::memcpy(rec.session_id, u"sid-conf", 18);
    rec.content_type = WRVS_CF_SESSION_ACTION;
    rec.content = &content;
  }
  char16_t ids[8][100] = {};
  struct {
    char16_t (*ids)[100];
    int32_t count;
  } content;
  __WRVS_MEDIA_CFMEMBERACTION rec;
};

TEST_F(ServiceTest, MediaConferenceCarriesAtMostSixLiveMembers) {
  struct Case {
    const char* name;
    std::vector<std::u16string> add;
    int answer;
    size_t listed_after;
  } cases[] = {
      {"one more makes six", {u"n1"}, 0, 6},
      {"two new ones make seven", {u"n1", u"n2"}, kAnswerConferenceFull, 5},
      {"one of the two is live", {u"l1", u"n2"}, 0, 6},
      {"an empty id counts", {u"", u"n2"}, kAnswerConferenceFull, 5},
      {"a gone member counts", {u"gone", u"n2"}, kAnswerConferenceFull, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh service for each case
    for (int i = 1; i <= 5; ++i) list_->AddMember((u"l" + std::u16string(1, char16_t(u'0' + i))).c_str());
    list_->AddMember(u"gone")->set_flags(kMemberLeft);
    WRVH_Reset();
    AddRequest req(c.add);
    VCNS_MEDIA_OPERATE op{VCNS_OP_CONFERENCE_INFO, 0, nullptr, &req.rec};
    EXPECT_EQ(service_->OnMediaOperate(op), 0);
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, c.answer);
    EXPECT_EQ(std::u16string(answers[0].first), u"asker");
    size_t live = 0;
    for (const auto& m : list_->Snapshot()) live += m->IsLive();
    EXPECT_EQ(live, c.listed_after);
    EXPECT_EQ(vtest::CallsOf(WRVH_START_SESSION).size(), c.listed_after - 5);
    TearDown();
  }
  SetUp();
}

// A type-3 record from another host arrives without content (the session library clears the
// word at 608): it is answered as an empty list and invites nobody.
TEST_F(ServiceTest, MemberRequestWithoutContentIsAnEmptyList) {
  AddRequest req({u"n1", u"n2"});
  req.rec.content = nullptr;
  VCNS_MEDIA_OPERATE op{VCNS_OP_CONFERENCE_INFO, 0, nullptr, &req.rec};
  EXPECT_EQ(service_->OnMediaOperate(op), 0);
  const auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result, 0);
  EXPECT_TRUE(vtest::CallsOf(WRVH_START_SESSION).empty());
  EXPECT_TRUE(list_->Snapshot().empty());
}

TEST_F(ServiceTest, RefusedInvitationTellsTheInviters) {
  // The conference's version text sits after the media type.
  struct Case {
    int32_t code;
    const char16_t* theirs;  // nullptr: no data
    int value;
  } cases[] = {
      {311, u"2.3.9", 5}, {312, u"2.4.1", 6}, {313, u"2.4.0", 4}, {312, nullptr, 4},
      {302, u"9", 8},     {305, nullptr, 8},  {301, nullptr, 4},  {306, u"1", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SetUp();
    __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-v", WRVS_MEDIA_AUDIO);
    std::memcpy(info.media.version, u"2.4.0", 12);
    std::shared_ptr<CP2PService> s;
    ASSERT_EQ(velcona::Services(true)->Create(&s, &info, nullptr, u"svc"), 0);
    auto svc = std::static_pointer_cast<CConferenceService>(s);
    const char16_t invitee[][100] = {u"inv"};
    ASSERT_EQ(svc->AddAndInvite(invitee, 1, u"asker"), 1);
    auto m = svc->members()->FindByUserId(u"inv");
    WRVH_Reset();
    MediaSessionRequest request{};
    request.conference = 1;
    std::memcpy(request.peer_id, u"inv", 8);
    std::vector<uint8_t> data(1000);
    if (c.theirs) std::memcpy(data.data() + 600, c.theirs, std::char_traits<char16_t>::length(c.theirs) * 2);
    VCNS_MEDIA_OPERATE op{VCNS_OP_START_RESULT, c.code, &request, c.theirs ? data.data() : nullptr};
    EXPECT_EQ(s->OnMediaOperate(op), 0);
    EXPECT_TRUE(m->IsGone());
    const auto calls = InfoCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].to, u"asker");
    EXPECT_EQ(calls[0].content_type, kInfoMemberAction);
    EXPECT_EQ(calls[0].entries, (std::vector<std::pair<std::u16string, int>>{{u"inv", c.value}}));
    TearDown();
  }
  SetUp();
}

TEST_F(ServiceTest, AcceptedInvitationAndEstablishedSession) {
  auto owner = list_->AddMember(u"owner");
  const char16_t invitee[][100] = {u"inv"};
  ASSERT_EQ(service_->AddAndInvite(invitee, 1, u"owner"), 1);
  auto m = list_->FindByUserId(u"inv");
  WRVH_Reset();
  MediaSessionRequest request{};
  request.conference = 1;
  std::memcpy(request.peer_id, u"inv", 8);
  VCNS_MEDIA_OPERATE op{VCNS_OP_START_RESULT, 0, &request, nullptr};
  EXPECT_EQ(service_->OnMediaOperate(op), 0);
  EXPECT_EQ(m->flags(), kMemberAccepted);
  auto calls = InfoCalls();  // announced to every live member as new
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].content_type, kInfoNewMember);
  EXPECT_EQ(calls[0].entries, (std::vector<std::pair<std::u16string, int>>{{u"inv", 2}}));
  op.request = nullptr;
  EXPECT_EQ(service_->OnMediaOperate(op), 1);
  request.conference = 0;
  op.request = &request;
  EXPECT_EQ(service_->OnMediaOperate(op), kNotHandled);

  // 135: answered, established; the member's direct channels already failed, so it asks for
  // its relay now, once.
  m->add_flags(kMemberDirectFailed);
  WRVS_MEDIA_ACCEPT ready{};
  std::memcpy(ready.own_id, u"host", 10);
  std::memcpy(ready.peer_id, u"inv", 8);
  std::memcpy(ready.session_id, u"sid-conf", 18);
  VCNS_MEDIA_OPERATE est{VCNS_OP_PEER_ESTABLISHED, 0, nullptr, &ready};
  WRVH_Reset();
  EXPECT_EQ(service_->OnMediaOperate(est), 0);
  EXPECT_EQ(service_->OnMediaOperate(est), 0);
  EXPECT_EQ(Answers().size(), 2u);
  EXPECT_TRUE(m->flags() & kMemberEstablished);
  const auto relays = vtest::CallsOf(WRVH_OPEN_RELAY);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].substr(456, 200), Wide(u"inv", 100));
  EXPECT_EQ(owner->flags(), kMemberSelfAdded);
}

TEST_F(ServiceTest, AllDirectChannelsFailedAsksForOneRelay) {
  Joined j;
  j.member = list_->AddMember(u"member-x");
  auto link = std::make_shared<FakeChannel>(std::vector<int>{kKindIceTcp});
  auto udp =
      std::make_shared<FakeChannel>(std::vector<int>{kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp});
  auto relay = std::make_shared<FakeChannel>(std::vector<int>{kKindIceRelayTcp});
  j.member->AttachChannel(kMemberLinkChannel, link);
  j.member->AttachChannel(kMemberUdpChannel, udp);
  j.member->AttachChannel(kMemberRelayChannel, relay);
  const std::u16string sid = u"sid-conf";
  WRVH_Reset();

  // While any direct kind is still usable nothing happens.
  link->Disable(kKindIceTcp);
  udp->Disable(kKindIceLocal);
  j.member->CheckAllFailed(service_.get(), sid);
  EXPECT_TRUE(vtest::CallsOf(WRVH_OPEN_RELAY).empty());
  EXPECT_FALSE(j.member->flags() & kMemberDirectFailed);

  udp->Disable(kKindIceTraversal);
  std::vector<std::thread> threads;  // several channel threads report at once
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { j.member->CheckAllFailed(service_.get(), sid); });
  for (auto& t : threads) t.join();
  const auto relays = vtest::CallsOf(WRVH_OPEN_RELAY);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].substr(0, 200), Wide(sid, 100));
  EXPECT_EQ(relays[0].substr(200, 256), Wide(u"tcp", 128));
  EXPECT_EQ(relays[0].substr(456, 200), Wide(u"member-x", 100));
  EXPECT_EQ(j.member->flags() & (kMemberDirectFailed | kMemberRelayRequested),
            kMemberDirectFailed | kMemberRelayRequested);

  // After the request, a further report starts the relay gathers; when none can start the
  // member has failed for good and leaves.
  j.member->CheckAllFailed(service_.get(), sid);
  EXPECT_GE(relay->CountOf("StartGather 6"), 1);  // racing reports may have started it too
  EXPECT_TRUE(j.member->IsLive());
  relay->Disable(kKindIceRelayTcp);
  udp->Disable(kKindIceRelayUdp);
  j.member->CheckAllFailed(service_.get(), sid);
  EXPECT_TRUE(j.member->IsGone());
  EXPECT_EQ(vtest::CallsOf(WRVH_OPEN_RELAY).size(), 1u);
}

// A member's candidate or activation as the session library delivers it (133, 134), or this
// side's candidate as it was sent (124, 125).
MediaTMInfoRequest CandidateRequest(const std::u16string& member, int kind, const char* ip, uint16_t port,
                                    uint16_t conference) {
  P2PCandidate c{};
  std::snprintf(c.name, sizeof c.name, "cand-%d", kind);
  std::snprintf(c.ip, sizeof c.ip, "%s", ip);
  c.port = port;
  std::snprintf(c.sid, sizeof c.sid, "%s", "0123456789abcdef0123456789abcdef01234567");
  c.kind = kind;
  MediaTMInfoRequest r{};
  std::memcpy(r.peer_id, member.c_str(), (member.size() + 1) * 2);
  std::memcpy(r.second_party_id, u"host", 10);
  std::memcpy(r.session_id, u"sid-conf", 18);
  r.conference = conference;
  EXPECT_EQ(CandidateToTMInfo(&c, &r.info, &r.form_type), 0);
  return r;
}

TEST_F(ServiceTest, MemberCandidatesAndActivations) {
  zvtest::LogCapture log;
  Joined a = Join(u"a", kKindIceTcp);  // connected on its TCP link
  auto udp =
      std::make_shared<FakeChannel>(std::vector<int>{kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp});
  a.member->AttachChannel(kMemberUdpChannel, udp);

  // A worse candidate than the active link is refused with 5 and the refusal detail.
  WRVH_Reset();
  MediaTMInfoRequest r = CandidateRequest(u"a", kKindIceTraversal, "10.1.2.3", 4000, 0);
  VCNS_MEDIA_OPERATE op{VCNS_OP_PEER_CANDIDATE, 0, nullptr, &r};
  EXPECT_EQ(service_->OnMediaOperate(op), 0);
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result, 5);
  EXPECT_EQ(std::u16string(answers[0].first), u"a");
  EXPECT_EQ(std::u16string(answers[0].second), u"host");
  ASSERT_TRUE(answers[0].has_detail);
  EXPECT_EQ(answers[0].detail.reason, 310);
  EXPECT_EQ(std::u16string(answers[0].detail.session_id), u"sid-conf");
  EXPECT_TRUE(log.Has(
      "recved channel, but level less than current actived channel, name:cand-5, ip:10.1.2.3, port:4000"))
      << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(udp->CountOf("StartTest 5"), 0);
  // So is a worse activation, with 6.
  WRVH_Reset();
  op.type = VCNS_OP_PEER_ACTIVATION;
  EXPECT_EQ(service_->OnMediaOperate(op), 0);
  answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].result, 6);
  EXPECT_EQ(a.member->active_kind(), kKindIceTcp);

  // A UDP test that passes while the link is active only disables that kind.
  P2PCandidateSlot slot{};
  slot.cand.kind = kKindIceLocal;
  std::snprintf(slot.cand.name, sizeof slot.cand.name, "h-ice-local");
  WRVH_Reset();
  udp->RaiseForTesting(0, kEventTest, &slot);
  EXPECT_EQ(udp->StateOf(kKindIceLocal), kStateDisabled);
  EXPECT_NE(udp->StateOf(kKindIceTraversal), kStateDisabled);
  EXPECT_TRUE(a.member->IsConnected());
  EXPECT_TRUE(vtest::CallsOf(WRVH_ACTIVE_CHANNEL).empty());

  // Not a member, or a conference-marked record: not for this service.
  MediaTMInfoRequest stranger = CandidateRequest(u"zz", kKindIceLocal, "10.1.2.3", 1, 0);
  op.data = &stranger;
  EXPECT_EQ(service_->OnMediaOperate(op), kNotHandled);
  MediaTMInfoRequest marked = CandidateRequest(u"a", kKindIceLocal, "10.1.2.3", 1, 1);
  op.data = &marked;
  EXPECT_EQ(service_->OnMediaOperate(op), kNotHandled);
}

TEST_F(ServiceTest, NewMemberTestsActivatesAndIsAnnounced) {
  Joined watcher = Join(u"watcher", kKindIceTcp);
  auto m = list_->AddMember(u"b");  // established, nothing active yet
  auto link = std::make_shared<FakeChannel>(std::vector<int>{kKindIceTcp});
  auto udp =
      std::make_shared<FakeChannel>(std::vector<int>{kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp});
  m->AttachChannel(kMemberLinkChannel, link);
  m->AttachChannel(kMemberUdpChannel, udp);

  // This side's gathered candidate goes to the member while nothing is active.
  P2PCandidateSlot slot{};
  slot.cand.kind = kKindIceTraversal;
  std::snprintf(slot.cand.ip, sizeof slot.cand.ip, "192.0.2.7");
  slot.cand.port = 5000;
  WRVH_Reset();
  udp->RaiseForTesting(0, kEventGather, &slot);
  auto sent = vtest::CallsOf(WRVH_SEND_TMINFO);
  ASSERT_EQ(sent.size(), 1u);
  auto req = As<MediaTMInfoRequest>(sent[0]);
  EXPECT_EQ(std::u16string(req.peer_id), u"b");
  EXPECT_EQ(std::u16string(req.session_id), u"sid-conf");
  EXPECT_EQ(req.conference, 1);
  EXPECT_EQ(req.form_type, kTMFormCandidate);

  // The member's kind-4 candidate is tested and answered 0.
  WRVH_Reset();
  MediaTMInfoRequest r = CandidateRequest(u"b", kKindIceLocal, "10.9.8.7", 6000, 0);
  VCNS_MEDIA_OPERATE op{VCNS_OP_PEER_CANDIDATE, 0, nullptr, &r};
  EXPECT_EQ(service_->OnMediaOperate(op), 0);
  EXPECT_EQ(udp->CountOf("StartTest 4"), 1);
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_EQ(Answers()[0].result, 0);
  // Its test passed: this side asks for activation.
  slot.cand.kind = kKindIceLocal;
  udp->RaiseForTesting(0, kEventTest, &slot);
  ASSERT_EQ(vtest::CallsOf(WRVH_ACTIVE_CHANNEL).size(), 1u);

  // The activation succeeded (125 code 0): kind 4 active, the worse kinds disabled, the link
  // too, and the member announced.
  WRVH_Reset();
  MediaTMInfoRequest sent4 = CandidateRequest(u"b", kKindIceLocal, "10.9.8.7", 6000, 1);
  VCNS_MEDIA_OPERATE answered{VCNS_OP_ACTIVE_ANSWERED, 0, &sent4, nullptr};
  EXPECT_EQ(service_->OnMediaOperate(answered), 0);
  EXPECT_EQ(m->active_kind(), kKindIceLocal);
  EXPECT_TRUE(m->IsConnected());
  EXPECT_EQ(udp->StateOf(kKindIceLocal), kStateActive);
  EXPECT_EQ(udp->StateOf(kKindIceTraversal), kStateDisabled);
  EXPECT_EQ(udp->StateOf(kKindIceRelayUdp), kStateDisabled);
  EXPECT_NE(link->StateOf(kKindIceTcp), kStateDisabled);  // the link is better than kind 4
  const auto calls = InfoCalls();
  ASSERT_EQ(calls.size(), 3u);  // watcher and b hear of b; b gets the list
  EXPECT_EQ(calls[2].to, u"b");
  EXPECT_EQ(calls[2].entries.size(), 2u);

  // A failed send of a candidate disables its kind (124 with a code).
  MediaTMInfoRequest sent3 = CandidateRequest(u"b", kKindIceTcp, "10.9.8.7", 6001, 1);
  VCNS_MEDIA_OPERATE failed{VCNS_OP_TMINFO_SENT, 1, &sent3, nullptr};
  EXPECT_EQ(service_->OnMediaOperate(failed), 0);
  EXPECT_EQ(link->StateOf(kKindIceTcp), kStateDisabled);
  EXPECT_EQ(link->CountOf("Stop"), 1);
}

TEST_F(ServiceTest, MemberThatStopsReadingDoesNotHoldUpTheOthers) {
  Joined sender = Join(u"sender", kKindIceTcp);
  std::vector<Joined> readers;
  for (int i = 0; i < 5; ++i)
    readers.push_back(Join(u"r" + std::u16string(1, char16_t(u'0' + i)), kKindIceTcp));
  Joined stuck = Join(u"stuck", kKindIceTcp, /*stalled=*/true);
  auto* gate = static_cast<StalledChannel*>(stuck.channel.get());

  constexpr int kFrames = 300;
  // The readers keep up (each frame is sent before the next arrives); the stuck member never
  // takes a second frame.
  for (int i = 0; i < kFrames; ++i) {
    Deliver(sender, kKindIceTcp, TcpMedia(0x61, i, 0, 0, "p"));
    for (const Joined& r : readers) r.member->WaitQueueEmptyForTesting();
  }
  for (const Joined& r : readers) {
    const auto sent = SentTo(r);
    ASSERT_EQ(sent.size(), size_t(kFrames));
    EXPECT_EQ(sent.back(), TcpMedia(0x61, kFrames - 1, 1, 0, "p"));
  }
  // The stuck member holds one frame in its send and at most the bound in its queue.
  gate->WaitEntered();
  EXPECT_EQ(gate->entered(), 1);
  EXPECT_LE(stuck.member->QueuedForTesting(), kMemberQueueFrames);
  EXPECT_GE(stuck.member->QueuedForTesting(), kMemberQueueFrames - 1);
  // Leaving drops what was queued for it and disables every kind of its channels, which stops
  // them and so ends the blocked send; stopping the list stops them once more.
  service_->OnMemberLeft(stuck.member.get());
  EXPECT_TRUE(stuck.member->IsGone());
  EXPECT_EQ(stuck.member->QueuedForTesting(), 0u);
  EXPECT_EQ(stuck.channel->CountOf("Stop"), 1);
  service_->Stop();
  EXPECT_EQ(stuck.channel->CountOf("Stop"), 2);
}

// ---- The members' channels on the hosting side

TEST_F(ServiceTest, MembersGetHostingChannelsAndFreshOnesWhenTheyComeBack) {
  const char16_t ids[][100] = {u"a"};
  ASSERT_EQ(list_->AddMembers(ids, 1, u"asker"), 1);
  auto a = list_->FindByUserId(u"a");
  std::shared_ptr<FakeChannel> channels[] = {Fake(a, kKindIceTcp), Fake(a, kKindIceLocal),
                                             Fake(a, kKindIceRelayTcp)};
  for (const auto& c : channels) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->side(), kSideHosting);
    EXPECT_EQ(c->end_role(), kRoleGathering);
    EXPECT_EQ(c->CountOf("Init"), 1);
    EXPECT_EQ(c->CountOf("Stop"), 0);
    EXPECT_NE(c->user_seen(), nullptr);
  }
  EXPECT_EQ(Fake(a, kKindIceTraversal), channels[1]);
  EXPECT_EQ(Fake(a, kKindIceRelayUdp), channels[1]);

  // Leaving disables every kind, which stops the channels; they stay the member's, and 136
  // stops them once more.
  WRVS_MEDIA_TERMINATE t{};
  std::memcpy(t.peer_id, u"a", 4);
  std::memcpy(t.session_id, u"sid-conf", 18);
  VCNS_MEDIA_OPERATE closed{VCNS_OP_PEER_CLOSED, 0, nullptr, &t};
  ASSERT_EQ(service_->OnMediaOperate(closed), 0);
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(channels[0]->StateOf(kKindIceTcp), kStateDisabled);
  for (int k : {kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp})
    EXPECT_EQ(channels[1]->StateOf(k), kStateDisabled);
  EXPECT_EQ(channels[2]->StateOf(kKindIceRelayTcp), kStateDisabled);
  for (const auto& c : channels) EXPECT_EQ(c->CountOf("Stop"), 2);

  // Invited again (or adding itself): the same channels, stopped and initialised anew, and the
  // member open again; its frames reach the service once more.
  ASSERT_EQ(list_->AddMembers(ids, 1, u"asker"), 1);
  EXPECT_FALSE(a->closed());
  EXPECT_EQ(a->flags(), 0);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(channels[i].get(), a->ChannelForKind(i == 0 ? 3 : i == 1 ? 4 : 6).get());
    EXPECT_EQ(channels[i]->CountOf("Stop"), 3);
    EXPECT_EQ(channels[i]->CountOf("Init"), 2);
  }
  a->set_flags(kMemberLeft);
  a->set_closed(1);
  EXPECT_EQ(list_->AddMember(u"a"), a);
  EXPECT_FALSE(a->closed());
  EXPECT_EQ(a->flags(), kMemberSelfAdded);
  EXPECT_EQ(channels[0]->CountOf("Init"), 3);
}

// A service whose record names its owner (the second id), with fake member channels.
std::shared_ptr<CConferenceService> OwnedService(const std::u16string& sid, const std::u16string& owner) {
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(sid, WRVS_MEDIA_AUDIO, owner);
  std::shared_ptr<CP2PService> s;
  EXPECT_EQ(velcona::Services(true)->Create(&s, &info, nullptr, owner.c_str()), 0);
  auto svc = std::static_pointer_cast<CConferenceService>(s);
  EXPECT_TRUE(svc->members()->Snapshot().empty());  // until the starting session names it
  svc->PrepareOwner(u"not-the-owner");
  EXPECT_TRUE(svc->members()->Snapshot().empty());
  svc->PrepareOwner(owner.c_str());
  return svc;
}

TEST_F(ServiceTest, WithoutALinkServerMembersGoStraightToUdp) {
  // No connected address: the link server does not listen. The owner, added at the start as
  // member 1, is offered no TCP link; its UDP candidates are gathered at once.
  WRVH_SetConnectedIP(nullptr);
  WRVH_Reset();
  auto svc = OwnedService(u"sid-o", u"boss");
  char ip[20];
  uint16_t port = 0;
  EXPECT_FALSE(svc->LinkAddress(ip, &port));
  auto boss = svc->members()->FindByUserId(u"boss");
  ASSERT_NE(boss, nullptr);
  EXPECT_EQ(boss->id(), 1);
  EXPECT_EQ(boss->flags(), kMemberSelfAdded);
  EXPECT_EQ(Fake(boss, kKindIceTcp)->StateOf(kKindIceTcp), kStateDisabled);
  auto udp = Fake(boss, kKindIceLocal);
  const auto calls = udp->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3], "PrepareUdp  :0 zerivud-traversal-0001-5f3c9a7e2b81d640e");
  EXPECT_EQ(calls[calls.size() - 2], "StartGather 4");
  EXPECT_EQ(calls[calls.size() - 1], "StartGather 5");
  EXPECT_TRUE(vtest::CallsOf(WRVH_SEND_TMINFO).empty());
  const auto news = InfoCalls();  // the owner is announced to the live members: itself
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].to, u"boss");
  EXPECT_EQ(news[0].content_type, kInfoNewMember);
}

TEST_F(ServiceTest, InvitedMemberThatAcceptsGathersUdpForItsPartOfTheLink) {
  WRVH_SetConnectedIP("10.0.0.5");
  const char16_t invitee[][100] = {u"inv"};
  ASSERT_EQ(service_->AddAndInvite(invitee, 1, u"asker"), 1);
  auto m = list_->FindByUserId(u"inv");
  WRVH_Reset();
  MediaSessionRequest request{};
  request.conference = 1;
  std::memcpy(request.peer_id, u"inv", 8);
  VCNS_MEDIA_OPERATE op{VCNS_OP_START_RESULT, 0, &request, nullptr};
  ASSERT_EQ(service_->OnMediaOperate(op), 0);
  EXPECT_EQ(m->flags(), kMemberAccepted);
  // An invited member's session never asks to activate a TCP link: none is offered.
  EXPECT_EQ(Fake(m, kKindIceTcp)->StateOf(kKindIceTcp), kStateDisabled);
  EXPECT_TRUE(vtest::CallsOf(WRVH_SEND_TMINFO).empty());
  auto udp = Fake(m, kKindIceLocal);
  EXPECT_EQ(udp->CountOf("PrepareUdp 10.0.0.5 :0 zerivud-traversal-0001-5f3c9a7e2b81d640e"), 1)
      << ::testing::PrintToString(udp->Calls());
  EXPECT_EQ(udp->CountOf("StartGather 4"), 1);
  EXPECT_EQ(udp->CountOf("StartGather 5"), 1);

  // Its UDP kinds failing now leaves nothing direct: the one relay request follows at once.
  m->add_flags(kMemberEstablished);
  udp->Disable(kKindIceLocal);
  udp->Disable(kKindIceTraversal);
  m->CheckAllFailed(service_.get(), u"sid-conf");
  EXPECT_EQ(vtest::CallsOf(WRVH_OPEN_RELAY).size(), 1u);
}

TEST_F(ServiceTest, SentTcpCandidateStartsTheUdpGather) {
  auto m = list_->AddMember(u"b");
  auto udp = Fake(m, kKindIceLocal);
  MediaTMInfoRequest sent3 = CandidateRequest(u"b", kKindIceTcp, "10.9.8.7", 34101, 1);
  for (int code : {0, 1}) {
    SCOPED_TRACE(code);
    VCNS_MEDIA_OPERATE op{VCNS_OP_TMINFO_SENT, code, &sent3, nullptr};
    EXPECT_EQ(service_->OnMediaOperate(op), 0);
    EXPECT_EQ(udp->CountOf("StartGather 4"), code + 1);
    EXPECT_EQ(udp->CountOf("StartGather 5"), code + 1);
  }
  EXPECT_EQ(Fake(m, kKindIceTcp)->StateOf(kKindIceTcp), kStateDisabled);  // the failed send
  // A UDP candidate's verdict gathers nothing more.
  MediaTMInfoRequest sent4 = CandidateRequest(u"b", kKindIceLocal, "10.9.8.7", 5000, 1);
  VCNS_MEDIA_OPERATE op{VCNS_OP_TMINFO_SENT, 0, &sent4, nullptr};
  EXPECT_EQ(service_->OnMediaOperate(op), 0);
  EXPECT_EQ(udp->CountOf("StartGather 4"), 2);

  // The gather's own results: 0 started, -1 without a UDP channel, 2 for a closed member.
  const P2PServerInfo server{};
  EXPECT_EQ(m->StartUdpGather(server), 0);
  m->SetChannel(kMemberUdpChannel, nullptr);
  EXPECT_EQ(m->StartUdpGather(server), -1);
  m->Leave();
  EXPECT_EQ(m->StartUdpGather(server), 2);
}

TEST_F(ServiceTest, LinksReachTheMemberWhoseSidTheyProve) {
  auto a = list_->AddMember(u"a");
  auto b = list_->AddMember(u"b");
  for (auto& [m, sid] : {std::pair{a, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                         std::pair{b, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}}) {
    P2PCandidate c{};
    std::snprintf(c.sid, sizeof c.sid, "%s", sid);
    c.kind = kKindIceTcp;
    Fake(m, kKindIceTcp)->SetLocalCandidate(c, kKindIceTcp);
  }
  EXPECT_EQ(list_->FindByLinkSid("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), b);
  EXPECT_EQ(list_->FindByLinkSid(""), nullptr);
  EXPECT_EQ(list_->FindByLinkSid(nullptr), nullptr);
  EXPECT_EQ(list_->FindByLinkSid("cccccccccccccccccccccccccccccccccccccccc"), nullptr);

  auto link_b = Fake(b, kKindIceTcp);
  EXPECT_EQ(service_->AttachLink("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 77, "10.0.0.9", 4321), 1);
  EXPECT_EQ(link_b->CountOf("TakeLink 77"), 1);
  EXPECT_STREQ(link_b->GetRemoteCandidate(kKindIceTcp).ip, "10.0.0.9");
  EXPECT_EQ(link_b->GetRemoteCandidate(kKindIceTcp).port, 4321);
  EXPECT_EQ(Fake(a, kKindIceTcp)->CountOf("TakeLink 77"), 0);
  // No address given: the remote candidate stays as it was.
  EXPECT_EQ(service_->AttachLink("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 78, "", 0), 1);
  EXPECT_STREQ(link_b->GetRemoteCandidate(kKindIceTcp).ip, "10.0.0.9");

  // A sid nobody carries, or a member whose link is disabled: the caller keeps the socket.
  EXPECT_EQ(service_->AttachLink("cccccccccccccccccccccccccccccccccccccccc", 79, "10.0.0.9", 1), 0);
  link_b->Disable(kKindIceTcp);
  EXPECT_EQ(service_->AttachLink("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 80, "10.0.0.9", 1), 0);
  EXPECT_EQ(link_b->CountOf("TakeLink 80"), 0);
  // Through the link server's callback the same happens; a stopped service takes nothing.
  EXPECT_EQ(CConferenceService::OnLinkAccepted("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 81, "10.0.0.1", 9,
                                               service_.get()),
            1);
  EXPECT_EQ(Fake(a, kKindIceTcp)->CountOf("TakeLink 81"), 1);
  service_->Stop();
  EXPECT_EQ(CConferenceService::OnLinkAccepted("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 82, "10.0.0.1", 9,
                                               service_.get()),
            0);
}

// The relay answer (128) to a member's relay request.
struct RelayAnswer {
  RelayAnswer(const std::u16string& member, const std::u16string& transports) {
    std::memcpy(request.session_id, u"sid-conf", 18);
    std::memcpy(request.transport, u"tcp", 8);
    std::memcpy(request.user_id, member.c_str(), (member.size() + 1) * 2);
    std::memcpy(result.address, u"192.0.2.50", 22);
    result.port = 3478;
    std::memcpy(result.transports, transports.c_str(), (transports.size() + 1) * 2);
    std::memcpy(result.relay_sid, u"relay-sid-1", 24);
  }
  WRVS_MEDIA_RELAYREQUEST request{};
  WRVS_MEDIA_RELAYRESULT result{};
};

// A member's channel stops once every kind it carries is disabled: the TCP link when its gather
// fails (on the link's own worker: the stop follows on the release thread), the UDP channel only
// when the relay leaves its kind 7 off too, the relay TCP channel when the relay is refused.
TEST_F(ServiceTest, AMembersChannelWhoseKindsAreAllDisabledStops) {
  Joined watcher = Join(u"watcher", kKindIceTcp);
  auto m = list_->AddMember(u"m");
  auto link = Fake(m, kKindIceTcp), udp = Fake(m, kKindIceLocal), relay = Fake(m, kKindIceRelayTcp);
  auto stops = [&] {
    velcona::WaitForReleases();
    return std::vector<int>{link->CountOf("Stop"), udp->CountOf("Stop"), relay->CountOf("Stop")};
  };
  ASSERT_EQ(stops(), std::vector<int>({0, 0, 0}));
  P2PCandidateSlot slot{};
  slot.cand.kind = kKindIceTcp;
  link->RaiseForTesting(-1, kEventGather, &slot);
  EXPECT_EQ(link->StateOf(kKindIceTcp), kStateDisabled);
  EXPECT_EQ(stops(), std::vector<int>({1, 0, 0}));
  slot.cand.kind = kKindIceLocal;
  udp->RaiseForTesting(-1, kEventTest, &slot);
  slot.cand.kind = kKindIceTraversal;
  udp->RaiseForTesting(-1, kEventGather, &slot);
  EXPECT_EQ(stops(), std::vector<int>({1, 0, 0}));  // kind 7 may still carry the relay
  ASSERT_EQ(vtest::CallsOf(WRVH_OPEN_RELAY).size(), 1u);
  RelayAnswer answer(u"m", u"tcp");
  VCNS_MEDIA_OPERATE op{VCNS_OP_RELAY_OPENED, 5, &answer.request, &answer.result};
  EXPECT_EQ(service_->OnMediaOperate(op), 0);
  EXPECT_EQ(stops(), std::vector<int>({1, 1, 1}));
  EXPECT_TRUE(m->IsGone());  // and its leaving stops nothing twice
  EXPECT_TRUE(watcher.member->IsConnected());
  EXPECT_EQ(watcher.channel->CountOf("Stop"), 0);
}

TEST_F(ServiceTest, RelayResultsForAMember) {
  struct Case {
    const char* name;
    int code;
    std::u16string transports;
    bool with_result;
    bool relay_set;  // the relay TCP channel got the address
    bool udp_set;    // the UDP channel got it
    bool gathering;  // kind 6 gathers; else the member failed for good and left
  } cases[] = {
      {"tcp", 0, u"tcp", true, true, false, true},
      {"all", 0, u"ALL", true, true, true, true},
      {"udp only fails kind 7 at once", 0, u"udp", true, false, true, false},
      {"http only", 0, u"http", true, false, false, false},
      {"refused", 5, u"tcp", true, false, false, false},
      {"no result", 0, u"tcp", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Joined watcher = Join(u"watcher", kKindIceLocal);
    auto m = list_->AddMember(u"m");
    auto link = Fake(m, kKindIceTcp), udp = Fake(m, kKindIceLocal), relay = Fake(m, kKindIceRelayTcp);
    // Every direct kind failed and the relay was asked for.
    link->Disable(kKindIceTcp);
    udp->Disable(kKindIceLocal);
    udp->Disable(kKindIceTraversal);
    m->CheckAllFailed(service_.get(), u"sid-conf");
    ASSERT_EQ(vtest::CallsOf(WRVH_OPEN_RELAY).size(), 1u);
    WRVH_Reset();
    RelayAnswer answer(u"m", c.transports);
    VCNS_MEDIA_OPERATE op{VCNS_OP_RELAY_OPENED, c.code, &answer.request,
                          c.with_result ? &answer.result : nullptr};
    EXPECT_EQ(service_->OnMediaOperate(op), 0);
    const int bits = c.transports == u"tcp"    ? 2
                     : c.transports == u"udp"  ? 1
                     : c.transports == u"http" ? 4
                                               : 7;
    const std::string set = "192.0.2.50:3478 relay-sid-1 " + std::to_string(bits);
    EXPECT_EQ(relay->CountOf("SetRelayAddress 6 " + set), c.relay_set ? 1 : 0);
    EXPECT_EQ(udp->CountOf("SetRelayAddress 7 " + set), c.udp_set ? 1 : 0);
    EXPECT_EQ(udp->StateOf(kKindIceRelayUdp), kStateDisabled);
    EXPECT_EQ(udp->CountOf("StartGather 7"), 0);
    EXPECT_EQ(relay->CountOf("StartGather 6"), c.relay_set ? 1 : 0);
    EXPECT_EQ(m->IsLive(), c.gathering);
    const auto news = InfoCalls();
    if (c.gathering) {
      EXPECT_TRUE(news.empty());
    } else {
      EXPECT_TRUE(m->flags() & kMemberRelayFailed);
      ASSERT_EQ(news.size(), 1u);  // the watcher hears that m left
      EXPECT_EQ(news[0].to, u"watcher");
      EXPECT_EQ(news[0].entries, (std::vector<std::pair<std::u16string, int>>{{u"m", kActionLeft}}));
    }
    EXPECT_TRUE(vtest::CallsOf(WRVH_OPEN_RELAY).empty());  // never a second request
    TearDown();
  }
  SetUp();
  // A relay answer about someone who is not a member, or without its request: not for us.
  RelayAnswer stranger(u"nobody", u"tcp");
  VCNS_MEDIA_OPERATE op{VCNS_OP_RELAY_OPENED, 0, &stranger.request, &stranger.result};
  EXPECT_EQ(service_->OnMediaOperate(op), kNotHandled);
  op.request = nullptr;
  EXPECT_EQ(service_->OnMediaOperate(op), kNotHandled);
  // An empty relay address is not applied.
  auto m = list_->AddMember(u"m2");
  P2PRelayInfo empty{};
  EXPECT_EQ(m->ApplyRelayResult(empty, service_.get(), u"sid-conf"), 1);
  m->Leave();
  EXPECT_EQ(m->ApplyRelayResult(empty, service_.get(), u"sid-conf"), 2);
}

// ---- The last reference dropped on a channel's worker

// A fake channel with a worker thread of its own that raises one event; its Stop joins that
// worker, as the real channels' stops do. Disable blocks the worker until the test opens the
// gate, so the test can drop its references while the event is being handled.
class WorkerChannel : public FakeChannel {
 public:
  using FakeChannel::FakeChannel;
  ~WorkerChannel() override {
    if (worker_.joinable()) worker_.join();
  }
  void RaiseOnWorker(int code, int event, void* data) {
    worker_ = std::thread([=, this] {
      worker_id_ = std::this_thread::get_id();
      RaiseForTesting(code, event, data);
      std::lock_guard<std::mutex> lk(mu_);
      raised_ = true;
      cv_.notify_all();
    });
  }
  void Disable(int kind) override {
    if (std::this_thread::get_id() == worker_id_) {
      std::unique_lock<std::mutex> lk(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    }
    FakeChannel::Disable(kind);
  }
  void Stop() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_threads_.push_back(std::this_thread::get_id());
    }
    FakeChannel::Stop();
    // Joining the worker from the worker itself would throw: the stop must come from elsewhere.
    if (worker_.joinable()) worker_.join();
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The event has been handled (the worker may still be ending).
  void WaitRaised() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return raised_; });
  }
  std::vector<std::thread::id> stop_threads() {
    std::lock_guard<std::mutex> lk(mu_);
    return stop_threads_;
  }
  std::atomic<std::thread::id> worker_id_{};

 private:
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  bool raised_ = false;
  std::vector<std::thread::id> stop_threads_;
};

// A forwarding service that tells where it was destroyed.
class ProbeService : public CMultimediaService {
 public:
  explicit ProbeService(std::atomic<std::thread::id>* where) : where_(where) {}
  ~ProbeService() override { where_->store(std::this_thread::get_id()); }

 private:
  std::atomic<std::thread::id>* where_;
};

TEST_F(ServiceTest, ServiceReleasedLastOnAChannelWorkerStopsElsewhere) {
  std::atomic<std::thread::id> destroyed_on{};
  auto svc = velcona::MakeWorkerShared<ProbeService>(&destroyed_on);
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-probe", WRVS_MEDIA_AUDIO);
  ASSERT_EQ(svc->Start(&info, nullptr, u"probe"), 1);
  auto m = svc->members()->AddMember(u"a");
  auto worker = std::make_shared<WorkerChannel>(std::vector<int>{kKindIceLocal, kKindIceTraversal});
  m->AttachChannel(kMemberUdpChannel, worker);

  // Silence on the member's channel: the member leaves, which disables its kinds. While that
  // waits, everyone else lets go of the service and the member (the service is not stopped).
  worker->RaiseOnWorker(0, kEventSilence, nullptr);
  worker->WaitEntered();
  m.reset();
  svc.reset();
  EXPECT_EQ(destroyed_on.load(), std::thread::id{});  // the event holds it
  worker->Open();
  worker->WaitRaised();
  // The event ended and drops the last reference: the service is stopped and destroyed on the
  // release thread, which stops (and joins) the member's channel.
  velcona::WaitForReleases();
  EXPECT_NE(destroyed_on.load(), std::thread::id{});
  EXPECT_NE(destroyed_on.load(), worker->worker_id_.load());
  EXPECT_NE(destroyed_on.load(), std::this_thread::get_id());
  const auto stops = worker->stop_threads();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], destroyed_on.load());

  // On any other thread the last release destroys at once.
  auto plain = velcona::MakeWorkerShared<ProbeService>(&destroyed_on);
  plain.reset();
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
}

// Operations whose link hand-over waits at a gate, so that a test can let go of the service
// while a link task is attaching a socket.
class GatedOps : public vtest::FakeOps {
 public:
  int TakeLink(CP2PChannel& link, int fd) override {
    {
      std::unique_lock<std::mutex> lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [] { return open; });
    }
    return FakeOps::TakeLink(link, fd);
  }
  static P2PChannels Make() {
    return P2PChannels{std::make_shared<FakeChannel>(std::vector<int>{kKindIceTcp}),
                       std::make_shared<FakeChannel>(std::vector<int>{kKindIceLocal, kKindIceTraversal}),
                       std::make_shared<FakeChannel>(std::vector<int>{kKindIceRelayTcp}),
                       std::make_shared<GatedOps>()};
  }
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool entered = false;
  static inline bool open = false;
};

TEST_F(ServiceTest, ServiceReleasedLastByALinkTaskIsDestroyedElsewhere) {
  SetMemberChannelFactoryForTesting(&GatedOps::Make);
  {
    std::lock_guard<std::mutex> lk(GatedOps::mu);
    GatedOps::entered = GatedOps::open = false;
  }
  std::atomic<std::thread::id> destroyed_on{};
  auto svc = velcona::MakeWorkerShared<ProbeService>(&destroyed_on);
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-probe2", WRVS_MEDIA_AUDIO);
  ASSERT_EQ(svc->Start(&info, nullptr, u"probe"), 1);
  auto m = svc->members()->AddMember(u"a");
  P2PCandidate local{};
  std::snprintf(local.sid, sizeof local.sid, "%s", "dddddddddddddddddddddddddddddddddddddddd");
  m->ChannelForKind(kKindIceTcp)->SetLocalCandidate(local, kKindIceTcp);

  // A link task of the service's pool hands over a socket; meanwhile everyone else lets go.
  std::atomic<int> taken{-1};
  std::atomic<std::thread::id> task_id{};
  void* user = svc.get();
  std::thread task([&] {
    task_id = std::this_thread::get_id();
    taken = CConferenceService::OnLinkAccepted(local.sid, 91, "10.0.0.1", 7, user);
  });
  {
    std::unique_lock<std::mutex> lk(GatedOps::mu);
    GatedOps::cv.wait(lk, [] { return GatedOps::entered; });
  }
  m.reset();
  svc.reset();
  EXPECT_EQ(destroyed_on.load(), std::thread::id{});
  {
    std::lock_guard<std::mutex> lk(GatedOps::mu);
    GatedOps::open = true;
    GatedOps::cv.notify_all();
  }
  task.join();
  EXPECT_EQ(taken.load(), 1);
  velcona::WaitForReleases();
  EXPECT_NE(destroyed_on.load(), std::thread::id{});
  EXPECT_NE(destroyed_on.load(), task_id.load());
}

}  // namespace
