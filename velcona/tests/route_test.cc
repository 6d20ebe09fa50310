// Routing of media operations: where each type keeps its session id, services before sessions,
// the conference markers, missing records; and the hosted-service registry's calls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velcona/media_route.h"
#include "velcona/module.h"
#include "velcona/tests/fake_channel.h"
#include "velcona/tests/session_support.h"

using namespace velcona;

namespace {

using vtest::MakeInfo;

// Differs from 0, 1 and each service result used below, so getting it back proves that the session
// handler ran and that its result was passed on.
constexpr int32_t kHandled = 77;

struct Seen {
  CP2PConnect* session;
  int32_t type;
};
// Global because Record is a free function and cannot reach the fixture. It outlives a test, so
// SetUp clears it, and tests with several cases clear it again before counting.
std::vector<Seen> g_seen;

// Takes the place of the session's own handler and never touches the session, so these tests check
// who is chosen and not what the session then does.
int32_t Record(CP2PConnect* session, const VCNS_MEDIA_OPERATE& op) {
  g_seen.push_back({session, op.type});
  return kHandled;
}

// A service with a scripted answer that records what it was asked. The tests keep their own
// shared_ptr, so the counters stay readable after the registry has dropped the service.
class FakeService : public CP2PService {
 public:
  FakeService(std::u16string sid, int32_t result) : sid_(std::move(sid)), result_(result) {}
  // Exact, case-sensitive comparison of the whole id; key must not be null.
  bool HasSessionId(const char16_t* key) override { return sid_ == key; }
  bool IsStarted() override { return started_; }
  void Stop() override {
    started_ = false;
    ++stops;
  }
  int32_t OnMediaOperate(const VCNS_MEDIA_OPERATE& op) override {
    types.push_back(op.type);
    return result_;
  }
  bool IsTimedOut(uint32_t now) override { return now >= timeout_at; }
  void RemoveMember(const char16_t* user) override { removed.emplace_back(user); }

  std::vector<int32_t> types;
  std::vector<std::u16string> removed;
  int stops = 0;
  // With this default only now == UINT32_MAX counts as timed out, so a sweep leaves the service
  // alone unless a test lowers the value.
  uint32_t timeout_at = UINT32_MAX;
  bool started_ = true;

 private:
  std::u16string sid_;
  int32_t result_;
};

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    WRVH_Reset();
    peer_ = Make(kPeerSession, u"sid-peer");
    conf_ = Make(kConferenceSession, u"sid-conf");
  }
  void TearDown() override {
    peer_->Release();
    conf_->Release();
    velcona::ReleaseRegistries();
  }
  // Uses EXPECT because ASSERT returns without a value, which a function returning a pointer does
  // not allow. TearDown releases each session made here once.
  CP2PConnect* Make(int32_t conference, const std::u16string& sid) {
    auto* s = new CP2PConnect(conference);
    EXPECT_TRUE(s->SetSessionInfo(MakeInfo(sid)));
    velcona::Connects(true)->Add(s);
    return s;
  }
  // An operation whose session id sits at `offset` of its request or of its data.
  struct Op {
    // Zero-filled, so a field that a test does not write reads as 0 or as an empty string,
    // including the markers at 858 and 600. The op holds plain pointers into these buffers, so the
    // Op must outlive the call.
    std::vector<uint8_t> request = std::vector<uint8_t>(2400);
    std::vector<uint8_t> data = std::vector<uint8_t>(2400);
    VCNS_MEDIA_OPERATE op{};
  };
  // The offset counts bytes, not char16_t units, and the terminator is copied too: "sid-peer" at
  // 400 fills bytes 400 to 417. Nothing checks the end of the buffer, so callers must stay within
  // 2400.
  static void Put(std::vector<uint8_t>& buf, size_t offset, const std::u16string& text) {
    std::memcpy(buf.data() + offset, text.c_str(), (text.size() + 1) * 2);
  }
  int32_t Route(VCNS_MEDIA_OPERATE* op) {
    // The temporaries behind get() live until the full expression ends, so both raw pointers hold
    // for the whole call.
    return RouteMediaOperation(op, velcona::Connects(false).get(), velcona::Services(false).get(), &Record);
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so it is in place
  // whenever a session is made or released.
  vtest::FakeChannelFactory fakes_;
  CP2PConnect* peer_ = nullptr;
  CP2PConnect* conf_ = nullptr;
};

