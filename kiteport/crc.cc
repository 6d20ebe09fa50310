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

// Slicing by 16: kSlices[k][b] is the register after byte b followed by k zero bytes, so sixteen
// bytes fold in with sixteen independent lookups and one carried dependency per 16 bytes.
constexpr int kSliceCount = 16;
using SliceTables = std::array<std::array<uint32_t, 256>, kSliceCount>;

constexpr SliceTables BuildSlices() {
  SliceTables s{};
  s[0] = kTable;
  for (int k = 1; k < kSliceCount; ++k)
    for (uint32_t i = 0; i < 256; ++i) s[k][i] = (s[k - 1][i] >> 8) ^ kTable[s[k - 1][i] & 0xFF];
  return s;
}

constexpr SliceTables kSlices = BuildSlices();

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Folds four little-endian words; the first carries the register.
inline uint32_t Fold16(uint32_t c, const uint8_t* p) {
  const uint32_t a = c ^ Load32(p), b = Load32(p + 4), d = Load32(p + 8), e = Load32(p + 12);
  return kSlices[15][a & 0xFF] ^ kSlices[14][(a >> 8) & 0xFF] ^ kSlices[13][(a >> 16) & 0xFF] ^
         kSlices[12][a >> 24] ^ kSlices[11][b & 0xFF] ^ kSlices[10][(b >> 8) & 0xFF] ^
         kSlices[9][(b >> 16) & 0xFF] ^ kSlices[8][b >> 24] ^ kSlices[7][d & 0xFF] ^
         kSlices[6][(d >> 8) & 0xFF] ^ kSlices[5][(d >> 16) & 0xFF] ^ kSlices[4][d >> 24] ^
         kSlices[3][e & 0xFF] ^ kSlices[2][(e >> 8) & 0xFF] ^ kSlices[1][(e >> 16) & 0xFF] ^
         kSlices[0][e >> 24];
}

}  // namespace

void KTP_InitCRCTable() {}

uint32_t KTP_CRC32(const uint8_t* data, size_t size) {
  uint32_t c = 0;
  size_t i = 0;
  for (; i + 16 <= size; i += 16) c = Fold16(c, data + i);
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
