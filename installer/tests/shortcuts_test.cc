/*
 * Checks shortcut creation and removal against real files. One test writes links into a temporary
 * folder and compares what the external lnkinfo tool prints about them with the arguments passed
 * in. The other fills the common Programs and Desktop folders under a substitute root, runs the
 * deletion twice, and looks at what is left on disk.
 */
#include "installer/shortcuts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/known_folders.h"
#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::u16string U(const std::string& s) { return zplat::Utf8ToUtf16(s); }

TEST(Shortcuts, LinksCarryTargetFolderDescriptionAndIcon) {
  zvtest::TempDir dir;
  const std::string folder = dir.File("Zerivud");
  fs::create_directories(folder);
  const std::string withIcon = dir.File("塔芙琳.lnk"), withoutIcon = dir.File("卸载塔芙琳.lnk");
  ASSERT_TRUE(installer::CreateShortcut(U(folder + "/Zerivud"), U(withIcon), U(folder), u"塔芙琳",
                                        U(folder + "/setup_logo.ico")));
  ASSERT_TRUE(
      installer::CreateShortcut(U(folder + "/uninst"), U(withoutIcon), U(folder), u"卸载塔芙琳", u""));

  // The label's tabs must match lnkinfo's output exactly. The closing newline pins the end of the
  // value, so a working directory of folder + "/x" would not pass for folder.
  auto r = zvtest::RunTool({"lnkinfo", withIcon});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Local path\t\t\t: " + folder + "/Zerivud\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Working directory\t\t: " + folder + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Description\t\t\t: 塔芙琳\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Icon location\t\t\t: " + folder + "/setup_logo.ico\n"), std::string::npos) << r.out;

  r = zvtest::RunTool({"lnkinfo", withoutIcon});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Local path\t\t\t: " + folder + "/uninst\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Description\t\t\t: 卸载塔芙琳\n"), std::string::npos) << r.out;
  // An empty icon argument must leave the field out of the link altogether, not store an empty
  // path.
  EXPECT_EQ(r.out.find("Icon location"), std::string::npos) << r.out;
}

TEST(Shortcuts, OldShortcutsGoWithoutTouchingWhatTheirLinksPointAt) {
  // Has to come before the KnownFolderPath calls, whose results are expected to lie under
  // root.path().
  zvtest::SysrootScope root;
  zvtest::TempDir dir;
  const std::string programs = zplat::KnownFolderPath(zplat::KnownFolder::kCommonPrograms);
  const std::string desktop = zplat::KnownFolderPath(zplat::KnownFolder::kCommonDesktop);
  // Fatal because an empty result would turn the paths built below into ones like "/塔芙琳", at the
  // top of the real file system.
  ASSERT_FALSE(programs.empty());
  ASSERT_FALSE(desktop.empty());
  EXPECT_EQ(programs, root.path() + "/ProgramData/Microsoft/Windows/Start Menu/Programs");
  EXPECT_EQ(desktop, root.path() + "/Users/Public/Desktop");
  const std::string menu = programs + "/塔芙琳";
  fs::create_directories(menu);
  fs::create_directories(dir.File("client"));
  std::ofstream(dir.File("client/keep")) << "x";
  for (const std::string& link : {menu + "/塔芙琳.lnk", menu + "/卸载塔芙琳.lnk", desktop + "/塔芙琳.lnk"})
    ASSERT_TRUE(installer::CreateShortcut(U(dir.File("client/keep")), U(link), U(dir.File("client")),
                                          u"塔芙琳", u""));
  // A deletion that followed this directory link would empty client and take keep with it.
  fs::create_directory_symlink(dir.File("client"), menu + "/client");
  std::ofstream(desktop + "/other.lnk") << "other";
  std::ofstream(programs + "/Other") << "other";

  installer::DeleteOldShortcuts();
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(menu)));
  EXPECT_FALSE(fs::exists(desktop + "/塔芙琳.lnk"));
  EXPECT_TRUE(fs::exists(desktop + "/other.lnk"));
  EXPECT_TRUE(fs::exists(programs + "/Other"));
  EXPECT_TRUE(fs::exists(dir.File("client/keep")));
  installer::DeleteOldShortcuts();  // nothing left to delete: no harm
  EXPECT_TRUE(fs::exists(desktop + "/other.lnk"));
}

}  // namespace
