// Network helpers and proxy connects against real servers in the test's own network namespace.
#include "velcona/net_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"
#include "velcona/tests/proxy_servers.h"

using namespace velcona;

namespace {

using vtest::ReadN;
using vtest::Write;

// The ports are fixed because the proxy configurations are written with them before the servers
// start. Servers opens no listener on kClosedPort, so connects to it are refused, and kTargetPort
// is the one port that tinyproxy's ConnectPort line lets through.
constexpr uint16_t kTargetPort = 9000;
constexpr uint16_t kClosedPort = 9001;
constexpr uint16_t kTinyproxyPort = 8888;
constexpr uint16_t kDanteAuthPort = 1080;
constexpr uint16_t kDanteOpenPort = 1081;
const std::string kGreeting = "TARGET-HELLO";
const char* const kUser = "proxyuser";
const char* const kPassword = "s3cret-pw";

// Taking the array by reference lets sizeof cover the whole field, so no old text is left behind.
// At most N - 1 units are copied and the last stays zero: with N = 16, a 20-unit string keeps its
// first 15.
template <size_t N>
void Put(char16_t (&field)[N], const std::u16string& s) {
  std::memset(field, 0, sizeof field);
  s.copy(field, N - 1);
}

// User and password are filled only with auth set; otherwise they stay empty, which is how a
// record without credentials is made. The password parameter exists for the wrong-password cases,
// and alt_host is left to the caller.
VCNS_PROXYINFO Proxy(uint8_t type, uint16_t port, bool auth = false, const std::u16string& password = u"s3cret-pw") {
  VCNS_PROXYINFO p{};
  p.type = type;
  Put(p.host, u"127.0.0.1");
  p.port = port;
  p.authenticate = auth ? 1 : 0;
  if (auth) {
    Put(p.user, u"proxyuser");
    Put(p.password, password);
  }
  return p;
}

// The temporary stream closes at the end of the statement, so the text is on disk before a server
// started by the next statement reads it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The real servers, started once for the whole binary.
class Servers : public ::testing::Environment {
 public:
  // Each configuration is written before its process starts, and readiness is awaited only at the
  // end so that the servers start side by side. A fatal failure in here keeps googletest from
  // running the tests.
  void SetUp() override {
    target_ = std::make_unique<vtest::GreetingTarget>(kTargetPort, kGreeting);
    dir_ = std::make_unique<zvtest::TempDir>("velcona-proxy");
    WriteFile(dir_->File("tinyproxy.conf"),
              "Port " + std::to_string(kTinyproxyPort) +
                  "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " + kUser + " " +
                  kPassword + "\nConnectPort " + std::to_string(kTargetPort) + "\n");
    tinyproxy_ = std::make_unique<vtest::Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_->File("tinyproxy.conf")});

