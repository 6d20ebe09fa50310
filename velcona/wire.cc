/*
 * Turns message structs and caller values into big-endian bytes and back for datagrams, TCP
 * frames, the link greeting and candidate descriptions. Builders compute the total size first and
 * check it against the buffer before the first byte goes out, so a refused message leaves the
 * buffer untouched. Parsers compare length fields with the bytes received before they copy.
 * Ser_BufToStruct looks at the top bits of a datagram first: with the top bit set it only reports
 * the class, and ParseControlMessage or RtpToRecord reads the rest. Apart from constant tables
 * nothing is shared between calls; buffers belong to the caller, and payload copies pass to
 * whoever holds the resulting record.
 */
#include "velcona/wire.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/report.h"
#include "platform/socket.h"
#include "platform/utf.h"

namespace velcona {

namespace {

constexpr const char kBadPacketText[] = "Ser_BufToStruct:解析包不合法\r\n";

// Writing byte by byte keeps the wire order independent of the host and lets p sit at an odd
// address, which happens after attributes of odd length.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted by
// 24 would run into the sign bit.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Heads of the two framings; `length` is the length field.
size_t PutUdpHead(uint8_t* b, uint32_t type, uint16_t length, uint16_t from, uint16_t to) {
  // The top bit is what makes Ser_BufToStruct report kNotStunClass. It must stay set in each
  // control, data and media head, or the receiver would read the message as STUN-like.
  Put16(b, static_cast<uint16_t>(kTopBit | type));
  Put16(b + 2, length);
  Put16(b + 4, from);
  Put16(b + 6, to);
  return kUdpHeadBytes;
}
// Here from and to sit at bytes 8 and 10 instead of 4 and 6, because the length takes four bytes
// and starts at 4. In both framings they are the last four bytes of the head, which
// ParseControlMessage relies on.
size_t PutTcpHead(uint8_t* b, uint32_t type, uint32_t length, uint16_t from, uint16_t to) {
  Put16(b, static_cast<uint16_t>(kTopBit | type));
  Put16(b + 2, 0);
  Put32(b + 4, length);
  Put16(b + 8, from);
  Put16(b + 10, to);
  return kTcpHeadBytes;
}

bool Fits(const uint8_t* buf, size_t cap, size_t need) { return buf != nullptr && cap >= need; }

// Places a payload as the media readers do: into the record's own room when it holds it,
// otherwise into a new block of length + 2.
bool PlacePayload(MediaRecord* rec, const uint8_t* src, size_t len, size_t room) {
  // When the room is too small, rec->payload is overwritten with the new block, so a caller that
  // lent its own buffer must keep its own pointer to it and compare the two to know whether to
  // free. If allocation fails, the pointer is null while payload_length already holds the new
  // length.
  rec->payload_length = static_cast<int32_t>(len);
  if (rec->payload == nullptr || room < len) {
    rec->payload = static_cast<uint8_t*>(std::calloc(len + 2, 1));
    if (!rec->payload) return false;
  }
  if (len) std::memcpy(rec->payload, src, len);
  return true;
}

template <size_t N>
void Narrow(const char16_t (&field)[N], char* out, int cap) {
  // The bound N comes first in the test, so a field filled to its last element without a
  // terminator is not read past its end.
  size_t n = 0;
  while (n < N && field[n]) ++n;
  zplat::Utf16ToUtf8(std::u16string_view(field, n), out, cap);
}
template <size_t N>
void Widen(const char* text, char16_t (&field)[N]) {
  zplat::Utf8ToUtf16(text, field, static_cast<int>(N));
}
// The view carries no terminator, so callers copy it into a std::string before handing it to
// Widen, which needs one.
template <size_t N>
std::string_view Bounded(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}
// Folds only the ASCII letters A to Z, so the result does not depend on the locale.
template <size_t N>
bool IEquals(const char16_t (&field)[N], const char* ascii) {
  size_t i = 0;
  for (; i < N && field[i] && ascii[i]; ++i) {
    char16_t a = field[i], b = static_cast<unsigned char>(ascii[i]);
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  // Both texts must end together: "tcp" against a field holding "tcpx" leaves the loop at i = 3
  // with the field not at its end, and the answer is false.
  return (i == N || field[i] == 0) && ascii[i] == 0;
}

}  // namespace

// ---- STUN-like

size_t Ser_StructToBuf(const StunMessage& msg, uint8_t* buf, size_t cap) {
  if (!buf || msg.attr_count < 0 || (msg.attr_count > 0 && !msg.attrs)) return 0;
  // The first pass only adds up sizes and checks each value's room, so nothing is written for a
  // message that is refused later. One 40-byte value gives need = 8 + 4 + 40 = 52 and a length
  // field of 44.
  size_t need = kStunHeaderBytes;
  for (int i = 0; i < msg.attr_count; ++i) {
    if (msg.attrs[i].length > kStunValueRoom) return 0;
    need += kStunAttrHeadBytes + msg.attrs[i].length;
  }
  // The attribute bytes are announced in a 16-bit field, so more than 65535 of them cannot be
  // expressed even if the buffer is large enough.
  if (cap < need || need - kStunHeaderBytes > 0xFFFF) return 0;
  // The mask keeps the top two bits clear, which makes the reader see kStunClass1 whatever the
  // caller left in type.
  Put16(buf, msg.type & 0x3FFF);
  Put16(buf + 2, static_cast<uint16_t>(need - kStunHeaderBytes));
  Put32(buf + 4, msg.transaction_id);
  size_t off = kStunHeaderBytes;
  for (int i = 0; i < msg.attr_count; ++i) {
    Put16(buf + off, msg.attrs[i].type);
    Put16(buf + off + 2, msg.attrs[i].length);
    std::memcpy(buf + off + 4, msg.attrs[i].value, msg.attrs[i].length);
    off += kStunAttrHeadBytes + msg.attrs[i].length;
  }
  return off;
}

int Ser_BufToStruct(const uint8_t* buf, size_t len, StunMessage* msg) {
  if (!buf || !msg || len < 2) return -1;
  // Cleared before the class is known, so a caller that loops over the attributes of a
  // kNotStunClass message finds none left from an earlier parse.
  msg->attr_count = 0;
  const uint16_t word = Get16(buf);
  if (word & kTopBit) {
    msg->msg_class = kNotStunClass;
    return 0;
  }
  if (len < kStunHeaderBytes) return -1;
  msg->msg_class = (word & 0x4000) ? kStunClass2 : kStunClass1;
  msg->type = word & 0x3FFF;
  msg->attr_bytes = Get16(buf + 2);
  msg->transaction_id = Get32(buf + 4);
  // This end is only what the header claims and may lie beyond len. The loop keeps off at or below
  // len, since it advances only past bytes checked to have arrived; that is why len - off cannot
  // wrap.
  const size_t end = kStunHeaderBytes + msg->attr_bytes;
  size_t off = kStunHeaderBytes;
  while (off < end) {
    if (msg->attr_count >= kStunMaxAttributes || !msg->attrs || len - off < kStunAttrHeadBytes) {
      zplat::DebugOutput(kBadPacketText);
      break;
    }
    // The entry is counted before its value is checked, so a refused attribute stays in the array
    // as the last one, with its type set and length 0.
    StunAttribute& a = msg->attrs[msg->attr_count++];
    a.type = Get16(buf + off);
    a.length = Get16(buf + off + 2);
    if (a.length > len - off - kStunAttrHeadBytes || a.length > kStunValueRoom) {
      zplat::DebugOutput(kBadPacketText);
      a.length = 0;
      break;
    }
    // Values are not padded: the next head follows directly, as Ser_StructToBuf and
    // BuildBindingRequest write it.
    std::memcpy(a.value, buf + off + kStunAttrHeadBytes, a.length);
    off += kStunAttrHeadBytes + a.length;
  }
  return 0;
}

// Writes the single attribute straight into the buffer and so needs no StunAttribute with its full
// value room. For a 40-character text the total is 8 + 4 + 40 = 52, bytes 2 and 3 hold 44 and
// bytes 10 and 11 hold 40. The terminator is not sent.
size_t BuildBindingRequest(const char* text, uint8_t* buf, size_t cap, uint32_t transaction_id) {
  if (!text || !*text || !buf) return 0;
  const size_t n = strlen(text);
  if (n > kStunValueRoom) return 0;
  const size_t total = kStunHeaderBytes + kStunAttrHeadBytes + n;
  if (cap < total) return 0;
  Put16(buf, kStunBindingRequest);
  Put16(buf + 2, static_cast<uint16_t>(kStunAttrHeadBytes + n));
  Put32(buf + 4, transaction_id);
  Put16(buf + 8, kStunAttrUsername);
  Put16(buf + 10, static_cast<uint16_t>(n));
  std::memcpy(buf + 12, text, n);
  return total;
}

size_t BuildBindingResponse(uint16_t port, const char* ip, uint8_t* buf, size_t cap, uint32_t transaction_id) {
  in_addr addr{};
  const size_t total = kStunHeaderBytes + kStunAttrHeadBytes + kMappedAddressBytes;
  if (!zplat::ParseIPv4(ip, &addr) || !Fits(buf, cap, total)) return 0;
  Put16(buf, kStunBindingResponse);
  Put16(buf + 2, kStunAttrHeadBytes + kMappedAddressBytes);
  Put32(buf + 4, transaction_id);
  Put16(buf + 8, kStunAttrMappedAddress);
  Put16(buf + 10, kMappedAddressBytes);
  uint8_t* v = buf + 12;
  // The value uses only its first eight bytes: a zero, the family, the port and the address.
  // Clearing all twenty keeps old buffer contents from going out in the other twelve.
  std::memset(v, 0, kMappedAddressBytes);
  v[1] = kFamilyIPv4;
  Put16(v + 2, port);
  std::memcpy(v + 4, &addr.s_addr, 4);  // already in network order
  return total;
}

bool ReadMappedAddress(const StunMessage& msg, char (&ip)[16], uint16_t* port) {
  if (!msg.attrs) return false;
  for (int i = 0; i < msg.attr_count; ++i) {
    const StunAttribute& a = msg.attrs[i];
    if (a.type != kStunAttrMappedAddress) continue;
    // The first MAPPED-ADDRESS decides; a short one or one of another family ends the search. The
    // length is tested before the family byte because a short value leaves older bytes in the
    // array.
    if (a.length < kMappedAddressMinBytes || a.value[1] != kFamilyIPv4) return false;
    in_addr addr;
    std::memcpy(&addr.s_addr, a.value + 4, 4);
    const std::string text = zplat::FormatIPv4(addr);
    std::memcpy(ip, text.c_str(), text.size() + 1);
    if (port) *port = Get16(a.value + 2);
    return true;
  }
  return false;
}

// ---- Control and data

size_t BuildDataMessageUdp(uint8_t* buf, size_t cap, size_t payload_len, uint16_t from, uint16_t to,
                           uint32_t sequence, const uint8_t* payload) {
  // The four extra bytes are the sequence, which the TCP form does not carry. A payload of 100
  // gives a total of 112 and a length field of 108.
  const size_t total = kUdpHeadBytes + 4 + payload_len;
  // The length must fit 16 bits, which caps the payload at 65535 - 8 = 65527 bytes.
  if (!Fits(buf, cap, total) || (payload_len && !payload) || total - kUdpLengthStart > 0xFFFF) return 0;
  PutUdpHead(buf, kMsgData, static_cast<uint16_t>(total - kUdpLengthStart), from, to);
  Put32(buf + 8, sequence);
  if (payload_len) std::memcpy(buf + 12, payload, payload_len);
  return total;
}

size_t BuildDataMessageTcp(uint8_t* buf, size_t cap, size_t payload_len, uint16_t from, uint16_t to,
                           const uint8_t* payload) {
  const size_t total = kTcpHeadBytes + payload_len;
  // The limit is the one ParseControlMessage applies, because the record keeps the length as a
  // signed 32-bit number. A payload of 100 gives a total of 112 and a length field of 104,
  // counting from and to.
  if (!Fits(buf, cap, total) || (payload_len && !payload) || total - kTcpLengthStart > 0x7FFFFFFF) return 0;
  PutTcpHead(buf, kMsgData, static_cast<uint32_t>(total - kTcpLengthStart), from, to);
  if (payload_len) std::memcpy(buf + 12, payload, payload_len);
  return total;
}

size_t BuildAckMessage(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value) {
  return BuildAckMessage(buf, cap, from, to, value, false);
}

size_t BuildAckMessage(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value, bool with_status) {
  // The status word raises the total from 12 to 16 and the length field from 8 to 12, so the
  // receiver can see it from the length alone.
  const size_t total = kUdpHeadBytes + (with_status ? 8 : 4);
  if (!Fits(buf, cap, total)) return 0;
  PutUdpHead(buf, kMsgAck, static_cast<uint16_t>(total - kUdpLengthStart), from, to);
  Put32(buf + 8, value);
  if (with_status) Put32(buf + 12, kAckStatusWord);
  return total;
}

size_t BuildAckMessageTcp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                          bool with_status) {
  // The head is four bytes longer than in the UDP form, but the length field is again 8 or 12: in
  // both framings counting starts at the from field.
  const size_t total = kTcpHeadBytes + (with_status ? 8 : 4);
  if (!Fits(buf, cap, total)) return 0;
  PutTcpHead(buf, kMsgAck, static_cast<uint32_t>(total - kTcpLengthStart), from, to);
  Put32(buf + 12, value);
  if (with_status) Put32(buf + 16, kAckStatusWord);
  return total;
}

size_t BuildFloorMessageUdp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value, uint32_t second) {
  const size_t total = kUdpHeadBytes + 8;
  if (!Fits(buf, cap, total)) return 0;
  PutUdpHead(buf, kMsgFloor, static_cast<uint16_t>(total - kUdpLengthStart), from, to);
  // The value sits where data messages have their sequence, at byte 8; the second word follows it
  // and lands in u.second when parsed.
  Put32(buf + 8, value);
  Put32(buf + 12, second);
  return total;
}

