// A client folder without any resource module: no module is handed out until one appears.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kernova/kernova.h"
#include "kernova/lang_clock.h"
#include "platform/module.h"

namespace fs = std::filesystem;

namespace {

TEST(LanguageNoResources, NullUntilTheFallbackCanBeLoaded) {
  const fs::path mine = zplat::ResolveModulePath("LocCHS.dll");
  const fs::path fixture = fs::path(zplat::ProgramDir()) / ".." / "kernova_test" / "libLocCHS.so";
  fs::remove(mine);  // left over from an interrupted run
  ASSERT_TRUE(fs::exists(fixture));
  kernova::ResetLanguageForTest();
  UTILA_SetCurrentLang(u"en");
  EXPECT_EQ(nullptr, UTILA_GetCurrentRes());
  char16_t buf[8];
  ASSERT_EQ(0, UTILA_GetCurrentLang(buf, 8));
  EXPECT_EQ(std::u16string(u"chs"), std::u16string(buf));  // fell back, and that failed too
  // The next call tries again.
  fs::copy_file(fixture, mine);
  UTILA_Module res = UTILA_GetCurrentRes();
  ASSERT_NE(nullptr, res);
  EXPECT_EQ(mine.string(), zplat::ModulePath(res));
  EXPECT_EQ(res, UTILA_GetCurrentRes());
  kernova::ResetLanguageForTest();
  fs::remove(mine);
}

}  // namespace
