// Record builders: one JSON text per event, members in byte order of their names, compact,
// ending with one "\n".
#pragma once

#include <json/json.h>

#include <string>

namespace quantia {

// Compact JSON with bytes of 128 and above passed through unchanged, plus the trailing "\n".
std::string WriteJson(const Json::Value& value);
// Parses with comments allowed; false when the text is not JSON.
bool ParseJson(const char* begin, const char* end, Json::Value* out);
// A real number with that many decimals and a decimal point, in any locale.
std::string FixedText(double d, int decimals);
// A value as record text: integers as signed 32-bit "%d", reals "%f", strings unchanged,
// booleans "1"/"0", anything else "".
std::string JsonValueToText(const Json::Value& value);

// Each returns the record text; null texts count as "".
std::string BuildSysInfo();
std::string BuildErrorLog(const char* error_type, int level, const char* module_name,
                          const char* file_name, const char* method_name, int file_line,
                          const char* scene_id, const char* error_info);
std::string BuildUpdateLog(const char* from_version, const char* up_version, const char* up_src,
                           const char* up_type);
std::string BuildCheckLog(const char* location, const char* function, const char* content);
std::string BuildUserFeedbackLog(const char* type, const char* subject, const char* content);
std::string BuildRunLog(const char* type, const char* content);
std::string BuildInterfaceLog(const char* type, const char* id, const char* time);
std::string BuildRunLogEx(const char* json);

}  // namespace quantia
