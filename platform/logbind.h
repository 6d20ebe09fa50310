// Logging through Tracelet bound by name, as Velcona and Helmora do. The library is found by
// the loading rule of platform/module.h for the calling module, at the first record, and its
// entries are kept from then on: the library is never unloaded, so a record costs no loader
// call (and no loader lock, which a module's destructor may hold while it waits for a thread
// that is logging). A missing library or entry drops the record and nothing else happens.
// Each call returns the logging entry's result, or -1 when the library or the entry is missing.
#pragma once

#include "platform/api.h"
#include "platform/module.h"

namespace zplat {

ZPLAT_API int LogByNameAFor(const void* callerAddress, const char* module, const char* text, int level);
ZPLAT_API int LogByNameWFor(const void* callerAddress, const char16_t* module, const char16_t* text,
                            int level);

inline int LogByNameA(const char* module, const char* text, int level) {
  return LogByNameAFor(reinterpret_cast<const void*>(&ThisModuleAnchor), module, text, level);
}
inline int LogByNameW(const char16_t* module, const char16_t* text, int level) {
  return LogByNameWFor(reinterpret_cast<const void*>(&ThisModuleAnchor), module, text, level);
}

}  // namespace zplat
