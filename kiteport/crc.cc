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

}  // namespace

void KTP_InitCRCTable() {}

uint32_t KTP_CRC32(const uint8_t* data, size_t size) {
  uint32_t c = 0;
  for (size_t i = 0; i < size; ++i) c = (c >> 8) ^ kTable[(c ^ data[i]) & 0xFF];
  return c;
}

uint32_t KTP_CalcCRC(const uint8_t* pkt) {
  if (!pkt) return 0;
  const uint32_t length = KTP_PacketLength(pkt);
  if (length <= KTP_OFF_COMMAND) return 0;
  return KTP_CRC32(pkt + KTP_OFF_COMMAND, length - KTP_OFF_COMMAND);
}

void KTP_SetCRC(uint8_t* pkt) { KTP_Set32(pkt, KTP_OFF_CRC, KTP_CalcCRC(pkt)); }
