// Test peer: writes records through the Quantia library from a process of its own.
// Usage: quantia_cache_writer TAG COUNT
#include <cstdlib>
#include <string>

#include "quantia/quantia.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string content = std::string(argv[1]) + "-" + std::to_string(i);
    QUANTIAA_RunLog("proc", content.c_str());
  }
  return 0;
}
