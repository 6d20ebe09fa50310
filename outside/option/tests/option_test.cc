#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "option.h"
#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"

namespace {

class OptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zvtest::TempPath("sysroot");
    setenv("ZERIVUD_SYSROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Path() const { return root_ + "/AppData/Roaming/Zerivud/Option.ini"; }
  std::string root_;
};

void Put(char16_t* field, const std::u16string& s) {
  std::memcpy(field, s.c_str(), (s.size() + 1) * sizeof(char16_t));
}

TEST_F(OptionTest, MissingRecordIsAllZero) {
  OPNS_ProxyConfig c;
  std::memset(&c, 0x5A, sizeof c);
  ASSERT_EQ(OPNA_GetConfig(OPN_CONFIG_PROXY, &c), 0);
  const OPNS_ProxyConfig zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
  EXPECT_EQ(OPNA_GetConfig(1003, &c), -1);
  EXPECT_EQ(OPNA_GetConfig(OPN_CONFIG_PROXY, nullptr), -1);
  EXPECT_EQ(OPNA_SetConfig(1003, &c), -1);
}

TEST_F(OptionTest, ProxyRecordRoundTripsAnyTextInAPrivateFile) {
  OPNS_ProxyConfig in{};
  in.type = 1;
  Put(in.server, u"proxy.example:3128");
  Put(in.user, u" dom\\usér ");
  const std::u16string password = u"p%=\"a';ss\x7f word\x4e2d\xd83d\xde00 ";
  Put(in.password, password);
  ASSERT_EQ(OPNA_SetConfig(OPN_CONFIG_PROXY, &in), 0);
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  OPNS_ProxyConfig out;
  ASSERT_EQ(OPNA_GetConfig(OPN_CONFIG_PROXY, &out), 0);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
  // Independent reading: Python's configparser and URL unquoting give the same password.
  auto r = zvtest::RunTool({"python3", "-c",
                            "import configparser,sys,urllib.parse\n"
                            "c=configparser.ConfigParser(interpolation=None)\n"
                            "c.read(sys.argv[1],encoding='utf-8')\n"
                            "sys.stdout.write(urllib.parse.unquote(c['1004']['password']))",
                            Path()});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, zplat::Utf16ToUtf8(password));
  // An unterminated field ends at its width.
  for (char16_t& ch : in.user) ch = u'u';
  ASSERT_EQ(OPNA_SetConfig(OPN_CONFIG_PROXY, &in), 0);
  ASSERT_EQ(OPNA_GetConfig(OPN_CONFIG_PROXY, &out), 0);
  EXPECT_EQ(zplat::U16Len(out.user), 127u);
  EXPECT_EQ(std::u16string(out.password), password);
}

}  // namespace
