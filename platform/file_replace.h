// Replacing a whole file at once: readers see the old contents or the new, never a part.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/api.h"

namespace zplat {

// Writes the bytes to a new file beside path (flushed to the disk first) and renames it over
// path. The file gets mode exactly. false on any failure; path is then as it was and no
// temporary file is left.
ZPLAT_API bool ReplaceFile(const std::string& path, const uint8_t* data, size_t size, mode_t mode);

}  // namespace zplat
