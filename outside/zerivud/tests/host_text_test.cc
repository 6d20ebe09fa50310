// The host's record texts: a field from another process may be filled to its end without a 0.
#include "outside/zerivud/host_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Field = char16_t[100];

TEST(HostText, AFieldIsReadUpToItsZeroOrItsEnd) {
  // Allocated to the field's exact size, so a read past it is caught.
  std::unique_ptr<Field[]> full(new Field[1]);
  for (char16_t& c : full[0]) c = u'x';
  EXPECT_EQ(zerivud::TextOf(full[0]), std::u16string(100, u'x'));

  std::unique_ptr<Field[]> shorter(new Field[1]);
  for (char16_t& c : shorter[0]) c = u'y';
  shorter[0][3] = 0;
  EXPECT_EQ(zerivud::TextOf(shorter[0]), u"yyy");
  shorter[0][0] = 0;
  EXPECT_EQ(zerivud::TextOf(shorter[0]), u"");
}

}  // namespace
