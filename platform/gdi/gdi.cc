/*
 * Implements the contexts, bitmaps and icons as plain heap objects, with pixman used only for the
 * alpha blend. A selected bitmap and its context point at each other, and selection, deletion and
 * GetDIBits rely on those links to keep a bitmap in one context at a time. Drawing calls find
 * their bitmap through Target(), cut the work to its bounds and write its pixel words directly or
 * through a pixman image over the same memory. In the drawing calls that return bool, a block cut
 * away completely still counts as success. Icons hold and hand out copies, so they share no pixels
 * with a caller.
 */
#include "platform/gdi/gdi.h"

#include <pixman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// px holds width * height words with no padding between rows, so pixel (x, y) is px[y * width +
// x]. The size does not change after creation.
struct zplat::GdiBitmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> px;
  // The context that has this bitmap selected, or null; a back link, not ownership. While it is
  // set, DeleteBitmap refuses the bitmap.
  GdiDc* selected_in = nullptr;
};

// Owns only `own`. `current` points either at `own` or at a caller's bitmap, and its selected_in
// points back here.
struct zplat::GdiDc {
  GdiBitmap* own = nullptr;      // the 1 x 1 bitmap every memory context starts with
  GdiBitmap* current = nullptr;  // the bitmap drawn into
  int32_t stretch_mode = 1;
};

struct zplat::GdiIcon {
  std::unique_ptr<GdiBitmap> color;
  std::unique_ptr<GdiBitmap> mask;
};

namespace zplat {
namespace {

// Shared by all creators of bitmaps. Running out of memory, for the object or for its pixels,
// comes back as null and not as an exception.
GdiBitmap* NewBitmap(int32_t width, int32_t height) {
  // The product is taken in 64 bits because 65536 x 65536 does not fit 32 and could slip past the
  // limit.
  if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxBitmapPixels) return nullptr;
  auto* b = new (std::nothrow) GdiBitmap;
  if (!b) return nullptr;
  try {
    b->px.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0u);
  } catch (const std::bad_alloc&) {
    delete b;
    return nullptr;
  }
  b->width = width;
  b->height = height;
  return b;
}

// `src` must not be null. The copy starts unselected, whatever context the source is in.
GdiBitmap* CopyBitmap(const GdiBitmap* src) {
  GdiBitmap* b = NewBitmap(src->width, src->height);
  // NewBitmap already made px this long, so the assignment needs no new memory.
  if (b) b->px = src->px;
  return b;
}

GdiBitmap* Target(Hdc dc) { return dc ? dc->current : nullptr; }

// Cuts a block copy to the destination's and the source's bounds; false when nothing is left.
bool ClipCopy(int32_t* x, int32_t* y, int32_t* w, int32_t* h, int32_t* sx, int32_t* sy, const GdiBitmap& dst,
              const GdiBitmap& src) {
  // Handles one axis. Cutting the start of one side moves the other side's start by the same
  // amount, so pixels keep their pairing: d = -2, s = 1, len = 5 becomes d = 0, s = 3, len = 3.
  // The length is then limited by what remains on both sides and may end up 0 or negative.
  auto cut = [](int32_t* d, int32_t* s, int32_t* len, int32_t dlim, int32_t slim) {
    if (*d < 0) {
      *s -= *d;
      *len += *d;
      *d = 0;
    }
    if (*s < 0) {
      *d -= *s;
      *len += *s;
      *s = 0;
    }
    *len = std::min({*len, dlim - *d, slim - *s});
  };
  cut(x, sx, w, dst.width, src.width);
  cut(y, sy, h, dst.height, src.height);
  return *w > 0 && *h > 0;
}

// Rectangles that do not overlap give one with right <= left or bottom <= top, and a further
// Intersect keeps it so; callers test Empty() before drawing.
Rect Intersect(const Rect& a, const Rect& b) {
  return Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
}

// The image uses the bitmap's own memory, so the bitmap must outlive it. The stride is in bytes;
// kMaxBitmapPixels keeps width * 4 within an int.
pixman_image_t* Wrap(GdiBitmap* b, pixman_format_code_t format) {
  return pixman_image_create_bits(format, b->width, b->height, b->px.data(), b->width * 4);
}

// A longer header passes, since only the fields of the first 40 bytes are read. The size check
// also refuses images whose byte count would not fit 32 bits.
bool ValidDib(const BitmapInfoHeader* info, uint32_t usage) {
  return info && info->biSize >= 40 && info->biWidth > 0 && info->biHeight != 0 && info->biBitCount == 32 &&
         info->biCompression == kBiRgb && usage == kDibRgbColors &&
         DibImageSize(info->biWidth, info->biHeight < 0 ? -info->biHeight : info->biHeight) != 0;
}

}  // namespace

