// Socket helpers of the module: the local IPv4 address, binding to the first free port of the
// module's range, a receive with a time limit, a TCP connect with a 5-second limit, and
// connecting through a SOCKS5 or HTTP CONNECT proxy described by the client's proxy record.
// Plain functions, called from several channel threads at once; the only shared state is the
// module's copy of the proxy record.
//
// Sockets are descriptors, -1 when there is none. The connect helpers leave a connected,
// blocking socket in `*sock` on 0; on any other result `*sock` is -1 and whatever they opened is
// closed. Callers judge success by the socket.
#pragma once

#include <cstdint>

#include "velcona/records.h"

namespace velcona {

// The range that every socket of the module binds in, inclusive.
constexpr uint16_t kFirstLocalPort = 34101;
constexpr uint16_t kLastLocalPort = 34999;

// Results of the connect helpers.
enum : int {
  kConnectOk = 0,
  kConnectNoHost = 1,          // no host, or no socket could be made
  kConnectNonBlocking = 2,     // the socket could not be switched to non-blocking mode
  kConnectNoMethod = 4,        // SOCKS5: no method answer, or no acceptable method (0xFF)
  kConnectAuthRefused = 5,     // SOCKS5: authentication refused, or asked for and none set
  kConnectSocksRefused = 6,    // SOCKS5: CONNECT refused or unanswered, or a bad target
  kConnectHttpRefused = 7,     // HTTP CONNECT refused or unanswered, or a bad target
  kConnectTimedOut = 11,       // not connected within the limit, or connected with an error
  kConnectUnsupported = 30,    // proxy type 2
};

// A TCP connect gives up after this long: long enough for a slow LAN or a proxy across a WAN,
// short enough that the direct try and the proxy try fit the 60-second test window together.
constexpr int kConnectTimeoutMs = 5000;
// SOCKS5 method and authentication answers are small and immediate.
constexpr int kSocksShortAnswerMs = 5000;
// A CONNECT answer waits for the proxy's own connect to the target.
constexpr int kProxyConnectAnswerMs = 10000;
// Texts that go to a proxy (host, user, password, "user:password") fit one length byte.
constexpr size_t kMaxProxyText = 255;
// The largest HTTP CONNECT answer head read before giving up.
constexpr size_t kMaxHttpAnswerBytes = 8192;

// 1 and the first up, non-loopback IPv4 interface address as dotted text; 0 (text empty) when
// there is none.
int GetLocalIPv4(char (&out)[16]);

// Binds `sock` to the first free port of the range on `ip` (any address when null or empty):
// the port, or 0 when the socket is invalid, `ip` is not an address or no port is free.
uint16_t BindLocalPort(const char* ip, int sock);

// Waits at most `seconds` for `sock` to be readable, then one receive of at most `size` bytes:
// 0 on time-out (or a stop of the calling worker), -1 on a wait error, else the receive's result.
int RecvWithTimeout(int sock, void* buf, int size, int seconds);

// Connects a new TCP socket to `host` (dotted IPv4 or a name, resolved) within 5 seconds:
// kConnectOk, kConnectNoHost, kConnectNonBlocking or kConnectTimedOut.
int ConnectTcpWithTimeout(const char16_t* host, int* sock, uint16_t port);

// By the record's type: none or 0 connects directly; 1 SOCKS5; 3 HTTP CONNECT; 2 gives
// kConnectUnsupported; any other type gives 0 without connecting (`*sock` stays -1).
int ConnectViaProxy(int* sock, const char16_t* host, const VCNS_PROXYINFO* proxy, uint16_t port);
int ConnectSocks5Proxy(int* sock, const VCNS_PROXYINFO& proxy, const char16_t* host, uint16_t port);
int ConnectHttpProxy(int* sock, const VCNS_PROXYINFO& proxy, const char16_t* host, uint16_t port);

// True for a target that may go into a proxy request: a strict dotted quad, or a host name of
// letters, digits, dots and hyphens, at most 255 bytes.
bool IsSafeProxyTarget(const char* host);

// The module's copy of the client's proxy record (all zero, type 0, until one is set).
void SetModuleProxy(const VCNS_PROXYINFO& proxy);
VCNS_PROXYINFO GetModuleProxy();

}  // namespace velcona
