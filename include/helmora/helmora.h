// Helmora ("Helmora.dll" -> libHelmora.so): asks the control servers for the client's service
// addresses and the maintenance service for maintenance notices, over HTTP.
//
// Results come back through one callback, always on a worker thread of the module. A record,
// and everything it points to, belongs to the module and is valid only while the callback runs.
//
// Calls from inside a callback: the callback runs on the module's own worker, which cannot wait
// for itself. HLMRA_QueryControl, HLMRA_QueryService and HLMRA_StopQueryControl called there do
// not wait: the queries they end stop sending records at once, and their workers are finished
// off and released once the callback has returned (at the latest by the next call of an export
// from a thread of the caller's own).
//
// The exports may be called from several threads; they are serialised internally. A call that
// ends a query cuts its records off at once (no record of it arrives after the call returns)
// and waits up to 1000 ms for its worker (a running transfer is broken off at once). A worker
// still inside a callback then, for example one that waits for the stopping thread, is left to
// finish on its own and is released by a later export call; a stop never waits for ever.
//
// Answers: a "code" or "status" element with empty text counts as missing; a "port" attribute
// outside 0 to 65535 gives port 0. Requests have a deadline (the sum of their connect, send and
// receive time-outs) and stop reading past 5120 bytes of answer. Proxy credentials are sent
// only after the proxy asked for them, and only to the proxy they are configured for. Answer
// texts are logged with their control characters escaped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv_export.h"

// Record kinds of HLMRCallback.
enum : int32_t {
  HLMR_KIND_LOCATION = 0,     // HLMRLocationResult
  HLMR_KIND_MAINTENANCE = 1,  // HLMRMaintenanceInfo
  HLMR_KIND_PROGRESS = 3,     // HLMRProgress
};

typedef void (*HLMRCallback)(int32_t kind, const void* record, void* user);

// One service address. type: 1 messaging server over TCP (also the single "info" entry),
// 2 over HTTP, 3 over HTTPS, 4 media address service over UDP, 5 media relay over UDP, 6 media
// relay over TCP, 0 unrecognised.
struct HLMRServerEntry {
  int32_t type;
  char16_t host[128];  // at most 127 characters, terminated
  uint16_t port;
  uint16_t reserved;
};

struct HLMRDnsEntry {
  char16_t domain[512];  // at most 511 characters
  char16_t ip[64];       // at most 63 characters
};

// status: 1 when no control server gave a recognised answer; otherwise the answer's code + 3
// for codes 0 to 8 (3 to 11) and 4 for any other code.
struct HLMRLocationResult {
  int32_t status;
  HLMRServerEntry* servers;
  int32_t serverCount;
  HLMRDnsEntry* dns;
  int32_t dnsCount;
  char16_t* locator;  // or null
};

// result: 0 no connection or an empty or oversized answer, 1 request failed, 2 answer not
// recognised, 3 valid. code and status are the low bytes of the answer's values; times are
// seconds since 1970.
struct HLMRMaintenanceInfo {
  int32_t result;
  uint8_t code;
  uint8_t status;
  uint16_t reserved;
  int64_t startTime;
  int64_t endTime;
  char16_t reason[128];
  char16_t url[1024];
};

// stage: 1 connecting, 2 connected and requesting, 3 failed, 4 answered.
struct HLMRProgress {
  int32_t stage;
  int32_t httpStatus;          // status of a refused request, else 0
  char16_t host[512];          // host being tried
  uint8_t browserProxy;        // 1 when a browser proxy is configured
  uint8_t reserved[3];
  HLMRLocationResult* result;  // at stage 4, else null
};

// The layout is fixed by the interface; pointer fields are pointer-sized.
static_assert(sizeof(HLMRServerEntry) == 264 && offsetof(HLMRServerEntry, port) == 260);
static_assert(sizeof(HLMRDnsEntry) == 1152 && offsetof(HLMRDnsEntry, ip) == 1024);
static_assert(offsetof(HLMRLocationResult, status) == 0);
static_assert(sizeof(HLMRMaintenanceInfo) == 2328 && offsetof(HLMRMaintenanceInfo, code) == 4 &&
              offsetof(HLMRMaintenanceInfo, status) == 5 && offsetof(HLMRMaintenanceInfo, startTime) == 8 &&
              offsetof(HLMRMaintenanceInfo, endTime) == 16 && offsetof(HLMRMaintenanceInfo, reason) == 24 &&
              offsetof(HLMRMaintenanceInfo, url) == 280);
static_assert(offsetof(HLMRProgress, httpStatus) == 4 && offsetof(HLMRProgress, host) == 8 &&
              offsetof(HLMRProgress, browserProxy) == 1032 && offsetof(HLMRProgress, result) >= 1036);

// Starts a location query for a user name (and an optional locator), ending the previous one.
// With checkMaintenance non-zero, a query that reaches no control server reports the
// maintenance service's answer (kind 1) instead of its failed location record.
// 0 started, 1 name null or empty or callback null (nothing changes), -1 not started.
ZV_EXPORT int32_t HLMRA_QueryControl(const char16_t* name, HLMRCallback callback, void* user,
                                     int32_t checkMaintenance, const char16_t* locator);
// Ends and releases every query of the module.
ZV_EXPORT void HLMRA_StopQueryControl();
// Starts a standalone maintenance query (records of kind 1), ending the previous one.
// 0 started, -1 not started.
ZV_EXPORT int32_t HLMRA_QueryService(HLMRCallback callback, void* user);
