// Unguessable values of the module: session ids (the only credential of a TCP link, a direct
// connection test and a relay pairing), sequence values (UDP slot ids and traversal transaction
// ids) and connection-test values. All of them come from the kernel's random source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velcona {

// Fills `out` with a new session id: 40 lower-case hexadecimal characters (SHA-1 of a module
// counter, 32 random bytes and the local IPv4 address) and a zero.
void MakeSid(char* out, size_t cap);
template <size_t N>
void MakeSid(char (&out)[N]) {
  static_assert(N >= 41, "a session id needs 40 characters and a zero");
  MakeSid(out, N);
}

// A new random 32-bit value, never 0 and never 0xFFFFFFFF (the values that meant "unset").
uint32_t NextSequenceValue();

// A new random 16-bit connection-test value.
uint16_t NewTestValue();

// `len` random bytes from getrandom (retried until all arrived).
void RandomBytes(void* out, size_t len);

}  // namespace velcona