    // dante checks user names against the system's password files: give it its own.
    const auto hash = zvtest::RunTool({"openssl", "passwd", "-6", kPassword});
    ASSERT_EQ(hash.status, 0);
    // The file is mounted over the whole /etc/passwd that danted sees, so it needs a root entry
    // too: the configuration below runs the server as root.
    WriteFile(dir_->File("passwd"), std::string("root:x:0:0:root:/root:/bin/sh\n") + kUser +
                                        ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n");
    // The hash tool ends its output with a newline, which would break the one-line shadow record,
    // so the text is cut there.
    WriteFile(dir_->File("shadow"), std::string(kUser) + ":" + hash.out.substr(0, hash.out.find('\n')) +
                                        ":19000:0:99999:7:::\n");
    // Two servers differ only in port and method: one insists on a user name and password, the
    // other asks for nothing. That lets the cases separate a refused login from a refused target.
    for (auto [port, method] : {std::pair{kDanteAuthPort, "username"}, std::pair{kDanteOpenPort, "none"}}) {
      const std::string conf = dir_->File("danted-" + std::to_string(port) + ".conf");
      WriteFile(conf, "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                          "\nexternal: 127.0.0.1\nsocksmethod: " + method +
                          "\nuser.privileged: root\nuser.unprivileged: root\n"
                          "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                          "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
      dante_.push_back(std::make_unique<vtest::Process>(
          std::vector<std::string>{"danted", "-f", conf, "-N", "1"},
          std::vector<std::pair<std::string, std::string>>{{dir_->File("passwd"), "/etc/passwd"},
                                                            {dir_->File("shadow"), "/etc/shadow"}}));
    }
    ASSERT_TRUE(vtest::AwaitListening(kTinyproxyPort)) << "tinyproxy did not start";
    ASSERT_TRUE(vtest::AwaitListening(kDanteAuthPort)) << "danted did not start";
    ASSERT_TRUE(vtest::AwaitListening(kDanteOpenPort)) << "danted did not start";
  }
  // The servers go first, each signalled and waited for by its holder, and the directory with
  // their configuration and password files goes last.
  void TearDown() override {
    dante_.clear();
    tinyproxy_.reset();
    target_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<vtest::GreetingTarget> target_;
  std::unique_ptr<zvtest::TempDir> dir_;
  std::unique_ptr<vtest::Process> tinyproxy_;
  std::vector<std::unique_ptr<vtest::Process>> dante_;
};
// Registration happens during static initialisation, before the tests run. googletest takes
// ownership of the object and deletes it, so nothing here may.
const auto* const kServers = ::testing::AddGlobalTestEnvironment(new Servers);

// A connected socket whose first bytes are the target's greeting, nothing of the proxy's
// answer before them.
void ExpectTargetGreeting(int sock) {
  ASSERT_GE(sock, 0);
  // The target greets as soon as it accepts, so its bytes can arrive right behind the proxy's
  // answer. A connect that read too far would take the head of the greeting, and this read would
  // come up short.
  EXPECT_EQ(ReadN(sock, kGreeting.size()), kGreeting);
  close(sock);
}

TEST(Proxy, RealServers) {
  struct Case {
    const char* name;
    VCNS_PROXYINFO proxy;
    uint16_t target_port;
    int result;
  };
  // Names under .invalid never resolve, so this case can succeed only by moving on to alt_host.
  VCNS_PROXYINFO alt = Proxy(VCNS_PROXY_HTTP, kTinyproxyPort, true);
  Put(alt.host, u"no-such-host.invalid");
  Put(alt.alt_host, u"127.0.0.1");
  // The expected results tell the stages apart: refused login, refused target, and a proxy that
  // can't be reached. A refused connection to the proxy itself also counts as kConnectTimedOut, as
  // the last case shows.
  const Case cases[] = {
      {"http with credentials", Proxy(VCNS_PROXY_HTTP, kTinyproxyPort, true), kTargetPort, kConnectOk},
      {"http alternative host", alt, kTargetPort, kConnectOk},
      {"http wrong password", Proxy(VCNS_PROXY_HTTP, kTinyproxyPort, true, u"wrong"), kTargetPort, kConnectHttpRefused},
      {"http refused port", Proxy(VCNS_PROXY_HTTP, kTinyproxyPort, true), kClosedPort, kConnectHttpRefused},
      {"socks5 open", Proxy(VCNS_PROXY_SOCKS5, kDanteOpenPort), kTargetPort, kConnectOk},
      {"socks5 open, credentials not asked for", Proxy(VCNS_PROXY_SOCKS5, kDanteOpenPort, true), kTargetPort,
       kConnectOk},
      {"socks5 user and password", Proxy(VCNS_PROXY_SOCKS5, kDanteAuthPort, true), kTargetPort, kConnectOk},
      {"socks5 wrong password", Proxy(VCNS_PROXY_SOCKS5, kDanteAuthPort, true, u"wrong"), kTargetPort,
       kConnectAuthRefused},
      {"socks5 asks, record has none", Proxy(VCNS_PROXY_SOCKS5, kDanteAuthPort), kTargetPort, kConnectAuthRefused},
      {"socks5 refused target", Proxy(VCNS_PROXY_SOCKS5, kDanteOpenPort), kClosedPort, kConnectSocksRefused},
      {"proxy not listening", Proxy(VCNS_PROXY_SOCKS5, kClosedPort), kTargetPort, kConnectTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The odd start value proves that a failing call writes -1 itself; a start value of -1 would
    // hide a call that leaves the socket untouched.
    int sock = 12345;
    ASSERT_EQ(ConnectViaProxy(&sock, u"127.0.0.1", &c.proxy, c.target_port), c.result);
    if (c.result == kConnectOk)
      ExpectTargetGreeting(sock);
    else
      EXPECT_EQ(sock, -1);
  }
}

TEST(Proxy, TypesWithoutAProxyConnection) {
  int sock = 12345;
  EXPECT_EQ(ConnectViaProxy(&sock, u"127.0.0.1", nullptr, kTargetPort), kConnectOk);
  ExpectTargetGreeting(sock);
  // The record still names tinyproxy's address, without credentials. If the type were ignored, the
  // proxy's answer would show up in place of the greeting.
  VCNS_PROXYINFO none = Proxy(VCNS_PROXY_NONE, kTinyproxyPort);
  EXPECT_EQ(ConnectViaProxy(&sock, u"127.0.0.1", &none, kTargetPort), kConnectOk);
  ExpectTargetGreeting(sock);

  // Type 2 and unknown types never connect anywhere.
  uint16_t port = 0;
  zplat::Socket watch = vtest::Listen(0, &port);
  for (uint8_t type : {uint8_t{2}, uint8_t{9}}) {
    VCNS_PROXYINFO p = Proxy(type, port);
    sock = 12345;
    // An unknown type gives kConnectOk together with a socket of -1, so the result alone does not
    // say that there is a connection.
    EXPECT_EQ(ConnectViaProxy(&sock, u"127.0.0.1", &p, kTargetPort), type == 2 ? kConnectUnsupported : kConnectOk);
    EXPECT_EQ(sock, -1);
  }
  // The kernel completes a handshake on a listening socket without any accept, so even a
  // connection dropped at once would make it readable. A wait of 0 is therefore enough after the
  // calls have returned.
  EXPECT_EQ(zplat::WaitReadable(watch.fd(), 0), zplat::WaitResult::kTimeout);  // nobody knocked
}

// What real proxies never do, and requests that must never reach one.
TEST(Proxy, ScriptedAnswers) {
  struct Case {
    const char* name;
    uint8_t type;
    bool auth;
    const char16_t* target;
    vtest::ScriptedProxy::Script script;
    int result;
    std::string after;     // read from the connected socket on success
    // Null means not checked, while an empty string means that the proxy must have received
    // nothing more.
    const char* seen_hex;  // what the proxy got after the method request, when checked
    bool contacted;        // whether the proxy got a connection at all
  };
  // The scripts write this on the proxy's thread. It is read only after the ScriptedProxy is
  // destroyed, whose destructor joins that thread.
  std::string seen;
  const Case cases[] = {
      {"http answer in two pieces, peer bytes right behind it", VCNS_PROXY_HTTP, false, u"127.0.0.1",
       [](int fd) {
         std::string req;
         while (req.find("\r\n\r\n") == std::string::npos) req += ReadN(fd, 1);
         // The answer is split in the middle of its status line with a 20 ms pause, so the client
         // has to go on reading after a partial answer. PEER follows the blank line directly and
         // must stay unread in the socket.
         Write(fd, "HTTP/1.1 200 Connection");
         (void)zplat::WaitFd(-1, 0, 20);
         Write(fd, " established\r\n\r\nPEER");
         ReadN(fd, 1);
       },
       kConnectOk, "PEER", nullptr, true},
      {"http closed without answer", VCNS_PROXY_HTTP, false, u"127.0.0.1", [](int fd) { ReadN(fd, 20); },
       kConnectHttpRefused, "", nullptr, true},
      {"http 407", VCNS_PROXY_HTTP, true, u"127.0.0.1",
       [](int fd) {
         ReadN(fd, 20);
         Write(fd, "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
       },
       kConnectHttpRefused, "", nullptr, true},
      {"http 2000 is not 200", VCNS_PROXY_HTTP, false, u"127.0.0.1",
       [](int fd) {
         ReadN(fd, 20);
         // Comparing only the first three digits would take this status for success.
         Write(fd, "HTTP/1.0 2000 Odd\r\n\r\n");
       },
       kConnectHttpRefused, "", nullptr, true},
      {"socks5 no acceptable method", VCNS_PROXY_SOCKS5, true, u"127.0.0.1",
       [&seen](int fd) {
         ReadN(fd, 4);
         // The answer 0xFF means that no offered method is acceptable. The client must then close
         // without another byte, so the drain ends with an empty string.
         Write(fd, std::string("\x05\xFF", 2));
         seen = vtest::Drain(fd);
       },
       kConnectNoMethod, "", "", true},
      {"socks5 chose no authentication, credentials kept", VCNS_PROXY_SOCKS5, true, u"127.0.0.1",
       [&seen](int fd) {
         ReadN(fd, 4);
         Write(fd, std::string("\x05\x00", 2));
         // Ten bytes are a whole IPv4 connect request: 05 01 00 01, the address, then port 34567
         // as 87 07. Had the client sent its credentials anyway, the first byte would be 01. The
         // scripted answer carries a name, so it is 4 + 1 + 4 + 2 = 11 bytes long; a client
         // expecting the 10 bytes of an IPv4 answer would leave one byte in front of PEER.
         seen = ReadN(fd, 10);
         // Success with a domain-name bound address, then the peer's first bytes.
         Write(fd, std::string("\x05\x00\x00\x03\x04host\x01\x02PEER", 15));
         ReadN(fd, 1);
       },
       kConnectOk, "PEER", "050100017f000001" "8707", true},
      {"connect target with a line break", VCNS_PROXY_HTTP, false, u"127.0.0.1\r\nX-Evil: 1",
       [&seen](int fd) { seen = vtest::Drain(fd); }, kConnectHttpRefused, "", nullptr, false},
      {"socks5 target with a line break", VCNS_PROXY_SOCKS5, false, u"host\r\n",
       [&seen](int fd) { seen = vtest::Drain(fd); }, kConnectSocksRefused, "", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = "unset";
    std::string got;
    std::atomic<bool> contacted{false};
    {
      vtest::ScriptedProxy proxy([&](int fd) {
        contacted = true;
        c.script(fd);
      });
      VCNS_PROXYINFO p = Proxy(c.type, proxy.port(), c.auth);
      int sock = 12345;
      ASSERT_EQ(ConnectViaProxy(&sock, c.target, &p, 34567), c.result);
      if (c.result == kConnectOk) {
        got = ReadN(sock, c.after.size());
        // The successful scripts end with a read that returns once the client closes. Without this
        // close, the join in the proxy's destructor would wait for that read to time out.
        close(sock);
      } else {
        EXPECT_EQ(sock, -1);
      }
    }
    EXPECT_EQ(got, c.after);
    // Targets with a line break must be turned down before any connection is made. In those cases
    // the destructor's shutdown ends the accept and the script never runs.
    EXPECT_EQ(contacted.load(), c.contacted);
    if (c.seen_hex) {
      EXPECT_EQ(zvtest::Hex(seen.data(), seen.size()), c.seen_hex);
    }
  }
}

TEST(Proxy, SafeTargets) {
  // The length limit is 255: all 256 characters fail, and substr(1) leaves 255, which pass. That
  // is also the longest name the single length byte of a SOCKS5 request can hold.
  const std::string long_name(256, 'a');
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {{"10.1.2.3", true},      {"relay-1.example.com", true}, {"a b", false},
                        {"x\r\ny", false},       {"", false},                   {"host:80", false},
                        {long_name, false},      {long_name.substr(1), true},   {"ho/st", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsSafeProxyTarget(c.host.c_str()), c.ok);
  }
}

TEST(Net, ConnectTcpWithTimeout) {
  int sock = 12345;
  EXPECT_EQ(ConnectTcpWithTimeout(nullptr, &sock, kTargetPort), kConnectNoHost);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(ConnectTcpWithTimeout(u"", &sock, kTargetPort), kConnectNoHost);
  // Only a null or empty host has a result of its own. A refused connection and a name that does
  // not resolve are both reported as kConnectTimedOut.
  EXPECT_EQ(ConnectTcpWithTimeout(u"127.0.0.1", &sock, kClosedPort), kConnectTimedOut);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(ConnectTcpWithTimeout(u"no-such-host.invalid", &sock, kTargetPort), kConnectTimedOut);
  EXPECT_EQ(sock, -1);
  ASSERT_EQ(ConnectTcpWithTimeout(u"localhost", &sock, kTargetPort), kConnectOk);
  ExpectTargetGreeting(sock);
}

// Each bound socket is kept open in held, since closing one would free its port and the next call
// would take it again. The test needs the whole range to be free in its namespace.
TEST(Net, BindLocalPortTakesTheFirstFreePortOfTheRange) {
  EXPECT_EQ(BindLocalPort("127.0.0.1", -1), 0);
  std::vector<zplat::Socket> held;
  zplat::Socket first = zplat::NewTcpSocket();
  ASSERT_EQ(BindLocalPort("127.0.0.1", first.fd()), kFirstLocalPort);
  zplat::Socket second = zplat::NewTcpSocket();
  EXPECT_EQ(BindLocalPort(nullptr, second.fd()), kFirstLocalPort + 1);  // any address
  held.push_back(std::move(first));
  held.push_back(std::move(second));
  for (int port = kFirstLocalPort + 2; port <= kLastLocalPort; ++port) {
    zplat::Socket s = zplat::NewTcpSocket();
    ASSERT_EQ(BindLocalPort("127.0.0.1", s.fd()), port);
    held.push_back(std::move(s));
  }
  // Both ends of the range count: kLastLocalPort - kFirstLocalPort + 1 is 899, including the two
  // sockets bound before the loop. The next call finds nothing and returns 0.
  EXPECT_EQ(held.size(), 899u);
  zplat::Socket none = zplat::NewTcpSocket();
  EXPECT_EQ(BindLocalPort("127.0.0.1", none.fd()), 0);
  EXPECT_EQ(BindLocalPort("not an address", none.fd()), 0);
}

TEST(Net, RecvWithTimeout) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  char b[8];
  // No data in time gives 0, the same value as the end of the stream further down, so a caller
  // cannot tell the two apart by the result.
  EXPECT_EQ(RecvWithTimeout(fds[0], b, sizeof b, 0), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  EXPECT_EQ(RecvWithTimeout(fds[0], b, sizeof b, 5), 3);
  close(fds[1]);
  EXPECT_EQ(RecvWithTimeout(fds[0], b, sizeof b, 5), 0);  // end of stream
  close(fds[0]);
}

TEST(Net, LocalAddressSkipsLoopbackAndTakesAnUpInterface) {
  // The buffer starts non-empty to prove that a call finding no address clears it.
  char ip[16] = "x";
  EXPECT_EQ(GetLocalIPv4(ip), 0);  // only loopback in this namespace
  EXPECT_STREQ(ip, "");
  ASSERT_EQ(zvtest::RunTool({"ip", "link", "add", "vzt0", "type", "veth", "peer", "name", "vzt1"}).status, 0);
  ASSERT_EQ(zvtest::RunTool({"ip", "addr", "add", "10.9.8.7/24", "dev", "vzt0"}).status, 0);
  EXPECT_EQ(GetLocalIPv4(ip), 0);  // down
  ASSERT_EQ(zvtest::RunTool({"ip", "link", "set", "vzt0", "up"}).status, 0);
  // Only vzt0 was set up; its peer vzt1 is still down. Being administratively up is thus enough,
  // and a working link is not required. Deleting vzt0 afterwards removes both ends.
  EXPECT_EQ(GetLocalIPv4(ip), 1);
  EXPECT_STREQ(ip, "10.9.8.7");
  (void)zvtest::RunTool({"ip", "link", "del", "vzt0"});
}

}  // namespace
