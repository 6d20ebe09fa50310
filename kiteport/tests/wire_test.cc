// The wire protocol against independent oracles: zlib for the CRC, a Python decoder written
// from the layout tables, and the openssl tool for the cipher.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "kiteport/crc.h"
#include "kiteport/kiteport.h"
#include "kiteport/packet_accept.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/protocol.h"
#include "kiteport/tests/wire_test_util.h"
#include "tools/testsupport/log_capture.h"

using namespace kiteport;

using ktptest::Bytes;
using ktptest::MakeCodec;
using ktptest::Oracle;

namespace {

// The key material for this file's codecs: whatever is sealed with MakeCodec(kAuthor) must be
// opened with the same string, which is why the tests hand it to Oracle as well.
const std::string kAuthor = "0A1B2C3D-00004567-ST(1700000000000000)";

// zlib inverts the running value on entry and again on exit. Passing 0xFFFFFFFF therefore starts
// the register at 0, and the outer ~ undoes the closing inversion. The tests use the result as the
// expected value for the module's CRC.
uint32_t ZlibVariant(const uint8_t* p, size_t n) {
  return ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, p, static_cast<uInt>(n)));
}

TEST(KtpCrc, KnownValuesAndZlib) {
  const char* digits = "123456789";
  EXPECT_EQ(KTP_CRC32(reinterpret_cast<const uint8_t*>(digits), 9), 0x2DFD2D88u);
  // With no bytes the register stays at its start value of 0, and no final inversion turns it into
  // 0xFFFFFFFF.
  EXPECT_EQ(KTP_CRC32(nullptr, 0), 0u);
  // The fixed seed makes each run use the same buffers, so a reported length is enough to
  // reproduce a failure.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> buf(rng() % 6000);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(KTP_CRC32(buf.data(), buf.size()), ZlibVariant(buf.data(), buf.size())) << buf.size();
  }
}

// Long inputs take the carry-less multiplication path where the processor has one: around its
// length threshold, at every alignment, and with tails of every length, it agrees with zlib,
// and so does the table path.
TEST(KtpCrc, FastAndTablePathsAgreeWithZlibAtEveryAlignment) {
  std::mt19937 rng(11);
  // The 16 extra bytes leave room for the largest start offset: 15 + 131072 still ends inside the
  // buffer.
  std::vector<uint8_t> buf(131072 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // Most lengths sit on, just below or just above multiples of 16, 64 and 128, where a block-wise
  // loop hands over to its tail. 5808 is what the CRC covers of a 5824-byte packet, since the
  // first 16 bytes are left out.
  const size_t lengths[] = {0,   1,   15,  16,  17,  63,  64,  65,   79,   80,   127,  128,
                            129, 143, 144, 145, 191, 192, 193, 255,  256,  257,  1000, 5760,
                            5808, 5809, 5823, 5824, 65535, 131072};
  // Sixteen consecutive start addresses meet each remainder modulo 16 once, whatever alignment the
  // vector's own storage has.
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t n : lengths) {
      const uint8_t* p = buf.data() + offset;
      const uint32_t want = ZlibVariant(p, n);
      ASSERT_EQ(KTP_CRC32(p, n), want) << "offset " << offset << " length " << n;
      ASSERT_EQ(KTP_CRC32Tables(p, n), want) << "offset " << offset << " length " << n;
    }
  }
}

// A ping is 28 bytes long, so its CRC runs over 12 bytes: command at 16, id at 20 and value at 24.
// The crc field at 12 has to stay outside, because storing the result would otherwise change it.
TEST(KtpCrc, CoversBytes16ToLengthOnly) {
  KtpPacketPtr p(KTP_AllocHeader(KTP_C2S_PING));
  KTP_Set32(p.get(), KTP_OFF_VALUE, 123);
  const uint32_t before = KTP_CalcCRC(p.get());
  EXPECT_EQ(before, ZlibVariant(p.get() + 16, 12));
  p.get()[28] = 0xEE;  // beyond the length, in the spare bytes
  p.get()[12] = 0x55;  // the crc field itself
  EXPECT_EQ(KTP_CalcCRC(p.get()), before);
  p.get()[20] = 1;  // the id is covered
  // The inequality cannot fail by collision: a change confined to 32 neighbouring bits always
  // alters a CRC-32.
  EXPECT_NE(KTP_CalcCRC(p.get()), before);
}

