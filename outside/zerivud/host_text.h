// Texts inside the host's answer fields: a field is one word, so the bytes that would split it
// or its lists (blanks and controls, "%", ",", "=", "@") are written as %XX.
#pragma once

#include <string>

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

}  // namespace zerivud
