// The reliable data relay with fake member channels that capture every send and a replaced
// clock: acknowledgements and repeats of UDP senders, the repeat schedule and head-of-line
// order of the UDP members' queues, every acknowledgement type, the floor in every state, and
// package lifetimes. Expected messages are written out byte by byte below, not made by the
// project's own builders.
#include "velcona/wbd_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/testsupport/fake_clock.h"
#include "tools/testsupport/log_capture.h"
#include "velcona/member_manage.h"
#include "velcona/module.h"
#include "velcona/tests/fake_channel.h"
#include "velcona/tests/session_support.h"

using namespace velcona;

namespace {

using vtest::FakeChannel;
using vtest::MakeInfo;

// Bytes from hexadecimal text; spaces only group the fields for the reader.
std::string Bytes(const std::string& hex) {
  std::string clean, out;
  for (char c : hex)
    if (c != ' ') clean.push_back(c);
  for (size_t i = 0; i + 1 < clean.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}
std::string Hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}
// Hexadecimal text as the comparison sees it: lower case, no spaces.
std::string Norm(const std::string& hex) { return Hex(Bytes(hex)); }

struct Member {
  std::shared_ptr<CCFMember> member;
  std::shared_ptr<FakeChannel> channel;
  int kind = 0;
};

// One hosted data relay conference whose members are connected on fake channels.
class Conference {
 public:
  explicit Conference(const std::u16string& sid, bool manual_repeat = true) {
    __WRVS_MEDIA_SESSIONINFO info = MakeInfo(sid, WRVS_MEDIA_DATA, u"owner");
    std::shared_ptr<CP2PService> s;
    EXPECT_EQ(velcona::Services(true)->Create(&s, &info, nullptr, u"svc"), 0);
    service = std::dynamic_pointer_cast<CWBDService>(s);
    if (!service) return;
    service->SetManualRepeatForTesting(manual_repeat);
    list = service->members();
  }
  ~Conference() {
    if (service) velcona::Services(true)->Remove(session_id().c_str());
  }
  std::u16string session_id() { return service->session_id(); }

  // A member connected on `kind`; members get ids 1, 2, ... in order of joining.
  Member& Join(const std::u16string& user, int kind) {
    Member m;
    m.member = list->AddMember(user.c_str());
    m.channel = std::make_shared<FakeChannel>(std::vector<int>{kind});
    m.channel->SetState(kind, kStateActive);
    m.member->AttachChannel(MemberChannelSlot(kind), m.channel);
    m.member->set_active_kind(kind);
    m.member->add_flags(kMemberChannelActive);
    m.kind = kind;
    members.push_back(m);
    return members.back();
  }
  Member& operator[](int id) { return members.at(static_cast<size_t>(id - 1)); }

  // The frame as the member's channel hands it over.
  void Deliver(int id, const std::string& hex) {
    const std::string b = Bytes(hex);
    P2PDataFrame f{(*this)[id].kind, b.size() > 1 ? (static_cast<uint8_t>(b[1]) & 0x7F) : 0,
                   static_cast<int>(b.size()), reinterpret_cast<const uint8_t*>(b.data())};
    service->OnPacket((*this)[id].member.get(), &f);
  }
  // What member `id` was sent since the last look, as hexadecimal text.
  std::vector<std::string> Take(int id) {
    Member& m = (*this)[id];
    std::vector<std::string> all = m.channel->Sent();
    std::vector<std::string> out;
    for (size_t i = seen_[id]; i < all.size(); ++i) out.push_back(Hex(all[i]));
    seen_[id] = all.size();
    return out;
  }
  void TakeAll() {
    for (int id = 1; id <= static_cast<int>(members.size()); ++id) (void)Take(id);
  }

  std::shared_ptr<CWBDService> service;
  std::shared_ptr<CCFMemberManage> list;
  std::vector<Member> members;

 private:
  std::map<int, size_t> seen_;
};

std::vector<std::string> Norms(std::initializer_list<const char*> hexes) {
  std::vector<std::string> out;
  for (const char* h : hexes) out.push_back(Norm(h));
  return out;
}

class WbdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WRVH_Reset();
    WRVH_SetHandler(nullptr, nullptr);
    live_packages_ = CPackage::LiveCountForTesting();
  }
  void TearDown() override {
    velcona::ReleaseRegistries();
    WRVH_WaitIdle();
    // Every package went with the lists that held it.
    EXPECT_EQ(CPackage::LiveCountForTesting(), live_packages_);
  }
  zvtest::FakeClock clock_;
  int live_packages_ = 0;
};

TEST_F(WbdTest, RegistryCreatesTheRelayForMediaType32) {
  Conference c(u"sid-create");
  ASSERT_NE(c.service, nullptr);
  EXPECT_TRUE(c.service->IsStarted());
  EXPECT_EQ(velcona::Services(true)->Find(u"sid-create"), c.service);
  EXPECT_EQ(c.service->next_sequence(), 1u);
  EXPECT_EQ(c.service->floor_holder(), 0);
}