// Packet lengths and their datagram sizes, from the edge-case list.
TEST(KtpFraming, DatagramSizes) {
  // The first 8 bytes stay clear and the rest is padded to 16-byte blocks, with a full extra block
  // when it already fits. Length 24 leaves 16 bytes, padded to 32, so 40; length 28 leaves 20,
  // also padded to 32, so 40 again; length 834 leaves 826, padded to 832, so 840.
  const struct {
    uint32_t length, datagram;
  } rows[] = {{24, 40},    {28, 40},     {32, 40},     {68, 72},     {834, 840},  {389, 392},
              {1111, 1112}, {5824, 5832}, {2880, 2888}, {1408, 1416}, {448, 456}};
  for (const auto& r : rows) EXPECT_EQ(KTP_DatagramSize(r.length), r.datagram) << r.length;

  auto codec = MakeCodec(kAuthor);
  // The table holds raw packets that the loop below frees one by one. A redirect is 28 bytes plus
  // 361 per entry: one entry makes 389 and a datagram of 392, three make 1111 and 1112.
  const struct {
    uint8_t* pkt;
    uint32_t datagram;
  } built[] = {{KTP_AllocHeader(KTP_C2S_FILE_FINISHED), 40}, {KTP_AllocHeader(KTP_C2S_PING), 40},
               {KTP_AllocHeader(KTP_C2S_BUFFER_RECV), 40},   {KTP_AllocHeader(KTP_C2S_FILE_SESSION_OK), 72},
               {KTP_AllocHeader(KTP_C2S_FILE_REQUEST), 840}, {KTP_MakeFilesRedirect(1), 392},
               {KTP_MakeFilesRedirect(3), 1112},             {KTP_AllocBufferPacket(5824), 5832},
               {KTP_AllocBufferPacket(2880), 2888},          {KTP_AllocBufferPacket(1408), 1416},
               {KTP_AllocBufferPacket(448), 456}};
  for (const auto& b : built) {
    ASSERT_NE(b.pkt, nullptr);
    // The size is checked twice, once as computed from the packet's header and once as the number
    // of bytes sealing really produces.
    EXPECT_EQ(KTP_Calculate_DataSize(b.pkt), static_cast<int32_t>(b.datagram));
    EXPECT_EQ(ktptest::Seal(b.pkt, codec.get()).size(), b.datagram);
    KTP_FreePacket(b.pkt);
  }
}

TEST(KtpFraming, CalculateDataSizeOfNothing) {
  // The capture has to exist before the call whose messages are to be examined; the tests in this
  // file that read the log follow the same order.
  zvtest::LogCapture log;
  EXPECT_EQ(KTP_Calculate_DataSize(nullptr), 0);
  auto r = log.Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "header is null");
  EXPECT_EQ(r[0].category, "client_debug");
  EXPECT_EQ(r[0].source, "UDPClient");
}

// The name table is state of the whole process, filled by tkp_initialize. The first expectation
// holds only while nothing in this process has filled it yet, so an earlier test that initializes
// the module would break this one.
TEST(KtpTables, NamesBeforeAndAfterInitialize) {
  zvtest::LogCapture log;
  EXPECT_STREQ(KTP_CMD_Name(1), "");
  EXPECT_TRUE(log.Has("The cmd for 1 is not name"));
  EXPECT_EQ(tkp_initialize(), 4);
  const char* names[] = {"KTP_CMD_INVALID_MIN",     "KTP_C2S_FILE_REQUEST",  "KTP_S2C_FILE_SESSION_START",
                         "KTP_C2S_FILE_SESSION_OK", "KTP_S2C_BUFFER",        "KTP_C2S_BUFFER_RECV",
                         "KTP_C2S_FILE_FINISHED",   "KTP_S2C_FILE_OK",       "KTP_C2S_PING",
                         "KTP_S2C_PONG",            "KTP_S2C_REDIRECT",      "KTP_C2S_REDIRECT_RESPONSE",
                         "KTP_CMD_INVALID_MAX"};
  // The two end markers, 0 and 12, have names although KTP_AllocHeader refuses both as commands.
  for (int i = 0; i <= 12; ++i) EXPECT_STREQ(KTP_CMD_Name(i), names[i]);
  // Clearing here keeps the "is not name" message from before initialization out of the counts
  // below. Numbers outside 0 to 12 get a different text, "is out of range".
  log.Clear();
  EXPECT_STREQ(KTP_CMD_Name(13), "");
  EXPECT_STREQ(KTP_CMD_Name(-1), "");
  EXPECT_EQ(log.Count("The cmd for 13 is out of range"), 1);
  EXPECT_EQ(log.Count("The cmd for -1 is out of range"), 1);
}

