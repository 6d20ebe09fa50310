// Test peer: a second client process that uploads from the shared cache.
// Usage: quantia_upload_peer URL STOPFILE  (runs until STOPFILE exists)
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quantia/quantia.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  QUANTIAA_Start(argv[1]);
  while (access(argv[2], F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  QUANTIAA_Stop();
  return 0;
}
