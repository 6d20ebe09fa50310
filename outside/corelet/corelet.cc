// The helper library: text conversion, memory, Base64, addresses, versions, URLs, paths,
// proxy settings, ISO times and the AES codec.
#include "corelet.h"

#include "outside/corelet/aes_cbc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/utf.h"

namespace corelet {
namespace {
const unsigned char kZeroIv[16] = {};

// Reads exactly n decimal digits at p and moves p past them; no sign, no blank.
bool Digits(const char*& p, int n, int* value) {
  int v = 0;
  // A terminating zero is not a digit, so a short string stops the loop before it reads past the
  // end. On failure p and *value keep their old values.
  for (int i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    v = v * 10 + (p[i] - '0');
  }
  p += n;
  *value = v;
  return true;
}

// The month must be 1 to 12, since it indexes the table; PALA_IsoToUnixTime tests that first in
// the same condition. 2000 is a leap year, 1900 is not.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

AesCbcZeroIv::~AesCbcZeroIv() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

bool AesCbcZeroIv::SetKey(const uint8_t key[32]) {
  zplat::MutexLock lk(&mu_);
  // Contexts are set up once per key; each call only resets the IV.
  if (!enc_) enc_ = EVP_CIPHER_CTX_new();
  if (!dec_) dec_ = EVP_CIPHER_CTX_new();
  // If any step fails, keyed_ becomes false and Run refuses to work, even when an earlier key had
  // been accepted. Padding is switched off after the init of each context, so output is as long as
  // the whole blocks of input.
  keyed_ = enc_ && dec_ &&
           EVP_CipherInit_ex(enc_, EVP_aes_256_cbc(), nullptr, key, kZeroIv, 1) == 1 &&
           EVP_CipherInit_ex(dec_, EVP_aes_256_cbc(), nullptr, key, kZeroIv, 0) == 1 &&
           EVP_CIPHER_CTX_set_padding(enc_, 0) == 1 && EVP_CIPHER_CTX_set_padding(dec_, 0) == 1;
  return keyed_;
}

int32_t AesCbcZeroIv::Run(bool encrypt, const uint8_t* in, int32_t length, uint8_t* out) {
  // Held for the whole operation because the contexts carry chaining state that a second caller
  // would disturb.
  zplat::MutexLock lk(&mu_);
  if (!keyed_ || !in || !out || length < 0) return -1;
  // For length 37 this is 32; the last 5 bytes are neither read nor written to out.
  const int32_t whole = length - length % 16;  // only whole blocks; the rest is left alone
  if (whole == 0) return 0;
  EVP_CIPHER_CTX* ctx = encrypt ? enc_ : dec_;
  int n1 = 0;
  int n2 = 0;
  // The null cipher and key keep those already set, and -1 keeps the direction. Resetting the IV
  // makes each call a message of its own, with no chaining from the call before.
  const bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kZeroIv, -1) == 1 &&
                  EVP_CipherUpdate(ctx, out, &n1, in, whole) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1;
  return ok ? n1 + n2 : -1;
}

}  // namespace corelet

