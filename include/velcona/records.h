// Records that Velcona exchanges in memory with the client and with the session library:
// the proxy record handed in by the client, the session library's candidate form, the
// transport-media request that carries it and the detail of an IQ refusal. Natural C layout,
// UTF-16 texts with a terminating zero; every offset is checked below.
#pragma once

#include <cstddef>
#include <cstdint>

// Proxy types of VCNS_PROXYINFO::type.
enum : uint8_t {
  VCNS_PROXY_NONE = 0,
  VCNS_PROXY_SOCKS5 = 1,
  VCNS_PROXY_UNSUPPORTED = 2,
  VCNS_PROXY_HTTP = 3,
};

// The proxy settings given by the client (656 bytes).
struct VCNS_PROXYINFO {
  uint8_t reserved0[4];       // not read
  uint8_t type;               // VCNS_PROXY_*
  uint8_t reserved1;
  char16_t host[100];         // name or dotted IPv4
  char16_t alt_host[21];      // used instead of host when its first unit is not zero
  uint16_t port;
  uint8_t reserved2[2];       // not read
  int32_t authenticate;       // non-zero: send user name and password
  char16_t user[100];
  char16_t password[100];
};
static_assert(offsetof(VCNS_PROXYINFO, type) == 4);
static_assert(offsetof(VCNS_PROXYINFO, host) == 6);
static_assert(offsetof(VCNS_PROXYINFO, alt_host) == 206);
static_assert(offsetof(VCNS_PROXYINFO, port) == 248);
static_assert(offsetof(VCNS_PROXYINFO, authenticate) == 252);
static_assert(offsetof(VCNS_PROXYINFO, user) == 256);
static_assert(offsetof(VCNS_PROXYINFO, password) == 456);
static_assert(sizeof(VCNS_PROXYINFO) == 656);

// The traversal server of the deployment, given by the client (22 bytes of data).
struct P2PServerInfo {
  char ip[16];       // dotted IPv4
  int32_t reserved;  // handed on to the UDP channel with the address
  uint16_t port;
};
static_assert(offsetof(P2PServerInfo, reserved) == 16);
static_assert(offsetof(P2PServerInfo, port) == 20);

// The session library's form of a candidate (1000 bytes).
struct TMInfo {
  char16_t name[100];
  char16_t ip[20];
  uint32_t port;             // the candidate's 16-bit port, zero-extended
  char16_t transport[100];   // "tcp", "udp" or "http"
  char16_t priority[50];     // "1.0", "0.8" or "0.1"
  char16_t type[100];        // "local", "traversal" or "relay"
  char16_t sid[128];
};
static_assert(offsetof(TMInfo, ip) == 200);
static_assert(offsetof(TMInfo, port) == 240);
static_assert(offsetof(TMInfo, transport) == 244);
static_assert(offsetof(TMInfo, priority) == 444);
static_assert(offsetof(TMInfo, type) == 544);
static_assert(offsetof(TMInfo, sid) == 744);
static_assert(sizeof(TMInfo) == 1000);

// Form types of MediaTMInfoRequest::form_type.
enum : int32_t {
  kTMFormTcp = 1,        // candidate kind 2
  kTMFormRawUdp = 2,     // candidate kind 1
  kTMFormCandidate = 3,  // candidate kinds 3..8
};

// Carries a TMInfo to and from the session library (2012 bytes).
struct MediaTMInfoRequest {
  char16_t peer_id[100];
  char16_t second_party_id[100];  // left zero by the sender; the session library fills it
  char16_t session_id[100];
  uint16_t conference;            // 0 from a session, 1 marks a conference message
  int32_t form_type;              // kTMForm*
  TMInfo info;
  uint8_t reserved[404];          // zero
};
static_assert(offsetof(MediaTMInfoRequest, second_party_id) == 200);
static_assert(offsetof(MediaTMInfoRequest, session_id) == 400);
static_assert(offsetof(MediaTMInfoRequest, conference) == 600);
static_assert(offsetof(MediaTMInfoRequest, form_type) == 604);
static_assert(offsetof(MediaTMInfoRequest, info) == 608);
static_assert(sizeof(MediaTMInfoRequest) == 2012);

// Passed with result codes 5 and 6 of the session library's IQ result (268 bytes).
struct IQRefusalDetail {
  char16_t session_id[100];  // copied from the request, at most 100 units
  int32_t reason;            // kIQRefusalReason
  uint8_t reserved[64];      // zero
};
static_assert(offsetof(IQRefusalDetail, reason) == 200);
static_assert(sizeof(IQRefusalDetail) == 268);
enum : int32_t { kIQRefusalReason = 310 };
