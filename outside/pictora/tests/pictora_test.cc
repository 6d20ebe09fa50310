/*
 * Tests the CxImage picture class by comparing its GIF decoding and resampling with what
 * ImageMagick and gifsicle produce from the same input, and by feeding it hand-built bytes. The
 * PictoraGif tests write their inputs into a temporary directory and are skipped when either tool
 * is missing; the other tests build everything in memory. Decoding options such as the frame index
 * and keeping all frames are set on the picture before Decode or Load, which then read them.
 * Pixels are compared as 32-bit words or, through Rgba, as bytes in the order the tools write.
 */
#include "pictora.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "outside/pictora/tests/gif_bytes.h"
#include "platform/utf.h"
#include "tools/testsupport/gif_tools.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using pictoratest::GifOf;

// Largest channel difference from ImageMagick's resize: the filters agree and rounding differs
// (ImageMagick keeps 16 bits between passes); the two outermost rows and columns differ more,
// as ImageMagick leaves out taps beyond the picture where these repeat the edge pixel.
constexpr int kResampleTolerance = 3;
// Bounds the worst difference over the whole picture; the inside is held to the tighter limit as
// well.
constexpr int kResampleEdgeTolerance = 6;

// Pictures come from CxImage::NewInstance, so they go back through FreeInstance instead of delete.
// unique_ptr does not call the deleter for a null pointer.
struct Free {
  void operator()(CxImage* p) const { CxImage::FreeInstance(p); }
};
using Picture = std::unique_ptr<CxImage, Free>;

Picture NewPicture() { return Picture(CxImage::NewInstance()); }

bool DecodeBytes(CxImage* p, const std::vector<uint8_t>& g) {
  return p->Decode(g.data(), static_cast<uint32_t>(g.size()), CXIMAGE_FORMAT_GIF);
}

// Straight RGBA of a premultiplied word whose alpha is 0 or 255.
std::vector<uint8_t> Rgba(uint32_t p) {
  // The word is 0xAARRGGBB, so 0xFFFF0000 becomes {255, 0, 0, 255}. No division by alpha is
  // needed: at 255 premultiplied and straight colours are equal, and at 0 the colour is zero.
  return {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p),
          static_cast<uint8_t>(p >> 24)};
}

class PictoraGif : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need not check for the
    // tools themselves.
    if (zvtest::ImageMagick().empty() || zvtest::FindProgram({"gifsicle"}).empty()) {
      GTEST_SKIP() << "ImageMagick or gifsicle missing (tools/deps.sh installs them)";
    }
  }
  std::string F(const std::string& name) const { return dir_.File(name); }
  // Three frames on an 8 x 6 screen: a full one, a smaller one at (2, 1) and an interlaced
  // two-colour one at (5, 3) whose green is transparent, each with its delay and disposal.
  std::string BuildThreeFrames() {
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string. A failed step is recorded and the function carries on.
    EXPECT_TRUE(zvtest::Magick({"-size", "8x6", "gradient:yellow-purple", F("a.gif")}));
    EXPECT_TRUE(zvtest::Magick({"-size", "3x2", "xc:blue", F("b.gif")}));
    EXPECT_TRUE(
        zvtest::Magick({"-size", "3x3", "xc:#00ff00", "-fill", "red", "-draw", "point 1,1", F("c.gif")}));
    // gifsicle applies delay, disposal and position options to the inputs that follow them, so
    // each group has to stand before its own file. Transparency and interlacing come after b.gif
    // and thus touch only the third frame.
    EXPECT_TRUE(zvtest::Gifsicle({"--logical-screen",
                                  "8x6",
                                  "-d",
                                  "5",
                                  "-D",
                                  "background",
                                  F("a.gif"),
                                  "-d",
                                  "25",
                                  "-D",
                                  "asis",
                                  "-p",
                                  "2,1",
                                  F("b.gif"),
                                  "-d",
                                  "0",
                                  "-D",
                                  "previous",
                                  "-p",
                                  "5,3",
                                  "-t",
                                  "#00ff00",
                                  "-i",
                                  F("c.gif"),
                                  "-o",
                                  F("three.gif")}));
    return F("three.gif");
  }
  // gtest builds a new fixture object for each test, so tests do not share this member or the
  // files named through F.
  zvtest::TempDir dir_{"pictora"};
};

