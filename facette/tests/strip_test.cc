// The GIF player's frame strip against an independent decoder: ImageMagick's coalesced frames of
// GIFs built with gifsicle, compared pixel for pixel with the strip's slots.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "facette/gif_player.h"
#include "platform/utf.h"
#include "tools/testsupport/gif_tools.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using facette::CGIFPlayer;
using facette::GIFFrameStrip;

// The strip's pixel (x, y) of slot `frame` as 0xRRGGBB; the strip's rows are stored bottom-up.
uint32_t SlotPixel(const GIFFrameStrip& s, int frame, int x, int y) {
  const int row = s.frame_height - 1 - y;
  const auto* bits = reinterpret_cast<const uint32_t*>(s.bits.get());
  return bits[static_cast<size_t>(row) * s.info.biWidth + frame * s.frame_width + x] & 0xFFFFFFu;
}

struct StripCase {
  const char* name;
  int width, height;
  // ImageMagick commands making the frames, then gifsicle's arguments (frame files by name).
  std::vector<std::vector<std::string>> frames;
  std::vector<std::string> gifsicle;
  std::vector<int32_t> delays;  // the strip's delays; empty for one frame
  // Sets the logical screen back to width x height after gifsicle (which grows it to hold every
  // frame), so that frames reach beyond the screen.
  bool patch_screen = false;
};

// The case's name, not its bytes, in test listings.
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class StripAgainstImageMagick : public ::testing::TestWithParam<StripCase> {
 protected:
  void SetUp() override {
    if (zvtest::ImageMagick().empty() || zvtest::FindProgram({"gifsicle"}).empty()) {
      GTEST_SKIP() << "ImageMagick or gifsicle missing (tools/deps.sh installs them)";
    }
  }
  zvtest::TempDir dir_{"facette-strip"};
};

TEST_P(StripAgainstImageMagick, SlotsShowTheCoalescedFrames) {
  const StripCase& c = GetParam();
  for (const auto& frame : c.frames) {
    std::vector<std::string> args = frame;
    args.back() = dir_.File(args.back());
    ASSERT_TRUE(zvtest::Magick(args));
  }
  std::vector<std::string> args;
  for (const std::string& a : c.gifsicle) args.push_back(a.ends_with(".gif") ? dir_.File(a) : a);
  args.insert(args.end(), {"-o", dir_.File("anim.gif")});
  ASSERT_TRUE(zvtest::Gifsicle(args));
  if (c.patch_screen) {
    std::vector<uint8_t> gif = zvtest::ReadBytes(dir_.File("anim.gif"));
    ASSERT_GT(gif.size(), 10u);
    gif[6] = static_cast<uint8_t>(c.width);
    gif[7] = 0;
    gif[8] = static_cast<uint8_t>(c.height);
    gif[9] = 0;
    ASSERT_TRUE(zvtest::WriteBytes(dir_.File("anim.gif"), gif));
  }
  const std::vector<uint8_t> im = zvtest::CoalescedRgba(dir_.File("anim.gif"), dir_.File("anim.raw"));
  const size_t frame_bytes = static_cast<size_t>(c.width) * c.height * 4;
  ASSERT_FALSE(im.empty());
  ASSERT_EQ(im.size() % frame_bytes, 0u);
  const int frames = static_cast<int>(im.size() / frame_bytes);

  CGIFPlayer player(nullptr);
  ASSERT_EQ(player.LoadFile(zplat::Utf8ToUtf16(dir_.File("anim.gif")).c_str()), 1);
  const GIFFrameStrip* s = player.strip();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->frame_count, frames);
  EXPECT_EQ(player.GetWidth(), c.width);
  EXPECT_EQ(player.GetHeight(), c.height);
  EXPECT_EQ(s->info.biWidth, c.width * frames);
  EXPECT_EQ(s->info.biHeight, c.height);
  EXPECT_EQ(s->info.biBitCount, 32);
  if (c.delays.empty()) {
    EXPECT_EQ(s->delays, nullptr);
  } else {
    ASSERT_NE(s->delays, nullptr);
    EXPECT_EQ(std::vector<int32_t>(s->delays.get(), s->delays.get() + frames), c.delays);
  }
  const uint32_t background = (uint32_t{zplat::GetRValue(s->background)} << 16) |
                              (uint32_t{zplat::GetGValue(s->background)} << 8) |
                              zplat::GetBValue(s->background);
  if (!s->transparent) {
    EXPECT_EQ(background, 0xFFFFFFu) << "white without transparency";
  }
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const uint8_t* p = &im[f * frame_bytes + (static_cast<size_t>(y) * c.width + x) * 4];
        // Where ImageMagick shows nothing (transparent), the strip shows its background colour.
        // (Every case starts with a frame that covers the screen: where no frame has drawn yet,
        // ImageMagick shows the GIF's background colour entry and the strip its own background.)
        const uint32_t want = p[3] == 0 ? background : (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        ASSERT_EQ(SlotPixel(*s, f, x, y), want) << "frame " << f << " at " << x << "," << y;
      }
    }
  }
}

