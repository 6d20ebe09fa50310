/*
 * Works out window placement in two independent steps, with no state kept between calls.
 * CenteringArea narrows the desktop to one monitor and then to its usable part; CenteredOrigin
 * turns such an area and a window size into a corner.
 */
#include "platform/uikit/monitors.h"

#include <algorithm>

namespace zui {
namespace {

zplat::Rect Intersect(const zplat::Rect& a, const zplat::Rect& b) {
  zplat::Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
  return r.Empty() ? zplat::Rect{} : r;
}

int64_t Area(const zplat::Rect& r) {
  // Widening one factor first makes the product 64-bit, so large rectangles do not overflow it.
  return r.Empty() ? 0 : int64_t{r.right - r.left} * (r.bottom - r.top);
}

// Right and bottom edges are exclusive: with monitors meeting at x = 1920, that column belongs to
// the right one only.
bool Contains(const zplat::Rect& r, ScreenPoint p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

const zplat::Rect& ChooseMonitor(const std::vector<zplat::Rect>& monitors, const std::optional<zplat::Rect>& reference,
                                 const std::optional<ScreenPoint>& pointer) {
  if (reference) {
    const zplat::Rect* best = nullptr;
    int64_t most = 0;
    for (const zplat::Rect& m : monitors) {
      const int64_t shared = Area(Intersect(m, *reference));
      // Strictly greater, so a tie keeps the earlier monitor, and a reference that overlaps none
      // leaves best null and falls through to the pointer.
      if (shared > most) {
        most = shared;
        best = &m;
      }
    }
    if (best) return *best;
  }
  if (pointer) {
    for (const zplat::Rect& m : monitors)
      if (Contains(m, *pointer)) return m;
  }
  // Needs a non-empty list, which CenteringArea checks before calling.
  return monitors.front();
}

}  // namespace

zplat::Rect CenteringArea(const MonitorLayout& layout, const std::optional<zplat::Rect>& reference,
                          const std::optional<ScreenPoint>& pointer) {
  const zplat::Rect monitor =
      layout.monitors.empty() ? layout.screen : ChooseMonitor(layout.monitors, reference, pointer);
  if (layout.work_area) {
    const zplat::Rect inside = Intersect(monitor, *layout.work_area);
    if (!inside.Empty()) return inside;
  }
  return monitor;
}

ScreenPoint CenteredOrigin(const zplat::Rect& area, int32_t width, int32_t height) {
  const int32_t x = area.left + (area.right - area.left - width) / 2;
  const int32_t y = area.top + (area.bottom - area.top - height) / 2;
  // Width 2000 in an area from 0 to 1920 gives x = -40, raised here to 0.
  return {std::max(x, area.left), std::max(y, area.top)};
}

}  // namespace zui