TEST(KtpAlloc, HeadersAndRefusals) {
  zvtest::LogCapture log;
  EXPECT_EQ(KTP_AllocHeader(0), nullptr);
  EXPECT_EQ(KTP_AllocHeader(12), nullptr);
  EXPECT_EQ(log.Count("Invalid cmd 0"), 1);
  EXPECT_EQ(log.Count("Invalid cmd 12"), 1);
  // A redirect carries one to five entries, so 0 and 6 are the nearest counts on either side that
  // must be refused.
  EXPECT_EQ(KTP_MakeFilesRedirect(0), nullptr);
  EXPECT_EQ(KTP_MakeFilesRedirect(6), nullptr);
  EXPECT_EQ(log.Count("FAILED: Rediect count is 0"), 1);
  EXPECT_EQ(log.Count("FAILED: Rediect count is 6"), 1);
  // The loop covers the four refusals above and must run before the allocations below, so that it
  // looks at nothing but their records.
  for (const auto& r : log.Records()) {
    EXPECT_EQ(r.source, "KTP_DataStructs");
    EXPECT_EQ(r.category, "KTP_MODULE");
    EXPECT_EQ(r.module, "Kiteport");
  }
  // Indexed by command, with a filler at 0 because the loop starts at 1. These are the lengths of
  // freshly allocated headers: a request is 24 + 810 = 834, a buffer packet has only its 20 bytes
  // of block fields (44), and a redirect only its count (28).
  const uint32_t lengths[] = {0, 834, 28, 68, 44, 32, 24, 24, 28, 28, 24, 24};
  for (uint32_t cmd = 1; cmd <= 11; ++cmd) {
    KtpPacketPtr p(KTP_AllocHeader(cmd));
    ASSERT_TRUE(p);
    EXPECT_EQ(KTP_PacketLength(p.get()), lengths[cmd]) << cmd;
    EXPECT_EQ(KTP_GetCommand(p.get()), cmd);
    // Zero-filled, including the spare bytes the cipher may read.
    for (uint32_t i = 24; i < lengths[cmd] + KTP_PACKET_SPARE; ++i) ASSERT_EQ(p.get()[i], 0) << cmd << " " << i;
  }
}

// The capacity is the room behind the 44 bytes of header and block fields, rounded down to a
// multiple of 32. For 5824 that is 5780, rounded to 5760; for 448 it is 404, rounded to 384.
TEST(KtpAlloc, BufferPacketSizes) {
  const struct {
    int32_t s, capacity;
  } rows[] = {{5824, 5760}, {2880, 2816}, {1408, 1344}, {448, 384}};
  for (const auto& r : rows) {
    KtpPacketPtr p(KTP_AllocBufferPacket(r.s));
    ASSERT_TRUE(p);
    KTP_BufferBody b;
    ASSERT_TRUE(KTP_ReadBufferBody(p.get(), &b));
    EXPECT_EQ(KTP_PacketLength(p.get()), static_cast<uint32_t>(r.s));
    EXPECT_EQ(b.capacity, r.capacity);
    // A new block packet starts with a count of 30 whatever its size; a sender has to overwrite it
    // with the real number of blocks, as the layout test does.
    EXPECT_EQ(b.block_count, 30);
    EXPECT_EQ(KTP_GetCommand(p.get()), KTP_S2C_BUFFER);
  }
  // One byte less than the header and block fields need.
  EXPECT_EQ(KTP_AllocBufferPacket(43), nullptr);
}

TEST(KtpFields, TextsAreBoundedAndTerminated) {
  KtpPacketPtr p(KTP_AllocHeader(KTP_C2S_FILE_REQUEST));
  KTP_FileRequestBody b;
  b.versions = KTP_SUPPORT_VERSIONS;
  // The sid field is 255 bytes wide and starts at 47. Of 300 characters 254 are kept, and the
  // terminator lands at 301, directly before the jid field at 302. The 20-byte address field
  // likewise keeps 19 of 25.
  b.sid = std::string(300, 's');
  b.local_ip = std::string(25, '1');
  ASSERT_TRUE(KTP_WriteFileRequest(p.get(), b));
  KTP_FileRequestBody r;
  ASSERT_TRUE(KTP_ReadFileRequest(p.get(), &r));
  EXPECT_EQ(r.sid, std::string(254, 's'));
  EXPECT_EQ(r.local_ip, std::string(19, '1'));
  EXPECT_EQ(p.get()[47 + 254], 0);
  // A write past the packet's length is refused.
  KtpPacketPtr small(KTP_AllocHeader(KTP_C2S_FILE_FINISHED));
  // This packet ends at 24, so a 32-bit write at 24 would need a length of 28. The refusal goes by
  // the packet's length, even though spare bytes are allocated behind it.
  EXPECT_FALSE(KTP_Set32(small.get(), 24, 1));
  EXPECT_FALSE(KTP_WriteFileRequest(small.get(), b));
  EXPECT_EQ(KTP_Get32(small.get(), 24), 0u);
}

