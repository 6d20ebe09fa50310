// Entry point of the stamp library Ledgerix ("Ledgerix.dll" -> libLedgerix.so), bound by name.
#pragma once

#include <cstdint>

// The current stamp: milliseconds since 1970-01-01 UTC (the platform's replaceable wall clock).
extern "C" __attribute__((visibility("default"))) int64_t LDXA_GetCurrentStamp();
using LDXA_GetCurrentStampFn = int64_t (*)();
