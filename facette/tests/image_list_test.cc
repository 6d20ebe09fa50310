// The image list: creation, growth, resampling to the cell size (against ImageMagick's resize),
// removal, deletion, drawing, deep copies, and refused allocations that leave it consistent.
#include "facette/image_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "facette/app.h"
#include "tools/testsupport/gif_tools.h"
#include "tools/testsupport/temp_dir.h"

namespace {

// Lists made by NewInstance go back through FreeInstance rather than plain delete, even when an
// ASSERT ends a test early.
struct FreeList {
  void operator()(CXImageList* l) const { CXImageList::FreeInstance(l); }
};
using List = std::unique_ptr<CXImageList, FreeList>;

List NewList() { return List(CXImageList::NewInstance()); }

// A w x h bitmap of one colour, or a smooth pattern when `color` is 0.
zplat::Hbitmap Bitmap(int w, int h, uint32_t color = 0) {
  zplat::Hbitmap b = zplat::CreateBitmap32(w, h);
  zplat::SurfaceView v;
  // The stride counts 32-bit pixels, not bytes, so pixel (x, y) is at y * stride + x.
  zplat::GetBitmapSurface(b, &v);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A given colour is made opaque: 0x112233 is written as 0xFF112233. Black cannot be asked
      // for, as 0 selects the pattern.
      v.bits[y * v.stride + x] = color ? 0xFF000000u | color : zvtest::SmoothPattern(x, y);
    }
  }
  return b;
}

// A picture made from a bitmap, owned by the caller.
CxImage* Picture(int w, int h, uint32_t color = 0) {
  zplat::Hbitmap b = Bitmap(w, h, color);
  CxImage* p = CxImage::NewInstance();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EXPECT_TRUE(p->CreateFromHBITMAP(b, nullptr));
  // The bitmap goes before the picture is used, so the tests rely on the picture holding pixels of
  // its own.
  zplat::DeleteBitmap(b);
  return p;
}

TEST(CXImageList, CreateEdgeCases) {
  struct Case {
    int32_t w, h, initial;
    int32_t result, capacity;
  };
  // A cell side of zero or less is refused and leaves capacity 0. An initial count of 0 or -5
  // falls back to 10, while 3 is taken as given.
  const Case cases[] = {
      {0, 16, 0, 0, 0}, {16, -1, 0, 0, 0}, {16, 16, 0, 1, 10}, {16, 16, -5, 1, 10}, {16, 16, 3, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " initial " + std::to_string(c.initial));
    List l = NewList();
    EXPECT_EQ(l->Create(c.w, c.h, c.initial), c.result);
    EXPECT_EQ(l->CapacityForTesting(), c.capacity);
  }
  List l = NewList();
  ASSERT_EQ(l->Create(16, 16, 0), 1);
  // A second Create reports success but changes nothing: the cells stay 16 x 16 and the capacity
  // stays 10, not 5.
  EXPECT_EQ(l->Create(32, 24, 5), 1) << "already made";
  EXPECT_EQ(l->GetImageWidth(), 16);
  EXPECT_EQ(l->GetImageHeight(), 16);
  EXPECT_EQ(l->CapacityForTesting(), 10);
}

TEST(CXImageList, AddGrowsByTenAndRefusesWhatItCannotTake) {
  List l = NewList();
  zplat::Hbitmap b = Bitmap(16, 16);
  EXPECT_EQ(l->Add(b), -1) << "not created: the bitmap form frees its picture (the leak check sees it)";
  CxImage* p = Picture(16, 16);
  // A refused Add leaves the picture with the caller, so p is still usable when it is added again
  // below.
  EXPECT_EQ(l->Add(p, 0), -1);
  ASSERT_EQ(l->Create(16, 16, 0), 1);
  EXPECT_EQ(l->Add(nullptr, 1), -1);
  CxImage* empty = CxImage::NewInstance();
  EXPECT_EQ(l->Add(empty, 0), -1) << "not valid";
  // Ten adds exactly fill the first array; the eleventh has to grow it from 10 to 20.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(l->Add(b), i);
  EXPECT_EQ(l->CapacityForTesting(), 10);
  EXPECT_EQ(l->Add(p, 0), 10);
  EXPECT_EQ(l->GetImage(10), p) << "taken over as it came";
  EXPECT_EQ(l->CapacityForTesting(), 20);
  EXPECT_EQ(l->GetImageCount(), 11);
  EXPECT_EQ(l->GetImage(11), nullptr);
  EXPECT_EQ(l->GetImage(-1), nullptr);
  // The list refused this picture, so it is freed here. p is not, since the list took it over.
  CxImage::FreeInstance(empty);
  zplat::DeleteBitmap(b);
  zplat::Hicon bad = nullptr;
  EXPECT_EQ(l->Add(bad), -1);
}