size_t BuildFloorMessageTcp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                            uint32_t second) {
  const size_t total = kTcpHeadBytes + 8;
  if (!Fits(buf, cap, total)) return 0;
  PutTcpHead(buf, kMsgFloor, static_cast<uint32_t>(total - kTcpLengthStart), from, to);
  Put32(buf + 12, value);
  Put32(buf + 16, second);
  return total;
}

size_t BuildTestMessageUdp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                           uint16_t first_extra, uint16_t second_extra) {
  const size_t total = kUdpHeadBytes + 8;
  if (!Fits(buf, cap, total)) return 0;
  PutUdpHead(buf, kMsgTest, static_cast<uint16_t>(total - kUdpLengthStart), from, to);
  Put32(buf + 8, value);
  // The two extras share the four bytes that a floor message uses for its second word, so both
  // messages have the same size and length field.
  Put16(buf + 12, first_extra);
  Put16(buf + 14, second_extra);
  return total;
}

size_t BuildTestMessageTcp(uint8_t* buf, size_t cap, uint16_t from, uint16_t to, uint32_t value,
                           uint16_t first_extra, uint16_t second_extra) {
  const size_t total = kTcpHeadBytes + 8;
  if (!Fits(buf, cap, total)) return 0;
  PutTcpHead(buf, kMsgTest, static_cast<uint32_t>(total - kTcpLengthStart), from, to);
  Put32(buf + 12, value);
  Put16(buf + 16, first_extra);
  Put16(buf + 18, second_extra);
  return total;
}