// The example of a UDP member whose data message arrives twice: two acknowledgements with its
// sequence, one relay to each other member in that member's framing, its own id as sender.
TEST_F(WbdTest, UdpDuplicateIsAcknowledgedTwiceAndRelayedOnce) {
  Conference c(u"sid-dup");
  c.Join(u"a", kKindIceLocal);      // 1
  c.Join(u"b", kKindIceTraversal);  // 2: the sender
  c.Join(u"c", kKindIceTcp);        // 3
  c.Join(u"d", kKindIceRelayUdp);   // 4
  // Data, sequence 5, to everyone, from 0 (filled in by the service), payload "hi!".
  const char* udp_data = "8002 000b 0000 0000 00000005 686921";
  c.Deliver(2, udp_data);
  c.Deliver(2, udp_data);
  const auto ack = Norm("8015 0008 0000 0002 00000005");
  EXPECT_EQ(c.Take(2), std::vector<std::string>({ack, ack}));
  // The TCP member at once, with the sender's id.
  EXPECT_EQ(c.Take(3), Norms({"8002 0000 00000007 0002 0000 686921"}));
  EXPECT_TRUE(c.Take(1).empty());  // queued, not yet sent
  c.service->RepeatOnce();
  const auto relayed = Norms({"8002 000b 0002 0000 00000001 686921"});
  EXPECT_EQ(c.Take(1), relayed);
  EXPECT_EQ(c.Take(4), relayed);
  EXPECT_TRUE(c.Take(2).empty());  // not back to the sender
  EXPECT_TRUE(c.Take(3).empty());
  EXPECT_EQ(c.service->next_sequence(), 2u);
  EXPECT_EQ(c[1].member->packages.Size(), 1u);
  EXPECT_EQ(c[2].member->packages.Size(), 0u);

  // A lower sequence is a repeat too; a higher one is new.
  c.Deliver(2, "8002 000b 0000 0000 00000004 686921");
  EXPECT_EQ(c.Take(2), Norms({"8015 0008 0000 0002 00000004"}));
  EXPECT_TRUE(c.Take(3).empty());
  c.Deliver(2, "8002 000b 0000 0003 00000006 6f6b21");  // to member 3 only
  EXPECT_EQ(c.Take(2), Norms({"8015 0008 0003 0002 00000006"}));
  EXPECT_EQ(c.Take(3), Norms({"8002 0000 00000007 0002 0003 6f6b21"}));
  EXPECT_EQ(c[1].member->packages.SequencesForTesting(), std::deque<uint32_t>({1}));
}

// A frame raised by a member's channel reaches the relay through the member.
TEST_F(WbdTest, ChannelEventsReachTheRelay) {
  Conference c(u"sid-event");
  c.Join(u"a", kKindIceLocal);  // 1
  c.Join(u"b", kKindIceTcp);    // 2
  const std::string b = Bytes("8002 0009 0000 0000 00000001 7a");
  P2PDataFrame f{kKindIceLocal, kMsgData, static_cast<int>(b.size()),
                 reinterpret_cast<const uint8_t*>(b.data())};
  c[1].channel->RaiseForTesting(0, kEventData, &f);
  EXPECT_EQ(c.Take(1), Norms({"8015 0008 0000 0001 00000001"}));
  EXPECT_EQ(c.Take(2), Norms({"8002 0000 00000005 0001 0000 7a"}));
}

// A TCP sender is never acknowledged nor tested for repeats, and its relayed message names it
// in both framings even when it left "from" at 0.
TEST_F(WbdTest, TcpSenderIsRelayedWithItsIdInBothFramings) {
  Conference c(u"sid-tcp");
  c.Join(u"a", kKindIceTcp);       // 1: the sender
  c.Join(u"b", kKindIceRelayTcp);  // 2
  c.Join(u"c", kKindIceLocal);     // 3
  const char* tcp_data = "8002 0000 00000006 0000 0000 aabb";
  c.Deliver(1, tcp_data);
  c.Deliver(1, tcp_data);
  EXPECT_TRUE(c.Take(1).empty());
  const auto tcp = Norm("8002 0000 00000006 0001 0000 aabb");
  EXPECT_EQ(c.Take(2), std::vector<std::string>({tcp, tcp}));
  c.service->RepeatOnce();
  EXPECT_EQ(c.Take(3), Norms({"8002 000a 0001 0000 00000001 aabb"}));
  c.Deliver(3, "8015 0008 0000 0003 00000001");
  c.service->RepeatOnce();
  EXPECT_EQ(c.Take(3), Norms({"8002 000a 0001 0000 00000002 aabb"}));

  // Its relayed connection test: the extras stay, the TCP form passes as it came (with the
  // sender), the UDP form carries the relay sequence.
  c.Deliver(1, "801f 0000 0000000c 0000 0003 00000063 1234 5678");
  c.Deliver(3, "8015 0008 0000 0003 00000002");
  c.service->RepeatOnce();
  EXPECT_EQ(c.Take(3), Norms({"801f 000c 0001 0003 00000003 1234 5678"}));
  EXPECT_TRUE(c.Take(2).empty());  // addressed to member 3 only
}

