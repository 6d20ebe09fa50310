// Values of the client's configuration file (an INI file; section and key names are
// case-insensitive; UTF-8 or UTF-16 with a byte-order mark).
#pragma once

#include <string>

namespace quantia {

// The value of key in section, at most maxChars UTF-16 units, converted to narrow text; ""
// when the file, section or key is missing.
std::string ReadConfigValue(const char* section, const char* key, size_t maxChars);

// The same from a given file.
std::string ReadProfileValue(const std::string& path, const char* section, const char* key,
                             size_t maxChars);

}  // namespace quantia