TEST_F(PictoraGif, EveryFrameMatchesImageMagick) {
  const std::string gif = BuildThreeFrames();
  const std::vector<uint8_t> bytes = zvtest::ReadBytes(gif);
  Picture p = NewPicture();
  p->SetRetreiveAllFrames(true);
  // Frame indexes start at 0, so this selects the third frame, which the checks at the end expect
  // the picture itself to show.
  p->SetFrame(2);
  ASSERT_TRUE(DecodeBytes(p.get(), bytes));
  EXPECT_EQ(p->GetNumFrames(), 3);
  EXPECT_EQ(p->GetWidth(), 8u);
  EXPECT_EQ(p->GetHeight(), 6u);
  // With +adjoin each frame goes to its own file, f-0.raw to f-2.raw. The frames are not merged
  // onto the 8 x 6 screen, so the second file holds 3 x 2 x 4 = 24 bytes.
  ASSERT_TRUE(zvtest::Magick({gif, "+adjoin", "rgba:" + F("f-%d.raw")}));
  struct Expect {
    int x, y, w, h;
    uint32_t delay;
    uint8_t disposal;
    bool transparent;
  };
  // Delays are in hundredths of a second, as given to gifsicle. Disposal 2 is its "background", 1
  // its "asis" and 3 its "previous".
  const Expect expect[] = {{0, 0, 8, 6, 5, 2, false}, {2, 1, 3, 2, 25, 1, false}, {5, 3, 3, 3, 0, 3, true}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const CxImage* f = p->GetFrame(i);
    ASSERT_NE(f, nullptr);
    int32_t x, y, w, h;
    f->GetImagePosition(&x, &y);
    f->GetImageSize(&w, &h);
    EXPECT_EQ((std::vector<int>{x, y, w, h}),
              (std::vector<int>{expect[i].x, expect[i].y, expect[i].w, expect[i].h}));
    EXPECT_EQ(f->GetFrameDelay(), expect[i].delay);
    EXPECT_EQ(f->GetDisposalMethod(), expect[i].disposal);
    EXPECT_EQ(f->IsTransparent(), expect[i].transparent);
    const std::vector<uint8_t> im = zvtest::ReadBytes(F("f-" + std::to_string(i) + ".raw"));
    // Must stop the test on a mismatch, since the loop below indexes both buffers by w * h. Pixels
    // are read with no gap between rows.
    ASSERT_EQ(im.size(), static_cast<size_t>(w * h * 4));
    for (int k = 0; k < w * h; ++k) {
      std::vector<uint8_t> want(im.begin() + k * 4, im.begin() + k * 4 + 4);
      // ImageMagick may keep a colour under a fully transparent pixel, while the premultiplied
      // word is all zero there.
      if (want[3] == 0) want = {0, 0, 0, 0};
      ASSERT_EQ(Rgba(f->ImagePixels()[k]), want) << "pixel " << k;
    }
  }
  // The transparent index's colour as gifsicle lists it (it may reuse the entry of the colour
  // made transparent).
  std::string info;
  ASSERT_TRUE(zvtest::Gifsicle({"--info", "--color-info", gif}, &info));
  const size_t at = info.find("transparent ");
  ASSERT_NE(at, std::string::npos);
  // The index is the number after "transparent ", which is 12 characters long. For index 1 the
  // search text is " 1: #"; the leading space keeps it from matching inside " 11: #". The six
  // characters after it are the colour in hex.
  const std::string entry = " " + std::to_string(std::stoi(info.substr(at + 12))) + ": #";
  const size_t hex = info.find(entry);
  ASSERT_NE(hex, std::string::npos);
  const auto want = static_cast<uint32_t>(std::stoul(info.substr(hex + entry.size(), 6), nullptr, 16));
  const RGBQUAD tc = p->GetFrame(2)->GetTransColor();
  EXPECT_EQ((uint32_t{tc.rgbRed} << 16) | (uint32_t{tc.rgbGreen} << 8) | tc.rgbBlue, want);
  // The picture itself is the selected (last) frame.
  EXPECT_TRUE(p->IsTransparent());
  // The delays 5, 25 and 0 all differ, so a zero here tells the third frame from the others.
  EXPECT_EQ(p->GetFrameDelay(), 0u);
}

