/*
 * Looks up service URLs and substitute hosts in one INI file for callers that work in UTF-16. A
 * lookup turns the name or host into a UTF-8 key, reads its profile value and converts the answer
 * back. Both URL getters go through ServiceUrls, so they work from the same split and trimmed
 * list. No settings are held here between calls. Once the output arguments pass their checks, a
 * failed lookup returns -1 and leaves them empty.
 */
#include "address.h"

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace {

// Both empty when the system root is unknown: nothing is read and nothing written then.
std::string SettingsDir() { return zplat::AppDataPath("Zerivud"); }
std::string SettingsPath() { return zplat::AppDataPath("Zerivud/Address.ini"); }

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes size() so that the piece after a trailing comma is visited too: "a," yields
  // "a", then an empty piece at 2, which is dropped. An empty value gives an empty list.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string piece = value.substr(start, comma - start);
    const size_t b = piece.find_first_not_of(" \t");
    const size_t e = piece.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> ServiceUrls(const char16_t* name) {
  if (!name || !*name) return {};
  return SplitList(zplat::GetProfileString(SettingsPath(), "HttpService",
                                           zplat::Utf16ToUtf8(zplat::U16View(name))));
}

}  // namespace

int32_t ADDRA_GetHttpServiceUrls(const char16_t* name, ADDRS_HttpServiceInfo** list,
                                 int32_t* count) {
  if (!list || !count) return -1;
  *list = nullptr;
  *count = 0;
  const std::vector<std::string> urls = ServiceUrls(name);
  // A null or empty name also ends here, as an empty list, so the loop below can use name freely.
  if (urls.empty() || urls.size() > 1024) return -1;
  // calloc: released with PALA_FreeMemory, which is the C library's free.
  auto* arr = static_cast<ADDRS_HttpServiceInfo*>(std::calloc(urls.size(), sizeof(ADDRS_HttpServiceInfo)));
  if (!arr) return -1;
  for (size_t i = 0; i < urls.size(); ++i) {
    zplat::Utf8ToUtf16(zplat::Utf16ToUtf8(zplat::U16View(name)), arr[i].name, 256);
    zplat::Utf8ToUtf16(urls[i], arr[i].url, 1024);
  }
  *list = arr;
  *count = static_cast<int32_t>(urls.size());
  return 0;
}

int32_t ADDRA_GetHttpServiceUrl(const char16_t* name, char16_t* out, int32_t cap) {
  if (!out || cap < 1) return -1;
  out[0] = 0;
  const std::vector<std::string> urls = ServiceUrls(name);
  if (urls.empty()) return -1;
  zplat::Utf8ToUtf16(urls.front(), out, cap);
  return 0;
}

int32_t ADDRA_HostMapEnabled() {
  return zplat::GetProfileInt(SettingsPath(), "HostMap", "enabled", 0) != 0 ? 1 : 0;
}

int32_t ADDRA_GetMappedHost(const char16_t* host, char16_t* out, int32_t cap) {
  if (!out || cap < 1) return -1;
  out[0] = 0;
  if (!host || !*host) return -1;
  const std::string mapped = zplat::GetProfileString(SettingsPath(), "MappedHosts",
                                                     zplat::Utf16ToUtf8(zplat::U16View(host)));
  if (mapped.empty()) return -1;
  zplat::Utf8ToUtf16(mapped, out, cap);
  return 0;
}

int32_t ADDRA_ConfirmMappedHost(int32_t confirmed) {
  if (SettingsPath().empty()) return -1;
  std::error_code ec;
  // A failure to create the directory does not throw; it shows up as a failed write below.
  std::filesystem::create_directories(SettingsDir(), ec);
  const std::string v = confirmed ? "1" : "0";
  // The answer has its own section, so confirming does not change what ADDRA_HostMapEnabled
  // reports.
  return zplat::WriteProfileString(SettingsPath(), "HostMapState", "confirmed", &v) ? 0 : -1;
}