namespace {

// Copies n elements and adds a zero, so data itself need not be terminated. The extra element also
// makes an empty copy a real block, which leaves null to mean that memory ran out. The block comes
// from malloc and is to be released with PALA_FreeMemory.
template <typename T>
T* NewCopy(const T* data, size_t n) {
  auto* p = static_cast<T*>(std::malloc((n + 1) * sizeof(T)));
  if (!p) return nullptr;
  if (n) std::memcpy(p, data, n * sizeof(T));
  p[n] = 0;
  return p;
}

// Strict dotted quad: four decimal fields of 1 to 3 digits, each 0..255, nothing else.
bool ParseDottedQuad(std::string_view s, int octets[4]) {
  int field = 0;
  size_t i = 0;
  for (; field < 4; ++field) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    int value = 0;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Stopping at the fourth digit keeps value at 999 or less, so it cannot overflow. Leading
      // zeros are read as decimal: "010" is 10.
      if (++digits > 3) return false;
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (value > 255) return false;
    octets[field] = value;
    if (field < 3) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Copies all or nothing: text that does not fit with its terminator leaves an empty string and
// returns -1. "abc" needs a cap of at least 4.
int CopyOut(const std::u16string& s, char16_t* buf, int32_t cap) {
  if (!buf || cap < 1) return -1;
  if (s.size() + 1 > static_cast<size_t>(cap)) {
    buf[0] = 0;
    return -1;
  }
  std::memcpy(buf, s.data(), s.size() * sizeof(char16_t));
  buf[s.size()] = 0;
  return 0;
}

// A reference-counted wrapper that turns a key of any length into the 32 bytes the cipher needs.
// It starts with one reference, owned by whoever created it, and the private destructor leaves
// Release as the way to destroy it.
class AesCodec final : public IAES {
 public:
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    // The count is kept in a local because refs_ is gone after the delete.
    const int32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  int32_t SetKey(const char* key, int32_t length) override {
    if (!key || length < 0) return -1;
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(key), static_cast<size_t>(length), digest);
    const bool ok = cipher_.SetKey(digest);
    // Unlike a plain memset just before return, this wipe is not optimised away.
    OPENSSL_cleanse(digest, sizeof digest);
    return ok ? 0 : -1;
  }
  // The last argument is ignored here and in Decrypt; out must have room for length rounded down
  // to a multiple of 16.
  int32_t Encrypt(int32_t mode, const uint8_t* in, int32_t length, uint8_t* out, int32_t) override {
    return Run(mode, in, length, out, true);
  }
  int32_t Decrypt(int32_t mode, const uint8_t* in, int32_t length, uint8_t* out, int32_t) override {
    return Run(mode, in, length, out, false);
  }

 private:
  ~AesCodec() = default;

  int32_t Run(int32_t mode, const uint8_t* in, int32_t length, uint8_t* out, bool encrypt) {
    if (mode != 0) return -1;
    return cipher_.Run(encrypt, in, length, out);
  }

  std::atomic<int32_t> refs_{1};
  corelet::AesCbcZeroIv cipher_;
};

}  // namespace

int32_t PALA_MB2WC(const char* src, char16_t* dst, int32_t cch) {
  if (!src) return -1;
  return zplat::Utf8ToUtf16(src, dst, cch);
}

int32_t PALA_WC2MB(const char16_t* src, char* dst, int32_t cb) {
  if (!src) return -1;
  return zplat::Utf16ToUtf8(zplat::U16View(src), dst, cb);
}

int32_t PALA_WC2MBEx(const char16_t* src, char** out) {
  if (!out) return -1;
  *out = nullptr;
  if (!src) return -1;
  const std::string s = zplat::Utf16ToUtf8(zplat::U16View(src));
  *out = NewCopy(s.data(), s.size());
  // The length leaves out the terminator, so an empty string returns 0 with a block that still has
  // to be freed.
  return *out ? static_cast<int32_t>(s.size()) : -1;
}

int32_t PALA_Utf8Encode(const char16_t* src, char** out) { return PALA_WC2MBEx(src, out); }

// The result counts UTF-16 units, not characters: one outside the basic plane counts as 2. The
// last argument is ignored.
int32_t PALA_TextDecodeW1(const char* utf8, char16_t** out, int32_t) {
  if (!out) return -1;
  *out = nullptr;
  if (!utf8) return -1;
  const std::u16string s = zplat::Utf8ToUtf16(utf8);
  *out = NewCopy(s.data(), s.size());
  return *out ? static_cast<int32_t>(s.size()) : -1;
}

// Fits the blocks from NewCopy and PALA_ReallocMemory, which come from the C allocator. A codec is
// given back through its Release instead.
void PALA_FreeMemory(void* p) { std::free(p); }
void PALA_DeleteMemoryArray(void* p) { std::free(p); }

