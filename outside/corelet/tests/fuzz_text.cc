// Fuzzes the helper library's parsers of outside text: URLs, ISO times, versions, addresses,
// and the text codec behind the conversions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corelet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();
  int32_t scheme, port;
  char host[64], path[64];
  PALA_ParseURLA(s, &scheme, host, sizeof host, path, sizeof path, &port);
  int64_t t;
  PALA_IsoToUnixTime(s, &t);
  PALA_VersionCompare(s, "1.2.3");
  PALA_CheckIPAddr(s);
  char16_t wide[16];
  PALA_MB2WC(s, wide, 16);
  char narrow[16];
  PALA_WC2MB(wide, narrow, 16);
  char* b64 = nullptr;
  PALA_Base64Encode1(data, static_cast<int32_t>(size), &b64);
  PALA_FreeMemory(b64);
  return 0;
}
