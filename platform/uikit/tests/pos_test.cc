#include "platform/uikit/pos.h"

#include <gtest/gtest.h>

namespace zui {
namespace {

struct PosCase {
  const char* pos;
  Size size;
  Rect want;
};

// The parent occupies (10,20)-(110,220): 100 wide, 200 high.
TEST(Pos, ResolvesEveryItemKind) {
  const Rect parent{10, 20, 110, 220};
  const PosCase cases[] = {
      {"0,0,-0,-0", {}, {10, 20, 110, 220}},       // the whole area; "-0" is the far edge
      {"5,3,-5,-7", {}, {15, 23, 105, 213}},       // an inset
      {"0,-132,-0,-0", {}, {10, 88, 110, 220}},    // a bottom strip
      {"0,-90,-0,-30", {}, {10, 130, 110, 190}},   // a row measured from the bottom
      {"-35,0", {27, 22}, {75, 20, 102, 42}},      // from the right edge, size given
      {"|-40,|0", {80, 30}, {20, 120, 100, 150}},  // from the centre
      {"|10,|-15", {5, 5}, {70, 105, 75, 110}},    // positive centre offsets
      {"0,0,-0,@40", {}, {10, 20, 110, 60}},       // a height
      {"12,8,@30,@10", {}, {22, 28, 52, 38}},      // width and height
      {"-0,-0", {4, 4}, {110, 220, 114, 224}},     // the far corner itself
      {"0,40,-0,-0", {}, {10, 60, 110, 220}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    auto p = ParsePos(c.pos);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(ResolvePos(*p, parent, c.size), c.want);
  }
}

TEST(Pos, KeepsTheSignOfMinusZero) {
  auto minus = ParsePos("-0,0");
  auto plus = ParsePos("0,0");
  ASSERT_TRUE(minus && plus);
  EXPECT_EQ(minus->items[0].anchor, Anchor::kEnd);
  EXPECT_EQ(plus->items[0].anchor, Anchor::kStart);
  EXPECT_NE(ResolvePos(*minus, Rect{0, 0, 50, 50}, {}), ResolvePos(*plus, Rect{0, 0, 50, 50}, {}));
}

TEST(Pos, RefusesMalformedText) {
  for (const char* bad : {"", "1", "1,2,3", "1,2,3,4,5", "a,b", "1,,2", "@5,0", "0,@5", "--1,0", "1.5,0",
                          "|,0", "0,1234567", "-,0", "+1,0", "1 2,3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePos(bad).has_value());
  }
  EXPECT_FALSE(ParseSize("1").has_value());
  EXPECT_FALSE(ParseSize("-1,2").has_value());
  ASSERT_TRUE(ParseSize("648,408").has_value());
  EXPECT_EQ(*ParseSize("648,408"), (Size{648, 408}));
}

}  // namespace
}  // namespace zui
