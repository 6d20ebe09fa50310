// The session library stand-in: copies, scripted results, answers on the delivery thread in due
// order, delays on a replaced tick, drops, and the harness's recorded calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/testsupport/fake_clock.h"
#include "wirevane/wirevane_harness.h"

namespace {

// A copy of one delivery. The operation and what it points to last only for the handler call, so
// the bytes are taken over into strings.
struct Delivered {
  int32_t kind;
  int32_t type;
  int32_t result;
  std::string request;
  std::string data;
  std::thread::id thread;
};

// Gathers deliveries on the library's delivery thread while the test reads them from its own,
// hence the lock around the list.
class Collector {
 public:
  // Static because the library takes a plain function; the collector comes back through `user`.
  static void Handler(int32_t kind, const VCNS_MEDIA_OPERATE* op, void* user) {
    auto* self = static_cast<Collector*>(user);
    Delivered d{kind, op->type, op->result, {}, {}, std::this_thread::get_id()};
    // The operation carries no lengths, so the size to copy is the collector's own setting. A null
    // request leaves the string empty.
    if (op->request) d.request.assign(static_cast<const char*>(op->request), self->request_bytes);
    if (op->data) d.data.assign(static_cast<const char*>(op->data), sizeof(WRVS_MEDIA_RELAYRESULT));
    std::lock_guard<std::mutex> lk(self->mu_);
    self->items_.push_back(std::move(d));
  }
  // Returns a copy, so the caller can walk through it without the lock while more deliveries come
  // in.
  std::vector<Delivered> Items() {
    std::lock_guard<std::mutex> lk(mu_);
    return items_;
  }
  // Read on the delivery thread without the lock. Set it before the call that posts the delivery;
  // the queue's own mutex then makes the value visible there.
  size_t request_bytes = sizeof(WRVS_MEDIA_ACCEPT);

 private:
  std::mutex mu_;
  std::vector<Delivered> items_;
};

class WirevaneTest : public ::testing::Test {
 protected:
  // The recorder and the queue live as long as the process, so calls, scripts and waiting
  // deliveries of an earlier test have to go before this collector is attached.
  void SetUp() override {
    WRVH_Reset();
    WRVH_SetHandler(&Collector::Handler, &collector_);
  }
  // The order matters: the delivery thread copies the handler and its user pointer before it calls
  // out, so waiting first makes sure that no call into collector_ is still running when it is
  // destroyed. Deliveries not yet due are not waited for; they are cleared by the reset. The reset
  // leaves the user id and the address alone, so these are emptied by hand.
  void TearDown() override {
    WRVH_WaitIdle();
    WRVH_SetHandler(nullptr, nullptr);
    WRVH_Reset();
    WRVH_SetUserId(nullptr);
    WRVH_SetConnectedIP(nullptr);
  }
  // The returned record pointer leads into the recorder's own copy and is good until the next
  // WRVH_Reset. A failed lookup fails the test and yields a zeroed call.
  WRVH_CALL Call(int index) {
    WRVH_CALL c{};
    EXPECT_EQ(WRVH_GetCall(index, &c), 0);
    return c;
  }
  std::string Part(int index, int part) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    // The marker tells a part that does not exist from an empty one, which is what a null text is
    // recorded as.
    if (WRVH_GetCallPart(index, part, &p, &n) != 0) return "<none>";
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  Collector collector_;
};

// Matches how the recorder stores a text, terminator included: u"textA" gives (5 + 1) * 2 = 12
// bytes.
std::string Text16Bytes(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * 2);
}

