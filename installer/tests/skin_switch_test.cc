// The skin switcher: its frames, what it paints, and its place in the host's timeline.
#include "installer/skin_switch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "installer/tests/ui_fixture.h"

namespace {

using zvtest::Pixel;
using zvtest::PixelAt;
using zvtest::SetupWindow;

struct Frame {
  int alpha;
  int slide;
  bool redraw;
};

// Runs `count` frames of a started switcher, noting for each whether it asked for a redraw (the
// platform window's update area, emptied before every frame).
std::vector<Frame> RunFrames(SetupWindow& w, int count) {
  std::vector<Frame> out;
  CSkinSwitch* s = w.skin_switch();
  for (int i = 0; i < count; ++i) {
    zplat::ValidateWindow(w.host->hwnd());
    w.host->RunTimelineFrame();
    zplat::Rect r;
    out.push_back(Frame{s->alpha(), s->current_slide(), zplat::GetUpdateRect(w.host->hwnd(), &r)});
  }
  return out;
}

TEST(SkinSwitch, FramesOverACycle) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  w.host->Create();
  CSkinSwitch* s = w.skin_switch();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->slide(0)->name(), "bgShow1");
  EXPECT_EQ(s->slide(1)->name(), "bgShow2");
  EXPECT_EQ(s->slide(2)->name(), "bgShow3");
  ASSERT_TRUE(s->SetSkin("bgShow"));
  s->StartSwitching();
  ASSERT_TRUE(w.host->IsTimelineHandlerRegistered(s));
  const std::vector<Frame> f = RunFrames(w, 440);

  // Frame numbers count from 1. The first slide starts held; the frame that reaches full
  // opacity is drawn; held frames are not.
  struct Row {
    int frame;
    Frame want;
  } rows[] = {
      {1, {255, 0, false}},   {79, {255, 0, false}},  {80, {255, 0, true}},  // 80th held frame: fade out next
      {81, {240, 0, true}},   {96, {15, 0, true}},    {97, {0, 1, true}},    // gone: the next slide
      {98, {15, 1, true}},    {113, {240, 1, true}},  {114, {255, 1, true}},  // reaches full and is drawn
      {115, {255, 1, false}}, {192, {255, 1, false}}, {193, {255, 1, true}},  // 80 frames at full
      {194, {240, 1, true}},  {210, {0, 2, true}},    {211, {15, 2, true}},  {227, {255, 2, true}},
      {228, {255, 2, false}}, {306, {255, 2, true}},  {323, {0, 0, true}},   {340, {255, 0, true}},
      {341, {255, 0, false}}, {419, {255, 0, true}},  {436, {0, 1, true}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.frame);
    const Frame& got = f[r.frame - 1];
    EXPECT_EQ(got.alpha, r.want.alpha);
    EXPECT_EQ(got.slide, r.want.slide);
    EXPECT_EQ(got.redraw, r.want.redraw);
  }
  // One whole cycle of three slides (frames 98..436): per slide 17 frames fading in, the end of
  // the hold, 17 frames fading out; every alpha below 255 is a multiple of 15.
  int redraws = 0;
  for (int i = 98; i <= 436; ++i) {
    redraws += f[i - 1].redraw;
    EXPECT_EQ(f[i - 1].alpha % 15, 0);
  }
  EXPECT_EQ(redraws, 3 * 35);
}

