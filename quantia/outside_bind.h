// Outside libraries that Quantia binds by name around every use: a missing library or entry
// only disables what it offers.
#pragma once

#include <cstdint>

namespace quantia {

// The current stamp from Ledgerix; 0 when the library or its entry is missing.
int64_t GetLedgerStamp();

// gzip through Squashlet. 0 on success, -1 when the library or its entry is missing, else the
// entry's result. On entry *outLength is the capacity of out, on success the bytes written.
int32_t GzipCompressBuffer(const char* tempPath, const uint8_t* data, int32_t length, uint8_t* out,
                           int32_t* outLength);

}  // namespace quantia
