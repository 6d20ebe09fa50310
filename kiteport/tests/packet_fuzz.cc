// Fuzz target over everything a received datagram goes through: the first acceptance checks,
// decryption, the version and body checks, and the readers of every body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corelet.h"
#include "kiteport/crc.h"
#include "kiteport/packet_accept.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/protocol.h"

using namespace kiteport;

namespace {

IAES* Codec() {
  static IAES* codec = [] {
    IAES* c = nullptr;
    PALA_CreateAESCodec(&c);
    static const char kKey[] = "fuzz-author-string";
    c->SetKey(kKey, sizeof kKey - 1);
    return c;
  }();
  return codec;
}

void ReadBodies(const uint8_t* pkt) {
  switch (KTP_GetCommand(pkt)) {
    case KTP_C2S_FILE_REQUEST: {
      KTP_FileRequestBody b;
      KTP_ReadFileRequest(pkt, &b);
      break;
    }
    case KTP_S2C_BUFFER: {
      KTP_BufferBody b;
      if (KTP_ReadBufferBody(pkt, &b)) {
        // What a receiver does with an accepted block: copy it into its segment.
        std::vector<uint8_t> segment(static_cast<size_t>(b.segment_length));
        std::memcpy(segment.data() + static_cast<size_t>(b.block_index) * b.capacity, b.data,
                    static_cast<size_t>(b.data_length));
      }
      break;
    }
    case KTP_S2C_REDIRECT: {
      KTP_RedirectEntry e;
      for (uint32_t i = 0; i < KTP_RedirectCount(pkt); ++i) KTP_ReadRedirectEntry(pkt, i, &e);
      break;
    }
    default:
      KTP_Get32(pkt, KTP_OFF_VALUE);
      KTP_Get32(pkt, KTP_ACK_BLOCK_INDEX);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ZERIVUD_LOG", "/dev/null", 1);  // the records are not what is under test
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Half of the inputs are taken as plaintext and sealed first, so the fuzzer also reaches the
  // body checks, which ciphertext noise rarely passes.
  std::vector<uint8_t> dgram;
  if (size > 0 && (data[0] & 1) && size >= 25) {
    std::vector<uint8_t> plain(data + 1, data + size);
    const uint32_t length = static_cast<uint32_t>(plain.size());
    const uint32_t magic = KTP_MAGIC;
    std::memcpy(plain.data(), &magic, 4);
    std::memcpy(plain.data() + 4, &length, 4);
    // Mostly the right version, so that the body checks are reached.
    if (data[0] & 2) {
      const uint32_t version = KTP_VERSION;
      std::memcpy(plain.data() + 8, &version, 4);
    }
    plain.resize(plain.size() + KTP_PACKET_SPARE, 0);
    KTP_SetCRC(plain.data());
    if (uint8_t* d = KTP_Encrypt(plain.data(), Codec())) {
      dgram.assign(d, d + KTP_DatagramSize(length));
      KTP_FreePacket(d);
    }
  } else {
    dgram.assign(data, data + size);
  }
  const int64_t n = static_cast<int64_t>(dgram.size());
  if (!KTP_CheckDatagram(dgram.data(), n, "fuzz")) return 0;
  uint8_t* pkt = KTP_AcceptPacket(dgram.data(), dgram.size(), Codec(), "fuzz", "fuzz", "fuzz");
  // The owners' path decrypts into a reused buffer: it accepts exactly the same datagrams and
  // gives the same packet.
  static std::vector<uint8_t> reused;
  const uint8_t* into = KTP_AcceptPacketInto(dgram.data(), dgram.size(), Codec(), reused, "fuzz", "fuzz", "fuzz");
  if ((pkt != nullptr) != (into != nullptr)) __builtin_trap();
  if (!pkt) return 0;
  if (std::memcmp(pkt, into, KTP_PacketLength(pkt)) != 0) __builtin_trap();
  ReadBodies(pkt);
  KTP_FreePacket(pkt);
  return 0;
}