size_t BuildTestFrame(uint8_t* buf, size_t cap, uint16_t step, uint16_t value) {
  if (!Fits(buf, cap, kTestFrameBytes)) return 0;
  // The frame is a bare TCP head with step and value in the from and to slots, so its length field
  // is 12 - 8 = 4. ParseControlMessage refuses it for lack of an eight-byte body; ParseTestFrame
  // has to read it.
  return PutTcpHead(buf, kMsgTest, kTestFrameBytes - kTcpLengthStart, step, value);
}

size_t ParseTestFrame(const uint8_t* buf, size_t len, uint16_t* step, uint16_t* value) {
  // The whole first word is compared, not just the type bits, so a frame with any other flag bit
  // set is not taken for a test frame.
  if (!buf || len < kTestFrameBytes || Get16(buf) != (kTopBit | kMsgTest)) return 0;
  if (step) *step = Get16(buf + 8);
  if (value) *value = Get16(buf + 10);
  return kTestFrameBytes;
}

void ControlMessageDeleter::operator()(ControlMessageInfo* info) const {
  // The payload shares a union with plain numbers. Only for type 2 are those bytes a pointer;
  // freeing them for another type would hand free() a value such as a floor subtype. The block
  // comes from malloc, hence free.
  if (info && info->type == kMsgData) std::free(info->u.payload);
  delete info;
}

