/*
 * Asks for the configuration file's path on every call, reads one value as UTF-8 and bounds its
 * length in UTF-16 units.
 */
#include "quantia/profile.h"

#include "corelet.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace quantia {

namespace {
// PALA_GetConfigFilePath's buffer, in characters.
constexpr int kConfigPathChars = 260;
}  // namespace

std::string ReadConfigValue(const char* section, const char* key, size_t maxChars) {
  char16_t path[kConfigPathChars] = {};
  if (PALA_GetConfigFilePath(path, kConfigPathChars) != 0) return {};
  const std::string value =
      zplat::GetProfileString(zplat::Utf16ToUtf8(zplat::U16View(path)), section, key);
  std::u16string wide = zplat::Utf8ToUtf16(value);
  if (wide.size() <= maxChars) return value;
  wide.resize(maxChars);
  // A cut inside a surrogate pair leaves a lone high half, so the result is one unit shorter.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  return zplat::Utf16ToUtf8(wide);
}

}  // namespace quantia
