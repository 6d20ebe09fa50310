// Length-prefixed UTF-16 strings in the platform's string format: a 32-bit byte count sits
// right before the characters, which end with a null unit. A null BSTR reads as empty.
// Strings that a library hands out are freed by their receiver with SysFreeString.
#pragma once

#include <cstdint>

#include "platform/api.h"

namespace zplat {

using BSTR = char16_t*;

// A copy of the null-terminated text s; null for a null s or when memory runs out.
ZPLAT_API BSTR SysAllocString(const char16_t* s);
// A string of len units copied from s (zeros when s is null); null when memory runs out.
ZPLAT_API BSTR SysAllocStringLen(const char16_t* s, uint32_t len);
ZPLAT_API void SysFreeString(BSTR s);
// Length in UTF-16 units, from the prefix (so embedded nulls count); 0 for null.
ZPLAT_API uint32_t SysStringLen(BSTR s);

}  // namespace zplat
