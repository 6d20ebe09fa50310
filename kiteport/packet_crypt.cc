#include "kiteport/packet_crypt.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "kiteport/crc.h"
#include "kiteport/ktp_log.h"
#include "kiteport/protocol.h"

namespace kiteport {

namespace {
constexpr const char kSource[] = "KTP_DataStructs";
constexpr uint32_t kClear = 8;  // magic and length travel in clear
// Larger lengths could not be handed to the codec's 32-bit length.
constexpr uint32_t kMaxLength = std::numeric_limits<int32_t>::max() - 64;
}  // namespace

uint32_t KTP_DatagramSize(uint32_t length) {
  if (length < kClear || length > kMaxLength) return 0;
  const uint32_t tail = length - kClear;
  return kClear + tail + 16 - tail % 16;
}

int32_t KTP_Calculate_DataSize(const uint8_t* pkt) {
  if (!pkt) {
    KTP_LOG("UDPClient", "KTP_Calculate_DataSize", kKtpDebug, "header is null");
    return 0;
  }
  return static_cast<int32_t>(KTP_DatagramSize(KTP_PacketLength(pkt)));
}

namespace {

// The datagram of a packet into out (capacity bytes), or into a new block returned through
// *allocated when allocated is given. Its length, or 0 after the failure's record.
int32_t Encrypt(uint8_t* pkt, IAES* codec, bool check_crc, uint8_t* out, size_t capacity, uint8_t** allocated) {
  if (!pkt) {
    KTP_LOG(kSource, "KTP_Encrypt", kKtpCategory, "The header to encrypt is null");
    return 0;
  }
  if (!codec) {
    KTP_LOG(kSource, "KTP_Encrypt", kKtpCategory, "The aes is null");
    return 0;
  }
  const uint32_t length = KTP_PacketLength(pkt);
  const uint32_t total = KTP_DatagramSize(length);
  if (length < KTP_HEADER_SIZE || total == 0) {
    KTP_LOG(kSource, "KTP_Encrypt", kKtpCategory, "Encrypt CRC is not match");
    return 0;
  }
  if (check_crc && KTP_CalcCRC(pkt) != KTP_Get32(pkt, KTP_OFF_CRC)) {
    KTP_LOG(kSource, "KTP_Encrypt", kKtpCategory, "Encrypt CRC is not match");
    return 0;
  }
  if (allocated) {
    // Every byte of the result is written below: the clear part, then the codec's output.
    out = static_cast<uint8_t*>(std::malloc(total));
    if (!out) {
      KTP_LOG(kSource, "KTP_Encrypt", kKtpCategory, "Result malloc failed");
      return 0;
    }
    *allocated = out;
  } else if (!out || capacity < total) {
    KTP_LOG(kSource, "KTP_Encrypt", kKtpCategory, "Encrypt faied");
    return 0;
  }
  std::memcpy(out, pkt, kClear);
  // The padding lies in the packet's spare bytes; the wire carries it as zeros.
  std::memset(pkt + length, 0, total - length);
  const int32_t p = static_cast<int32_t>(total - kClear);
  if (codec->Encrypt(0, pkt + kClear, p, out + kClear, 0) != p) {
    if (allocated && *allocated) {
      std::free(*allocated);
      *allocated = nullptr;
    }
    KTP_LOG(kSource, "KTP_Encrypt", kKtpCategory, "Encrypt faied");
    return 0;
  }
  return static_cast<int32_t>(total);
}

uint8_t* EncryptNew(uint8_t* pkt, IAES* codec, bool check_crc) {
  uint8_t* out = nullptr;
  return Encrypt(pkt, codec, check_crc, nullptr, 0, &out) > 0 ? out : nullptr;
}

}  // namespace

uint8_t* KTP_Encrypt(uint8_t* pkt, IAES* codec) { return EncryptNew(pkt, codec, true); }

uint8_t* KTP_EncryptSealed(uint8_t* pkt, IAES* codec) { return EncryptNew(pkt, codec, false); }

void KTP_FitDatagramBuffer(std::vector<uint8_t>& buffer, const uint8_t* pkt) {
  const size_t need = KTP_DatagramSize(KTP_PacketLength(pkt));
  if (buffer.size() >= need) return;
  try {
    buffer.resize(need);
  } catch (const std::bad_alloc&) {
  }
}

int32_t KTP_EncryptSealedInto(uint8_t* pkt, IAES* codec, uint8_t* out, size_t capacity) {
  return Encrypt(pkt, codec, false, out, capacity, nullptr);
}

int32_t KTP_EncryptInto(uint8_t* pkt, IAES* codec, uint8_t* out, size_t capacity) {
  return Encrypt(pkt, codec, true, out, capacity, nullptr);
}

namespace {

// The plain packet of a datagram into out (capacity bytes; null: a new block).
uint8_t* Decrypt(const uint8_t* datagram, size_t size, IAES* codec, uint8_t* out, size_t capacity) {
  if (!datagram) {
    KTP_LOG(kSource, "KTP_Decrypt", kKtpCategory, "The header to encrypt is null");
    return nullptr;
  }
  if (!codec) {
    KTP_LOG(kSource, "KTP_Decrypt", kKtpCategory, "The aes is null");
    return nullptr;
  }
  if (size < kClear) {
    KTP_LOG(kSource, "KTP_Decrypt", kKtpCategory, "Decrypt failed");
    return nullptr;
  }
  const uint32_t length = KTP_PacketLength(datagram);
  const uint32_t total = KTP_DatagramSize(length);
  // Only what arrived is read: the length sizes nothing before it is checked against it.
  if (length < KTP_HEADER_SIZE || total == 0 || size < total || (out && capacity < total)) {
    KTP_LOG(kSource, "KTP_Decrypt", kKtpCategory, "Decrypt failed");
    return nullptr;
  }
  uint8_t* allocated = nullptr;
  if (!out) {
    out = allocated = static_cast<uint8_t*>(std::malloc(total));  // written whole below
    if (!out) {
      KTP_LOG(kSource, "KTP_Decrypt", kKtpCategory, "Result malloc failed");
      return nullptr;
    }
  }
  std::memcpy(out, datagram, kClear);
  const int32_t p = static_cast<int32_t>(total - kClear);
  if (codec->Decrypt(0, datagram + kClear, p, out + kClear, 0) != p) {
    std::free(allocated);
    KTP_LOG(kSource, "KTP_Decrypt", kKtpCategory, "Decrypt failed");
    return nullptr;
  }
  if (KTP_CalcCRC(out) != KTP_Get32(out, KTP_OFF_CRC)) {
    std::free(allocated);
    KTP_LOG(kSource, "KTP_Decrypt", kKtpCategory, "CRC is not valid");
    return nullptr;
  }
  return out;
}

}  // namespace

uint8_t* KTP_Decrypt(const uint8_t* datagram, size_t size, IAES* codec) {
  return Decrypt(datagram, size, codec, nullptr, 0);
}

uint8_t* KTP_DecryptInto(const uint8_t* datagram, size_t size, IAES* codec, uint8_t* out, size_t capacity) {
  return out ? Decrypt(datagram, size, codec, out, capacity) : nullptr;
}

}  // namespace kiteport
