#include "option.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file_replace.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace {

// Both empty when the system root is unknown: nothing is read and nothing written then.
std::string SettingsDir() { return zplat::AppDataPath("Zerivud"); }
std::string SettingsPath() { return zplat::AppDataPath("Zerivud/Option.ini"); }
constexpr const char* kProxySection = "1004";

// Values are stored percent-encoded (blanks, controls, quotes, '%' and DEL) so that any text,
// surrounding blanks included, comes back exactly.
std::string Encode(const std::string& v) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : v) {
    if (c <= 0x20 || c == 0x7F || c == '%' || c == '"' || c == '\'') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Decode(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && HexValue(v[i + 1]) >= 0 && HexValue(v[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(v[i + 1]) * 16 + HexValue(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

void ReadText(const std::string& path, const char* key, char16_t* field, int cap) {
  zplat::Utf8ToUtf16(Decode(zplat::GetProfileString(path, kProxySection, key)), field, cap);
}

std::string FieldText(const char16_t* field, size_t cap) {
  size_t n = 0;
  while (n < cap && field[n]) ++n;  // a field without terminator ends at its width
  return Encode(zplat::Utf16ToUtf8(std::u16string_view(field, n)));
}

}  // namespace

int32_t OPNA_GetConfig(int32_t id, void* record) {
  if (!record || id != OPN_CONFIG_PROXY) return -1;
  auto* r = static_cast<OPNS_ProxyConfig*>(record);
  std::memset(r, 0, sizeof *r);
  const std::string path = SettingsPath();
  r->type = zplat::GetProfileInt(path, kProxySection, "type", 0);
  ReadText(path, "server", r->server, 128);
  ReadText(path, "user", r->user, 128);
  ReadText(path, "password", r->password, 128);
  return 0;
}

int32_t OPNA_SetConfig(int32_t id, const void* record) {
  if (!record || id != OPN_CONFIG_PROXY) return -1;
  const auto* r = static_cast<const OPNS_ProxyConfig*>(record);
  const std::string path = SettingsPath();
  if (path.empty()) return -1;
  std::error_code ec;
  std::filesystem::create_directories(SettingsDir(), ec);
  char type[16];
  std::snprintf(type, sizeof type, "%d", static_cast<int>(r->type));
  const std::string text = std::string("[") + kProxySection + "]\ntype=" + type +
                           "\nserver=" + FieldText(r->server, 128) + "\nuser=" + FieldText(r->user, 128) +
                           "\npassword=" + FieldText(r->password, 128) + "\n";
  // The whole record in one atomic replace, through a file that is 0600 before the password
  // reaches it.
  return zplat::ReplaceFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0600) ? 0 : -1;
}
