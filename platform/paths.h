// The system root that stands in for the machine's system folders: ZERIVUD_SYSROOT when set
// (tests always set it), else ".zerivud" in the user's home as the password database gives it.
// Known folders and the registry live below it. There is no shared fall-back folder: without
// a home the root is unknown and every path below it is empty, which callers treat as failure.
#pragma once

#include <string>
#include <string_view>

#include "platform/api.h"

namespace zplat {

// The root without a trailing '/', or empty when neither the variable nor a home is there.
ZPLAT_API std::string SystemRoot();
// The per-user application data folder below the system root ("AppData/Roaming"); empty
// without a root.
ZPLAT_API std::string AppDataDir();
// A path below the application data folder ("Zerivud/Config.ini"); empty without a root.
ZPLAT_API std::string AppDataPath(std::string_view relative);

}  // namespace zplat
