#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kernova/kernova.h"
#include "kernova/lang_clock.h"
#include "kernova/tests/pool_test_util.h"
#include "kernova/tests/res_module.h"
#include "platform/clock.h"
#include "platform/module.h"

using kntest::FakeTick;
using kntest::ResName;
using kntest::ResString;

namespace {

std::u16string Lang() {
  char16_t buf[300];
  if (UTILA_GetCurrentLang(buf, 300) != 0) return u"<refused>";
  return buf;
}

class Language : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    kernova::ResetLanguageForTest();
  }
  void TearDown() override { kernova::ResetLanguageForTest(); }
};

TEST_F(Language, DefaultComesFromTheLocaleEnvironment) {
  // Only Chinese (Taiwan) chooses Traditional Chinese; every other system, English ones
  // included, Simplified Chinese.
  const struct {
    const char* lcAll;
    const char* lang;
    const char16_t* expected;
  } cases[] = {
      {"zh_CN.UTF-8", nullptr, u"chs"}, {"zh_SG", nullptr, u"chs"},      {"zh", nullptr, u"chs"},
      {"zh_TW.UTF-8", nullptr, u"cht"}, {"zh_HK.Big5", nullptr, u"chs"}, {"zh_TW@euro", nullptr, u"cht"},
      {"zh_TW", nullptr, u"cht"},       {"en_US.UTF-8", nullptr, u"chs"}, {"de_DE", nullptr, u"chs"},
      {"C", nullptr, u"chs"},           {"POSIX", nullptr, u"chs"},      {"zhx_TW", nullptr, u"chs"},
      {"zh_TWN", nullptr, u"chs"},      {nullptr, "zh_TW.UTF-8", u"cht"}, {nullptr, nullptr, u"chs"},
      {"", "zh_HK", u"chs"},            {"", "zh_TW", u"cht"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "(unset)") + " / " + (c.lang ? c.lang : "(unset)"));
    if (c.lcAll) setenv("LC_ALL", c.lcAll, 1); else unsetenv("LC_ALL");
    if (c.lang) setenv("LANG", c.lang, 1); else unsetenv("LANG");
    kernova::ResetLanguageForTest();
    EXPECT_EQ(c.expected, Lang());
    // Once chosen, the choice is kept, whatever the locale says later.
    setenv("LC_ALL", c.expected == std::u16string(u"cht") ? "zh_CN" : "zh_TW", 1);
    EXPECT_EQ(c.expected, Lang());
  }
}

TEST_F(Language, SetAndGet) {
  UTILA_SetCurrentLang(u"cht");
  EXPECT_EQ(u"cht", Lang());
  UTILA_SetCurrentLang(u"EN");
  EXPECT_EQ(u"EN", Lang());  // kept as given
  UTILA_SetCurrentLang(u"");  // empty: the next reader chooses the default again
  setenv("LC_ALL", "zh_TW", 1);
  EXPECT_EQ(u"cht", Lang());
  UTILA_SetCurrentLang(nullptr);  // ignored
  EXPECT_EQ(u"cht", Lang());
}

TEST_F(Language, BufferCapacityIsRespected) {
  UTILA_SetCurrentLang(u"chs");
  char16_t buf[8];
  std::fill(std::begin(buf), std::end(buf), u'x');
  EXPECT_EQ(1, UTILA_GetCurrentLang(nullptr, 8));
  EXPECT_EQ(1, UTILA_GetCurrentLang(buf, 0));
  EXPECT_EQ(1, UTILA_GetCurrentLang(buf, -4));
  EXPECT_EQ(1, UTILA_GetCurrentLang(buf, 3));  // "chs" and its terminator need 4
  for (char16_t c : buf) EXPECT_EQ(u'x', c);  // nothing written
  EXPECT_EQ(0, UTILA_GetCurrentLang(buf, 4));
  EXPECT_EQ(std::u16string(u"chs"), std::u16string(buf));
  EXPECT_EQ(u'x', buf[4]);

  // The longest code kept is 255 units; a longer text is cut to it.
  UTILA_SetCurrentLang(std::u16string(300, u'q').c_str());
  std::vector<char16_t> big(300, u'x');
  EXPECT_EQ(1, UTILA_GetCurrentLang(big.data(), 255));
  EXPECT_EQ(u'x', big[0]);
  EXPECT_EQ(0, UTILA_GetCurrentLang(big.data(), 256));
  EXPECT_EQ(std::u16string(255, u'q'), std::u16string(big.data()));
}

TEST_F(Language, NullBufferChoosesNothing) {
  setenv("LC_ALL", "en_US", 1);
  EXPECT_EQ(1, UTILA_GetCurrentLang(nullptr, 10));
  setenv("LC_ALL", "zh_TW", 1);
  EXPECT_EQ(u"cht", Lang());  // the refused call did not choose "chs"
}