const std::vector<std::string> kGradient{"-size", "8x6", "gradient:yellow-purple", "full.gif"};
const std::vector<std::string> kSmallGradient{"-size", "5x4", "gradient:white-green", "small.gif"};
const std::vector<std::string> kBlue{"-size", "3x2", "xc:blue", "blue.gif"};
const std::vector<std::string> kRedDot{"-size", "3x3",   "xc:#00ff00", "-fill",
                                       "red",   "-draw", "point 1,1",  "dot.gif"};
const std::vector<std::string> kCyan{"-size", "4x3",   "xc:cyan",   "-fill",
                                     "black", "-draw", "point 0,0", "cyan.gif"};

INSTANTIATE_TEST_SUITE_P(
    Gifs, StripAgainstImageMagick,
    ::testing::Values(
        StripCase{"one_frame", 8, 6, {kGradient}, {"full.gif"}, {}},
        StripCase{"disposal_0_and_1_smaller_frames",
                  8,
                  6,
                  {kGradient, kBlue, kCyan},
                  {"--logical-screen",
                   "8x6",
                   "-d",
                   "0",
                   "-D",
                   "none",
                   "full.gif",
                   "-d",
                   "7",
                   "-D",
                   "none",
                   "-p",
                   "2,1",
                   "blue.gif",
                   "-d",
                   "25",
                   "-D",
                   "asis",
                   "-p",
                   "4,3",
                   "cyan.gif"},
                  {10, 10, 25}},
        StripCase{"disposal_2_restores_background",
                  8,
                  6,
                  {kGradient, kBlue, kCyan, kRedDot},
                  {"--logical-screen",
                   "8x6",
                   "-d",
                   "11",
                   "-D",
                   "none",
                   "full.gif",
                   "-d",
                   "10",
                   "-D",
                   "background",
                   "-p",
                   "1,1",
                   "blue.gif",
                   "-d",
                   "5",
                   "-D",
                   "background",
                   "-p",
                   "2,2",
                   "cyan.gif",
                   "-d",
                   "0",
                   "-D",
                   "none",
                   "-p",
                   "0,0",
                   "dot.gif"},
                  {11, 10, 10, 10}},
        StripCase{"transparency_and_interlace",
                  6,
                  5,
                  {kRedDot, kCyan},
                  {"--logical-screen", "6x5", "-t",   "#00ff00", "-d",      "30",      "-i",  "-p", "0,0",
                   "dot.gif",          "-D",  "asis", "-t",      "#00ff00", "-p",      "2,2", "-d", "9",
                   "dot.gif",          "-d",  "1",    "-p",      "2,0",     "cyan.gif"},
                  {30, 10, 10}},
        StripCase{"frames_partly_off_the_screen",
                  5,
                  4,
                  {kSmallGradient, kCyan, kBlue},
                  {"-d", "20", "small.gif", "-d", "20", "-p", "3,2", "cyan.gif", "-d", "20", "-p", "0,0",
                   "blue.gif"},
                  {20, 20, 20},
                  true}),
    [](const ::testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

// Where the two rules part: disposal 3 (restore the previous picture) is not undone in the
// strip, so the frame stays under the next ones, while ImageMagick restores what was there.
TEST_F(StripAgainstImageMagick, DisposalToPreviousKeepsTheFrame) {
  for (const auto* frame : {&kGradient, &kBlue}) {
    std::vector<std::string> args = *frame;
    args.back() = dir_.File(args.back());
    ASSERT_TRUE(zvtest::Magick(args));
  }
  ASSERT_TRUE(zvtest::Gifsicle({"--logical-screen", "8x6", "-D", "none", dir_.File("full.gif"), "-D",
                                "previous", "-p", "1,1", dir_.File("blue.gif"), "-D", "none", "-p", "0,0",
                                dir_.File("blue.gif"), "-o", dir_.File("prev.gif")}));
  const std::vector<uint8_t> im = zvtest::CoalescedRgba(dir_.File("prev.gif"), dir_.File("prev.raw"));
  ASSERT_EQ(im.size(), 3u * 8 * 6 * 4);
  CGIFPlayer player(nullptr);
  ASSERT_EQ(player.LoadFile(zplat::Utf8ToUtf16(dir_.File("prev.gif")).c_str()), 1);
  const size_t at = (2 * 8 * 6 + 2 * 8 + 3) * 4;  // frame 2, pixel (3, 2): under frame 1, beside frame 2
  EXPECT_EQ(SlotPixel(*player.strip(), 2, 3, 2), 0x0000FFu) << "frame 1 stays";
  EXPECT_NE((uint32_t{im[at]} << 16) | (uint32_t{im[at + 1]} << 8) | im[at + 2], 0x0000FFu)
      << "ImageMagick shows the first frame again";
}

}  // namespace