int32_t PALA_ReallocMemory(void** block, size_t size) {
  if (!block) return -1;
  // Size 0 asks for one byte, because realloc with 0 may free the block and return null, which
  // would look like a failure. When realloc does fail, *block is untouched and still belongs to
  // the caller.
  void* p = std::realloc(*block, size ? size : 1);
  if (!p) return -1;
  *block = p;
  return 0;
}

int32_t PALA_Base64Encode1(const uint8_t* bytes, int32_t length, char** out) {
  if (!out) return -1;
  *out = nullptr;
  if (length < 0 || (!bytes && length > 0)) return -1;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  s.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
  int32_t i = 0;
  for (; i + 2 < length; i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes. "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    s += kAlphabet[v >> 18];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += kAlphabet[v & 63];
  }
  if (length - i == 1) {
    // The missing bytes count as zero bits: "M" gives 19 and 16, so "TQ==". With two bytes left,
    // "Ma" gives 19, 22 and 4, so "TWE=".
    const uint32_t v = uint32_t{bytes[i]} << 16;
    s += kAlphabet[v >> 18];
    s += kAlphabet[(v >> 12) & 63];
    s += "==";
  } else if (length - i == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    s += kAlphabet[v >> 18];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += '=';
  }
  *out = NewCopy(s.data(), s.size());
  return *out ? static_cast<int32_t>(s.size()) : -1;
}

int32_t PALA_CheckIPAddr(const char* text) {
  int octets[4];
  // 0 means a valid address and 1 anything else, null included, so the result must not be read as
  // a boolean.
  return text && ParseDottedQuad(text, octets) ? 0 : 1;
}

int32_t PALA_CheckIPAddrW(const char16_t* text) {
  if (!text) return 1;
  return PALA_CheckIPAddr(zplat::Utf16ToUtf8(zplat::U16View(text)).c_str());
}

int32_t PALA_GetIPByHost(const char* host, char* buf, int32_t cap) {
  if (!buf || cap < 1) return -1;
  buf[0] = 0;
  if (!host || !*host) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The call can block while the name is resolved. Only IPv4 was asked for, which is why the first
  // result can be read as a sockaddr_in.
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const bool ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(res);
  if (!ok || std::strlen(text) + 1 > static_cast<size_t>(cap)) return -1;
  std::memcpy(buf, text, std::strlen(text) + 1);
  return 0;
}

int32_t PALA_GetIPByHostW(const char16_t* host, char16_t* buf, int32_t cap) {
  if (!buf || cap < 1) return -1;
  buf[0] = 0;
  if (!host) return -1;
  // 16 bytes hold the longest dotted quad, 15 characters, and its terminator.
  char text[INET_ADDRSTRLEN];
  if (PALA_GetIPByHost(zplat::Utf16ToUtf8(zplat::U16View(host)).c_str(), text, sizeof text) != 0) return -1;
  return CopyOut(zplat::Utf8ToUtf16(text), buf, cap);
}

int32_t PALA_IPStr2Int(const char16_t* ip, int32_t octets[4]) {
  if (!ip || !octets) return -1;
  int o[4];
  if (!ParseDottedQuad(zplat::Utf16ToUtf8(zplat::U16View(ip)), o)) return -1;
  for (int i = 0; i < 4; ++i) octets[i] = o[i];
  return 0;
}

