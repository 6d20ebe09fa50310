// The rectangles that one window message stands for, worked out from the window's geometry, and
// their packing into the two parameters of the posted message. No state, no locks: the watcher
// calls it for every event it maps, tests call it with tables of windows.
#pragma once

#include <pixman.h>

#include <cstdint>

namespace oculet {

using WindowId = uint32_t;

// The window messages that mean painting, activation or scrolling.
enum Message : uint32_t {
  kActivate = 6,
  kPaint = 15,
  kEraseBackground = 20,
  kDrawItem = 43,
  kNonClientPaint = 133,
  kNonClientActivate = 134,
  kWholeWindow = 146,  // client area, then frame
  kHorizontalScroll = 276,
  kVerticalScroll = 277,
  kEditColour = 307,
};

// Left, top, right, bottom; right and bottom are exclusive.
class Rect {
 public:
  Rect() = default;
  Rect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}
  virtual ~Rect() = default;
  Rect(const Rect&) = default;
  Rect& operator=(const Rect&) = default;
  bool operator==(const Rect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }

  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// A pixman 16-bit region; the destructor gives back its data block.
class Region {
 public:
  // Empty when the width or the height is below 1, else the one box with its coordinates cut to
  // 16 bits (empty as well when cutting turns the box inside out).
  explicit Region(const Rect& r);
  virtual ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // Removes other from this region; false when pixman ran out of memory.
  [[nodiscard]] bool Subtract(const Region& other);
  // The boxes in pixman's order: bands from top to bottom, left to right within a band.
  const pixman_box16_t* Boxes(int* count) const;

 private:
  pixman_region16_t region_;
};

// What the dispatcher asks about windows.
class WindowGeometry {
 public:
  virtual ~WindowGeometry() = default;
  // The client area in its own coordinates (0, 0, width, height); false when unreadable.
  virtual bool ClientRect(WindowId window, Rect* out) = 0;
  // Where the client area's (0, 0) lies on the screen; false (and *x, *y untouched) when unreadable.
  virtual bool ClientToScreen(WindowId window, int32_t* x, int32_t* y) = 0;
  // The whole window, frame included, in screen coordinates; false when unreadable.
  virtual bool WindowRect(WindowId window, Rect* out) = 0;
  // The top-left corner of the virtual screen in screen coordinates.
  virtual void VirtualOrigin(int32_t* x, int32_t* y) = 0;
};

// Receives the rectangles of one message in order.
class RectSink {
 public:
  virtual ~RectSink() = default;
  virtual void Post(const Rect& r) = 0;
};

// The record that the draw-item message's second parameter points to; only the item window is
// read. Natural C layout, handles pointer-sized.
struct DrawItemRecord {
  uint32_t control_type;
  uint32_t control_id;
  uint32_t item_id;
  uint32_t item_action;
  uint32_t item_state;
  uintptr_t item_window;
  uintptr_t device_context;
  int32_t item_rect[4];
  uintptr_t item_data;
};

// Rectangles relative to the virtual screen's origin; an unreadable window gives all zero.
Rect ClientRectOf(WindowId window, WindowGeometry& geometry);
Rect WindowRectOf(WindowId window, WindowGeometry& geometry);
// Posts one rectangle per box of the window minus its client area.
void PostNonClient(WindowId window, WindowGeometry& geometry, RectSink& sink);

// Posts what the message stands for; unlisted messages post nothing.
void Dispatch(uint32_t message, WindowId window, uintptr_t first, intptr_t second, WindowGeometry& geometry,
              RectSink& sink);

// The two message parameters: left (high) and top (low 16 bits); right (high) and bottom (low).
uint32_t PackFirst(const Rect& r);
uint32_t PackSecond(const Rect& r);

}  // namespace oculet
