// Wirevane: the client's network session library as Velcona sees it. It carries media-session
// signalling between the two parties of a session (start, accept, terminate, candidates,
// activations, relays, conference member information) and reports the address the client is
// connected from. Velcona fills each record, calls the entry and forgets the record: the library
// copies what it keeps before the call returns. What the library hands to the client later
// (answers and requests from the other party) arrives as a VCNS_MEDIA_OPERATE, which the client
// passes on to VCNA_ProcMediaOperate.
//
// Layouts. The records were laid out for a 32-bit host. On this 64-bit platform:
//   - every pure-data field keeps its offset (static_assert below, one each);
//   - a field that holds a pointer is pointer-sized at its place, in the same order, and what
//     follows it moves;
//   - records that hold pointers are packed to 4 bytes, the alignment they have on the 32-bit
//     host, so that such a record embedded in another (the session record inside the session
//     request, at 404) keeps its offset;
//   - the action value of the member action record and of IVelcona::SendConferenceAction is
//     pointer-sized: the host reads that word as a pointer for other content types, so in a
//     record that arrives from another host the library sets it from the record's parts or
//     clears it, whatever the content type;
//   - UTF-16 texts are char16_t; capacities count UTF-16 units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velcona/records.h"
#include "zv_export.h"

// ---- Session record

// Media types of the media part.
enum : int32_t {
  WRVS_MEDIA_AUDIO = 1,
  WRVS_MEDIA_VIDEO = 2,
  WRVS_MEDIA_TYPE4 = 4,
  WRVS_MEDIA_TYPE8 = 8,
  WRVS_MEDIA_TYPE16 = 16,
  WRVS_MEDIA_DATA = 32,
};

#pragma pack(push, 4)

// Owned by a type-8 media part: four owned strings and one plain value.
// 32-bit layout: 0, 4 string pointers; 8 value; 12, 16 string pointers (20 bytes).
struct WRVS_MEDIA_TYPE8INFO {
  char16_t* text0;
  char16_t* text1;
  int32_t value;
  char16_t* text2;
  char16_t* text3;
};
static_assert(offsetof(WRVS_MEDIA_TYPE8INFO, value) == 16);
static_assert(sizeof(WRVS_MEDIA_TYPE8INFO) == 36);

// Owned by a type-4 media part: six owned strings around 160 + 8 bytes of plain data.
// 32-bit layout: 0, 4 string pointers; 8..167 data; 168..183 four string pointers; 184 data
// (192 bytes).
struct WRVS_MEDIA_TYPE4INFO {
  char16_t* text0;
  char16_t* text1;
  uint8_t data[160];
  char16_t* text2;
  char16_t* text3;
  char16_t* text4;
  char16_t* text5;
  uint8_t tail[8];
};
static_assert(offsetof(WRVS_MEDIA_TYPE4INFO, data) == 16);
static_assert(offsetof(WRVS_MEDIA_TYPE4INFO, tail) == 208);
static_assert(sizeof(WRVS_MEDIA_TYPE4INFO) == 216);

// Plain records owned by media parts, copied as bytes.
constexpr size_t WRVS_FORWARD_INFO_BYTES = 212;   // types 1 and 2, first record
constexpr size_t WRVS_FORWARD_EXTRA_BYTES = 232;  // types 1 and 2, second record
constexpr size_t WRVS_TYPE16_INFO_BYTES = 272;
constexpr size_t WRVS_DATA_INFO_BYTES = 272;  // type 32

