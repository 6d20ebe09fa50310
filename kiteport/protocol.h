// The LAN wire protocol: the 24-byte header, the commands and their body layouts, the packet
// allocators and the command-name table. A packet is one heap block of its length plus
// KTP_PACKET_SPARE zero bytes (so the cipher may read the padded length without leaving the
// block), released with KTP_FreePacket. Every field is read and written at its byte offset,
// little-endian; nothing here copies a struct onto the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace kiteport {

inline constexpr uint32_t KTP_MAGIC = 0x544B5450;  // "TKTP", bytes 50 54 4B 54 on the wire
inline constexpr uint32_t KTP_VERSION = 0x105;
inline constexpr uint32_t KTP_HEADER_SIZE = 24;
inline constexpr uint32_t KTP_PACKET_SPARE = 128;
inline constexpr char KTP_SUPPORT_VERSIONS[] = "0X0105:0X0105";

enum KTP_CMD : uint32_t {
  KTP_CMD_INVALID_MIN = 0,
  KTP_C2S_FILE_REQUEST = 1,
  KTP_S2C_FILE_SESSION_START = 2,
  KTP_C2S_FILE_SESSION_OK = 3,
  KTP_S2C_BUFFER = 4,
  KTP_C2S_BUFFER_RECV = 5,
  KTP_C2S_FILE_FINISHED = 6,
  KTP_S2C_FILE_OK = 7,
  KTP_C2S_PING = 8,
  KTP_S2C_PONG = 9,
  KTP_S2C_REDIRECT = 10,
  KTP_C2S_REDIRECT_RESPONSE = 11,
  KTP_CMD_INVALID_MAX = 12,
};

// Header offsets.
enum : uint32_t {
  KTP_OFF_MAGIC = 0,
  KTP_OFF_LENGTH = 4,
  KTP_OFF_VERSION = 8,
  KTP_OFF_CRC = 12,
  KTP_OFF_COMMAND = 16,
  KTP_OFF_ID = 20,
  // The one 32-bit body value of KTP_S2C_FILE_SESSION_START (file size),
  // KTP_C2S_FILE_SESSION_OK (file size echoed) and KTP_C2S_PING (123).
  KTP_OFF_VALUE = 24,
};

// KTP_FileRequestBody (command 1, length 834).
enum : uint32_t {
  KTP_REQ_VERSIONS = 24,
  KTP_REQ_VERSIONS_WIDTH = 20,
  KTP_REQ_PORT = 44,  // 16-bit, always 1742; receivers ignore it
  KTP_REQ_FILE_TYPE = 46,
  KTP_REQ_SID = 47,
  KTP_REQ_SID_WIDTH = 255,
  KTP_REQ_JID = 302,
  KTP_REQ_JID_WIDTH = 255,
  KTP_REQ_AUTHOR = 557,
  KTP_REQ_AUTHOR_WIDTH = 255,
  KTP_REQ_LOCAL_IP = 812,
  KTP_REQ_LOCAL_IP_WIDTH = 20,
  KTP_REQ_SERVER_PORT = 832,
};
inline constexpr uint8_t KTP_FILE_TYPE_IMAGE = 33;  // '!'
inline constexpr uint32_t KTP_PING_VALUE = 123;

// KTP_BufferBody (command 4).
enum : uint32_t {
  KTP_BUF_SEGMENT_INDEX = 24,
  KTP_BUF_SEGMENT_LENGTH = 28,
  KTP_BUF_BLOCK_COUNT = 32,  // 16-bit
  KTP_BUF_BLOCK_INDEX = 34,  // 16-bit
  KTP_BUF_CAPACITY = 36,
  KTP_BUF_DATA_LENGTH = 40,
  KTP_BUF_DATA = 44,
};
inline constexpr uint16_t KTP_BUFFER_BLOCKS = 30;         // block count of a fresh block packet
inline constexpr int32_t KTP_MAX_SEGMENT_LENGTH = 131072;  // no sender makes a longer segment
inline constexpr int32_t KTP_MAX_BLOCK_CAPACITY = 5760;    // capacity at the largest MTU value

// KTP_C2S_BUFFER_RECV (command 5, length 32).
enum : uint32_t { KTP_ACK_SEGMENT_INDEX = 24, KTP_ACK_BLOCK_INDEX = 28 };

// KTP_S2C_REDIRECT (command 10, length 28 + 361 n) and its KTP_RedirectEntry.
enum : uint32_t {
  KTP_REDIRECT_COUNT = 24,
  KTP_REDIRECT_ENTRIES = 28,
  KTP_REDIRECT_ENTRY_SIZE = 361,
  KTP_ENTRY_JID = 0,
  KTP_ENTRY_JID_WIDTH = 50,
  KTP_ENTRY_IP = 50,
  KTP_ENTRY_IP_WIDTH = 50,
  KTP_ENTRY_AUTHOR = 100,
  KTP_ENTRY_AUTHOR_WIDTH = 255,
  KTP_ENTRY_PORT = 355,     // 16-bit
  KTP_ENTRY_VERSION = 357,  // 32-bit
};
inline constexpr uint32_t KTP_REDIRECT_MAX_ENTRIES = 5;

}  // namespace kiteport

