// The layout notation of the window kit.
//
// "pos" holds two or four items separated by commas:
//   "x,y"      the top-left corner; the size comes from "size" or from the control's content;
//   "l,t,r,b"  the four edges.
// Each item is measured inside the parent's rectangle:
//   N    from the left (or top) edge;
//   -N   from the right (or bottom) edge; "-0" is that edge itself, so the sign is kept even for 0;
//   |N   from the centre (N may be negative: "|-108");
//   @N   only as the third or fourth item: a width (or height) of N from the first (second) item.
// No "pos" at all gives the parent's whole area.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/window.h"

namespace zui {

using zplat::Rect;

struct Size {
  int32_t cx = 0;
  int32_t cy = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

enum class Anchor : uint8_t { kStart, kEnd, kCenter, kSize };

struct PosItem {
  Anchor anchor = Anchor::kStart;
  int32_t value = 0;
  bool operator==(const PosItem&) const = default;
};

struct Position {
  int count = 0;  // 0, 2 or 4
  PosItem items[4];
};

// std::nullopt for anything but two or four well-formed items ("@" only in the last two).
std::optional<Position> ParsePos(std::string_view text);

// Attribute values: "1"/"true" and "0"/"false"; a whole decimal number within +-1000000.
std::optional<bool> ParseBool(std::string_view text);
std::optional<int32_t> ParseInt(std::string_view text);

// "w,h" (non-negative); std::nullopt when malformed.
std::optional<Size> ParseSize(std::string_view text);

// The rectangle of a control whose parent occupies `parent`; `size` is used by the two-item form.
Rect ResolvePos(const Position& pos, const Rect& parent, Size size);

}  // namespace zui
