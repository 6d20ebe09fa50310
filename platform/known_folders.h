// The machine-wide folders that programs look up by purpose, all below the system root so
// that tests never touch the real machine:
//   common desktop       <root>/Users/Public/Desktop
//   common programs      <root>/ProgramData/Microsoft/Windows/Start Menu/Programs
//   common app data      <root>/ProgramData
//   program files        <root>/Program Files
#pragma once

#include <string>

#include "platform/api.h"

namespace zplat {

enum class KnownFolder { kCommonDesktop, kCommonPrograms, kCommonAppData, kProgramFiles };

// The folder's path (no trailing slash), created with its parents when missing, as the
// system's folders always exist. Empty when it cannot be created or is not a folder.
ZPLAT_API std::string KnownFolderPath(KnownFolder folder);

// Creates a folder and every missing parent (mode 0755 before the umask). true when the path
// is a folder afterwards, also when it existed already; a symbolic link to a folder counts.
ZPLAT_API bool MakeFolderTree(const std::string& path);

}  // namespace zplat
