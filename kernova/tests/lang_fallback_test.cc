// A client folder without LocCHT: the Traditional Chinese choice falls back to LocCHS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kernova/kernova.h"
#include "kernova/lang_clock.h"
#include "kernova/tests/res_module.h"
#include "platform/module.h"

namespace {

TEST(LanguageFallback, MissingModuleFallsBackToSimplifiedChinese) {
  const struct {
    const char16_t* set;
    const char* lcAll;
  } cases[] = {{u"cht", "en_US"}, {u"CHT", "zh_CN"}, {nullptr, "zh_TW.UTF-8"}};
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lcAll, 1);
    // A resource module, once found, is kept through later changes of the code, so without this
    // reset the second and third rounds would only see the module the first one found.
    kernova::ResetLanguageForTest();
    if (c.set) UTILA_SetCurrentLang(c.set);
    ASSERT_FALSE(zplat::IsModuleLoaded(zplat::ResolveModulePath("LocCHT.dll")));
    UTILA_Module res = UTILA_GetCurrentRes();
    ASSERT_NE(nullptr, res);
    EXPECT_EQ("LocCHS", kntest::ResName(res));
    EXPECT_EQ(u"塔芙琳", kntest::ResString(res, 104));
    char16_t buf[8];
    // The fallback rewrites the current code as well: a client that set "CHT" reads back "chs", so
    // code and module agree.
    ASSERT_EQ(0, UTILA_GetCurrentLang(buf, 8));
    EXPECT_EQ(std::u16string(u"chs"), std::u16string(buf));
  }
  kernova::ResetLanguageForTest();
}

}  // namespace