TEST_F(WbdTest, UdpSendersTestIsRelayedWithTheRelaySequence) {
  Conference c(u"sid-test");
  c.Join(u"a", kKindIceLocal);  // 1: the sender
  c.Join(u"b", kKindIceTcp);    // 2
  c.Join(u"c", kKindIceLocal);  // 3
  c.Deliver(1, "801f 000c 0000 0000 00000009 0001 0002");
  EXPECT_EQ(c.Take(1), Norms({"8015 0008 0000 0001 00000009"}));
  EXPECT_EQ(c.Take(2), Norms({"801f 0000 0000000c 0001 0000 00000001 0001 0002"}));
  c.service->RepeatOnce();
  EXPECT_EQ(c.Take(3), Norms({"801f 000c 0001 0000 00000001 0001 0002"}));
}

// Messages that are not relayed and get no answer.
TEST_F(WbdTest, DropsWhatCannotBeRead) {
  Conference c(u"sid-drop");
  c.Join(u"a", kKindIceLocal);  // 1
  c.Join(u"b", kKindIceTcp);    // 2
  c.Join(u"c", kKindIceLocal);  // 3
  const char* cases[] = {
      "8002 000b 0003 0000 00000005 686921",  // names member 3 as its sender
      "8002 000b 0000 0000 00000005 6869",    // one byte short of its length field
      "8002 0008 0000 0000 00000005",         // no payload
      "801e 0008 0000 0000 00000005",         // floor message without its subtype
      "8002 00",                              // shorter than any head
      "0002 000b 0000 0000 00000005 686921",  // top bit clear
      "8000 0000 0000 0000",                  // keepalive
      "8014 0008 0000 0000 00000005",         // unknown type
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    c.Deliver(1, hex);
    c.service->RepeatOnce();
    for (int id = 1; id <= 3; ++id) EXPECT_TRUE(c.Take(id).empty()) << id;
  }
  // A frame whose type disagrees with what the channel saw is not taken either.
  const std::string b = Bytes("8002 000b 0000 0000 00000005 686921");
  P2PDataFrame f{kKindIceLocal, kMsgTest, static_cast<int>(b.size()),
                 reinterpret_cast<const uint8_t*>(b.data())};
  c.service->OnPacket(c[1].member.get(), &f);
  P2PDataFrame empty{kKindIceLocal, kMsgData, 0, reinterpret_cast<const uint8_t*>(b.data())};
  c.service->OnPacket(c[1].member.get(), &empty);
  c.service->OnPacket(nullptr, &f);
  c.service->OnPacket(c[1].member.get(), nullptr);
  c.service->RepeatOnce();
  for (int id = 1; id <= 3; ++id) EXPECT_TRUE(c.Take(id).empty()) << id;
  EXPECT_EQ(c.service->next_sequence(), 1u);
  // The repeat test saw none of them: sequence 5 is still new.
  c.Deliver(1, "8002 000b 0000 0000 00000005 686921");
  EXPECT_EQ(c.Take(2).size(), 1u);
}

// One message to a UDP member that never acknowledges: sent at once, then each time more than
// (sends x 500) ms passed since the last send, 11 times in all, then dropped.
TEST_F(WbdTest, RepeatScheduleThenDrop) {
  Conference c(u"sid-schedule");
  c.Join(u"a", kKindIceTcp);    // 1: the sender
  c.Join(u"b", kKindIceLocal);  // 2: never answers
  c.Join(u"c", kKindIceLocal);  // 3: not addressed
  c.Deliver(1, "8002 0000 00000005 0000 0002 41");
  ASSERT_EQ(c[2].member->packages.Size(), 1u);
  EXPECT_EQ(c[3].member->packages.Size(), 0u);
  std::vector<uint32_t> send_times;
  const std::string expected = Norm("8002 0009 0001 0002 00000001 41");
  for (uint32_t t = 0; t <= 40000; ++t) {
    c.service->RepeatOnce();
    for (const auto& sent : c.Take(2)) {
      EXPECT_EQ(sent, expected);
      send_times.push_back(t);
    }
    clock_.Advance(1);
  }
  // With 1 ms steps the k-th repeat follows the previous send after k x 500 + 1 ms.
  std::vector<uint32_t> want{0};
  for (uint32_t k = 1; k <= 10; ++k) want.push_back(want.back() + k * 500 + 1);
  EXPECT_EQ(send_times, want);
  EXPECT_EQ(want.back(), 27510u);
  EXPECT_EQ(c[2].member->packages.Size(), 0u);  // dropped after the 11th send
  EXPECT_TRUE(c.Take(3).empty());
  EXPECT_TRUE(c.Take(1).empty());
}

