// The system root that stands in for the machine's system folders: ZERIVUD_SYSROOT when set
// (tests always set it), else ~/.zerivud. Known folders and the registry live below it.
#pragma once

#include <string>

#include "platform/api.h"

namespace zplat {

ZPLAT_API std::string SystemRoot();
// The per-user application data folder below the system root ("AppData/Roaming").
ZPLAT_API std::string AppDataDir();

}  // namespace zplat
