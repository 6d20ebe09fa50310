// Where the build puts a module's compiled resources: one allocated ELF note (so it is mapped
// with the module and listed in its program headers) whose descriptor is the .res image. The
// assembly that makes the note is written by zv_resources (cmake/zv.cmake) with these values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/api.h"

namespace zplat::res {

inline constexpr char kResourceNoteName[] = "ZvResources";  // with its terminator
inline constexpr uint32_t kResourceNoteType = 0x5253;       // "RS"

// The .res image embedded in a loaded module (nullptr: the running program), in place; an
// empty span when the handle names no loaded module or the module carries no resources
// (*error then says which).
ZPLAT_API std::span<const uint8_t> EmbeddedImage(void* module, std::string* error = nullptr);

}  // namespace zplat::res