TEST_F(PictoraGif, OneFrameWithoutRetrievingAllAndFromAFile) {
  const std::string gif = BuildThreeFrames();
  Picture p = NewPicture();
  p->SetFrame(1);
  ASSERT_TRUE(p->Load(zplat::Utf8ToUtf16(gif).c_str(), CXIMAGE_FORMAT_GIF));
  EXPECT_EQ(p->GetNumFrames(), 3);
  EXPECT_EQ(p->GetFrame(0), nullptr) << "frames are kept only when asked for";
  int32_t x, y;
  p->GetImagePosition(&x, &y);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(p->GetFrameDelay(), 25u);
  // One past the last index, 2. The failed load also drops the picture loaded before, as IsValid
  // shows.
  p->SetFrame(3);
  EXPECT_FALSE(p->Load(zplat::Utf8ToUtf16(gif).c_str(), CXIMAGE_FORMAT_GIF)) << "no fourth frame";
  EXPECT_FALSE(p->IsValid());
  EXPECT_FALSE(p->Load(zplat::Utf8ToUtf16(F("missing.gif")).c_str(), CXIMAGE_FORMAT_GIF));
  const std::vector<uint8_t> bytes = zvtest::ReadBytes(gif);
  // Back to a frame that exists, so that the format argument is what makes the next call fail.
  p->SetFrame(0);
  EXPECT_FALSE(p->Decode(bytes.data(), static_cast<uint32_t>(bytes.size()), 1)) << "only GIF is decoded";
}

TEST(PictoraHostile, MadeUpSizesAndCountsFailBeforeAllocating) {
  struct Case {
    const char* name;
    std::vector<uint8_t> gif;
    bool all;
    bool ok;
  };
  // 65535 x 65535 is 4,294,836,225 pixels, which just fits in 32 bits, but at four bytes each the
  // size does not. The count limit is tested with all set to false, so it holds even when frames
  // are not kept. In the last case 100 frames at full screen size would take 400 MB, yet each
  // declares only 1 x 1.
  const Case cases[] = {
      {"plain", GifOf(4, 4, 2), true, true},
      {"screen of 65535 x 65535", GifOf(65535, 65535, 1), true, false},
      {"empty screen", GifOf(0, 4, 1), true, false},
      {"frame declaring 60000 x 60000", GifOf(4, 4, 1, 60000, 60000), true, false},
      {"frames beyond the count limit", GifOf(1, 1, kPictoraMaxFrames + 1), false, false},
      {"frames up to the count limit", GifOf(1, 1, 3), false, true},
      {"1000 x 1000 screen, many small frames", GifOf(1000, 1000, 100), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p = NewPicture();
    p->SetRetreiveAllFrames(c.all);
    EXPECT_EQ(DecodeBytes(p.get(), c.gif), c.ok);
    EXPECT_EQ(p->IsValid(), c.ok);
  }
}

TEST(PictoraHostile, EveryTruncationFailsCleanly) {
  std::vector<uint8_t> g = pictoratest::GifHead(3, 3);
  pictoratest::GifImage(&g, 0, 0, 1, 1);
  pictoratest::GifImage(&g, 1, 1, 1, 1);
  g.push_back(0x3B);
  Picture whole = NewPicture();
  whole->SetRetreiveAllFrames(true);
  // Shows that the full bytes decode, so the failures below come from the cut alone.
  ASSERT_TRUE(DecodeBytes(whole.get(), g));
  // The data is 19 bytes of head, two images of 15 and a trailer, 50 in all. A cut at 34 holds a
  // complete first image and one at 49 lacks only the trailer; both must still fail.
  for (size_t n = 0; n < g.size(); ++n) {
    Picture p = NewPicture();
    p->SetRetreiveAllFrames(true);
    // A copy of exactly n bytes, so reading too far leaves the buffer instead of quietly finding
    // the rest of g.
    std::vector<uint8_t> cut(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(p->Decode(cut.data(), static_cast<uint32_t>(n), CXIMAGE_FORMAT_GIF)) << n << " bytes";
  }
}

// The smooth test pattern as a bitmap (ImageMagick clamps between its two passes, so overshoot
// at a sharp edge would differ).
zplat::Hbitmap Pattern(int w, int h) {
  zplat::Hbitmap b = zplat::CreateBitmap32(w, h);
  zplat::SurfaceView v;
  zplat::GetBitmapSurface(b, &v);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The stride counts 32-bit pixels, not bytes, as bits is indexed by word.
      v.bits[y * v.stride + x] = zvtest::SmoothPattern(x, y);
    }
  }
  // The caller owns the bitmap and deletes it.
  return b;
}

