// Helpers shared by the location and the maintenance query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webvane.h"

namespace helmora {

// Service types of a split URL.
constexpr int32_t kServiceHttp = 3;
constexpr int32_t kServiceHttps = 4107;

// Answers are small; 5120 bytes or more is not an answer.
constexpr uint32_t kMaxAnswerBytes = 5120;
constexpr uint32_t kReadChunk = 1023;
// Time-outs of every request, milliseconds.
constexpr uint32_t kHttpTimeoutMs = 30000;
// Waits for a worker before a new query and when stopping, and in destructors.
constexpr uint32_t kStopWaitMs = 1000;
constexpr uint32_t kDestroyWaitMs = 100;
constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; )";

// Splits a URL: service type 3 (http) or 4107 (https), host, path with its query, port (the
// scheme's default when absent). false when it is not an http or https URL.
[[nodiscard]] bool AfxParseURL(const std::string& url, int32_t* serviceType, std::string* host,
                               std::string* path, uint16_t* port);

// "vururir.ini" in the program folder: the test override file.
std::string OverrideIniPath();

bool IEquals(std::string_view a, std::string_view b);
// The integer value of a text as the C library's atoi reads it, clamped to 32 bits.
int32_t TextToInt(const char* text);
// A wide copy of XML text (UTF-8) through Corelet's decoder.
std::u16string DecodeText(const char* text);
// Copies into a fixed field of cap units, terminated, never splitting a surrogate pair.
void CopyWide(std::u16string_view s, char16_t* field, size_t cap);
std::u16string Widen(std::string_view s);
std::string Narrow(std::u16string_view s);

// The request options used by both queries, in their order.
void SetRequestOptions(HTTPC_CW3Client* http);
// Proxy user name and password from configuration record 1004 (options 43 and 44).
void SetProxyCredentials(HTTPC_CW3Client* http);
// Reads the answer body: chunks of up to 1023 bytes, each kept up to its first zero byte.
// false when it is empty or 5120 bytes or longer.
[[nodiscard]] bool ReadAnswer(HTTPC_CW3Client* http, std::string* body);

}  // namespace helmora
