// Values of the client's configuration file.
#pragma once

#include <string>

namespace quantia {

// The value of key in section of the client's configuration file, cut to at most maxChars
// UTF-16 units (as the fixed wide buffer it is read into); "" when missing.
std::string ReadConfigValue(const char* section, const char* key, size_t maxChars);

}  // namespace quantia