TEST_F(RouteTest, EachTypeFindsItsSessionWhereItKeepsTheId) {
  enum Where { kRequest, kData };
  struct Case {
    int32_t type;
    Where where;
    size_t offset;
  };
  // Types up to 131 carry the id in the request, those from 132 on in the data. The usual offset
  // is 400; 123 and 132 use 404, and 128 uses 0.
  const Case cases[] = {
      {123, kRequest, 404}, {124, kRequest, 400}, {125, kRequest, 400}, {126, kRequest, 400},
      {127, kRequest, 400}, {128, kRequest, 0},   {131, kRequest, 400}, {132, kData, 404},
      {133, kData, 400},    {134, kData, 400},    {135, kData, 400},    {136, kData, 400},
      {139, kData, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Op o;
    Put(c.where == kRequest ? o.request : o.data, c.offset, u"sid-peer");
    o.op = {c.type, 0, o.request.data(), o.data.data()};
    g_seen.clear();
    EXPECT_EQ(Route(&o.op), kHandled);
    // ASSERT, because the next lines index element 0.
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].session, peer_);
    EXPECT_EQ(g_seen[0].type, c.type);

    // The id anywhere else, a near miss, or a different case finds nobody.
    for (const std::u16string& other :
         {std::u16string(u"SID-PEER"), std::u16string(u"sid-pee"), std::u16string(u"sid-peer2")}) {
      Op miss;
      Put(c.where == kRequest ? miss.request : miss.data, c.offset, other);
      // The right id goes into the wrong record at the same offset, so a lookup that read that
      // record would find peer_ and return 77.
      Put(c.where == kRequest ? miss.data : miss.request, c.offset, u"sid-peer");
      miss.op = {c.type, 0, miss.request.data(), miss.data.data()};
      EXPECT_EQ(Route(&miss.op), kNotHandled);
    }
    // Without the record that carries the id: 1, whatever the other one holds.
    Op missing;
    // Both records get the id before one pointer is dropped. For 124 the request is null while the
    // data still holds "sid-peer" at 400, and the answer must still be 1.
    Put(missing.request, c.offset, u"sid-peer");
    Put(missing.data, c.offset, u"sid-peer");
    missing.op = {c.type, 0, c.where == kRequest ? nullptr : missing.request.data(),
                  c.where == kData ? nullptr : missing.data.data()};
    EXPECT_EQ(Route(&missing.op), 1);
    EXPECT_EQ(g_seen.size(), 1u);  // nobody else was handed anything
  }
}

TEST_F(RouteTest, UnroutedTypesAndNoRecord) {
  EXPECT_EQ(Route(nullptr), 1);
  // The gaps between the routed types and the neighbours at both ends.
  for (int32_t type : {0, 122, 129, 130, 137, 138, 140, -1}) {
    SCOPED_TRACE(type);
    Op o;
    Put(o.request, 400, u"sid-peer");
    Put(o.data, 400, u"sid-peer");
    o.op = {type, 0, o.request.data(), o.data.data()};
    EXPECT_EQ(Route(&o.op), kNotHandled);
    // Null records do not change the answer for these types, so the type is judged before the
    // records are.
    o.op = {type, 0, nullptr, nullptr};
    EXPECT_EQ(Route(&o.op), kNotHandled);
  }
  EXPECT_TRUE(g_seen.empty());
  // Without registries nobody takes anything.
  Op o;
  // The same operation reaches peer_ when the registries are passed, so their absence alone
  // decides the result.
  Put(o.request, 400, u"sid-peer");
  o.op = {124, 0, o.request.data(), nullptr};
  EXPECT_EQ(RouteMediaOperation(&o.op, nullptr, nullptr, &Record), kNotHandled);
}

TEST_F(RouteTest, StartResultGoesToPeerSessionsOnly) {
  Op o;
  Put(o.request, 404, u"sid-conf");
  o.op = {123, 0, o.request.data(), nullptr};
  EXPECT_EQ(Route(&o.op), kNotHandled);
  // The counterpart: the same id does reach conf_ through 133, so the refusal of 123 came from the
  // session's kind and not from a failed lookup. The single entry in g_seen also shows that 123
  // was handed to nobody.
  Op d;
  Put(d.data, 400, u"sid-conf");
  d.op = {133, 0, nullptr, d.data.data()};
  EXPECT_EQ(Route(&d.op), kHandled);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].session, conf_);
}

