// The host's conference member with a replaced clock and captured sends. The other side is
// played by the module's own builders and readers, so every byte the member sends or accepts is
// checked against the code that runs in the service.
#include "outside/zerivud/host_conference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "velcona/wire.h"

namespace {

using zerivud::ConferenceKind;
using zerivud::ConferenceMember;
using Frame = ConferenceMember::Frame;

constexpr int kUdpLocal = 4;
constexpr int kUdpTraversal = 5;
constexpr int kTcpLink = 3;
constexpr int kRelayTcp = 6;

std::string Bytes(const uint8_t* b, size_t n) { return std::string(reinterpret_cast<const char*>(b), n); }

class Member {
 public:
  Member(ConferenceKind kind, int channel_kind)
      : m(kind,
          [this](const uint8_t* d, size_t n) {
            sent.push_back(Bytes(d, n));
            sent_at.push_back(now);
            return true;
          },
          [this] { return now; }) {
    m.SetChannelKind(channel_kind);
  }
  Frame Feed(const std::string& b) { return m.OnFrame(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }

  uint32_t now = 5000;
  std::vector<std::string> sent;
  std::vector<uint32_t> sent_at;
  ConferenceMember m;
};

std::string DataUdp(uint16_t from, uint16_t to, uint32_t seq, const std::string& payload) {
  uint8_t b[2048];
  const size_t n = velcona::BuildDataMessageUdp(b, sizeof b, payload.size(), from, to, seq,
                                                reinterpret_cast<const uint8_t*>(payload.data()));
  return Bytes(b, n);
}
std::string DataTcp(uint16_t from, uint16_t to, const std::string& payload) {
  uint8_t b[2048];
  const size_t n = velcona::BuildDataMessageTcp(b, sizeof b, payload.size(), from, to,
                                                reinterpret_cast<const uint8_t*>(payload.data()));
  return Bytes(b, n);
}
std::string AckUdp(uint16_t from, uint16_t to, uint32_t value, bool busy = false) {
  uint8_t b[32];
  return Bytes(b, velcona::BuildAckMessage(b, sizeof b, from, to, value, busy));
}
std::string AckTcp(uint16_t from, uint16_t to, uint32_t value, bool busy) {
  uint8_t b[32];
  return Bytes(b, velcona::BuildAckMessageTcp(b, sizeof b, from, to, value, busy));
}
std::string FloorUdp(uint16_t from, uint16_t to, uint32_t value, uint32_t subtype) {
  uint8_t b[32];
  return Bytes(b, velcona::BuildFloorMessageUdp(b, sizeof b, from, to, value, subtype));
}
std::string FloorTcp(uint16_t from, uint16_t to, uint32_t value, uint32_t subtype) {
  uint8_t b[32];
  return Bytes(b, velcona::BuildFloorMessageTcp(b, sizeof b, from, to, value, subtype));
}
std::string TestUdp(uint16_t from, uint16_t to, uint32_t value) {
  uint8_t b[32];
  return Bytes(b, velcona::BuildTestMessageUdp(b, sizeof b, from, to, value, 1, 2));
}

// The member's own message as the service reads it.
velcona::ControlMessagePtr AsService(const std::string& b, bool tcp, uint32_t* type) {
  velcona::ControlMessagePtr msg;
  EXPECT_EQ(ParseControlMessage(reinterpret_cast<const uint8_t*>(b.data()), tcp, b.size(), type, &msg), 0);
  return msg;
}

TEST(HostConferenceMember, UdpMemberAcknowledgesEachRelayedMessageAndDropsRepeats) {
  Member u(ConferenceKind::kData, kUdpLocal);
  struct Case {
    const char* what;
    std::string frame;
    Frame first;
    uint16_t from, to;
    uint32_t sequence;
  };
  const Case cases[] = {
      {"data to all", DataUdp(2, 0, 1, "hello"), Frame::kData, 2, 0, 1},
      {"data to me", DataUdp(3, 4, 2, "just you"), Frame::kData, 3, 4, 2},
      {"floor grant", FloorUdp(2, 0, 5, zerivud::kFloorGrant), Frame::kFloor, 2, 0, 5},
      {"floor asked of me", FloorUdp(3, 4, 6, zerivud::kFloorRequest), Frame::kFloor, 3, 4, 6},
      {"relayed test", TestUdp(1, 0, 9), Frame::kTest, 1, 0, 9},
      {"floor released", FloorUdp(2, 0, 12, zerivud::kFloorRelease), Frame::kFloor, 2, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u.sent.clear();
    EXPECT_EQ(u.Feed(c.frame), c.first);
    // The repeat that comes when the acknowledgement was lost: acknowledged again, dropped.
    EXPECT_EQ(u.Feed(c.frame), Frame::kRepeat);
    const std::string ack = AckUdp(c.to, c.from, c.sequence);
    EXPECT_EQ(u.sent, (std::vector<std::string>{ack, ack}));
  }
  // An older sequence arriving late is a repeat too.
  u.sent.clear();
  EXPECT_EQ(u.Feed(DataUdp(2, 0, 3, "late")), Frame::kRepeat);
  EXPECT_EQ(u.sent, std::vector<std::string>{AckUdp(0, 2, 3)});

  const auto delivered = u.m.TakeDelivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, "hello");
  EXPECT_EQ(delivered[0].from, 2);
  EXPECT_EQ(delivered[1].payload, "just you");
  EXPECT_EQ(delivered[1].to, 4);
  const auto c = u.m.counters();
  EXPECT_EQ(c.acks_sent, 13u);
  EXPECT_EQ(c.repeats, 7u);
  EXPECT_EQ(c.tests, 1u);
  EXPECT_EQ(u.m.floor_holder(), 0);  // granted to 2, then released by 2
  EXPECT_EQ(u.m.floor_asked_by(), 3);
}

// A member told to stop acknowledging (a test's member that falls behind) still delivers and
// drops repeats, but answers nothing; told to go on, it acknowledges again.
TEST(HostConferenceMember, AMemberThatStopsAcknowledgingStillDeliversOnce) {
  Member u(ConferenceKind::kData, kUdpLocal);
  u.m.SetAcking(false);
  EXPECT_EQ(u.Feed(DataUdp(2, 0, 1, "one")), Frame::kData);
  EXPECT_EQ(u.Feed(DataUdp(2, 0, 1, "one")), Frame::kRepeat);
  EXPECT_EQ(u.Feed(FloorUdp(2, 0, 2, zerivud::kFloorGrant)), Frame::kFloor);
  EXPECT_TRUE(u.sent.empty());
  EXPECT_EQ(u.m.counters().acks_sent, 0u);
  u.m.SetAcking(true);
  EXPECT_EQ(u.Feed(DataUdp(2, 0, 3, "two")), Frame::kData);
  EXPECT_EQ(u.sent, std::vector<std::string>{AckUdp(0, 2, 3)});
  const auto delivered = u.m.TakeDelivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, "one");
  EXPECT_EQ(delivered[1].payload, "two");
}

TEST(HostConferenceMember, OwnMessagesRepeatUntilAcknowledgedOneAtATime) {
  Member u(ConferenceKind::kData, kUdpTraversal);
  ASSERT_TRUE(u.m.SendData(0, "first"));
  ASSERT_TRUE(u.m.SendData(3, "second"));
  // Only the head goes out, at once.
  ASSERT_EQ(u.sent.size(), 1u);
  uint32_t type = 0;
  auto msg = AsService(u.sent[0], false, &type);
  ASSERT_TRUE(msg);
  EXPECT_EQ(type, velcona::kMsgData);
  EXPECT_EQ(msg->value, 1u);
  EXPECT_EQ(Bytes(msg->u.payload, msg->payload_size), "first");
  EXPECT_EQ(u.sent[0], DataUdp(0, 0, 1, "first"));

  // Unacknowledged, it goes again after more than 500, 1000, ... ms, 11 times in all.
  const uint32_t start = u.now;
  for (int ms = 0; ms < 40000; ms += 5) {
    u.now = start + ms;
    u.m.Tick();
  }
  std::vector<uint32_t> expected{start};
  for (uint32_t k = 1, at = start; k < zerivud::kOwnMaxSends; ++k) {
    // The first tick more than k x 500 ms after the last send (ticks are 5 ms apart).
    at += k * zerivud::kOwnRepeatStepMs + 5;
    expected.push_back(at);
  }
  // Once its last send has had the same wait, it is dropped and the second message goes out
  // on that tick.
  const uint32_t dropped_at = expected.back() + zerivud::kOwnMaxSends * zerivud::kOwnRepeatStepMs + 5;
  expected.push_back(dropped_at);
  ASSERT_GE(u.sent_at.size(), expected.size());
  EXPECT_EQ(std::vector<uint32_t>(u.sent_at.begin(), u.sent_at.begin() + expected.size()), expected);
  for (size_t i = 0; i < zerivud::kOwnMaxSends; ++i) EXPECT_EQ(u.sent[i], u.sent[0]);
  EXPECT_EQ(u.sent[zerivud::kOwnMaxSends], DataUdp(0, 3, 2, "second"));
  EXPECT_EQ(u.m.counters().own_dropped, 1u);

  // The service acknowledges the second (naming this member 7): it leaves the queue, and the
  // member learns its own id from the answer.
  u.sent.clear();
  EXPECT_EQ(u.Feed(AckUdp(1, 7, 1)), Frame::kStaleAck);  // not outstanding any more
  EXPECT_EQ(u.Feed(AckUdp(3, 7, 2)), Frame::kAck);
  EXPECT_EQ(u.m.outstanding(), 0u);
  EXPECT_EQ(u.m.self_id(), 7);
  u.now += 60000;
  u.m.Tick();
  EXPECT_TRUE(u.sent.empty());

  // With the id known, the next message names its sender; an acknowledgement sends the one
  // behind it at once.
  ASSERT_TRUE(u.m.SendData(0, "third"));
  ASSERT_TRUE(u.m.ReleaseFloor());
  EXPECT_EQ(u.sent, std::vector<std::string>{DataUdp(7, 0, 3, "third")});
  EXPECT_EQ(u.Feed(AckUdp(0, 7, 3)), Frame::kAck);
  EXPECT_EQ(u.sent.back(), FloorUdp(7, 0, 4, zerivud::kFloorRelease));
  const auto c = u.m.counters();
  EXPECT_EQ(c.own_acked, 2u);
  EXPECT_EQ(c.acks_sent, 0u);  // acknowledgements are never acknowledged
}

TEST(HostConferenceMember, FloorRequestsAndTheirAnswers) {
  Member u(ConferenceKind::kData, kUdpLocal);
  ASSERT_TRUE(u.m.RequestFloor());
  ASSERT_EQ(u.sent.size(), 1u);
  uint32_t type = 0;
  auto msg = AsService(u.sent[0], false, &type);
  EXPECT_EQ(type, velcona::kMsgFloor);
  EXPECT_EQ(msg->value, 1u);
  EXPECT_EQ(msg->u.second, uint32_t{zerivud::kFloorRequest});
  // "Busy, someone else waits": the request is answered and counted as refused.
  EXPECT_EQ(u.Feed(AckUdp(0, 4, 1, true)), Frame::kAck);
  EXPECT_EQ(u.m.counters().floor_refused, 1u);
  // Asked again and granted: the grant names this member.
  ASSERT_TRUE(u.m.RequestFloor());
  EXPECT_EQ(u.Feed(AckUdp(0, 4, 2)), Frame::kAck);
  EXPECT_EQ(u.Feed(FloorUdp(4, 0, 40, zerivud::kFloorGrant)), Frame::kFloor);
  EXPECT_EQ(u.m.floor_holder(), 4);

  // A TCP member: requests go at once in the TCP framing, the service's answers come in it.
  Member t(ConferenceKind::kData, kTcpLink);
  t.m.SetSelfId(1);
  ASSERT_TRUE(t.m.RequestFloor());
  ASSERT_TRUE(t.m.ReleaseFloor());
  EXPECT_EQ(t.sent, (std::vector<std::string>{FloorTcp(1, 0, 1, zerivud::kFloorRequest),
                                              FloorTcp(1, 0, 2, zerivud::kFloorRelease)}));
  t.sent.clear();
  EXPECT_EQ(t.Feed(AckTcp(0, 1, 1, true)), Frame::kStaleAck);
  EXPECT_EQ(t.m.counters().floor_refused, 1u);
  EXPECT_EQ(t.Feed(FloorTcp(3, 0, 17, zerivud::kFloorGrant)), Frame::kFloor);
  EXPECT_EQ(t.m.floor_holder(), 3);
  EXPECT_EQ(t.Feed(FloorTcp(2, 1, 18, zerivud::kFloorRequest)), Frame::kFloor);
  EXPECT_EQ(t.m.floor_asked_by(), 2);
  EXPECT_EQ(t.Feed(FloorTcp(3, 0, 19, zerivud::kFloorRelease)), Frame::kFloor);
  EXPECT_EQ(t.m.floor_holder(), 0);
  EXPECT_TRUE(t.sent.empty());  // nothing is acknowledged on a stream
}

TEST(HostConferenceMember, TcpMemberSendsAtOnceAndReadsTheTcpFraming) {
  for (const int kind : {kTcpLink, kRelayTcp}) {
    SCOPED_TRACE(kind);
    Member t(ConferenceKind::kData, kind);
    ASSERT_TRUE(t.m.SendData(2, "over the stream"));
    ASSERT_TRUE(t.m.SendData(0, "and again"));
    EXPECT_EQ(t.sent, (std::vector<std::string>{DataTcp(0, 2, "over the stream"), DataTcp(0, 0, "and again")}));
    uint32_t type = 0;
    auto msg = AsService(t.sent[0], true, &type);
    EXPECT_EQ(type, velcona::kMsgData);
    EXPECT_EQ(Bytes(msg->u.payload, msg->payload_size), "over the stream");
    t.now += 100000;
    t.m.Tick();
    EXPECT_EQ(t.sent.size(), 2u);  // no repeats
    EXPECT_EQ(t.m.outstanding(), 0u);

    t.sent.clear();
    EXPECT_EQ(t.Feed(DataTcp(3, 0, "relayed")), Frame::kData);
    EXPECT_EQ(t.Feed(DataTcp(3, 0, "relayed")), Frame::kData);  // a stream has no repeats
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(t.m.TakeDelivered().size(), 2u);
    // A UDP-framed message on a TCP channel does not parse as one.
    EXPECT_EQ(t.Feed(DataUdp(3, 0, 1, "wrong framing")), Frame::kRefused);
  }
}

TEST(HostConferenceMember, MalformedFramesAreRefusedWithoutAnAnswer) {
  const std::string good = DataUdp(2, 0, 9, "abc");
  auto with = [&](size_t at, uint8_t v) {
    std::string b = good;
    b[at] = static_cast<char>(v);
    return b;
  };
  struct Case {
    const char* what;
    std::string frame;
  };
  const Case cases[] = {
      {"empty", ""},
      {"shorter than the head", good.substr(0, 7)},
      {"top bit clear", with(0, 0x00)},
      {"length beyond what arrived", with(3, 0x40)},
      {"length below from and to", with(3, 0x03)},
      {"cut inside the body", good.substr(0, good.size() - 1)},
      {"data without a payload", DataUdp(2, 0, 9, "").substr(0, 12).replace(3, 1, 1, '\x08')},
      {"data without a sequence", with(3, 0x04).substr(0, 8)},
      {"floor body short", FloorUdp(2, 0, 3, 1).replace(3, 1, 1, '\x08').substr(0, 12)},
      {"floor of an unknown subtype", FloorUdp(2, 0, 3, 9)},
      {"acknowledgement of 6 bytes", AckUdp(0, 1, 1).substr(0, 10).replace(3, 1, 1, '\x06')},
      {"unknown type", with(1, 0x05)},
      {"a media frame", with(1, 0x61)},
  };
  Member u(ConferenceKind::kData, kUdpLocal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(u.Feed(c.frame), Frame::kRefused);
  }
  EXPECT_TRUE(u.sent.empty());
  EXPECT_EQ(u.m.counters().refused, std::size(cases));
  EXPECT_TRUE(u.m.TakeDelivered().empty());
  // A TCP message whose 32-bit length promises more than arrived.
  Member t(ConferenceKind::kData, kTcpLink);
  std::string tcp = DataTcp(1, 0, "x");
  tcp[4] = '\x7f';
  EXPECT_EQ(t.Feed(tcp), Frame::kRefused);
  EXPECT_EQ(t.m.counters().refused, 1u);
  // Nothing is read or sent before a channel is active.
  Member idle(ConferenceKind::kData, 0);
  EXPECT_EQ(idle.Feed(good), Frame::kRefused);
  EXPECT_FALSE(idle.m.SendData(0, "x"));
  EXPECT_FALSE(u.m.SendData(0, ""));
  EXPECT_FALSE(u.m.SendData(0, std::string(zerivud::kMaxOwnPayload + 1, 'x')));
  EXPECT_TRUE(idle.sent.empty());
}

// A media frame as the owner forwards it, through the module's own media writers.
std::string Forwarded(bool tcp, uint16_t from, uint16_t to, uint32_t counter, uint8_t cc = 0) {
  const std::string payload = zerivud::MakeMediaPayload(counter, 200);
  MediaRecord r{};
  r.payload_type = 0x61;
  r.sequence = static_cast<uint16_t>(counter);
  r.from = from;
  r.to = to;
  r.payload_length = static_cast<int32_t>(payload.size());
  r.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(payload.data()));
  r.cc = cc;
  uint8_t b[512];
  return Bytes(b, tcp ? velcona::RtpToTcpFrame(r, b, sizeof b) : velcona::RecordToRtp(r, b, sizeof b));
}

