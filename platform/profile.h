// Private profile files (INI) in place of the system's profile functions: "[section]" lines,
// "key=value" pairs, comment lines starting with ';' or '#'. Section and key names compare
// without regard to ASCII case; values are trimmed of surrounding blanks and lose one pair of
// surrounding quotes. The first matching section and key win. Files are UTF-8 (a leading byte
// order mark is skipped); files over kMaxProfileBytes are not read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/api.h"

namespace zplat {

inline constexpr size_t kMaxProfileBytes = 1 << 20;

// The value, or def when the file, the section or the key is missing.
ZPLAT_API std::string GetProfileString(const std::string& path, std::string_view section,
                                       std::string_view key, std::string_view def = {});
// The value read as a decimal integer (leading digits, optional sign), def when missing or
// not a number.
ZPLAT_API int32_t GetProfileInt(const std::string& path, std::string_view section,
                                std::string_view key, int32_t def);
// Sets (or, with a null value, removes) one key; creates the file and the section when
// missing. The file is rewritten atomically; a new file gets the given mode, an existing one
// keeps its own. Section, key and value must be single lines (a key without '='). false on
// any failure, leaving the file as it was.
ZPLAT_API bool WriteProfileString(const std::string& path, std::string_view section,
                                  std::string_view key, const std::string* value,
                                  mode_t newFileMode = 0644);

}  // namespace zplat