TEST_F(RouteTest, ServicesSeeOperationsFirst) {
  struct Case {
    int32_t type;
    bool data;
    size_t offset;
    int32_t service_result;
    uint16_t marker;  // written at 858 (127) or 600 (131)
    // kHandled here also means that the session was called, as the g_seen check relies on it; no
    // row may therefore script 77 as a service result. A result other than kNotHandled counts as
    // taken and comes back as 0: 5, 7 and -1 all do.
    int32_t expected;
    bool service_called;
  };
  const Case cases[] = {
      {123, false, 404, 0, 0, kHandled, true},            // result ignored, the session sees it too
      {124, false, 400, 5, 0, 0, true},                   // taken
      {124, false, 400, kNotHandled, 0, kHandled, true},  // not for the service
      {125, false, 400, 0, 0, 0, true},
      {126, false, 400, 0, 0, kHandled, false},  // never offered to a service
      {127, false, 400, 0, 1, 0, false},         // stopped by the conference marker
      {127, false, 400, 0, 0, kHandled, false},
      {128, false, 0, 7, 0, 0, true},
      {131, false, 400, 0, 1, 0, false},
      {131, false, 400, 0, 0, kHandled, false},
      {132, true, 404, 0, 0, kHandled, false},
      {133, true, 400, 0, 0, 0, true},
      {136, true, 400, kNotHandled, 0, kHandled, true},
      {139, true, 400, -1, 0, 0, true},
  };
  auto services = velcona::Services(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " service " << c.service_result << " marker " << c.marker);
    auto service = std::make_shared<FakeService>(u"sid-peer", c.service_result);
    // Every row's service has the same id, so the previous one must go first or it could be asked
    // in place of the new one.
    services->CloseAll();
    services->AddForTesting(service);
    Op o;
    Put(c.data ? o.data : o.request, c.offset, u"sid-peer");
    // Only 127 and 131 have a marker. With 1 the route ends at 0 and nobody is called; with 0 the
    // session gets the operation. The matching service is passed over either way.
    if (c.type == 127) std::memcpy(o.request.data() + 858, &c.marker, 2);
    if (c.type == 131) std::memcpy(o.request.data() + 600, &c.marker, 2);
    o.op = {c.type, 0, o.request.data(), o.data.data()};
    g_seen.clear();
    EXPECT_EQ(Route(&o.op), c.expected);
    EXPECT_EQ(service->types.size(), c.service_called ? 1u : 0u);
    EXPECT_EQ(g_seen.size(), c.expected == kHandled ? 1u : 0u);
  }
  // A service of another conference is not asked.
  auto other = std::make_shared<FakeService>(u"sid-other", 0);
  services->CloseAll();
  services->AddForTesting(other);
  Op o;
  Put(o.request, 400, u"sid-peer");
  // The other service would take this with its result 0 if it were asked, so 77 shows that its id
  // was compared first.
  o.op = {124, 0, o.request.data(), nullptr};
  EXPECT_EQ(Route(&o.op), kHandled);
  EXPECT_TRUE(other->types.empty());
}

TEST_F(RouteTest, ServiceRegistryCalls) {
  auto services = velcona::Services(true);
  std::shared_ptr<CP2PService> none;
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-x", WRVS_MEDIA_TYPE4);
  P2PServerInfo server{};
  // Complete arguments give 10 and leave the output pointer empty, while a missing output, info or
  // conference name gives 1.
  EXPECT_EQ(services->Create(&none, &info, &server, u"conf"), 10);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(services->Create(nullptr, &info, &server, u"conf"), 1);
  EXPECT_EQ(services->Create(&none, nullptr, &server, u"conf"), 1);
  EXPECT_EQ(services->Create(&none, &info, &server, nullptr), 1);

  auto a = std::make_shared<FakeService>(u"sid-a", 0);
  auto b = std::make_shared<FakeService>(u"sid-b", 0);
  auto stopped = std::make_shared<FakeService>(u"sid-s", 0);
  // Set directly and not through Stop(), so its stop count stays 0 and the last checks can show
  // that closing all skips a service that is not running.
  stopped->started_ = false;
  a->timeout_at = 1000;
  for (auto& s : {a, b, stopped}) services->AddForTesting(s);
  EXPECT_EQ(services->Find(u"sid-b"), b);
  EXPECT_EQ(services->Find(u"sid-c"), nullptr);

  // Reaches every started service, whichever conference it belongs to; the stopped one is left
  // out.
  EXPECT_EQ(VCNA_ContactOffline(u"user-9"), 0);
  EXPECT_EQ(a->removed, std::vector<std::u16string>{u"user-9"});
  EXPECT_EQ(b->removed.size(), 1u);
  EXPECT_TRUE(stopped->removed.empty());
  EXPECT_EQ(VCNA_ContactOffline(u""), 1);
  EXPECT_EQ(VCNA_ContactOffline(nullptr), 1);

  // One short of the limit: 999 >= 1000 is false, so nothing stops. At 1000 the service is stopped
  // and also leaves the registry.
  velcona::Sweep(999);
  EXPECT_EQ(a->stops, 0);
  velcona::Sweep(1000);
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(services->Find(u"sid-a"), nullptr);

  EXPECT_EQ(VCNA_CloseAllService(), 0);
  // Exactly one stop also shows that neither sweep touched b, whose limit was left at the default.
  EXPECT_EQ(b->stops, 1);
  EXPECT_EQ(stopped->stops, 0);
  EXPECT_EQ(services->Find(u"sid-b"), nullptr);
}

}  // namespace
