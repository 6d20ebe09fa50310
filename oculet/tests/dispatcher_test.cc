// The dispatcher and the packing, against geometry tables; expected boxes are worked out by hand.
#include "oculet/dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace oculet {
namespace {

struct FakeWindow {
  bool client_ok = true;
  int32_t width = 0, height = 0;  // client area
  bool origin_ok = true;
  int32_t origin_x = 0, origin_y = 0;  // client (0, 0) on the screen
  bool window_ok = true;
  Rect window;  // screen coordinates
};

class FakeGeometry : public WindowGeometry {
 public:
  std::map<WindowId, FakeWindow> windows;
  int32_t vx = 0, vy = 0;

  bool ClientRect(WindowId w, Rect* out) override {
    auto it = windows.find(w);
    if (it == windows.end() || !it->second.client_ok) return false;
    *out = Rect(0, 0, it->second.width, it->second.height);
    return true;
  }
  bool ClientToScreen(WindowId w, int32_t* x, int32_t* y) override {
    auto it = windows.find(w);
    if (it == windows.end() || !it->second.origin_ok) return false;
    *x = it->second.origin_x;
    *y = it->second.origin_y;
    return true;
  }
  bool WindowRect(WindowId w, Rect* out) override {
    auto it = windows.find(w);
    if (it == windows.end() || !it->second.window_ok) return false;
    *out = it->second.window;
    return true;
  }
  void VirtualOrigin(int32_t* x, int32_t* y) override {
    *x = vx;
    *y = vy;
  }
};

struct Collect : RectSink {
  std::vector<Rect> rects;
  void Post(const Rect& r) override { rects.push_back(r); }
};

std::string Show(const std::vector<Rect>& v) {
  std::string s;
  for (const Rect& r : v) {
    s += "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
  }
  return s;
}

constexpr WindowId kFramed = 1;      // 200 x 150 client inside a 1/1/20/5 frame
constexpr WindowId kBorderless = 2;  // client area is the whole window
constexpr WindowId kZero = 3;        // zero-sized, as when minimised
constexpr WindowId kGone = 4;        // nothing readable
constexpr WindowId kItem = 5;        // a control that an owner draws
constexpr WindowId kNoClient = 6;    // only the window rectangle is readable
constexpr WindowId kNoOrigin = 7;    // the client origin cannot be read

FakeGeometry Desktop() {
  FakeGeometry g;
  g.windows[kFramed] = {true, 200, 150, true, 101, 140, true, Rect(100, 120, 302, 295)};
  g.windows[kBorderless] = {true, 80, 60, true, 10, 20, true, Rect(10, 20, 90, 80)};
  g.windows[kZero] = {true, 0, 0, true, -32000, -32000, true, Rect(-32000, -32000, -32000, -32000)};
  g.windows[kGone] = {false, 0, 0, false, 0, 0, false, Rect()};
  g.windows[kItem] = {true, 50, 25, true, 10, 20, true, Rect(10, 20, 60, 45)};
  g.windows[kNoClient] = {false, 0, 0, false, 0, 0, true, Rect(40, 50, 60, 70)};
  g.windows[kNoOrigin] = {true, 30, 40, false, 0, 0, true, Rect(5, 6, 37, 48)};
  return g;
}

const Rect kFramedClient(101, 140, 301, 290);
const std::vector<Rect> kFramedBoxes = {
    Rect(100, 120, 302, 140),  // caption band
    Rect(100, 140, 101, 290),  // left border
    Rect(301, 140, 302, 290),  // right border
    Rect(100, 290, 302, 295),  // bottom border
};

std::vector<Rect> Join(const std::vector<Rect>& a, const std::vector<Rect>& b) {
  std::vector<Rect> v = a;
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

TEST(Dispatcher, EveryMessageOfAFramedWindow) {
  struct Case {
    uint32_t message;
    std::vector<Rect> expected;
  };
  const std::vector<Case> cases = {
      {6, {kFramedClient}},
      {15, {kFramedClient}},
      {20, {kFramedClient}},
      {307, {kFramedClient}},
      {146, Join({kFramedClient}, kFramedBoxes)},
      {133, kFramedBoxes},
      {134, kFramedBoxes},
      {276, kFramedBoxes},
      {277, kFramedBoxes},
      {0, {}},
      {5, {}},
      {7, {}},
      {14, {}},
      {16, {}},
      {42, {}},
      {44, {}},
      {132, {}},
      {135, {}},
      {145, {}},
      {147, {}},
      {275, {}},
      {278, {}},
      {306, {}},
      {308, {}},
      {0xC000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("message " + std::to_string(c.message));
    FakeGeometry g = Desktop();
    Collect out;
    Dispatch(c.message, kFramed, 0, 0, g, out);
    EXPECT_EQ(Show(out.rects), Show(c.expected));
  }
}

TEST(Dispatcher, GeometryEdges) {
  struct Case {
    const char* name;
    uint32_t message;
    WindowId window;
    int32_t vx, vy;
    std::vector<Rect> expected;
  };
  const std::vector<Case> cases = {
      // A monitor left of the primary one: everything moves right by 1920.
      {"virtual origin, whole window",
       146,
       kFramed,
       -1920,
       0,
       {Rect(2021, 140, 2221, 290), Rect(2020, 120, 2222, 140), Rect(2020, 140, 2021, 290),
        Rect(2221, 140, 2222, 290), Rect(2020, 290, 2222, 295)}},
      {"virtual origin above", 15, kFramed, 0, -600, {Rect(101, 740, 301, 890)}},
      {"borderless paint", 15, kBorderless, 0, 0, {Rect(10, 20, 90, 80)}},
      {"borderless frame", 133, kBorderless, 0, 0, {}},
      {"borderless whole", 146, kBorderless, 0, 0, {Rect(10, 20, 90, 80)}},
      {"zero-sized paint", 15, kZero, 0, 0, {Rect(-32000, -32000, -32000, -32000)}},
      {"zero-sized frame", 133, kZero, 0, 0, {}},
      {"zero-sized activate frame", 134, kZero, 0, 0, {}},
      {"unreadable paint", 15, kGone, 0, 0, {Rect()}},
      {"unreadable activate", 6, kGone, 0, 0, {Rect()}},
      {"unreadable frame", 133, kGone, 0, 0, {}},
      {"unreadable whole", 146, kGone, 0, 0, {Rect()}},
      {"unreadable client, window readable", 146, kNoClient, 0, 0, {Rect(), Rect(40, 50, 60, 70)}},
      {"unreadable origin", 15, kNoOrigin, 0, 0, {Rect(0, 0, 30, 40)}},
      {"unreadable origin, virtual origin", 15, kNoOrigin, -10, 0, {Rect(10, 0, 40, 40)}},
      // The client region is taken at (0, 0) and cuts only part of the window away.
      {"unreadable origin frame", 133, kNoOrigin, 0, 0, {Rect(30, 6, 37, 40), Rect(5, 40, 37, 48)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGeometry g = Desktop();
    g.vx = c.vx;
    g.vy = c.vy;
    Collect out;
    Dispatch(c.message, c.window, 0, 0, g, out);
    EXPECT_EQ(Show(out.rects), Show(c.expected));
  }
}

TEST(Dispatcher, NegativeScreenCoordinatesGiveBandsInOrder) {
  FakeGeometry g;
  // A window partly off the top-left of the screen, thick borders of 3, caption 10.
  g.windows[9] = {true, 40, 20, true, -47, -17, true, Rect(-50, -27, -4, 6)};
  Collect out;
  Dispatch(133, 9, 0, 0, g, out);
  EXPECT_EQ(Show(out.rects), Show({Rect(-50, -27, -4, -17), Rect(-50, -17, -47, 3), Rect(-7, -17, -4, 3),
                                   Rect(-50, 3, -4, 6)}));
}

TEST(Dispatcher, ClientTouchingTheFrameLeavesFewerBands) {
  FakeGeometry g;
  // Caption only: one band above the client.
  g.windows[9] = {true, 100, 50, true, 0, 20, true, Rect(0, 0, 100, 70)};
  // Client flush with the top and left edges: right strip and bottom band.
  g.windows[10] = {true, 100, 50, true, 0, 0, true, Rect(0, 0, 104, 52)};
  Collect a, b;
  Dispatch(134, 9, 0, 0, g, a);
  Dispatch(134, 10, 0, 0, g, b);
  EXPECT_EQ(Show(a.rects), Show({Rect(0, 0, 100, 20)}));
  EXPECT_EQ(Show(b.rects), Show({Rect(100, 0, 104, 50), Rect(0, 50, 104, 52)}));
}

TEST(Dispatcher, DrawItemReportsTheItemWindow) {
  struct Case {
    const char* name;
    uintptr_t control_id;
    bool with_record;
    uintptr_t item_window;
    std::vector<Rect> expected;
  };
  const std::vector<Case> cases = {
      {"control", 1001, true, kItem, {Rect(10, 20, 60, 45)}},
      {"menu (identifier 0)", 0, true, kItem, {}},
      {"no record", 1001, false, kItem, {}},
      {"unreadable item", 1001, true, kGone, {Rect()}},
      {"item is the framed window", 7, true, kFramed, {Rect(100, 120, 302, 295)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGeometry g = Desktop();
    DrawItemRecord record{};
    record.control_id = static_cast<uint32_t>(c.control_id);
    record.item_window = c.item_window;
    Collect out;
    // The window of the message is the owner; its own geometry plays no part.
    Dispatch(43, kBorderless, c.control_id, c.with_record ? reinterpret_cast<intptr_t>(&record) : 0, g, out);
    EXPECT_EQ(Show(out.rects), Show(c.expected));
  }
}

TEST(Dispatcher, DrawItemHonoursTheVirtualOrigin) {
  FakeGeometry g = Desktop();
  g.vx = -1920;
  DrawItemRecord record{};
  record.item_window = kItem;
  Collect out;
  Dispatch(43, kFramed, 3, reinterpret_cast<intptr_t>(&record), g, out);
  EXPECT_EQ(Show(out.rects), Show({Rect(1930, 20, 1980, 45)}));
}

TEST(Region, SizesBelowOneAreEmpty) {
  const std::vector<Rect> empty = {Rect(0, 0, 0, 10), Rect(0, 0, 10, 0),   Rect(5, 5, 4, 9),
                                   Rect(5, 9, 8, 2),  Rect(-3, -3, -3, 7), Rect(INT32_MIN, 0, INT32_MAX, 0)};
  for (const Rect& r : empty) {
    SCOPED_TRACE(Show({r}));
    Region region(r);
    int count = -1;
    region.Boxes(&count);
    EXPECT_EQ(count, 0);
  }
}

TEST(Region, CoordinatesAreCutTo16Bits) {
  struct Case {
    Rect in;
    int count;
    pixman_box16_t box;
  };
  const std::vector<Case> cases = {
      {Rect(1, 2, 3, 4), 1, {1, 2, 3, 4}},
      {Rect(-20, -10, 30, 40), 1, {-20, -10, 30, 40}},
      // 65536 + 10 is 10 after the cut; the box survives when the cut keeps it upright.
      {Rect(65546, 0, 65556, 5), 1, {10, 0, 20, 5}},
      {Rect(40000, 0, 40100, 5), 1, {-25536, 0, -25436, 5}},
      // The right edge wraps below the left one: nothing is left.
      {Rect(32700, 0, 32800, 5), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show({c.in}));
    Region region(c.in);
    int count = -1;
    const pixman_box16_t* boxes = region.Boxes(&count);
    ASSERT_EQ(count, c.count);
    if (count == 1) {
      EXPECT_EQ(boxes[0].x1, c.box.x1);
      EXPECT_EQ(boxes[0].y1, c.box.y1);
      EXPECT_EQ(boxes[0].x2, c.box.x2);
      EXPECT_EQ(boxes[0].y2, c.box.y2);
    }
  }
}

TEST(Packing, HighAndLowHalves) {
  struct Case {
    Rect r;
    uint32_t first, second;
  };
  const std::vector<Case> cases = {
      {Rect(101, 140, 301, 290), 0x0065008Cu, 0x012D0122u},
      {Rect(0, 0, 0, 0), 0u, 0u},
      {Rect(-5, -2, 10, 70000), 0xFFFBFFFEu, 0x000A1170u},
      {Rect(70000, 3, -1, -1), 0x11700003u, 0xFFFFFFFFu},
      {Rect(0x7FFF, 0x8000, 0x8000, 0x7FFF), 0x7FFF8000u, 0x80007FFFu},
      {Rect(2020, 100, 2220, 200), 0x07E40064u, 0x08AC00C8u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show({c.r}));
    EXPECT_EQ(PackFirst(c.r), c.first);
    EXPECT_EQ(PackSecond(c.r), c.second);
  }
}

}  // namespace
}  // namespace oculet
