// Free space on the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/api.h"

namespace zplat {

// Bytes that an unprivileged caller may still write on the file system of path, or of its
// nearest existing parent when path does not exist yet (a relative path is taken from the
// current folder). false when no such folder can be asked.
ZPLAT_API bool FreeBytesForCaller(const std::string& path, uint64_t* bytes);

}  // namespace zplat
