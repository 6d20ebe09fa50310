/*
 * Runs the HTTPC_CW3Client interface over real loopback sockets against ScriptedHttpServer, which
 * plays back prepared answers and records what arrived. A test usually scripts the server, calls
 * Connect and Request, then checks QueryResult, drains the body through ReadBody and compares the
 * recorded requests. Two tests let the same fake server stand in as an HTTP proxy by pointing
 * http_proxy at it. Since the proxy variables belong to the whole process, the fixture clears them
 * before each test.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tools/testsupport/scripted_http.h"
#include "webvane.h"

namespace {

using zvtest::ScriptedAnswer;
using zvtest::ScriptedHttpServer;

// libcurl picks its proxy from these variables, so a value inherited from the developer's shell
// would divert the loopback requests. The no_proxy pair goes too, because it could exempt a host
// that the proxy tests expect to be proxied.
void ClearProxyEnvironment() {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(n);
}

// Owns one client for the length of a test, so an ASSERT that returns early still frees it. Don't
// copy it: both copies would free the same client.
struct ClientPtr {
  HTTPC_CW3Client* c = HTTPC_CW3Client::NewInstance();
  ~ClientPtr() { HTTPC_CW3Client::FreeInstance(c); }
  HTTPC_CW3Client* operator->() const { return c; }
};

// Drains the answer until Response returns 0. A 3000-byte body read with chunk 1023 comes as 1023,
// 1023 and 954 bytes, then 0. Appending by count rather than as a C string keeps embedded zero
// bytes.
std::string ReadBody(HTTPC_CW3Client* c, uint32_t chunk) {
  std::string body;
  std::string buf(chunk, '\0');
  while (uint32_t n = c->Response(buf.data(), chunk)) body.append(buf.data(), n);
  return body;
}

uint16_t UnusedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel to choose a free port; getsockname then tells which one it
  // was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);  // nothing listens there now
  return ntohs(a.sin_port);
}

class WebvaneTest : public ::testing::Test {
 protected:
  // Also covers a proxy test that stopped at a failed ASSERT before reaching its own clean-up.
  void SetUp() override { ClearProxyEnvironment(); }
};

TEST_F(WebvaneTest, PostsTheFormAsGivenAndReadsTheAnswerInChunks) {
  std::string answer;
  // 3000 is no multiple of the 1023-byte reads below, so the last read is a partial one.
  for (int i = 0; i < 3000; ++i) answer += static_cast<char>('a' + i % 26);
  answer[100] = '\0';  // binary bodies pass unchanged
  ScriptedHttpServer server({{200, answer, {{"X-Test", "1"}}}});
  ASSERT_TRUE(server.ok());
  ClientPtr c;
  ASSERT_NE(c.c, nullptr);
  c->InitializePostArguments();
  EXPECT_TRUE(c->AddPostArgument("action", "location"));
  // The value is already percent-encoded and must reach the server exactly so, not encoded a
  // second time.
  EXPECT_TRUE(c->AddPostArgument("name", "a%20b%C3%A9"));
  EXPECT_TRUE(c->AddPostArgument("empty", ""));
  // A pair without a name is refused and leaves no trace in the body checked below.
  EXPECT_FALSE(c->AddPostArgument("", "x"));
  ASSERT_TRUE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, "Agent/1"));
  ASSERT_TRUE(c->Request("/client/zor/login?x=1", 1, nullptr, nullptr));
  EXPECT_EQ(c->QueryResult(), 200u);
  EXPECT_EQ(ReadBody(c.c, 1023), answer);
  EXPECT_EQ(c->Response(nullptr, 10), 0u);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/client/zor/login?x=1");
  EXPECT_EQ(reqs[0].body, "action=location&name=a%20b%C3%A9&empty=");
  // The newline in the search string makes the whole header value match, not just its beginning.
  EXPECT_NE(reqs[0].headers.find("Content-Type: application/x-www-form-urlencoded\n"), std::string::npos);
  EXPECT_NE(reqs[0].headers.find("User-Agent: Agent/1\n"), std::string::npos);
  EXPECT_EQ(reqs[0].proxyUser, "");
  c->Close();
  // Close forgets the status as well as the connection.
  EXPECT_EQ(c->QueryResult(), 0u);
}

TEST_F(WebvaneTest, StatusesAndFailures) {
  // The first two entries show that an HTTP error status is still a successful Request. The last
  // one gives no answer at all, and that is what makes Request return false.
  ScriptedHttpServer server({{500, "oops"}, {404, ""}, {200, "", {}, 0, true}});
  ASSERT_TRUE(server.ok());
  ClientPtr c;
  ASSERT_TRUE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  // Two headers in one string, parted by CRLF with none at the end; the check on X-Two proves that
  // the last piece isn't lost.
  ASSERT_TRUE(c->Request("/a", 0, "X-One: 1\r\nX-Two: 2", nullptr));
  EXPECT_EQ(c->QueryResult(), 500u);
  EXPECT_EQ(ReadBody(c.c, 7), "oops");
  ASSERT_TRUE(c->Request("/b", 1, nullptr, nullptr));
  EXPECT_EQ(c->QueryResult(), 404u);
  EXPECT_EQ(ReadBody(c.c, 100), "");
  EXPECT_FALSE(c->Request("/c", 1, nullptr, nullptr));  // connection closed without an answer
  EXPECT_EQ(c->QueryResult(), 0u);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_NE(reqs[0].headers.find("X-Two: 2\n"), std::string::npos);
  EXPECT_EQ(c->ErrorDlg(nullptr, HTTPC_ERROR_PROXY_AUTH_REQUIRED, 6, nullptr), HTTPC_DLG_CANCEL);
}

TEST_F(WebvaneTest, RefusedConnectionFailsInConnect) {
  ClientPtr c;
  EXPECT_FALSE(c->Connect("127.0.0.1", UnusedPort(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  // The refused Connect has already stored the host, so this Request makes its own attempt and is
  // refused in turn.
  EXPECT_FALSE(c->Request("/", 1, nullptr, nullptr));
  // An empty host and an unknown scheme are turned down before anything touches the network.
  EXPECT_FALSE(c->Connect("", 80, nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  EXPECT_FALSE(c->Connect("127.0.0.1", 80, nullptr, nullptr, 7, ""));
}

TEST_F(WebvaneTest, OversizedBodyFailsTheRequest) {
  // Both sides of the bound: one byte over fails the request, exactly kHttpcMaxBody is delivered
  // whole.
  ScriptedHttpServer server({{200, std::string(kHttpcMaxBody + 1, 'x')}, {200, std::string(kHttpcMaxBody, 'y')}});
  ASSERT_TRUE(server.ok());
  ClientPtr c;
  ASSERT_TRUE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  EXPECT_FALSE(c->Request("/", 0, nullptr, nullptr));
  ASSERT_TRUE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  ASSERT_TRUE(c->Request("/", 0, nullptr, nullptr));
  EXPECT_EQ(ReadBody(c.c, 65536).size(), kHttpcMaxBody);
}

TEST_F(WebvaneTest, ProxyCredentialsAfterA407) {
  ScriptedHttpServer proxy({{407, "", {{"Proxy-Authenticate", "Basic realm=\"p\""}}}, {200, "<ok/>"}});
  ASSERT_TRUE(proxy.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Must be set before Connect, whose probe already goes through the proxy.
  setenv("http_proxy", url.c_str(), 1);
  ClientPtr c;
  c->InitializePostArguments();
  c->AddPostArgument("a", "b");
  // The name need not resolve here, since the proxy is handed the host name.
  ASSERT_TRUE(c->Connect("control.test", 8080, nullptr, nullptr, HTTPC_SCHEME_HTTP, "A"));
  ASSERT_TRUE(c->Request("/client/zor/login", 1, nullptr, nullptr));
  // For plain HTTP the proxy's 407 arrives as an ordinary answer, so Request succeeds and the
  // caller sees the status.
  ASSERT_EQ(c->QueryResult(), 407u);
  // The non-ASCII letters check the UTF-16 to UTF-8 conversion, and the colon checks that the
  // password isn't split where a joined user:password string would be.
  const std::u16string user = u"dom\\usér", password = u"p:ss wörd";
  EXPECT_TRUE(c->SetOption(HTTPC_OPTION_PROXY_USERNAME, user.c_str(), user.size(), 0));
  EXPECT_TRUE(c->SetOption(HTTPC_OPTION_PROXY_PASSWORD, password.c_str(), password.size(), 0));
  ASSERT_TRUE(c->Request("/client/zor/login", 1, nullptr, nullptr));
  EXPECT_EQ(c->QueryResult(), 200u);
  EXPECT_EQ(ReadBody(c.c, 1023), "<ok/>");
  const auto reqs = proxy.Requests();
  // Connect adds no entry of its own, because its probe opens a connection without sending a
  // request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "http://control.test:8080/client/zor/login");
  EXPECT_EQ(reqs[0].proxyUser, "");
  EXPECT_EQ(reqs[1].proxyUser, "dom\\usér");
  EXPECT_EQ(reqs[1].proxyPassword, "p:ss wörd");
  // The form arguments outlive a request, so the retry posts them again without new
  // AddPostArgument calls.
  EXPECT_EQ(reqs[1].body, "a=b");
  ClearProxyEnvironment();
}

TEST_F(WebvaneTest, AbortBreaksOffASlowAnswerAndSticksUntilTheNextRequestSet) {
  ScriptedHttpServer server({{200, "late", {}, 120000}});
  ASSERT_TRUE(server.ok());
  ClientPtr c;
  ASSERT_TRUE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  bool result = true;
  // Request blocks, so it runs on a second thread; result is read after join, when that thread can
  // no longer write it.
  std::thread t([&] { result = c->Request("/", 1, nullptr, nullptr); });
  // Abort once the server holds the request, so the transfer is really running.
  while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c->Abort();
  t.join();
  EXPECT_FALSE(result);
  // The abort flag is still set, so even a reachable server can't be connected to until
  // InitializePostArguments clears it.
  EXPECT_FALSE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  c->InitializePostArguments();
  EXPECT_TRUE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
}

// A server whose certificate no authority vouches for is not reached.
TEST_F(WebvaneTest, UntrustedCertificateFailsTheConnection) {
  const std::string dir = zvtest::TempPath("tls");
  std::filesystem::create_directories(dir);
  auto gen = zvtest::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1"});
  ASSERT_EQ(gen.status, 0);
  ScriptedHttpServer server({{200, "secret"}}, dir);
  ASSERT_TRUE(server.ok());
  ClientPtr c;
  EXPECT_FALSE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTPS, ""));
  EXPECT_FALSE(c->Request("/", 0, nullptr, nullptr));
  // The TLS handshake fails before any HTTP is sent, so the server records nothing.
  EXPECT_TRUE(server.Requests().empty());
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing out of the test.
  std::filesystem::remove_all(dir, ec);
}

TEST_F(WebvaneTest, ADrippingAnswerMeetsTheRequestDeadline) {
  ScriptedHttpServer server({{200, std::string(200, 'd'), {}, 0, false, 50}});
  ASSERT_TRUE(server.ok());
  ClientPtr c;
  ASSERT_TRUE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  // Bytes keep moving, so only the deadline (the sum of the three, 900 ms) ends the request.
  for (uint32_t option :
       {HTTPC_OPTION_CONNECT_TIMEOUT, HTTPC_OPTION_SEND_TIMEOUT, HTTPC_OPTION_RECEIVE_TIMEOUT})
    c->SetOption(option, 300u, 0);
  // The options set after Connect count here because each Request reads the time-outs afresh. The
  // idle limit can't fire first: 300 ms is rounded up to libcurl's smallest step of one second.
  EXPECT_FALSE(c->Request("/", 0, nullptr, nullptr));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(WebvaneTest, ReadingStopsAtTheCallersLimit) {
  // Twice the library's own bound: without a limit the request fails, with one it stops early.
  const std::string big(2 * kHttpcMaxBody, 'b');
  ScriptedHttpServer server({{200, big}});
  ASSERT_TRUE(server.ok());
  ClientPtr c;
  ASSERT_TRUE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  EXPECT_FALSE(c->Request("/", 0, nullptr, nullptr));
  ASSERT_TRUE(c->Connect("127.0.0.1", server.port(), nullptr, nullptr, HTTPC_SCHEME_HTTP, ""));
  // The limit turns the failure seen above into a success with the first 5120 bytes.
  EXPECT_TRUE(c->SetOption(HTTPC_OPTION_BODY_LIMIT, 5120u, 0));
  ASSERT_TRUE(c->Request("/", 0, nullptr, nullptr));
  EXPECT_EQ(c->QueryResult(), 200u);
  EXPECT_EQ(ReadBody(c.c, 1023), std::string(5120, 'b'));
}

TEST_F(WebvaneTest, ConnectForgetsTheProxyCredentials) {
  ScriptedHttpServer proxy({{200, "<ok/>"}});
  ASSERT_TRUE(proxy.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  setenv("http_proxy", url.c_str(), 1);
  ClientPtr c;
  const std::u16string user = u"u", password = u"p";
  // Set before Connect on purpose: Connect must drop them, so credentials meant for one connection
  // don't reach the proxy of the next.
  EXPECT_TRUE(c->SetOption(HTTPC_OPTION_PROXY_USERNAME, user.c_str(), user.size(), 0));
  EXPECT_TRUE(c->SetOption(HTTPC_OPTION_PROXY_PASSWORD, password.c_str(), password.size(), 0));
  ASSERT_TRUE(c->Connect("other.test", 80, nullptr, nullptr, HTTPC_SCHEME_HTTP, "A"));
  ASSERT_TRUE(c->Request("/", 0, nullptr, nullptr));
  ClearProxyEnvironment();
  const auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].proxyUser, "");  // the proxy never asked
}

}  // namespace