// Every body through the Python decoder; the module encrypts, openssl decrypts.
TEST(KtpLayout, EveryCommandThroughTheIndependentDecoder) {
  auto codec = MakeCodec(kAuthor);

  KtpPacketPtr req(KTP_AllocHeader(KTP_C2S_FILE_REQUEST));
  KTP_FileRequestBody b;
  b.versions = KTP_SUPPORT_VERSIONS;
  b.port = 1742;
  b.file_type = KTP_FILE_TYPE_IMAGE;
  b.sid = "sid-0123";
  b.jid = "u1@d1/r1";
  b.author = "requester-author";
  b.local_ip = "192.168.7.9";
  b.server_port = 2702;
  KTP_WriteFileRequest(req.get(), b);
  // The id has its top bit set, so a decoder or writer treating it as signed would show a negative
  // number. It must be set before sealing, because the CRC covers it.
  KTP_SetId(req.get(), 0xA1B2C3D4);
  auto d = ktptest::Seal(req.get(), codec.get());
  ASSERT_EQ(d.size(), 840u);
  // The magic 0x544B5450 goes out little-endian, lowest byte first. It can be read straight from
  // the datagram because the first 8 bytes, magic and length, are not encrypted.
  EXPECT_EQ(d[0], 0x50);
  EXPECT_EQ(d[1], 0x54);
  EXPECT_EQ(d[2], 0x4B);
  EXPECT_EQ(d[3], 0x54);
  auto o = Oracle(d, kAuthor);
  EXPECT_EQ(o["expected_size"], "840");
  EXPECT_EQ(o["padding_zero"], "1");
  EXPECT_EQ(o["magic_bytes"], "50544b54");
  EXPECT_EQ(o["length"], "834");
  // The decoder prints the version in hexadecimal, so this is 0x105, while the lengths, ids and
  // ports around it are decimal.
  EXPECT_EQ(o["version"], "105");
  EXPECT_EQ(o["crc_ok"], "1");
  EXPECT_EQ(o["command"], "1");
  EXPECT_EQ(o["id"], std::to_string(0xA1B2C3D4u));
  EXPECT_EQ(o["versions"], "0X0105:0X0105");
  EXPECT_EQ(o["port_field"], "1742");
  EXPECT_EQ(o["file_type"], "33");
  EXPECT_EQ(o["sid"], "sid-0123");
  EXPECT_EQ(o["jid"], "u1@d1/r1");
  EXPECT_EQ(o["author"], "requester-author");
  EXPECT_EQ(o["local_ip"], "192.168.7.9");
  EXPECT_EQ(o["server_port"], "2702");

  // These three commands keep one 32-bit value at the same offset, so a single loop can serve
  // them.
  const struct {
    uint32_t cmd, value;
  } valued[] = {{KTP_S2C_FILE_SESSION_START, 128129}, {KTP_C2S_FILE_SESSION_OK, 77}, {KTP_C2S_PING, 123}};
  for (const auto& v : valued) {
    KtpPacketPtr p(KTP_AllocHeader(v.cmd));
    KTP_Set32(p.get(), KTP_OFF_VALUE, v.value);
    KTP_SetId(p.get(), 1001);
    auto od = Oracle(ktptest::Seal(p.get(), codec.get()), kAuthor);
    EXPECT_EQ(od["command"], std::to_string(v.cmd));
    EXPECT_EQ(od["id"], "1001");
    EXPECT_EQ(od["value"], std::to_string(v.value));
    EXPECT_EQ(od["crc_ok"], "1");
    // Only the session-ok packet goes on after its value: 68 - 28 leaves 40 bytes, which must go
    // out as zeros.
    if (v.cmd == KTP_C2S_FILE_SESSION_OK) {
      EXPECT_EQ(od["tail_zero"], "1");
    }
  }

  KtpPacketPtr ack(KTP_AllocHeader(KTP_C2S_BUFFER_RECV));
  KTP_Set32(ack.get(), KTP_ACK_SEGMENT_INDEX, 3);
  // The block index is signed on the wire: -2 is stored as 0xFFFFFFFE and must be read back as -2.
  KTP_Set32(ack.get(), KTP_ACK_BLOCK_INDEX, static_cast<uint32_t>(-2));
  // Called without an author string, the decoder gets the plain 32-byte packet, so this checks the
  // layout alone, with no cipher involved.
  auto oa = Oracle(Bytes(ack.get(), 32));
  EXPECT_EQ(oa["segment_index"], "3");
  EXPECT_EQ(oa["block_index"], "-2");

  // The second and last block of a 2000-byte segment. A 1408-byte packet has a capacity of 1344,
  // so block 0 takes 1344 bytes and block 1 the remaining 656.
  KtpPacketPtr blk(KTP_AllocBufferPacket(1408));
  KTP_Set32(blk.get(), KTP_BUF_SEGMENT_INDEX, 2);
  KTP_Set32(blk.get(), KTP_BUF_SEGMENT_LENGTH, 2000);
  KTP_Set16(blk.get(), KTP_BUF_BLOCK_COUNT, 2);
  KTP_Set16(blk.get(), KTP_BUF_BLOCK_INDEX, 1);
  KTP_Set32(blk.get(), KTP_BUF_DATA_LENGTH, 656);
  // Multiplying by 7 steps through all 256 byte values before repeating, so data shifted by a few
  // bytes gives a different CRC below.
  for (int i = 0; i < 656; ++i) blk.get()[44 + i] = static_cast<uint8_t>(i * 7);
  auto ob = Oracle(ktptest::Seal(blk.get(), codec.get()), kAuthor);
  EXPECT_EQ(ob["datagram_size"], "1416");
  EXPECT_EQ(ob["segment_index"], "2");
  EXPECT_EQ(ob["segment_length"], "2000");
  EXPECT_EQ(ob["block_count"], "2");
  EXPECT_EQ(ob["block_index"], "1");
  EXPECT_EQ(ob["capacity"], "1344");
  EXPECT_EQ(ob["data_length"], "656");
  char want[16];
  std::snprintf(want, sizeof want, "%08X", ZlibVariant(blk.get() + 44, 656));
  EXPECT_EQ(ob["data_crc"], want);

  KtpPacketPtr red(KTP_MakeFilesRedirect(3));
  for (uint32_t i = 0; i < 3; ++i) {
    KTP_RedirectEntry e;
    e.jid = "holder" + std::to_string(i) + "@d";
    e.ip = "10.0.0." + std::to_string(i + 1);
    e.author = "author-" + std::to_string(i);
    e.port = static_cast<uint16_t>(2701 + i);
    ASSERT_TRUE(KTP_WriteRedirectEntry(red.get(), i, e));
  }
  // Entry indexes run from 0 to count - 1, so index 3 of a three-entry redirect has to be refused,
  // not written behind the last entry.
  EXPECT_FALSE(KTP_WriteRedirectEntry(red.get(), 3, KTP_RedirectEntry{}));
  KTP_SetId(red.get(), 99);
  // Unaligned, byte-packed: the port of entry 1 at 28 + 361 + 355, its version at + 357.
  const uint8_t* e1 = red.get() + 28 + 361;
  EXPECT_EQ(e1[355] | e1[356] << 8, 2702);
  // The loop above sets no version, yet each entry must carry 0x0105, stored low byte first.
  EXPECT_EQ(e1[357], 0x05);
  EXPECT_EQ(e1[358], 0x01);
  auto orr = Oracle(ktptest::Seal(red.get(), codec.get()), kAuthor);
  EXPECT_EQ(orr["length"], "1111");
  EXPECT_EQ(orr["datagram_size"], "1112");
  EXPECT_EQ(orr["count"], "3");
  EXPECT_EQ(orr["id"], "99");
  for (int i = 0; i < 3; ++i) {
    const std::string k = "entry" + std::to_string(i) + "_";
    EXPECT_EQ(orr[k + "jid"], "holder" + std::to_string(i) + "@d");
    EXPECT_EQ(orr[k + "ip"], "10.0.0." + std::to_string(i + 1));
    EXPECT_EQ(orr[k + "author"], "author-" + std::to_string(i));
    EXPECT_EQ(orr[k + "port"], std::to_string(2701 + i));
    EXPECT_EQ(orr[k + "version"], "105");
  }
}

