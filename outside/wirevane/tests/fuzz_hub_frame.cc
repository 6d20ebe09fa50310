// Fuzz target: a frame body as the hub or the library receives it, and the record it carries
// rebuilt as the receiving library would.
#include <cstddef>
#include <cstdint>

#include "outside/wirevane/hub_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirevane::Frame f;
  if (!wirevane::ParseFrame(data, size, &f)) return 0;
  if (f.type == wirevane::FrameType::kDeliver || f.type == wirevane::FrameType::kSend) {
    auto rebuilt = wirevane::RebuildRecord(f.entry, f.record, f.parts);
    if (rebuilt) (void)wirevane::IdAt(f.record, 200);
  }
  return 0;
}
