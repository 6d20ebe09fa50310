/*
 * Checks the drawing, DIB and icon calls on images small enough to work out by hand. The tests
 * draw through Canvas objects, whose pixels are set and read straight from bitmap memory, so the
 * expected values do not depend on the call being tested. Canvas::At drops the alpha byte, so
 * comparisons made through it cover the colour only.
 */
#include "platform/gdi/gdi.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace zplat;

// A memory context with its own bitmap of w x h, freed with the holder.
struct Canvas {
  Canvas(int32_t w, int32_t h) : dc(CreateCompatibleDC(nullptr)), bmp(CreateBitmap32(w, h)) {
    // `old` is the context's own 1 x 1 bitmap, kept so that the destructor can put it back.
    old = SelectBitmap(dc, bmp);
  }
  ~Canvas() {
    // The order matters: DeleteBitmap refuses a bitmap that is still selected, and the context
    // must still exist for the swap.
    SelectBitmap(dc, old);
    DeleteBitmap(bmp);
    DeleteDC(dc);
  }
  uint32_t At(int32_t x, int32_t y) const {
    SurfaceView v;
    GetBitmapSurface(bmp, &v);
    return v.bits[y * v.stride + x] & 0x00FFFFFFu;
  }
  void Set(int32_t x, int32_t y, uint32_t p) {
    SurfaceView v;
    GetBitmapSurface(bmp, &v);
    v.bits[y * v.stride + x] = p;
  }
  Hdc dc;
  Hbitmap bmp;
  Hbitmap old;
};

TEST(Gdi, BitmapSizesAndSelection) {
  EXPECT_EQ(CreateBitmap32(0, 4), nullptr);
  EXPECT_EQ(CreateBitmap32(4, -1), nullptr);
  // 2^15 * 2^15 is 2^30 pixels, above the limit of 2^28.
  EXPECT_EQ(CreateBitmap32(1 << 15, 1 << 15), nullptr);  // beyond kMaxBitmapPixels
  Canvas a(4, 4);
  Hdc other = CreateCompatibleDC(a.dc);
  EXPECT_EQ(SelectBitmap(other, a.bmp), nullptr) << "a bitmap is selected into one context at a time";
  EXPECT_FALSE(DeleteBitmap(a.bmp)) << "a selected bitmap stays";
  EXPECT_EQ(GetDeviceCaps(a.dc, kCapBitsPixel), 32);
  EXPECT_EQ(GetDeviceCaps(a.dc, kCapPlanes), 1);
  // A new context starts with mode 1, and each call returns the mode it replaces.
  EXPECT_EQ(SetStretchBltMode(a.dc, kColorOnColor), 1);
  EXPECT_EQ(SetStretchBltMode(a.dc, 1), kColorOnColor);
  DeleteDC(other);
}

TEST(Gdi, FillAndCopyAreCutToTheBitmaps) {
  Canvas dst(5, 4), src(3, 3);
  // Cut to the bitmap, this leaves columns 0 and 1 of row 0.
  ASSERT_TRUE(FillRect(dst.dc, Rect{-2, -2, 2, 1}, Rgb(0x10, 0x20, 0x30)));
  EXPECT_EQ(dst.At(0, 0), 0x102030u);
  EXPECT_EQ(dst.At(1, 0), 0x102030u);
  EXPECT_EQ(dst.At(2, 0), 0u);
  EXPECT_EQ(dst.At(0, 1), 0u);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) src.Set(x, y, 0xFF000000u | (y * 3 + x + 1));
  // Source block (1,1)-(3,3) lands at (3,2); the part beyond the target's right edge is cut.
  ASSERT_TRUE(BitBlt(dst.dc, 3, 2, 3, 3, src.dc, 1, 1));
  // Source pixels are numbered from 1 along the rows, so (1, 1) holds 1 * 3 + 1 + 1 = 5.
  EXPECT_EQ(dst.At(3, 2), 5u);
  EXPECT_EQ(dst.At(4, 2), 6u);
  EXPECT_EQ(dst.At(3, 3), 8u);
  EXPECT_EQ(dst.At(4, 3), 9u);
  // A negative source origin moves the target origin with it.
  Canvas d2(3, 3);
  ASSERT_TRUE(BitBlt(d2.dc, 0, 0, 3, 3, src.dc, -1, 0));
  // Source column -1 does not exist, so the copy starts at target column 1 with a width of 2, and
  // column 0 stays untouched.
  EXPECT_EQ(d2.At(0, 0), 0u);
  EXPECT_EQ(d2.At(1, 0), 1u);
  EXPECT_EQ(d2.At(2, 0), 2u);
}

TEST(Gdi, TransparentBltLeavesTheKeyOut) {
  Canvas dst(4, 2), src(2, 1);
  FillRect(dst.dc, Rect{0, 0, 4, 2}, Rgb(9, 9, 9));
  src.Set(0, 0, 0xFF00FF00u);  // the key
  src.Set(1, 0, 0xFF0000FFu);
  // Each source column covers two target columns, and the single source row fills both target
  // rows.
  ASSERT_TRUE(TransparentBlt(dst.dc, 0, 0, 4, 2, src.dc, 0, 0, 2, 1, Rgb(0, 0xFF, 0)));
  EXPECT_EQ(dst.At(0, 0), 0x090909u);
  EXPECT_EQ(dst.At(1, 1), 0x090909u);
  EXPECT_EQ(dst.At(2, 0), 0x0000FFu);
  EXPECT_EQ(dst.At(3, 1), 0x0000FFu);
  EXPECT_FALSE(TransparentBlt(dst.dc, 0, 0, 0, 2, src.dc, 0, 0, 2, 1, 0));
}

