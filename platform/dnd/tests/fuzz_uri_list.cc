// File lists dropped by other programs: the parser must never crash, every path it gives is
// absolute and free of NUL bytes, and a list written back from its paths reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dnd/data_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> paths =
      zplat::PathsFromUriList(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string again;
  for (const std::string& p : paths) {
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) abort();
    again += "file://";
    for (unsigned char c : p) {
      static const char* hex = "0123456789ABCDEF";
      if (c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        again += static_cast<char>(c);
      } else {
        again += '%';
        again += hex[c >> 4];
        again += hex[c & 15];
      }
    }
    again += "\r\n";
  }
  if (zplat::PathsFromUriList(again) != paths) abort();
  return 0;
}