int ParseControlMessage(const uint8_t* buf, bool tcp, size_t len, uint32_t* type, ControlMessagePtr* out) {
  if (!buf || len < kUdpHeadBytes) return 1;
  const size_t head = tcp ? kTcpHeadBytes : kUdpHeadBytes;
  if (len < head || !(Get16(buf) & kTopBit)) return -1;
  // Filled on the stack first, so the failure paths below have nothing to release.
  ControlMessageInfo info{};
  info.type = Get16(buf) & kTypeMask;
  // Held in 64 bits so that adding the start offset to a 32-bit length near its maximum cannot
  // wrap and slip under len.
  const uint64_t length = tcp ? Get32(buf + 4) : Get16(buf + 2);
  info.length = static_cast<int32_t>(length);
  // Member numbers from 32768 up become negative here: 40000 is stored as -25536. Cast back to
  // uint16_t before comparing with an unsigned number.
  info.from = static_cast<int16_t>(Get16(buf + head - 4));
  info.to = static_cast<int16_t>(Get16(buf + head - 2));
  // The bytes that the length field promises must have arrived.
  if ((tcp ? kTcpLengthStart : kUdpLengthStart) + length > len || length > 0x7FFFFFFF) return -1;
  const uint8_t* body = buf + head;
  const size_t body_len = len - head;
  switch (info.type) {
    case kMsgData: {
      // Takes off what the length counts besides the payload: from and to on TCP, the sequence as
      // well on UDP. A UDP length of 108 gives 100. The signed type makes a length below 8
      // negative instead of huge, and the next check drops it.
      const int64_t size = static_cast<int64_t>(length) - (tcp ? 4 : 8);
      const size_t at = tcp ? 0 : 4;
      if (size <= 0 || body_len < at + static_cast<size_t>(size)) return -1;
      // TCP data has no sequence, so value stays 0 for it.
      if (!tcp) info.value = Get32(body);
      info.payload_size = static_cast<int32_t>(size);
      info.u.payload = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
      if (!info.u.payload) return -1;
      std::memcpy(info.u.payload, body + at, static_cast<size_t>(size));
      break;
    }
    case kMsgAck:
    case kMsgAck51:
      // Only the first word is required. The optional status word passes as extra bytes and is not
      // stored.
      if (body_len < 4) return -1;
      info.value = Get32(body);
      break;
    case kMsgFloor:
    case kMsgAck43:
      if (body_len < 8) return -1;
      info.value = Get32(body);
      info.u.second = Get32(body + 4);
      break;
    case kMsgTest:
      if (body_len < 8) return -1;
      info.value = Get32(body);
      info.u.extras.first = Get16(body + 4);
      info.u.extras.second = Get16(body + 6);
      break;
    default:
      // Keepalives, type 0, end here too, so callers have to recognise them before parsing if -1
      // is to mean a bad message.
      return -1;
  }
  if (type) *type = info.type;
  // From here the deleter owns the payload copy, which is therefore freed even when the caller
  // passes no out.
  ControlMessagePtr made(new ControlMessageInfo(info));
  if (out)
    *out = std::move(made);
  return 0;
}

