// Fuzz target: the accepting side's checks of the link greeting over any bytes.
#include <cstddef>
#include <cstdint>

#include "velcona/wire.h"

using namespace velcona;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kSid[] = "0123456789abcdef0123456789abcdef01234567";
  (void)IsGreetHello(data, size);
  (void)CheckGreetSid(data, size, kSid);
  if (size > kGreetHelloBytes) (void)CheckGreetSid(data + kGreetHelloBytes, size - kGreetHelloBytes, kSid);
  return 0;
}
