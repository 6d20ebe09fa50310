/*
 * Decides whether a received datagram becomes a packet that the dispatch may read.
 * KTP_CheckDatagram must pass first, on the raw bytes; either accept function then decrypts, and
 * Acceptable checks the version and hands the plain packet to KTP_PacketHoldsBody. The two accept
 * functions differ in ownership: one returns a block of its own, the other a pointer into the
 * owner's buffer.
 */
#include "kiteport/packet_accept.h"

#include <new>

#include "kiteport/ktp_log.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/protocol.h"

namespace kiteport {

namespace {
constexpr const char kWrapperSource[] = "UDPSender";

bool BlockHoldsBody(const uint8_t* pkt, uint32_t length) {
  KTP_BufferBody b;
  if (length < KTP_BUF_DATA || !KTP_ReadBufferBody(pkt, &b)) return false;
  // Bound every field before anything sizes a buffer or an offset from it.
  if (b.segment_length < 1 || b.segment_length > KTP_MAX_SEGMENT_LENGTH) return false;
  if (b.capacity < 1 || b.capacity > KTP_MAX_BLOCK_CAPACITY) return false;
  // The claimed capacity must also fit a packet of this length, because data_length is only held
  // against capacity next.
  if (b.capacity > KTP_BufferCapacity(static_cast<int32_t>(length))) return false;
  if (b.data_length > b.capacity) return false;
  if (b.block_index < 0 || b.block_index >= b.block_count) return false;
  // The product is taken in 64 bits so that a large index cannot wrap. With segment_length 100 and
  // capacity 40, block 2 may carry at most 20 bytes, since 80 + 20 = 100.
  const int64_t end = int64_t{b.block_index} * b.capacity + b.data_length;
  return end <= b.segment_length;
}
}  // namespace

bool KTP_CheckDatagram(const uint8_t* buf, int64_t nread, const char* function) {
  if (nread < KTP_HEADER_SIZE) {
    KTP_LOG(kWrapperSource, function, kKtpCategory, "Receive buffer size is %d but the min size is %d",
            static_cast<int>(nread), static_cast<int>(KTP_HEADER_SIZE));
    return false;
  }
  if (!buf) {
    KTP_LOG(kWrapperSource, function, kKtpDebug, "Recv buffer is null");
    return false;
  }
  KTP_Header h;
  if (!KTP_ReadHeader(buf, static_cast<size_t>(nread), &h) || h.magic != KTP_MAGIC) return false;
  if (h.length < KTP_HEADER_SIZE) return false;
  // Padding adds 1 to 16 bytes, so a valid datagram is strictly longer than its length field and
  // equality is refused too.
  if (h.length >= nread) {
    KTP_LOG(kWrapperSource, function, kKtpCategory, "Receive size %d need over pkg_size %d",
            static_cast<int>(nread), static_cast<int>(h.length));
    return false;
  }
  // A length of 40 leaves 32 bytes after the clear 8, padded to 48, so exactly 56 must have
  // arrived.
  const uint32_t expected = KTP_DatagramSize(h.length);
  if (nread != expected) {
    KTP_LOG(kWrapperSource, function, kKtpCategory, "Receive size %d not equal over pkg_size %d",
            static_cast<int>(nread), static_cast<int>(expected));
    return false;
  }
  return true;
}

bool KTP_PacketHoldsBody(const uint8_t* pkt) {
  if (!pkt) return false;
  const uint32_t length = KTP_PacketLength(pkt);
  if (length < KTP_HEADER_SIZE) return false;
  const uint32_t command = KTP_GetCommand(pkt);
  switch (command) {
    case KTP_S2C_BUFFER:
      return BlockHoldsBody(pkt, length);
    case KTP_S2C_REDIRECT: {
      if (length < KTP_REDIRECT_ENTRIES) return false;
      const uint32_t n = KTP_RedirectCount(pkt);
      // The count is bounded before it is multiplied, so the size sum cannot wrap.
      return n >= 1 && n <= KTP_REDIRECT_MAX_ENTRIES &&
             length >= KTP_REDIRECT_ENTRIES + KTP_REDIRECT_ENTRY_SIZE * n;
    }
    default:
      if (command <= KTP_CMD_INVALID_MIN || command >= KTP_CMD_INVALID_MAX) return true;
      return length >= KTP_HEADER_SIZE + KTP_BodySize(command);
  }
}

namespace {

// Steps 7 and 8 on a decrypted packet (null when decryption failed, with its record).
bool Acceptable(const uint8_t* pkt, const char* source, const char* function, const char* decrypt_failed_text) {
  if (!pkt) {
    KTP_LOG(source, function, kKtpCategory, "%s", decrypt_failed_text);
    return false;
  }
  // The version lies in the encrypted part, so it can be read only after decryption.
  const uint32_t version = KTP_Get32(pkt, KTP_OFF_VERSION);
  if (version != KTP_VERSION) {
    KTP_LOG(source, function, kKtpCategory, "Not support version (0X%08X): 0X%08X", KTP_VERSION, version);
    return false;
  }
  return KTP_PacketHoldsBody(pkt);
}

}  // namespace

uint8_t* KTP_AcceptPacket(const uint8_t* datagram, size_t size, IAES* codec, const char* source,
                          const char* function, const char* decrypt_failed_text) {
  uint8_t* pkt = KTP_Decrypt(datagram, size, codec);
  if (!Acceptable(pkt, source, function, decrypt_failed_text)) {
    KTP_FreePacket(pkt);
    return nullptr;
  }
  return pkt;
}

uint8_t* KTP_AcceptPacketInto(const uint8_t* datagram, size_t size, IAES* codec, std::vector<uint8_t>& buffer,
                              const char* source, const char* function, const char* decrypt_failed_text) {
  // The plain packet is as long as the datagram that passed the first checks.
  if (buffer.size() < size) {
    try {
      buffer.resize(size);
    } catch (const std::bad_alloc&) {
      // An empty buffer becomes a null packet below, so running out of memory is recorded as a
      // decryption failure and the next call tries to grow again.
      buffer.clear();
    }
  }
  uint8_t* pkt = buffer.empty() ? nullptr : KTP_DecryptInto(datagram, size, codec, buffer.data(), buffer.size());
  return Acceptable(pkt, source, function, decrypt_failed_text) ? pkt : nullptr;
}

}  // namespace kiteport
