// The HTTP client against the local analytics server (plain and with an untrusted certificate).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quantia/datasource.h"
#include "quantia/http_client.h"
#include "quantia/tests/server_env.h"
#include "quantia/tests/test_env.h"

namespace {

using quantia::CHttpClient;
using quantia::HttpError;

// Turns the outcome into a text that EXPECT_EQ can compare. Only HttpError is caught; another
// exception type passes through and fails the test.
std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const HttpError& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// A body the server decodes: one framed record.
std::string ValidBody() {
  uint8_t* body = nullptr;
  int64_t length = 0;
  const char text[] = "{\"k\":\"v\"}";
  // sizeof counts the terminating zero of the array, which must not go into the body.
  EXPECT_GT(quantia::PackUploadBody(text, sizeof text - 1, "pc.sysinfo", &body, &length), 0);
  std::string out(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
  std::free(body);
  return out;
}

// Posts body to the server's upload path; returns the status.
int32_t Post(CHttpClient& c, int port, const std::string& body, int32_t kind = CHttpClient::kHttp) {
  // The calls must come in this order: connection, request, announced length, body, end, and only
  // then the status. Tests call this repeatedly on one client without closing it in between.
  EXPECT_TRUE(c.Connect("127.0.0.1", port, nullptr, nullptr, kind, "Mozilla/4.0 (compatible; )"));
  EXPECT_TRUE(c.OpenRequest("/quantia/upload"));
  c.BeginRequest(static_cast<int64_t>(body.size()));
  c.WriteBody(body.data(), static_cast<int64_t>(body.size()));
  c.EndRequest();
  return c.GetStatusCode();
}

TEST(HttpClient, PortsAndKinds) {
  CHttpClient c;
  EXPECT_EQ(c.port(), 80);
  // Port 0 selects the default port of the kind, here 443.
  ASSERT_TRUE(c.Connect("localhost", 0, nullptr, nullptr, CHttpClient::kHttps, "agent"));
  EXPECT_EQ(c.port(), 443);
  EXPECT_EQ(c.kind(), CHttpClient::kHttps);
  c.Close();
  // Only the low 16 bits of the port count: 65536 + 8080 becomes 8080.
  ASSERT_TRUE(c.Connect("localhost", 0x10000 + 8080, nullptr, nullptr, CHttpClient::kHttp, "agent"));
  EXPECT_EQ(c.port(), 8080);
  c.Close();
  EXPECT_FALSE(c.HasSession());
  c.Close();  // nothing left to close
  EXPECT_FALSE(c.Connect(nullptr, 80, nullptr, nullptr, CHttpClient::kHttp, "a"));
  // 7 is not a known kind, so Connect refuses it and leaves no session behind.
  EXPECT_FALSE(c.Connect("h", 80, nullptr, nullptr, 7, "a"));
  EXPECT_FALSE(c.HasSession());
  // A name that does not resolve fails here, with nothing open.
  EXPECT_FALSE(c.Connect("example.invalid", 0, nullptr, nullptr, CHttpClient::kHttp, "a"));
  EXPECT_FALSE(c.HasSession());
  EXPECT_FALSE(c.OpenRequest("/x"));
  EXPECT_FALSE(c.HasRequest());
}

TEST(HttpClient, Ipv6AddressWithOrWithoutBrackets) {
  qtest::TempRoot root;
  qtest::AnalyticsServer server(root.path(), {}, {}, {"ANALYTICS_SERVER_BIND=::1"});
  ASSERT_GT(server.port(), 0);
  for (const char* host : {"[::1]", "::1"}) {
    SCOPED_TRACE(host);
    CHttpClient c;
    ASSERT_TRUE(c.Connect(host, server.port(), nullptr, nullptr, CHttpClient::kHttp, "a"));
    // The brackets are stripped, so both spellings lead to the same server name.
    EXPECT_EQ(c.server(), "::1");
    ASSERT_TRUE(c.OpenRequest("/quantia/upload"));
    const std::string body = ValidBody();
    c.BeginRequest(static_cast<int64_t>(body.size()));
    c.WriteBody(body.data(), static_cast<int64_t>(body.size()));
    c.EndRequest();
    EXPECT_EQ(c.GetStatusCode(), 200);
  }
  // One request for each spelling of the address.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpClient, ADrippingServerMeetsTheDeadline) {
  qtest::TempRoot root;
  qtest::AnalyticsServer server(root.path());
  server.SetMode("drip");
  CHttpClient c;
  c.SetTransferTimeoutMs(1800000);  // the drip never lets the idle time-out fire
  c.SetDeadlineMs(300);
  // The literal is split before "error" because e is a hex digit and would otherwise be read as
  // part of the \x8c escape.
  EXPECT_EQ(Raised([&] { Post(c, server.port(), ValidBody()); }),
            "request failed\xef\xbc\x8c"
            "error code: 28");
  // The request did reach the server, so the time ran out while the answer was still arriving.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, ATlsHandshakeThatNeverEndsMeetsTheConnectBudget) {
  qtest::TempRoot root;
  qtest::AnalyticsServer server(root.path(), {}, {}, {"ANALYTICS_SERVER_SILENT=1"});
  ASSERT_GT(server.port(), 0);
  CHttpClient c;
  // The overall deadline is ten minutes, so only this 300 ms budget can end the attempt quickly.
  // The TLS handshake has to count as part of connecting for that.
  c.SetConnectTimeoutMs(300);
  c.SetDeadlineMs(600000);
  EXPECT_EQ(Raised([&] { Post(c, server.port(), ValidBody(), CHttpClient::kHttps); }),
            "request failed\xef\xbc\x8c"
            "error code: 28");
  EXPECT_EQ(server.Requests().size(), 1u);  // the one accepted connection
}

// Without a request the query calls return fixed values, 404 and 0, while the sending calls raise.
// OpenRequest reports a missing connection by returning false, but OpenGet raises, with a text of
// its own.
TEST(HttpClient, WithoutARequest) {
  CHttpClient c;
  EXPECT_FALSE(c.OpenRequest("/x"));  // no connection
  EXPECT_FALSE(c.HasRequest());
  EXPECT_EQ(c.GetStatusCode(), 404);
  char buf[CHttpClient::kAnswerBufferSize];
  EXPECT_EQ(c.ReadResponse(buf), 0);
  EXPECT_EQ(Raised([&] { c.BeginRequest(3); }), "request failed...");
  EXPECT_EQ(Raised([&] { c.WriteBody("abc", 3); }), "request failed...");
  EXPECT_EQ(Raised([&] { c.SendRequest(); }), "request failed...");
  EXPECT_EQ(Raised([&] { c.OpenGet("/x", nullptr); }), "handle not opened...");
}

TEST(HttpClient, StatusAnswersAndLongAnswersAreCut) {
  qtest::TempRoot root;
  qtest::AnalyticsServer server(root.path());
  CHttpClient c;
  server.SetMode("500");
  EXPECT_EQ(Post(c, server.port(), ValidBody()), 500);
  server.SetMode("big");
  EXPECT_EQ(Post(c, server.port(), ValidBody()), 200);
  char buf[CHttpClient::kAnswerBufferSize];
  // The answer is cut to 5119 bytes, which leaves index 5119 for the terminating zero.
  ASSERT_EQ(c.ReadResponse(buf), 5119);
  EXPECT_EQ(buf[5119], 0);
  EXPECT_EQ(std::string(buf, 29), "{\"isSuccessed\":\"Y\",\"pad\":\"ppp");
  server.SetMode("split");
  EXPECT_EQ(Post(c, server.port(), ValidBody()), 200);
  // One call must collect an answer that arrives in pieces, not just its first part.
  EXPECT_GT(c.ReadResponse(buf), 3000);
  // A body given in pieces arrives whole.
  const std::string big(25000, 'z');
  c.Close();
  ASSERT_TRUE(c.Connect("127.0.0.1", server.port(), nullptr, nullptr, CHttpClient::kHttp, "a"));
  ASSERT_TRUE(c.OpenMultipartPost("/p", nullptr));
  EXPECT_TRUE(c.SendRequestEx(big.data(), static_cast<int64_t>(big.size())));
  EXPECT_EQ(c.GetStatusCode(), 200);
  // Three posts for the modes 500, big and split, plus the multipart one.
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(HttpClient, UntrustedCertificateFailsTheSend) {
  qtest::TempRoot root;
  const std::string cert = root.path() + "/cert.pem", key = root.path() + "/key.pem";
  // Makes a self-signed certificate for the server's address, so the name fits and only the
  // missing trust can fail the connection.
  const auto gen = zvtest::RunCapture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                       "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(gen.status, 0);
  qtest::AnalyticsServer server(root.path(), cert, key);
  ASSERT_GT(server.port(), 0);
  CHttpClient c;
  EXPECT_EQ(Raised([&] { Post(c, server.port(), "secret body", CHttpClient::kHttps); }),
            "request failed\xef\xbc\x8c" "error code: 60");
  // The handshake fails before any HTTP data is sent, so the body never reaches the server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClient, AbortBreaksOffATransferForGood) {
  qtest::TempRoot root;
  qtest::AnalyticsServer server(root.path());
  server.SetMode("slow");
  CHttpClient c;
  std::thread aborter([&] {
    // Waits until the server has seen the request, so that Abort hits a transfer in progress and
    // not one that has yet to start.
    qtest::AnalyticsServer::WaitFor([&] { return !server.Requests().empty(); });
    c.Abort();
  });
  EXPECT_EQ(Raised([&] { Post(c, server.port(), ValidBody()); }), "request failed\xef\xbc\x8c" "error code: 42");
  // The thread refers to c and server by reference, so it must end before they are destroyed.
  aborter.join();
  // An abort outlasts the transfer it broke off: a new post on the same client still connects and
  // opens its request, but then fails with the same code.
  EXPECT_EQ(Raised([&] { Post(c, server.port(), ValidBody()); }), "request failed\xef\xbc\x8c" "error code: 42");
}

}  // namespace
