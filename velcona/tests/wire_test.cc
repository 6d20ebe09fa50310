/*
 * Pins the exact bytes that the message builders write and the result codes, fields and counts
 * that the readers return for whole and damaged input. Most tests build a message into a local
 * buffer, compare it as hex text, then feed the same bytes to the matching reader, so a layout
 * change on either side shows up. Refusals are tried one byte short of the size that works.
 * Candidate conversion and id generation follow the same pattern without wire bytes. The tests
 * share no state beyond constants and the two hex helpers, so they can run in any order.
 */
#include "velcona/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/report.h"
#include "tools/testsupport/debug_capture.h"
#include "tools/testsupport/run_tool.h"
#include "velcona/ids.h"

using namespace velcona;

namespace {

using Bytes = std::vector<uint8_t>;

// Callers pass adjacent string literals, which the compiler joins into one, so the gaps in a hex
// text only mark field borders.
Bytes FromHex(const std::string& h) {
  const std::string s = zvtest::Unhex(h);
  return Bytes(s.begin(), s.end());
}
std::string Hex(const uint8_t* p, size_t n) { return zvtest::Hex(p, n); }

// Compared as a whole with the captured debug texts, so the characters and the line end must match
// the parser's output exactly.
const std::string kBadPacket = "Ser_BufToStruct:解析包不合法\r\n";

// ---- STUN-like

TEST(Stun, BindingResponseWorkedVector) {
  uint8_t buf[64];
  // An 8-byte head, a 4-byte attribute head and a 20-byte value make 32, so the length field reads
  // 0x18 = 24. Port 34101 appears as 0x8535, in network byte order.
  ASSERT_EQ(BuildBindingResponse(34101, "10.0.0.5", buf, sizeof buf, 0xA1B2C3D4), 32u);
  EXPECT_EQ(Hex(buf, 32), "01010018a1b2c3d4" "00010014" "000185350a000005" "000000000000000000000000");
  // One byte too little room, an incomplete address and a missing one each give 0. These calls
  // pass transaction id 1, and the parse below still expects 0xA1B2C3D4, so a refused build must
  // leave the buffer as it was.
  EXPECT_EQ(BuildBindingResponse(34101, "10.0.0.5", buf, 31, 1), 0u);
  EXPECT_EQ(BuildBindingResponse(34101, "10.0.0", buf, sizeof buf, 1), 0u);
  EXPECT_EQ(BuildBindingResponse(34101, nullptr, buf, sizeof buf, 1), 0u);

  // The parser writes into an array the caller owns; the message must point to it before the
  // parse.
  StunAttribute attrs[kStunMaxAttributes];
  StunMessage m{};
  m.attrs = attrs;
  ASSERT_EQ(Ser_BufToStruct(buf, 32, &m), 0);
  EXPECT_EQ(m.msg_class, kStunClass1);
  EXPECT_EQ(m.type, kStunBindingResponse);
  EXPECT_EQ(m.transaction_id, 0xA1B2C3D4u);
  char ip[16];
  uint16_t port = 0;
  ASSERT_TRUE(ReadMappedAddress(m, ip, &port));
  EXPECT_STREQ(ip, "10.0.0.5");
  EXPECT_EQ(port, 34101);
}

TEST(Stun, BindingRequestWithSidAndBuildParseRoundTrip) {
  const std::string sid(40, 'a');
  uint8_t buf[128];
  // 8 + 4 + 40 = 52 bytes. The length field is 0x2c = 44, the attribute type is 6 and its own
  // length is 0x28 = 40.
  ASSERT_EQ(BuildBindingRequest(sid.c_str(), buf, sizeof buf, 7), 52u);
  EXPECT_EQ(Hex(buf, 12), "0001002c0000000700060028");
  EXPECT_EQ(BuildBindingRequest("", buf, sizeof buf, 7), 0u);
  EXPECT_EQ(BuildBindingRequest(nullptr, buf, sizeof buf, 7), 0u);
  EXPECT_EQ(BuildBindingRequest(sid.c_str(), buf, 51, 7), 0u);

  StunAttribute attrs[kStunMaxAttributes];
  StunMessage m{};
  m.attrs = attrs;
  ASSERT_EQ(Ser_BufToStruct(buf, 52, &m), 0);
  ASSERT_EQ(m.attr_count, 1);
  // The count includes the attribute head: 4 + 40 = 44.
  EXPECT_EQ(m.attr_bytes, 44);
  EXPECT_EQ(attrs[0].type, kStunAttrUsername);
  // The text is taken by its length, because the attribute value carries no terminating zero on
  // the wire.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(attrs[0].value), attrs[0].length), sid);

  // Ser_StructToBuf writes the same bytes back.
  uint8_t again[128];
  ASSERT_EQ(Ser_StructToBuf(m, again, sizeof again), 52u);
  EXPECT_EQ(Hex(again, 52), Hex(buf, 52));
  // The writer needs room for the whole message and returns 0 instead of a cut one.
  EXPECT_EQ(Ser_StructToBuf(m, again, 51), 0u);
}

TEST(Stun, TwoAttributesAndClasses) {
  // Class 2 (top bits 01), type 0x0101, two attributes of 2 and 3 bytes (padding-free).
  const Bytes b = FromHex("41010000" "00000009" "0006" "0002" "6162" "0001" "0003" "010203");
  Bytes msg = b;
  // The literal leaves the length field at zero. The message has 21 bytes, so 21 - 8 = 13 is
  // filled in: 6 bytes for the first attribute and 7 for the second.
  msg[3] = static_cast<uint8_t>(msg.size() - 8);
  StunAttribute attrs[kStunMaxAttributes];
  StunMessage m{};
  m.attrs = attrs;
  ASSERT_EQ(Ser_BufToStruct(msg.data(), msg.size(), &m), 0);
  // The first word 0x4101 splits into the class in its top two bits and the type 0x0101 below
  // them.
  EXPECT_EQ(m.msg_class, kStunClass2);
  EXPECT_EQ(m.type, 0x0101);
  ASSERT_EQ(m.attr_count, 2);
  EXPECT_EQ(attrs[1].type, 1);
  EXPECT_EQ(attrs[1].length, 3);
  EXPECT_EQ(attrs[1].value[2], 3);

  // A set top bit marks control and data messages. The same record is parsed into again, so the
  // count must fall from 2 back to 0.
  const Bytes control = FromHex("8000000000000000");
  ASSERT_EQ(Ser_BufToStruct(control.data(), control.size(), &m), 0);
  EXPECT_EQ(m.msg_class, kNotStunClass);
  EXPECT_EQ(m.attr_count, 0);
}

// Only input shorter than the header gives -1. Damage further on ends the parse with result 0,
// keeps the attributes counted so far and writes the debug text once.
TEST(Stun, MalformedInputsStopWithoutReadingPastTheDatagram) {
  struct Case {
    const char* name;
    std::string hex;
    int result;
    int attrs;
    bool debug;
  };
  std::string many = "0001" "0000" "00000001";  // 33 empty attributes, count patched below
  for (int i = 0; i < 33; ++i) many += "00060000";
  // The value length 0x0401 is 1025, and the 2050 hex digits appended next supply all of it, so
  // this case fails on the value's size and not on missing bytes.
  std::string big = "00010000" "00000001" "0006" "0401";  // value of 1025 bytes
  big += std::string(1025 * 2, '0');
  const Case cases[] = {
      {"shorter than the header", "0001000000", -1, 0, false},
      {"head past the end", "0001000800000001" "0006", 0, 0, true},
      {"value past the end", "0001000800000001" "00060004" "6162", 0, 1, true},
      {"33rd attribute", many, 0, 32, true},
      {"value over its room", big, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = FromHex(c.hex);
    // Each empty attribute is a bare 4-byte head, so 33 of them take 132 bytes, which still fits
    // the low length byte.
    if (std::string(c.name) == "33rd attribute") b[3] = 33 * 4;
    if (std::string(c.name) == "value over its room") {
      // 4 + 1025 = 1029 = 0x0405, split over the two length bytes.
      b[2] = 0x04;
      b[3] = 0x05;
    }
    // A new capture for each case keeps one case's debug text out of the next comparison.
    zvtest::DebugCapture dbg;
    // A heap block of exactly the maximum count, so storing one attribute too many would land
    // outside the allocation, where a memory checker can notice it.
    StunAttribute* attrs = new StunAttribute[kStunMaxAttributes];
    StunMessage m{};
    m.attrs = attrs;
    EXPECT_EQ(Ser_BufToStruct(b.data(), b.size(), &m), c.result);
    EXPECT_EQ(m.attr_count, c.attrs);
    // The attribute whose value is cut off is still counted, but its length is reported as 0 so
    // that no reader trusts the missing bytes.
    if (c.attrs > 0 && c.name == std::string("value past the end")) {
      EXPECT_EQ(attrs[0].length, 0);
    }
    EXPECT_EQ(dbg.Texts(), c.debug ? std::vector<std::string>{kBadPacket} : std::vector<std::string>{});
    delete[] attrs;
  }
}

TEST(Stun, MappedAddressIsUsedOnlyWhenWhole) {
  StunAttribute attrs[2];
  StunMessage m{};
  m.attrs = attrs;
  m.attr_count = 1;
  // A hand-built attribute isolates the reader from the parser. Byte 1 of the value is the address
  // family, and 1 stands for IPv4.
  attrs[0] = StunAttribute{kStunAttrMappedAddress, 20, {}};
  attrs[0].value[1] = 1;
  char ip[16];
  // The port pointer may be null when only the address is wanted.
  EXPECT_TRUE(ReadMappedAddress(m, ip, nullptr));
  attrs[0].value[1] = 2;  // not IPv4
  EXPECT_FALSE(ReadMappedAddress(m, ip, nullptr));
  attrs[0].value[1] = 1;
  // Family, port and address fill the first 8 bytes of the value, so a length of 7 cannot hold
  // them.
  attrs[0].length = 7;
  EXPECT_FALSE(ReadMappedAddress(m, ip, nullptr));
  attrs[0].type = kStunAttrUsername;
  // The length is put back so that the attribute type alone causes the refusal.
  attrs[0].length = 20;
  EXPECT_FALSE(ReadMappedAddress(m, ip, nullptr));
}

// ---- Control and data

// Every builder's bytes, decoded by Python's struct from the layout tables.
TEST(Control, BuildersMatchAnIndependentDecoder) {
  const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
  uint8_t b[64];
  std::string lines;
  // The builder call is an argument, so it has already filled the buffer when the body turns the
  // returned number of bytes into hex.
  auto add = [&](const char* tag, size_t n) { lines += std::string(tag) + " " + Hex(b, n) + "\n"; };
  add("udp_data", BuildDataMessageUdp(b, sizeof b, 3, 0x0102, 0x0304, 0xDEADBEEF, payload));
  add("tcp_data", BuildDataMessageTcp(b, sizeof b, 3, 0x0102, 0x0304, payload));
  add("ack", BuildAckMessage(b, sizeof b, 5, 6, 0x11223344));
  add("ack_status", BuildAckMessage(b, sizeof b, 5, 6, 0x11223344, true));
  add("udp_floor", BuildFloorMessageUdp(b, sizeof b, 7, 8, 9, 10));
  add("tcp_floor", BuildFloorMessageTcp(b, sizeof b, 7, 8, 9, kFloorTcpSecondValue));
  add("tcp_floor_grant", BuildFloorMessageTcp(b, sizeof b, 7, 0, 9, 1));
  add("tcp_ack", BuildAckMessageTcp(b, sizeof b, 5, 6, 0x11223344, false));
  add("tcp_ack_status", BuildAckMessageTcp(b, sizeof b, 5, 6, 0x11223344, true));
  add("udp_test", BuildTestMessageUdp(b, sizeof b, 1, 2, 0x01020304, 0x0506, 0x0708));
  add("tcp_test", BuildTestMessageTcp(b, sizeof b, 1, 2, 0x01020304, 0x0506, 0x0708));
  add("frame", BuildTestFrame(b, sizeof b, 1, 0x1234));
  // The script reads two heads. The UDP one is 8 bytes and its 16-bit length counts what follows
  // byte 4; the TCP one is 12 bytes and its 32-bit length counts what follows byte 8. The plain
  // "ack" tags use the UDP head, while "frame" falls into the TCP branch. A failed assert makes
  // the exit status nonzero.
  const char* script = R"PY(
import struct, sys
for line in sys.stdin.read().split("\n"):
    if not line: continue
    tag, h = line.split()
    b = bytes.fromhex(h)
    if tag.startswith("udp") or tag.startswith("ack"):
        w, ln, f, t = struct.unpack(">HHHH", b[:8]); body = b[8:]
        assert ln == len(b) - 4
    else:
        w, z, ln, f, t = struct.unpack(">HHIHH", b[:12]); body = b[12:]
        assert z == 0 and ln == len(b) - 8
    print(tag, len(b), w, f, t, body.hex())
)PY";
  const auto r = zvtest::RunPython(script, lines);
  ASSERT_EQ(r.status, 0) << r.out;
  // First words are in decimal: 32770 is 0x8002 and 32799 is 0x801f. Both data messages take 15
  // bytes, since the UDP form spends on its sequence the 4 bytes that the TCP head is longer. The
  // last line ends in a space because its body is empty.
  EXPECT_EQ(r.out,
            "udp_data 15 32770 258 772 deadbeefaabbcc\n"
            "tcp_data 15 32770 258 772 aabbcc\n"
            "ack 12 32789 5 6 11223344\n"
            "ack_status 16 32789 5 6 1122334400000001\n"
            "udp_floor 16 32798 7 8 000000090000000a\n"
            "tcp_floor 20 32798 7 8 0000000900000003\n"
            "tcp_floor_grant 20 32798 7 0 0000000900000001\n"
            "tcp_ack 16 32789 5 6 11223344\n"
            "tcp_ack_status 20 32789 5 6 1122334400000001\n"
            "udp_test 16 32799 1 2 0102030405060708\n"
            "tcp_test 20 32799 1 2 0102030405060708\n"
            "frame 12 32799 1 4660 \n");
}

TEST(Control, DataMessageSizesInBothFramings) {
  std::vector<uint8_t> payload(100, 0x5A), b(200);
  // 12 + 100 = 112 bytes, of which 112 - 8 = 104 = 0x68 are counted.
  ASSERT_EQ(BuildDataMessageTcp(b.data(), b.size(), 100, 1, 2, payload.data()), 112u);
  EXPECT_EQ(Hex(b.data(), 8), "8002000000000068");  // length 104
  // The total is again 112, but this framing counts from byte 4: 112 - 4 = 108 = 0x6c.
  ASSERT_EQ(BuildDataMessageUdp(b.data(), b.size(), 100, 1, 2, 9, payload.data()), 112u);
  EXPECT_EQ(Hex(b.data(), 4), "8002006c");  // length 108
  EXPECT_EQ(BuildDataMessageUdp(b.data(), 111, 100, 1, 2, 9, payload.data()), 0u);
  EXPECT_EQ(BuildDataMessageTcp(nullptr, 200, 100, 1, 2, payload.data()), 0u);
}

TEST(Control, ParseEveryTypeInBothFramingsAndRefuseOneByteShort) {
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    bool tcp;
    Bytes msg;
    uint32_t type;
    uint32_t value;
    uint32_t second;
  };
  // Builds into 64 bytes and trims the vector to the returned size, so the size passed to the
  // parser is exactly the message's.
  auto make = [](auto build) {
    Bytes b(64);
    b.resize(build(b.data(), b.size()));
    return b;
  };
  // TCP data carries no sequence, so its expected value is 0. For test messages the two 16-bit
  // extras are packed into one number: 6 | 7 << 16 = 458758.
  std::vector<Case> cases = {
      {"udp data", false, make([&](uint8_t* p, size_t n) { return BuildDataMessageUdp(p, n, 5, 3, 4, 77, payload); }),
       kMsgData, 77, 0},
      {"tcp data", true, make([&](uint8_t* p, size_t n) { return BuildDataMessageTcp(p, n, 5, 3, 4, payload); }),
       kMsgData, 0, 0},
      {"ack", false, make([](uint8_t* p, size_t n) { return BuildAckMessage(p, n, 3, 4, 99); }), kMsgAck, 99, 0},
      {"udp floor", false, make([](uint8_t* p, size_t n) { return BuildFloorMessageUdp(p, n, 3, 4, 5, 6); }),
       kMsgFloor, 5, 6},
      {"tcp floor", true, make([](uint8_t* p, size_t n) { return BuildFloorMessageTcp(p, n, 3, 4, 5, 3); }),
       kMsgFloor, 5, 3},
      {"tcp floor grant", true,
       make([](uint8_t* p, size_t n) { return BuildFloorMessageTcp(p, n, 3, 4, 5, 1); }), kMsgFloor, 5, 1},
      {"tcp ack", true, make([](uint8_t* p, size_t n) { return BuildAckMessageTcp(p, n, 3, 4, 99, true); }),
       kMsgAck, 99, 0},
      {"udp test", false, make([](uint8_t* p, size_t n) { return BuildTestMessageUdp(p, n, 3, 4, 5, 6, 7); }),
       kMsgTest, 5, 6 | 7 << 16},
      {"tcp test", true, make([](uint8_t* p, size_t n) { return BuildTestMessageTcp(p, n, 3, 4, 5, 6, 7); }),
       kMsgTest, 5, 6 | 7 << 16},
      // Types 43 and 51 are read, never built here.
      {"udp 43", false, FromHex("802b000c00030004" "0000000500000006"), kMsgAck43, 5, 6},
      {"tcp 43", true, FromHex("802b00000000000c00030004" "0000000500000006"), kMsgAck43, 5, 6},
      {"udp 51", false, FromHex("8033000800030004" "00000005"), kMsgAck51, 5, 0},
      {"tcp 51", true, FromHex("803300000000000800030004" "00000005"), kMsgAck51, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t type = 0;
    ControlMessagePtr info;
    // A failed parse must end the test here, because the lines below dereference the result.
    ASSERT_EQ(ParseControlMessage(c.msg.data(), c.tcp, c.msg.size(), &type, &info), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(info->from, 3);
    EXPECT_EQ(info->to, 4);
    EXPECT_EQ(info->value, c.value);
    // The message keeps its type-specific part in a union, so the type decides which member may be
    // read: the payload, the two extras or the second word.
    if (c.type == kMsgData) {
      ASSERT_EQ(info->payload_size, 5);
      EXPECT_EQ(std::memcmp(info->u.payload, payload, 5), 0);
    } else if (c.type == kMsgTest) {
      EXPECT_EQ(info->u.extras.first | info->u.extras.second << 16, c.second);
    } else if (c.type == kMsgFloor || c.type == kMsgAck43) {
      EXPECT_EQ(info->u.second, c.second);
    }
    // One byte short of the whole message.
    ControlMessagePtr none;
    // Only a nonzero result is required here, since the code for a short message may differ by
    // type; the output pointer must stay empty.
    EXPECT_NE(ParseControlMessage(c.msg.data(), c.tcp, c.msg.size() - 1, &type, &none), 0);
    EXPECT_FALSE(none);
    // A length field larger than what arrived.
    Bytes longer = c.msg;
    // The length's low byte sits at offset 7 in the TCP head and at offset 3 in the UDP head. The
    // lengths here are small, so adding one never carries.
    if (c.tcp)
      longer[7] = static_cast<uint8_t>(longer[7] + 1);
    else
      longer[3] = static_cast<uint8_t>(longer[3] + 1);
    EXPECT_EQ(ParseControlMessage(longer.data(), c.tcp, longer.size(), &type, &none), -1);
  }
}

TEST(Control, RefusedShapes) {
  ControlMessagePtr info;
  uint32_t type;
  const Bytes keepalive(kKeepAliveMessage, kKeepAliveMessage + kKeepAliveBytes);
  // The two refusal codes differ: 1 for missing or too short input, -1 for enough bytes that do
  // not form a control message.
  EXPECT_EQ(ParseControlMessage(keepalive.data(), true, 8, &type, &info), -1);
  EXPECT_EQ(ParseControlMessage(keepalive.data(), false, 8, &type, &info), -1);
  EXPECT_EQ(ParseControlMessage(keepalive.data(), false, 7, &type, &info), 1);
  EXPECT_EQ(ParseControlMessage(nullptr, false, 8, &type, &info), 1);
  // The top bit of the first byte is clear, which marks a STUN-like message.
  const Bytes stun = FromHex("0001000000000001");
  EXPECT_EQ(ParseControlMessage(stun.data(), false, 8, &type, &info), -1);
  // An empty data payload, and minimum lengths counted from the TCP head (a 12-byte TCP ack
  // has no value).
  const Bytes empty = FromHex("80020008" "00010002" "00000001");
  // The length field is right, 12 - 4 = 8, and the sequence is there; the lack of payload bytes is
  // what refuses it.
  EXPECT_EQ(ParseControlMessage(empty.data(), false, empty.size(), &type, &info), -1);
  const Bytes tcp_ack = FromHex("8033" "0000" "00000004" "00030004");
  EXPECT_EQ(ParseControlMessage(tcp_ack.data(), true, tcp_ack.size(), &type, &info), -1);
  // None of the refusals above may have left a message behind.
  EXPECT_FALSE(info);
}

TEST(Control, TestFrame) {
  uint8_t b[12];
  ASSERT_EQ(BuildTestFrame(b, sizeof b, kTestStepQuestion, 0x1234), 12u);
  // The length 4 covers the step and the value, which stand where other messages carry the two
  // member ids.
  EXPECT_EQ(Hex(b, 12), "801f000000000004" "00011234");
  uint16_t step = 0, value = 0;
  EXPECT_EQ(ParseTestFrame(b, 12, &step, &value), 12u);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(value, 0x1234);
  EXPECT_EQ(ParseTestFrame(b, 11, &step, &value), 0u);
  // Turns the type into 0x8002, a data message, which the frame reader must refuse although the
  // size is right.
  b[1] = 0x02;
  EXPECT_EQ(ParseTestFrame(b, 12, &step, &value), 0u);
}

// ---- Media

TEST(Media, RtpWithContributorsAndConversionToTcpFrame) {
  uint8_t payload[4] = {9, 8, 7, 6};
  MediaRecord r{};
  r.payload_type = 0x61;
  r.sequence = 0x0102;
  r.from = 3;
  r.to = 4;
  r.payload_length = 4;
  r.payload = payload;
  r.m = 1;
  r.cc = 3;
  r.timestamp = 0xA0A1A2A3;
  r.ssrc = 0xB0B1B2B3;
  r.csrc[0] = 1;
  r.csrc[1] = 2;
  r.csrc[2] = 3;
  uint8_t rtp[64];
  ASSERT_EQ(RecordToRtp(r, rtp, sizeof rtp), 32u);  // 28 header bytes, then the payload
  // 0x83 is the top bit plus three contributors, and 0xe1 is the marker bit 0x80 plus payload type
  // 0x61. The two member ids sit between sequence and timestamp.
  EXPECT_EQ(Hex(rtp, 32), "83e1" "0102" "0003" "0004" "a0a1a2a3" "b0b1b2b3" "00000001" "00000002" "00000003"
                          "09080706");
  EXPECT_EQ(RecordToRtp(r, rtp, 31), 0u);

  uint8_t room[16];
  MediaRecord back{};
  back.payload = room;
  // The last argument is the room behind the payload pointer the caller has set; passing 0 instead
  // makes the reader allocate.
  ASSERT_EQ(RtpToRecord(&back, rtp, 32, sizeof room), 0);
  EXPECT_EQ(back.payload, room);  // copied into the caller's room
  EXPECT_EQ(back.cc, 3);
  EXPECT_EQ(back.m, 1);
  EXPECT_EQ(back.csrc[2], 3u);
  EXPECT_EQ(back.payload_length, 4);
  EXPECT_EQ(std::memcmp(room, payload, 4), 0);

  uint8_t tcp[64];
  ASSERT_EQ(RtpToTcpFrame(back, tcp, sizeof tcp), 16u);  // the contributing sources are dropped
  // The length 8 counts the two member ids and the 4 payload bytes. Marker, timestamp and source
  // are lost as well, so 0x83e1 becomes 0x8061.
  EXPECT_EQ(Hex(tcp, 16), "8061" "0102" "00000008" "0003" "0004" "09080706");

  MediaRecord fromTcp{};  // no room: a new block of length + 2
  ASSERT_EQ(TcpFrameToRecord(tcp, 16, &fromTcp, 0), 0);
  ASSERT_NE(fromTcp.payload, nullptr);
  EXPECT_EQ(fromTcp.payload_length, 4);
  EXPECT_EQ(fromTcp.payload_type, 0x61);
  // Fields the TCP frame does not carry read as zero.
  EXPECT_EQ(fromTcp.cc, 0);
  EXPECT_EQ(fromTcp.ssrc, 0u);
  EXPECT_EQ(std::memcmp(fromTcp.payload, payload, 4), 0);
  // The allocated payload belongs to the caller, who releases it with free.
  std::free(fromTcp.payload);
}

TEST(Media, ReadersRefuseShortAndInconsistentInput) {
  const Bytes rtp_cc3_short = FromHex("8361" "0001" "0000" "0000" "00000000" "00000000" "00000001" "00000002");
  MediaRecord r{};
  EXPECT_EQ(RtpToRecord(&r, rtp_cc3_short.data(), rtp_cc3_short.size(), 0), 1);  // 24 < 28
  const Bytes no_top = FromHex("0361" "0001" "0000" "0000" "00000000" "00000000");
  EXPECT_EQ(RtpToRecord(&r, no_top.data(), no_top.size(), 0), 1);
  struct Case {
    const char* name;
    std::string hex;
    int result;
  };
  // The length counts the two ids and the payload, so 4 is the smallest valid value and 6 matches
  // the two payload bytes here. A length of 7 asks for one byte more than arrived.
  const Case cases[] = {
      {"whole", "8061" "0001" "00000006" "0001" "0002" "abcd", 0},
      {"length below 4", "8061" "0001" "00000003" "0001" "0002" "abcd", 1},
      {"length past the bytes", "8061" "0001" "00000007" "0001" "0002" "abcd", 1},
      {"top bit clear", "0061" "0001" "00000006" "0001" "0002" "abcd", 1},
      {"shorter than the head", "8061" "0001" "00000004" "0001" "00", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = FromHex(c.hex);
    MediaRecord m{};
    EXPECT_EQ(TcpFrameToRecord(b.data(), b.size(), &m, 0), c.result);
    // Releases the block of the accepted case; for a payload left null, free does nothing.
    std::free(m.payload);
  }
}

// ---- Greeting

TEST(Greeting, MessagesAndVerdicts) {
  const std::string sid = "0123456789abcdef0123456789abcdef01234567";
  // The sid message is 3 head bytes, 40 characters and 2 closing bytes, 45 in all.
  uint8_t hello[3], answer[2], sidmsg[45], status[5];
  BuildGreetHello(hello);
  BuildGreetHelloAnswer(answer);
  BuildGreetSid(sid.c_str(), sidmsg);
  BuildGreetSidAnswer(kGreetUnknownSid, status);
  EXPECT_EQ(Hex(hello, 3), "050100");
  EXPECT_EQ(Hex(answer, 2), "0500");
  // The third byte is the sid's length: 0x28 = 40.
  EXPECT_EQ(Hex(sidmsg, 3), "050128");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sidmsg + 3), 40), sid);
  EXPECT_EQ(Hex(sidmsg + 43, 2), "0000");
  EXPECT_EQ(Hex(status, 5), "0502000000");
  EXPECT_TRUE(IsGreetHello(hello, 3));
  EXPECT_FALSE(IsGreetHello(hello, 2));
  EXPECT_FALSE(IsGreetHello(answer + 1, 1));
  EXPECT_EQ(CheckGreetSid(sidmsg, 45, sid.c_str()), kGreetAccepted);
  EXPECT_EQ(CheckGreetSid(sidmsg, 44, sid.c_str()), kGreetTooShort);
  // Only the first character differs, so the comparison must cover the sid from its start.
  EXPECT_EQ(CheckGreetSid(sidmsg, 45, "f123456789abcdef0123456789abcdef01234567"), kGreetUnknownSid);
  EXPECT_EQ(CheckGreetSid(sidmsg, 45, ""), kGreetUnknownSid);
}