TEST_F(WirevaneTest, SessionRequestCopiedWithOwnedPartsApart) {
  // The caller's record lives only during the call, as Velcona's does.
  auto req = std::make_unique<MediaSessionRequest>();
  // Five characters and the zero, two bytes each, make 12.
  std::memcpy(req->session.session_id, u"sid-1", 12);
  req->session.media.media_type = WRVS_MEDIA_TYPE4;
  // The record, the owned info and its strings are all on the heap so that they can be freed
  // before the recording is looked at.
  auto strings = std::make_unique<std::u16string[]>(6);
  auto info = std::make_unique<WRVS_MEDIA_TYPE4INFO>();
  char16_t** fields[] = {&info->text0, &info->text1, &info->text2, &info->text3, &info->text4, &info->text5};
  for (int i = 0; i < 6; ++i) {
    strings[i] = u"text" + std::u16string(1, char16_t(u'A' + i));
    *fields[i] = strings[i].data();
  }
  info->data[0] = 0x5a;
  req->session.media.type4 = info.get();
  // Gives member_cell a value other than null, so that the check for null further down proves it
  // was cleared.
  void* cell = req.get();
  req->member_cell = &cell;
  WRVH_SetUserId(u"me");
  collector_.request_bytes = sizeof(MediaSessionRequest);

  ASSERT_EQ(WRVA_Media_StartSession(req.get()), 0);
  // Taken for the session id only: its pointers dangle after the resets below and must not be
  // followed.
  const MediaSessionRequest expected_head = *req;
  req.reset();
  info.reset();
  strings.reset();

  const WRVH_CALL c = Call(0);
  EXPECT_EQ(c.entry, WRVH_START_SESSION);
  ASSERT_EQ(c.bytes, sizeof(MediaSessionRequest));
  MediaSessionRequest copy;
  std::memcpy(&copy, c.record, sizeof copy);
  EXPECT_EQ(copy.session.media.type4, nullptr);
  EXPECT_EQ(copy.member_cell, nullptr);
  // The caller never filled own_id; the library writes the configured user id there.
  EXPECT_EQ(std::u16string(copy.own_id), u"me");
  EXPECT_EQ(std::memcmp(copy.session.session_id, expected_head.session.session_id, 200), 0);
  // The info record itself and its six texts.
  ASSERT_EQ(c.part_count, 7);
  EXPECT_EQ(static_cast<uint8_t>(Part(0, 0)[offsetof(WRVS_MEDIA_TYPE4INFO, data)]), 0x5a);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Part(0, i + 1), Text16Bytes(u"text" + std::u16string(1, char16_t(u'A' + i))));

  WRVH_WaitIdle();
  const auto items = collector_.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, WRVH_DELIVER_OPERATION);
  EXPECT_EQ(items[0].type, VCNS_OP_START_RESULT);
  // The answer hands back the call's record as its request, so the session id can be read from it.
  EXPECT_EQ(items[0].request.substr(offsetof(MediaSessionRequest, session), 12),
            Text16Bytes(u"sid-1").substr(0, 12));
  EXPECT_NE(items[0].thread, std::this_thread::get_id());
}

TEST_F(WirevaneTest, EachEntryAnswersWithItsOperationInOrder) {
  WRVS_MEDIA_ACCEPT accept{};
  WRVS_MEDIA_TERMINATE terminate{};
  MediaTMInfoRequest tm{};
  WRVS_MEDIA_RELAYREQUEST relay{};
  __WRVS_MEDIA_CFMEMBERACTION action{};
  // A session action carries no member list, so no content pointer is needed.
  action.content_type = WRVS_CF_SESSION_ACTION;
  EXPECT_EQ(WRVA_Media_AcceptSession(&accept), 0);
  EXPECT_EQ(WRVA_Media_TerminateSession(&terminate), 0);
  EXPECT_EQ(WRVA_Media_SendTMInfo(&tm), 0);
  EXPECT_EQ(WRVA_Media_ActiveChannel(&tm), 0);
  EXPECT_EQ(WRVA_Media_OpenRelay(&relay), 0);
  EXPECT_EQ(WRVA_Media_SendConferenceMemberInfo(&action), 0);
  // This entry is recorded but has no answering operation, which is why seven calls bring six
  // deliveries.
  EXPECT_EQ(WRVA_Media_ProIQResult(u"a", u"b", u"c", 0, nullptr), 0);
  WRVH_WaitIdle();
  std::vector<int32_t> types;
  for (const auto& d : collector_.Items()) {
    types.push_back(d.type);
    EXPECT_NE(d.thread, std::this_thread::get_id());
  }
  // The types stand in the order of the calls. None has a delay, and deliveries due at the same
  // tick go out in the order they were posted.
  EXPECT_EQ(types, (std::vector<int32_t>{126, 127, 124, 125, 128, 131}));
  EXPECT_EQ(WRVH_CallCount(), 7);
}