// The decoded header and bodies.
struct KTP_Header {
  uint32_t magic;
  uint32_t length;
  uint32_t version;
  uint32_t crc;
  uint32_t command;
  uint32_t id;
};

struct KTP_FileRequestBody {
  std::string versions;
  uint16_t port = 0;
  uint8_t file_type = 0;
  std::string sid;
  std::string jid;
  std::string author;
  std::string local_ip;
  uint16_t server_port = 0;
};

// One block of one segment. The 16-bit block count and index are sign-extended, the 32-bit
// fields taken as signed, as the block sender and the segment receiver count.
struct KTP_BufferBody {
  int32_t segment_index;
  int32_t segment_length;
  int32_t block_count;
  int32_t block_index;
  int32_t capacity;
  int32_t data_length;
  const uint8_t* data;  // data_length bytes inside the packet
};

struct KTP_RedirectEntry {
  std::string jid;
  std::string ip;
  std::string author;
  uint16_t port = 0;
  uint32_t version = kiteport::KTP_VERSION;
};

namespace kiteport {

// Body bytes of each command 0..11, as allocated by KTP_AllocHeader (0 for commands 6, 7, 10
// and 11; a block packet and a redirect are sized by their own allocators).
uint32_t KTP_BodySize(uint32_t command);

// ---- Fields -------------------------------------------------------------------------------
// Accessors over a packet's meaningful bytes (its length field): a read beyond them gives 0 or
// the empty text, a write beyond them is refused.

uint32_t KTP_PacketLength(const uint8_t* pkt);
uint8_t KTP_Get8(const uint8_t* pkt, uint32_t off);
uint16_t KTP_Get16(const uint8_t* pkt, uint32_t off);
uint32_t KTP_Get32(const uint8_t* pkt, uint32_t off);
bool KTP_Set8(uint8_t* pkt, uint32_t off, uint8_t v);
bool KTP_Set16(uint8_t* pkt, uint32_t off, uint16_t v);
bool KTP_Set32(uint8_t* pkt, uint32_t off, uint32_t v);
// A fixed-width text field: at most width - 1 bytes of text, the rest of the field zeroed, so
// the text is always terminated inside its field.
bool KTP_SetText(uint8_t* pkt, uint32_t off, uint32_t width, std::string_view text);
// The text of a field, never read beyond the field's width.
std::string KTP_GetText(const uint8_t* pkt, uint32_t off, uint32_t width);

inline uint32_t KTP_GetCommand(const uint8_t* pkt) { return KTP_Get32(pkt, KTP_OFF_COMMAND); }
inline uint32_t KTP_GetId(const uint8_t* pkt) { return KTP_Get32(pkt, KTP_OFF_ID); }
inline void KTP_SetId(uint8_t* pkt, uint32_t id) { KTP_Set32(pkt, KTP_OFF_ID, id); }

// Reads the 24 header bytes of a buffer of size bytes; false when it is shorter.
bool KTP_ReadHeader(const uint8_t* data, size_t size, KTP_Header* out);

bool KTP_ReadFileRequest(const uint8_t* pkt, KTP_FileRequestBody* out);
// Fills the body of a KTP_C2S_FILE_REQUEST packet; texts are cut to their fields.
bool KTP_WriteFileRequest(uint8_t* pkt, const KTP_FileRequestBody& body);

// False when the packet is too short for the block header or for its data.
bool KTP_ReadBufferBody(const uint8_t* pkt, KTP_BufferBody* out);
// Block capacity of a block packet of length S: S - 44 rounded down to a multiple of 32.
int32_t KTP_BufferCapacity(int32_t packet_length);

uint32_t KTP_RedirectCount(const uint8_t* pkt);
bool KTP_ReadRedirectEntry(const uint8_t* pkt, uint32_t index, KTP_RedirectEntry* out);
bool KTP_WriteRedirectEntry(uint8_t* pkt, uint32_t index, const KTP_RedirectEntry& entry);

// ---- Allocation and names -----------------------------------------------------------------

// A zeroed packet of 24 + body bytes (+ spare) with magic, length and version; null when
// memory runs out.
uint8_t* KTP_AllocPacket(uint32_t body_size);
// A packet of the command's body size with its command set; "Invalid cmd %d" and null for a
// command outside 1..11.
uint8_t* KTP_AllocHeader(uint32_t command);
// A block packet of length S (command 4, block count 30, capacity as KTP_BufferCapacity);
// null when memory runs out or S cannot hold the block header.
uint8_t* KTP_AllocBufferPacket(int32_t packet_length);
// A KTP_S2C_REDIRECT for n entries (1..5), id 0, entries zero.
uint8_t* KTP_MakeFilesRedirect(int32_t count);
inline void KTP_FreePacket(uint8_t* pkt) { std::free(pkt); }

struct KtpPacketFree {
  void operator()(uint8_t* p) const { KTP_FreePacket(p); }
};
using KtpPacketPtr = std::unique_ptr<uint8_t, KtpPacketFree>;

// The command's name once tkp_initialize has filled the table; otherwise the empty text with
// a record.
const char* KTP_CMD_Name(int32_t command);

}  // namespace kiteport