// ---- Candidates

TEST(Candidates, EveryKindToTheSessionLibraryFormAndBack) {
  struct Case {
    int32_t kind;
    int32_t form;
    const char16_t* type;
    const char16_t* transport;
    const char16_t* priority;
  };
  // Kinds 1 and 2 leave all three texts empty and differ only in the form number. Kinds 3 to 8
  // share form 3, so the way back depends on the type and transport texts.
  const Case cases[] = {
      {1, 2, u"", u"", u""},
      {2, 1, u"", u"", u""},
      {3, 3, u"local", u"tcp", u"1.0"},
      {4, 3, u"local", u"udp", u"1.0"},
      {5, 3, u"traversal", u"udp", u"0.8"},
      {6, 3, u"relay", u"tcp", u"0.1"},
      {7, 3, u"relay", u"udp", u"0.1"},
      {8, 3, u"relay", u"http", u"0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    P2PCandidate cand{};
    std::strcpy(cand.name, "m-rtp-ice-tcp");
    std::strcpy(cand.ip, "192.168.1.20");
    cand.port = 34101;
    std::strcpy(cand.sid, "0123456789abcdef0123456789abcdef01234567");
    cand.kind = c.kind;
    TMInfo info{};
    // A start value no case expects, so a form that was not written is noticed.
    int32_t form = -1;
    ASSERT_EQ(CandidateToTMInfo(&cand, &info, &form), 0);
    EXPECT_EQ(form, c.form);
    EXPECT_EQ(std::u16string(info.type), c.type);
    EXPECT_EQ(std::u16string(info.transport), c.transport);
    EXPECT_EQ(std::u16string(info.priority), c.priority);
    EXPECT_EQ(std::u16string(info.ip), u"192.168.1.20");
    EXPECT_EQ(info.port, 34101u);
    P2PCandidate back{};
    // The form has to be handed back along with the record, since the record alone cannot tell
    // kind 1 from kind 2.
    ASSERT_EQ(TMInfoToCandidate(&info, &back, form), 0);
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_STREQ(back.name, cand.name);
    EXPECT_STREQ(back.sid, cand.sid);
    EXPECT_EQ(back.port, 34101);
  }
  P2PCandidate odd{};
  odd.kind = 9;
  TMInfo info{};
  int32_t form = -7;
  EXPECT_EQ(CandidateToTMInfo(&odd, &info, &form), 20);
  // An unknown kind returns 20 and leaves the caller's form untouched.
  EXPECT_EQ(form, -7);
  EXPECT_EQ(CandidateToTMInfo(nullptr, &info, &form), 1);
}

TEST(Candidates, TypeAndTransportComparedWithoutCase) {
  struct Case {
    const char16_t* type;
    const char16_t* transport;
    int32_t form;
    int result;
    int32_t kind;
  };
  // Traversal gives kind 5 even with "tcp", whereas local and relay need a transport they know.
  // Local with "http", relay with an empty transport and the unknown form 4 all return 20.
  const Case cases[] = {
      {u"RELAY", u"HTTP", 3, 0, 8}, {u"traversal", u"tcp", 3, 0, 5}, {u"local", u"http", 3, 20, 0},
      {u"Local", u"Udp", 3, 0, 4},  {u"relay", u"", 3, 20, 0},       {u"local", u"tcp", 4, 20, 0},
      {u"", u"", 2, 0, 1},
  };
  for (const Case& c : cases) {
    TMInfo info{};
    // copy adds no terminating zero; the zeroed record supplies it.
    std::u16string(c.type).copy(info.type, 99);
    std::u16string(c.transport).copy(info.transport, 99);
    P2PCandidate cand{};
    EXPECT_EQ(TMInfoToCandidate(&info, &cand, c.form), c.result);
    if (c.result == 0) {
      EXPECT_EQ(cand.kind, c.kind);
    }
  }
  EXPECT_EQ(TMInfoToCandidate(nullptr, nullptr, 3), 1);
}

TEST(Candidates, LongTextsAreCutToTheirFields) {
  P2PCandidate cand{};
  // Filling all but the last byte of a zeroed field leaves the longest text that is still
  // terminated.
  std::memset(cand.name, 'n', sizeof cand.name - 1);
  std::memset(cand.ip, '1', sizeof cand.ip - 1);
  cand.kind = 3;
  TMInfo info{};
  int32_t form;
  ASSERT_EQ(CandidateToTMInfo(&cand, &info, &form), 0);
  // The string is read up to its zero, so this checks the terminator along with the cut: 99 units
  // of name and 19 of address.
  EXPECT_EQ(std::u16string(info.name).size(), 99u);
  EXPECT_EQ(std::u16string(info.ip).size(), 19u);
}

// ---- Ids

TEST(Ids, SessionIdsAreFortyHexCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char sid[128];
    MakeSid(sid);
    const std::string s(sid);
    // Stops at the first id of a wrong length, before its characters are looked at.
    ASSERT_EQ(s.size(), 40u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
  std::set<uint32_t> values;
  for (int i = 0; i < 50; ++i) {
    const uint32_t v = NextSequenceValue();
    // Neither end of the 32-bit range may be handed out as a sequence value.
    EXPECT_NE(v, 0u);
    EXPECT_NE(v, 0xFFFFFFFFu);
    values.insert(v);
  }
  // Unlike the session ids, these values may repeat now and then: 46 distinct ones out of 50 are
  // enough.
  EXPECT_GT(values.size(), 45u);
}

}  // namespace
