// The byte layouts that Velcona puts on the network: the STUN-like binding messages of the UDP
// channel, the control and data messages in their UDP and TCP framings, the connection-test
// frame, the media header and its TCP frame, the greeting of TCP links, and the candidate
// description with its session-library form. Both peers run this code, so each layout is also
// what the other side reads. All numbers on the wire are big-endian and written field by field.
//
// Builders take the caller's buffer and its size; they return the bytes written, or 0 (and
// write nothing) when the buffer or a text is missing or the message would not fit. Readers
// never read past the received length they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "velcona/records.h"

namespace velcona {

// ---- First word of a datagram

// Class of a datagram by the top two bits of its first big-endian word.
enum : int32_t {
  kStunClass1 = 1,     // 00: STUN-like
  kStunClass2 = 2,     // 01: STUN-like (ignored by the UDP channel)
  kNotStunClass = 3,   // 1x: control, data or media
};

// ---- STUN-like messages

constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr uint16_t kStunBindingResponse = 0x0101;
constexpr uint16_t kStunBindingErrorResponse = 0x0111;  // recognised, never built
constexpr uint16_t kStunAttrMappedAddress = 0x0001;
constexpr uint16_t kStunAttrUsername = 0x0006;

constexpr size_t kStunHeaderBytes = 8;
constexpr size_t kStunAttrHeadBytes = 4;
// Room of one parsed attribute value and of the caller's attribute array.
constexpr size_t kStunValueRoom = 1024;
constexpr int kStunMaxAttributes = 32;
// MAPPED-ADDRESS carries 20 bytes here (not the 8 of the public layout); 8 are enough to read.
constexpr uint16_t kMappedAddressBytes = 20;
constexpr uint16_t kMappedAddressMinBytes = 8;
constexpr uint8_t kFamilyIPv4 = 1;
// Binding Request with one USERNAME of this length: 8 + 4 + 40 bytes.
constexpr size_t kSidChars = 40;

}  // namespace velcona

struct StunAttribute {
  uint16_t type;
  uint16_t length;
  uint8_t value[velcona::kStunValueRoom];
};

// A parsed or to-be-built STUN-like message. `attrs` points to the caller's array: room for
// kStunMaxAttributes when parsing, `attr_count` entries when building.
struct StunMessage {
  uint16_t type;            // low 14 bits of the first word
  uint16_t attr_bytes;      // all attributes with their 4-byte heads; the header not counted
  uint32_t transaction_id;
  int32_t msg_class;        // kStunClass1, kStunClass2 or kNotStunClass
  int32_t attr_count;
  StunAttribute* attrs;
};

