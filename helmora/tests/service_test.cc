/*
 * Drives CHLMRService through Prepare, Start and Stop against scripted loopback HTTP servers and
 * checks the maintenance record its callback receives. Each test first writes an address file,
 * because Prepare turns the settings into host, port, type and path. A Collector then gathers the
 * records, so the tests can compare both their content and their number. The servers keep the
 * requests they got, which shows what was sent.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helmora/hlmr_service.h"
#include "helmora/tests/test_env.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/scripted_http.h"

namespace {

using htest::DeadPort;

using helmora::CHLMRService;
using htest::Collector;
using htest::Rec;
using zvtest::ScriptedAnswer;
using zvtest::ScriptedHttpServer;

class ServiceTest : public ::testing::Test {
 protected:
  Rec Run(Collector& col, CHLMRService& svc) {
    // The return value is ignored on purpose: with no address Prepare fails, yet Start must still
    // return 1 and deliver a record with result 0.
    svc.Prepare(&Collector::Callback, &col);
    EXPECT_EQ(svc.Start(), 1);
    // On a timeout WaitFor returns a default Rec, whose info.result is also 0. Only the count
    // check after Stop tells that apart from a real result 0.
    Rec r = col.WaitFor(HLMR_KIND_MAINTENANCE);
    svc.Stop();
    EXPECT_EQ(col.Count(HLMR_KIND_MAINTENANCE), 1);
    // The collector must be empty on entry, since this also rejects records of other kinds.
    EXPECT_EQ(col.All().size(), 1u);
    return r;
  }
  htest::Sysroot sys_;
};

// Checks Prepare alone, without a request. The override address wins over the maintenance address
// and keeps its own path, while the maintenance address gets /service/queryStatus appended to its
// base path. The suffix joins with "?" or "&" depending on an existing query, so "/s?" gains no
// second "?" and "/s?a=1" becomes "/s?a=1&client=win&puse=win".
TEST_F(ServiceTest, AddressAndQuerySuffix) {
  struct Case {
    const char* ini;  // sys_status override, or null
    const char* maintenance;  // Address base URL, or null
    bool prepared;
    const char* host;
    uint16_t port;
    int32_t type;
    const char* path;
  } cases[] = {
      {nullptr, "http://m.example:8081", true, "m.example", 8081, 3, "/service/queryStatus?client=win&puse=win"},
      {nullptr, "https://m.example/base", true, "m.example", 443, 4107, "/base/service/queryStatus?client=win&puse=win"},
      {nullptr, nullptr, false, "", 0, 3, ""},
      {nullptr, "ftp://m.example", false, "", 0, 3, ""},
      {"http://t.example/s", "http://m.example", true, "t.example", 80, 3, "/s?client=win&puse=win"},
      {"http://t.example/s?", nullptr, true, "t.example", 80, 3, "/s?client=win&puse=win"},
      {"http://t.example/s?a=1", nullptr, true, "t.example", 80, 3, "/s?a=1&client=win&puse=win"},
      {"https://t.example:9443/s?a=1&b=2", nullptr, true, "t.example", 9443, 4107, "/s?a=1&b=2&client=win&puse=win"},
  };
  for (const Case& c : cases) {
    // Writing an empty text truncates the file, so a row without a maintenance address does not
    // inherit the one of the row before.
    sys_.Address(c.maintenance ? std::string("[HttpService]\nmaintenance=") + c.maintenance + "\n" : "");
    // Lives for one iteration; its destructor removes the file before the next row runs.
    std::unique_ptr<htest::OverrideIni> ini;
    if (c.ini) ini = std::make_unique<htest::OverrideIni>(std::string("[WEBSERVICE]\nsys_status=") + c.ini + "\n");
    Collector col;
    CHLMRService svc;
    EXPECT_EQ(svc.Prepare(&Collector::Callback, &col), c.prepared ? 1 : 0) << c.ini << c.maintenance;
    EXPECT_EQ(svc.prepared(), c.prepared);
    EXPECT_EQ(htest::Narrow(svc.host().c_str()), c.host);
    EXPECT_EQ(svc.port(), c.port);
    EXPECT_EQ(svc.serviceType(), c.type);
    EXPECT_EQ(htest::Narrow(svc.path().c_str()), c.path);
  }
}

// Covers results 0 to 3. Result 3 needs both code and status under a zor element, matched here in
// either case. The two numbers are cut to a byte: 300 becomes 300 - 256 = 44, and -1 becomes 255.
TEST_F(ServiceTest, EveryResultValue) {
  std::string oversized = "<zor><code>1</code><status>1</status></zor>";
  // Pads with spaces to exactly 5120 bytes. The XML in front is well formed, so it is the size
  // that yields result 0 here.
  oversized += std::string(5120 - oversized.size(), ' ');
  struct Case {
    ScriptedAnswer answer;
    int32_t result;
    uint8_t code, status;
  } cases[] = {
      {{200, "<zor><code>1</code><status>2</status></zor>"}, 3, 1, 2},
      {{200, "<ZOR><code>300</code><status>-1</status></ZOR>"}, 3, 44, 255},
      {{200, "<zor><code>1</code></zor>"}, 2, 0, 0},
      {{200, "<zor><status>1</status></zor>"}, 2, 0, 0},
      {{200, "<other><code>1</code><status>1</status></other>"}, 2, 0, 0},
      {{200, "not xml"}, 2, 0, 0},
      {{200, ""}, 0, 0, 0},
      {{200, oversized}, 0, 0, 0},
      {{500, "<zor><code>1</code><status>1</status></zor>"}, 1, 0, 0},
      {{407, ""}, 1, 0, 0},  // 407 twice: credentials, then the dialog declines
  };
  std::vector<ScriptedAnswer> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  // The 407 case has to stay last, because its extra answer sits at the end of the list; a case
  // placed after it would be served the wrong answer.
  answers.push_back({407, ""});  // the second 407 of the last case
  ScriptedHttpServer server(answers);
  ASSERT_TRUE(server.ok());
  sys_.Address("[HttpService]\nmaintenance=http://127.0.0.1:" + std::to_string(server.port()) + "\n");
  size_t i = 0;
  for (const Case& c : cases) {
    Collector col;
    CHLMRService svc;
    const Rec r = Run(col, svc);
    EXPECT_EQ(r.info.result, c.result) << i;
    EXPECT_EQ(r.info.code, c.code) << i;
    EXPECT_EQ(r.info.status, c.status) << i;
    EXPECT_EQ(r.info.startTime, 0) << i;
    EXPECT_EQ(r.info.reason[0], 0) << i;
    EXPECT_EQ(r.info.url[0], 0) << i;
    ++i;
  }
  const auto reqs = server.Requests();
  // Ten cases make eleven requests: the 407 is retried once and no other answer is.
  ASSERT_EQ(reqs.size(), answers.size());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/service/queryStatus?client=win&puse=win");
  EXPECT_EQ(reqs[0].body, "action=zor");
}

TEST_F(ServiceTest, FullAnswerWithTimesInZones) {
  // 22 + 1100 = 1122 characters, of which the expected 1023 leave off the last 99.
  const std::string longUrl = "http://notice.example/" + std::string(1100, 'u');
  const std::string body =
      "<zor><code>2</code><status>1</status><reason>Wartung &amp; \xE7\xBB\xB4\xE6\x8A\xA4</reason>"
      "<starttime>2024-03-01T22:30:00+08:00</starttime><endtime>2024-03-02T01:15:30-0530</endtime>"
      "<url>" + longUrl + "</url></zor>";
  ScriptedHttpServer server({{200, body}});
  ASSERT_TRUE(server.ok());
  sys_.Address("[HttpService]\nmaintenance=http://127.0.0.1:" + std::to_string(server.port()) + "\n");
  // Must exist before the query runs, or the log record checked at the end would be missed.
  zvtest::LogCapture logs;
  Collector col;
  CHLMRService svc;
  const Rec r = Run(col, svc);
  EXPECT_EQ(r.info.result, 3);
  EXPECT_EQ(r.info.code, 2);
  EXPECT_EQ(r.info.status, 1);
  EXPECT_EQ(htest::Narrow(r.info.reason), "Wartung & \xE7\xBB\xB4\xE6\x8A\xA4");
  EXPECT_EQ(htest::Narrow(r.info.url), longUrl.substr(0, 1023));  // cut to the field
  // GNU date as the oracle for the times.
  auto d = zvtest::RunTool({"date", "-u", "-d", "2024-03-01T22:30:00+08:00", "+%s"});
  // The answer writes this zone as -0530 and date gets -05:30, so both spellings must give the
  // same instant, 06:45:30 UTC.
  auto e = zvtest::RunTool({"date", "-u", "-d", "2024-03-02T01:15:30-05:30", "+%s"});
  ASSERT_EQ(d.status, 0);
  ASSERT_EQ(e.status, 0);
  EXPECT_EQ(std::to_string(r.info.startTime) + "\n", d.out);
  EXPECT_EQ(std::to_string(r.info.endTime) + "\n", e.out);
  bool logged = false;
  for (const auto& rec : logs.Records())
    logged |= rec.kind == 2 && rec.module == "ZORMaintenance" && rec.level == 128 && rec.text == body;
  EXPECT_TRUE(logged);
}

TEST_F(ServiceTest, RefusedConnectionAndProxyCredentials) {
  {
    sys_.Address("[HttpService]\nmaintenance=http://127.0.0.1:" + std::to_string(DeadPort()) + "\n");
    Collector col;
    CHLMRService svc;
    EXPECT_EQ(Run(col, svc).info.result, 0);
  }
  {
    sys_.Address("");  // no address at all: Start still reports, with result 0
    Collector col;
    CHLMRService svc;
    EXPECT_EQ(Run(col, svc).info.result, 0);
  }
  // Zero is a valid code and status, so this answer still counts as result 3.
  ScriptedHttpServer proxy({{407, ""}, {200, "<zor><code>0</code><status>0</status></zor>"}});
  ASSERT_TRUE(proxy.ok());
  sys_.Address("[HttpService]\nmaintenance=http://status.test\n");
  // Only the credentials come from the options; the proxy address comes from http_proxy below. The
  // space in the password must survive the encoding.
  sys_.Proxy(u"u", u"p w");
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("http_proxy", proxyUrl.c_str(), 1);
  Collector col;
  CHLMRService svc;
  EXPECT_EQ(Run(col, svc).info.result, 3);
  // Cleared before the ASSERT below, which would leave the test early and keep the variable set
  // for the process.
  htest::ClearProxyEnvironment();
  const auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A proxy receives the absolute URL as target, so the host name status.test never has to resolve
  // here.
  EXPECT_EQ(reqs[0].target, "http://status.test/service/queryStatus?client=win&puse=win");
  EXPECT_EQ(reqs[1].proxyUser, "u");
  EXPECT_EQ(reqs[1].proxyPassword, "p w");
}

TEST_F(ServiceTest, StopDuringASlowAnswerSendsNothing) {
  ScriptedHttpServer server({{200, "<zor><code>0</code><status>0</status></zor>", {}, 120000}});
  ASSERT_TRUE(server.ok());
  sys_.Address("[HttpService]\nmaintenance=http://127.0.0.1:" + std::to_string(server.port()) + "\n");
  Collector col;
  CHLMRService svc;
  svc.Prepare(&Collector::Callback, &col);
  // The loop below waits until the server has the request; otherwise Stop might come before the
  // query is under way and the test would prove nothing.
  ASSERT_EQ(svc.Start(), 1);
  while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  svc.Stop();
  // The empty collector also matters to Run below, which expects exactly one record in total.
  EXPECT_TRUE(col.All().empty());
  // The object serves the next query after a new Prepare.
  ScriptedHttpServer fast({{200, "<zor><code>0</code><status>1</status></zor>"}});
  ASSERT_TRUE(fast.ok());
  sys_.Address("[HttpService]\nmaintenance=http://127.0.0.1:" + std::to_string(fast.port()) + "\n");
  EXPECT_EQ(Run(col, svc).info.status, 1);
}

}  // namespace
