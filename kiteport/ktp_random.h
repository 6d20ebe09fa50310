// Randomness that anything relies on (the author string, session keys) comes from getrandom.
// Tests replace the source to see what the callers do when it keeps failing.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kiteport {

using KtpRandomSource = ssize_t (*)(void* buffer, size_t length, unsigned flags);

// Fills n bytes. false when the source kept failing (a few tries, interrupted calls and short
// reads included): the caller must then go without, never fall back to something guessable.
[[nodiscard]] bool KTP_Random(void* out, size_t n);

// nullptr restores getrandom.
void KTP_SetRandomSourceForTesting(KtpRandomSource source);

}  // namespace kiteport
