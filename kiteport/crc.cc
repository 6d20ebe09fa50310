#include "kiteport/crc.h"

#include <array>

#include "kiteport/protocol.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Bit by bit for each index: 8 shifts right, xor with the polynomial when a 1 was shifted out.
constexpr std::array<uint32_t, 256> BuildTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = BuildTable();

// Slicing by 8: kSlices[k][b] is the register after byte b followed by k zero bytes, so eight
// bytes fold in with eight lookups and no carried dependency between them.
constexpr std::array<std::array<uint32_t, 256>, 8> BuildSlices() {
  std::array<std::array<uint32_t, 256>, 8> s{};
  s[0] = kTable;
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) s[k][i] = (s[k - 1][i] >> 8) ^ kTable[s[k - 1][i] & 0xFF];
  return s;
}

constexpr auto kSlices = BuildSlices();

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

void KTP_InitCRCTable() {}

uint32_t KTP_CRC32(const uint8_t* data, size_t size) {
  uint32_t c = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint32_t lo = c ^ Load32(data + i);
    const uint32_t hi = Load32(data + i + 4);
    c = kSlices[7][lo & 0xFF] ^ kSlices[6][(lo >> 8) & 0xFF] ^ kSlices[5][(lo >> 16) & 0xFF] ^
        kSlices[4][lo >> 24] ^ kSlices[3][hi & 0xFF] ^ kSlices[2][(hi >> 8) & 0xFF] ^
        kSlices[1][(hi >> 16) & 0xFF] ^ kSlices[0][hi >> 24];
  }
  for (; i < size; ++i) c = (c >> 8) ^ kTable[(c ^ data[i]) & 0xFF];
  return c;
}

uint32_t KTP_CalcCRC(const uint8_t* pkt) {
  if (!pkt) return 0;
  const uint32_t length = KTP_PacketLength(pkt);
  if (length <= KTP_OFF_COMMAND) return 0;
  return KTP_CRC32(pkt + KTP_OFF_COMMAND, length - KTP_OFF_COMMAND);
}

void KTP_SetCRC(uint8_t* pkt) { KTP_Set32(pkt, KTP_OFF_CRC, KTP_CalcCRC(pkt)); }
