// Fuzz target: the two media readers, into a small room and into a new block, and the writers
// over what they read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "velcona/wire.h"

using namespace velcona;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t room[64];
  std::vector<uint8_t> out(size + 128);
  for (size_t r : {sizeof room, size_t{0}}) {
    MediaRecord m{};
    m.payload = r ? room : nullptr;
    if (RtpToRecord(&m, data, size, r) == 0) {
      (void)RecordToRtp(m, out.data(), out.size());
      (void)RtpToTcpFrame(m, out.data(), out.size());
      if (m.payload != room) std::free(m.payload);
    }
    MediaRecord t{};
    t.payload = r ? room : nullptr;
    if (TcpFrameToRecord(data, size, &t, r) == 0) {
      (void)RecordToRtp(t, out.data(), out.size());
      if (t.payload != room) std::free(t.payload);
    }
  }
  return 0;
}
