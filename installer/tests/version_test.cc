/*
 * Compares pairs of version strings from a table and checks the sign of the result. The last pair
 * has a piece too large for 32 bits, which must still rank above 4294967294 and not wrap round to
 * something smaller.
 */
#include "installer/version.h"

#include <gtest/gtest.h>

#include "platform/utf.h"

namespace {

TEST(CompareVersion, PiecesCompareAsNumbersUntilTheFirstEmptyPiece) {
  struct Case {
    const char16_t *a, *b;
    int want;
  } cases[] = {
      {u"7.4", u"7.4.0", 0},
      {u"7.4", u"7.4.1", -1},
      {u"7.10", u"7.9", 1},
      {u"7.3", u"7.3.0.0", 0},
      {u"7.4", u"7.4.0.1", 0},  // the comparison ends after the first empty piece
      {u"7.4.0.18", u"7.4.0.18", 0},
      {u"7.4.0.18", u"7.4.0.9", 1},
      {u"7.4.0.18", u"7.4.0.18.1", -1},
      {u"7.4.0.18", u"7.3.9.9", 1},
      {u"7.3.0.0", u"7.4.0.18", -1},
      {u"", u"", 0},
      {u"", u"1", -1},
      {u"010.2", u"10.2", 0},
      {u"7.4b.1", u"7.4.1", 0},  // leading digits only
      {u"x.1", u"0.1", 0},
      {u"99999999999999999999", u"4294967294", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(installer::CompareVersion(c.a, c.b), c.want)
        << zplat::Utf16ToUtf8(c.a) << " vs " << zplat::Utf16ToUtf8(c.b);
    // Swapping the arguments must flip the sign, and equal pairs must stay 0, so each row checks
    // both directions.
    EXPECT_EQ(installer::CompareVersion(c.b, c.a), -c.want)
        << zplat::Utf16ToUtf8(c.b) << " vs " << zplat::Utf16ToUtf8(c.a);
  }
}

}  // namespace
