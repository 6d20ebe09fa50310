// Per-second rates of the wire protocol's hot paths on one 5832-byte block datagram (the
// largest block packet, 5824 bytes), each beside its peer measured in the same run:
//   - the protocol CRC over the packet's covered bytes vs zlib's crc32 over the same bytes;
//   - KTP_Encrypt + KTP_Decrypt (codec, framing, CRC check, allocations) vs raw OpenSSL
//     AES-256-CBC encrypt + decrypt of the same 5824 bytes with a prepared context.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "corelet.h"
#include "kiteport/crc.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/protocol.h"

using namespace kiteport;

namespace {

volatile uint32_t g_sink;

// Best of several rounds, in operations per second.
double Rate(const std::function<void()>& op) {
  using Clock = std::chrono::steady_clock;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    int64_t n = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
      for (int i = 0; i < 64; ++i) op();
      n += 64;
      now = Clock::now();
    } while (now - start < std::chrono::milliseconds(300));
    const double secs = std::chrono::duration<double>(now - start).count();
    best = std::max(best, static_cast<double>(n) / secs);
  }
  return best;
}

// Each line's verdict: the module's operation as fast as the peer doing the same work, give or
// take the few per cent by which the best of five rounds differs between runs.
constexpr double kGoal = 0.95;

void Report(const char* what, double ours, const char* peer_name, double peer) {
  std::printf("%-34s %12.0f /s   %-30s %12.0f /s   ratio %.2f\n", what, ours, peer_name, peer, ours / peer);
  std::printf("  verdict vs %s (at least %.2fx): %s\n", peer_name, kGoal, ours >= kGoal * peer ? "met" : "NOT met");
}

}  // namespace

int main() {
  constexpr int32_t kPacket = 5824;
  static const char kKey[] = "0A1B2C3D-00004567-ST(1700000000000000)";
  uint8_t* pkt = KTP_AllocBufferPacket(kPacket);
  std::mt19937 rng(1);
  for (int i = 44; i < kPacket; ++i) pkt[i] = static_cast<uint8_t>(rng());
  KTP_Set32(pkt, KTP_BUF_SEGMENT_LENGTH, 128128);
  KTP_Set16(pkt, KTP_BUF_BLOCK_COUNT, 23);
  KTP_Set32(pkt, KTP_BUF_DATA_LENGTH, 5760);
  KTP_SetCRC(pkt);
  const uint32_t covered = kPacket - 16;

  const double crc_ours = Rate([&] { g_sink = KTP_CalcCRC(pkt); });
  const double crc_zlib = Rate([&] { g_sink = static_cast<uint32_t>(crc32(0xFFFFFFFFul, pkt + 16, covered)); });

  IAES* codec = nullptr;
  PALA_CreateAESCodec(&codec);
  codec->SetKey(kKey, sizeof kKey - 1);
  const double crypt_ours = Rate([&] {
    uint8_t* d = KTP_Encrypt(pkt, codec);
    uint8_t* back = KTP_Decrypt(d, 5832, codec);
    g_sink = back ? back[20] : 0;
    KTP_FreePacket(d);
    KTP_FreePacket(back);
  });

  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(kKey), sizeof kKey - 1, key);
  static const unsigned char iv[16] = {};
  std::vector<uint8_t> cipher(kPacket), plain(kPacket);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  const double crypt_raw = Rate([&] {
    int n = 0;
    EVP_EncryptInit_ex(enc, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(enc, 0);
    EVP_EncryptUpdate(enc, cipher.data(), &n, pkt + 8, kPacket);
    EVP_DecryptInit_ex(dec, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(dec, 0);
    EVP_DecryptUpdate(dec, plain.data(), &n, cipher.data(), kPacket);
    g_sink = plain[12];
  });

  std::printf("one block datagram: packet %d bytes, datagram %u bytes\n", kPacket, KTP_DatagramSize(kPacket));
  Report("KTP_CalcCRC", crc_ours, "zlib crc32", crc_zlib);
  Report("KTP_Encrypt + KTP_Decrypt", crypt_ours, "OpenSSL AES-256-CBC enc+dec", crypt_raw);

  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  codec->Release();
  KTP_FreePacket(pkt);
  return 0;
}
