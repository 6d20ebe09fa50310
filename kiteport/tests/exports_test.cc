// The export table: refusals with their records, source tokens of message bodies, the author
// string, and the module state under calls from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kiteport/kiteport.h"
#include "tools/testsupport/log_capture.h"

namespace {

// Lies between the two bounds tried in PeersAndSourceChecks (1000000000000 and 10000000000000000),
// so calls that use it add no time stamp record to the log.
constexpr int64_t kTime = 1'700'000'000'000;  // a message time in ms

// The exports work on state shared by the whole process, so each test has to begin with the
// feature on, no server running and an empty log, whatever the test before it did.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    KTP_Enable(1);
    KTP_ServerClose();
    // Has to come last: closing when nothing runs leaves a record of its own, which a test could
    // mistake for the result of its own call.
    log_.Clear();
  }
  void TearDown() override {
    KTP_Enable(1);
    // Switching the feature off does not stop a server, so the close is needed as well as the
    // enable.
    KTP_ServerClose();
  }
  // A failed ASSERT here leaves only this helper, not the test that called it. The clear drops
  // whatever the start recorded, so later checks see the test's own calls.
  void Start() {
    ASSERT_NE(KTP_ServerStart(), 0);
    log_.Clear();
  }
  // The records of one export, by text.
  bool Recorded(const std::string& function, const std::string& text) {
    // Text must be equal in full and the function must match, since several exports share one
    // wording. A record keeps matching until the next Clear, so repeated checks of the same text
    // need a Clear between them.
    for (const auto& r : log_.Records())
      if (r.function == function && r.text == text && r.source == "KTP") return true;
    return false;
  }
  zvtest::LogCapture log_;
};

TEST_F(Exports, DisabledRefusals) {
  // The call returns the value it was given: 0 here, 7 further down.
  EXPECT_EQ(KTP_Enable(0), 0);
  EXPECT_EQ(KTP_IsEnabled(), 0);
  EXPECT_EQ(KTP_ServerStart(), 0);
  EXPECT_TRUE(Recorded("KTP_ServerStart", "ktp disabled"));
  EXPECT_STREQ(KTP_ServerAuthorString(), "");
  EXPECT_EQ(KTP_AddImageSendTask("i", "/p"), -1);
  EXPECT_EQ(KTP_AddSendTask("i", "/p"), -1);
  EXPECT_EQ(KTP_AddGroupImageSendTask("i", "g", "/p"), -1);
  EXPECT_EQ(KTP_AddSucceededTask("i", "/p"), -1);
  // No server is running at this point either, yet the record expected below is the one about
  // disabling, so that check has to come before the one for a started server.
  EXPECT_EQ(KTP_AddPeer("u@d", "1.2.3.4:5", "a", "0X0105"), -1);
  EXPECT_EQ(KTP_PeerValid("u@d"), 0);
  EXPECT_EQ(KTP_FileFromKTP("s"), 0);
  EXPECT_EQ(KTP_DownloadFile("s", "/p", nullptr), -1);
  // These two return nothing, so their records are the only sign of the refusal.
  KTP_AddFileSource("u@d", "s", kTime);
  KTP_AddFileSourceWithBody("/im:a/", "u@d", kTime);
  // KTP_ServerStart is left out of this list because its wording differs: "ktp disabled" without
  // "is".
  for (const char* fn : {"KTP_AddImageSendTask", "KTP_AddSendTask", "KTP_AddGroupImageSendTask",
                         "KTP_AddSucceededTask", "KTP_AddPeer", "KTP_PeerValid",
                         "KTP_FileFromKTP", "KTP_DownloadFile", "KTP_AddFileSource",
                         "KTP_AddFileSourceWithBody"})
    EXPECT_TRUE(Recorded(fn, "ktp is disabled")) << fn;

  // A running server keeps running when the feature is switched off.
  KTP_Enable(1);
  Start();
  const uint16_t port = KTP_ServerPort();
  KTP_Enable(0);
  EXPECT_EQ(KTP_ServerPort(), port);
  EXPECT_EQ(KTP_AddImageSendTask("i", "/p"), -1);
  // The same add is refused before this line and accepted after it, with no restart between, so
  // the switch acts on each call and not just at the start.
  EXPECT_EQ(KTP_Enable(7), 7);  // any non-zero value enables
  EXPECT_EQ(KTP_AddImageSendTask("i", "/p"), 0);
}