TEST(Gdi, AlphaBlendComposesScalesAndClips) {
  Canvas dst(4, 4), src(2, 2);
  FillRect(dst.dc, Rect{0, 0, 4, 4}, Rgb(0, 0, 200));
  src.Set(0, 0, 0xFFFF0000u);  // opaque red
  src.Set(1, 0, 0x00000000u);  // transparent
  src.Set(0, 1, 0x80800000u);  // half red, premultiplied
  src.Set(1, 1, 0xFF00FF00u);
  const Rect clip{0, 0, 4, 3};
  ASSERT_TRUE(AlphaBlend(dst.dc, 0, 0, 4, 4, src.dc, 0, 0, 2, 2, &clip));
  EXPECT_EQ(dst.At(0, 0), 0xFF0000u);
  EXPECT_EQ(dst.At(1, 1), 0xFF0000u);
  EXPECT_EQ(dst.At(2, 0), 200u) << "transparent source leaves the target";
  EXPECT_EQ(dst.At(3, 2), 0x00FF00u);
  const uint32_t half = dst.At(0, 2);
  // Row 2 samples source row 1. Red is the premultiplied 0x80 added to no red; blue is 200 * (255
  // - 128) / 255, about 99.6, hence the tolerance of 1.
  EXPECT_EQ(half >> 16, 0x80u);
  EXPECT_NEAR(static_cast<int>(half & 0xFF), 100, 1);
  EXPECT_EQ(dst.At(0, 3), 200u) << "outside the clip rectangle";
}

TEST(Gdi, DibRoundTripBottomUpAndTopDown) {
  Canvas c(3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) c.Set(x, y, 0xFF000000u | (0x10 * y + x));
  // biSize and biPlanes keep their defaults, and the positive height makes the rows bottom-up.
  BitmapInfoHeader info;
  info.biWidth = 3;
  info.biHeight = 2;
  info.biBitCount = 32;
  info.biSizeImage = DibImageSize(3, 2);
  EXPECT_EQ(info.biSizeImage, 24u);
  std::vector<uint32_t> bits(6);
  ASSERT_EQ(GetDIBits(c.dc, c.bmp, 0, 2, bits.data(), &info, kDibRgbColors), 2);
  // Bottom-up: the first stored row is the bitmap's last.
  EXPECT_EQ(bits, (std::vector<uint32_t>{0x10, 0x11, 0x12, 0x00, 0x01, 0x02}));
  // The slot (1..2) copied back to (0,0) of another bitmap lands upright.
  Canvas d(2, 2);
  ASSERT_EQ(SetDIBitsToDevice(d.dc, 0, 0, 2, 2, 1, 0, 0, 2, bits.data(), &info, kDibRgbColors), 2);
  // Bitmap row 0 is stored second, so its column 1 is bits[4], which is 0x01.
  EXPECT_EQ(d.At(0, 0), 0x01u);
  EXPECT_EQ(d.At(1, 1), 0x12u);
  info.biHeight = -2;
  ASSERT_EQ(GetDIBits(c.dc, c.bmp, 0, 2, bits.data(), &info, kDibRgbColors), 2);
  // With a negative height, the bitmap's top row is stored first.
  EXPECT_EQ(bits[0], 0x00u);
  info.biBitCount = 24;
  EXPECT_EQ(GetDIBits(c.dc, c.bmp, 0, 2, bits.data(), &info, kDibRgbColors), 0);
  // 2^16 * 2^15 * 4 is 2^33 bytes.
  EXPECT_EQ(DibImageSize(1 << 16, 1 << 15), 0u) << "beyond 32 bits";
}

TEST(Gdi, IconsKeepCopies) {
  Canvas color(2, 1), mask(2, 1);
  color.Set(0, 0, 0xFF112233u);
  mask.Set(1, 0, 0xFFFFFFFFu);
  Hicon icon = CreateIconIndirect(color.bmp, mask.bmp);
  ASSERT_NE(icon, nullptr);
  // Changing the original after the icon is made must not show in the copy read back below.
  color.Set(0, 0, 0);
  Hbitmap c = nullptr, m = nullptr;
  ASSERT_TRUE(GetIconInfo(icon, &c, &m));
  SurfaceView v;
  GetBitmapSurface(c, &v);
  EXPECT_EQ(v.bits[0], 0xFF112233u);
  ASSERT_NE(m, nullptr);
  // The copies from GetIconInfo belong to the caller and are freed apart from the icon.
  DeleteBitmap(c);
  DeleteBitmap(m);
  DestroyIcon(icon);
  // A mask 3 pixels wide does not match the colour bitmap's width of 2.
  Canvas wrong(3, 1);
  EXPECT_EQ(CreateIconIndirect(color.bmp, wrong.bmp), nullptr);
}

}  // namespace
