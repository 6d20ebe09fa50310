// Test peer: a client process that exits while its upload runs.
// Usage: quantia_exit_peer URL GOFILE  (records one action, starts the sender, returns from main
// once GOFILE exists)
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quantia/quantia.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  QUANTIAA_RunLog("exit", "while uploading");
  QUANTIAA_Start(argv[1]);
  while (access(argv[2], F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