TEST_F(Exports, NotStartedRefusals) {
  EXPECT_EQ(KTP_ServerPort(), 0);
  EXPECT_TRUE(Recorded("KTP_ServerPort", "The KTP server is not started"));
  EXPECT_EQ(KTP_AddImageSendTask("i", "/p"), -1);
  EXPECT_TRUE(Recorded("KTP_AddImageSendTask", "The KTP server is not started"));
  EXPECT_EQ(KTP_AddSucceededTask("i", "/p"), -1);
  EXPECT_TRUE(Recorded("KTP_AddSucceededTask", "ktp is not started"));
  EXPECT_EQ(KTP_AddPeer("u@d", "1.2.3.4:5", "a", "0X0105"), -1);
  EXPECT_TRUE(Recorded("KTP_AddPeer", "ktp is not started"));
  EXPECT_EQ(KTP_PeerValid("u@d"), 0);
  EXPECT_TRUE(Recorded("KTP_PeerValid", "ktp is not started"));
  KTP_AddFileSource("u@d", "s", kTime);
  EXPECT_TRUE(Recorded("KTP_AddFileSource", "ktp is not started"));
  EXPECT_EQ(KTP_DownloadFile("s", "/p", nullptr), -1);
  // The wording differs between exports and is compared exactly. No local address is set here, yet
  // the record names the server, so the server is checked before the address.
  EXPECT_TRUE(Recorded("KTP_DownloadFile", "The KTP Server is not start"));
  KTP_ResetSendinfo();
  EXPECT_TRUE(Recorded("KTP_ResetSendinfo", "The KTP server is not started"));
  // SetUp's close made the same record, but its Clear removed it, so the one found next comes from
  // this call.
  KTP_ServerClose();
  EXPECT_TRUE(Recorded("KTP_ServerClose", "The KTP server is not started"));

  // These change nothing and record nothing without a server.
  log_.Clear();
  KTP_AddFileSourceByUID("u", "s", kTime);
  EXPECT_EQ(KTP_FileFromKTP("s"), 0);
  KTP_RemovePeer("u@d");
  KTP_SetMyJID("u@d", "pc");
  KTP_RemoveCacheBySender("u@d");
  KTP_RemoveCacheByID("s");
  KTP_SetLocalIP("127.0.0.1");
  EXPECT_TRUE(log_.Records().empty());
  // The address can be set without a server and the fixture never resets it. Left set, it would
  // spoil the null address check in DownloadRefusals.
  KTP_SetLocalIP(nullptr);
}

TEST_F(Exports, StartAuthorStringAndClose) {
  EXPECT_STREQ(KTP_ServerAuthorString(), "");
  // The two readings bracket the start, so the number inside ST(...) must be the start time in the
  // unit of uv_gettime.
  const int64_t before = uv_gettime();
  const uint16_t port = KTP_ServerStart();
  const int64_t after = uv_gettime();
  ASSERT_GE(port, 2701);
  ASSERT_LT(port, 2999);
  EXPECT_EQ(KTP_ServerPort(), port);
  // Kept as a string of its own, to compare with the text after the refused start and after the
  // restart. The match results below also point into it.
  const std::string first = KTP_ServerAuthorString();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex("([0-9A-F]{8})-([0-9A-F]{8})-ST\\((\\d+)\\)")))
      << first;
  const int64_t st = std::stoll(m[3]);
  EXPECT_GE(st, before);
  EXPECT_LE(st, after);
  EXPECT_STREQ(KTP_SupportVersion(), "0X0105:0X0105");

  // A second start returns 0, not the running port, and leaves both port and author string as they
  // were.
  EXPECT_EQ(KTP_ServerStart(), 0);
  EXPECT_TRUE(Recorded("KTP_ServerStart", "The KTP server is already started"));
  EXPECT_EQ(KTP_ServerPort(), port);
  EXPECT_EQ(KTP_ServerAuthorString(), first);

  KTP_ServerClose();
  EXPECT_STREQ(KTP_ServerAuthorString(), "");
  ASSERT_NE(KTP_ServerStart(), 0);
  const std::string second = KTP_ServerAuthorString();
  ASSERT_TRUE(std::regex_match(second, std::regex("[0-9A-F]{8}-[0-9A-F]{8}-ST\\(\\d+\\)")));
  // Seventeen characters are the two hex fields and their dash (8 + 1 + 8). The start time is left
  // out because it could make the strings differ by itself.
  EXPECT_NE(second.substr(0, 17), first.substr(0, 17));  // fresh random fields
}