int32_t PALA_VersionCompare(const char* a, const char* b) {
  // Fields split at '.', each compared as a number; a missing field counts as 0.
  const char* pa = a ? a : "";
  const char* pb = b ? b : "";
  // Goes on until both strings end. "1.10" against "1.9" gives 1, since 10 > 9 in the second
  // field; "1" against "1.0" gives 0. Null behaves like an empty string.
  while (*pa || *pb) {
    uint64_t va = 0;
    uint64_t vb = 0;
    while (std::isdigit(static_cast<unsigned char>(*pa))) va = std::min<uint64_t>(va * 10 + (*pa++ - '0'), UINT32_MAX);
    while (std::isdigit(static_cast<unsigned char>(*pb))) vb = std::min<uint64_t>(vb * 10 + (*pb++ - '0'), UINT32_MAX);
    // Only the leading digits of a field count. The rest is skipped up to the next dot, so "2b"
    // equals "2" and "v1" counts as 0. Values stop at UINT32_MAX, so larger fields compare equal.
    if (va != vb) return va < vb ? -1 : 1;
    while (*pa && *pa != '.') ++pa;
    while (*pb && *pb != '.') ++pb;
    if (*pa == '.') ++pa;
    if (*pb == '.') ++pb;
  }
  return 0;
}

int32_t PALA_ParseURLA(const char* url, int32_t* scheme, char* host, int32_t hostCap, char* path,
                       int32_t pathCap, int32_t* port) {
  if (!url || !scheme || !host || hostCap < 1 || !path || pathCap < 1 || !port) return -1;
  host[0] = 0;
  path[0] = 0;
  *scheme = 0;
  *port = 0;
  std::string_view u(url);
  const size_t sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return -1;
  std::string name(u.substr(0, sep));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Stays 0 for another scheme, which is accepted with *scheme 0 and with port 0 unless the URL
  // names one.
  int32_t defPort = 0;
  if (name == "http") {
    *scheme = PALA_SCHEME_HTTP, defPort = 80;
  } else if (name == "https") {
    *scheme = PALA_SCHEME_HTTPS, defPort = 443;
  }
  std::string_view rest = u.substr(sep + 3);
  // The fragment is the client's own business and never part of the request.
  rest = rest.substr(0, rest.find('#'));
  // The authority is cut off before '@' and ':' are looked for, so those characters in a path or
  // query are not mistaken for user data or a port.
  const size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view pathPart = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view hostPart = authority;
  int32_t p = defPort;
  // A colon with a ']' after it belongs to a bracketed IPv6 address: "[::1]" has no port,
  // "[::1]:80" has port 80. The host keeps its brackets.
  if (const size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    std::string_view digits = authority.substr(colon + 1);
    // "h.example:" with nothing after the colon keeps the default port.
    if (!digits.empty()) {
      // Five digits at most keep p at 99999 or less, so the sum cannot overflow before the range
      // check.
      if (digits.size() > 5) return -1;
      p = 0;
      for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        p = p * 10 + (c - '0');
      }
      if (p > 65535) return -1;
    }
  }
  if (hostPart.empty()) return -1;
  // Both lengths are checked before either buffer is written, so a path that is too long does not
  // leave a host behind.
  if (hostPart.size() + 1 > static_cast<size_t>(hostCap)) return -1;
  std::string pathText = pathPart.empty() ? std::string("/") : std::string(pathPart);
  if (pathText[0] != '/') pathText = "/" + pathText;
  if (pathText.size() + 1 > static_cast<size_t>(pathCap)) return -1;
  std::memcpy(host, hostPart.data(), hostPart.size());
  host[hostPart.size()] = 0;
  std::memcpy(path, pathText.c_str(), pathText.size() + 1);
  *port = p;
  return 0;
}

int32_t PALA_GetAppDir(char16_t* buf, int32_t cap) {
  return CopyOut(zplat::Utf8ToUtf16(zplat::ProgramDir()), buf, cap);
}

int32_t PALA_GetConfigFilePath(char16_t* buf, int32_t cap) {
  const std::string path = zplat::AppDataPath("Zerivud/Config.ini");
  if (path.empty()) {
    // CopyOut is not reached on this way out, so the buffer is emptied here.
    if (buf && cap > 0) buf[0] = 0;
    return -1;
  }
  return CopyOut(zplat::Utf8ToUtf16(path), buf, cap);
}