// A UDP member that keeps its channel but never acknowledges: its queue stops at its bound (1024
// messages, or 4 MiB of them), then it leaves as a failed member does, once and with one log
// record; a member that answers and a TCP member get every message, once and in order.
TEST_F(WbdTest, SilentMembersQueueStopsAtItsBoundAndTheMemberLeaves) {
  struct Case {
    size_t payload;
    size_t kept;  // messages the silent member's queue holds at its bound
  };
  // 2000 bytes: the count bounds first. 4500 bytes: 4512 in the UDP framing, and
  // 4 MiB / 4512 leaves room for 929.
  for (const Case& t : {Case{2000, 1024}, Case{4500, 929}}) {
    SCOPED_TRACE(t.payload);
    zvtest::LogCapture log;
    Conference c(u"sid-bound");
    c.Join(u"a", kKindIceTcp);       // 1: the sender
    c.Join(u"b", kKindIceLocal);     // 2: answers every message
    c.Join(u"c", kKindIceTraversal); // 3: silent
    c.Join(u"d", kKindIceTcp);       // 4: TCP receiver
    WRVH_Reset();
    const std::string payload_hex = Hex(std::string(t.payload, '\x5a'));
    char length[9];
    std::snprintf(length, sizeof length, "%08zx", t.payload + 4);
    const std::string message = Bytes(std::string("8002 0000 ") + length + " 0000 0000 " + payload_hex);
    const P2PDataFrame frame{kKindIceTcp, kMsgData, static_cast<int>(message.size()),
                             reinterpret_cast<const uint8_t*>(message.data())};
    const size_t total = t.kept + 20;
    std::vector<uint32_t> got2;
    size_t got4 = 0;
    size_t left_after = 0;
    for (size_t i = 1; i <= total; ++i) {
      c.service->OnPacket(c[1].member.get(), &frame);
      if (!c[3].member->IsGone()) {
        EXPECT_EQ(c[3].member->packages.Size(), std::min(i, t.kept)) << i;
      }
      c.service->RepeatOnce();
      if (c[3].member->IsGone() && left_after == 0) left_after = i;
      for (const std::string& sent : c[2].channel->TakeSent()) {
        ASSERT_EQ(sent.size(), 12 + t.payload);
        const uint32_t seq = static_cast<uint32_t>(std::stoul(Hex(sent.substr(8, 4)), nullptr, 16));
        got2.push_back(seq);
        char ack[64];
        std::snprintf(ack, sizeof ack, "8015 0008 0000 0002 %08x", seq);
        c.Deliver(2, ack);
      }
      got4 += c[4].channel->TakeSent().size();
    }
    // The silent member got the first message once, then nothing; it left on the first pass
    // after its queue refused one.
    EXPECT_EQ(c[3].channel->TakeSent().size(), 1u);
    EXPECT_EQ(left_after, t.kept + 1);
    EXPECT_EQ(c[3].member->flags(), kMemberLeft);
    EXPECT_EQ(c[3].member->packages.Size(), 0u);
    EXPECT_EQ(log.Count("data relay queue of member 3 is full (" + std::to_string(t.kept) +
                        " messages), the member leaves"),
              1);
    // The others heard that it left (action 3), and nothing else changed for them.
    int left_notices = 0;
    for (int32_t i = 0; i < WRVH_CallCount(); ++i) {
      WRVH_CALL call{};
      if (WRVH_GetCall(i, &call) == 0 && call.entry == WRVH_SEND_MEMBER_INFO) ++left_notices;
    }
    EXPECT_EQ(left_notices, 3);
    std::vector<uint32_t> want(total);
    for (size_t i = 0; i < total; ++i) want[i] = static_cast<uint32_t>(i + 1);
    EXPECT_EQ(got2, want);
    EXPECT_EQ(got4, total);
    EXPECT_EQ(c[2].member->packages.Size(), 0u);
    EXPECT_TRUE(c[1].member->IsConnected());
    EXPECT_TRUE(c[2].member->IsConnected());
    EXPECT_TRUE(c[4].member->IsConnected());
  }
}