TEST_F(Exports, ServedTasks) {
  Start();
  EXPECT_EQ(KTP_AddImageSendTask("img", "/tmp/a.png"), 0);
  // An id serves one path: a second path under it gives -2, while the same path under another id
  // is accepted. Here -2 marks a rejected task and -1 a module that is off or not started.
  EXPECT_EQ(KTP_AddImageSendTask("img", "/tmp/b.png"), -2);
  EXPECT_EQ(KTP_AddSendTask("img2", "/tmp/a.png"), 0);
  EXPECT_EQ(KTP_AddGroupImageSendTask("grp", "g1", "/tmp/a.png"), 0);
  EXPECT_EQ(KTP_AddGroupImageSendTask("grp2", "", "/tmp/a.png"), -2);
  EXPECT_EQ(KTP_AddImageSendTask("", "/tmp/a.png"), -2);

  EXPECT_EQ(KTP_AddSucceededTask("", "/p"), -1);
  EXPECT_TRUE(Recorded("KTP_AddSucceededTask", "The sid is null or empty"));
  EXPECT_EQ(KTP_AddSucceededTask("s", ""), -1);
  EXPECT_TRUE(Recorded("KTP_AddSucceededTask", "The file path is null or empty"));
  // Both arguments are well formed, so this reaches the last check: the id must already be known
  // as a file that comes by KTP.
  EXPECT_EQ(KTP_AddSucceededTask("never", "/tmp/a.png"), -1);
  EXPECT_TRUE(Recorded("KTP_AddSucceededTask", "The file for never is not download by KTP"));
}