TEST_F(Language, ResourceModuleFollowsTheCode) {
  const struct {
    const char16_t* set;  // nullptr: the default from the environment
    const char* lcAll;
    const char* module;
    const char16_t* after;
  } cases[] = {
      {u"EN", "zh_CN", "LocEN", u"EN"},     {u"en", "zh_CN", "LocEN", u"en"},
      {u"cht", "zh_CN", "LocCHT", u"cht"},  {u"CHS", "en_US", "LocCHS", u"CHS"},
      {u"fr", "zh_TW", "LocCHS", u"chs"},   {u"../LocEN", "en_US", "LocCHS", u"chs"},
      {nullptr, "zh_TW", "LocCHT", u"cht"}, {nullptr, "en_GB", "LocCHS", u"chs"},
      {nullptr, "zh_CN", "LocCHS", u"chs"}, {nullptr, "zh_HK", "LocCHS", u"chs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    setenv("LC_ALL", c.lcAll, 1);
    kernova::ResetLanguageForTest();
    if (c.set) UTILA_SetCurrentLang(c.set);
    UTILA_Module res = UTILA_GetCurrentRes();
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(c.module, ResName(res));
    EXPECT_EQ(zplat::ProgramDir() + "/lib" + c.module + ".so", zplat::ModulePath(res));
    EXPECT_EQ(c.after, Lang());
    // What the client reads from it: the product name and the language code.
    const bool english = std::string(c.module) == "LocEN";
    EXPECT_EQ(english ? u"Zerivud" : u"塔芙琳", ResString(res, 104));
    EXPECT_EQ(std::string(c.module) == "LocCHT" ? u"zh-tw" : u"zh-cn", ResString(res, 105));
    EXPECT_EQ(english ? u"Online" : std::string(c.module) == "LocCHT" ? u"在線" : u"在线", ResString(res, 113));
    // Later changes of the code keep the module.
    UTILA_SetCurrentLang(u"cht");
    EXPECT_EQ(res, UTILA_GetCurrentRes());
  }
}

TEST(Clock, StampRunsOnWithTheTick) {
  FakeTick tick(5000);
  const int64_t s = 1700000000123;
  UTILA_SetCurrentStamp(s);
  EXPECT_EQ(s, UTILA_GetCurrentStamp());
  FakeTick::Advance(2500);
  EXPECT_EQ(s + 2500, UTILA_GetCurrentStamp());
  EXPECT_EQ((s + 2500) / 1000, UTILA_GetCurrentTime());
  UTILA_SetCurrentStamp(0);
}

TEST(Clock, StampSurvivesTheTickWrap) {
  FakeTick tick(0xFFFFF000u);
  const int64_t s = 1800000000000;
  UTILA_SetCurrentStamp(s);
  FakeTick::Advance(0x2000);  // the tick wrapped past zero
  EXPECT_EQ(s + 0x2000, UTILA_GetCurrentStamp());
  EXPECT_EQ((s + 0x2000) / 1000, UTILA_GetCurrentTime());
  UTILA_SetCurrentStamp(0);
}

int64_t FixedWall() { return 1234567890654321; }  // microseconds

TEST(Clock, WithoutStampTheWallClockInWholeSeconds) {
  zplat::SetWallSource(&FixedWall);
  UTILA_SetCurrentStamp(777);
  UTILA_SetCurrentStamp(0);  // back to the wall clock
  EXPECT_EQ(1234567890000, UTILA_GetCurrentStamp());
  EXPECT_EQ(1234567890, UTILA_GetCurrentTime());
  zplat::SetWallSource(nullptr);
}

TEST(Clock, LoginTimesFallBackToTheCurrentTime) {
  zplat::SetWallSource(&FixedWall);
  UTILA_SetCurrentStamp(0);
  EXPECT_EQ(1234567890, UTILA_GetLoginTime());
  EXPECT_EQ(1234567890, UTILA_GetLoginReadyTime());
  UTILA_SetLoginTime(1600000000);
  UTILA_SetLoginReadyTime(1600000005);
  EXPECT_EQ(1600000000, UTILA_GetLoginTime());
  EXPECT_EQ(1600000005, UTILA_GetLoginReadyTime());
  UTILA_SetLoginTime(0);
  UTILA_SetLoginReadyTime(0);
  EXPECT_EQ(1234567890, UTILA_GetLoginTime());
  EXPECT_EQ(1234567890, UTILA_GetLoginReadyTime());
  zplat::SetWallSource(nullptr);
}

TEST(Clock, ReadersNeverSeeAStampWithAnotherAnchor) {
  // Every stamp is set 500 ms ahead of the tick at which it is set, so a consistent reading
  // is always 500 ms ahead of the tick at the moment of reading; a stamp paired with another
  // stamp's anchor would be a whole step (1000 ms) off.
  FakeTick tick(1000);
  UTILA_SetCurrentStamp(1500);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const int64_t before = zplat::GetTickCount();
        const int64_t v = UTILA_GetCurrentStamp() - 500;
        const int64_t after = zplat::GetTickCount();
        if (v < before || v > after) bad.fetch_add(1);
      }
    });
  }
  for (int64_t k = 2; k < 3000; ++k) {
    FakeTick::Set(static_cast<uint32_t>(k * 1000));
    UTILA_SetCurrentStamp(k * 1000 + 500);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, bad.load());
  UTILA_SetCurrentStamp(0);
}

}  // namespace