TEST(KtpCipher, RoundTripAndRefusals) {
  auto codec = MakeCodec(kAuthor);
  auto other = MakeCodec("somebody-else");
  zvtest::LogCapture log;

  KtpPacketPtr p(KTP_AllocHeader(KTP_S2C_FILE_SESSION_START));
  KTP_Set32(p.get(), KTP_OFF_VALUE, 4096);
  KTP_SetId(p.get(), 1234);
  // KTP_Encrypt compares the stored CRC with a fresh one before it encrypts, so this call has to
  // come after the last field is written.
  KTP_SetCRC(p.get());
  KtpPacketPtr d(KTP_Encrypt(p.get(), codec.get()));
  ASSERT_TRUE(d);
  // 40 is the datagram size of a 28-byte packet. The comparison below covers all 28 bytes, the
  // stored CRC included.
  KtpPacketPtr back(KTP_Decrypt(d.get(), 40, codec.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(0, std::memcmp(back.get(), p.get(), 28));

  // The wrong key decrypts to noise whose CRC does not hold.
  EXPECT_EQ(KTP_Decrypt(d.get(), 40, other.get()), nullptr);
  EXPECT_TRUE(log.Has("CRC is not valid"));
  // Fewer bytes than 8 + P are never read.
  EXPECT_EQ(KTP_Decrypt(d.get(), 39, codec.get()), nullptr);
  EXPECT_TRUE(log.Has("Decrypt failed"));

  // A change after the CRC was stored: refused, never sent.
  KTP_Set32(p.get(), KTP_OFF_VALUE, 4097);
  EXPECT_EQ(KTP_Encrypt(p.get(), codec.get()), nullptr);
  EXPECT_TRUE(log.Has("Encrypt CRC is not match"));

  log.Clear();
  EXPECT_EQ(KTP_Encrypt(nullptr, codec.get()), nullptr);
  // The packet still holds the stale CRC from the step above, yet the log reports only the missing
  // cipher: the null checks come before the CRC check.
  EXPECT_EQ(KTP_Encrypt(p.get(), nullptr), nullptr);
  EXPECT_EQ(KTP_Decrypt(nullptr, 40, codec.get()), nullptr);
  EXPECT_EQ(KTP_Decrypt(d.get(), 40, nullptr), nullptr);
  // Each refused call logs exactly one line, and KTP_Decrypt uses the same "to encrypt" wording
  // for a null buffer as KTP_Encrypt does.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"The header to encrypt is null", "The aes is null",
                                                   "The header to encrypt is null", "The aes is null"}));
}