TEST(SkinSwitch, PaintsTheSlideOverTheBackground) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  w.host->Create();
  CSkinSwitch* s = w.skin_switch();
  // A point of the start page where nothing lies over the switcher.
  const int x = 40, y = 150;
  const auto sample = [&] {
    cairo_surface_t* img = w.host->RenderImage();
    const Pixel p = PixelAt(img, x, y);
    cairo_surface_destroy(img);
    return p;
  };
  const Pixel stopped = sample();  // mainLayout's own background: the switcher draws nothing
  ASSERT_TRUE(s->SetSkin("bgShow"));
  s->StartSwitching();
  const Pixel full = sample();  // slide 1 at alpha 255: opacity 255 * 255 / 256 = 254
  for (int i = 0; i < 90; ++i) w.host->RunTimelineFrame();
  ASSERT_EQ(s->alpha(), 105);
  const Pixel part = sample();  // opacity 105 * 255 / 256 = 104
  for (int i = 0; i < 7; ++i) w.host->RunTimelineFrame();
  ASSERT_EQ(s->alpha(), 0);
  const Pixel bg = sample();  // nothing of the slide: the background skin alone

  // The background is the switcher's own, not mainLayout's, and the slide differs from it.
  EXPECT_GT(std::abs(bg.r - stopped.r) + std::abs(bg.g - stopped.g) + std::abs(bg.b - stopped.b), 100);
  EXPECT_GT(std::abs(full.r - bg.r) + std::abs(full.g - bg.g) + std::abs(full.b - bg.b), 30);
  // part = bg + (slide - bg) * 104/255, and full = bg + (slide - bg) * 254/255.
  const auto check = [](int b, int f, int p) {
    const double slide = b + (f - b) * 255.0 / 254.0;
    EXPECT_NEAR(p, b + (slide - b) * 104.0 / 255.0, 1.5);
  };
  check(bg.r, full.r, part.r);
  check(bg.g, full.g, part.g);
  check(bg.b, full.b, part.b);

  // Stopped again: back to mainLayout's background; the frame state survives.
  s->StopSwitching();
  const Pixel again = sample();
  EXPECT_EQ(again.r, stopped.r);
  EXPECT_EQ(again.g, stopped.g);
  EXPECT_EQ(again.b, stopped.b);
  EXPECT_EQ(s->alpha(), 0);
  EXPECT_EQ(s->current_slide(), 1);
}

TEST(SkinSwitch, TimelineRegistration) {
  enum Step { kStart, kStop, kHide, kShow, kDestroy };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool running;
  } cases[] = {
      {"start while visible", {kStart}, true},
      {"start twice", {kStart, kStart}, true},
      {"start and stop", {kStart, kStop}, false},
      {"stop while stopped", {kStop}, false},
      {"start while hidden", {kHide, kStart}, true},
      {"start visible, stop hidden", {kStart, kHide, kStop}, false},
      {"start hidden, stop visible", {kHide, kStart, kShow, kStop}, false},
      {"start visible, destroy hidden", {kStart, kHide, kDestroy}, false},
      {"start visible, destroy", {kStart, kDestroy}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetupWindow w;
    ASSERT_NO_FATAL_FAILURE(w.Load());
    w.host->Create();
    CSkinSwitch* s = w.skin_switch();
    zui::Control* parent = w.host->FindChild("mainLayout");
    bool visible = true, destroyed = false, registered = false;
    for (Step step : c.steps) {
      switch (step) {
        case kStart:
          s->StartSwitching();
          registered = registered || visible;
          break;
        case kStop:
          s->StopSwitching();
          registered = false;
          break;
        case kHide:
          parent->SetVisible(false);
          visible = false;
          break;
        case kShow:
          parent->SetVisible(true);
          visible = true;
          break;
        case kDestroy:
          parent->DetachChild(s).reset();
          destroyed = true;
          registered = false;
          break;
      }
      ASSERT_EQ(w.host->timeline_size(), registered ? 1u : 0u);
    }
    if (!destroyed) {
      EXPECT_EQ(s->running(), c.running);
      EXPECT_EQ(s->registered(), registered);
      // Frames advance only while registered.
      const int alpha = s->alpha();
      const bool fading = s->fading_in();
      for (int i = 0; i < 81; ++i) w.host->RunTimelineFrame();
      EXPECT_EQ(s->alpha() != alpha || s->fading_in() != fading, registered);
    }
  }
}

TEST(SkinSwitch, ReplacingTheTreeLeavesNothingRegistered) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  w.host->Create();
  w.skin_switch()->StartSwitching();
  ASSERT_EQ(w.host->timeline_size(), 1u);
  ASSERT_TRUE(w.host->LoadLayout("LAYOUT:XML_MAINWND"));
  EXPECT_EQ(w.host->timeline_size(), 0u);
  w.host->RunTimelineFrame();
}

TEST(SkinSwitch, SlideAttributesIgnoreCaseAndNeedKnownSkins) {
  SetupWindow w;
  ASSERT_NO_FATAL_FAILURE(w.Load());
  CSkinSwitch* s = w.skin_switch();
  EXPECT_TRUE(s->SetAttribute("SKIN2", "bgShow3"));
  EXPECT_EQ(s->slide(1)->name(), "bgShow3");
  EXPECT_FALSE(s->SetAttribute("skin1", "noSuchSkin"));
  EXPECT_EQ(s->slide(0)->name(), "bgShow1");
  EXPECT_TRUE(s->SetAttribute("skin", "nullSkin"));  // the plain window's attribute
}

}  // namespace