// The head blocks the messages behind it until it is acknowledged or dropped; a member that
// answers is not held up by one that does not.
TEST_F(WbdTest, HeadOfLineOrderPerMember) {
  Conference c(u"sid-hol");
  c.Join(u"a", kKindIceTcp);    // 1: the sender
  c.Join(u"b", kKindIceLocal);  // 2: silent
  c.Join(u"c", kKindIceLocal);  // 3: answers
  for (const char* payload : {"01", "02", "03"})
    c.Deliver(1, std::string("8002 0000 00000005 0000 0000 ") + payload);
  EXPECT_EQ(c[2].member->packages.SequencesForTesting(), std::deque<uint32_t>({1, 2, 3}));

  const auto first = Norm("8002 0009 0001 0000 00000001 01");
  const auto second = Norm("8002 0009 0001 0000 00000002 02");
  const auto third = Norm("8002 0009 0001 0000 00000003 03");
  c.service->RepeatOnce();
  EXPECT_EQ(c.Take(2), std::vector<std::string>({first}));
  EXPECT_EQ(c.Take(3), std::vector<std::string>({first}));
  c.service->RepeatOnce();
  EXPECT_TRUE(c.Take(2).empty());  // the head waits for its turn, nothing behind it goes
  EXPECT_TRUE(c.Take(3).empty());

  c.Deliver(3, "8015 0008 0000 0003 00000001");
  c.service->RepeatOnce();
  EXPECT_EQ(c.Take(3), std::vector<std::string>({second}));
  EXPECT_TRUE(c.Take(2).empty());
  // Acknowledging a package behind the head takes it out of the line.
  c.Deliver(3, "8015 0008 0000 0003 00000003");
  c.Deliver(3, "8015 0008 0000 0003 00000002");
  c.service->RepeatOnce();
  EXPECT_TRUE(c.Take(3).empty());
  EXPECT_EQ(c[3].member->packages.Size(), 0u);

  // Member 2 gets its first message eleven times before the second one moves.
  std::vector<std::string> got;
  for (int step = 0; step < 60000 && got.size() < 13; ++step) {
    clock_.Advance(1);
    c.service->RepeatOnce();
    for (auto& s : c.Take(2)) got.push_back(s);
  }
  ASSERT_EQ(got.size(), 13u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], first) << i;    // 11 sends with the one above
  for (size_t i = 10; i < 13; ++i) EXPECT_EQ(got[i], second) << i;  // then the second repeats
  c.Deliver(2, "8015 0008 0000 0002 00000002");
  c.service->RepeatOnce();
  EXPECT_EQ(c.Take(2), std::vector<std::string>({third}));
}