TEST_F(WirevaneTest, ScriptedResultsDropsAndAnswerCodes) {
  struct Case {
    int32_t result, answer, drop;
    bool answered;
  };
  // A result other than 0 means the call was refused and gets no answer. An answer code travels
  // inside the delivery while the call itself still returns 0. A drop also returns 0 but posts
  // nothing.
  const Case cases[] = {{0, 0, 0, true}, {0, 310, 0, true}, {5, 0, 0, false}, {0, 0, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << "/" << c.answer << "/" << c.drop);
    WRVH_Reset();
    ASSERT_EQ(WRVH_Script(WRVH_ACCEPT_SESSION, c.result, c.answer, 0, c.drop), 0);
    // The reset empties the recorder, so Call(0) is this case's call, but the collector keeps its
    // items; hence the count is compared with the one before.
    const size_t before = collector_.Items().size();
    WRVS_MEDIA_ACCEPT accept{};
    EXPECT_EQ(WRVA_Media_AcceptSession(&accept), c.result);
    WRVH_WaitIdle();
    const auto items = collector_.Items();
    ASSERT_EQ(items.size(), before + (c.answered ? 1 : 0));
    if (c.answered) {
      EXPECT_EQ(items.back().result, c.answer);
    }
    EXPECT_EQ(Call(0).result, c.result);
  }
  // Valid entries run from 0 to WRVH_ENTRY_COUNT - 1; both neighbours of that range are refused.
  EXPECT_EQ(WRVH_Script(WRVH_ENTRY_COUNT, 0, 0, 0, 0), 1);
  EXPECT_EQ(WRVH_Script(-1, 0, 0, 0, 0), 1);
}

TEST_F(WirevaneTest, DelaysCountOnTheReplacedTickAndDueOrderWins) {
  zvtest::FakeClock tick;
  ASSERT_EQ(WRVH_Script(WRVH_TERMINATE_SESSION, 0, 0, 5000, 0), 0);
  WRVS_MEDIA_TERMINATE terminate{};
  WRVS_MEDIA_ACCEPT accept{};
  // Terminate is posted first but due 5000 ticks later, so accept overtakes it.
  ASSERT_EQ(WRVA_Media_TerminateSession(&terminate), 0);
  ASSERT_EQ(WRVA_Media_AcceptSession(&accept), 0);
  // Waits for what is due, not for an empty queue; otherwise it would hang here on the delayed
  // answer.
  WRVH_WaitIdle();
  auto items = collector_.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, VCNS_OP_PEER_ACCEPTED);
  EXPECT_EQ(WRVH_PendingCount(), 1);
  // One tick is still left, so nothing may come out. The next step brings the remainder to 0,
  // which counts as due.
  tick.Advance(4999);
  WRVH_WaitIdle();
  EXPECT_EQ(collector_.Items().size(), 1u);
  tick.Advance(1);
  WRVH_WaitIdle();
  items = collector_.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].type, VCNS_OP_PEER_TERMINATED);
  EXPECT_EQ(WRVH_PendingCount(), 0);
}

