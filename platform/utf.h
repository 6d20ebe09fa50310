// The one UTF-8/UTF-16 codec. Invalid input (bad bytes, overlong forms, lone surrogates)
// becomes U+FFFD; cuts to a capacity happen only on code-point boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/api.h"

namespace zplat {

ZPLAT_API std::u16string Utf8ToUtf16(std::string_view in);
ZPLAT_API std::string Utf16ToUtf8(std::u16string_view in);

// Converts into dst with room for cap units including the terminator; writes the terminator
// and returns the units written before it. cap < 1 or a null dst writes nothing and returns -1.
ZPLAT_API int Utf8ToUtf16(std::string_view in, char16_t* dst, int cap);
ZPLAT_API int Utf16ToUtf8(std::u16string_view in, char* dst, int cap);

// Length of a terminated UTF-16 text (0 for null).
ZPLAT_API size_t U16Len(const char16_t* s);
inline std::u16string_view U16View(const char16_t* s) { return s ? std::u16string_view(s, U16Len(s)) : std::u16string_view(); }

}  // namespace zplat
