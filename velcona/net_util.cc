#include "velcona/net_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "corelet.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/utf.h"

namespace velcona {

namespace {

zplat::Mutex g_proxy_mu;
VCNS_PROXYINFO g_proxy GUARDED_BY(g_proxy_mu) = {};

template <size_t N>
std::u16string_view FieldView(const char16_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::u16string_view(field, n);
}

// A narrow copy of a wide text, or false when it is longer than `max` bytes.
bool NarrowBounded(std::u16string_view text, size_t max, std::string* out) {
  *out = zplat::Utf16ToUtf8(text);
  return out->size() <= max;
}

// The proxy host of the record: the alternative host when it is set.
std::u16string ProxyHost(const VCNS_PROXYINFO& proxy) {
  return std::u16string(proxy.alt_host[0] ? FieldView(proxy.alt_host) : FieldView(proxy.host));
}

int Fail(int* sock, int code) {
  if (*sock >= 0) close(*sock);
  *sock = -1;
  return code;
}

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads an HTTP answer head up to its blank line, byte by byte so that nothing behind it is
// taken from the socket. False on time-out, end of stream or an over-long head.
bool ReadHttpHead(int sock, std::string* head) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProxyConnectAnswerMs);
  while (head->size() < kMaxHttpAnswerBytes) {
    char c;
    if (zplat::RecvExact(sock, &c, 1, MsLeft(deadline)) != 1) return false;
    *head += c;
    if (head->size() >= 4 && head->compare(head->size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

// "HTTP/1.x 200" followed by a space or the end of the line.
bool IsHttp200(const std::string& head) {
  return head.size() >= 13 && head.compare(0, 7, "HTTP/1.") == 0 && head[8] == ' ' &&
         head.compare(9, 3, "200") == 0 && (head[12] == ' ' || head[12] == '\r');
}

}  // namespace

int GetLocalIPv4(char (&out)[16]) {
  out[0] = '\0';
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int found = 0;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const std::string text = zplat::FormatIPv4(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    if (text.size() >= sizeof out) continue;
    std::memcpy(out, text.c_str(), text.size() + 1);
    found = 1;
  }
  freeifaddrs(list);
  return found;
}

uint16_t BindLocalPort(const char* ip, int sock) {
  if (sock < 0) return 0;
  in_addr addr{};
  addr.s_addr = htonl(INADDR_ANY);
  if (ip && *ip && !zplat::ParseIPv4(ip, &addr)) return 0;
  for (uint32_t port = kFirstLocalPort; port <= kLastLocalPort; ++port) {
    const sockaddr_in sa = zplat::MakeAddr(addr, static_cast<uint16_t>(port));
    if (bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return static_cast<uint16_t>(port);
  }
  return 0;
}

int RecvWithTimeout(int sock, void* buf, int size, int seconds) {
  if (size < 0) return -1;
  switch (zplat::WaitReadable(sock, seconds < 0 ? 0 : seconds * 1000)) {
    case zplat::WaitResult::kReady:
      return static_cast<int>(zplat::RecvSome(sock, buf, static_cast<size_t>(size)));
    case zplat::WaitResult::kError:
      return -1;
    default:
      return 0;
  }
}

int ConnectTcpWithTimeout(const char16_t* host, int* sock, uint16_t port) {
  *sock = -1;
  std::string name;
  if (!host || !*host || !NarrowBounded(zplat::U16View(host), kMaxProxyText, &name)) return kConnectNoHost;
  in_addr addr{};
  bool resolved = zplat::ParseIPv4(name.c_str(), &addr);
  if (!resolved) {
    char ip[16] = {};
    resolved = PALA_GetIPByHost(name.c_str(), ip, sizeof ip) == 0 && zplat::ParseIPv4(ip, &addr);
  }
  zplat::Socket s = zplat::NewTcpSocket();
  if (!s.valid()) return kConnectNoHost;
  // A name that does not resolve fails as a connect does (0.0.0.0 would reach this host).
  if (!resolved) return kConnectTimedOut;
  const int on = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  switch (zplat::ConnectWithTimeout(s.fd(), zplat::MakeAddr(addr, port), kConnectTimeoutMs)) {
    case zplat::ConnectResult::kConnected:
      *sock = s.release();
      return kConnectOk;
    case zplat::ConnectResult::kNonBlockingFailed:
      return kConnectNonBlocking;
    default:
      return kConnectTimedOut;
  }
}

bool IsSafeProxyTarget(const char* host) {
  if (!host || !*host || strlen(host) > kMaxProxyText) return false;
  if (zplat::ParseIPv4(host, nullptr)) return true;
  for (const char* p = host; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int ConnectSocks5Proxy(int* sock, const VCNS_PROXYINFO& proxy, const char16_t* host, uint16_t port) {
  *sock = -1;
  std::string target;
  // A target that is no plain name or address is refused before the proxy hears of it.
  if (!host || !NarrowBounded(zplat::U16View(host), kMaxProxyText, &target) || !IsSafeProxyTarget(target.c_str()))
    return kConnectSocksRefused;
  const std::u16string proxy_host = ProxyHost(proxy);
  // The proxy itself out of reach: the caller learns how (no host, time-out), as for a direct connect.
  if (const int rc = ConnectTcpWithTimeout(proxy_host.c_str(), sock, proxy.port); rc != kConnectOk) return rc;

  static const uint8_t kMethods[] = {5, 2, 0x00, 0x02};  // no authentication, user name/password
  uint8_t reply[4];
  // No SOCKS5 server, or one that accepts neither way in that we offered.
  if (!zplat::SendAll(*sock, kMethods, sizeof kMethods) ||
      zplat::RecvExact(*sock, reply, 2, kSocksShortAnswerMs) != 2 || reply[0] != 5 ||
      (reply[1] != 0x00 && reply[1] != 0x02))
    return Fail(sock, kConnectNoMethod);

  if (reply[1] == 0x02) {
    std::string user, password;
    // The proxy wants a password, and we have none to give (or one too long for the message).
    if (!proxy.authenticate || !proxy.user[0] || !NarrowBounded(FieldView(proxy.user), kMaxProxyText, &user) ||
        !NarrowBounded(FieldView(proxy.password), kMaxProxyText, &password))
      return Fail(sock, kConnectAuthRefused);
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    const bool sent = zplat::SendAll(*sock, auth.data(), auth.size());
    std::memset(auth.data(), 0, auth.size());
    // The proxy did not take the user name and password.
    if (!sent || zplat::RecvExact(*sock, reply, 2, kSocksShortAnswerMs) != 2 || reply[0] != 1 || reply[1] != 0)
      return Fail(sock, kConnectAuthRefused);
  }

  char16_t resolved[16] = {};
  const char16_t* ip = host;
  if (PALA_CheckIPAddrW(host) != 0) {
    // The request names the target by IPv4 address only: a name we cannot resolve cannot be asked for.
    if (PALA_GetIPByHostW(host, resolved, 16) != 0) return Fail(sock, kConnectSocksRefused);
    ip = resolved;
  }
  int32_t octets[4];
  // The resolver gave back something that is no IPv4 address.
  if (PALA_IPStr2Int(ip, octets) != 0) return Fail(sock, kConnectSocksRefused);
  const uint8_t request[10] = {5, 1, 0, 1, static_cast<uint8_t>(octets[0]), static_cast<uint8_t>(octets[1]),
                               static_cast<uint8_t>(octets[2]), static_cast<uint8_t>(octets[3]),
                               static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (!zplat::SendAll(*sock, request, sizeof request)) return Fail(sock, kConnectSocksRefused);

  // The answer: version, status, reserved, address type, bound address, bound port. All of it
  // is read, so that the peer's first bytes are the next ones in the socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProxyConnectAnswerMs);
  // Status non-zero: the proxy could not, or would not, reach the target.
  if (zplat::RecvExact(*sock, reply, 4, MsLeft(deadline)) != 4 || reply[1] != 0)
    return Fail(sock, kConnectSocksRefused);
  size_t rest;
  uint8_t bound[256 + 2];
  switch (reply[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3:
      if (zplat::RecvExact(*sock, bound, 1, MsLeft(deadline)) != 1) return Fail(sock, kConnectSocksRefused);
      rest = bound[0] + 2u;
      break;
    default:  // an address of unknown length: the peer's first byte could not be found
      return Fail(sock, kConnectSocksRefused);
  }
  // Cut short, the peer's first bytes would be read as the rest of the answer.
  if (zplat::RecvExact(*sock, bound, rest, MsLeft(deadline)) != rest) return Fail(sock, kConnectSocksRefused);
  return kConnectOk;
}

int ConnectHttpProxy(int* sock, const VCNS_PROXYINFO& proxy, const char16_t* host, uint16_t port) {
  *sock = -1;
  // The target goes into the request line as it is: never a line break or a space.
  std::string target;
  if (!host || !NarrowBounded(zplat::U16View(host), kMaxProxyText, &target) || !IsSafeProxyTarget(target.c_str()))
    return kConnectHttpRefused;
  const std::u16string proxy_host = ProxyHost(proxy);
  if (const int rc = ConnectTcpWithTimeout(proxy_host.c_str(), sock, proxy.port); rc != kConnectOk) return rc;
  std::string request = "CONNECT " + target + ":" + std::to_string(port) + " HTTP/1.0\r\n";
  if (proxy.authenticate) {
    std::string user, password;
    if (!NarrowBounded(FieldView(proxy.user), kMaxProxyText, &user) ||
        !NarrowBounded(FieldView(proxy.password), kMaxProxyText, &password) ||
        user.size() + 1 + password.size() > kMaxProxyText)
      return Fail(sock, kConnectHttpRefused);
    std::string pair = user + ":" + password;
    char* encoded = nullptr;
    PALA_Base64Encode1(reinterpret_cast<const uint8_t*>(pair.data()), static_cast<int32_t>(pair.size()), &encoded);
    std::memset(pair.data(), 0, pair.size());
    request += "Proxy-Authorization: Basic " + std::string(encoded ? encoded : "") + "\r\n";
    if (encoded) PALA_FreeMemory(encoded);
  }
  request += "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n";
  const bool sent = zplat::SendAll(*sock, request.data(), request.size());
  std::memset(request.data(), 0, request.size());
  std::string head;
  if (!sent || !ReadHttpHead(*sock, &head) || !IsHttp200(head)) return Fail(sock, kConnectHttpRefused);
  return kConnectOk;
}

int ConnectViaProxy(int* sock, const char16_t* host, const VCNS_PROXYINFO* proxy, uint16_t port) {
  *sock = -1;
  if (!proxy || proxy->type == VCNS_PROXY_NONE) return ConnectTcpWithTimeout(host, sock, port);
  switch (proxy->type) {
    case VCNS_PROXY_SOCKS5:
      return ConnectSocks5Proxy(sock, *proxy, host, port);
    case VCNS_PROXY_HTTP:
      return ConnectHttpProxy(sock, *proxy, host, port);
    case VCNS_PROXY_UNSUPPORTED:
      return kConnectUnsupported;
    default:
      return kConnectOk;
  }
}

void SetModuleProxy(const VCNS_PROXYINFO& proxy) {
  zplat::MutexLock hold(&g_proxy_mu);
  g_proxy = proxy;
}

VCNS_PROXYINFO GetModuleProxy() {
  zplat::MutexLock hold(&g_proxy_mu);
  return g_proxy;
}

}  // namespace velcona