// A block whose crc was just set: the sealed path gives the very datagram the checked one
// gives, for every padding case.
TEST(KtpCipher, SealedEncryptEqualsCheckedEncrypt) {
  auto codec = MakeCodec(kAuthor);
  // The padding added is 7, 16, 4, 8 and 8 bytes. Length 72 is the case with a whole extra block:
  // 64 bytes behind the clear part grow to 80, for a datagram of 88.
  for (int32_t length : {65, 72, 100, 448, 5824}) {  // packet lengths: every padding case
    KtpPacketPtr p(KTP_AllocBufferPacket(length));
    ASSERT_TRUE(p) << length;
    for (uint32_t i = KTP_BUF_DATA; i < KTP_PacketLength(p.get()); ++i) p.get()[i] = static_cast<uint8_t>(i * 7);
    KTP_SetCRC(p.get());
    // Both calls must leave the packet itself unchanged, since the second one reads it again and
    // the decrypted copy is compared with it at the end.
    KtpPacketPtr checked(KTP_Encrypt(p.get(), codec.get()));
    KtpPacketPtr sealed(KTP_EncryptSealed(p.get(), codec.get()));
    ASSERT_TRUE(checked && sealed) << length;
    const uint32_t size = KTP_DatagramSize(KTP_PacketLength(p.get()));
    EXPECT_EQ(0, std::memcmp(checked.get(), sealed.get(), size)) << length;
    KtpPacketPtr back(KTP_Decrypt(sealed.get(), size, codec.get()));
    ASSERT_TRUE(back) << length;
    EXPECT_EQ(0, std::memcmp(back.get(), p.get(), KTP_PacketLength(p.get()))) << length;
  }
}

// ---- Acceptance ---------------------------------------------------------------------------

struct Outcome {
  // Whether both stages let the datagram through, with the log texts in order, so a test can tell
  // a silent drop from a reported one.
  bool accepted;
  std::vector<std::string> texts;
};

// Runs a datagram through acceptance in two stages: KTP_CheckDatagram judges the buffer and the
// received size, then KTP_AcceptPacket decrypts and yields a packet or null. INT64_MIN stands for
// "use the datagram's own size", because 0 and negative sizes are themselves cases to test.
Outcome Receive(const std::vector<uint8_t>& dgram, IAES* codec, int64_t nread_override = INT64_MIN,
                bool null_buffer = false) {
  zvtest::LogCapture log;
  const int64_t nread = nread_override != INT64_MIN ? nread_override : static_cast<int64_t>(dgram.size());
  const uint8_t* buf = null_buffer ? nullptr : dgram.data();
  bool ok = KTP_CheckDatagram(buf, nread, "CUVUDP<class CUDPSrv>::sv_recv_cb");
  if (ok) {
    // The size is cast to unsigned only here, after the first stage has turned away negative
    // values. The last argument is the text logged when decryption fails.
    uint8_t* pkt = KTP_AcceptPacket(buf, static_cast<size_t>(nread), codec, "UDPSrv", "CUDPSrv::udp_receive",
                                    "Decrypt header failed");
    ok = pkt != nullptr;
    KTP_FreePacket(pkt);
  }
  return Outcome{ok, log.Texts()};
}

// Builds a datagram of any packet length for any command, with a zero body and a CRC that holds,
// so a refusal comes from the length or command and not from damage. The length must be at least
// 24, or the subtraction wraps around.
std::vector<uint8_t> Sized(uint32_t cmd, uint32_t length, IAES* codec) {
  uint8_t* p = KTP_AllocPacket(length - 24);
  KTP_Set32(p, KTP_OFF_COMMAND, cmd);
  KTP_SetId(p, 1001);
  auto d = ktptest::Seal(p, codec);
  KTP_FreePacket(p);
  return d;
}

