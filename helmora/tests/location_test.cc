/*
 * Runs location queries of CHLMRControl against scripted local servers and checks what the
 * callback receives, what the servers were sent and what was logged. A test writes the address
 * settings, Load builds the server list from them and keeps the callback, and Start sends the
 * query on a worker. Progress records follow the tries, and one location record closes a query
 * that is not stopped. Stop waits for the worker and releases the server list, so tests that look
 * at the list do so before it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helmora/hlmr_control.h"
#include "helmora/tests/test_env.h"
#include "platform/profile.h"
#include "platform/utf.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/scripted_http.h"

namespace {

using htest::DeadPort;

using helmora::CHLMRControl;
using htest::Collector;
using htest::Rec;
using zvtest::ScriptedAnswer;
using zvtest::ScriptedHttpServer;

// The host can be replaced so that HostSubstitution can use a name that does not resolve.
std::string Url(uint16_t port, const std::string& host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(port) + "/";
}

// Mixes regular entries with odd ones: an upper-case ITEM and HTTP, an unknown protocol, a missing
// protocol with port 70000, an element that is not an item, and a dns item without an address. The
// expected list in the first test shows what becomes of each.
const char* kFullAnswer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<location>\n"
    "  <code>0</code>\n"
    "  <zor-server>\n"
    "    <item host=\"im1.example\" port=\"5222\" proto=\"tcp\"/>\n"
    "    <ITEM host=\"im2.example\" port=\"80\" proto=\"HTTP\"/>\n"
    "    <item host=\"im3.example\" port=\"443\" proto=\"https\"/>\n"
    "    <item host=\"im4.example\" port=\"1\" proto=\"sctp\"/>\n"
    "    <item host=\"noproto.example\" port=\"70000\"/>\n"
    "    <other host=\"skipped\"/>\n"
    "  </zor-server>\n"
    "  <service>\n"
    "    <item host=\"m1\" port=\"3478\" proto=\"udp\" type=\"med-addr\"/>\n"
    "    <item host=\"m2\" port=\"3479\" proto=\"UDP\" type=\"med-relay\"/>\n"
    "    <item host=\"m3\" port=\"443\" proto=\"tcp\" type=\"med-relay\"/>\n"
    "    <item host=\"m4\" port=\"9\" proto=\"udp\"/>\n"
    "  </service>\n"
    "  <locator>loc-\xE4\xB8\xAD</locator>\n"
    "  <dns><item domain=\"a.example\" ip=\"10.1.1.1\"/><item domain=\"b.example\"/></dns>\n"
    "</location>\n";

// A small answer with one server entry, so a readable code gives one entry. The root name is a
// parameter because the query checks it: "LOCATION" is accepted in any case, "other" is refused.
std::string Answer(const std::string& code, const std::string& root = "result") {
  return "<" + root + "><code>" + code + "</code><zor-server><item host=\"h\" port=\"1\" proto=\"tcp\"/>"
         "</zor-server></" + root + ">";
}

class LocationTest : public ::testing::Test {
 protected:
  // One query: Load, Start and wait for its result record.
  Rec Run(Collector& col, CHLMRControl& ctl, const char16_t* name = u"user",
          const char16_t* locator = nullptr) {
    // Load has to come first, since Start returns 0 without it.
    ctl.Load(&Collector::Callback, &col);
    EXPECT_EQ(ctl.Start(name, locator), 1);
    Rec r = col.WaitFor(HLMR_KIND_LOCATION);
    // Stop waits for the worker, so the count that follows is final and a second location record
    // could not arrive after it.
    ctl.Stop();
    EXPECT_EQ(col.Count(HLMR_KIND_LOCATION), 1);
    return r;
  }
  htest::Sysroot sys_;
};

TEST_F(LocationTest, ValidAnswerWithEveryEntryKind) {
  ScriptedHttpServer server({{200, kFullAnswer}});
  ASSERT_TRUE(server.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(server.port()) + "\n");
  zvtest::LogCapture logs;
  Collector col;
  CHLMRControl ctl;
  const Rec r = Run(col, ctl, u"user \u00e9@x", u"L \u00e9");
  EXPECT_EQ(r.status, 3);
  // The missing protocol gives kind 0 but keeps the entry, and its port 70000, too large for 16
  // bits, becomes 0. The "other" element leaves no entry, so five items of zor-server and four of
  // service make nine.
  const std::vector<htest::Entry> want = {
      {1, "im1.example", 5222}, {2, "im2.example", 80}, {3, "im3.example", 443},
      {0, "im4.example", 1},    {0, "noproto.example", 0}, {4, "m1", 3478},
      {5, "m2", 3479},          {6, "m3", 443},          {0, "m4", 9}};
  ASSERT_EQ(r.servers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.servers[i].type, want[i].type) << i;
    EXPECT_EQ(r.servers[i].host, want[i].host) << i;
    EXPECT_EQ(r.servers[i].port, want[i].port) << i;
  }
  ASSERT_TRUE(r.hasLocator);
  EXPECT_EQ(r.locator, "loc-\xE4\xB8\xAD");
  ASSERT_EQ(r.dns.size(), 2u);
  EXPECT_EQ(r.dns[0], std::make_pair(std::string("a.example"), std::string("10.1.1.1")));
  // A missing ip gives an empty string; the entry is kept.
  EXPECT_EQ(r.dns[1], std::make_pair(std::string("b.example"), std::string()));
  // Progress: connecting, requesting, answered with the record.
  EXPECT_EQ(col.Stages(), (std::vector<int32_t>{1, 2, 4}));
  // Asks for the third progress record, the one of stage 4, which carries the result as well.
  const Rec last = col.WaitFor(HLMR_KIND_PROGRESS, 3);
  EXPECT_TRUE(last.hasResult);
  EXPECT_EQ(last.status, 3);
  EXPECT_EQ(last.host, "127.0.0.1");
  EXPECT_EQ(last.browserProxy, 0);
  EXPECT_EQ(ctl.servers().size(), 0u);  // Stop released the list
  // The form, byte for byte.
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/client/zor/login");
  // The text is encoded as UTF-8 first, so é becomes the two bytes %C3%A9. The space becomes %20,
  // not a plus sign, and the @ becomes %40.
  EXPECT_EQ(reqs[0].body, "action=location&client=windows&type=user&locator=L%20%C3%A9&name=user%20%C3%A9%40x");
  EXPECT_NE(reqs[0].headers.find("User-Agent: Mozilla/4.0 (compatible; )\n"), std::string::npos);
  // Log records; the answer's line breaks are written as escapes.
  std::string logged;
  // Builds the expected log text: each line break of the answer turns into a backslash and an n,
  // which keeps the record on one line.
  for (const char c : std::string(kFullAnswer)) logged += c == '\n' ? std::string("\\n") : std::string(1, c);
  bool body = false, success = false;
  for (const auto& rec : logs.Records()) {
    // The flags collect over all records, so other log lines and their order do not matter.
    body |= rec.kind == 2 && rec.module == "ZORLocation" && rec.level == 128 && rec.text == logged;
    success |= rec.kind == 3 && rec.module == "ZORLocation" && rec.level == 1 &&
               rec.text == "通过总控 127.0.0.1 分配地址成功: im1.example";
  }
  EXPECT_TRUE(body);
  EXPECT_TRUE(success);
}

// Codes 0 to 8 give the code plus 3, so 5 gives 8 and 8 gives 11. Codes outside that range, such
// as 9 and -1, give 4, the same status as code 1. The number is read from the leading digits, so
// "7abc" counts as 7 and gives 10. An answer without a usable code gives status 1 and no entries.
TEST_F(LocationTest, AnswerCodesAndBodies) {
  // The two bodies hold the same valid document, filled up with blanks. At 5119 bytes it is
  // accepted, at 5120 it is refused, so the limit lies between them.
  std::string exact5120 = Answer("1");
  exact5120 += std::string(5120 - exact5120.size(), ' ');
  std::string exact5119 = Answer("1");
  exact5119 += std::string(5119 - exact5119.size(), ' ');
  struct Case {
    ScriptedAnswer answer;
    int32_t status;     // of the kind-0 record
    // 4 when the answer could be used, 3 when the try failed, even if the server did reply with a
    // 200.
    int32_t lastStage;  // of the final progress
    // Stays 0 for a 200, including one with an unusable body; an HTTP error puts its own number
    // here.
    int32_t httpStatus;
    size_t entries;
  } cases[] = {
      {{200, Answer("0")}, 3, 4, 0, 1},
      {{200, Answer("5")}, 8, 4, 0, 1},
      {{200, Answer("8", "LOCATION")}, 11, 4, 0, 1},
      {{200, Answer("9")}, 4, 4, 0, 1},
      {{200, Answer("-1")}, 4, 4, 0, 1},
      {{200, Answer("7abc")}, 10, 4, 0, 1},
      {{200, "<result><info>n&#xE9;ws</info><code>2</code><zor-server><item host=\"x\"/></zor-server></result>"},
       5, 4, 0, 1},
      {{200, "<result><zor-server/></result>"}, 1, 3, 0, 0},                 // no code
      {{200, "<result><code></code></result>"}, 1, 3, 0, 0},                 // code without text
      {{200, "<other><code>0</code></other>"}, 1, 3, 0, 0},                  // wrong document
      {{200, "<result><code>0</code>"}, 1, 3, 0, 0},                         // cut off
      {{200, "this is not xml"}, 1, 3, 0, 0},
      {{200, ""}, 1, 3, 0, 0},
      {{200, exact5120}, 1, 3, 0, 0},
      {{200, exact5119}, 4, 4, 0, 1},
      {{500, Answer("0")}, 1, 3, 500, 0},
      {{404, ""}, 1, 3, 404, 0},
  };
  std::vector<ScriptedAnswer> answers;
  // The server hands out its answers in order, so the rows must run one after another with one
  // request per row.
  for (const Case& c : cases) answers.push_back(c.answer);
  ScriptedHttpServer server(answers);
  ASSERT_TRUE(server.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(server.port()) + "\n");
  size_t i = 0;
  for (const Case& c : cases) {
    Collector col;
    CHLMRControl ctl;
    const Rec r = Run(col, ctl);
    EXPECT_EQ(r.status, c.status) << i;
    EXPECT_EQ(r.servers.size(), c.entries) << i;
    const auto stages = col.Stages();
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.back(), c.lastStage) << i;
    const Rec last = col.WaitFor(HLMR_KIND_PROGRESS, static_cast<int>(stages.size()));
    EXPECT_EQ(last.httpStatus, c.httpStatus) << i;
    // Picks out the row with an "info" element: entries made by Answer have port 1. That row also
    // sends a server entry "x", yet the single entry holds the info text, with type 1 and port 0.
    // The reference &#xE9; arrives as the UTF-8 bytes C3 A9.
    if (c.entries == 1 && r.servers[0].type == 1 && r.servers[0].port == 0) {
      EXPECT_EQ(r.servers[0].host, "n\xC3\xA9ws");  // the "info" entry
    }
    ++i;
  }
  // One request per row also shows that a 500, a 404 or a broken document is not asked for again
  // on the same server.
  EXPECT_EQ(server.Requests().size(), answers.size());
}

TEST_F(LocationTest, ProxyCredentialsAfterA407AndTheSecond407EndsTheAttempt) {
  const char* body = "<result><code>0</code></result>";
  // The first query uses up the 407 and the 200, the second the next two 407s. The last 200 stays
  // unused, because a second 407 ends the attempt.
  ScriptedHttpServer proxy({{407, "", {{"Proxy-Authenticate", "Basic realm=\"x\""}}}, {200, body},
                            {407, ""}, {407, ""}, {200, body}});
  ASSERT_TRUE(proxy.ok());
  sys_.Address("[HttpService]\ncontrol=http://control.test:8080/\n");
  sys_.Proxy(u"dom\\us\u00e9r", u"pa:ss w\u00f6rd");
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The request goes to the local proxy, so the name control.test need not resolve.
  setenv("http_proxy", proxyUrl.c_str(), 1);
  {
    Collector col;
    CHLMRControl ctl;
    const Rec r = Run(col, ctl);
    EXPECT_EQ(r.status, 3);
    // The repeated request with credentials adds no progress of its own: one connecting, one
    // requesting, one answered.
    EXPECT_EQ(col.Stages(), (std::vector<int32_t>{1, 2, 4}));
    EXPECT_EQ(col.WaitFor(HLMR_KIND_PROGRESS).browserProxy, 1);
    // The progress names the control server, not the proxy it is reached through.
    EXPECT_EQ(col.WaitFor(HLMR_KIND_PROGRESS).host, "control.test");
  }
  {
    Collector col;
    CHLMRControl ctl;
    const Rec r = Run(col, ctl);
    EXPECT_EQ(r.status, 1);  // the dialog declined: final progress at stage 2
    EXPECT_EQ(col.Stages(), (std::vector<int32_t>{1, 2, 2}));
  }
  // The variable belongs to the whole process and would send the requests of later tests through
  // this proxy.
  htest::ClearProxyEnvironment();
  const auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // A proxy receives the full address as the target, whereas a direct request carries just the
  // path.
  EXPECT_EQ(reqs[0].target, "http://control.test:8080/client/zor/login");
  EXPECT_EQ(reqs[0].proxyUser, "");
  EXPECT_EQ(reqs[1].proxyUser, "dom\\us\xC3\xA9r");
  // The colon, the space and the ö must come through intact; the ö is sent as UTF-8.
  EXPECT_EQ(reqs[1].proxyPassword, "pa:ss w\xC3\xB6rd");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[3].proxyUser, "dom\\us\xC3\xA9r");
}

TEST_F(LocationTest, ProxyCredentialsGoOnlyWhereAndWhenTheyAreAskedFor) {
  const char* body = "<result><code>0</code></result>";
  sys_.Address("[HttpService]\ncontrol=http://one.test:8080/, http://two.test:8080/\n");
  struct Case {
    std::string server;  // the proxy the credentials are configured for ("*": the one in use)
    bool sent;
  };
  // An empty proxy setting puts no limit on where the credentials go, "*" is replaced by the proxy
  // in use, and the third row names a different proxy, so its credentials must be held back.
  for (const Case& c : {Case{"", true}, Case{"*", true}, Case{"other.proxy:3128", false}}) {
    SCOPED_TRACE(c.server);
    // The proxy asks on the first server's request and refuses it after the credentials; the
    // second server's request goes to the proxy without them (it did not ask again).
    ScriptedHttpServer proxy(
        {{407, "", {{"Proxy-Authenticate", "Basic realm=\"x\""}}}, {500, ""}, {200, body}});
    ASSERT_TRUE(proxy.ok());
    const std::string proxyHostPort = "127.0.0.1:" + std::to_string(proxy.port());
    setenv("http_proxy", ("http://" + proxyHostPort).c_str(), 1);
    sys_.Proxy(u"user", u"secret", zplat::Utf8ToUtf16(c.server == "*" ? proxyHostPort : c.server));
    Collector col;
    CHLMRControl ctl;
    EXPECT_EQ(Run(col, ctl).status, 3);  // from the second server
    const auto reqs = proxy.Requests();
    // Each row has three requests: the one answered with 407, its repetition answered with 500,
    // and the one for the second server. The repetition goes out even when the credentials are
    // held back, just without them.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].proxyUser, "");
    EXPECT_EQ(reqs[1].proxyUser, c.sent ? "user" : "");
    EXPECT_EQ(reqs[1].proxyPassword, c.sent ? "secret" : "");
    EXPECT_EQ(reqs[2].target, "http://two.test:8080/client/zor/login");
    // Credentials given after the first server's 407 are not carried over to the next server's
    // request.
    EXPECT_EQ(reqs[2].proxyUser, "");
    htest::ClearProxyEnvironment();
  }
}

TEST_F(LocationTest, ServerDownThenSecondServerAnswers) {
  ScriptedHttpServer server({{200, Answer("0")}});
  ASSERT_TRUE(server.ok());
  const uint16_t dead = DeadPort();
  sys_.Address("[HttpService]\ncontrol=" + Url(dead) + ", " + Url(server.port()) + "\n");
  zvtest::LogCapture logs;
  Collector col;
  CHLMRControl ctl;
  // Does not use Run, because Run ends with Stop and the server states below could no longer be
  // read.
  ctl.Load(&Collector::Callback, &col);
  ASSERT_EQ(ctl.servers().size(), 2u);
  ASSERT_EQ(ctl.Start(u"u", nullptr), 1);
  const Rec r = col.WaitFor(HLMR_KIND_LOCATION);
  EXPECT_EQ(r.status, 3);
  // State 3 marks a server whose try failed and 2 the one that answered; a server not tried yet
  // stays at 0.
  EXPECT_EQ(ctl.servers()[0]->state.load(), 3);
  EXPECT_EQ(ctl.servers()[1]->state.load(), 2);
  ctl.Stop();
  // The dead server accounts for 1 and 3, the second server for 1, 2 and 4. The failure of the
  // first gives no location record of its own.
  EXPECT_EQ(col.Stages(), (std::vector<int32_t>{1, 3, 1, 2, 4}));
  EXPECT_EQ(col.Count(HLMR_KIND_LOCATION), 1);
  EXPECT_EQ(logs.Count("通过总控 127.0.0.1 分配地址失败"), 1);
}

TEST_F(LocationTest, AllServersDownGivesStatusOne) {
  sys_.Address("[HttpService]\ncontrol=" + Url(DeadPort()) + "\n");
  Collector col;
  CHLMRControl ctl;
  const Rec r = Run(col, ctl);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.servers.empty());
  EXPECT_EQ(col.Stages(), (std::vector<int32_t>{1, 3}));
}

// No address is written, so the list is empty. The caller still gets its location record with
// status 1, but no progress, as there was no server to try.
TEST_F(LocationTest, NoServerAnywhere) {
  zvtest::LogCapture logs;
  Collector col;
  CHLMRControl ctl;
  const Rec r = Run(col, ctl);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(col.Stages().empty());
  EXPECT_TRUE(logs.Has("No location service info"));
}

TEST_F(LocationTest, ServerListFromTheOverrideFileAndOnlyTwoAreTried) {
  ScriptedHttpServer third({{200, Answer("0")}});
  ASSERT_TRUE(third.ok());
  const uint16_t d1 = DeadPort(), d2 = DeadPort();
  // This server would answer, so a query that used the address setting in spite of the override
  // would be noticed.
  sys_.Address("[HttpService]\ncontrol=" + Url(third.port()) + "\n");  // not used: the file wins
  {
    // The block ends the life of this override before the second one is created.
    htest::OverrideIni ini("[SERVER]\nmain_control = 10.0.0.1:8080, 10.0.0.2 ,,\n");
    CHLMRControl ctl;
    Collector col;
    ctl.Load(&Collector::Callback, &col);
    ASSERT_EQ(ctl.servers().size(), 2u);
    EXPECT_EQ(ctl.servers()[0]->host, "10.0.0.1");
    EXPECT_EQ(ctl.servers()[0]->port, 8080);
    EXPECT_EQ(ctl.servers()[1]->host, "10.0.0.2");
    EXPECT_EQ(ctl.servers()[1]->port, 80);
    for (const auto& s : ctl.servers()) {
      EXPECT_EQ(s->path, "/client/zor/login");
      EXPECT_EQ(s->serviceType, 3);
      EXPECT_EQ(s->state.load(), 0);
    }
  }
  // Section and key are written in the other case here and must be found all the same.
  htest::OverrideIni ini("[server]\nMAIN_CONTROL=127.0.0.1:" + std::to_string(d1) + ",127.0.0.1:" +
                         std::to_string(d2) + ",127.0.0.1:" + std::to_string(third.port()) + "\n");
  Collector col;
  CHLMRControl ctl;
  ctl.Load(&Collector::Callback, &col);
  // All three servers are loaded, but Start gives up after two failures. The third would answer,
  // yet its state stays 0 and it gets no request.
  ASSERT_EQ(ctl.servers().size(), 3u);
  ASSERT_EQ(ctl.Start(u"u", nullptr), 1);
  EXPECT_EQ(col.WaitFor(HLMR_KIND_LOCATION).status, 1);
  EXPECT_EQ(ctl.servers()[0]->state.load(), 3);
  EXPECT_EQ(ctl.servers()[1]->state.load(), 3);
  EXPECT_EQ(ctl.servers()[2]->state.load(), 0);
  ctl.Stop();
  EXPECT_TRUE(third.Requests().empty());
}

TEST_F(LocationTest, ControlUrlsFromAddressKeepTheirPaths) {
  sys_.Address("[HttpService]\ncontrol=http://a.example:81/base, https://b.example/, ftp://c.example/, "
               "http://d.example/x/\n");
  Collector col;
  CHLMRControl ctl;
  ctl.Load(&Collector::Callback, &col);
  // The ftp address is skipped without harm to its neighbours, so index 2 is d.example.
  ASSERT_EQ(ctl.servers().size(), 3u);
  // The fixed path is added to the path of the address: "/base" gives "/base/client/zor/login". A
  // slash at the end, as in "/x/", is not doubled.
  EXPECT_EQ(ctl.servers()[0]->path, "/base/client/zor/login");
  EXPECT_EQ(ctl.servers()[0]->port, 81);
  // An https address without a port gets 443 and a service type that differs from the 3 of plain
  // http.
  EXPECT_EQ(ctl.servers()[1]->serviceType, 4107);
  EXPECT_EQ(ctl.servers()[1]->port, 443);
  EXPECT_EQ(ctl.servers()[1]->path, "/client/zor/login");
  EXPECT_EQ(ctl.servers()[2]->path, "/x/client/zor/login");
}

// Start returns 0 without Load, and after Load for an empty or null name. A refused Start sends no
// record, and Stop can be called after it.
TEST_F(LocationTest, StartNeedsANameAndLoad) {
  Collector col;
  CHLMRControl ctl;
  EXPECT_EQ(ctl.Start(u"u", nullptr), 0);  // no Load
  ctl.Load(&Collector::Callback, &col);
  EXPECT_EQ(ctl.Start(u"", nullptr), 0);
  EXPECT_EQ(ctl.Start(nullptr, nullptr), 0);
  ctl.Stop();
  EXPECT_TRUE(col.All().empty());
}

// A name that cannot be reached is tried once more through its substitute address.
TEST_F(LocationTest, HostSubstitution) {
  ScriptedHttpServer server({{200, Answer("0")}});
  ASSERT_TRUE(server.ok());
  // Names under .invalid are reserved and do not resolve, so the server can be reached only
  // through its substitute.
  const std::string control = "[HttpService]\ncontrol=" + Url(server.port(), "ctl.invalid") + "\n";
  // With enabled=0 the name is tried first and the substitute after it fails, which gives a second
  // 1 in the stages. With enabled=1 the substitute is used from the start, so there is one try. A
  // substitute equal to the name itself is not tried again.
  struct Case {
    const char* map;
    std::vector<int32_t> stages;
    int32_t status;
    // Becomes 1 in the rows where the substitute led to an answer and stays 0 where it failed too.
    bool confirmed;
    const char* lastHost;
  } cases[] = {
      {"[HostMap]\nenabled=0\n[MappedHosts]\nctl.invalid=127.0.0.1\n", {1, 3, 1, 2, 4}, 3, true, "127.0.0.1"},
      {"[HostMap]\nenabled=1\n[MappedHosts]\nctl.invalid=127.0.0.1\n", {1, 2, 4}, 3, true, "ctl.invalid"},
      // A substitute that fails as well is not followed any further.
      {"[HostMap]\nenabled=0\n[MappedHosts]\nctl.invalid=other.invalid\n", {1, 3, 1, 3}, 1, false, "other.invalid"},
      {"[HostMap]\nenabled=0\n[MappedHosts]\nctl.invalid=ctl.invalid\n", {1, 3}, 1, false, "ctl.invalid"},
      {"[HostMap]\nenabled=1\n[MappedHosts]\nctl.invalid=other.invalid\n", {1, 3}, 1, false, "ctl.invalid"},
  };
  for (const Case& c : cases) {
    sys_.Address(control + c.map);
    Collector col;
    CHLMRControl ctl;
    const Rec r = Run(col, ctl);
    EXPECT_EQ(r.status, c.status) << c.map;
    EXPECT_EQ(col.Stages(), c.stages) << c.map;
    // The state is read from the address file itself, so a query writes to the file that its
    // settings come from.
    EXPECT_EQ(zplat::GetProfileInt(sys_.AddressPath(), "HostMapState", "confirmed", 0), c.confirmed ? 1 : 0)
        << c.map;
    const Rec first = col.WaitFor(HLMR_KIND_PROGRESS);
    // The number of expected stages is also the number of the last progress record, so this
    // fetches the final one.
    const Rec last = col.WaitFor(HLMR_KIND_PROGRESS, static_cast<int>(c.stages.size()));
    // The progress names the server's own host until a failed try switches to the substitute.
    EXPECT_EQ(first.host, "ctl.invalid") << c.map;
    EXPECT_EQ(last.host, c.lastHost) << c.map;
  }
}

TEST_F(LocationTest, StopDuringASlowAnswerSendsNothingMore) {
  // The answer is held back so long that the stop has to break off a request that is under way.
  ScriptedHttpServer server({{200, Answer("0"), {}, 120000}});
  ASSERT_TRUE(server.ok());
  sys_.Address("[HttpService]\ncontrol=" + Url(server.port()) + "\n");
  Collector col;
  CHLMRControl ctl;
  ctl.Load(&Collector::Callback, &col);
  ASSERT_EQ(ctl.Start(u"u", nullptr), 1);
  while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ctl.Stop();  // breaks off the request and waits for the worker
  // Can be checked at once, since no worker is left to add a record after Stop has returned.
  EXPECT_EQ(col.Count(HLMR_KIND_LOCATION), 0);
  // Connecting and requesting may have been reported before the stop, but no outcome.
  for (int32_t s : col.Stages()) EXPECT_LT(s, 3);
}

}  // namespace
