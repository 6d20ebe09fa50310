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
//
// The form between processes (WRVH_ConnectHub): each host process connects to one hub
// (wirevane_hub) on a Unix-domain socket and registers under its user id. From then on every
// call that the library takes (not refused by a script) goes to the hub, which routes it to the
// recipient named in the record; the answer and whatever a peer sends arrive through the handler
// as in-process. The library's own id is written where the library fills the sender, as above.
//
//   entry                 recipient at   the recipient gets                  the caller gets
//   StartSession          200            incoming session (kind 2)           123
//   AcceptSession         200            126                                 126
//   TerminateSession      200            127                                 127
//   SendTMInfo            0              133 (op.data)                       124: the answer
//   ActiveChannel         0              134 (op.data)                       125: the answer
//   SendConferenceMemberInfo 200         139 (op.data)                       131
//   OpenRelay             (the hub)      -                                   128 with the pairing
//
// - A delivered record has its peer fields rewritten for its reader: in a session request, an
//   accept, a terminate and a member action, 0 holds the recipient's id and 200 the sender's; in
//   a candidate or activation request, 0 holds the sender's id and 200 the recipient's. Records
//   with pointers are rebuilt in the receiving process (the media part's owned records and
//   texts, a member list); the member cell of a session request arrives cleared.
// - 123, 126, 127 and 131 come back with result 0 once the hub handed the record to the
//   recipient, or WRVH_RESULT_UNREACHABLE when no host is registered under its id.
// - 124 and 125 come back with the recipient's WRVA_Media_ProIQResult. The recipient's answer is
//   matched by originator (its first text), session id and kind: the request being handed out
//   on the answering thread when it matches, else the oldest open one of the kind the result
//   names (5 a candidate, 6 an activation), else the oldest. An activation refused with a
//   detail whose reason is 310 comes back as 310; any other answer as its result. A request that
//   is never answered is never waited on: its caller just gets no answer. An answer that
//   matches no open candidate or activation is taken and dropped.
// - 128: the hub asks its relay server (tools/tcprelay, "ALLOC\n") for a relay session id and
//   answers with a WRVS_MEDIA_RELAYRESULT naming the relay's address and port, transport "tcp";
//   WRVH_RESULT_RELAY_FAILED and no data when the hub has no relay server or it failed.
// - Scripts still apply: a scripted result refuses the call before it is sent; a non-zero
//   scripted answer result replaces the result that comes back; the delay holds the answer
//   back; drop sends the call and drops its answer. WRVH_SetRelayResult serves the in-process
//   form only.
// - No entry waits for the hub beyond writing to the local socket. When the hub goes away the
//   entries that would send refuse (-1, with a log record) until WRVH_DisconnectHub.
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

// Results the hub gives in answers.
enum : int32_t {
  WRVH_RESULT_UNREACHABLE = 503,   // no host registered under the recipient's id
  WRVH_RESULT_RELAY_FAILED = 502,  // no relay server, or it gave no pairing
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
// Connects to the hub listening at `socket_path` and registers under `user_id` (which also
// becomes the id of WRVH_SetUserId); WRVA_GetConnectedIP then answers `connected_ip`. 0 once
// registered; non-zero, with a log record, when the hub cannot be reached or refuses the id (it
// is taken by another connected host). A hub connection already open is closed first.
ZV_EXPORT int32_t WRVH_ConnectHub(const char* socket_path, const char16_t* user_id, const char* connected_ip);
// Closes the hub connection: calls and answers still open are forgotten, and the library is back
// in its in-process form. Called outside a handler, it also ends the delivery thread once the
// delivery under way is handed out (the next delivery starts it again).
ZV_EXPORT void WRVH_DisconnectHub(void);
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
