#include "kiteport/crc.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kiteport/protocol.h"

namespace kiteport {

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

uint32_t SlicedCRC(uint32_t c, const uint8_t* data, size_t size) {
  size_t i = 0;
  for (; i + 16 <= size; i += 16) c = Fold16(c, data + i);
  for (; i < size; ++i) c = (c >> 8) ^ kTable[(c ^ data[i]) & 0xFF];
  return c;
}

#if defined(__x86_64__)
// Carry-less multiplication folds 64 bytes per step in four independent 16-byte lanes, then the
// lanes into one, then a Barrett reduction to 32 bits: the register update the tables make,
// about ten times faster. Constants are x^k mod P (bit-reflected) for the polynomial above:
// kLane for folding across 64 bytes, kOne across 16, kLast and kFinal for the last 64 and 32
// bits, and kBarrett holds P and the quotient of x^64 by P.
constexpr uint64_t kLane[2] = {0x154442bd4ull, 0x1c6e41596ull};
constexpr uint64_t kOne[2] = {0x1751997d0ull, 0x0ccaa009eull};
constexpr uint64_t kFinal = 0x163cd6124ull;
constexpr uint64_t kBarrett[2] = {0x1db710641ull, 0x1f7011641ull};

__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldLane(__m128i x, __m128i k, __m128i data) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), data);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// size: at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldedCRC(uint32_t crc, const uint8_t* p, size_t size) {
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
  p += 64;
  size -= 64;
  __m128i k = _mm_set_epi64x(static_cast<int64_t>(kLane[1]), static_cast<int64_t>(kLane[0]));
  for (; size >= 64; size -= 64, p += 64) {
    x1 = FoldLane(x1, k, Load(p));
    x2 = FoldLane(x2, k, Load(p + 16));
    x3 = FoldLane(x3, k, Load(p + 32));
    x4 = FoldLane(x4, k, Load(p + 48));
  }
  k = _mm_set_epi64x(static_cast<int64_t>(kOne[1]), static_cast<int64_t>(kOne[0]));
  x1 = FoldLane(x1, k, x2);
  x1 = FoldLane(x1, k, x3);
  x1 = FoldLane(x1, k, x4);
  for (; size >= 16; size -= 16, p += 16) x1 = FoldLane(x1, k, Load(p));
  // 128 -> 64 bits: the low half times x^96 mod P joins the high half.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  // 64 -> 32 bits.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i final = _mm_set_epi64x(0, static_cast<int64_t>(kFinal));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), final, 0x00));
  // Barrett reduction to the 32-bit remainder.
  const __m128i barrett = _mm_set_epi64x(static_cast<int64_t>(kBarrett[1]), static_cast<int64_t>(kBarrett[0]));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HaveCarrylessMultiply() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}
#endif

}  // namespace

void KTP_InitCRCTable() {}

uint32_t KTP_CRC32(const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  // Below a few lanes the set-up costs more than the tables.
  constexpr size_t kFoldMin = 128;
  if (size >= kFoldMin && HaveCarrylessMultiply()) {
    const size_t whole = size & ~size_t{15};
    const uint32_t c = FoldedCRC(0, data, whole);
    return SlicedCRC(c, data + whole, size - whole);
  }
#endif
  return SlicedCRC(0, data, size);
}

uint32_t KTP_CRC32Tables(const uint8_t* data, size_t size) { return SlicedCRC(0, data, size); }

uint32_t KTP_CalcCRC(const uint8_t* pkt) {
  if (!pkt) return 0;
  const uint32_t length = KTP_PacketLength(pkt);
  if (length <= KTP_OFF_COMMAND) return 0;
  return KTP_CRC32(pkt + KTP_OFF_COMMAND, length - KTP_OFF_COMMAND);
}

void KTP_SetCRC(uint8_t* pkt) { KTP_Set32(pkt, KTP_OFF_CRC, KTP_CalcCRC(pkt)); }

}  // namespace kiteport