// The media part (92 bytes on the 32-bit host): the media type, a version text, and one pointer
// per owned record; which pointers a type owns is listed beside each.
struct WRVS_MEDIA_INFO {
  int32_t media_type;           // 0
  char16_t version[32];         // 4
  WRVS_MEDIA_TYPE8INFO* type8;  // 68 on the 32-bit host: type 8
  WRVS_MEDIA_TYPE4INFO* type4;  // 72: type 4
  uint8_t* forward_info;        // 76: types 1, 2 (212 bytes)
  uint8_t* forward_extra;       // 80: types 1, 2 (232 bytes)
  uint8_t* type16_info;         // 84: type 16 (272 bytes)
  uint8_t* data_info;           // 88: type 32 (272 bytes)
};
static_assert(offsetof(WRVS_MEDIA_INFO, version) == 4);
static_assert(offsetof(WRVS_MEDIA_INFO, type8) == 68);
static_assert(sizeof(WRVS_MEDIA_INFO) == 116);

// The session record (748 bytes on the 32-bit host).
struct __WRVS_MEDIA_SESSIONINFO {
  char16_t session_id[100];  // 0: the key of a session
  uint8_t reserved[256];     // 200: not read by Velcona
  char16_t second_id[100];   // 456: conference id, or the other party's id
  WRVS_MEDIA_INFO media;     // 656
};
static_assert(offsetof(__WRVS_MEDIA_SESSIONINFO, reserved) == 200);
static_assert(offsetof(__WRVS_MEDIA_SESSIONINFO, second_id) == 456);
static_assert(offsetof(__WRVS_MEDIA_SESSIONINFO, media) == 656);
static_assert(sizeof(__WRVS_MEDIA_SESSIONINFO) == 772);
// The bytes of a session record that precede its media part.
constexpr size_t WRVS_SESSION_HEAD_BYTES = offsetof(__WRVS_MEDIA_SESSIONINFO, media);

// The session request (1156 bytes on the 32-bit host): sent to start a session, and the form in
// which an incoming session arrives.
struct MediaSessionRequest {
  char16_t own_id[100];   // 0: filled by the library
  char16_t peer_id[100];  // 200: the other party (the caller, on arrival)
  uint16_t conference;    // 400: 1 marks a conference message
  uint8_t reserved[2];
  __WRVS_MEDIA_SESSIONINFO session;  // 404
  void** member_cell;                // 1152 on the 32-bit host: a cell that points to a member
                                     // list (int32 count first); 0 when sending
};
static_assert(offsetof(MediaSessionRequest, peer_id) == 200);
static_assert(offsetof(MediaSessionRequest, conference) == 400);
static_assert(offsetof(MediaSessionRequest, session) == 404);
static_assert(offsetof(MediaSessionRequest, member_cell) == 1176);
static_assert(sizeof(MediaSessionRequest) == 1184);

// ---- Member information (conferences)

// One entry of a member list: a user id and a member id or an action code.
struct WRVS_MEDIA_CFMEMBER {
  char16_t user_id[100];
  uint16_t value;
};
static_assert(offsetof(WRVS_MEDIA_CFMEMBER, value) == 200);
static_assert(sizeof(WRVS_MEDIA_CFMEMBER) == 202);

// Content of member-info types 1 and 4: {count, entries}.
struct WRVS_MEDIA_CFMEMBERLIST {
  int32_t count;
  WRVS_MEDIA_CFMEMBER* members;  // 4 on the 32-bit host
};
static_assert(offsetof(WRVS_MEDIA_CFMEMBERLIST, members) == 4);

// Content of member-info type 2: {entries, count}.
struct WRVS_MEDIA_CFACTIONLIST {
  WRVS_MEDIA_CFMEMBER* members;
  int32_t count;  // 4 on the 32-bit host
};
static_assert(offsetof(WRVS_MEDIA_CFACTIONLIST, count) == 8);

