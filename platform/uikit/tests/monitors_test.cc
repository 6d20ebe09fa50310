#include "platform/uikit/monitors.h"

#include <gtest/gtest.h>

namespace zplat {
// Rectangles in failure messages as gtest prints them.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}
}  // namespace zplat

namespace zui {
namespace {

using zplat::Rect;

// Two monitors side by side, the right one the primary (listed first), and a work area that
// spans both less a 30-pixel panel at the top of the left one (as published for the desktop).
MonitorLayout TwoMonitors() {
  MonitorLayout l;
  l.monitors = {{1920, 0, 3200, 1024}, {0, 0, 1920, 1080}};
  l.screen = {0, 0, 3200, 1080};
  l.work_area = Rect{0, 30, 3200, 1080};
  return l;
}

TEST(Monitors, TheAreaIsTheWorkAreaOfOneMonitor) {
  const Rect left{0, 30, 1920, 1080}, right{1920, 30, 3200, 1024};
  struct Case {
    const char* what;
    std::optional<Rect> reference;
    std::optional<ScreenPoint> pointer;
    Rect want;
  } cases[] = {
      {"the active window's monitor", Rect{2000, 100, 2600, 500}, ScreenPoint{10, 10}, right},
      {"most of the active window", Rect{1500, 100, 2000, 500}, ScreenPoint{3000, 10}, left},
      {"an active window on no monitor: the pointer's", Rect{-900, 0, -100, 500}, ScreenPoint{100, 900}, left},
      {"no active window: the pointer's", std::nullopt, ScreenPoint{1920, 0}, right},
      {"neither: the primary", std::nullopt, std::nullopt, right},
      {"a pointer on no monitor: the primary", std::nullopt, ScreenPoint{3000, 1050}, right},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CenteringArea(TwoMonitors(), c.reference, c.pointer), c.want);
  }

  MonitorLayout none = TwoMonitors();
  none.monitors.clear();
  EXPECT_EQ(CenteringArea(none, std::nullopt, ScreenPoint{100, 100}), (Rect{0, 30, 3200, 1080}));
  none.work_area.reset();
  EXPECT_EQ(CenteringArea(none, std::nullopt, std::nullopt), (Rect{0, 0, 3200, 1080}));
  // A published work area that misses the monitor altogether is not taken.
  MonitorLayout apart = TwoMonitors();
  apart.work_area = Rect{0, 0, 1920, 1080};
  EXPECT_EQ(CenteringArea(apart, std::nullopt, std::nullopt), (Rect{1920, 0, 3200, 1024}));
}

TEST(Monitors, TheWindowIsCentredAndKeepsItsCornerInTheArea) {
  EXPECT_EQ(CenteredOrigin({1920, 30, 3200, 1024}, 648, 408), (ScreenPoint{2236, 323}));
  EXPECT_EQ(CenteredOrigin({0, 0, 800, 600}, 649, 409), (ScreenPoint{75, 95}));
  EXPECT_EQ(CenteredOrigin({800, 0, 1400, 300}, 648, 408), (ScreenPoint{800, 0}));
}

}  // namespace
}  // namespace zui
