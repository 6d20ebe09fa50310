#include "oculet/dispatcher.h"

namespace oculet {

namespace {

int16_t Cut(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

// Low 16 bits of b under a, which is shifted into the high half; the word is 32 bits wide, so
// whatever a holds above 16 bits falls off.
uint32_t HighLow(int32_t a, int32_t b) {
  return (static_cast<uint32_t>(a) << 16) | (static_cast<uint32_t>(b) & 0xFFFFu);
}

}  // namespace

Region::Region(const Rect& r) {
  pixman_region_init(&region_);
  if (static_cast<int64_t>(r.right) - r.left < 1 || static_cast<int64_t>(r.bottom) - r.top < 1) return;
  pixman_box16_t box = {Cut(r.left), Cut(r.top), Cut(r.right), Cut(r.bottom)};
  if (box.x1 >= box.x2 || box.y1 >= box.y2) return;
  pixman_region_init_with_extents(&region_, &box);
}

Region::~Region() { pixman_region_fini(&region_); }

bool Region::Subtract(const Region& other) {
  return pixman_region_subtract(&region_, &region_, const_cast<pixman_region16_t*>(&other.region_));
}

const pixman_box16_t* Region::Boxes(int* count) const {
  return pixman_region_rectangles(const_cast<pixman_region16_t*>(&region_), count);
}

Rect ClientRectOf(WindowId window, WindowGeometry& geometry) {
  Rect client;
  if (!geometry.ClientRect(window, &client)) return Rect();
  int32_t ox = 0, oy = 0, vx = 0, vy = 0;
  geometry.ClientToScreen(window, &ox, &oy);
  geometry.VirtualOrigin(&vx, &vy);
  return Rect(client.left + ox - vx, client.top + oy - vy, client.right + ox - vx, client.bottom + oy - vy);
}

Rect WindowRectOf(WindowId window, WindowGeometry& geometry) {
  Rect w;
  if (!geometry.WindowRect(window, &w)) return Rect();
  int32_t vx = 0, vy = 0;
  geometry.VirtualOrigin(&vx, &vy);
  return Rect(w.left - vx, w.top - vy, w.right - vx, w.bottom - vy);
}

void PostNonClient(WindowId window, WindowGeometry& geometry, RectSink& sink) {
  Region frame(WindowRectOf(window, geometry));
  const Region client(ClientRectOf(window, geometry));
  if (!frame.Subtract(client)) return;
  int count = 0;
  const pixman_box16_t* boxes = frame.Boxes(&count);
  for (int i = 0; i < count; ++i) sink.Post(Rect(boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2));
}

void Dispatch(uint32_t message, WindowId window, uintptr_t first, intptr_t second, WindowGeometry& geometry,
              RectSink& sink) {
  switch (message) {
    case kActivate:
    case kPaint:
    case kEraseBackground:
    case kEditColour:
      sink.Post(ClientRectOf(window, geometry));
      return;
    case kDrawItem: {
      if (second == 0 || first == 0) return;
      const auto* record = reinterpret_cast<const DrawItemRecord*>(second);
      sink.Post(WindowRectOf(static_cast<WindowId>(record->item_window), geometry));
      return;
    }
    case kWholeWindow:
      sink.Post(ClientRectOf(window, geometry));
      PostNonClient(window, geometry, sink);
      return;
    case kNonClientPaint:
    case kNonClientActivate:
    case kHorizontalScroll:
    case kVerticalScroll:
      PostNonClient(window, geometry, sink);
      return;
    default:
      return;
  }
}

uint32_t PackFirst(const Rect& r) { return HighLow(r.left, r.top); }
uint32_t PackSecond(const Rect& r) { return HighLow(r.right, r.bottom); }

}  // namespace oculet
