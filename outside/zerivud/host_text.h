// Texts inside the host's answer fields: a field is one word, so the bytes that would split it
// or its lists (blanks and controls, "%", ",", "=", "@") are written as %XX.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace zerivud {

inline std::string FieldText(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '%' || c == ',' || c == '=' || c == '@') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// The session records' ids are UTF-16; the host's ids and answers are ASCII words.
inline std::u16string U16(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}
// Up to `units` units or the first 0; anything outside ASCII becomes '?'.
inline std::string Narrow(const char16_t* s, size_t units) {
  std::string out;
  for (size_t i = 0; i < units && s[i] != 0; ++i) out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  return out;
}
// A fixed record field's text: up to its first 0 or its end (a record from the wire may fill
// the field without one).
template <size_t N>
std::u16string TextOf(const char16_t (&field)[N]) {
  return std::u16string(field, std::find(field, field + N, u'\0'));
}
// Into a fixed record field, cut to fit, always ended by 0.
template <size_t N>
void PutText(char16_t (&out)[N], const std::u16string& s) {
  const size_t n = std::min(s.size(), N - 1);
  std::memcpy(out, s.data(), n * sizeof(char16_t));
  out[n] = 0;
}

// The "events=" field of the counted channel events: "event:code x count" entries, "none" for
// none.
inline std::string EventCountsText(const std::map<std::pair<int32_t, int32_t>, uint64_t>& counts) {
  std::string out;
  for (const auto& [key, count] : counts)
    out += (out.empty() ? "" : ",") + std::to_string(key.first) + ":" + std::to_string(key.second) + "x" +
           std::to_string(count);
  return "events=" + (out.empty() ? std::string("none") : out);
}

}  // namespace zerivud