TEST(CXImageList, RefusedGrowthAndCopiesLeaveTheListAsItWas) {
  List l = NewList();
  // Capacity 2 is filled by the two adds below, so the third must grow the array.
  ASSERT_EQ(l->Create(4, 4, 2), 1);
  CxImage* a = Picture(4, 4, 0x112233);
  CxImage* b = Picture(4, 4, 0x445566);
  ASSERT_EQ(l->Add(a, 0), 0);
  // With 1 as second argument the list stores a copy and b stays the caller's; with 0 it takes the
  // picture itself. That is why b can be offered again until an add with 0 succeeds.
  ASSERT_EQ(l->Add(b, 1), 1);
  facette::RefuseAllocationsForTesting(1);
  EXPECT_EQ(l->Add(b, 0), -1) << "the grown array cannot be had";
  EXPECT_EQ(l->GetImageCount(), 2);
  EXPECT_EQ(l->CapacityForTesting(), 2);
  EXPECT_EQ(l->GetImage(0), a);
  EXPECT_EQ(l->GetImage(2), nullptr);
  // The second argument lets that many allocations through before the refusals start: here the
  // larger array is granted and the picture's copy fails.
  facette::RefuseAllocationsForTesting(1, 1);
  EXPECT_EQ(l->Add(b, 1), -1) << "growth allowed, the copy refused";
  EXPECT_EQ(l->GetImageCount(), 2);
  EXPECT_EQ(l->GetImage(2), nullptr);
  EXPECT_EQ(l->Add(b, 0), 2) << "the next add goes on normally";

  // A copy whose second picture cannot be copied ends empty, not half full.
  List target = NewList();
  ASSERT_EQ(target->Create(8, 8, 0), 1);
  ASSERT_EQ(target->Add(Picture(8, 8), 0), 0);
  // The target already holds an 8 x 8 picture, so the failure strikes while old contents are being
  // replaced. They are not restored: the list ends with no pictures and the new cell size.
  facette::RefuseAllocationsForTesting(1, 1);
  *target = *l;
  facette::RefuseAllocationsForTesting(0);
  EXPECT_EQ(target->GetImageCount(), 0);
  EXPECT_EQ(target->GetImage(0), nullptr);
  EXPECT_EQ(target->GetImageWidth(), 4) << "the source's cell size";
  CxImage* refused = Picture(4, 4);
  EXPECT_EQ(target->Add(refused, 0), -1) << "no array after a failed copy";
  CxImage::FreeInstance(refused);
  // Create works again here because the failed copy left no array; on a list that has one it would
  // change nothing.
  ASSERT_EQ(target->Create(4, 4, 0), 1);
}

