// The GIF player's behaviour apart from its pixels: loading results and limits, copies between
// players, delays, the manager's walk on a replaced tick, invalidation, drawing, and the
// allocation-failure reports.
#include "facette/gif_player.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "facette/app.h"
#include "outside/pictora/tests/gif_bytes.h"
#include "platform/clock.h"
#include "platform/report.h"
#include "platform/utf.h"
#include "platform/window.h"
#include "tools/testsupport/debug_capture.h"
#include "tools/testsupport/gif_tools.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using facette::CGIFPlayer;
using facette::CGIFPlayerMgr;
using pictoratest::GifHead;
using pictoratest::GifOf;
using pictoratest::Le16;

// A GIF of `frames` 2 x 2 frames on a 2 x 2 screen, frame i all of colour index i % 2
// (black, white), with the given delays (hundredths) and an optional transparent index 0.
std::vector<uint8_t> AnimatedGif(const std::vector<uint16_t>& delays, bool transparent = false) {
  std::vector<uint8_t> g = GifHead(2, 2);
  for (size_t i = 0; i < delays.size(); ++i) {
    g.insert(g.end(), {0x21, 0xF9, 0x04, static_cast<uint8_t>(transparent ? 0x01 : 0x00)});
    Le16(&g, delays[i]);
    g.insert(g.end(), {0x00, 0x00});
    g.push_back(0x2C);
    Le16(&g, 0);
    Le16(&g, 0);
    Le16(&g, 2);
    Le16(&g, 2);
    g.push_back(0x00);
    // LZW, code size 2: clear, then the colour index four times (codes 3 bits: 4, c, c, c, c, 5)
    // written out literally with a clear before each so the table never grows.
    const uint8_t c = static_cast<uint8_t>(i % 2);
    // Codes: 4 c 4 c 4 c 4 c 5, each 3 bits, packed from the low bit.
    const int codes[] = {4, c, 4, c, 4, c, 4, c, 5};
    std::vector<uint8_t> data;
    uint32_t acc = 0;
    int bits = 0;
    for (int code : codes) {
      acc |= static_cast<uint32_t>(code) << bits;
      bits += 3;
      while (bits >= 8) {
        data.push_back(static_cast<uint8_t>(acc));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) data.push_back(static_cast<uint8_t>(acc));
    g.push_back(0x02);
    g.push_back(static_cast<uint8_t>(data.size()));
    g.insert(g.end(), data.begin(), data.end());
    g.push_back(0x00);
  }
  g.push_back(0x3B);
  return g;
}

int32_t LoadBytes(CGIFPlayer* p, const std::vector<uint8_t>& g) {
  return p->LoadMemory(g.data(), static_cast<uint32_t>(g.size()));
}

// The tick the timers and the players read, moved by the test.
uint32_t g_now = 0;
uint32_t FakeTick() { return g_now; }

class FakeClock {
 public:
  FakeClock() { zplat::SetTickSource(FakeTick); }
  ~FakeClock() { zplat::SetTickSource(nullptr); }
};

// A window of the test thread with a client area of 100 x 80.
class TestWindow {
 public:
  TestWindow()
      : hwnd_(zplat::CreateWindow([](zplat::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; })) {
    zplat::SetClientSize(hwnd_, 100, 80);
  }
  ~TestWindow() { zplat::DestroyWindow(hwnd_); }
  zplat::Hwnd hwnd() const { return hwnd_; }
  // The update area since the last call, and clears it.
  bool TakeUpdate(zplat::Rect* r) {
    const bool any = zplat::GetUpdateRect(hwnd_, r);
    zplat::ValidateWindow(hwnd_);
    return any;
  }

 private:
  zplat::Hwnd hwnd_;
};

TEST(GIFPlayer, LoadResultsAndDelays) {
  CGIFPlayer p(nullptr);
  EXPECT_EQ(p.AddRef(), 2);
  EXPECT_EQ(p.Release(), 1);
  EXPECT_EQ(p.GetWidth(), 0);
  ASSERT_EQ(LoadBytes(&p, AnimatedGif({0, 5, 10, 11, 25})), 1);
  EXPECT_EQ(p.GetWidth(), 2);
  EXPECT_EQ(p.GetHeight(), 2);
  const auto* s = p.strip();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::vector<int32_t>(s->delays.get(), s->delays.get() + 5),
            (std::vector<int32_t>{10, 10, 10, 11, 25}));
  // A failed load leaves no picture behind.
  const std::vector<uint8_t> junk{'G', 'I', 'F', '8', '9', 'a', 1, 2};
  EXPECT_EQ(LoadBytes(&p, junk), 0);
  EXPECT_EQ(p.strip(), nullptr);
  EXPECT_EQ(p.GetWidth(), 0);
  EXPECT_EQ(p.LoadMemory(nullptr, 0), 0);
  EXPECT_EQ(p.LoadFile(u"/nonexistent/x.gif"), 0);
  EXPECT_EQ(p.LoadFile(nullptr), 0);
}

