// Fuzz target: control and data messages in both framings, and the test frame.
#include <cstddef>
#include <cstdint>

#include "velcona/wire.h"

using namespace velcona;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool tcp : {false, true}) {
    uint32_t type;
    ControlMessagePtr info;
    if (ParseControlMessage(data, tcp, size, &type, &info) == 0 && type == kMsgData) {
      volatile uint8_t sink = 0;
      for (int32_t i = 0; i < info->payload_size; ++i) sink = sink ^ info->u.payload[i];
    }
  }
  uint16_t step, value;
  (void)ParseTestFrame(data, size, &step, &value);
  return 0;
}