TEST(HostConferenceMember, MediaFramesAreReadInTheMembersOwnFramingAndChecked) {
  for (const int kind : {kUdpLocal, kTcpLink}) {
    const bool tcp = kind == kTcpLink;
    SCOPED_TRACE(kind);
    Member m(ConferenceKind::kMedia, kind);
    m.m.SetSelfId(2);
    EXPECT_EQ(m.Feed(Forwarded(tcp, 1, 0, 1)), Frame::kMedia);
    EXPECT_EQ(m.Feed(Forwarded(tcp, 1, 2, 2)), Frame::kMedia);
    EXPECT_EQ(m.Feed(Forwarded(tcp, 3, 0, 1, tcp ? 0 : 3)), Frame::kMedia);
    EXPECT_EQ(m.Feed(Forwarded(tcp, 1, 0, 2)), Frame::kMedia);  // out of order
    std::string altered = Forwarded(tcp, 3, 0, 2);
    altered[altered.size() - 1] ^= 1;
    EXPECT_EQ(m.Feed(altered), Frame::kAltered);
    // Refused: this member's own frame, a frame for another, no sender, the other framing,
    // and one cut short.
    EXPECT_EQ(m.Feed(Forwarded(tcp, 2, 0, 5)), Frame::kRefused);
    EXPECT_EQ(m.Feed(Forwarded(tcp, 1, 4, 5)), Frame::kRefused);
    EXPECT_EQ(m.Feed(Forwarded(tcp, 0, 0, 5)), Frame::kRefused);
    EXPECT_EQ(m.Feed(Forwarded(!tcp, 1, 0, 6)), Frame::kRefused);
    EXPECT_EQ(m.Feed(Forwarded(tcp, 1, 0, 6).substr(0, 11)), Frame::kRefused);
    const auto media = m.m.media();
    ASSERT_EQ(media.count(1), 1u);
    EXPECT_EQ(media.at(1).intact, 3u);
    EXPECT_EQ(media.at(1).out_of_order, 1u);
    EXPECT_EQ(media.at(3).intact, 1u);
    EXPECT_EQ(media.at(3).altered, 1u);
    EXPECT_TRUE(m.sent.empty());
  }
}