// ---- Media

size_t RecordToRtp(const MediaRecord& rec, uint8_t* buf, size_t cap) {
  // The count has four bits on the wire and csrc has 15 entries, so a larger cc is cut to 15 for
  // both the header and the copy loop.
  const uint8_t cc = rec.cc < kMaxContributors ? rec.cc : kMaxContributors;
  if (rec.payload_length < 0 || (rec.payload_length > 0 && !rec.payload)) return 0;
  const size_t head = kRtpHeaderBytes + 4u * cc;
  const size_t total = head + static_cast<size_t>(rec.payload_length);
  if (!Fits(buf, cap, total)) return 0;
  // From the top: the marker bit, a zero bit, p, x, four bits of cc, m and seven bits of type.
  // With cc = 2, m = 1 and type 96 the word is 0x8000 + 0x0200 + 0x0080 + 0x60 = 0x82E0.
  Put16(buf, static_cast<uint16_t>(kTopBit | (rec.p & 1) << 13 | (rec.x & 1) << 12 | cc << 8 | (rec.m & 1) << 7 |
                                   (rec.payload_type & kTypeMask)));
  Put16(buf + 2, rec.sequence);
  Put16(buf + 4, rec.from);
  Put16(buf + 6, rec.to);
  Put32(buf + 8, rec.timestamp);
  Put32(buf + 12, rec.ssrc);
  for (uint8_t i = 0; i < cc; ++i) Put32(buf + kRtpHeaderBytes + 4u * i, rec.csrc[i]);
  if (rec.payload_length) std::memcpy(buf + head, rec.payload, static_cast<size_t>(rec.payload_length));
  return total;
}