namespace velcona {

// Writes header and attributes in order: 8 + attr_bytes of the written attributes, or 0 when
// the message does not fit `cap` (or an attribute claims more than its room).
[[nodiscard]] size_t Ser_StructToBuf(const StunMessage& msg, uint8_t* buf, size_t cap);
// 0 parsed: class, type, attribute byte count, transaction id and the attributes read (a
// message of class kNotStunClass has nothing else parsed). An attribute running past the
// received bytes, a value over its room or a 33rd attribute ends the parse with the debug
// text; what was read before stays. -1: no buffer, or a STUN-like datagram shorter than its
// 8-byte header (nothing parsed).
[[nodiscard]] int Ser_BufToStruct(const uint8_t* buf, size_t len, StunMessage* msg);
// Binding Request with one USERNAME holding `text`: its length (52 for a 40-character text),
// 0 when the text or buffer is missing, the text is empty or longer than a value's room.
[[nodiscard]] size_t BuildBindingRequest(const char* text, uint8_t* buf, size_t cap, uint32_t transaction_id);
// Binding Response with one MAPPED-ADDRESS for (ip, port): 32, or 0 when `ip` is not a dotted
// IPv4 address or the buffer is missing or too small.
[[nodiscard]] size_t BuildBindingResponse(uint16_t port, const char* ip, uint8_t* buf, size_t cap,
                                          uint32_t transaction_id);
// The address of a parsed Binding Response: true only for a MAPPED-ADDRESS of at least 8 bytes
// with family 1; `ip` gets the dotted text.
[[nodiscard]] bool ReadMappedAddress(const StunMessage& msg, char (&ip)[16], uint16_t* port);

// ---- Control and data messages

enum : uint32_t {
  kMsgKeepAlive = 0,
  kMsgData = 2,
  kMsgAck = 21,
  kMsgFloor = 30,
  kMsgTest = 31,
  kMsgAck43 = 43,
  kMsgAck51 = 51,
};
constexpr uint16_t kTopBit = 0x8000;
constexpr uint16_t kTypeMask = 0x7F;
constexpr size_t kUdpHeadBytes = 8;   // word, uint16 length, from, to
constexpr size_t kTcpHeadBytes = 12;  // word, 0, uint32 length, from, to
// The length field counts the bytes after the first 4 (UDP) or 8 (TCP) of the message.
constexpr size_t kUdpLengthStart = 4;
constexpr size_t kTcpLengthStart = 8;
constexpr uint32_t kFloorTcpSecondValue = 3;
constexpr uint32_t kAckStatusWord = 1;

// The keepalive of both framings: 0x80 0x00 and six zero bytes (a complete type-0 TCP frame).
constexpr size_t kKeepAliveBytes = 8;
inline constexpr uint8_t kKeepAliveMessage[kKeepAliveBytes] = {0x80, 0, 0, 0, 0, 0, 0, 0};

// Each returns its message length, or 0 when the buffer is missing or too small.
[[nodiscard]] size_t BuildDataMessageUdp(uint8_t* buf, size_t cap, size_t payload_len, uint16_t from, uint16_t to,
                                         uint32_t sequence, const uint8_t* payload);  // 12 + payload
[[nodiscard]] size_t BuildDataMessageTcp(uint8_t* buf, size_t cap, size_t payload_len, uint16_t from, uint16_t to,
                                         const uint8_t* payload);  // 12 + payload
[[nodiscard]] size_t BuildAckMessage(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value);  // 12
[[nodiscard]] size_t BuildAckMessage(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                                     bool with_status);  // 16 with the status word 1
// The acknowledgement for a receiver on a TCP kind: the same body behind the TCP head.
[[nodiscard]] size_t BuildAckMessageTcp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                                        bool with_status);  // 16, or 20 with the status word 1
[[nodiscard]] size_t BuildFloorMessageUdp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                                          uint32_t second);  // 16
// `second` is the floor subtype: 1 grant, 2 release, 3 request (kFloorTcpSecondValue).
[[nodiscard]] size_t BuildFloorMessageTcp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                                          uint32_t second);  // 20
[[nodiscard]] size_t BuildTestMessageUdp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                                         uint16_t first_extra, uint16_t second_extra);  // 16
[[nodiscard]] size_t BuildTestMessageTcp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                                         uint16_t first_extra, uint16_t second_extra);  // 20

// The 12-byte connection-test frame: TCP framing of type 31 with length 4, step and value in
// the from and to fields. Step 1 asks, step 2 answers with the question's value.
constexpr size_t kTestFrameBytes = 12;
constexpr uint16_t kTestStepQuestion = 1;
constexpr uint16_t kTestStepAnswer = 2;
[[nodiscard]] size_t BuildTestFrame(uint8_t* buf, size_t cap, uint16_t step, uint16_t value);  // 12
// 12 with step and value, or 0 when fewer than 12 bytes arrived or the type is not 31.
[[nodiscard]] size_t ParseTestFrame(const uint8_t* buf, size_t len, uint16_t* step, uint16_t* value);

}  // namespace velcona

// A parsed control or data message. Types 21 and 51 fill the fields up to `value`.
struct ControlMessageInfo {
  uint32_t type;
  int16_t from;
  int16_t to;
  int32_t length;  // the length field
  uint32_t value;  // the sequence for UDP data
  union {
    uint32_t second;  // types 30 and 43
    struct {
      uint16_t first;
      uint16_t second;
    } extras;          // type 31
    uint8_t* payload;  // type 2: a copy, owned by the record
  } u;
  int32_t payload_size;  // type 2 only
};
namespace velcona {

struct ControlMessageDeleter {
  void operator()(ControlMessageInfo* info) const;
};
using ControlMessagePtr = std::unique_ptr<ControlMessageInfo, ControlMessageDeleter>;

// 0: parsed into a new record (payload copied) and its type into `type`; 1: no buffer or fewer
// than 8 bytes; -1: top bit clear, a head or body longer than what arrived, a length field
// promising more than arrived, an empty data payload, or a type other than 2, 21, 30, 31, 43
// and 51. Nothing is allocated on failure.
[[nodiscard]] int ParseControlMessage(const uint8_t* buf, bool tcp, size_t len, uint32_t* type,
                                      ControlMessagePtr* out);

// ---- Media packets

constexpr size_t kRtpHeaderBytes = 16;
constexpr uint8_t kMaxContributors = 15;
constexpr size_t kTcpMediaHeadBytes = 12;
// A TCP media frame's length field counts the payload plus the from and to fields.
constexpr uint32_t kTcpMediaLengthBase = 4;

}  // namespace velcona

