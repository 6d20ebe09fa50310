#include "velcona/ids.h"

#include <errno.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <string>

#include "velcona/net_util.h"

namespace velcona {

namespace {
std::atomic<uint32_t> g_sid_counter{0};
// The counter's decimal text goes into a field of this many bytes, padded with zeros.
constexpr size_t kCounterField = 10;
constexpr size_t kSidRandomBytes = 32;
}  // namespace

void RandomBytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail otherwise once the pool is ready; never hand out a weak value.
      std::abort();
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void MakeSid(char* out, size_t cap) {
  if (!out || cap < 2 * SHA_DIGEST_LENGTH + 1) return;
  const uint32_t count = g_sid_counter.fetch_add(1) + 1;
  uint8_t input[kCounterField + kSidRandomBytes + 16] = {};
  const std::string digits = std::to_string(count);  // at most 10 characters
  std::memcpy(input, digits.data(), digits.size());
  RandomBytes(input + kCounterField, kSidRandomBytes);
  char ip[16] = {};
  GetLocalIPv4(ip);
  const size_t ip_len = strnlen(ip, sizeof ip);
  std::memcpy(input + kCounterField + kSidRandomBytes, ip, ip_len);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(input, kCounterField + kSidRandomBytes + ip_len, digest);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[2 * SHA_DIGEST_LENGTH] = '\0';
}

uint32_t NextSequenceValue() {
  uint32_t v;
  do {
    RandomBytes(&v, sizeof v);
  } while (v == 0 || v == 0xFFFFFFFFu);
  return v;
}

uint16_t NewTestValue() {
  uint16_t v;
  RandomBytes(&v, sizeof v);
  return v;
}

}  // namespace velcona