int RtpToRecord(MediaRecord* rec, const uint8_t* buf, size_t len, size_t payload_room) {
  if (!rec || !buf || len < kRtpHeaderBytes) return 1;
  const uint16_t word = Get16(buf);
  if (!(word & kTopBit)) return 1;
  const uint8_t cc = (word >> 8) & 0x0F;
  const size_t head = kRtpHeaderBytes + 4u * cc;
  // This is the last check before the record is touched; after it only a failed allocation can
  // return 1, with the header fields already replaced.
  if (len < head) return 1;
  rec->p = (word >> 13) & 1;
  rec->x = (word >> 12) & 1;
  rec->cc = cc;
  rec->m = (word >> 7) & 1;
  rec->payload_type = word & kTypeMask;
  rec->sequence = Get16(buf + 2);
  rec->from = Get16(buf + 4);
  rec->to = Get16(buf + 6);
  rec->timestamp = Get32(buf + 8);
  rec->ssrc = Get32(buf + 12);
  for (uint8_t i = 0; i < cc; ++i) rec->csrc[i] = Get32(buf + kRtpHeaderBytes + 4u * i);
  // No field gives the payload length, so whatever follows the contributors counts as payload.
  // With cc = 2 the head is 24 bytes, and a packet of 124 yields 100. The p and x bits are only
  // passed on; padding or an extension stays inside the payload.
  return PlacePayload(rec, buf + head, len - head, payload_room) ? 0 : 1;
}

size_t RtpToTcpFrame(const MediaRecord& rec, uint8_t* buf, size_t cap) {
  if (rec.payload_length < 0 || (rec.payload_length > 0 && !rec.payload)) return 0;
  const size_t total = kTcpMediaHeadBytes + static_cast<size_t>(rec.payload_length);
  if (!Fits(buf, cap, total)) return 0;
  // Only the type goes along with the top bit; p, x, cc and m have no place in this frame, and the
  // reader sets them to 0.
  Put16(buf, static_cast<uint16_t>(kTopBit | (rec.payload_type & kTypeMask)));
  // Media frames use the two bytes that are zero in control frames for the sequence.
  Put16(buf + 2, rec.sequence);
  Put32(buf + 4, static_cast<uint32_t>(rec.payload_length) + kTcpMediaLengthBase);
  Put16(buf + 8, rec.from);
  Put16(buf + 10, rec.to);
  if (rec.payload_length) std::memcpy(buf + 12, rec.payload, static_cast<size_t>(rec.payload_length));
  return total;
}

int TcpFrameToRecord(const uint8_t* buf, size_t len, MediaRecord* rec, size_t payload_room) {
  if (!rec || !buf || len < kTcpMediaHeadBytes) return 1;
  const uint16_t word = Get16(buf);
  const uint32_t length = Get32(buf + 4);
  // len is at least 12 here, so len - 8 cannot wrap, and the lower bound of 4 protects the
  // subtraction that gives the payload size. Bytes after the announced length are left out of the
  // payload.
  if (!(word & kTopBit) || length < kTcpMediaLengthBase || length > len - kTcpLengthStart) return 1;
  rec->payload_type = word & kTypeMask;
  rec->sequence = Get16(buf + 2);
  rec->from = Get16(buf + 8);
  rec->to = Get16(buf + 10);
  rec->p = rec->x = rec->cc = rec->m = 0;
  // The frame carries no timestamp, so the local tick count stands in; it tells when the frame was
  // read, not when the media was made.
  rec->timestamp = zplat::GetTickCount();
  rec->ssrc = 0;
  return PlacePayload(rec, buf + kTcpMediaHeadBytes, length - kTcpMediaLengthBase, payload_room) ? 0 : 1;
}

// ---- Greeting

void BuildGreetHello(uint8_t (&out)[kGreetHelloBytes]) {
  out[0] = kGreetVersion;
  out[1] = 1;
  out[2] = 0;
}

void BuildGreetHelloAnswer(uint8_t (&out)[kGreetHelloAnswerBytes]) {
  out[0] = kGreetVersion;
  out[1] = 0;
}