TEST(CXImageList, PicturesAreResampledToTheCellSize) {
  if (zvtest::ImageMagick().empty()) GTEST_SKIP() << "ImageMagick missing (tools/deps.sh installs it)";
  List l = NewList();
  ASSERT_EQ(l->Create(16, 16, 0), 1);
  CxImage* same = Picture(16, 16);
  // Comparing the pixel address, not the colours, shows that no resampled or copied buffer took
  // its place.
  const uint32_t* before = same->ImagePixels();
  ASSERT_EQ(l->Add(same, 0), 0);
  EXPECT_EQ(l->GetImage(0)->ImagePixels(), before) << "a picture of the cell size is stored as it comes";

  CxImage* big = Picture(32, 32);
  std::vector<uint8_t> raw;
  // Pixels are 0xAARRGGBB words, while ImageMagick's rgba format wants the bytes R, G, B, A:
  // 0xFF112233 is written as 11 22 33 FF.
  for (int k = 0; k < 32 * 32; ++k) {
    const uint32_t p = big->ImagePixels()[k];
    raw.insert(raw.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                           static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 24)});
  }
  ASSERT_EQ(l->Add(big, 1), 1) << "copied";
  EXPECT_EQ(big->GetWidth(), 32u) << "the caller's picture stays as it was";
  const CxImage* stored = l->GetImage(1);
  ASSERT_EQ(stored->GetWidth(), 16u);
  ASSERT_EQ(stored->GetHeight(), 16u);

  zvtest::TempDir dir("facette-list");
  ASSERT_TRUE(zvtest::WriteBytes(dir.File("in.raw"), raw));
  // The "!" makes ImageMagick produce exactly 16 x 16 whatever the aspect ratio, so the output is
  // 16 * 16 * 4 = 1024 bytes.
  ASSERT_TRUE(zvtest::Magick({"-size", "32x32", "-depth", "8", "rgba:" + dir.File("in.raw"), "-filter",
                              "Catrom", "-resize", "16x16!", "rgba:" + dir.File("out.raw")}));
  const std::vector<uint8_t> im = zvtest::ReadBytes(dir.File("out.raw"));
  ASSERT_EQ(im.size(), 16u * 16 * 4);
  // Holds the largest difference found in any channel of any pixel, alpha included; the channels
  // are unpacked in the byte order of the raw file.
  int worst = 0;
  for (int k = 0; k < 16 * 16; ++k) {
    const uint32_t p = stored->ImagePixels()[k];
    const int ours[] = {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                        static_cast<int>(p & 0xFF), static_cast<int>(p >> 24)};
    for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(ours[c] - im[k * 4 + c]));
  }
  // Rounding apart, and the edge taps (repeated here, left out by ImageMagick).
  EXPECT_LE(worst, 6);
  CxImage::FreeInstance(big);
}

TEST(CXImageList, RemoveAndDelete) {
  List l = NewList();
  ASSERT_EQ(l->Create(4, 4, 0), 1);
  CxImage* pics[] = {Picture(4, 4, 1), Picture(4, 4, 2), Picture(4, 4, 3)};
  for (CxImage* p : pics) ASSERT_GE(l->Add(p, 0), 0);
  // Indices outside 0 to 2 are ignored, so the count stays 3.
  l->Remove(3);
  l->Remove(-1);
  EXPECT_EQ(l->GetImageCount(), 3);
  // The later pictures move down one place and keep their addresses. pics[0] must not be used
  // after this.
  l->Remove(0);
  EXPECT_EQ(l->GetImageCount(), 2);
  EXPECT_EQ(l->GetImage(0), pics[1]);
  EXPECT_EQ(l->GetImage(1), pics[2]);
  EXPECT_EQ(l->GetImage(2), nullptr);
  // Drops the pictures and the array but keeps the cell size, so the Create below takes effect
  // instead of being ignored as on a list already made.
  EXPECT_EQ(l->DeleteImageList(), 1);
  EXPECT_EQ(l->GetImageCount(), 0);
  EXPECT_EQ(l->GetImageWidth(), 4);
  EXPECT_EQ(l->GetImageHeight(), 4);
  EXPECT_EQ(l->GetImage(0), nullptr);
  l->Remove(0);
  EXPECT_EQ(l->Create(8, 8, 0), 1) << "made anew";
  EXPECT_EQ(l->GetImageWidth(), 8);
  CXImageList::FreeInstance(nullptr);
}

