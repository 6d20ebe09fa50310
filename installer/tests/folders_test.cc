/*
 * Exercises the path and folder helpers, mostly on real temporary trees: splitting off the last
 * component, recognising the product folder, deleting, creating and asking for free space. The
 * deletion test plants links to a folder outside the tree and then looks for the files there, so
 * following a link shows up as a loss. Failing input such as an empty path, a file or a missing
 * folder must give false.
 */
#include "installer/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/utf.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::u16string U(const std::string& s) { return zplat::Utf8ToUtf16(s); }

TEST(Folders, LastComponentAndProductFolder) {
  struct Case {
    const char16_t* path;
    const char16_t* last;
    bool product;
  } cases[] = {
      {u"C:\\Program Files\\ZERIVUD\\", u"ZERIVUD", true},
      {u"zerivud", u"zerivud", true},
      {u"/opt/Zerivud", u"Zerivud", true},
      {u"/opt/zerivud/ \t", u"zerivud", true},
      {u"/opt/Zerivud//\\/", u"Zerivud", true},
      {u"/opt/Zerivud \\ ", u"Zerivud", true},
      {u"C:\\Program Files\\Zerivud2", u"Zerivud2", false},
      {u"/opt/Zerivud/bin", u"bin", false},
      {u"/opt/ Zerivud", u" Zerivud", false},
      {u"a\\b/c", u"c", false},
      {u"", u"", false},
      {u"///", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zplat::Utf16ToUtf8(c.path));
    EXPECT_EQ(installer::LastPathComponent(c.path), c.last);
    EXPECT_EQ(installer::IsProductFolder(c.path), c.product);
  }
}

TEST(Folders, DeletingATreeRemovesPlantedLinksWithoutFollowingThem) {
  zvtest::TempDir dir;
  const std::string outside = dir.File("outside"), tree = dir.File("Zerivud");
  fs::create_directories(outside + "/inner");
  std::ofstream(outside + "/keep.txt") << "keep";
  std::ofstream(outside + "/inner/keep2.txt") << "keep";
  fs::create_directories(tree + "/sub/deeper");
  std::ofstream(tree + "/a.txt") << "a";  // a file as the first entry
  std::ofstream(tree + "/sub/deeper/b.txt") << "b";
  fs::create_directory_symlink(outside, tree + "/link_to_outside");
  fs::create_directory_symlink(outside, tree + "/sub/deeper/link2");
  fs::create_symlink(outside + "/keep.txt", tree + "/sub/file_link");
  // A link whose target is missing must still be removed, or the folder holding it cannot be.
  fs::create_symlink(dir.File("nowhere"), tree + "/dangling");
  // Opening a pipe nobody writes to blocks, so a deletion that opened its entries for reading
  // would hang here.
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);

  EXPECT_TRUE(installer::DeleteDirectoryTree(U(tree + "/")));
  // symlink_status looks at the name itself; exists on the path alone would follow a link left
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(fs::exists(outside + "/inner/keep2.txt"));

  // A tree that is itself a link loses only the link.
  fs::create_directory_symlink(outside, tree);
  EXPECT_TRUE(installer::DeleteDirectoryTree(U(tree)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside + "/inner/keep2.txt"));

  EXPECT_FALSE(installer::DeleteDirectoryTree(U(tree)));  // gone: cannot be listed
  EXPECT_FALSE(installer::DeleteDirectoryTree(u""));
  EXPECT_FALSE(installer::DeleteDirectoryTree(U(outside + "/keep.txt")));  // a file is no folder
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

TEST(Folders, CreateTreeMakesEveryLevelAndLeavesExistingFoldersAlone) {
  zvtest::TempDir dir;
  const std::string deep = dir.File("a/b/c/Zerivud");
  EXPECT_FALSE(installer::IsDirectory(U(deep)));
  EXPECT_TRUE(installer::CreateDirectoryTree(U(deep)));
  EXPECT_TRUE(installer::IsDirectory(U(deep)));
  std::ofstream(deep + "/kept") << "x";
  // Sets a mode that is easy to recognise: creating the tree again must not reset it on the way
  // down.
  ASSERT_EQ(chmod(dir.File("a/b").c_str(), 0700), 0);
  EXPECT_TRUE(installer::CreateDirectoryTree(U(deep + "/")));
  EXPECT_TRUE(fs::exists(deep + "/kept"));
  struct stat st {};
  ASSERT_EQ(stat(dir.File("a/b").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(installer::CreateDirectoryTree(u""));
  EXPECT_FALSE(installer::CreateDirectoryTree(U(deep + "/kept/x")));  // below a file
  EXPECT_FALSE(installer::IsDirectory(U(deep + "/kept")));
  EXPECT_FALSE(installer::IsDirectory(u""));
}

TEST(Folders, CommonDataFolderIsCreatedBelowTheSystemRoot) {
  zvtest::SysrootScope root;
  const std::u16string folder = installer::GetCommonDataFolder();
  EXPECT_EQ(folder, U(root.path() + "/ProgramData/Zerivud"));
  EXPECT_TRUE(installer::IsDirectory(folder));
}

TEST(Folders, FreeSpaceFailsClosed) {
  zvtest::TempDir dir;
  EXPECT_TRUE(installer::HasFreeSpace(U(dir.File("not/yet/Zerivud")), 0));
  // No 64-bit count of free bytes can exceed UINT64_MAX, so this fails on every disk.
  EXPECT_FALSE(installer::HasFreeSpace(U(dir.path()), UINT64_MAX));
  EXPECT_FALSE(installer::HasFreeSpace(u"", 0));
}

}  // namespace