void BuildGreetSid(const char* sid, uint8_t (&out)[kGreetSidBytes]) {
  // The zeros pad a sid shorter than 40 characters and form the two closing bytes, 43 and 44.
  std::memset(out, 0, sizeof out);
  out[0] = kGreetVersion;
  out[1] = 1;
  out[2] = static_cast<uint8_t>(kSidChars);
  if (sid) std::memcpy(out + 3, sid, strnlen(sid, kSidChars));
}

void BuildGreetSidAnswer(uint8_t status, uint8_t (&out)[kGreetSidAnswerBytes]) {
  std::memset(out, 0, sizeof out);
  out[0] = kGreetVersion;
  out[1] = status;
}

bool IsGreetHello(const uint8_t* buf, size_t len) {
  return buf && len >= kGreetHelloBytes && buf[0] == kGreetVersion;
}

uint8_t CheckGreetSid(const uint8_t* buf, size_t len, const char* local_sid) {
  if (!buf || len < kGreetSidBytes) return kGreetTooShort;
  // The local sid is padded with zeros just as BuildGreetSid pads the sent one, so short sids
  // compare equal over the full 40 bytes.
  char expect[kSidChars] = {};
  if (local_sid) std::memcpy(expect, local_sid, strnlen(local_sid, kSidChars));
  return std::memcmp(buf + 3, expect, kSidChars) == 0 ? kGreetAccepted : kGreetUnknownSid;
}

// ---- Candidates

namespace {

struct KindForm {
  int32_t kind;
  const char* type;
  const char* transport;
  const char* priority;
};
// Kinds 1 and 2 are missing because their form type alone identifies them. The priority is only
// written out; reading back goes by type and transport, so each pair must stay unique here.
constexpr KindForm kKindForms[] = {
    {3, "local", "tcp", "1.0"},     {4, "local", "udp", "1.0"},   {5, "traversal", "udp", "0.8"},
    {6, "relay", "tcp", "0.1"},     {7, "relay", "udp", "0.1"},   {8, "relay", "http", "0.1"},
};

}  // namespace

int CandidateToTMInfo(const P2PCandidate* cand, TMInfo* info, int32_t* form_type) {
  if (!cand || !info) return 1;
  int32_t form;
  const KindForm* kf = nullptr;
  if (cand->kind == 1) {
    form = kTMFormRawUdp;
  } else if (cand->kind == 2) {
    form = kTMFormTcp;
  } else {
    for (const KindForm& k : kKindForms)
      if (k.kind == cand->kind) kf = &k;
    // Returns before the first write, so an unknown kind leaves both info and form_type as they
    // were.
    if (!kf) return 20;
    form = kTMFormCandidate;
  }
  Widen(std::string(Bounded(cand->name)).c_str(), info->name);
  Widen(std::string(Bounded(cand->ip)).c_str(), info->ip);
  info->port = cand->port;
  Widen(std::string(Bounded(cand->sid)).c_str(), info->sid);
  // For kinds 1 and 2 the type, transport and priority fields keep whatever info held, so a caller
  // that reads them must clear info first.
  if (kf) {
    Widen(kf->type, info->type);
    Widen(kf->transport, info->transport);
    Widen(kf->priority, info->priority);
  }
  if (form_type) *form_type = form;
  return 0;
}

int TMInfoToCandidate(const TMInfo* info, P2PCandidate* cand, int32_t form_type) {
  if (!info || !cand) return 1;
  int32_t kind = 0;
  if (form_type == kTMFormRawUdp) {
    kind = 1;
  } else if (form_type == kTMFormTcp) {
    kind = 2;
  } else if (form_type == kTMFormCandidate) {
    // The type alone settles this kind, whatever the transport says, which is why the table search
    // below skips kind 5. The other types need the transport as well: "relay" with "udp" is 7,
    // with "http" 8.
    if (IEquals(info->type, "traversal")) {
      kind = 5;
    } else {
      for (const KindForm& k : kKindForms)
        if (k.kind != 5 && IEquals(info->type, k.type) && IEquals(info->transport, k.transport)) kind = k.kind;
    }
  }
  // Covers an unknown form type as well as an unmatched pair, and leaves cand unchanged.
  if (kind == 0) return 20;
  Narrow(info->name, cand->name, sizeof cand->name);
  Narrow(info->ip, cand->ip, sizeof cand->ip);
  cand->port = static_cast<uint16_t>(info->port);
  Narrow(info->sid, cand->sid, sizeof cand->sid);
  cand->kind = kind;
  return 0;
}

}  // namespace velcona
