#include "platform/shell_link.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace {

TEST(ShellLink, LnkinfoReadsEveryField) {
  zvtest::TempDir dir;
  const std::string target = dir / "Zerivud";
  std::ofstream(target) << "program";
  const std::string link = dir / "塔芙琳.lnk";
  zplat::ShellLink l;
  l.target = zplat::Utf8ToUtf16(target);
  l.working_dir = zplat::Utf8ToUtf16(dir.path());
  l.description = u"塔芙琳";
  l.icon_location = zplat::Utf8ToUtf16(dir / "setup_logo.ico");
  ASSERT_TRUE(zplat::WriteShellLink(link, l));
  const auto r = zvtest::RunTool({"lnkinfo", link});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Local path\t\t\t: " + target + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Working directory\t\t: " + dir.path() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Description\t\t\t: 塔芙琳\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Icon location\t\t\t: " + dir.path() + "/setup_logo.ico\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("File size\t\t\t: 7 bytes"), std::string::npos) << r.out;
}
}  // namespace