int32_t PALA_GetIEProxyInfo(char16_t* buf, int32_t cap, int32_t* autoDetect, int32_t* useProxy) {
  if (!buf || cap < 1) return -1;
  buf[0] = 0;
  if (autoDetect) *autoDetect = 0;
  if (useProxy) *useProxy = 0;
  const char* value = nullptr;
  // The first variable that is set and not empty wins. Clearing value after each miss keeps an
  // empty last variable from being taken as a proxy.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    value = std::getenv(name);
    if (value && *value) break;
    value = nullptr;
  }
  // Having no proxy is a success, with an empty buffer and *useProxy 0.
  if (!value) return 0;
  std::string_view v(value);
  if (const size_t sep = v.find("://"); sep != std::string_view::npos) v = v.substr(sep + 3);
  if (const size_t at = v.rfind('@'); at != std::string_view::npos) v = v.substr(at + 1);  // no credentials
  if (const size_t slash = v.find('/'); slash != std::string_view::npos) v = v.substr(0, slash);
  if (CopyOut(zplat::Utf8ToUtf16(v), buf, cap) != 0) return -1;
  if (useProxy) *useProxy = v.empty() ? 0 : 1;
  return 0;
}

int32_t PALA_IsoToUnixTime(const char* text, int64_t* out) {
  if (!text || !out) return -1;
  const char* p = text;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The order of the tests keeps p inside the string: each step runs only if the one before
  // matched, and a terminator in place of '-' ends the parse at once.
  if (!corelet::Digits(p, 4, &y) || *p++ != '-' || !corelet::Digits(p, 2, &mo) || *p++ != '-' ||
      !corelet::Digits(p, 2, &d))
    return -1;
  // The time is optional; a date alone means midnight. Seconds are optional too, and a fraction
  // needs at least one digit but is dropped.
  if (*p == 'T' || *p == 't' || *p == ' ') {
    ++p;
    if (!corelet::Digits(p, 2, &h) || *p++ != ':' || !corelet::Digits(p, 2, &mi)) return -1;
    if (*p == ':') {
      ++p;
      if (!corelet::Digits(p, 2, &s)) return -1;
      if (*p == '.' || *p == ',') {
        ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
      }
    }
  }
  // A time without a zone is taken as UTC.
  int64_t offset = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    const int sign = *p == '-' ? -1 : 1;
    ++p;
    int oh = 0, om = 0;
    if (!corelet::Digits(p, 2, &oh)) return -1;
    // Accepts "+05", "+0530" and "+05:30".
    if (*p == ':') {
      ++p;
      if (!corelet::Digits(p, 2, &om)) return -1;
    } else if (*p) {
      if (!corelet::Digits(p, 2, &om)) return -1;
    }
    if (oh > 23 || om > 59) return -1;
    // Seconds ahead of UTC, subtracted at the end: "+05:30" is 19800, so 05:30 there is 00:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (*p) return -1;
  // A leap second (":60") is a valid time; any other field out of its range is not.
  if (mo < 1 || mo > 12 || d < 1 || d > corelet::DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 60) return -1;
  // Days from the civil date (proleptic Gregorian), independent of the local zone.
  const int yy = y - (mo <= 2);
  // Years are counted from March, which puts a leap day at the end of its year. An era is 400 such
  // years, or 146097 days. Subtracting 399 makes the division round down for a negative year: -1
  // falls in era -1.
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  // The day within the March-based year: 1 March gives 0 and 1 January gives 306.
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01. That date has era 4, yoe 369 and doy 306, so doe is 135080,
  // and 584388 + 135080 - 719468 = 0.
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  *out = days * 86400 + h * 3600 + mi * 60 + s - offset;
  return 0;
}

// The caller owns the one reference and ends it with Release. Until SetKey succeeds, Encrypt and
// Decrypt return -1.
int32_t PALA_CreateAESCodec(IAES** out) {
  if (!out) return -1;
  *out = new (std::nothrow) AesCodec;
  return *out ? 0 : -1;
}
