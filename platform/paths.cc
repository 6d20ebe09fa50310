#include "platform/paths.h"

#include <cstdlib>

namespace zplat {

std::string SystemRoot() {
  if (const char* r = std::getenv("ZERIVUD_SYSROOT"); r && *r) {
    std::string s(r);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.zerivud";
}

std::string AppDataDir() { return SystemRoot() + "/AppData/Roaming"; }

}  // namespace zplat