TEST_F(WirevaneTest, ConnectedAddressAndUserId) {
  char buf[20] = "unchanged";
  EXPECT_EQ(WRVA_GetConnectedIP(buf, sizeof buf), -1);
  WRVH_SetConnectedIP("10.1.2.3");
  EXPECT_EQ(WRVA_GetConnectedIP(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "10.1.2.3");
  // The address has 8 characters and needs 9 bytes with its zero, so it is refused rather than
  // cut.
  char small[8];
  EXPECT_EQ(WRVA_GetConnectedIP(small, sizeof small), -1);
  EXPECT_EQ(WRVA_GetConnectedIP(nullptr, 20), -1);
  // A scripted result is returned before the buffer is looked at.
  ASSERT_EQ(WRVH_Script(WRVH_GET_CONNECTED_IP, 3, 0, 0, 0), 0);
  EXPECT_EQ(WRVA_GetConnectedIP(buf, sizeof buf), 3);

  WRVH_SetUserId(u"user-7");
  MediaTMInfoRequest tm{};
  std::memcpy(tm.peer_id, u"peer", 10);
  ASSERT_EQ(WRVA_Media_SendTMInfo(&tm), 0);
  MediaTMInfoRequest copy;
  // The address queries above were recorded too, so the call wanted here is the last one, not the
  // first.
  const WRVH_CALL c = Call(WRVH_CallCount() - 1);
  ASSERT_EQ(c.bytes, sizeof copy);
  std::memcpy(&copy, c.record, sizeof copy);
  // In this record the library stamps the sender into second_party_id; peer_id stays as the caller
  // gave it.
  EXPECT_EQ(std::u16string(copy.second_party_id), u"user-7");
  EXPECT_EQ(std::u16string(copy.peer_id), u"peer");
}

TEST_F(WirevaneTest, IqResultRecordedWithTextsAndDetail) {
  IQRefusalDetail detail{};
  detail.reason = kIQRefusalReason;
  ASSERT_EQ(WRVA_Media_ProIQResult(u"first", u"second", u"sid", 6, &detail), 0);
  // Null texts and a null detail are allowed: the fields stay zero and has_detail says that no
  // detail was given.
  ASSERT_EQ(WRVA_Media_ProIQResult(nullptr, nullptr, nullptr, 0, nullptr), 0);
  WRVH_IQRESULT r;
  WRVH_CALL c = Call(0);
  ASSERT_EQ(c.bytes, sizeof r);
  std::memcpy(&r, c.record, sizeof r);
  EXPECT_EQ(std::u16string(r.first), u"first");
  EXPECT_EQ(std::u16string(r.second), u"second");
  EXPECT_EQ(std::u16string(r.session_id), u"sid");
  EXPECT_EQ(r.result, 6);
  EXPECT_EQ(r.has_detail, 1);
  EXPECT_EQ(r.detail.reason, 310);
  c = Call(1);
  std::memcpy(&r, c.record, sizeof r);
  EXPECT_EQ(r.first[0], 0);
  EXPECT_EQ(r.has_detail, 0);
}

TEST_F(WirevaneTest, RelayAnswerCarriesTheScriptedResult) {
  WRVS_MEDIA_RELAYRESULT result{};
  // Eight characters and the zero make 18 bytes.
  std::memcpy(result.address, u"10.9.8.7", 18);
  result.port = 4000;
  WRVH_SetRelayResult(&result);
  WRVS_MEDIA_RELAYREQUEST relay{};
  ASSERT_EQ(WRVA_Media_OpenRelay(&relay), 0);
  WRVH_WaitIdle();
  const auto items = collector_.Items();
  ASSERT_EQ(items.size(), 1u);
  // The configured result is attached as the operation's data; without one the data pointer would
  // be null and this string empty.
  ASSERT_EQ(items[0].data.size(), sizeof result);
  WRVS_MEDIA_RELAYRESULT got;
  std::memcpy(&got, items[0].data.data(), sizeof got);
  EXPECT_EQ(got.port, 4000);
  EXPECT_EQ(std::u16string(got.address), u"10.9.8.7");
}

TEST_F(WirevaneTest, MemberInfoKeepsTheListApartAndTheActionValue) {
  WRVS_MEDIA_CFMEMBER members[2] = {};
  std::memcpy(members[0].user_id, u"u1", 6);
  members[0].value = 1;
  std::memcpy(members[1].user_id, u"u2", 6);
  members[1].value = 2;
  WRVS_MEDIA_CFMEMBERLIST list{2, members};
  __WRVS_MEDIA_CFMEMBERACTION rec{};
  rec.content_type = WRVS_CF_MEMBER_LIST;
  rec.content = &list;
  ASSERT_EQ(WRVA_Media_SendConferenceMemberInfo(&rec), 0);
  // The record is used again with another content type. For a session action the word is a value,
  // not a pointer, so it is kept as it is and no part is made from it.
  rec.content_type = WRVS_CF_SESSION_ACTION;
  rec.action = 0x1234;
  ASSERT_EQ(WRVA_Media_SendConferenceMemberInfo(&rec), 0);

  __WRVS_MEDIA_CFMEMBERACTION copy;
  std::memcpy(&copy, Call(0).record, sizeof copy);
  EXPECT_EQ(copy.content, nullptr);
  // The whole array is one part, both members back to back, while the pointer to it is cleared in
  // the record.
  EXPECT_EQ(Part(0, 0), std::string(reinterpret_cast<const char*>(members), sizeof members));
  std::memcpy(&copy, Call(1).record, sizeof copy);
  EXPECT_EQ(copy.action, 0x1234);
  EXPECT_EQ(Call(1).part_count, 0);
}

TEST_F(WirevaneTest, PostedOperationsAndIncomingSessions) {
  MediaSessionRequest incoming{};
  std::memcpy(incoming.peer_id, u"caller", 14);
  collector_.request_bytes = sizeof incoming;
  ASSERT_EQ(WRVH_PostIncoming(&incoming, 0), 0);
  ASSERT_EQ(WRVH_PostIncoming(nullptr, 0), 1);
  ASSERT_EQ(WRVH_PostOperation(129, 7, nullptr, 0, nullptr, 0, 0), 0);
  // A null pointer with a length is refused, whereas null with length 0, one line up, means that
  // there is no request. Two of the four posts are therefore delivered.
  ASSERT_EQ(WRVH_PostOperation(129, 7, nullptr, 4, nullptr, 0, 0), 1);
  WRVH_WaitIdle();
  const auto items = collector_.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, WRVH_DELIVER_INCOMING);
  // The peer id starts at byte 200; "caller" takes 12 bytes and its zero unit the other two.
  EXPECT_EQ(items[0].request.substr(200, 14),
            std::string(reinterpret_cast<const char*>(u"caller"), 12) + '\0' + '\0');
  EXPECT_EQ(items[1].kind, WRVH_DELIVER_OPERATION);
  EXPECT_EQ(items[1].type, 129);
  EXPECT_EQ(items[1].result, 7);
  EXPECT_TRUE(items[1].request.empty());
}