Hbitmap CreateBitmap32(int32_t width, int32_t height) { return NewBitmap(width, height); }

Hbitmap CreateCompatibleBitmap(Hdc, int32_t width, int32_t height) { return NewBitmap(width, height); }

bool DeleteBitmap(Hbitmap bitmap) {
  if (!bitmap || bitmap->selected_in) return false;
  delete bitmap;
  return true;
}

// The view points into the bitmap's own pixels: writes through it show at once, and it is valid
// until the bitmap is deleted.
bool GetBitmapSurface(Hbitmap bitmap, SurfaceView* view) {
  if (!bitmap || !view) return false;
  *view = SurfaceView{bitmap->px.data(), bitmap->width, bitmap->height, bitmap->width};
  return true;
}

Hdc CreateCompatibleDC(Hdc) {
  auto* dc = new (std::nothrow) GdiDc;
  if (!dc) return nullptr;
  dc->own = NewBitmap(1, 1);
  if (!dc->own) {
    delete dc;
    return nullptr;
  }
  // Both directions of the link are set before the context is handed out; the other calls use
  // dc->current without a null check.
  dc->own->selected_in = dc;
  dc->current = dc->own;
  return dc;
}

bool DeleteDC(Hdc dc) {
  if (!dc) return false;
  // Without this, a caller's bitmap would keep pointing at the freed context and DeleteBitmap
  // would refuse it from then on.
  if (dc->current) dc->current->selected_in = nullptr;
  dc->own->selected_in = nullptr;
  delete dc->own;
  delete dc;
  return true;
}

Hbitmap SelectBitmap(Hdc dc, Hbitmap bitmap) {
  if (!dc || !bitmap) return nullptr;
  // Selecting the bitmap that this context already holds is allowed and returns that same bitmap.
  if (bitmap->selected_in && bitmap->selected_in != dc) return nullptr;
  GdiBitmap* old = dc->current;
  // The old link is cleared before the new one is set; in the other order, selecting the current
  // bitmap again would leave it marked as unselected.
  old->selected_in = nullptr;
  bitmap->selected_in = dc;
  dc->current = bitmap;
  return old;
}

Hbitmap GetCurrentBitmap(Hdc dc) { return dc ? dc->current : nullptr; }

int32_t GetDeviceCaps(Hdc, int32_t cap) {
  if (cap == kCapBitsPixel) return kDisplayBitsPerPixel;
  if (cap == kCapPlanes) return 1;
  return 0;
}

int32_t SetStretchBltMode(Hdc dc, int32_t mode) {
  if (!dc) return 0;
  const int32_t old = dc->stretch_mode;
  dc->stretch_mode = mode;
  return old;
}

bool FillRect(Hdc dc, const Rect& rect, ColorRef color) {
  GdiBitmap* b = Target(dc);
  if (!b) return false;
  const Rect r = Intersect(rect, Rect{0, 0, b->width, b->height});
  if (r.Empty()) return true;
  const uint32_t pixel = PixelOf(color);
  for (int32_t row = r.top; row < r.bottom; ++row) {
    // The right and bottom edges are exclusive: left 0 and right 2 fill columns 0 and 1.
    uint32_t* p = b->px.data() + static_cast<size_t>(row) * b->width;
    std::fill(p + r.left, p + r.right, pixel);
  }
  return true;
}

bool BitBlt(Hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, Hdc src, int32_t sx, int32_t sy) {
  GdiBitmap* d = Target(dst);
  GdiBitmap* s = Target(src);
  if (!d || !s) return false;
  if (!ClipCopy(&x, &y, &w, &h, &sx, &sy, *d, *s)) return true;
  // Rows in the order that keeps an overlapping copy within one bitmap intact.
  const bool up = d == s && y > sy;
  for (int32_t i = 0; i < h; ++i) {
    // Copying rows 0 and 1 down to rows 1 and 2 must move row 1 first, or row 0 would overwrite it
    // before it is read. Overlap inside a single row is left to memmove.
    const int32_t row = up ? h - 1 - i : i;
    std::memmove(d->px.data() + static_cast<size_t>(y + row) * d->width + x,
                 s->px.data() + static_cast<size_t>(sy + row) * s->width + sx, static_cast<size_t>(w) * 4);
  }
  return true;
}

