// Entry point of the compression library Squashlet ("Squashlet.dll" -> libSquashlet.so), bound
// by name.
#pragma once

#include <cstdint>

enum : int32_t {
  GZIPA_OK = 0,
  GZIPA_BAD_ARGUMENT = 1,
  GZIPA_BUFFER_TOO_SMALL = 2,  // the output did not fit; *length untouched
  GZIPA_FAILED = 3,
};

// gzip (RFC 1952) of length bytes of data into out. On entry *length is the capacity of out, on
// success the number of bytes written. Works in memory; tempPath is accepted for the callers'
// sake and never used.
extern "C" __attribute__((visibility("default"))) int32_t GZIPA_CompressBuffer(
    const char* tempPath, const uint8_t* data, int32_t length, uint8_t* out, int32_t* outLength);
using GZIPA_CompressBufferFn = int32_t (*)(const char*, const uint8_t*, int32_t, uint8_t*, int32_t*);