TEST_F(PictoraGif, Resample2AgreesWithImageMagicksCatromResize) {
  const int w = 32, h = 24;
  zplat::Hbitmap b = Pattern(w, h);
  Picture p = NewPicture();
  ASSERT_TRUE(p->CreateFromHBITMAP(b, nullptr));
  std::vector<uint8_t> raw;
  // Reads the pixels back from p, not from the bitmap, so both scalers start from the same values.
  for (int k = 0; k < w * h; ++k) {
    const std::vector<uint8_t> px = Rgba(p->ImagePixels()[k]);
    raw.insert(raw.end(), px.begin(), px.end());
  }
  ASSERT_TRUE(zvtest::WriteBytes(F("in.raw"), raw));
  struct Size {
    int w, h;
  };
  // An exact halving, an uneven shrink, an enlargement and the unchanged size.
  for (const Size s : {Size{16, 12}, Size{11, 7}, Size{48, 40}, Size{32, 24}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    // The "!" makes ImageMagick ignore the aspect ratio. Without it, 11x7 would give about 9 x 7
    // from a 32 x 24 picture and the size check would fail.
    const std::string geometry = std::to_string(s.w) + "x" + std::to_string(s.h) + "!";
    ASSERT_TRUE(zvtest::Magick({"-size", "32x24", "-depth", "8", "rgba:" + F("in.raw"), "-filter", "Catrom",
                                "-resize", geometry, "rgba:" + F("out.raw")}));
    const std::vector<uint8_t> im = zvtest::ReadBytes(F("out.raw"));
    ASSERT_EQ(im.size(), static_cast<size_t>(s.w * s.h * 4));
    Picture q = NewPicture();
    // The result goes to q and p stays at 32 x 24, so each round scales the original.
    ASSERT_TRUE(p->Resample2(s.w, s.h, IM_BICUBIC2, OM_REPEAT, q.get(), false));
    ASSERT_EQ(q->GetWidth(), static_cast<uint32_t>(s.w));
    ASSERT_EQ(q->GetHeight(), static_cast<uint32_t>(s.h));
    int worst = 0, worst_inside = 0;
    for (int k = 0; k < s.w * s.h; ++k) {
      const std::vector<uint8_t> ours = Rgba(q->ImagePixels()[k]);
      const int x = k % s.w, y = k / s.w;
      // Leaves out two pixels on each side: at 11 x 7 the inside is x 2 to 8 and y 2 to 4.
      const bool inside = x >= 2 && y >= 2 && x < s.w - 2 && y < s.h - 2;
      for (int c = 0; c < 4; ++c) {
        const int d = std::abs(ours[c] - im[k * 4 + c]);
        worst = std::max(worst, d);
        if (inside) worst_inside = std::max(worst_inside, d);
      }
    }
    EXPECT_LE(worst_inside, kResampleTolerance);
    EXPECT_LE(worst, kResampleEdgeTolerance);
  }
  EXPECT_FALSE(p->Resample2(0, 4)) << "empty size";
  EXPECT_FALSE(p->Resample2(4, 4, 1, OM_REPEAT)) << "only the bicubic method";
  EXPECT_EQ(p->GetWidth(), 32u) << "a failed resample leaves the picture";
  zplat::DeleteBitmap(b);
}

TEST(Pictora, AssignmentIsDeepAndDrawHonoursTransparencyScaleAndClip) {
  // A 2 x 2 icon whose top-right pixel is masked out.
  zplat::Hbitmap color = zplat::CreateBitmap32(2, 2), mask = zplat::CreateBitmap32(2, 2);
  zplat::SurfaceView c, m;
  zplat::GetBitmapSurface(color, &c);
  zplat::GetBitmapSurface(mask, &m);
  c.bits[0] = 0xFFFF0000u;
  c.bits[1] = 0xFF00FF00u;
  c.bits[2] = 0xFF0000FFu;
  c.bits[3] = 0xFFFFFFFFu;
  // Only the masked pixel is written; the test counts on the rest of the new mask being zero.
  m.bits[1] = 0xFFFFFFFFu;
  zplat::Hicon icon = zplat::CreateIconIndirect(color, mask);
  Picture p = NewPicture();
  ASSERT_TRUE(p->CreateFromHICON(icon));
  Picture q = NewPicture();
  *q = *p;
  // Frees the source first, so the checks on q fail or crash if the assignment shared its pixels.
  p.reset();
  ASSERT_TRUE(q->IsValid());

  zplat::Hdc dc = zplat::CreateCompatibleDC(nullptr);
  zplat::Hbitmap target = zplat::CreateBitmap32(6, 4);
  zplat::Hbitmap old = zplat::SelectBitmap(dc, target);
  zplat::FillRect(dc, zplat::Rect{0, 0, 6, 4}, zplat::Rgb(1, 2, 3));
  const zplat::Rect clip{0, 0, 5, 4};
  // Each source pixel covers 2 x 2 target pixels from x = 1. Target (2, 1) is therefore source (0,
  // 0), red, and (4, 3) is source (1, 1), white.
  EXPECT_EQ(q->Draw(dc, 1, 0, 4, 4, &clip, false), 1);
  zplat::SurfaceView t;
  zplat::GetBitmapSurface(target, &t);
  // Drops the alpha byte, so only colour is compared; the background Rgb(1, 2, 3) reads as
  // 0x010203.
  auto at = [&](int x, int y) { return t.bits[y * t.stride + x] & 0xFFFFFFu; };
  EXPECT_EQ(at(0, 0), 0x010203u);
  EXPECT_EQ(at(1, 0), 0xFF0000u);
  EXPECT_EQ(at(2, 1), 0xFF0000u);
  EXPECT_EQ(at(3, 0), 0x010203u) << "masked pixel";
  EXPECT_EQ(at(2, 3), 0x0000FFu);
  EXPECT_EQ(at(4, 3), 0xFFFFFFu);
  EXPECT_EQ(at(5, 3), 0x010203u) << "outside the clip";
  EXPECT_EQ(q->Draw(nullptr), 0);
  // The old bitmap is selected back first, because a bitmap should not be deleted while a device
  // context holds it.
  zplat::SelectBitmap(dc, old);
  zplat::DeleteBitmap(target);
  zplat::DeleteDC(dc);
  zplat::DestroyIcon(icon);
  zplat::DeleteBitmap(color);
  zplat::DeleteBitmap(mask);
  Picture empty = NewPicture();
  EXPECT_FALSE(empty->CreateFromHBITMAP(nullptr));
  EXPECT_FALSE(empty->CreateFromHICON(nullptr));
}

}  // namespace