// Member information and member actions (612 bytes on the 32-bit host).
enum : int32_t {
  WRVS_CF_MEMBER_LIST = 1,
  WRVS_CF_MEMBER_ACTION = 2,
  WRVS_CF_SESSION_ACTION = 3,  // a session's own action (IVelcona::SendConferenceAction)
  WRVS_CF_NEW_MEMBER = 4,
};
struct __WRVS_MEDIA_CFMEMBERACTION {
  char16_t own_id[100];      // 0
  char16_t peer_id[100];     // 200: the recipient
  char16_t session_id[100];  // 400
  uint16_t conference;       // 600: 1 from a conference service, 0 from a session
  uint8_t reserved[2];
  int32_t content_type;   // 604: WRVS_CF_*
  union {                 // 608: pointer-sized
    const void* content;  // types 1, 2, 4
    intptr_t action;      // type 3
  };
};
static_assert(offsetof(__WRVS_MEDIA_CFMEMBERACTION, peer_id) == 200);
static_assert(offsetof(__WRVS_MEDIA_CFMEMBERACTION, session_id) == 400);
static_assert(offsetof(__WRVS_MEDIA_CFMEMBERACTION, conference) == 600);
static_assert(offsetof(__WRVS_MEDIA_CFMEMBERACTION, content_type) == 604);
static_assert(offsetof(__WRVS_MEDIA_CFMEMBERACTION, content) == 608);
static_assert(sizeof(__WRVS_MEDIA_CFMEMBERACTION) == 616);

// ---- Media operations delivered to the client

// Types of VCNS_MEDIA_OPERATE::type.
enum : int32_t {
  VCNS_OP_START_RESULT = 123,
  VCNS_OP_TMINFO_SENT = 124,
  VCNS_OP_ACTIVE_ANSWERED = 125,
  VCNS_OP_PEER_ACCEPTED = 126,
  VCNS_OP_PEER_TERMINATED = 127,
  VCNS_OP_RELAY_OPENED = 128,
  VCNS_OP_MEMBER_INFO_SENT = 131,
  VCNS_OP_SESSION_REFRESH = 132,
  VCNS_OP_PEER_CANDIDATE = 133,
  VCNS_OP_PEER_ACTIVATION = 134,
  VCNS_OP_PEER_ESTABLISHED = 135,
  VCNS_OP_PEER_CLOSED = 136,
  VCNS_OP_CONFERENCE_INFO = 139,
  VCNS_OP_FIRST = VCNS_OP_START_RESULT,
  VCNS_OP_LAST = VCNS_OP_CONFERENCE_INFO,
};

// A media operation (12 bytes on the 32-bit host). The records it points to belong to whoever
// delivers it and are valid only during the call that receives it.
struct VCNS_MEDIA_OPERATE {
  int32_t type;         // VCNS_OP_*
  int32_t result;       // the operation's result code
  const void* request;  // 8: the record that was sent and is now answered, or that arrived
  const void* data;     // 16: the operation's data
};
static_assert(offsetof(VCNS_MEDIA_OPERATE, result) == 4);
static_assert(offsetof(VCNS_MEDIA_OPERATE, request) == 8);
static_assert(sizeof(VCNS_MEDIA_OPERATE) == 24);

#pragma pack(pop)

// ---- Records without pointers (natural layout, the same as on the 32-bit host)

// Accept of an incoming session (602 bytes).
struct WRVS_MEDIA_ACCEPT {
  char16_t own_id[100];
  char16_t peer_id[100];     // 200
  char16_t session_id[100];  // 400
  uint16_t conference;       // 600
};
static_assert(offsetof(WRVS_MEDIA_ACCEPT, peer_id) == 200);
static_assert(offsetof(WRVS_MEDIA_ACCEPT, session_id) == 400);
static_assert(offsetof(WRVS_MEDIA_ACCEPT, conference) == 600);
static_assert(sizeof(WRVS_MEDIA_ACCEPT) == 602);

// Reason byte of a terminate record; the text goes with reason 4 only.
enum : uint8_t { WRVS_TERMINATE_REASON_TEXT = 4 };