// The defaults describe the first block of a 128128-byte segment. Blocks of 5760 bytes need 23 of
// them: 22 x 5760 = 126720, which leaves 1408 for the last.
struct BlockFields {
  int32_t s = 5824;
  uint32_t seg_len = 128128, capacity = 5760, data_len = 5760;
  uint16_t count = 23, index = 0;
};
// Writes the fields unchecked over those set by the allocation, then seals, so contradictory
// values arrive under a CRC that holds.
std::vector<uint8_t> Block(const BlockFields& f, IAES* codec) {
  KtpPacketPtr p(KTP_AllocBufferPacket(f.s));
  KTP_Set32(p.get(), KTP_BUF_SEGMENT_LENGTH, f.seg_len);
  KTP_Set32(p.get(), KTP_BUF_CAPACITY, f.capacity);
  KTP_Set32(p.get(), KTP_BUF_DATA_LENGTH, f.data_len);
  KTP_Set16(p.get(), KTP_BUF_BLOCK_COUNT, f.count);
  KTP_Set16(p.get(), KTP_BUF_BLOCK_INDEX, f.index);
  return ktptest::Seal(p.get(), codec);
}

TEST(KtpAccept, MalformedDatagramsTable) {
  auto codec = MakeCodec(kAuthor);
  auto good = Sized(KTP_C2S_PING, 28, codec.get());
  ASSERT_EQ(good.size(), 40u);

  auto bad_magic = good;
  // Magic and length lie in the clear part, so the edits to bytes 0 and 4 take effect directly,
  // without decrypting and sealing again.
  bad_magic[0] ^= 1;
  auto short_len = good;
  short_len[4] = 20;  // length below 24
  auto long_len = good;
  long_len[4] = 40;  // not below the bytes received
  auto plus_one = good;
  plus_one.push_back(0);
  auto minus_one = good;
  minus_one.pop_back();
  auto bad_crc = good;
  // Byte 20 is in the first cipher block, so decryption garbles packet bytes 8 to 23, the version
  // among them. The expected log names the CRC and not the version, which fixes the order of those
  // two checks.
  bad_crc[20] ^= 0x80;  // ciphertext damage: the plain CRC no longer holds

  KtpPacketPtr v104(KTP_AllocHeader(KTP_C2S_PING));
  // The version at offset 8 is outside the CRC's range, so this packet decrypts properly and fails
  // on its version alone.
  KTP_Set32(v104.get(), KTP_OFF_VERSION, 0x104);
  auto old_version = ktptest::Seal(v104.get(), codec.get());

  const std::string sz = "Receive buffer size is ";
  // Each row gives the exact log of one refusal; a wrong magic and a length below 24 leave no
  // message. The number after pkg_size differs by check: in "need over" it is the length field,
  // here 40, and in "not equal over" it is the datagram size worked out from length 28.
  const struct Row {
    const char* name;
    std::vector<uint8_t> dgram;
    int64_t nread;
    bool null_buffer;
    std::vector<std::string> texts;
  } rows[] = {
      {"accepted", good, INT64_MIN, false, {}},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 10), INT64_MIN, false,
       {sz + "10 but the min size is 24"}},
      {"empty", {}, 0, false, {sz + "0 but the min size is 24"}},
      {"receive error", good, -104, false, {sz + "-104 but the min size is 24"}},
      {"no buffer", good, 40, true, {"Recv buffer is null"}},
      {"bad magic", bad_magic, INT64_MIN, false, {}},
      {"length below 24", short_len, INT64_MIN, false, {}},
      {"length not below received", long_len, INT64_MIN, false, {"Receive size 40 need over pkg_size 40"}},
      {"8+P plus one", plus_one, INT64_MIN, false, {"Receive size 41 not equal over pkg_size 40"}},
      {"8+P minus one", minus_one, INT64_MIN, false, {"Receive size 39 not equal over pkg_size 40"}},
      {"bad crc", bad_crc, INT64_MIN, false, {"CRC is not valid", "Decrypt header failed"}},
      {"version 0x104", old_version, INT64_MIN, false, {"Not support version (0X00000105): 0X00000104"}},
  };
  for (const auto& r : rows) {
    const Outcome o = Receive(r.dgram, codec.get(), r.nread, r.null_buffer);
    // The row's name decides the expectation: only the one called "accepted" may pass.
    EXPECT_EQ(o.accepted, std::string(r.name) == "accepted") << r.name;
    EXPECT_EQ(o.texts, r.texts) << r.name;
  }
}