// Each acknowledgement type takes its package out; a wrong sequence, a TCP framing or a TCP
// member's acknowledgement leave the queue as it is.
TEST_F(WbdTest, EveryAcknowledgementTypeRemovesItsPackage) {
  struct Case {
    const char* name;
    int sender_kind;
    const char* ack;
    bool removes;
  } cases[] = {
      {"21", kKindIceLocal, "8015 0008 0000 0002 00000001", true},
      {"21 with status", kKindIceLocal, "8015 000c 0000 0002 00000001 00000001", true},
      {"43", kKindIceTraversal, "802b 000c 0000 0002 00000001 00000000", true},
      {"51", kKindIceRelayUdp, "8033 0008 0000 0002 00000001", true},
      {"other sequence", kKindIceLocal, "8015 0008 0000 0002 00000002", false},
      {"sequence 0", kKindIceLocal, "8015 0008 0000 0002 00000000", false},
      {"short", kKindIceLocal, "8015 0008 0000 0002 000000", false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conference c(u"sid-ack-" + std::u16string(1, char16_t(u'a' + n++)));
    c.Join(u"a", kKindIceTcp);    // 1
    c.Join(u"b", k.sender_kind);  // 2
    c.Deliver(1, "8002 0000 00000005 0000 0002 41");
    c.service->RepeatOnce();
    ASSERT_EQ(c.Take(2).size(), 1u);
    c.Deliver(2, k.ack);
    EXPECT_EQ(c[2].member->packages.Size(), k.removes ? 0u : 1u);
    clock_.Advance(501);
    c.service->RepeatOnce();
    EXPECT_EQ(c.Take(2).size(), k.removes ? 0u : 1u);
    EXPECT_TRUE(c.Take(1).empty());  // acknowledgements are not relayed
  }
}

// The floor: (holder, pending, sender, subtype, repeat) -> every message each member gets, in
// its own framing, and the floor afterwards. Members: 1 UDP, 2 TCP, 3 UDP, 4 TCP (relay), all
// connected; the request or release carries sequence 7 and "to" 0.
TEST_F(WbdTest, FloorTable) {
  struct Out {
    int member;
    const char* hex;
  };
  struct Row {
    const char* name;
    uint16_t holder, pending;
    int sender;
    uint32_t subtype;
    bool repeat;
    std::vector<Out> outs;
    uint16_t holder_after, pending_after;
  };
  // Grants, releases and requests: UDP framing 801e 000c from to value subtype, TCP framing
  // 801e 0000 0000000c from to value subtype; acknowledgements 8015 as 0008/000c (UDP) or
  // 0000 00000008/0000000c (TCP).
  const std::vector<Row> rows = {
      {"free, UDP requests",
       0,
       0,
       1,
       3,
       false,
       {{1, "8015 0008 0000 0001 00000007"},
        {1, "801e 000c 0001 0000 00000001 00000001"},
        {2, "801e 0000 0000000c 0001 0000 00000001 00000001"},
        {3, "801e 000c 0001 0000 00000001 00000001"},
        {4, "801e 0000 0000000c 0001 0000 00000001 00000001"}},
       1,
       0},
      {"free, TCP requests",
       0,
       0,
       2,
       3,
       false,
       {{1, "801e 000c 0002 0000 00000001 00000001"},
        {2, "801e 0000 0000000c 0002 0000 00000001 00000001"},
        {3, "801e 000c 0002 0000 00000001 00000001"},
        {4, "801e 0000 0000000c 0002 0000 00000001 00000001"}},
       2,
       0},
      {"holder gone counts as free",
       9,
       4,
       3,
       3,
       false,
       {{3, "8015 0008 0000 0003 00000007"},
        {1, "801e 000c 0003 0000 00000001 00000001"},
        {2, "801e 0000 0000000c 0003 0000 00000001 00000001"},
        {3, "801e 000c 0003 0000 00000001 00000001"},
        {4, "801e 0000 0000000c 0003 0000 00000001 00000001"}},
       3,
       0},
      {"free, UDP repeat: acknowledged only", 0, 0, 1, 3, true, {{1, "8015 0008 0000 0001 00000007"}}, 0, 0},
      {"busy, UDP requests: pending, passed to the TCP holder",
       2,
       0,
       1,
       3,
       false,
       {{1, "8015 0008 0000 0001 00000007"}, {2, "801e 0000 0000000c 0001 0002 00000001 00000003"}},
       2,
       1},
      {"busy, UDP requests: passed to the UDP holder's queue",
       3,
       0,
       1,
       3,
       false,
       {{1, "8015 0008 0000 0001 00000007"}, {3, "801e 000c 0001 0003 00000001 00000003"}},
       3,
       1},
      {"busy, the pending one asks again",
       2,
       1,
       1,
       3,
       false,
       {{1, "8015 0008 0000 0001 00000007"}, {2, "801e 0000 0000000c 0001 0002 00000001 00000003"}},
       2,
       1},
      {"busy, UDP repeat: acknowledged, made pending, not passed",
       2,
       0,
       1,
       3,
       true,
       {{1, "8015 0008 0000 0001 00000007"}},
       2,
       1},
      {"the UDP holder's repeated request: acknowledged only",
       1,
       0,
       1,
       3,
       true,
       {{1, "8015 0008 0000 0001 00000007"}},
       1,
       0},
      {"the UDP holder asks again: acknowledged only",
       3,
       0,
       3,
       3,
       false,
       {{3, "8015 0008 0000 0003 00000007"}},
       3,
       0},
      {"the TCP holder asks again: nothing", 2, 1, 2, 3, false, {}, 2, 1},
      {"busy, TCP requests: passed, not pending",
       1,
       0,
       2,
       3,
       false,
       {{1, "801e 000c 0002 0001 00000001 00000003"}},
       1,
       0},
      {"busy with another pending: UDP gets status 1",
       2,
       3,
       1,
       3,
       false,
       {{1, "8015 000c 0000 0001 00000007 00000001"}},
       2,
       3},
      {"busy with another pending: TCP gets status 1 in its framing",
       1,
       3,
       4,
       3,
       false,
       {{4, "8015 0000 0000000c 0000 0004 00000007 00000001"}},
       1,
       3},
      {"UDP holder releases, nobody waits",
       1,
       0,
       1,
       2,
       false,
       {{1, "8015 0008 0000 0001 00000007"},
        {1, "801e 000c 0001 0000 00000001 00000002"},
        {2, "801e 0000 0000000c 0001 0000 00000001 00000002"},
        {3, "801e 000c 0001 0000 00000001 00000002"},
        {4, "801e 0000 0000000c 0001 0000 00000001 00000002"}},
       0,
       0},
      {"TCP holder releases to the pending one",
       2,
       3,
       2,
       2,
       false,
       {{1, "801e 000c 0003 0000 00000001 00000001"},
        {2, "801e 0000 0000000c 0003 0000 00000001 00000001"},
        {3, "801e 000c 0003 0000 00000001 00000001"},
        {4, "801e 0000 0000000c 0003 0000 00000001 00000001"}},
       3,
       0},
      {"pending one gone: release notice",
       4,
       9,
       4,
       2,
       false,
       {{1, "801e 000c 0004 0000 00000001 00000002"},
        {2, "801e 0000 0000000c 0004 0000 00000001 00000002"},
        {3, "801e 000c 0004 0000 00000001 00000002"},
        {4, "801e 0000 0000000c 0004 0000 00000001 00000002"}},
       0,
       9},
      {"release by a member that does not hold it",
       2,
       3,
       1,
       2,
       false,
       {{1, "8015 0008 0000 0001 00000007"}},
       2,
       3},
      {"UDP holder's repeated release", 1, 3, 1, 2, true, {{1, "8015 0008 0000 0001 00000007"}}, 1, 3},
      {"subtype 1 from a member: nothing", 0, 0, 1, 1, false, {}, 0, 0},
      {"subtype 4: nothing", 2, 0, 3, 4, false, {}, 2, 0},
  };
  const int kinds[] = {kKindIceLocal, kKindIceTcp, kKindIceTraversal, kKindIceRelayTcp};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Conference c(u"sid-floor-" + std::u16string(1, char16_t(u'a' + n++)));
    const char16_t* users[] = {u"m1", u"m2", u"m3", u"m4"};
    for (int i = 0; i < 4; ++i) c.Join(users[i], kinds[i]);
    c.service->SetFloorForTesting(row.holder, row.pending);
    if (row.repeat) c[row.sender].member->last_data_sequence.store(7);
    char msg[80];
    const bool tcp = IsTcpKind(kinds[row.sender - 1]);
    std::snprintf(msg, sizeof msg,
                  tcp ? "801e 0000 0000000c 0000 0000 00000007 %08x" : "801e 000c 0000 0000 00000007 %08x",
                  row.subtype);
    c.Deliver(row.sender, msg);
    c.service->RepeatOnce();  // queued messages go out now
    for (int id = 1; id <= 4; ++id) {
      SCOPED_TRACE(id);
      std::vector<std::string> want;
      for (const Out& o : row.outs)
        if (o.member == id) want.push_back(Norm(o.hex));
      EXPECT_EQ(c.Take(id), want);
    }
    EXPECT_EQ(c.service->floor_holder(), row.holder_after);
    EXPECT_EQ(c.service->pending_requester(), row.pending_after);
  }
}

