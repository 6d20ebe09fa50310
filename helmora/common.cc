/*
 * Gathers the plumbing the queries lean on: splitting URLs, converting and comparing text, filling
 * fixed wide fields, and preparing and reading HTTP requests. Input that can't be used gives
 * false, zero or an empty text. Around a request, time-outs and the body limit are set before it
 * is sent, proxy credentials are added when wanted, and the body is read last. Nothing is
 * remembered between calls.
 */
#include "helmora/common.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "corelet.h"
#include "option.h"
#include "platform/utf.h"

namespace helmora {

// The outputs are written only after every check has passed, so a false result leaves the caller's
// variables untouched.
bool AfxParseURL(const std::string& url, int32_t* serviceType, std::string* host,
                 std::string* path, uint16_t* port) {
  char h[1024], p[2048];
  int32_t scheme = 0, prt = 0;
  if (PALA_ParseURLA(url.c_str(), &scheme, h, sizeof h, p, sizeof p, &prt) != 0) return false;
  if (scheme != PALA_SCHEME_HTTP && scheme != PALA_SCHEME_HTTPS) return false;
  // The range is checked before the narrowing cast below, which would turn 65536 into port 0.
  if (!*h || prt <= 0 || prt > 65535) return false;
  *serviceType = scheme == PALA_SCHEME_HTTP ? kServiceHttp : kServiceHttps;
  *host = h;
  *path = p;
  *port = static_cast<uint16_t>(prt);
  return true;
}

std::string OverrideIniPath() {
  char16_t dir[1024];
  if (PALA_GetAppDir(dir, 1024) != 0) return {};
  return Narrow(zplat::U16View(dir)) + "/vururir.ini";
}

// Folds only A to Z, so the bytes of non-ASCII UTF-8 letters must match exactly.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

int32_t TextToInt(const char* text) {
  if (!text) return 0;
  errno = 0;
  // Reading stops at the first character that is no digit: "80abc" gives 80, "abc" gives 0.
  // Numbers too long for long long come back at its limits, so the clamps below catch them too.
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

std::u16string DecodeText(const char* text) {
  char16_t* wide = nullptr;
  if (!text || PALA_TextDecodeW1(text, &wide, 0) < 0 || !wide) return {};
  std::u16string s(wide);
  // The decoder's buffer is released here; the caller gets its own copy.
  PALA_FreeMemory(wide);
  return s;
}

void CopyWide(std::u16string_view s, char16_t* field, size_t cap) {
  if (!field || cap == 0) return;
  // One unit is kept for the terminator. With cap 4 and "ab" plus a surrogate pair, n starts at 3,
  // lands after the high half and drops to 2.
  size_t n = std::min(s.size(), cap - 1);
  if (n > 0 && n < s.size() && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;  // keep pairs whole
  std::memcpy(field, s.data(), n * sizeof(char16_t));
  field[n] = 0;
}

std::u16string Widen(std::string_view s) { return zplat::Utf8ToUtf16(s); }
std::string Narrow(std::u16string_view s) { return zplat::Utf16ToUtf8(s); }

void SetRequestOptions(HTTPC_CW3Client* http) {
  http->SetOption(HTTPC_OPTION_CONNECT_TIMEOUT, kHttpTimeoutMs, 0);
  http->SetOption(HTTPC_OPTION_CONNECT_RETRIES, 1, 0);
  http->SetOption(HTTPC_OPTION_SEND_TIMEOUT, kHttpTimeoutMs, 0);
  http->SetOption(HTTPC_OPTION_DATA_SEND_TIMEOUT, kHttpTimeoutMs, 0);
  http->SetOption(HTTPC_OPTION_RECEIVE_TIMEOUT, kHttpTimeoutMs, 0);
  http->SetOption(HTTPC_OPTION_DATA_RECEIVE_TIMEOUT, kHttpTimeoutMs, 0);
  // Nothing past this is an answer: reading stops there.
  http->SetOption(HTTPC_OPTION_BODY_LIMIT, kMaxAnswerBytes, 0);
}

namespace {

std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Whether the configured proxy server ("host:port", empty for any) is the one in use.
bool ProxyIsTheConfiguredOne(const char16_t* configured) {
  if (!configured[0]) return true;
  char16_t inUse[512] = {};
  int32_t autoDetect = 0, useProxy = 0;
  // When the proxy in use can't be determined, the answer is no, and the credentials stay unsent.
  if (PALA_GetIEProxyInfo(inUse, 512, &autoDetect, &useProxy) != 0 || !useProxy) return false;
  return LowerAscii(Narrow(zplat::U16View(inUse))) == LowerAscii(Narrow(zplat::U16View(configured)));
}

}  // namespace

void SetProxyCredentials(HTTPC_CW3Client* http) {
  OPNS_ProxyConfig cfg{};
  OPNA_GetConfig(OPN_CONFIG_PROXY, &cfg);
  // The fields are terminated by force because the length and comparison helpers read up to a
  // zero.
  cfg.user[127] = 0;
  cfg.password[127] = 0;
  cfg.server[127] = 0;
  if (!ProxyIsTheConfiguredOne(cfg.server)) cfg.user[0] = cfg.password[0] = 0;  // another proxy's
  const size_t userLen = zplat::U16Len(cfg.user), passLen = zplat::U16Len(cfg.password);
  if (userLen) http->SetOption(HTTPC_OPTION_PROXY_USERNAME, cfg.user, static_cast<uint32_t>(userLen), 0);
  else http->SetOption(HTTPC_OPTION_PROXY_USERNAME, 0u, 0);
  if (passLen) http->SetOption(HTTPC_OPTION_PROXY_PASSWORD, cfg.password, static_cast<uint32_t>(passLen), 0);
  else http->SetOption(HTTPC_OPTION_PROXY_PASSWORD, 0u, 0);
  // Writes through a volatile pointer can't be dropped by the compiler, although the array is not
  // read again.
  volatile char16_t* p = cfg.password;  // the password does not linger on the stack
  for (size_t i = 0; i < 128; ++i) p[i] = 0;
}

// The limit counts bytes received, not bytes kept. Five full chunks make 5115, so a sixth is still
// read: 4 more bytes pass at 5119, 5 more fail at 5120.
bool ReadAnswer(HTTPC_CW3Client* http, std::string* body) {
  body->clear();
  char buf[kReadChunk + 1];
  uint32_t total = 0;
  while (const uint32_t n = http->Response(buf, kReadChunk)) {
    if (total >= kMaxAnswerBytes) return false;
    buf[n] = 0;
    body->append(buf, std::strlen(buf));
    total += n;
  }
  return total > 0 && total < kMaxAnswerBytes;
}

}  // namespace helmora