// Terminate of a session (860 bytes).
struct WRVS_MEDIA_TERMINATE {
  char16_t own_id[100];
  char16_t peer_id[100];     // 200
  char16_t session_id[100];  // 400
  uint8_t reason;            // 600
  uint8_t reserved;
  char16_t reason_text[128];  // 602
  uint16_t conference;        // 858
};
static_assert(offsetof(WRVS_MEDIA_TERMINATE, peer_id) == 200);
static_assert(offsetof(WRVS_MEDIA_TERMINATE, session_id) == 400);
static_assert(offsetof(WRVS_MEDIA_TERMINATE, reason) == 600);
static_assert(offsetof(WRVS_MEDIA_TERMINATE, reason_text) == 602);
static_assert(offsetof(WRVS_MEDIA_TERMINATE, conference) == 858);
static_assert(sizeof(WRVS_MEDIA_TERMINATE) == 860);

// Relay request (656 bytes).
struct WRVS_MEDIA_RELAYREQUEST {
  char16_t session_id[100];
  char16_t transport[128];  // 200: "tcp"
  char16_t user_id[100];    // 456: a conference member's, else zero
};
static_assert(offsetof(WRVS_MEDIA_RELAYREQUEST, transport) == 200);
static_assert(offsetof(WRVS_MEDIA_RELAYREQUEST, user_id) == 456);
static_assert(sizeof(WRVS_MEDIA_RELAYREQUEST) == 656);

// Relay result: the data of operation 128 (1226 bytes).
struct WRVS_MEDIA_RELAYRESULT {
  char16_t session_id[100];
  char16_t address[256];     // 200
  uint16_t port;             // 712
  char16_t transports[128];  // 714: "tcp", "udp", "http", "all", or several
  char16_t relay_sid[128];   // 970
};
static_assert(offsetof(WRVS_MEDIA_RELAYRESULT, address) == 200);
static_assert(offsetof(WRVS_MEDIA_RELAYRESULT, port) == 712);
static_assert(offsetof(WRVS_MEDIA_RELAYRESULT, transports) == 714);
static_assert(offsetof(WRVS_MEDIA_RELAYRESULT, relay_sid) == 970);
static_assert(sizeof(WRVS_MEDIA_RELAYRESULT) == 1226);

// ---- Entries
//
// Each returns 0 when the library took the request, anything else when it refused it. None of
// them calls the client back on the calling thread.

// The address the client is connected from, as dotted text with a zero, into `buffer` of `size`
// bytes: 0, or -1 when the buffer is missing or too small or no address is known.
ZV_EXPORT int32_t WRVA_GetConnectedIP(char* buffer, int32_t size);
// Asks the peer named at 200 to start the session; answered by operation 123.
ZV_EXPORT int32_t WRVA_Media_StartSession(const MediaSessionRequest* request);
// Accepts an incoming session; answered by operation 126 on the other side.
ZV_EXPORT int32_t WRVA_Media_AcceptSession(const WRVS_MEDIA_ACCEPT* request);
// Ends a session; the other side gets operation 127.
ZV_EXPORT int32_t WRVA_Media_TerminateSession(const WRVS_MEDIA_TERMINATE* request);
// Sends a candidate; answered by operation 124, the peer gets 133.
ZV_EXPORT int32_t WRVA_Media_SendTMInfo(const MediaTMInfoRequest* request);
// Asks the peer to activate a candidate; answered by operation 125, the peer gets 134.
ZV_EXPORT int32_t WRVA_Media_ActiveChannel(const MediaTMInfoRequest* request);
// Asks for a relay; answered by operation 128 with a WRVS_MEDIA_RELAYRESULT.
ZV_EXPORT int32_t WRVA_Media_OpenRelay(const WRVS_MEDIA_RELAYREQUEST* request);
// Answers a request that arrived: result 0 accepts, 5 and 6 refuse with the detail.
ZV_EXPORT int32_t WRVA_Media_ProIQResult(const char16_t* first, const char16_t* second,
                                         const char16_t* session_id, int32_t result,
                                         const IQRefusalDetail* detail);
// Sends member information or a member action; answered by operation 131.
ZV_EXPORT int32_t WRVA_Media_SendConferenceMemberInfo(const __WRVS_MEDIA_CFMEMBERACTION* request);
