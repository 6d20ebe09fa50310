// Any bytes as a .res image, and every entry (and the bytes themselves) through every typed
// reader: nothing may crash or read outside the input.
#include <cstddef>
#include <cstdint>

#include "platform/res/resources.h"

namespace {

void AllReaders(std::span<const uint8_t> d) {
  using namespace zplat::res;
  (void)ParseStringBlock(d);
  (void)ParseDialog(d);
  (void)ParseMenu(d);
  (void)ParseAccelerators(d);
  (void)ParseToolbar(d);
  (void)ParseVersion(d);
  (void)ParseBitmap(d);
  (void)ParseIconImage(d);
  (void)ParseIconGroup(d);
  (void)ParseCursorGroup(d);
  (void)ParseCursor(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  AllReaders(bytes);
  zplat::res::ResourceSet set;
  if (set.Parse(bytes)) {
    for (const auto& e : set.entries()) AllReaders(e.data);
    (void)set.LoadString(105);
  }
  return 0;
}
