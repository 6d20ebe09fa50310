#include "installer/version.h"

#include <cstdint>

namespace installer {
namespace {

// Takes the piece before the first "." (the whole rest when there is none) off the text.
std::u16string_view TakePiece(std::u16string_view* text) {
  const size_t dot = text->find(u'.');
  const std::u16string_view piece = text->substr(0, dot);
  *text = dot == std::u16string_view::npos ? std::u16string_view() : text->substr(dot + 1);
  return piece;
}

// The number of the piece's leading digits, saturated far above any real version number.
uint64_t PieceValue(std::u16string_view piece) {
  constexpr uint64_t kLimit = UINT32_MAX;
  uint64_t n = 0;
  for (char16_t c : piece) {
    if (c < u'0' || c > u'9') break;
    n = n * 10 + static_cast<uint64_t>(c - u'0');
    if (n > kLimit) n = kLimit;
  }
  return n;
}

}  // namespace

int CompareVersion(std::u16string_view a, std::u16string_view b) {
  for (;;) {
    const std::u16string_view pa = TakePiece(&a), pb = TakePiece(&b);
    const uint64_t na = PieceValue(pa), nb = PieceValue(pb);
    if (na > nb) return 1;
    if (na < nb) return -1;
    if (pa.empty() || pb.empty()) return 0;
  }
}

}  // namespace installer
