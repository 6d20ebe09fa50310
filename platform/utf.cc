/*
 * Converts text between UTF-8 and UTF-16 one code point at a time: a decoder reads a code point
 * and advances the caller's index, then a writer hands its units to a callback. The
 * string-returning and the fixed-buffer forms share these pieces, so both replace bad input alike.
 * Each decoder call moves the index by at least one unit, which is what ends the loops.
 */
#include "platform/utf.h"

#include <cstdint>

namespace zplat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8 at in[i], advancing i. An ill-formed sequence gives one
// U+FFFD for its maximal well-formed prefix (at least one byte), as Unicode recommends.
char32_t DecodeUtf8(std::string_view in, size_t& i) {
  const auto b0 = static_cast<uint8_t>(in[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  uint8_t lo = 0x80;  // allowed range of the second byte
  uint8_t hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They reach the
  // last branch, as do stray continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= in.size()) {
      // The text ends inside a sequence: the whole tail counts once, so a final E4 B8 gives one
      // U+FFFD.
      i = j;
      return kReplacement;
    }
    const auto b = static_cast<uint8_t>(in[j]);
    const uint8_t min = k == 1 ? lo : 0x80;
    const uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // The byte that did not fit stays unread and is decoded afresh: E4 41 gives U+FFFD, then
      // 'A'.
      i = j;
      return kReplacement;
    }
    // E4 B8 AD builds up as 0x4, 0x138, 0x4E2D.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// Decodes one code point from UTF-16; a lone surrogate gives U+FFFD.
char32_t DecodeUtf16(std::u16string_view in, size_t& i) {
  const char16_t u = in[i++];
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u <= 0xDBFF && i < in.size() && in[i] >= 0xDC00 && in[i] <= 0xDFFF) {
    const char16_t lo = in[i++];
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00);
  }
  return kReplacement;
}

int Utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }
int Utf8Units(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

template <typename Out>
void PutUtf16(char32_t cp, Out&& out) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out(static_cast<char16_t>(cp));
  }
}

template <typename Out>
void PutUtf8(char32_t cp, Out&& out) {
  if (cp < 0x80) {
    out(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out(static_cast<char>(0xC0 | (cp >> 6)));
    out(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out(static_cast<char>(0xE0 | (cp >> 12)));
    out(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out(static_cast<char>(0xF0 | (cp >> 18)));
    out(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) PutUtf16(DecodeUtf8(in, i), [&](char16_t c) { out.push_back(c); });
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  // One unit needs at most three bytes, and a surrogate pair needs four for its two units, so the
  // string does not grow again.
  out.reserve(in.size() * 3);
  for (size_t i = 0; i < in.size();) PutUtf8(DecodeUtf16(in, i), [&](char c) { out.push_back(c); });
  return out;
}

int Utf8ToUtf16(std::string_view in, char16_t* dst, int cap) {
  if (!dst || cap < 1) return -1;
  int n = 0;
  for (size_t i = 0; i < in.size();) {
    const char32_t cp = DecodeUtf8(in, i);
    // One place is kept for the terminator, and the whole code point is measured before any of it
    // is written. With cap 2, a leading U+1F600 needs two units where one is free, so the result
    // is empty and 0 is returned.
    if (n + Utf16Units(cp) > cap - 1) break;
    PutUtf16(cp, [&](char16_t c) { dst[n++] = c; });
  }
  dst[n] = 0;
  return n;
}

int Utf16ToUtf8(std::u16string_view in, char* dst, int cap) {
  if (!dst || cap < 1) return -1;
  int n = 0;
  for (size_t i = 0; i < in.size();) {
    const char32_t cp = DecodeUtf16(in, i);
    if (n + Utf8Units(cp) > cap - 1) break;
    PutUtf8(cp, [&](char c) { dst[n++] = c; });
  }
  dst[n] = 0;
  return n;
}

size_t U16Len(const char16_t* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace zplat
