/*
 * Builds LAN packets as heap blocks and reads and writes their fields at fixed little-endian
 * offsets. An allocator writes the length field first, and the accessors then take that field as
 * the bound for each read and write, so a packet has to pass through an allocator, or arrive with
 * a length its buffer really holds, before they are used. The body readers and writers check the
 * length once and then go through the same accessors. Command names sit apart in a table that
 * stays empty until tkp_initialize fills it.
 */
#include "kiteport/protocol.h"

#include <atomic>
#include <cstring>

#include "kiteport/kiteport.h"
#include "kiteport/ktp_log.h"
#include "platform/bytes.h"

namespace kiteport {

namespace {

constexpr const char kSource[] = "KTP_DataStructs";

// Body bytes per command 0..11. Packets are always allocated at these sizes, also before the
// name table is filled, so no builder can write past the packet it got.
constexpr uint32_t kBodySizes[KTP_CMD_INVALID_MAX] = {0, 810, 4, 44, 20, 8, 0, 0, 4, 4, 0, 0};

// Indexed by command value, so the order must follow the enum; the extra slot holds the name of
// KTP_CMD_INVALID_MAX itself. A forgotten trailing entry still compiles and becomes null, which
// KTP_CMD_Name then records as a missing name.
constexpr const char* kNames[KTP_CMD_INVALID_MAX + 1] = {
    "KTP_CMD_INVALID_MIN",      "KTP_C2S_FILE_REQUEST", "KTP_S2C_FILE_SESSION_START",
    "KTP_C2S_FILE_SESSION_OK",  "KTP_S2C_BUFFER",       "KTP_C2S_BUFFER_RECV",
    "KTP_C2S_FILE_FINISHED",    "KTP_S2C_FILE_OK",      "KTP_C2S_PING",
    "KTP_S2C_PONG",             "KTP_S2C_REDIRECT",     "KTP_C2S_REDIRECT_RESPONSE",
    "KTP_CMD_INVALID_MAX"};

// Filled by tkp_initialize; empty until then. Atomic because a later fill may run while
// another thread reads a name.
std::atomic<const char*> g_names[KTP_CMD_INVALID_MAX + 1];

// The meaningful bytes of a packet as the bound of every field access.
size_t Bound(const uint8_t* pkt) { return pkt ? KTP_PacketLength(pkt) : 0; }

// Results are widened to 64 bits and the public getters narrow them again. A 32-bit read at offset
// 24 needs a length of at least 28; since a refused read also gives 0, callers that must tell the
// two apart check the length first.
uint64_t Load(const uint8_t* pkt, uint32_t off, int n) {
  const size_t bound = Bound(pkt);
  zplat::ByteReader r(pkt, bound);
  if (!r.seek(off)) return 0;
  switch (n) {
    case 1: return r.u8();
    case 2: return r.u16le();
    default: return r.u32le();
  }
}

}  // namespace

uint32_t KTP_BodySize(uint32_t command) {
  return command < KTP_CMD_INVALID_MAX ? kBodySizes[command] : 0;
}

// Cannot go through Load, which needs this very value as its bound. It therefore reads with a
// fixed bound of 8 bytes, and a non-null pkt must have at least those 8 readable.
uint32_t KTP_PacketLength(const uint8_t* pkt) {
  if (!pkt) return 0;
  zplat::ByteReader r(pkt, KTP_OFF_LENGTH + 4);
  r.seek(KTP_OFF_LENGTH);
  return r.u32le();
}

uint8_t KTP_Get8(const uint8_t* pkt, uint32_t off) { return static_cast<uint8_t>(Load(pkt, off, 1)); }
uint16_t KTP_Get16(const uint8_t* pkt, uint32_t off) { return static_cast<uint16_t>(Load(pkt, off, 2)); }
uint32_t KTP_Get32(const uint8_t* pkt, uint32_t off) { return static_cast<uint32_t>(Load(pkt, off, 4)); }

// The bound is read afresh on each call, so overwriting KTP_OFF_LENGTH with KTP_Set32 changes what
// later calls accept.
bool KTP_Set8(uint8_t* pkt, uint32_t off, uint8_t v) { return pkt && zplat::StoreLE(pkt, Bound(pkt), off, v, 1); }
bool KTP_Set16(uint8_t* pkt, uint32_t off, uint16_t v) { return pkt && zplat::StoreLE(pkt, Bound(pkt), off, v, 2); }
bool KTP_Set32(uint8_t* pkt, uint32_t off, uint32_t v) { return pkt && zplat::StoreLE(pkt, Bound(pkt), off, v, 4); }

bool KTP_SetText(uint8_t* pkt, uint32_t off, uint32_t width, std::string_view text) {
  const size_t bound = Bound(pkt);
  // A width of 0 would make width - 1 wrap around, and testing off first keeps bound - off from
  // wrapping. The whole field must fit, even when the text is short.
  if (!pkt || width == 0 || off > bound || bound - off < width) return false;
  const size_t n = std::min<size_t>(text.size(), width - 1);
  // Clearing the full width first removes the tail of a longer earlier text and supplies the
  // terminator: 25 bytes put into a 20-byte field leave 19 bytes and one zero.
  std::memset(pkt + off, 0, width);
  std::memcpy(pkt + off, text.data(), n);
  return true;
}

std::string KTP_GetText(const uint8_t* pkt, uint32_t off, uint32_t width) {
  zplat::ByteReader r(pkt, Bound(pkt));
  const uint8_t* field = r.seek(off) ? r.view(width) : nullptr;
  if (!field) return {};
  const void* nul = std::memchr(field, 0, width);
  // A field filled to its last byte by the peer has no terminator; all width bytes are then the
  // text.
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : width;
  return std::string(reinterpret_cast<const char*>(field), n);
}

bool KTP_ReadHeader(const uint8_t* data, size_t size, KTP_Header* out) {
  zplat::ByteReader r(data, size);
  KTP_Header h;
  h.magic = r.u32le();
  h.length = r.u32le();
  h.version = r.u32le();
  h.crc = r.u32le();
  h.command = r.u32le();
  h.id = r.u32le();
  // One check after the six reads covers them all, and out stays untouched on failure. Only the
  // size is tested here: magic, version and the length value come back as they stand in the
  // buffer.
  if (!r.ok()) return false;
  *out = h;
  return true;
}

bool KTP_ReadFileRequest(const uint8_t* pkt, KTP_FileRequestBody* out) {
  // The body must reach 24 + 810 = 834 bytes, so no getter below can return 0 or an empty text
  // merely because the packet is short. A longer packet is accepted.
  if (!pkt || KTP_PacketLength(pkt) < KTP_HEADER_SIZE + kBodySizes[KTP_C2S_FILE_REQUEST]) return false;
  out->versions = KTP_GetText(pkt, KTP_REQ_VERSIONS, KTP_REQ_VERSIONS_WIDTH);
  out->port = KTP_Get16(pkt, KTP_REQ_PORT);
  out->file_type = KTP_Get8(pkt, KTP_REQ_FILE_TYPE);
  out->sid = KTP_GetText(pkt, KTP_REQ_SID, KTP_REQ_SID_WIDTH);
  out->jid = KTP_GetText(pkt, KTP_REQ_JID, KTP_REQ_JID_WIDTH);
  out->author = KTP_GetText(pkt, KTP_REQ_AUTHOR, KTP_REQ_AUTHOR_WIDTH);
  out->local_ip = KTP_GetText(pkt, KTP_REQ_LOCAL_IP, KTP_REQ_LOCAL_IP_WIDTH);
  out->server_port = KTP_Get16(pkt, KTP_REQ_SERVER_PORT);
  return true;
}

bool KTP_WriteFileRequest(uint8_t* pkt, const KTP_FileRequestBody& b) {
  if (!pkt || KTP_PacketLength(pkt) < KTP_HEADER_SIZE + kBodySizes[KTP_C2S_FILE_REQUEST]) return false;
  // The chain stops at the first refused write, but after the length check each field lies inside
  // the packet; overlong texts are cut, not refused.
  return KTP_SetText(pkt, KTP_REQ_VERSIONS, KTP_REQ_VERSIONS_WIDTH, b.versions) &&
         KTP_Set16(pkt, KTP_REQ_PORT, b.port) && KTP_Set8(pkt, KTP_REQ_FILE_TYPE, b.file_type) &&
         KTP_SetText(pkt, KTP_REQ_SID, KTP_REQ_SID_WIDTH, b.sid) &&
         KTP_SetText(pkt, KTP_REQ_JID, KTP_REQ_JID_WIDTH, b.jid) &&
         KTP_SetText(pkt, KTP_REQ_AUTHOR, KTP_REQ_AUTHOR_WIDTH, b.author) &&
         KTP_SetText(pkt, KTP_REQ_LOCAL_IP, KTP_REQ_LOCAL_IP_WIDTH, b.local_ip) &&
         KTP_Set16(pkt, KTP_REQ_SERVER_PORT, b.server_port);
}

// On success out->data points into pkt and is valid only as long as the packet is. Only
// data_length is checked against the packet; indexes, block count and capacity are returned as
// received.
bool KTP_ReadBufferBody(const uint8_t* pkt, KTP_BufferBody* out) {
  const uint32_t length = KTP_PacketLength(pkt);
  if (!pkt || length < KTP_BUF_DATA) return false;
  KTP_BufferBody b;
  b.segment_index = static_cast<int32_t>(KTP_Get32(pkt, KTP_BUF_SEGMENT_INDEX));
  b.segment_length = static_cast<int32_t>(KTP_Get32(pkt, KTP_BUF_SEGMENT_LENGTH));
  // The cast through int16_t does the sign extension: 0xFFFF on the wire becomes -1, not 65535.
  b.block_count = static_cast<int16_t>(KTP_Get16(pkt, KTP_BUF_BLOCK_COUNT));
  b.block_index = static_cast<int16_t>(KTP_Get16(pkt, KTP_BUF_BLOCK_INDEX));
  b.capacity = static_cast<int32_t>(KTP_Get32(pkt, KTP_BUF_CAPACITY));
  b.data_length = static_cast<int32_t>(KTP_Get32(pkt, KTP_BUF_DATA_LENGTH));
  // The negative case is refused before the unsigned comparison, and length - KTP_BUF_DATA cannot
  // wrap because of the check at the top.
  if (b.data_length < 0 || static_cast<uint32_t>(b.data_length) > length - KTP_BUF_DATA) return false;
  b.data = pkt + KTP_BUF_DATA;
  *out = b;
  return true;
}

int32_t KTP_BufferCapacity(int32_t packet_length) {
  const int32_t room = packet_length - static_cast<int32_t>(KTP_BUF_DATA);
  // For a packet length of 5824 the room is 5780, the remainder 20 and the capacity 5760. Fewer
  // than 32 bytes of room give 0.
  return room > 0 ? room - room % 32 : 0;
}

// The count as received, not limited to KTP_REDIRECT_MAX_ENTRIES; reading an entry checks its
// index separately.
uint32_t KTP_RedirectCount(const uint8_t* pkt) { return KTP_Get32(pkt, KTP_REDIRECT_COUNT); }

namespace {
bool EntryFits(const uint8_t* pkt, uint32_t index) {
  if (!pkt || index >= KTP_REDIRECT_MAX_ENTRIES) return false;
  // Measures against the packet length, not the count field. A two-entry packet is 28 + 722 = 750
  // bytes long: index 1 ends exactly at 750 and fits, index 2 would end at 1111 and is refused.
  const uint64_t end = KTP_REDIRECT_ENTRIES + uint64_t{KTP_REDIRECT_ENTRY_SIZE} * (index + 1);
  return end <= KTP_PacketLength(pkt);
}
}  // namespace

bool KTP_ReadRedirectEntry(const uint8_t* pkt, uint32_t index, KTP_RedirectEntry* out) {
  if (!EntryFits(pkt, index)) return false;
  const uint32_t at = KTP_REDIRECT_ENTRIES + KTP_REDIRECT_ENTRY_SIZE * index;
  out->jid = KTP_GetText(pkt, at + KTP_ENTRY_JID, KTP_ENTRY_JID_WIDTH);
  out->ip = KTP_GetText(pkt, at + KTP_ENTRY_IP, KTP_ENTRY_IP_WIDTH);
  out->author = KTP_GetText(pkt, at + KTP_ENTRY_AUTHOR, KTP_ENTRY_AUTHOR_WIDTH);
  out->port = KTP_Get16(pkt, at + KTP_ENTRY_PORT);
  out->version = KTP_Get32(pkt, at + KTP_ENTRY_VERSION);
  return true;
}

bool KTP_WriteRedirectEntry(uint8_t* pkt, uint32_t index, const KTP_RedirectEntry& e) {
  if (!EntryFits(pkt, index)) return false;
  const uint32_t at = KTP_REDIRECT_ENTRIES + KTP_REDIRECT_ENTRY_SIZE * index;
  return KTP_SetText(pkt, at + KTP_ENTRY_JID, KTP_ENTRY_JID_WIDTH, e.jid) &&
         KTP_SetText(pkt, at + KTP_ENTRY_IP, KTP_ENTRY_IP_WIDTH, e.ip) &&
         KTP_SetText(pkt, at + KTP_ENTRY_AUTHOR, KTP_ENTRY_AUTHOR_WIDTH, e.author) &&
         KTP_Set16(pkt, at + KTP_ENTRY_PORT, e.port) && KTP_Set32(pkt, at + KTP_ENTRY_VERSION, e.version);
}

namespace {
// A zeroed block of length + spare bytes with magic, length and version.
uint8_t* AllocWithLength(size_t length) {
  auto* p = static_cast<uint8_t*>(std::calloc(length + KTP_PACKET_SPARE, 1));
  if (!p) return nullptr;
  // StoreLE gets the length directly because KTP_Set32 would take its bound from the length field,
  // still zero here, and refuse the write. The spare bytes are not counted in that field.
  zplat::StoreLE(p, length, KTP_OFF_MAGIC, KTP_MAGIC, 4);
  zplat::StoreLE(p, length, KTP_OFF_LENGTH, length, 4);
  zplat::StoreLE(p, length, KTP_OFF_VERSION, KTP_VERSION, 4);
  return p;
}
}  // namespace

uint8_t* KTP_AllocPacket(uint32_t body_size) {
  // Widening before the addition keeps a large body_size from wrapping in 32 bits where size_t is
  // wider.
  return AllocWithLength(size_t{KTP_HEADER_SIZE} + body_size);
}

uint8_t* KTP_AllocHeader(uint32_t command) {
  if (command <= KTP_CMD_INVALID_MIN || command >= KTP_CMD_INVALID_MAX) {
    KTP_LOG(kSource, "KTP_AllocHeader", kKtpCategory, "Invalid cmd %d", static_cast<int>(command));
    return nullptr;
  }
  // For KTP_S2C_BUFFER this gives only the 44-byte block header without data room, and for
  // KTP_S2C_REDIRECT only the 24-byte header, where writing a count is refused.
  uint8_t* p = KTP_AllocPacket(kBodySizes[command]);
  if (p) KTP_Set32(p, KTP_OFF_COMMAND, command);
  return p;
}

uint8_t* KTP_AllocBufferPacket(int32_t packet_length) {
  // The signed comparison also turns away negative lengths before the cast to size_t could make
  // them huge.
  if (packet_length < static_cast<int32_t>(KTP_BUF_DATA)) return nullptr;
  uint8_t* p = AllocWithLength(static_cast<size_t>(packet_length));
  if (!p) return nullptr;
  KTP_Set32(p, KTP_OFF_COMMAND, KTP_S2C_BUFFER);
  KTP_Set16(p, KTP_BUF_BLOCK_COUNT, KTP_BUFFER_BLOCKS);
  KTP_Set32(p, KTP_BUF_CAPACITY, static_cast<uint32_t>(KTP_BufferCapacity(packet_length)));
  return p;
}

uint8_t* KTP_MakeFilesRedirect(int32_t count) {
  if (count < 1 || count > static_cast<int32_t>(KTP_REDIRECT_MAX_ENTRIES)) {
    KTP_LOG(kSource, "KTP_MakeFilesRedirect", kKtpCategory, "FAILED: Rediect count is %d", count);
    return nullptr;
  }
  // The 4 bytes are the count field: three entries need a body of 4 + 1083 = 1087 bytes, a packet
  // of 1111. The caller fills the entries with KTP_WriteRedirectEntry.
  uint8_t* p = KTP_AllocPacket(4 + KTP_REDIRECT_ENTRY_SIZE * static_cast<uint32_t>(count));
  if (!p) {
    KTP_LOG(kSource, "KTP_MakeFilesRedirect", kKtpCategory, "Header alloc failed");
    return nullptr;
  }
  KTP_Set32(p, KTP_OFF_COMMAND, KTP_S2C_REDIRECT);
  KTP_Set32(p, KTP_REDIRECT_COUNT, static_cast<uint32_t>(count));
  return p;
}

// Never returns null, so the result can go straight into a format string. It is a literal or a
// table entry and must not be freed.
const char* KTP_CMD_Name(int32_t command) {
  if (command < 0 || command > static_cast<int32_t>(KTP_CMD_INVALID_MAX)) {
    KTP_LOG(kSource, "KTP_CMD_Name", kKtpCategory, "The cmd for %d is out of range", command);
    return "";
  }
  // The acquire load pairs with the release store in tkp_initialize.
  const char* name = g_names[command].load(std::memory_order_acquire);
  if (!name) {
    KTP_LOG(kSource, "KTP_CMD_Name", kKtpCategory, "The cmd for %d is not name", command);
    return "";
  }
  return name;
}

}  // namespace kiteport

// Repeating the call is harmless, as it stores the same pointers again. Until it has run, each
// in-range lookup in KTP_CMD_Name gives the empty text.
ZV_EXPORT int32_t tkp_initialize() {
  for (int i = 0; i <= static_cast<int>(kiteport::KTP_CMD_INVALID_MAX); ++i)
    kiteport::g_names[i].store(kiteport::kNames[i], std::memory_order_release);
  return 4;
}
