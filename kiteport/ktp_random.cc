/*
 * Fills buffers with random bytes from a replaceable source, getrandom by default, whose pointer
 * is atomic so that a swap and a concurrent draw do not race.
 */
#include "kiteport/ktp_random.h"

#include <sys/random.h>

#include <atomic>
#include <cstdint>

namespace kiteport {

namespace {
// Calls, short reads included, before the source counts as failing.
constexpr int kTries = 8;

std::atomic<KtpRandomSource> g_source{nullptr};

ssize_t SystemRandom(void* buffer, size_t length, unsigned flags) { return getrandom(buffer, length, flags); }
}  // namespace

bool KTP_Random(void* out, size_t n) {
  KtpRandomSource source = g_source.load(std::memory_order_acquire);
  if (source == nullptr) source = &SystemRandom;
  auto* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  for (int i = 0; i < kTries && got < n; ++i) {
    const ssize_t r = source(p + got, n - got, 0);
    // A failed call adds nothing yet uses up a try, so a source that keeps failing cannot keep
    // this loop running.
    if (r > 0) got += static_cast<size_t>(r);
  }
  return got == n;
}

void KTP_SetRandomSourceForTesting(KtpRandomSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace kiteport
