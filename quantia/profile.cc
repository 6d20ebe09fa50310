#include "quantia/profile.h"

#include <strings.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string_view>

#include "corelet.h"
#include "platform/utf.h"

namespace quantia {

namespace {

// A configuration file is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxProfileBytes = 4 * 1024 * 1024;
// PALA_GetConfigFilePath's buffer, in characters.
constexpr int kConfigPathChars = 260;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, const char* b) {
  const std::string_view bv(b);
  return a.size() == bv.size() && strncasecmp(a.data(), b, a.size()) == 0;
}

std::string LoadAsUtf8(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string raw;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    raw.append(buf, static_cast<size_t>(in.gcount()));
    if (raw.size() > kMaxProfileBytes) return {};
  }
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                           (static_cast<unsigned char>(raw[i + 1]) << 8)));
    }
    return zplat::Utf16ToUtf8(wide);
  }
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
  return raw;
}

}  // namespace

std::string ReadProfileValue(const std::string& path, const char* section, const char* key,
                             size_t maxChars) {
  const std::string text = LoadAsUtf8(path);
  std::string_view rest(text);
  bool inSection = false;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      inSection = close != std::string_view::npos && SameName(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !SameName(Trim(line.substr(0, eq)), key)) continue;
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::u16string wide = zplat::Utf8ToUtf16(value);
    if (wide.size() > maxChars) wide.resize(maxChars);
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
    return zplat::Utf16ToUtf8(wide);
  }
  return {};
}

std::string ReadConfigValue(const char* section, const char* key, size_t maxChars) {
  char16_t path[kConfigPathChars] = {};
  if (PALA_GetConfigFilePath(path, kConfigPathChars) != 0) return {};
  return ReadProfileValue(zplat::Utf16ToUtf8(zplat::U16View(path)), section, key, maxChars);
}

}  // namespace quantia