TEST(GIFPlayer, TheStripIsBoundedBeforeItIsMade) {
  struct Case {
    const char* name;
    std::vector<uint8_t> gif;
    int32_t result;
  };
  const Case cases[] = {
      {"100 frames on 1000 x 1000: 100 megapixels", GifOf(1000, 1000, 100), 0},
      {"3 frames on 100 x 100", GifOf(100, 100, 3), 1},
      {"one frame on 2000 x 2000", GifOf(2000, 2000, 1), 1},
      {"screen of 65535 x 65535", GifOf(65535, 65535, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGIFPlayer p(nullptr);
    EXPECT_EQ(LoadBytes(&p, c.gif), c.result);
    EXPECT_EQ(p.strip() != nullptr, c.result == 1);
  }
}

// How much the peak resident size grows while `load` runs, in KiB, measured in a child process
// so that earlier tests' peaks do not hide it; -1 when the child could not report.
template <typename Fn>
long PeakGrowthKiB(Fn load) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    load();
    getrusage(RUSAGE_SELF, &after);
    const long growth = after.ru_maxrss - before.ru_maxrss;
    const bool sent = write(fds[1], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  long growth = -1;
  if (pid < 0 || read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return growth;
}

TEST(GIFPlayer, ScreensBeyondTheBoundAreRefusedFromTheHeader) {
  // A screen of 32768 x 2048 holding one 3 x 3 image: a few dozen bytes.
  std::vector<uint8_t> wide = GifHead(32768, 2048);
  wide.insert(wide.end(), {0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00});
  pictoratest::GifImage(&wide, 0, 0, 3, 3);
  wide.push_back(0x3B);
  ASSERT_LT(wide.size(), 64u);
  // The same screen filled by its one image: decoding it would already cost a screen of pixels.
  const std::vector<uint8_t> filled = GifOf(32768, 2048, 1, 32768, 2048);
  struct Case {
    const char* name;
    std::vector<uint8_t> gif;
    int32_t result;
  };
  const Case cases[] = {
      {"32768 x 2048 with a 3 x 3 image", wide, 0},
      {"32768 x 2048 filled by its image", filled, 0},
      {"4097 x 16", GifOf(4097, 16, 1), 0},
      {"16 x 4097", GifOf(16, 4097, 2), 0},
      {"4096 x 16", GifOf(4096, 16, 1), 1},
      {"16 x 4096, two frames", GifOf(16, 4096, 2), 1},
      // The strip is far wider than the bound: a long animation still plays.
      {"64 x 64, 2000 frames", GifOf(64, 64, 2000), 1},
  };
  zvtest::TempDir dir("facette-screen");
  zvtest::DebugCapture debug;
  std::vector<std::string> boxes;
  const zplat::ReportSink old = zplat::SetReportSink(
      [&](const std::string& caption, const std::string& text) { boxes.push_back(caption + "|" + text); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGIFPlayer p(nullptr);
    ASSERT_EQ(LoadBytes(&p, AnimatedGif({10, 10})), 1);
    EXPECT_EQ(LoadBytes(&p, c.gif), c.result);
    EXPECT_EQ(p.strip() != nullptr, c.result == 1);
    EXPECT_EQ(p.GetWidth(), c.result == 1 ? (c.gif[6] | c.gif[7] << 8) : 0);
    const std::string file = dir.File("screen.gif");
    ASSERT_TRUE(zvtest::WriteBytes(file, c.gif));
    CGIFPlayer f(nullptr);
    EXPECT_EQ(f.LoadFile(zplat::Utf8ToUtf16(file).c_str()), c.result);
  }
  zplat::SetReportSink(old);
  // Refused as invalid pictures, not as failed allocations.
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(debug.Texts().empty());

  // Without a large allocation: a strip of that screen would take 256 MiB.
  for (const std::vector<uint8_t>* gif : std::vector<const std::vector<uint8_t>*>{&wide, &filled}) {
    const long growth = PeakGrowthKiB([gif] {
      CGIFPlayer p(nullptr);
      if (LoadBytes(&p, *gif) != 0) _exit(2);
    });
    ASSERT_GE(growth, 0);
    EXPECT_LT(growth, 16 * 1024) << "KiB";
  }
}

TEST(GIFPlayer, LoadFromCopiesOnlyPicturesWithSeveralFrames) {
  CGIFPlayer a(nullptr), b(nullptr), single(nullptr);
  ASSERT_EQ(LoadBytes(&a, AnimatedGif({20, 30})), 1);
  ASSERT_EQ(LoadBytes(&single, GifOf(3, 3, 1)), 1);
  EXPECT_EQ(b.LoadFrom(nullptr), 0);
  EXPECT_EQ(b.LoadFrom(&single), 0) << "a single frame has no delays";
  ASSERT_EQ(b.LoadFrom(&a), 1);
  const auto* sa = a.strip();
  const auto* sb = b.strip();
  ASSERT_NE(sb, nullptr);
  EXPECT_NE(sa->bits.get(), sb->bits.get());
  EXPECT_EQ(std::vector<uint8_t>(sa->bits.get(), sa->bits.get() + sa->info.biSizeImage),
            std::vector<uint8_t>(sb->bits.get(), sb->bits.get() + sb->info.biSizeImage));
  EXPECT_EQ(sb->delays[1], 30);
  EXPECT_EQ(sb->frame_count, 2);
  // Copying from a player without picture drops this player's own.
  EXPECT_EQ(b.LoadFrom(&single), 0);
  EXPECT_EQ(b.strip(), nullptr);
}

TEST(GIFPlayer, PlayNeedsAWindowAPictureAndAManager) {
  CGIFPlayerMgr mgr;
  TestWindow w;
  CGIFPlayer* p = mgr.NewGIFPlayer();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mgr.size(), 1u);
  EXPECT_EQ(p->Play(w.hwnd()), 0) << "no picture";
  ASSERT_EQ(LoadBytes(p, AnimatedGif({10, 10})), 1);
  EXPECT_EQ(p->Play(0), 0) << "not a window";
  EXPECT_EQ(mgr.timer_id(), 0u);
  EXPECT_EQ(p->Play(w.hwnd()), 1);
  EXPECT_NE(p->IsPlaying(), 0);
  EXPECT_NE(mgr.timer_id(), 0u) << "the first Play starts the shared timer";
  p->Stop();
  EXPECT_EQ(p->IsPlaying(), 0);
  CGIFPlayer orphan(nullptr);
  ASSERT_EQ(LoadBytes(&orphan, AnimatedGif({10, 10})), 1);
  EXPECT_EQ(orphan.Play(w.hwnd()), 0) << "no manager";
  zplat::Rect r{1, 2, 3, 4};
  p->SetRect(&r);
  zplat::Rect out;
  EXPECT_EQ(p->GetRect(&out), &out);
  EXPECT_EQ(out, r);
  EXPECT_EQ(p->GetRect(nullptr), nullptr);
  p->SetRect(nullptr);
  p->GetRect(&out);
  EXPECT_TRUE(out.Empty());
}

TEST(GIFPlayerMgr, TheWalkAdvancesOnDelaysAndDeletesReleasedPlayers) {
  FakeClock clock;
  g_now = 100000;
  CGIFPlayerMgr mgr;
  TestWindow w;
  CGIFPlayer* a = mgr.NewGIFPlayer();
  CGIFPlayer* b = mgr.NewGIFPlayer();
  CGIFPlayer* idle = mgr.NewGIFPlayer();
  ASSERT_EQ(LoadBytes(a, AnimatedGif({0, 25, 12})), 1);  // 100, 250 and 120 ms
  ASSERT_EQ(LoadBytes(b, AnimatedGif({10, 10})), 1);
  const zplat::Rect ra{10, 10, 12, 12};
  a->SetRect(&ra);
  b->SetRect(&ra);
  ASSERT_EQ(a->Play(w.hwnd()), 1);
  const uintptr_t timer = mgr.timer_id();
  ASSERT_NE(timer, 0u);

  // A tick from another timer changes nothing.
  mgr.OnTimer(timer + 1, g_now);
  EXPECT_EQ(a->strip()->current_frame, 0);

  struct Step {
    uint32_t at;
    uint16_t frame;
    bool repaint;
  };
  const Step steps[] = {
      {100000, 1, true},   // the first tick after Play: the last change is long ago
      {100249, 1, false},  // frame 1 shows for 250 ms
      {100250, 2, true},  {100369, 2, false}, {100370, 0, true},  // back to the first after the last
      {100469, 0, false}, {100470, 1, true},
  };
  zplat::Rect update;
  w.TakeUpdate(&update);
  for (const Step& s : steps) {
    SCOPED_TRACE("tick " + std::to_string(s.at));
    g_now = s.at;
    mgr.OnTimer(timer, g_now);
    EXPECT_EQ(a->strip()->current_frame, s.frame);
    EXPECT_EQ(w.TakeUpdate(&update), s.repaint);
    if (s.repaint) {
      EXPECT_EQ(update, ra);
    }
  }
  EXPECT_EQ(b->strip()->current_frame, 0) << "a player that does not play stays";
  // A single frame draws but never advances: it has no delays.
  CGIFPlayer* still = mgr.NewGIFPlayer();
  ASSERT_EQ(LoadBytes(still, GifOf(2, 2, 1)), 1);
  still->SetRect(&ra);
  ASSERT_EQ(still->Play(w.hwnd()), 1);
  g_now += 100000;
  mgr.OnTimer(timer, g_now);
  EXPECT_EQ(still->strip()->current_frame, 0);
  EXPECT_EQ(still->strip()->delays, nullptr);
  EXPECT_EQ(still->Release(), 0);
  mgr.OnTimer(timer, g_now);
  w.TakeUpdate(&update);
  EXPECT_EQ(idle->strip(), nullptr);

  // Release to 0 keeps the player until the next tick, which deletes it.
  EXPECT_EQ(b->AddRef(), 2);
  EXPECT_EQ(b->Release(), 1);
  EXPECT_EQ(b->Release(), 0);
  EXPECT_EQ(mgr.size(), 3u);
  mgr.OnTimer(timer, g_now);
  EXPECT_EQ(mgr.size(), 2u);

  // While exiting the walk stops at once: nothing advances and nothing is deleted.
  EXPECT_EQ(idle->Release(), 0);
  mgr.set_exiting(true);
  g_now += 1000;
  const uint16_t before = a->strip()->current_frame;
  mgr.OnTimer(timer, g_now);
  EXPECT_EQ(a->strip()->current_frame, before);
  EXPECT_EQ(mgr.size(), 2u);
  // Play clears the exiting flag again.
  ASSERT_EQ(a->Play(w.hwnd()), 1);
  mgr.OnTimer(timer, g_now);
  EXPECT_EQ(mgr.size(), 1u);
  EXPECT_NE(a->strip()->current_frame, before);
  // The rest goes with the manager, whatever its count (the address sanitizer checks).
  mgr.DeleteAllPlayers();
  EXPECT_EQ(mgr.size(), 0u);
  EXPECT_EQ(mgr.timer_id(), 0u);
}

TEST(GIFPlayerMgr, TheSharedTimerDrivesTheModulesManager) {
  FakeClock clock;
  g_now = 5000;
  TestWindow w;
  facette::TheApp().InitInstance();
  CGIFPlayerMgr* mgr = facette::CurrentGIFPlayerMgr();
  ASSERT_NE(mgr, nullptr);
  ASSERT_NE(mgr->timer_id(), 0u) << "the application starts the shared timer";
  CGIFPlayer* p = mgr->NewGIFPlayer();
  ASSERT_EQ(LoadBytes(p, AnimatedGif({10, 10})), 1);
  const zplat::Rect r{0, 0, 2, 2};
  p->SetRect(&r);
  ASSERT_EQ(p->Play(w.hwnd()), 1);
  g_now += facette::kGIFTimerMs;
  zplat::PumpPending();
  EXPECT_EQ(p->strip()->current_frame, 1) << "the thread timer's tick reached the player";
  const uintptr_t timer = mgr->timer_id();
  facette::TheApp().ExitInstance();
  EXPECT_EQ(facette::CurrentGIFPlayerMgr(), nullptr);
  EXPECT_FALSE(zplat::KillThreadTimer(timer)) << "the application's end stopped the timer";
}

TEST(GIFPlayer, RepaintsWhenTheRectangleMeetsTheClientArea) {
  FakeClock clock;
  struct Case {
    const char* name;
    zplat::Rect rect;
    bool repaint;
  };
  // The client area is (0, 0, 100, 80).
  const Case cases[] = {
      {"inside", {10, 10, 30, 30}, true},
      {"over the left edge", {-10, 10, 5, 30}, true},
      {"over the bottom-right corner", {90, 70, 120, 100}, true},
      {"larger than the window", {-50, -50, 200, 200}, true},
      {"the last row only", {0, 79, 10, 80}, true},
      {"right of the window", {100, 10, 120, 30}, false},
      {"above the window", {10, -30, 30, 0}, false},
      {"empty", {10, 10, 10, 30}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGIFPlayerMgr mgr;
    TestWindow w;
    CGIFPlayer* p = mgr.NewGIFPlayer();
    ASSERT_EQ(LoadBytes(p, AnimatedGif({10, 10})), 1);
    p->SetRect(&c.rect);
    ASSERT_EQ(p->Play(w.hwnd()), 1);
    g_now = 7777;
    mgr.OnTimer(mgr.timer_id(), g_now);
    EXPECT_EQ(p->strip()->current_frame, 1) << "advanced whether or not it is seen";
    zplat::Rect update;
    EXPECT_EQ(w.TakeUpdate(&update), c.repaint);
  }
}

// A 12 x 10 target filled with a marker colour.
class Target {
 public:
  Target() : dc_(zplat::CreateCompatibleDC(nullptr)), bmp_(zplat::CreateBitmap32(12, 10)) {
    old_ = zplat::SelectBitmap(dc_, bmp_);
    zplat::FillRect(dc_, zplat::Rect{0, 0, 12, 10}, zplat::Rgb(1, 2, 3));
  }
  ~Target() {
    zplat::SelectBitmap(dc_, old_);
    zplat::DeleteBitmap(bmp_);
    zplat::DeleteDC(dc_);
  }
  zplat::Hdc dc() const { return dc_; }
  uint32_t At(int x, int y) const {
    zplat::SurfaceView v;
    zplat::GetBitmapSurface(bmp_, &v);
    return v.bits[y * v.stride + x] & 0xFFFFFFu;
  }
  // The bounding box of the pixels that are not the marker.
  zplat::Rect Drawn() const {
    zplat::Rect r{12, 10, 0, 0};
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 12; ++x) {
        if (At(x, y) == 0x010203u) continue;
        r = zplat::Rect{std::min(r.left, x), std::min(r.top, y), std::max(r.right, x + 1),
                        std::max(r.bottom, y + 1)};
      }
    }
    return r;
  }

 private:
  zplat::Hdc dc_;
  zplat::Hbitmap bmp_;
  zplat::Hbitmap old_;
};

TEST(GIFPlayer, DrawCentresClampsAndShowsTheCurrentFrame) {
  CGIFPlayer p(nullptr);
  ASSERT_EQ(LoadBytes(&p, AnimatedGif({10, 10})), 1);  // 2 x 2: black, then white
  struct Case {
    const char* name;
    zplat::Rect rect;
    zplat::Rect drawn;
  };
  const Case cases[] = {
      {"centred", {0, 0, 6, 6}, {2, 2, 4, 4}},
      {"odd room truncates", {1, 1, 6, 4}, {2, 1, 4, 3}},
      {"smaller than the frame: top-left", {5, 5, 6, 6}, {5, 5, 7, 7}},
      {"negative room on one side only", {3, 0, 4, 8}, {3, 3, 5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    p.SetRect(&c.rect);
    p.Draw(t.dc());
    EXPECT_EQ(t.Drawn(), c.drawn);
    EXPECT_EQ(t.At(c.drawn.left, c.drawn.top), 0u) << "frame 0 is black";
  }
  Target t;
  const zplat::Rect empty{4, 4, 4, 9};
  p.SetRect(&empty);
  p.Draw(t.dc());
  EXPECT_TRUE(t.Drawn().Empty()) << "no width: nothing drawn";
  p.Draw(nullptr);
}

TEST(GIFPlayer, DrawLeavesTheTransparentColourOut) {
  FakeClock clock;
  CGIFPlayerMgr mgr;
  TestWindow w;
  CGIFPlayer* p = mgr.NewGIFPlayer();
  // Frame 0 all of the transparent index (black), frame 1 white.
  ASSERT_EQ(LoadBytes(p, AnimatedGif({10, 10}, true)), 1);
  ASSERT_NE(p->strip()->transparent, 0);
  EXPECT_EQ(p->strip()->background, zplat::Rgb(0, 0, 0)) << "the transparent colour";
  const zplat::Rect r{0, 0, 2, 2};
  p->SetRect(&r);
  Target t;
  p->Draw(t.dc());
  EXPECT_TRUE(t.Drawn().Empty()) << "a wholly transparent frame leaves the target as it was";
  ASSERT_EQ(p->Play(w.hwnd()), 1);
  g_now = 4242;
  mgr.OnTimer(mgr.timer_id(), g_now);
  ASSERT_EQ(p->strip()->current_frame, 1);
  Target t2;
  p->Draw(t2.dc());
  EXPECT_EQ(t2.Drawn(), r);
  EXPECT_EQ(t2.At(1, 1), 0xFFFFFFu);
}

TEST(GIFPlayer, AllocationFailuresAreReportedWithTheirPlaces) {
  zvtest::DebugCapture debug;
  std::vector<std::string> boxes;
  const zplat::ReportSink old = zplat::SetReportSink(
      [&](const std::string& caption, const std::string& text) { boxes.push_back(caption + "|" + text); });
  CGIFPlayerMgr mgr;
  facette::RefuseAllocationsForTesting(1);
  EXPECT_EQ(mgr.NewGIFPlayer(), nullptr);
  EXPECT_EQ(mgr.size(), 0u);
  CGIFPlayer* p = mgr.NewGIFPlayer();
  ASSERT_NE(p, nullptr);
  facette::RefuseAllocationsForTesting(1);
  EXPECT_EQ(LoadBytes(p, AnimatedGif({10, 10})), 0);
  EXPECT_EQ(p->strip(), nullptr);
  CGIFPlayer q(nullptr);
  ASSERT_EQ(LoadBytes(&q, AnimatedGif({10, 10})), 1);
  facette::RefuseAllocationsForTesting(1);
  EXPECT_EQ(p->LoadFrom(&q), 0);
  facette::RefuseAllocationsForTesting(0);
  zplat::SetReportSink(old);
  EXPECT_EQ(debug.Texts(), (std::vector<std::string>{
                               "Memory Allocate Failure Module=Facette, File=GIFPlayer, Line=555, "
                               "FunctionName=CGIFPlayerMgr::NewGIFPlayer\n",
                               "Memory Allocate Failure Module=Facette, File=GIFPlayer, Line=307, "
                               "FunctionName=CGIFPlayer::Load\n",
                               "Memory Allocate Failure Module=Facette, File=GIFPlayer, Line=279, "
                               "FunctionName=CGIFPlayer::Load\n",
                           }));
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], "memory error|Facette Module Memory Allocate Failure\n");
}

TEST(ReportAllocFailure, TheTextIsCutAtItsBuffer) {
  zvtest::DebugCapture debug;
  const zplat::ReportSink old = zplat::SetReportSink([](const std::string&, const std::string&) {});
  const std::string long_name(2000, 'x');
  facette::ReportAllocFailure(long_name.c_str(), "F", 1);
  zplat::SetReportSink(old);
  ASSERT_EQ(debug.Texts().size(), 1u);
  EXPECT_EQ(debug.Texts()[0].size(), 1023u);
  EXPECT_EQ(debug.Texts()[0].rfind("Memory Allocate Failure Module=Facette, File=xxx", 0), 0u);
}

}  // namespace