// A 20 x 20 target filled with black.
struct Surface {
  Surface() : dc(zplat::CreateCompatibleDC(nullptr)), bmp(zplat::CreateBitmap32(20, 20)) {
    old = zplat::SelectBitmap(dc, bmp);
    zplat::FillRect(dc, zplat::Rect{0, 0, 20, 20}, 0);
  }
  ~Surface() {
    // The old bitmap is selected back first, so that bmp is no longer in use by the surface when
    // it is deleted.
    zplat::SelectBitmap(dc, old);
    zplat::DeleteBitmap(bmp);
    zplat::DeleteDC(dc);
  }
  uint32_t At(int x, int y) const {
    zplat::SurfaceView v;
    zplat::GetBitmapSurface(bmp, &v);
    // The alpha byte is masked off, so results compare directly with 0xRRGGBB values.
    return v.bits[y * v.stride + x] & 0xFFFFFFu;
  }
  zplat::Hdc dc;
  zplat::Hbitmap bmp;
  zplat::Hbitmap old;
};

TEST(CXImageList, DrawIntoASurface) {
  List l = NewList();
  ASSERT_EQ(l->Create(4, 4, 0), 1);
  ASSERT_EQ(l->Add(Picture(4, 4, 0xFF0000), 0), 0);
  Surface s;
  EXPECT_EQ(l->Draw(s.dc, 1, zplat::Point{0, 0}, nullptr), 0) << "index equal to the count";
  // A 4 x 4 cell at (2, 3) covers columns 2 to 5 and rows 3 to 6: (5, 6) is its last pixel, while
  // (6, 6) and (1, 3) lie just outside.
  EXPECT_EQ(l->Draw(s.dc, 0, zplat::Point{2, 3}, nullptr), 1);
  EXPECT_EQ(s.At(2, 3), 0xFF0000u);
  EXPECT_EQ(s.At(5, 6), 0xFF0000u);
  EXPECT_EQ(s.At(6, 6), 0u);
  EXPECT_EQ(s.At(1, 3), 0u);
  const zplat::Size big{8, 8};
  // The given size stretches the cell to 8 x 8, so from (10, 10) it reaches (17, 17).
  EXPECT_EQ(l->Draw(s.dc, 0, zplat::Point{10, 10}, &big), 1);
  EXPECT_EQ(s.At(17, 17), 0xFF0000u);
  const zplat::Rect clip{0, 0, 20, 2};
  // Drawn 10 x 10 at the origin but clipped to rows 0 and 1, so (9, 1) is painted and (0, 2) keeps
  // the background.
  EXPECT_EQ(l->Draw(s.dc, 0, 0, 0, 10, 10, &clip), 1);
  EXPECT_EQ(s.At(9, 1), 0xFF0000u);
  EXPECT_EQ(s.At(0, 2), 0u) << "outside the clip rectangle";
}

TEST(CXImageList, CopiesAreDeep) {
  List l = NewList();
  ASSERT_EQ(l->Create(4, 4, 0), 1);
  ASSERT_EQ(l->Add(Picture(4, 4, 0x00FF00), 0), 0);
  ASSERT_EQ(l->Add(Picture(4, 4, 0x0000FF), 0), 1);
  List other = NewList();
  // A different cell size and a picture of its own, so the assignment has to replace both.
  ASSERT_EQ(other->Create(9, 9, 0), 1);
  ASSERT_EQ(other->Add(Picture(9, 9), 0), 0);
  *other = *l;
  EXPECT_EQ(other->GetImageWidth(), 4);
  EXPECT_EQ(other->GetImageCount(), 2);
  EXPECT_NE(other->GetImage(0), l->GetImage(0));
  List copy(new CXImageList(*l));
  // Through this reference the next statement assigns the list to itself; both pictures must
  // survive it.
  CXImageList& same = *copy;
  *copy = same;
  ASSERT_EQ(copy->GetImageCount(), 2);
  l.reset();  // the copies keep pictures of their own (the address sanitizer checks)
  Surface s;
  EXPECT_EQ(copy->Draw(s.dc, 1, zplat::Point{0, 0}, nullptr), 1);
  EXPECT_EQ(s.At(3, 3), 0x0000FFu);
  // Painted over the blue cell on the same surface, so green at (3, 3) can only come from this
  // draw.
  EXPECT_EQ(other->Draw(s.dc, 0, zplat::Point{0, 0}, nullptr), 1);
  EXPECT_EQ(s.At(3, 3), 0x00FF00u);
  EXPECT_EQ(copy->Add(Picture(4, 4), 0), 2) << "the copy's array has room to grow";
}

}  // namespace