// The owner takes a free floor when it joins, silently; nobody else does, and a held floor
// stays held.
TEST_F(WbdTest, OwnerTakesAFreeFloorOnJoining) {
  Conference c(u"sid-owner");
  c.Join(u"guest", kKindIceLocal);  // 1
  c.service->OnMemberJoined(c[1].member.get());
  EXPECT_EQ(c.service->floor_holder(), 0);
  c.Join(u"owner", kKindIceTcp);  // 2
  auto invited = c.list->AddMember(u"late");
  c.TakeAll();
  c.service->OnMemberJoined(invited.get());  // not connected: nothing
  EXPECT_EQ(c.service->floor_holder(), 0);
  c.service->OnMemberJoined(c[2].member->id());
  EXPECT_EQ(c.service->floor_holder(), 2);
  c.service->RepeatOnce();
  EXPECT_TRUE(c.Take(1).empty());
  EXPECT_TRUE(c.Take(2).empty());

  c.service->SetFloorForTesting(1, 0);
  c.service->OnMemberJoined(c[2].member.get());
  EXPECT_EQ(c.service->floor_holder(), 1);
}

// Leaving or being removed gives up the floor: to a connected pending requester, else every
// remaining member hears the release with the leaver's id.
TEST_F(WbdTest, LeavingHolderReleasesTheFloor) {
  Conference c(u"sid-leave");
  c.Join(u"a", kKindIceLocal);  // 1
  c.Join(u"b", kKindIceTcp);    // 2
  c.Join(u"c", kKindIceLocal);  // 3
  c.service->SetFloorForTesting(2, 3);
  c.service->OnMemberLeft(c[2].member.get());
  c.service->RepeatOnce();
  const auto grant = Norm("801e 000c 0003 0000 00000001 00000001");
  EXPECT_EQ(c.Take(1), std::vector<std::string>({grant}));
  EXPECT_EQ(c.Take(3), std::vector<std::string>({grant}));
  EXPECT_TRUE(c.Take(2).empty());  // gone
  EXPECT_EQ(c.service->floor_holder(), 3);
  EXPECT_EQ(c.service->pending_requester(), 0);

  c.Deliver(1, "8015 0008 0000 0001 00000001");
  c.service->RemoveMember(u"c");
  c.service->RepeatOnce();
  EXPECT_EQ(c.Take(1), Norms({"801e 000c 0003 0000 00000002 00000002"}));
  EXPECT_TRUE(c.Take(3).empty());
  EXPECT_EQ(c.service->floor_holder(), 0);

  // A pending requester that leaves is forgotten.
  c.service->SetFloorForTesting(0, 1);
  c.service->OnMemberLeft(c[1].member.get());
  EXPECT_EQ(c.service->pending_requester(), 0);
}