TEST(KtpAccept, EveryCommandOneByteShortIsDroppedSilently) {
  auto codec = MakeCodec(kAuthor);
  // The smallest accepted length for each command. A zero marks a command to skip: blocks and
  // redirects depend on their contents and are tested separately.
  const uint32_t full[] = {0, 834, 28, 68, 0, 32, 24, 24, 28, 28, 0, 24};
  for (uint32_t cmd = 1; cmd <= 11; ++cmd) {
    if (full[cmd] == 0) continue;
    EXPECT_TRUE(Receive(Sized(cmd, full[cmd], codec.get()), codec.get()).accepted) << cmd;
    // A 24-byte packet has no body to shorten; one byte less would fall under the header itself
    // and make Sized wrap around.
    if (full[cmd] > 24) {
      const Outcome o = Receive(Sized(cmd, full[cmd] - 1, codec.get()), codec.get());
      EXPECT_FALSE(o.accepted) << cmd;
      EXPECT_TRUE(o.texts.empty()) << cmd;
    }
  }
  // Commands the dispatch refuses get through acceptance.
  EXPECT_TRUE(Receive(Sized(12, 24, codec.get()), codec.get()).accepted);
  // A block packet one byte short of its header, and of its data.
  EXPECT_FALSE(Receive(Sized(KTP_S2C_BUFFER, 43, codec.get()), codec.get()).accepted);
  BlockFields f;
  f.s = 448;
  f.capacity = 384;
  f.seg_len = 384;
  f.count = 1;
  f.data_len = 384;
  EXPECT_TRUE(Receive(Block(f, codec.get()), codec.get()).accepted);
  // 385 is over both the capacity and the segment length of 384, although 44 + 385 = 429 still
  // lies within the 448-byte packet.
  f.data_len = 385;
  EXPECT_FALSE(Receive(Block(f, codec.get()), codec.get()).accepted);
}

TEST(KtpAccept, RedirectCounts) {
  auto codec = MakeCodec(kAuthor);
  for (uint32_t n : {0u, 1u, 3u, 5u, 6u}) {
    // A count of 0 still gets room for one entry, so only the count is wrong there. A count of 6
    // gets room for five, the largest redirect allowed.
    const uint32_t entries = n == 0 ? 1 : std::min(n, 5u);
    KtpPacketPtr p(KTP_AllocPacket(4 + 361 * entries));
    KTP_Set32(p.get(), KTP_OFF_COMMAND, KTP_S2C_REDIRECT);
    KTP_Set32(p.get(), KTP_REDIRECT_COUNT, n);
    const Outcome o = Receive(ktptest::Seal(p.get(), codec.get()), codec.get());
    EXPECT_EQ(o.accepted, n >= 1 && n <= 5) << n;
    EXPECT_TRUE(o.texts.empty());
  }
  // Three entries announced, room for two.
  KtpPacketPtr p(KTP_AllocPacket(4 + 361 * 2));
  KTP_Set32(p.get(), KTP_OFF_COMMAND, KTP_S2C_REDIRECT);
  // Three entries need a body of 4 + 3 x 361 = 1087 bytes, but this one has 726. The count is
  // within 1 to 5, so the packet's length has to be checked against it too.
  KTP_Set32(p.get(), KTP_REDIRECT_COUNT, 3);
  EXPECT_FALSE(Receive(ktptest::Seal(p.get(), codec.get()), codec.get()).accepted);
}

TEST(KtpAccept, BlockFieldsOutOfBounds) {
  auto codec = MakeCodec(kAuthor);
  // The initializers follow the order of BlockFields: packet length, segment length, capacity,
  // data length, count, index. A block must end within its segment: index 22 starts at 126720, so
  // 1408 bytes reach exactly 128128 and are accepted, while 1409 are not. With a 5760-byte
  // segment, index 1 would start at its very end.
  const struct Row {
    const char* name;
    BlockFields f;
    bool accepted;
  } rows[] = {
      {"full first block", {}, true},
      {"last block of a full segment", {5824, 128128, 5760, 1408, 23, 22}, true},
      {"one-byte file", {5824, 1, 5760, 1, 1, 0}, true},
      {"segment length 131073", {5824, 131073, 5760, 5760, 23, 0}, false},
      {"segment length 0", {5824, 0, 5760, 0, 1, 0}, false},
      {"capacity 0", {5824, 100, 0, 0, 1, 0}, false},
      {"capacity 5761", {5824, 128128, 5761, 5760, 23, 0}, false},
      {"capacity above the packet's", {1408, 2816, 2816, 1344, 2, 0}, false},
      {"data longer than capacity", {1408, 2688, 1344, 1345, 2, 0}, false},
      {"index at the count", {5824, 128128, 5760, 5760, 23, 23}, false},
      {"negative index", {5824, 128128, 5760, 5760, 23, 0xFFFF}, false},
      {"negative count", {5824, 128128, 5760, 5760, 0x8000, 0}, false},
      {"data beyond the segment", {5824, 128128, 5760, 1409, 23, 22}, false},
      {"index beyond the segment", {5824, 5760, 5760, 1, 30, 1}, false},
  };
  for (const auto& r : rows) {
    const Outcome o = Receive(Block(r.f, codec.get()), codec.get());
    EXPECT_EQ(o.accepted, r.accepted) << r.name;
    // Refusals over block fields are silent, unlike those over size, CRC or version.
    EXPECT_TRUE(o.texts.empty()) << r.name;
  }
}

}  // namespace
