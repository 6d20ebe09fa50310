// Where the kit centres a window on a desktop of several monitors: on the work area of one
// monitor, never across the join between two.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/window.h"

namespace zui {

struct ScreenPoint {
  int32_t x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// What the X server and the window manager tell about the desktop, in root coordinates.
struct MonitorLayout {
  std::vector<zplat::Rect> monitors;     // the primary first; empty when the server reports none
  zplat::Rect screen;                    // the whole screen
  std::optional<zplat::Rect> work_area;  // the desktop less the panels, when published
};

// The area to centre in: the work area of the monitor that holds the most of `reference` (the
// window that was active when the centred one opened), else of the one under `pointer`, else of
// the primary. The work area is the monitor's part of the published one, or the whole monitor
// where they do not meet; without monitors, the screen's.
zplat::Rect CenteringArea(const MonitorLayout& layout, const std::optional<zplat::Rect>& reference,
                          const std::optional<ScreenPoint>& pointer);

// The top-left corner of a window of the given size centred in area; a window larger than the
// area keeps its top-left corner in it.
ScreenPoint CenteredOrigin(const zplat::Rect& area, int32_t width, int32_t height);

}  // namespace zui