// Every package goes when its last list lets go: acknowledged, dropped, cleared with stopped
// channels or with the service.
TEST_F(WbdTest, PackagesAreFreedWithTheirLastList) {
  const int before = CPackage::LiveCountForTesting();
  {
    CPackageList a, b;
    zplat::Ref<CPackage> p(new CPackage(7, 16));
    a.Add(p.get());
    b.Add(p.get());
    a.Add(nullptr);
    EXPECT_EQ(a.Size(), 1u);
    p.reset();
    EXPECT_EQ(CPackage::LiveCountForTesting(), before + 1);
    EXPECT_FALSE(a.Remove(0));
    EXPECT_FALSE(a.Remove(8));
    EXPECT_TRUE(a.Remove(7));
    EXPECT_EQ(CPackage::LiveCountForTesting(), before + 1);
    b.Clear();
    EXPECT_EQ(CPackage::LiveCountForTesting(), before);
    zplat::Ref<CPackage> q(new CPackage(1, 0));
    a.Add(q.get());
  }  // a's destructor lets q go
  EXPECT_EQ(CPackage::LiveCountForTesting(), before);

  Conference c(u"sid-free");
  c.Join(u"a", kKindIceTcp);
  c.Join(u"b", kKindIceLocal);
  c.Join(u"c", kKindIceLocal);
  for (int i = 0; i < 3; ++i) c.Deliver(1, "8002 0000 00000005 0000 0000 41");
  EXPECT_EQ(CPackage::LiveCountForTesting(), before + 3);  // one package per message
  c[2].member->StopChannels();
  EXPECT_EQ(c[2].member->packages.Size(), 0u);
  EXPECT_EQ(CPackage::LiveCountForTesting(), before + 3);  // member 3 still holds them
  c.Deliver(3, "8015 0008 0000 0003 00000002");
  EXPECT_EQ(CPackage::LiveCountForTesting(), before + 2);
  // The rest go with the members when the service stops.
  c.service->Stop();
  c.members.clear();
  EXPECT_EQ(CPackage::LiveCountForTesting(), before);
}

// Senders on several channel threads at once: every UDP member's queue holds the relayed
// messages in sequence order (a member drops a sequence not above the last it took), and every
// message reaches every TCP member once.
TEST_F(WbdTest, ConcurrentSendersKeepSequenceOrderInEveryQueue) {
  Conference c(u"sid-concurrent");
  c.Join(u"a", kKindIceTcp);        // 1: sends
  c.Join(u"b", kKindIceLocal);      // 2: sends
  c.Join(u"c", kKindIceTraversal);  // 3
  c.Join(u"d", kKindIceRelayTcp);   // 4
  constexpr int kEach = 300;
  std::thread tcp_sender([&] {
    for (int i = 0; i < kEach; ++i) c.Deliver(1, "8002 0000 00000005 0000 0000 41");
  });
  std::thread udp_sender([&] {
    char msg[64];
    for (int i = 1; i <= kEach; ++i) {
      std::snprintf(msg, sizeof msg, "8002 0009 0000 0000 %08x 42", i);
      c.Deliver(2, msg);
    }
  });
  tcp_sender.join();
  udp_sender.join();
  const std::deque<uint32_t> queued = c[3].member->packages.SequencesForTesting();
  ASSERT_EQ(queued.size(), 2u * kEach);
  EXPECT_TRUE(std::is_sorted(queued.begin(), queued.end()));
  EXPECT_EQ(queued.front(), 1u);
  EXPECT_EQ(queued.back(), 2u * kEach);
  EXPECT_EQ(c.Take(4).size(), 2u * kEach);
  EXPECT_EQ(c.Take(2).size(), size_t{kEach});  // its acknowledgements
  const std::deque<uint32_t> from_tcp = c[2].member->packages.SequencesForTesting();
  ASSERT_EQ(from_tcp.size(), size_t{kEach});  // member 1's messages, not its own
  EXPECT_TRUE(std::is_sorted(from_tcp.begin(), from_tcp.end()));
}

// The repeat thread: started by the first queued package, it sends without being driven and
// ends with the service.
TEST_F(WbdTest, RepeatThreadSendsAndEndsWithTheService) {
  Conference c(u"sid-thread", /*manual_repeat=*/false);
  c.Join(u"a", kKindIceTcp);
  c.Join(u"b", kKindIceLocal);
  c.Deliver(1, "8002 0000 00000005 0000 0000 41");
  // The clock stands still: the thread sends exactly once, at its first look.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (c[2].channel->Sent().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(c.Take(2), Norms({"8002 0009 0001 0000 00000001 41"}));
  c.Deliver(2, "8015 0008 0000 0002 00000001");
  c.Deliver(1, "8002 0000 00000005 0000 0000 42");
  while (c[2].channel->Sent().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(c.Take(2), Norms({"8002 0009 0001 0000 00000002 42"}));
  c.service->Stop();
  EXPECT_FALSE(c.service->RepeatOnce());
}

}  // namespace
