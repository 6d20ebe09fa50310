// Bounded copies and comparisons of the UTF-16 text fields in the module's records.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/utf.h"

namespace velcona {

// Copies at most min(N, max_units) - 1 units of `src` (up to its zero) into `dst` and clears
// the rest of `dst`; a missing `src` leaves `dst` empty.
template <size_t N>
void CopyText16(char16_t (&dst)[N], const char16_t* src, size_t max_units = N) {
  const size_t limit = (max_units < N ? max_units : N) - 1;
  size_t i = 0;
  for (; src && i < limit && src[i]; ++i) dst[i] = src[i];
  for (; i < N; ++i) dst[i] = 0;
}

// Exact comparison of two texts, each read up to its zero or `max_units` units.
inline bool SameText16(const char16_t* a, const char16_t* b, size_t max_units) {
  for (size_t i = 0; i < max_units; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

// At most `units` units of a received text, as narrow text into `out`.
template <size_t N>
void NarrowText(const char16_t* text, size_t units, char (&out)[N]) {
  size_t n = 0;
  while (n < units && text[n]) ++n;
  zplat::Utf16ToUtf8(std::u16string_view(text, n), out, static_cast<int>(N));
}

}  // namespace velcona