TEST(HostConferenceMember, OwnMediaFramesReadBackByTheModule) {
  for (const int kind : {kUdpTraversal, kRelayTcp}) {
    SCOPED_TRACE(kind);
    Member m(ConferenceKind::kMedia, kind);
    m.m.SetSelfId(5);
    ASSERT_TRUE(m.m.SendMedia(0x62, 0, 77, 300));
    ASSERT_EQ(m.sent.size(), 1u);
    uint8_t room[512];
    MediaRecord r{};
    r.payload = room;
    const auto* b = reinterpret_cast<const uint8_t*>(m.sent[0].data());
    if (kind == kRelayTcp)
      ASSERT_EQ(velcona::TcpFrameToRecord(b, m.sent[0].size(), &r, sizeof room), 0);
    else
      ASSERT_EQ(velcona::RtpToRecord(&r, b, m.sent[0].size(), sizeof room), 0);
    EXPECT_EQ(r.payload_type, 0x62);
    EXPECT_EQ(r.sequence, 77);
    EXPECT_EQ(r.from, 5);
    EXPECT_EQ(r.to, 0);
    uint32_t counter = 0;
    ASSERT_TRUE(zerivud::CheckMediaPayload(r.payload, static_cast<size_t>(r.payload_length), &counter));
    EXPECT_EQ(r.payload_length, 300);
    EXPECT_EQ(counter, 77u);
    EXPECT_FALSE(m.m.SendData(0, "not in a media conference"));
  }
}

}  // namespace
