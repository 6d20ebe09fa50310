// Helpers of the string format for this library's own use.
#pragma once

#include <cstdint>

#include "platform/xmldom/bstr.h"

namespace zplat {

// Shortens s (allocated for at least len units) to len units.
void SysTrimStringLen(BSTR s, uint32_t len);

}  // namespace zplat
