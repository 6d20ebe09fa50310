// Logging through Tracelet bound by name around every record, as Velcona and Helmora do:
// load "Tracelet.dll", look up the entry, call it once, unload. A missing library or entry
// drops the record and nothing else happens.
#pragma once

#include "platform/api.h"

namespace zplat {

ZPLAT_API void LogByNameA(const char* module, const char* text, int level);
ZPLAT_API void LogByNameW(const char16_t* module, const char16_t* text, int level);

}  // namespace zplat