bool TransparentBlt(Hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, Hdc src, int32_t sx, int32_t sy,
                    int32_t sw, int32_t sh, ColorRef key) {
  GdiBitmap* d = Target(dst);
  GdiBitmap* s = Target(src);
  if (!d || !s || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;
  const uint32_t keyPixel = PixelOf(key) & 0x00FFFFFFu;
  for (int32_t v = 0; v < h; ++v) {
    const int32_t dy = y + v;
    // Samples at the centre of each target pixel, in whole numbers: scaling 2 rows to 4 gives (1,
    // 3, 5, 7) * 2 / 8, so source rows 0, 0, 1, 1. Target and source bounds are tested per pixel,
    // so cutting does not shift the scale.
    const int64_t syy = sy + (int64_t{2} * v + 1) * sh / (int64_t{2} * h);
    if (dy < 0 || dy >= d->height || syy < 0 || syy >= s->height) continue;
    for (int32_t u = 0; u < w; ++u) {
      const int32_t dx = x + u;
      const int64_t sxx = sx + (int64_t{2} * u + 1) * sw / (int64_t{2} * w);
      if (dx < 0 || dx >= d->width || sxx < 0 || sxx >= s->width) continue;
      const uint32_t p = s->px[static_cast<size_t>(syy) * s->width + static_cast<size_t>(sxx)];
      if ((p & 0x00FFFFFFu) == keyPixel) continue;
      d->px[static_cast<size_t>(dy) * d->width + dx] = p | 0xFF000000u;
    }
  }
  return true;
}

bool AlphaBlend(Hdc dst, int32_t x, int32_t y, int32_t w, int32_t h, Hdc src, int32_t sx, int32_t sy,
                int32_t sw, int32_t sh, const Rect* clip) {
  GdiBitmap* d = Target(dst);
  GdiBitmap* s = Target(src);
  if (!d || !s || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;
  // Only the area drawn is cut; x, y, w and h keep their values because the scale and the source
  // offsets below are worked out from the whole block.
  Rect area = Intersect(Rect{x, y, x + w, y + h}, Rect{0, 0, d->width, d->height});
  if (clip) area = Intersect(area, *clip);
  if (area.Empty()) return true;
  pixman_image_t* si = Wrap(s, PIXMAN_a8r8g8b8);
  pixman_image_t* di = Wrap(d, PIXMAN_a8r8g8b8);
  bool ok = si && di;
  if (ok) {
    // Destination offsets from (x, y) map to the source block: scale, then move to (sx, sy).
    pixman_transform_t t;
    pixman_transform_init_identity(&t);
    // pixman maps target coordinates back to the source, so the factor is source over target: 2
    // pixels drawn 4 wide give 0.5.
    t.matrix[0][0] = pixman_double_to_fixed(static_cast<double>(sw) / w);
    t.matrix[1][1] = pixman_double_to_fixed(static_cast<double>(sh) / h);
    t.matrix[0][2] = pixman_int_to_fixed(sx);
    t.matrix[1][2] = pixman_int_to_fixed(sy);
    ok = pixman_image_set_transform(si, &t);
    pixman_image_set_filter(si, PIXMAN_FILTER_NEAREST, nullptr, 0);
    // The source offset is the distance from the uncut block's corner: with x = -3 the area starts
    // at 0, and the offset 3 skips the columns cut off.
    pixman_image_composite32(PIXMAN_OP_OVER, si, nullptr, di, area.left - x, area.top - y, 0, 0, area.left,
                             area.top, area.right - area.left, area.bottom - area.top);
  }
  if (si) pixman_image_unref(si);
  if (di) pixman_image_unref(di);
  return ok;
}

uint32_t DibImageSize(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  // Two 31-bit sizes times 4 stay below 2^64, so the product cannot wrap before it is compared.
  const uint64_t size = uint64_t{static_cast<uint32_t>(width)} * 4u * static_cast<uint32_t>(height);
  return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

int32_t GetDIBits(Hdc dc, Hbitmap bitmap, uint32_t start, uint32_t lines, void* bits,
                  const BitmapInfoHeader* info, uint32_t usage) {
  if (!dc || !bitmap || !bits || !ValidDib(info, usage)) return 0;
  if (bitmap->selected_in && bitmap->selected_in != dc) return 0;
  const int32_t height = info->biHeight < 0 ? -info->biHeight : info->biHeight;
  if (info->biWidth != bitmap->width || height != bitmap->height) return 0;
  if (start >= static_cast<uint32_t>(height)) return 0;
  // Subtracting from the height avoids start + lines, which could wrap for a large `lines`.
  lines = std::min(lines, static_cast<uint32_t>(height) - start);
  const bool bottomUp = info->biHeight > 0;
  auto* out = static_cast<uint32_t*>(bits);
  for (uint32_t k = 0; k < lines; ++k) {
    const uint32_t dibRow = start + k;
    // In a bottom-up image of height 2, DIB row 0 is bitmap row 1. The output is indexed by k, so
    // `bits` begins with row `start`.
    const uint32_t row = bottomUp ? static_cast<uint32_t>(height) - 1 - dibRow : dibRow;
    const uint32_t* in = bitmap->px.data() + static_cast<size_t>(row) * bitmap->width;
    uint32_t* o = out + static_cast<size_t>(k) * bitmap->width;
    // The fourth byte of a DIB pixel is unused here, so the alpha is written as 0.
    for (int32_t i = 0; i < bitmap->width; ++i) o[i] = in[i] & 0x00FFFFFFu;
  }
  return static_cast<int32_t>(lines);
}

int32_t SetDIBitsToDevice(Hdc dc, int32_t x, int32_t y, uint32_t w, uint32_t h, int32_t xSrc, int32_t ySrc,
                          uint32_t startScan, uint32_t lines, const void* bits, const BitmapInfoHeader* info,
                          uint32_t usage) {
  GdiBitmap* d = Target(dc);
  if (!d || !bits || !ValidDib(info, usage) || w > INT32_MAX || h > INT32_MAX) return 0;
  const int64_t width = info->biWidth;
  const int64_t height = info->biHeight < 0 ? -int64_t{info->biHeight} : info->biHeight;
  const bool bottomUp = info->biHeight > 0;
  const auto* in = static_cast<const uint32_t*>(bits);
  int32_t set = 0;
  for (int64_t v = 0; v < static_cast<int64_t>(h); ++v) {
    // Row v of the block from its top; the DIB row index in storage order.
    const int64_t fromTop = bottomUp ? height - (ySrc + static_cast<int64_t>(h)) + v : ySrc + v;
    if (fromTop < 0 || fromTop >= height) continue;
    // With a bottom-up height of 4, ySrc = 1 and h = 2, v = 0 gives fromTop 1 and DIB row 2, then
    // v = 1 gives DIB row 1.
    const int64_t dibRow = bottomUp ? height - 1 - fromTop : fromTop;
    // `bits` holds only the scans from startScan on, `lines` of them; rows outside that band are
    // skipped, and the index below is relative to startScan.
    if (dibRow < startScan || dibRow >= int64_t{startScan} + lines) continue;
    const int64_t dy = y + v;
    if (dy < 0 || dy >= d->height) continue;
    const uint32_t* src = in + static_cast<size_t>(dibRow - startScan) * static_cast<size_t>(width);
    for (int64_t u = 0; u < static_cast<int64_t>(w); ++u) {
      const int64_t sx = xSrc + u;
      const int64_t dx = x + u;
      if (sx < 0 || sx >= width || dx < 0 || dx >= d->width) continue;
      d->px[static_cast<size_t>(dy) * d->width + static_cast<size_t>(dx)] = src[sx] | 0xFF000000u;
    }
    ++set;
  }
  return set;
}

Hicon CreateIconIndirect(Hbitmap color, Hbitmap mask) {
  if (!color) return nullptr;
  if (mask && (mask->width != color->width || mask->height != color->height)) return nullptr;
  // The holder frees a half-built icon on the early returns below.
  auto icon = std::unique_ptr<GdiIcon>(new (std::nothrow) GdiIcon);
  if (!icon) return nullptr;
  icon->color.reset(CopyBitmap(color));
  if (!icon->color) return nullptr;
  if (mask) {
    icon->mask.reset(CopyBitmap(mask));
    if (!icon->mask) return nullptr;
  }
  return icon.release();
}

bool DestroyIcon(Hicon icon) {
  if (!icon) return false;
  delete icon;
  return true;
}

bool GetIconInfo(Hicon icon, Hbitmap* color, Hbitmap* mask) {
  if (!icon || !color || !mask) return false;
  *color = CopyBitmap(icon->color.get());
  *mask = icon->mask ? CopyBitmap(icon->mask.get()) : nullptr;
  // The caller gets everything or nothing: if either copy fails, the other is freed and both
  // results are null.
  if (!*color || (icon->mask && !*mask)) {
    delete *color;
    delete *mask;
    *color = *mask = nullptr;
    return false;
  }
  return true;
}

}  // namespace zplat
