// The harness of the session library stand-in: what a test or the host program uses to play the
// other side of the library. Velcona never calls it.
//
// The in-process form: every WRVA_ entry copies its record, is recorded, returns its scripted
// result (0 unless scripted) and, when the library took the request, queues the answering media
// operation (123 for a start, 124 for a candidate, 125 for an activation, 126 for an accept,
// 127 for a terminate, 128 for a relay request, 131 for member information). Answers and
// whatever the harness posts go out on one delivery thread per process, in order of their due
// time (posting order among equal ones), through the handler set here; never on the thread that
// called an entry. Without a handler a delivery is discarded.
//
// Copies: a record's pure data is kept byte for byte; pointers inside it are cleared in the copy
// and what they led to is kept apart as the call's parts (see WRVH_GetCallPart), so nothing the
// caller frees after the call is ever read again. The action value of a member action of
// content type 3 is a value and stays.
//
// Delays count on the platform tick, so a test that replaces the tick moves them.
#pragma once

#include <cstdint>

#include "wirevane/wirevane.h"
#include "zv_export.h"

// Entries, for scripting and for the recorded calls.
enum : int32_t {
  WRVH_GET_CONNECTED_IP = 0,
  WRVH_START_SESSION = 1,
  WRVH_ACCEPT_SESSION = 2,
  WRVH_TERMINATE_SESSION = 3,
  WRVH_SEND_TMINFO = 4,
  WRVH_ACTIVE_CHANNEL = 5,
  WRVH_OPEN_RELAY = 6,
  WRVH_PRO_IQ_RESULT = 7,
  WRVH_SEND_MEMBER_INFO = 8,
  WRVH_ENTRY_COUNT = 9,
};

// What WRVA_Media_ProIQResult is recorded as (its arguments, texts cut at 100 units).
struct WRVH_IQRESULT {
  char16_t first[100];
  char16_t second[100];
  char16_t session_id[100];
  int32_t result;
  int32_t has_detail;
  IQRefusalDetail detail;
};

// Kinds of delivery given to the handler.
enum : int32_t {
  WRVH_DELIVER_OPERATION = 1,  // a media operation for VCNA_ProcMediaOperate
  WRVH_DELIVER_INCOMING = 2,   // an incoming session: op->request is the MediaSessionRequest
};
// Runs on the delivery thread; `op` and what it points to are valid during the call only.
typedef void (*WRVH_Handler)(int32_t kind, const VCNS_MEDIA_OPERATE* op, void* user);

struct WRVH_CALL {
  int32_t entry;          // WRVH_*
  int32_t result;         // what the entry returned
  uint32_t bytes;         // size of `record`
  const uint8_t* record;  // the copy; valid until WRVH_Reset
  int32_t part_count;
};

// Forgets the recorded calls, the scripts, the relay result and every delivery not yet handed
// out; keeps the handler, the user id and the address.
ZV_EXPORT void WRVH_Reset(void);
// The address WRVA_GetConnectedIP reports (none: it fails).
ZV_EXPORT void WRVH_SetConnectedIP(const char* ip);
// The client's own id: written into the copies where the library fills the sender (offset 0 of
// session requests, accepts, terminates and member actions; 200 of candidate requests).
ZV_EXPORT void WRVH_SetUserId(const char16_t* id);
// For one entry: the result it returns; the result code of its answer; the answer's delay; and
// whether the answer is dropped. A refused request (result not 0) is never answered. 0 done,
// 1 unknown entry.
ZV_EXPORT int32_t WRVH_Script(int32_t entry, int32_t result, int32_t answer_result, uint32_t delay_ms,
                              int32_t drop);
// The data of the answer to WRVA_Media_OpenRelay (none: the answer carries no data).
ZV_EXPORT void WRVH_SetRelayResult(const WRVS_MEDIA_RELAYRESULT* result);
ZV_EXPORT void WRVH_SetHandler(WRVH_Handler handler, void* user);
// Queues a media operation whose request and data are copied byte for byte (pointers inside
// them are copied as they are: the caller keeps what they lead to alive until it is handed
// out). 0, or 1 when a size is given without its record.
ZV_EXPORT int32_t WRVH_PostOperation(int32_t type, int32_t result, const void* request,
                                     uint32_t request_bytes, const void* data, uint32_t data_bytes,
                                     uint32_t delay_ms);
// Queues an incoming session request (copied as above). 0, or 1 without a request.
ZV_EXPORT int32_t WRVH_PostIncoming(const MediaSessionRequest* request, uint32_t delay_ms);
// Returns once nothing that is due is waiting or being handed out. Deliveries due later (on a
// replaced tick that has not reached them) do not count.
ZV_EXPORT void WRVH_WaitIdle(void);
// Deliveries still queued, due or not.
ZV_EXPORT int32_t WRVH_PendingCount(void);
ZV_EXPORT int32_t WRVH_CallCount(void);
// 0 and the call, or 1 for an index out of range.
ZV_EXPORT int32_t WRVH_GetCall(int32_t index, WRVH_CALL* out);
// 0 and the bytes of one part of a call (valid until WRVH_Reset), or 1 when there is none. The
// parts of a session request are the records its session record owns, in the order of the media
// part's pointers, each followed by its owned strings in field order (with their zero); of a
// member action, its content list's entries.
ZV_EXPORT int32_t WRVH_GetCallPart(int32_t index, int32_t part, const uint8_t** bytes, uint32_t* size);
