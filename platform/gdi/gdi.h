// Device contexts and 32-bit bitmaps for the imaging code, on pixman: the least of the
// platform's drawing calls that the GIF player and the image list use (memory contexts,
// compatible bitmaps, fills, copies, device-independent transfers, colour-keyed and alpha
// blits, icons made of a colour and a mask bitmap).
//
// Every bitmap is 32 bits per pixel, stored top-down as 0xAARRGGBB words; the display has the
// same depth, so "compatible" always means this format. Drawing to a bitmap leaves its alpha
// byte at 0xFF except where a caller writes pixels itself (AlphaBlend sources carry
// premultiplied alpha). A context draws into the bitmap selected into it; a new memory context
// holds a 1 x 1 bitmap of its own, as on the platform the code was written for.
//
// Objects belong to the thread that uses them; nothing here locks.
#pragma once

#include <cstdint>

#include "platform/api.h"
#include "platform/window.h"

namespace zplat {

struct GdiBitmap;
struct GdiDc;
struct GdiIcon;
using Hbitmap = GdiBitmap*;
using Hdc = GdiDc*;
using Hicon = GdiIcon*;

struct Point {
  int32_t x = 0, y = 0;
};
struct Size {
  int32_t cx = 0, cy = 0;
};

// A colour as the platform packs it: 0x00BBGGRR.
using ColorRef = uint32_t;
constexpr ColorRef Rgb(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<ColorRef>(r) | (static_cast<ColorRef>(g) << 8) | (static_cast<ColorRef>(b) << 16);
}
constexpr uint8_t GetRValue(ColorRef c) { return static_cast<uint8_t>(c); }
constexpr uint8_t GetGValue(ColorRef c) { return static_cast<uint8_t>(c >> 8); }
constexpr uint8_t GetBValue(ColorRef c) { return static_cast<uint8_t>(c >> 16); }
// The opaque pixel word for a colour.
constexpr uint32_t PixelOf(ColorRef c) {
  return 0xFF000000u | (static_cast<uint32_t>(GetRValue(c)) << 16) |
         (static_cast<uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
}

// The display: 32 bits per pixel, one plane.
constexpr int32_t kDisplayBitsPerPixel = 32;
enum DeviceCap : int32_t { kCapBitsPixel = 12, kCapPlanes = 14 };

// Bitmaps larger than this many pixels are refused: a bitmap's size often comes from a file.
constexpr int64_t kMaxBitmapPixels = int64_t{1} << 28;

// A new bitmap of the display's format, all pixels 0 (black); null for a size of 0 or less,
// beyond kMaxBitmapPixels, or when memory is exhausted.
ZPLAT_API Hbitmap CreateBitmap32(int32_t width, int32_t height);
// The same; the context is only there for the platform's shape (every context is 32-bit).
ZPLAT_API Hbitmap CreateCompatibleBitmap(Hdc dc, int32_t width, int32_t height);
// False for null or a bitmap still selected into a context.
ZPLAT_API bool DeleteBitmap(Hbitmap bitmap);

// The pixel memory of a bitmap: `stride` words from one row to the next, top row first.
struct SurfaceView {
  uint32_t* bits = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
};
ZPLAT_API bool GetBitmapSurface(Hbitmap bitmap, SurfaceView* view);

// A memory context compatible with `dc` (null: the display) holding a 1 x 1 bitmap of its own;
// null when memory is exhausted.
ZPLAT_API Hdc CreateCompatibleDC(Hdc dc);
// Frees the context and its own 1 x 1 bitmap; a bitmap selected into it stays with its owner.
ZPLAT_API bool DeleteDC(Hdc dc);
// Selects a bitmap (one context at a time) and returns the one selected before; null when the
// bitmap is selected elsewhere or an argument is null.
ZPLAT_API Hbitmap SelectBitmap(Hdc dc, Hbitmap bitmap);
ZPLAT_API Hbitmap GetCurrentBitmap(Hdc dc);
// kCapBitsPixel -> 32, kCapPlanes -> 1, anything else 0.
ZPLAT_API int32_t GetDeviceCaps(Hdc dc, int32_t cap);
// Stretch modes are remembered for the platform's shape; transfers here never stretch.
constexpr int32_t kColorOnColor = 3;
ZPLAT_API int32_t SetStretchBltMode(Hdc dc, int32_t mode);

// Fills the rectangle (cut to the bitmap) with an opaque colour.
ZPLAT_API bool FillRect(Hdc dc, const Rect& rect, ColorRef color);
// Copies a w x h block from src (sx, sy) to dst (x, y), both cut to their bitmaps.
ZPLAT_API bool BitBlt(Hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, Hdc src, int32_t sx, int32_t sy);
// Copies src's block (sx, sy, sw, sh) scaled to (x, y, w, h), nearest pixel, leaving out every
// source pixel whose colour equals `key` (alpha ignored). False when a size is 0 or less.
ZPLAT_API bool TransparentBlt(Hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, Hdc src, int32_t sx,
                              int32_t sy, int32_t sw, int32_t sh, ColorRef key);
// Draws src's block scaled to (x, y, w, h) over dst with the source's per-pixel premultiplied
// alpha (nearest pixel), cut to `clip` when not null. False when a size is 0 or less.
ZPLAT_API bool AlphaBlend(Hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, Hdc src, int32_t sx,
                          int32_t sy, int32_t sw, int32_t sh, const Rect* clip = nullptr);

// Device-independent bitmaps: the platform's header layout (40 bytes). A positive height means
// the rows are stored bottom-up, a negative one top-down; rows are padded to 4 bytes. Only
// uncompressed 32-bit pixels (blue, green, red, unused) are transferred here.
#pragma pack(push, 1)
struct BitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
#pragma pack(pop)
static_assert(sizeof(BitmapInfoHeader) == 40);
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kDibRgbColors = 0;

// Bytes of one row of a 32-bit DIB (width × 4) and of the whole image; 0 when they would not
// fit 32 bits or the width or height is 0 or less.
ZPLAT_API uint32_t DibImageSize(int32_t width, int32_t height);

// Reads `lines` rows of the bitmap, starting at scan line `start` counted from the bottom as in
// the DIB's own order, into `bits` laid out as `info` says (32 bits, width of the bitmap).
// Returns the rows copied, 0 on a bad argument (the bitmap must not be selected elsewhere than
// in `dc`).
ZPLAT_API int32_t GetDIBits(Hdc dc, Hbitmap bitmap, uint32_t start, uint32_t lines, void* bits,
                            const BitmapInfoHeader* info, uint32_t usage);
// Copies the DIB block (xSrc, ySrc, w, h), ySrc counted from the bottom row of the image as on
// the platform, to (x, y) of the context's bitmap, cut to both. Returns the rows set, 0 on a
// bad argument.
ZPLAT_API int32_t SetDIBitsToDevice(Hdc dc, int32_t x, int32_t y, uint32_t w, uint32_t h, int32_t xSrc,
                                    int32_t ySrc, uint32_t startScan, uint32_t lines, const void* bits,
                                    const BitmapInfoHeader* info, uint32_t usage);

// Icons: a colour bitmap and a mask bitmap of the same size; a mask pixel that is not black
// marks a transparent pixel. Without a mask the colour bitmap's alpha bytes are the mask
// (premultiplied). The icon keeps copies; null on a bad argument.
ZPLAT_API Hicon CreateIconIndirect(Hbitmap color, Hbitmap mask);
ZPLAT_API bool DestroyIcon(Hicon icon);
// New copies of the icon's bitmaps (the caller deletes them); *mask is null when the icon has
// none.
ZPLAT_API bool GetIconInfo(Hicon icon, Hbitmap* color, Hbitmap* mask);

}  // namespace zplat