// The in-memory form shared by the two media codecs.
struct MediaRecord {
  uint8_t payload_type;  // 7 bits
  uint16_t sequence;
  uint16_t from;
  uint16_t to;
  int32_t payload_length;
  uint8_t* payload;
  uint8_t p, x, cc, m;
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t csrc[velcona::kMaxContributors];
};

namespace velcona {

// Header and payload: 16 + 4 x min(cc, 15) + payload length; 0 when the buffer is missing or
// too small, or the payload length is negative.
[[nodiscard]] size_t RecordToRtp(const MediaRecord& rec, uint8_t* buf, size_t cap);
// 0 read; 1 top bit clear, fewer bytes than the header with its contributors, or no memory.
// The payload goes into rec->payload when it is set and `payload_room` holds it; otherwise into
// a new block of payload length + 2 bytes that the caller frees with free().
[[nodiscard]] int RtpToRecord(MediaRecord* rec, const uint8_t* buf, size_t len, size_t payload_room);
// TCP frame and payload: 12 + payload length (timestamp and sources dropped); 0 as above.
[[nodiscard]] size_t RtpToTcpFrame(const MediaRecord& rec, uint8_t* buf, size_t cap);
// 0 read, with P, X, CC, M and the source 0 and the timestamp the tick count now; 1 top bit
// clear, fewer than 12 bytes, or a length field below 4 or above the bytes received minus 8.
// The payload is placed as with RtpToRecord.
[[nodiscard]] int TcpFrameToRecord(const uint8_t* buf, size_t len, MediaRecord* rec, size_t payload_room);

// ---- TCP link greeting

constexpr size_t kGreetHelloBytes = 3;     // 5, 1, 0
constexpr size_t kGreetHelloAnswerBytes = 2;  // 5, 0
constexpr size_t kGreetSidBytes = 45;      // 5, 1, 40, 40-character sid, 0, 0
constexpr size_t kGreetSidAnswerBytes = 5;   // 5, status, 0, 0, 0
constexpr uint8_t kGreetVersion = 5;
enum : uint8_t {
  kGreetAccepted = 0,
  kGreetTooShort = 1,
  kGreetUnknownSid = 2,
};
void BuildGreetHello(uint8_t (&out)[kGreetHelloBytes]);
void BuildGreetHelloAnswer(uint8_t (&out)[kGreetHelloAnswerBytes]);
// `sid` gives its first 40 characters (zero bytes when it is shorter).
void BuildGreetSid(const char* sid, uint8_t (&out)[kGreetSidBytes]);
void BuildGreetSidAnswer(uint8_t status, uint8_t (&out)[kGreetSidAnswerBytes]);
// True for a hello: at least 3 bytes, the first 5.
[[nodiscard]] bool IsGreetHello(const uint8_t* buf, size_t len);
// The accepting side's verdict on a sid message: kGreetTooShort below 45 bytes,
// kGreetUnknownSid when the 40 characters after the first 3 bytes are not `local_sid`.
[[nodiscard]] uint8_t CheckGreetSid(const uint8_t* buf, size_t len, const char* local_sid);

}  // namespace velcona

// ---- Candidates

struct P2PCandidate {
  char name[128];  // log name of the channel
  char ip[512];    // dotted IPv4
  uint16_t port;
  char sid[128];   // 40 lower-case hexadecimal characters and a zero
  int32_t kind;    // 1..8
};

namespace velcona {

// 0 done, 1 no candidate or form, 20 unknown kind (form type left unset).
[[nodiscard]] int CandidateToTMInfo(const P2PCandidate* cand, TMInfo* info, int32_t* form_type);
// 0 done, 1 no form or candidate, 20 unknown combination.
[[nodiscard]] int TMInfoToCandidate(const TMInfo* info, P2PCandidate* cand, int32_t form_type);

}  // namespace velcona
