// Fuzz target: the STUN-like parser and the mapped-address reader over any datagram.
#include <cstddef>
#include <cstdint>

#include "velcona/wire.h"

using namespace velcona;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StunAttribute attrs[kStunMaxAttributes];
  StunMessage m{};
  m.attrs = attrs;
  if (Ser_BufToStruct(data, size, &m) == 0 && m.msg_class != kNotStunClass) {
    char ip[16];
    uint16_t port;
    (void)ReadMappedAddress(m, ip, &port);
    static uint8_t out[8 + kStunMaxAttributes * (4 + kStunValueRoom)];
    (void)Ser_StructToBuf(m, out, sizeof out);
  }
  return 0;
}