// A host that leaves the hub before it exits has no delivery thread left (so nothing of the
// library runs while the libraries its handlers used clean up); the next delivery starts one.
TEST_F(WirevaneTest, DisconnectEndsTheDeliveryThreadAndTheNextDeliveryStartsOne) {
  // Linux lists each thread of the process as a directory under /proc/self/task.
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  // The delivery thread starts with a posted delivery, so one is needed before the threads are
  // counted.
  ASSERT_EQ(WRVH_PostOperation(129, 1, nullptr, 0, nullptr, 0, 0), 0);
  WRVH_WaitIdle();
  const size_t with_thread = threads();
  WRVH_DisconnectHub();
  // Disconnecting joins the thread before it returns, so the count can be compared at once.
  EXPECT_EQ(threads(), with_thread - 1);
  ASSERT_EQ(WRVH_PostOperation(129, 2, nullptr, 0, nullptr, 0, 0), 0);
  WRVH_WaitIdle();
  EXPECT_EQ(threads(), with_thread);
  const auto items = collector_.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].result, 1);
  EXPECT_EQ(items[1].result, 2);
  EXPECT_NE(items[1].thread, std::this_thread::get_id());
}

// A call with a null record returns -1 and is never answered, but it still takes a place in the
// recording, with no bytes. After four calls the last index is 3, so asking for 4 fails.
TEST_F(WirevaneTest, MissingRecordsAreRefusedAndRecorded) {
  EXPECT_EQ(WRVA_Media_StartSession(nullptr), -1);
  EXPECT_EQ(WRVA_Media_AcceptSession(nullptr), -1);
  EXPECT_EQ(WRVA_Media_OpenRelay(nullptr), -1);
  EXPECT_EQ(WRVA_Media_SendConferenceMemberInfo(nullptr), -1);
  WRVH_WaitIdle();
  EXPECT_TRUE(collector_.Items().empty());
  EXPECT_EQ(WRVH_CallCount(), 4);
  EXPECT_EQ(Call(0).bytes, 0u);
  WRVH_CALL none;
  EXPECT_EQ(WRVH_GetCall(4, &none), 1);
}

}  // namespace