TEST_F(Exports, PeersAndSourceChecks) {
  Start();
  EXPECT_EQ(KTP_AddPeer("u1@d1/pc", "10.0.0.1:2701", "key-1", "0X0105:0X0105"), 0);
  // The peer was added with the resource /pc and is found without it, so the resource plays no
  // part in the lookup.
  EXPECT_EQ(KTP_PeerValid("u1@d1"), 1);
  EXPECT_EQ(KTP_PeerValid("u2@d1"), 0);

  // Both bounds are inclusive: one below the lower and one above the upper are recorded, the
  // bounds themselves are not. A null record means no time stamp complaint is expected.
  struct Case {
    int64_t time;
    const char* record;
  } times[] = {
      {999'999'999'999, "The msg time stamp is invalid (need more then 1000000000000) : 999999999999"},
      {1'000'000'000'000, nullptr},
      {10'000'000'000'000'000, nullptr},
      {10'000'000'000'000'001,
       "The msg time stamp is invalid (need not more then 10000000000000000) : 10000000000000001"},
  };
  int n = 0;
  for (const auto& c : times) {
    log_.Clear();
    // A fresh id for each case, so that a source found below cannot be left from an earlier one.
    const std::string sid = "t" + std::to_string(n++);
    KTP_AddFileSource("u1@d1/pc", sid.c_str(), c.time);
    bool time_record = false;
    // Compares only the start of the text, so that either of the two time stamp complaints counts.
    for (const auto& r : log_.Records())
      time_record = time_record || r.text.rfind("The msg time stamp is invalid", 0) == 0;
    if (c.record) {
      EXPECT_TRUE(Recorded("KTP_AddFileSource", c.record));
    } else {
      EXPECT_FALSE(time_record) << c.time;
    }
    EXPECT_EQ(KTP_FileFromKTP(sid.c_str()), 1) << c.time;  // recorded all the same
  }
  // The longest id accepted is 254 bytes; 255 is refused with a record and leaves no source.
  const std::string long_sid(255, 's');
  KTP_AddFileSource("u1@d1/pc", long_sid.c_str(), kTime);
  EXPECT_TRUE(Recorded("KTP_AddFileSource", "sid is invalid"));
  EXPECT_EQ(KTP_FileFromKTP(long_sid.c_str()), 0);
  KTP_AddFileSource("u1@d1/pc", std::string(254, 's').c_str(), kTime);
  EXPECT_EQ(KTP_FileFromKTP(std::string(254, 's').c_str()), 1);
  const std::string long_jid = std::string(46, 'u') + "@d1/pc";  // 52 bytes
  log_.Clear();
  KTP_AddFileSource(long_jid.c_str(), "lj", kTime);
  // Only the silence of the call is checked, not whether the source was kept.
  EXPECT_TRUE(log_.Records().empty());

  // The peer's sources go with its removal; the pending ones by sender or id.
  KTP_RemovePeer("u1@d1");
  // The loop above found t0, so the 0 here is the work of the removal, which also named the peer
  // without its resource.
  EXPECT_EQ(KTP_FileFromKTP("t0"), 0);
}

TEST_F(Exports, SourcesFromMessageBodies) {
  Start();
  ASSERT_EQ(KTP_AddPeer("u1@d1", "10.0.0.1:2701", "key-1", "0X0105"), 0);
  // Lets the last case find its peer from the bare user id 12345.
  ASSERT_EQ(KTP_AddPeer("12345@d1", "10.0.0.2:2701", "key-2", "0X0105"), 0);
  // All cases share one server and sources stay between them, so each id may appear in one case
  // only. In /im:first1/au:second1/ the slash after first1 is used up as its end, which leaves
  // au:second1/ without an opening slash.
  struct Case {
    const char* name;
    const char* body;
    const char* sender;
    std::vector<std::string> found, absent;
    const char* record;
  } cases[] = {
      {"two tokens from a desktop resource", "see /im:abc/ and /au:def/ ok", "u1@d1/ZOR",
       {"abc", "def"}, {}, nullptr},
      {"osx resource", "/im:mac1/", "u1@d1/osx", {"mac1"}, {}, nullptr},
      {"no resource", "/au:bare1/", "u1@d1", {"bare1"}, {}, nullptr},
      {"unsupported resource", "/im:web1/ /au:web2/", "u1@d1/web", {}, {"web1", "web2"},
       "KTP not support for u1@d1/web"},
      {"resource that only starts right", "/im:zor1/", "u1@d1/ZORx", {}, {"zor1"},
       "KTP not support for u1@d1/ZORx"},
      {"no closing slash", "text /im:open1", "u1@d1/ZOR", {}, {"open1"}, nullptr},
      {"the closing slash starts no token", "/im:first1/au:second1/", "u1@d1/ZOR", {"first1"},
       {"second1"}, nullptr},
      {"other markers and case", "/IM:up1/ /xx:x1/ /im/ x", "u1@d1/ZOR", {}, {"up1", "x1"},
       nullptr},
      {"user id sender", "/im:num1/", "12345", {"num1"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    KTP_AddFileSourceWithBody(c.body, c.sender, kTime);
    for (const auto& sid : c.found) EXPECT_EQ(KTP_FileFromKTP(sid.c_str()), 1) << sid;
    for (const auto& sid : c.absent) EXPECT_EQ(KTP_FileFromKTP(sid.c_str()), 0) << sid;
    if (c.record) {
      EXPECT_TRUE(Recorded("KTP_AddFileSourceWithBody", c.record));
    }
  }
  log_.Clear();
  // An empty body or an empty sender is dropped without a record, unlike an unsupported resource.
  KTP_AddFileSourceWithBody("", "u1@d1", kTime);
  KTP_AddFileSourceWithBody("/im:x/", "", kTime);
  EXPECT_TRUE(log_.Records().empty());
}

// Each step supplies what the one before lacked, which fixes the order of the checks: local
// address, id, path, then peer.
TEST_F(Exports, DownloadRefusals) {
  Start();
  EXPECT_EQ(KTP_DownloadFile("s", "/tmp/x", nullptr), -1);
  EXPECT_TRUE(Recorded("KTP_DownloadFile", "The local upd ip is null"));
  KTP_SetLocalIP("127.0.0.1");
  EXPECT_EQ(KTP_DownloadFile("", "/tmp/x", nullptr), -1);
  EXPECT_EQ(KTP_DownloadFile(std::string(255, 's').c_str(), "/tmp/x", nullptr), -1);
  // The empty id and the one of 255 bytes give the same text, so the records are counted.
  EXPECT_EQ(log_.Count("The sid is null"), 2);
  EXPECT_EQ(KTP_DownloadFile("s", "", nullptr), -1);
  EXPECT_TRUE(Recorded("KTP_DownloadFile", "The file path is null"));
  EXPECT_EQ(KTP_DownloadFile("unknown", "/tmp/x", nullptr), -1);
  EXPECT_TRUE(Recorded("KTP_DownloadFile", "The peer for unknown(sid) is not valid"));
  KTP_SetLocalIP(nullptr);
}

TEST_F(Exports, CloseEmptiesTheTables) {
  Start();
  KTP_SetMyJID("me@d1", "pc");
  ASSERT_EQ(KTP_AddPeer("u1@d1", "10.0.0.1:2701", "key-1", "0X0105"), 0);
  // u1@d1 is a known peer, so this source is held at once; u2@d1 is not, so the next one waits for
  // its peer.
  KTP_AddFileSource("u1@d1", "held", kTime);
  KTP_AddFileSource("u2@d1", "pending", kTime);
  // Without this, the 0 after the restart could also mean that the source was never taken.
  ASSERT_EQ(KTP_FileFromKTP("held"), 1);
  KTP_ServerClose();
  Start();
  EXPECT_EQ(KTP_PeerValid("u1@d1"), 0);
  EXPECT_EQ(KTP_FileFromKTP("held"), 0);
  // The pending source went too: the peer's arrival promotes nothing.
  ASSERT_EQ(KTP_AddPeer("u2@d1", "10.0.0.2:2701", "a-b-ST(1)", "0X0105"), 0);
  EXPECT_EQ(KTP_FileFromKTP("pending"), 0);
  // Tasks must be announced again for the new server.
  EXPECT_EQ(KTP_AddImageSendTask("img", "/tmp/a.png"), 0);
}

// The module's globals under calls from several threads: a download's refusals read the local
// address while it changes, and tasks, peers and sources are added meanwhile.
TEST_F(Exports, CallsFromSeveralThreads) {
  Start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Runs until told to stop, so the address keeps switching between set and null for as long as
    // the other threads work.
    for (int i = 0; !stop; ++i) KTP_SetLocalIP(i % 2 ? "127.0.0.1" : nullptr);
  });
  threads.emplace_back([&] {
    // Refused whichever value the address has, for the null address or for the unknown id, so no
    // transfer begins.
    for (int i = 0; i < 300; ++i) (void)KTP_DownloadFile("nobody-holds-it", "/tmp/x", nullptr);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      const std::string id = "task" + std::to_string(i);
      (void)KTP_AddImageSendTask(id.c_str(), "/tmp/a.png");
      (void)KTP_ServerPort();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      // Only 20 names for 300 rounds, so each peer is added 15 times, mostly while it already has
      // sources.
      const std::string jid = "p" + std::to_string(i % 20) + "@d";
      (void)KTP_AddPeer(jid.c_str(), "10.0.0.1:2701", "a-b-ST(1)", "0X0105");
      KTP_AddFileSource(jid.c_str(), ("s" + std::to_string(i)).c_str(), kTime);
      (void)KTP_FileFromKTP(("s" + std::to_string(i)).c_str());
    }
  });
  // Thread 0 ends only once stop is set, so joining it here would hang; the others end by
  // themselves.
  for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  // Adding a peer again must not drop its earlier sources: s0 belongs to p0@d, which is added
  // again in round 20.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(KTP_FileFromKTP(("s" + std::to_string(i)).c_str()), 1);
}

}  // namespace
