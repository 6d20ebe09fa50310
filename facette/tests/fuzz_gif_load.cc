// Loading a GIF into a player from any bytes: decoding, the strip's bounds and its building.
#include <cstddef>
#include <cstdint>

#include "facette/gif_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  facette::CGIFPlayer player(nullptr);
  if (player.LoadMemory(data, static_cast<uint32_t>(size)) == 1) {
    // A loaded strip draws without reading outside its bits.
    zplat::Hdc dc = zplat::CreateCompatibleDC(nullptr);
    zplat::Hbitmap bmp = zplat::CreateBitmap32(16, 16);
    zplat::Hbitmap old = zplat::SelectBitmap(dc, bmp);
    const zplat::Rect r{0, 0, 16, 16};
    player.SetRect(&r);
    player.Draw(dc);
    zplat::SelectBitmap(dc, old);
    zplat::DeleteBitmap(bmp);
    zplat::DeleteDC(dc);
  }
  return 0;
}
