/*
 * Exercises the JID parser and the static tables of CKTPPeer: peers by bare JID, file sources that
 * wait for their sender, holders by sid, the fetched set and the own JID. A source from an unknown
 * sender stays pending until a peer with that user is announced; it then becomes a holder, or is
 * dropped if it is older than the peer's start time. Source times are in milliseconds, while peer
 * start times and the clock are in microseconds. The tables are shared by the whole process, so
 * the fixture clears them around each test and pins the clock. Most refusals are checked by return
 * value, log record and what the table holds afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "kiteport/ktp_peer.h"
#include "kiteport/peer_jid.h"
#include "platform/clock.h"
#include "tools/testsupport/log_capture.h"

using namespace kiteport;

namespace {

constexpr int64_t kNow = 1'700'000'000'000'000;  // µs since 1970, the tests' fixed "now"
// A plain function rather than a lambda with state, because the clock hook is handed a function's
// address.
int64_t FixedNow() { return kNow; }

class PeerTable : public ::testing::Test {
 protected:
  // The clock is pinned before the test body runs, since a source time of 0 and an author string
  // without a usable start time both fall back to the present time.
  void SetUp() override {
    zplat::SetWallSource(&FixedNow);
    CKTPPeer::Clear();
  }
  // The clock override outlives the fixture object, so it has to be taken back here or later tests
  // in the same process would still see kNow.
  void TearDown() override {
    CKTPPeer::Clear();
    zplat::SetWallSource(nullptr);
  }
  // Goes through the four-argument AddPeer, where address and port come as one string; this is the
  // client's own announcement. The default author puts the peer's start at 5000 µs, so sources
  // dated "now" are newer than the peer and are accepted.
  static int Announce(const char* jid, const char* service, const char* author = "A-B-ST(5000)") {
    return CKTPPeer::AddPeer(jid, service, author, "0X0105:0X0105");
  }
  // A new fixture object is built for every test, so the record counts below refer to one test
  // only, or to what followed the last Clear().
  zvtest::LogCapture log_;
};

// The first '@' ends the user, and only a '/' after it starts the resource. So "u1@d1@e/r" gives
// domain "d1@e", and "u1@d1/r1/x" keeps "r1/x" as one resource. The has_ flags tell a part that is
// absent from one that is present.
TEST(PeerJID, Parse) {
  struct Case {
    const char* in;
    const char* bare;
    const char* user;
    const char* domain;
    bool has_domain;
    const char* resource;
    bool has_resource;
  } cases[] = {
      {"u1@d1/r1", "u1@d1", "u1", "d1", true, "r1", true},
      {"u1@d1", "u1@d1", "u1", "d1", true, "", false},
      {"u1", "u1", "u1", "", false, "", false},
      {"u1/r1", "u1/r1", "u1/r1", "", false, "", false},  // no '@': nothing is cut
      {"@d1/r", "@d1", "", "d1", true, "r", true},
      {"u1@d1/r1/x", "u1@d1", "u1", "d1", true, "r1/x", true},
      {"u1@d1@e/r", "u1@d1@e", "u1", "d1@e", true, "r", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    CPeerJID j(c.in);
    EXPECT_FALSE(j.IsNull());
    EXPECT_EQ(j.full(), c.in);
    EXPECT_EQ(j.bare(), c.bare);
    EXPECT_EQ(j.user(), c.user);
    EXPECT_EQ(j.domain(), c.domain);
    EXPECT_EQ(j.has_domain(), c.has_domain);
    EXPECT_EQ(j.resource(), c.resource);
    EXPECT_EQ(j.has_resource(), c.has_resource);
  }
  // Null and the empty string both give the null JID, whereas "@d1/r" above does not, although its
  // user part is empty.
  EXPECT_TRUE(CPeerJID(nullptr).IsNull());
  EXPECT_TRUE(CPeerJID("").IsNull());
}

TEST(PeerJID, IsMyselfAndJidEqual) {
  zvtest::LogCapture log;
  // Only the user parts are compared, so another domain or resource is still the same user; the
  // parts must match whole, which keeps u1 apart from u10.
  EXPECT_TRUE(CPeerJID::IsMyself(CPeerJID("u1@d1/r1"), "u1@d2/r9"));
  EXPECT_TRUE(CPeerJID::IsMyself(CPeerJID("u1"), "u1@d2"));
  EXPECT_FALSE(CPeerJID::IsMyself(CPeerJID("u1@d1"), "u10@d1"));
  EXPECT_FALSE(CPeerJID::IsMyself(CPeerJID("u1@d1"), ""));
  EXPECT_EQ(log.Count("cid is empty"), 0);
  // A JID with an empty user counts as empty here, even when it has a domain: "@d1" does not match
  // itself. Both calls leave a record, while an empty second argument above leaves none.
  EXPECT_FALSE(CPeerJID::IsMyself(CPeerJID(), "u1@d1"));
  EXPECT_FALSE(CPeerJID::IsMyself(CPeerJID("@d1"), "@d1"));
  EXPECT_EQ(log.Count("cid is empty"), 2);

  // Unlike IsMyself, this compares the whole strings, resource and letter case included.
  EXPECT_TRUE(jid_equal("u1@d1", "u1@d1"));
  EXPECT_FALSE(jid_equal("u1@d1", "u1@d1/r1"));
  EXPECT_FALSE(jid_equal("U1@d1", "u1@d1"));
  EXPECT_EQ(log.Count("jids is empty"), 0);
  // Two empty JIDs are not equal, so an entry without a sender can't be matched by passing an
  // empty string.
  EXPECT_FALSE(jid_equal("", ""));
  EXPECT_FALSE(jid_equal(nullptr, "u1"));
  EXPECT_EQ(log.Count("jids is empty"), 2);
}

TEST(PeerRecord, VersionLists) {
  // The list is split at ':' and one matching entry is enough. An entry must match in full, with
  // either case of the 'x': "0X01050" and " 0X0105" fail, while "0X0104:0x0105:x" passes on its
  // second entry.
  struct Case {
    const char* versions;
    bool ok;
  } cases[] = {
      {"0X0105", true},        {"0x0105", true},          {"0X0104:0X0105", true},
      {"0X0105:0X0105", true}, {"0X0104:0x0105:x", true}, {":0X0105", true},
      {"0X0104", false},       {"", false},               {nullptr, false},
      {"0X01050", false},      {"0X010", false},          {"0X0104:0X0106", false},
      {" 0X0105", false},      {"0Y0105", false},         {"::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versions ? c.versions : "(null)");
    EXPECT_EQ(CKTPPeer::IsVersionSupported(c.versions), c.ok);
  }
}

// The number after "-ST(" is taken as the start time only if it lies above 0 and below now;
// anything else yields now. The closing bracket is not required and blanks before the digits are
// skipped.
TEST(PeerRecord, StartTimeFromAuthor) {
  struct Case {
    const char* author;
    int64_t start;
  } cases[] = {
      {"0000ABCD-12345678-ST(5000)", 5000},
      {"-ST(5000", 5000},
      {"x-ST(  42)", 42},
      {"x-ST(0)", kNow},
      {"x-ST(-5)", kNow},
      {"x-ST()", kNow},
      {"x-ST(abc)", kNow},
      {"x-ST(1700000000000000)", kNow},  // equal to now is not a past time
      {"x-ST(1699999999999999)", kNow - 1},
      {"x-ST(1700000000000001)", kNow},  // in the future
      {"x-ST(99999999999999999999999)", kNow},  // beyond 64 bits
      {"no marker", kNow},
      {"", kNow},
      {nullptr, kNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.author ? c.author : "(null)");
    EXPECT_EQ(CKTPPeer::StartTimeOf(c.author, kNow), c.start);
  }
  // This test doesn't use the fixture, so it pins and restores the clock itself; the constructor
  // reads it when the author string holds no start time.
  zplat::SetWallSource(&FixedNow);
  EXPECT_EQ(CKTPPeer("u1@d1", 1, "1.2.3.4", "a-b-ST(77)", "0X0105").start_time, 77);
  EXPECT_EQ(CKTPPeer("u1@d1", 1, "1.2.3.4", "a-b", "0X0105").start_time, kNow);
  zplat::SetWallSource(nullptr);
}

// Port, address and author must all be set for a record to count as valid. The version list plays
// no part, as the accepted record has an empty one.
TEST(PeerRecord, Validity) {
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer()));
  EXPECT_TRUE(CKTPPeer::IsValid(CKTPPeer("j", 1, "1.2.3.4", "a", "")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer("j", 0, "1.2.3.4", "a", "")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer("j", 1, "", "a", "")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer("j", 1, "1.2.3.4", "", "")));
  EXPECT_EQ(CKTPPeer::GetAuthor(CKTPPeer("j", 1, "1.2.3.4", "key", "")), "key");
}

// The resource is dropped both when storing and when looking up, so the second announcement
// overwrites the first and any resource finds it.
TEST_F(PeerTable, BareJidReplacement) {
  ASSERT_EQ(Announce("u1@d1/r1", "10.0.0.1:2701", "key-1"), 0);
  ASSERT_EQ(Announce("u1@d1/r2", "10.0.0.2:2702", "key-2"), 0);
  for (const char* q : {"u1@d1", "u1@d1/r1", "u1@d1/anything"}) {
    CKTPPeer p = CKTPPeer::GetPeerForJID(q);
    EXPECT_EQ(p.jid, "u1@d1");
    EXPECT_EQ(p.ip, "10.0.0.2");
    EXPECT_EQ(p.port, 2702);
    EXPECT_EQ(p.author, "key-2");
  }
}

TEST_F(PeerTable, JidWithoutAt) {
  ASSERT_EQ(Announce("u1", "10.0.0.1:2701"), 0);
  EXPECT_EQ(CKTPPeer::GetPeerForJID("u1").ip, "10.0.0.1");
  // Without an '@' the entire JID serves as the user part, so the lookup by user finds it too.
  EXPECT_EQ(CKTPPeer::GetPeerForUID("u1").jid, "u1");
  // Without '@' a slash is part of the name: u1/r1 is another peer.
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("u1/r1")));
}

TEST_F(PeerTable, ServiceFormRefusals) {
  // One byte over the longest author the service form takes; the next test shows 254 being
  // accepted. An over-long author gives the same record as an empty one.
  const std::string long_author(255, 'k');
  struct Case {
    const char* jid;
    const char* service;
    const char* author;
    const char* versions;
    const char* record;  // nullptr: refused without a record
  } cases[] = {
      {"u1@d1", "10.0.0.1:0", "a", "0X0105", nullptr},
      {"u1@d1", "10.0.0.1:http", "a", "0X0105", nullptr},
      {"u1@d1", "10.0.0.1:", "a", "0X0105", nullptr},
      {"u1@d1", "10.0.0.1", "a", "0X0105", "Not found port for 10.0.0.1"},
      {"u1@d1", "", "a", "0X0105", "service is emtpy"},
      {"u1@d1", nullptr, "a", "0X0105", "service is emtpy"},
      {"u1@d1", "10.0.0.1:1", "", "0X0105", "auth is empty"},
      {"u1@d1", "10.0.0.1:1", long_author.c_str(), "0X0105", "auth is empty"},
      {"u1@d1", "10.0.0.1:1", "a", "0X0104", "Not support version : 0X0104"},
      {"u1@d1", "10.0.0.1:1", "a", nullptr, "Not support version : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service ? c.service : "(null)") + " " + (c.record ? c.record : ""));
    // Puts a valid peer under the same bare JID first, so the lookup at the end proves that a
    // refusal removes the earlier record and doesn't merely fail to store a new one.
    ASSERT_EQ(Announce("u1@d1/r0", "10.9.9.9:2701"), 0);
    // Needed because the silent refusals are checked by an empty log, which must not contain
    // anything from earlier cases.
    log_.Clear();
    EXPECT_EQ(CKTPPeer::AddPeer(c.jid, c.service, c.author, c.versions), -1);
    if (c.record != nullptr) {
      EXPECT_TRUE(log_.Has(c.record));
    } else {
      // A port text that converts to 0 is refused without a record; only a service with no ':' at
      // all reports the missing port.
      EXPECT_TRUE(log_.Records().empty());
    }
    // A refused announcement leaves no peer under the JID.
    EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("u1@d1")));
  }
}

// A JID may have at most 49 bytes here: 43 or 44 letters plus the 6 bytes of "@d1.cn" land on
// either side of that limit.
TEST_F(PeerTable, ServiceFormJidAndLengthLimits) {
  const std::string jid49 = std::string(43, 'u') + "@d1.cn";  // 49 bytes
  const std::string jid50 = std::string(44, 'u') + "@d1.cn";  // 50 bytes
  EXPECT_EQ(Announce(jid49.c_str(), "10.0.0.1:1"), 0);
  ASSERT_EQ(Announce("u2@d1", "10.0.0.1:1"), 0);
  EXPECT_EQ(Announce(jid50.c_str(), "10.0.0.1:1"), -1);
  EXPECT_EQ(Announce("", "10.0.0.1:1"), -1);
  EXPECT_EQ(Announce(nullptr, "10.0.0.1:1"), -1);
  // Too long, empty and null JIDs all leave the same record, hence three.
  EXPECT_EQ(log_.Count("sJID is emtpy"), 3);
  // A refusal at the JID check touches nothing.
  EXPECT_TRUE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("u2@d1")));
  EXPECT_EQ(Announce("u3@d1", "10.0.0.1:1", std::string(254, 'k').c_str()), 0);
}

// The port keeps only its low 16 bits: 70000 - 65536 = 4464, and 65537 becomes 1. Reading stops at
// the first character that is not a digit, and the address is whatever precedes the first ':',
// with no check that it is numeric.
TEST_F(PeerTable, OutOfRangePortIsTruncated) {
  struct Case {
    const char* service;
    uint16_t port;
    const char* ip;
  } cases[] = {
      {"10.0.0.1:70000", 4464, "10.0.0.1"},
      {"10.0.0.1:65535", 65535, "10.0.0.1"},
      {"10.0.0.1:65537", 1, "10.0.0.1"},
      {"10.0.0.1:2701x", 2701, "10.0.0.1"},
      {"10.0.0.1:2701:9", 2701, "10.0.0.1"},
      {"host:1", 1, "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    ASSERT_EQ(Announce("u1@d1", c.service), 0);
    CKTPPeer p = CKTPPeer::GetPeerForJID("u1@d1");
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.ip, c.ip);
  }
  // The zero check comes after the truncation, so 65536 is refused just like a port of 0.
  EXPECT_EQ(Announce("u1@d1", "10.0.0.1:65536"), -1);  // truncates to 0
}

// The five-argument AddPeer takes address and port separately and is the path for records learned
// from the network. Its record texts differ from those of the service form, so they are checked
// separately.
TEST_F(PeerTable, DirectFormChecks) {
  struct Case {
    const char* jid;
    const char* ip;
    uint16_t port;
    const char* author;
    const char* versions;
    const char* record;
  } cases[] = {
      {"", "1.2.3.4", 1, "a", "0X0105", "sJID is emtpy"},
      {"u1@d1", "", 1, "a", "0X0105", "sIP is empty"},
      {"u1@d1", "1.2.3.4", 0, "a", "0X0105", "nPort is lower 0"},
      {"u1@d1", "1.2.3.4", 1, "", "0X0105", "auth is emtpy"},
      {"u1@d1", "1.2.3.4", 1, "a", "1", "Not support version : 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    log_.Clear();
    EXPECT_EQ(CKTPPeer::AddPeer(c.jid, c.ip, c.port, c.author, c.versions), -1);
    EXPECT_TRUE(log_.Has(c.record));
    EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("u1@d1")));
  }
  // No length limits in the direct form.
  const std::string long_jid = std::string(60, 'u') + "@d1/r";
  // Together with the 65-byte JID above, this exceeds both limits of the service form.
  const std::string long_author(300, 'k');
  EXPECT_EQ(CKTPPeer::AddPeer(long_jid.c_str(), "1.2.3.4", 9, long_author.c_str(), "0X0105"), 0);
  EXPECT_EQ(CKTPPeer::GetPeerForJID(long_jid.c_str()).author, long_author);
}

TEST_F(PeerTable, NetworkRecordNeverReplacesAnnouncedOne) {
  ASSERT_EQ(Announce("u1@d1/r1", "10.0.0.1:2701", "real-key"), 0);
  // A request or a redirect that claims the same identity.
  EXPECT_EQ(CKTPPeer::AddPeer("u1@d1/evil", "10.6.6.6", 6666, "forged-key", "0X0105"), 0);
  // The return value can't show which record won, because AddPeer reports 0 even when it leaves
  // the existing one in place; the fields have to be read back.
  CKTPPeer p = CKTPPeer::GetPeerForJID("u1@d1");
  EXPECT_EQ(p.ip, "10.0.0.1");
  EXPECT_EQ(p.port, 2701);
  EXPECT_EQ(p.author, "real-key");

  // An unknown peer may be learned from the network, and is not replaced by another claim.
  EXPECT_EQ(CKTPPeer::AddPeer("u2@d1/r", "10.0.0.2", 2702, "key-2", "0X0105"), 0);
  EXPECT_EQ(CKTPPeer::AddPeer("u2@d1/x", "10.6.6.6", 6666, "forged-key", "0X0105"), 0);
  // Among learned records the first one stays, whereas a client announcement replaces either kind.
  EXPECT_EQ(CKTPPeer::GetPeerForJID("u2@d1").author, "key-2");
  // The client's announcement does replace a learned record.
  ASSERT_EQ(Announce("u2@d1", "10.0.0.3:2703", "announced-2"), 0);
  EXPECT_EQ(CKTPPeer::GetPeerForJID("u2@d1").author, "announced-2");
  // And after the client removes the peer, the network may add it again.
  CKTPPeer::RemovePeer("u2@d1/whatever");
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("u2@d1")));
  EXPECT_EQ(CKTPPeer::AddPeer("u2@d1", "10.0.0.4", 2704, "key-4", "0X0105"), 0);
  EXPECT_EQ(CKTPPeer::GetPeerForJID("u2@d1").ip, "10.0.0.4");
}

// Empty or null JIDs and empty user names are logged, but an empty or unknown sid is an ordinary
// miss that leaves no record.
TEST_F(PeerTable, LookupRefusals) {
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID(nullptr)));
  EXPECT_EQ(log_.Count("The jid is null"), 2);
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForUID("")));
  EXPECT_EQ(log_.Count("The uid is null"), 1);
  CKTPPeer::RemovePeer("");
  EXPECT_EQ(log_.Count("JID is null or empty"), 1);
  log_.Clear();
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("unknown")));
  EXPECT_TRUE(log_.Records().empty());
}

TEST_F(PeerTable, LookupByUidOrder) {
  ASSERT_EQ(Announce("u1@d2", "10.0.0.2:1"), 0);
  ASSERT_EQ(Announce("u1@d1", "10.0.0.1:1"), 0);
  ASSERT_EQ(Announce("@u1", "10.0.0.9:1"), 0);   // begins with '@': never a user match
  ASSERT_EQ(Announce("u10@d0", "10.0.0.7:1"), 0);  // a longer user part is not u1
  // u1@d2 was announced first, yet u1@d1 is returned: with several domains for one user, the
  // earliest announcement has no priority.
  EXPECT_EQ(CKTPPeer::GetPeerForUID("u1").jid, "u1@d1");
  EXPECT_EQ(CKTPPeer::GetPeerForUID("u10").jid, "u10@d0");
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForUID("u")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForUID("d1")));
}

TEST_F(PeerTable, PromotionBoundary) {
  // The peer started at 5000 µs; a message at 5 ms is not older than that.
  CKTPPeer::AddFileSource("u1@d1/r1", "sidA", 5);
  CKTPPeer::AddFileSource("u2@d1/r1", "sidB", 5);
  CKTPPeer::AddFileSource("u3@d1", "sidC", 5);
  // No peer is known yet, so the source can only wait; a lookup by sid sees holders and not
  // pending sources.
  EXPECT_TRUE(CKTPPeer::HasPendingSource("sidA"));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("sidA")));

  // 5 ms × 1000 = 5000 µs equals the start time, and equal is enough for promotion. The resource
  // differs from the one in the source and doesn't matter.
  ASSERT_EQ(Announce("u1@d1/r7", "10.0.0.1:2701", "aaaa-bbbb-ST(5000)"), 0);
  EXPECT_FALSE(CKTPPeer::HasPendingSource("sidA"));
  EXPECT_EQ(CKTPPeer::GetPeerForSID("sidA").ip, "10.0.0.1");

  // The user part alone ties a source to a peer, so u2@d5 settles the source sent by u2@d1. Here
  // 5000 is below 5001, so the source is dropped for good instead of waiting for another
  // announcement.
  ASSERT_EQ(Announce("u2@d5", "10.0.0.2:2701", "aaaa-bbbb-ST(5001)"), 0);
  EXPECT_FALSE(CKTPPeer::HasPendingSource("sidB"));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("sidB")));
  EXPECT_TRUE(log_.Has("The time of task for sidB early:5000  5001"));

  // Other senders' sources stay pending.
  EXPECT_TRUE(CKTPPeer::HasPendingSource("sidC"));
}

// Times beyond the microsecond range saturate instead of wrapping. A wrapped product could change
// sign, making a very late message look older than the peer or the reverse.
TEST_F(PeerTable, PromotionTimesNeverOverflow) {
  const int64_t huge = INT64_MAX / 1000 + 1;  // ×1000 would overflow
  CKTPPeer::AddFileSource("u1@d1", "late", huge);
  CKTPPeer::AddFileSource("u1@d1/x", "latest", INT64_MAX);
  CKTPPeer::AddFileSourceByUID("u1", "early", -huge);
  CKTPPeer::AddFileSourceByUID("u1", "earliest", INT64_MIN);
  ASSERT_EQ(Announce("u1@d1", "10.0.0.1:1", "a-b-ST(5000)"), 0);
  EXPECT_TRUE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("late")));
  EXPECT_TRUE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("latest")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("early")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("earliest")));
  // The logged time is INT64_MIN itself, which shows the clamped value and not a wrapped product.
  EXPECT_TRUE(log_.Has("The time of task for earliest early:-9223372036854775808  5000"));
  // An announcement uses up the sender's pending sources whether they are promoted or rejected as
  // too old.
  for (const char* sid : {"late", "latest", "early", "earliest"})
    EXPECT_FALSE(CKTPPeer::HasPendingSource(sid)) << sid;
}

TEST_F(PeerTable, SourceForKnownPeerAndDuplicates) {
  ASSERT_EQ(Announce("u1@d1", "10.0.0.1:1"), 0);
  ASSERT_EQ(Announce("u2@d1", "10.0.0.2:1"), 0);
  // The peer is already in the table, so the source skips the pending stage and becomes a holder
  // at once.
  CKTPPeer::AddFileSource("u1@d1/r1", "sid", 0);  // 0: now
  EXPECT_FALSE(CKTPPeer::HasPendingSource("sid"));
  EXPECT_EQ(CKTPPeer::GetPeerForSID("sid").ip, "10.0.0.1");
  CKTPPeer::AddFileSource("u2@d1", "sid", 0);  // a second holder claim changes nothing
  EXPECT_EQ(CKTPPeer::GetPeerForSID("sid").ip, "10.0.0.1");

  CKTPPeer::AddFileSource("u3@d1", "wait", 1000);
  CKTPPeer::AddFileSource("u4@d1", "wait", 2000);  // the first waiting source stays
  // The claim by u4 was ignored while the one by u3 was waiting, so announcing u4 promotes
  // nothing; only u3 can settle this sid.
  ASSERT_EQ(Announce("u4@d1", "10.0.0.4:1", "a-b-ST(1)"), 0);
  EXPECT_TRUE(CKTPPeer::HasPendingSource("wait"));
  ASSERT_EQ(Announce("u3@d1", "10.0.0.3:1", "a-b-ST(1)"), 0);
  EXPECT_EQ(CKTPPeer::GetPeerForSID("wait").ip, "10.0.0.3");
}

TEST_F(PeerTable, SourceRefusalsAndOwnUser) {
  CKTPPeer::AddFileSource("", "sid", 0);
  EXPECT_TRUE(log_.Has("The JID is empty"));
  CKTPPeer::AddFileSource("u2@d1", "", 0);
  EXPECT_TRUE(log_.Has("The sid is empty"));
  EXPECT_EQ(log_.Count("cid is empty"), 1);  // no own JID yet: recorded, then on

  CKTPPeer::SetMyJID("u1@d1/r1", "r1");
  ASSERT_EQ(CKTPPeer::GetMyJID(), "u1@d1/r1");
  // A source from the user's own account is ignored on any domain. Announcing that account
  // afterwards proves that nothing had been queued for it.
  CKTPPeer::AddFileSource("u1@d2/r9", "mine", 1000);  // the same user on another domain
  EXPECT_FALSE(CKTPPeer::HasPendingSource("mine"));
  ASSERT_EQ(Announce("u1@d2", "10.0.0.1:1", "a-b-ST(1)"), 0);
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("mine")));

  CKTPPeer::AddFileSourceByUID("", "s", 0);
  EXPECT_TRUE(log_.Has("The uid is null"));
  CKTPPeer::AddFileSourceByUID("u5", "", 0);
  EXPECT_TRUE(log_.Has("The sid is null"));
}

TEST_F(PeerTable, SourcesByUid) {
  ASSERT_EQ(Announce("u1@d1/r1", "10.0.0.1:1"), 0);
  CKTPPeer::AddFileSourceByUID("u1", "known", 0);
  EXPECT_EQ(CKTPPeer::GetPeerForSID("known").jid, "u1@d1");

  CKTPPeer::AddFileSourceByUID("u2/pc", "cut", 5000);  // stored with the sender "u2"
  CKTPPeer::AddFileSourceByUID("/u3", "uncut", 5000);  // a leading '/' is not cut
  EXPECT_TRUE(CKTPPeer::HasPendingSource("cut"));
  // Senders are compared as whole strings and the argument is not cut, so "u2/pc" misses the
  // stored "u2", while "/u3" matches because it was stored uncut.
  CKTPPeer::RemoveCacheBySender("u2/pc");
  EXPECT_TRUE(CKTPPeer::HasPendingSource("cut"));
  CKTPPeer::RemoveCacheBySender("/u3");
  EXPECT_FALSE(CKTPPeer::HasPendingSource("uncut"));
  // A source added by user name alone is promoted by the first announcement of that user, whatever
  // its domain.
  ASSERT_EQ(Announce("u2@d9/x", "10.0.0.2:1", "a-b-ST(1)"), 0);
  EXPECT_EQ(CKTPPeer::GetPeerForSID("cut").ip, "10.0.0.2");
}

TEST_F(PeerTable, RemoveCaches) {
  CKTPPeer::AddFileSource("u1@d1/r1", "s1", 1000);  // stored with the bare sender u1@d1
  CKTPPeer::AddFileSource("u1@d1", "s2", 1000);
  CKTPPeer::AddFileSource("u2@d1", "s3", 1000);
  // The argument is not reduced to its bare form, so a full JID removes nothing; callers have to
  // pass the sender as it is stored.
  CKTPPeer::RemoveCacheBySender("u1@d1/r1");
  EXPECT_TRUE(CKTPPeer::HasPendingSource("s1"));
  EXPECT_TRUE(CKTPPeer::HasPendingSource("s2"));
  log_.Clear();
  // An empty sender matches no entry, yet the comparison still runs against each of the three
  // pending sources and logs every time.
  CKTPPeer::RemoveCacheBySender("");
  EXPECT_EQ(log_.Count("jids is empty"), 3);  // once per pending source
  CKTPPeer::RemoveCacheBySender("u1@d1");
  EXPECT_FALSE(CKTPPeer::HasPendingSource("s1"));
  EXPECT_FALSE(CKTPPeer::HasPendingSource("s2"));
  EXPECT_TRUE(CKTPPeer::HasPendingSource("s3"));

  CKTPPeer::RemoveCacheByID("s3");
  EXPECT_FALSE(CKTPPeer::HasPendingSource("s3"));

  // Removing the pending source of a promoted sid leaves its holder.
  CKTPPeer::AddFileSource("u4@d1", "s4", 1000);
  ASSERT_EQ(Announce("u4@d1", "10.0.0.4:1", "a-b-ST(1)"), 0);
  // The source has already become a holder, and this call touches only the pending table.
  CKTPPeer::RemoveCacheByID("s4");
  EXPECT_EQ(CKTPPeer::GetPeerForSID("s4").ip, "10.0.0.4");
  // A removed peer no longer answers for its files.
  CKTPPeer::RemovePeer("u4@d1/r");
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("s4")));
}

// The given resource replaces the one inside the JID. If either argument is empty or null, the own
// JID ends up empty and any earlier value is lost.
TEST_F(PeerTable, MyJID) {
  CKTPPeer::SetMyJID("u1@d1/r1", "r2");
  EXPECT_EQ(CKTPPeer::GetMyJID(), "u1@d1/r2");
  CKTPPeer::SetMyJID("u1@d1", "");
  EXPECT_EQ(CKTPPeer::GetMyJID(), "");
  CKTPPeer::SetMyJID("u1", "pc");
  EXPECT_EQ(CKTPPeer::GetMyJID(), "u1/pc");
  CKTPPeer::SetMyJID(nullptr, "pc");
  EXPECT_EQ(CKTPPeer::GetMyJID(), "");
}

TEST_F(PeerTable, FetchedSetAndClear) {
  EXPECT_FALSE(CKTPPeer::WasDownloaded("s"));
  CKTPPeer::SetDownloaded("s");
  // An empty sid is not stored, so it can't later pass as a fetched file.
  CKTPPeer::SetDownloaded("");
  EXPECT_TRUE(CKTPPeer::WasDownloaded("s"));
  EXPECT_FALSE(CKTPPeer::WasDownloaded(""));

  ASSERT_EQ(Announce("u1@d1", "10.0.0.1:1"), 0);
  CKTPPeer::AddFileSource("u1@d1", "held", 0);
  // u2@d1 is unknown, so this one stays pending; with the holder above, both source tables have an
  // entry for Clear() to remove.
  CKTPPeer::AddFileSource("u2@d1", "waiting", 0);
  CKTPPeer::SetMyJID("me@d1", "pc");
  CKTPPeer::Clear();
  EXPECT_FALSE(CKTPPeer::WasDownloaded("s"));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("u1@d1")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("held")));
  EXPECT_FALSE(CKTPPeer::HasPendingSource("waiting"));
  EXPECT_EQ(CKTPPeer::GetMyJID(), "");
}

}  // namespace

namespace {

// What others can make the tables hold is bounded: the oldest such entry goes first, and a peer
// the client announced stays whatever the network adds.
TEST_F(PeerTable, LearnedPeersHoldersAndPendingSourcesAreBounded) {
  ASSERT_EQ(Announce("contact@d/r", "10.0.0.1:2701"), 0);
  const int learned = 1100;
  for (int i = 0; i < learned; ++i) {
    const std::string jid = "learned" + std::to_string(i) + "@d/r";
    ASSERT_EQ(CKTPPeer::AddPeer(jid.c_str(), "10.1.0.1", 2701, "AUTH", "0X0105"), 0);
  }
  // 1024 learned peers plus the announced contact, which doesn't count towards the limit. 1100 -
  // 1024 = 76 were evicted, so learned0 to learned75 are gone and learned76 is the oldest left.
  // Null is allowed for sizes that are not wanted.
  EXPECT_EQ(CKTPPeer::TableSizesForTesting(nullptr, nullptr), 1024u + 1u);
  EXPECT_TRUE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("contact@d")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("learned0@d")));
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("learned75@d")));
  EXPECT_TRUE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("learned76@d")));
  EXPECT_TRUE(CKTPPeer::IsValid(CKTPPeer::GetPeerForJID("learned1099@d")));

  // Sources of a known peer become holders, of an unknown one pending sources.
  const int sources = 8300;
  // Each round adds one holder and one pending source, so both tables pass their limit of 8192 by
  // 8300 - 8192 = 108 entries, and numbers 0 to 107 are evicted from each. Holders are bounded
  // even when the peer behind them was announced.
  for (int i = 0; i < sources; ++i) {
    CKTPPeer::AddFileSource("contact@d/r", ("held" + std::to_string(i)).c_str(), 0);
    CKTPPeer::AddFileSource("stranger@d/r", ("wait" + std::to_string(i)).c_str(), 0);
  }
  size_t holders = 0, pending = 0;
  CKTPPeer::TableSizesForTesting(&holders, &pending);
  EXPECT_EQ(holders, 8192u);
  EXPECT_EQ(pending, 8192u);
  EXPECT_FALSE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("held0")));
  EXPECT_TRUE(CKTPPeer::IsValid(CKTPPeer::GetPeerForSID("held8299")));
  EXPECT_FALSE(CKTPPeer::HasPendingSource("wait107"));
  EXPECT_TRUE(CKTPPeer::HasPendingSource("wait108"));
  // Removing entries keeps the order of the rest: the next eviction takes the oldest left.
  CKTPPeer::RemoveCacheByID("wait108");
  // Removing wait108 left 8191 entries, so this one fits without an eviction. The next addition
  // goes over the limit and pushes out wait109.
  CKTPPeer::AddFileSource("stranger@d/r", "wait-new", 0);
  CKTPPeer::AddFileSource("stranger@d/r", "wait-newer", 0);
  EXPECT_FALSE(CKTPPeer::HasPendingSource("wait109"));
  EXPECT_TRUE(CKTPPeer::HasPendingSource("wait110"));
  EXPECT_TRUE(CKTPPeer::HasPendingSource("wait-newer"));
}

// IsAnnounced ignores the resource but requires the key now on record: a different key fails, and
// a learned peer fails even with its correct key.
TEST_F(PeerTable, OnlyAnnouncedPeersWithTheirPresentKeyCount) {
  ASSERT_EQ(Announce("contact@d/r", "10.0.0.1:2701", "KEY-1"), 0);
  ASSERT_EQ(CKTPPeer::AddPeer("learned@d/r", "10.0.0.2", 2701, "KEY-2", "0X0105"), 0);
  struct Case {
    const char* jid;
    const char* author;
    bool announced;
  } cases[] = {{"contact@d/r", "KEY-1", true},   {"contact@d/other", "KEY-1", true},
               {"contact@d/r", "KEY-0", false},  {"learned@d/r", "KEY-2", false},
               {"nobody@d/r", "KEY-1", false},   {"", "KEY-1", false},
               {"contact@d/r", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.jid) + " " + c.author);
    EXPECT_EQ(CKTPPeer::IsAnnounced(c.jid, c.author), c.announced);
  }
  // A learned record never replaces an announced one.
  ASSERT_EQ(CKTPPeer::AddPeer("contact@d/r", "10.9.9.9", 9, "FORGED", "0X0105"), 0);
  // The forged record came through the network form and was reported as 0, but it changed neither
  // the stored key nor the announced mark.
  EXPECT_TRUE(CKTPPeer::IsAnnounced("contact@d/r", "KEY-1"));
}

}  // namespace
