// Runs alone in its own mount namespace: the file systems it mounts are seen by nobody else.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "installer/folders.h"
#include "platform/utf.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What the setup program asks for.
constexpr uint64_t kRequired = 209715200;
constexpr uint64_t kPage = 4096;

std::u16string U(const std::string& s) { return zplat::Utf8ToUtf16(s); }

TEST(FreeSpace, ExactlyTheRequiredBytesAreNotEnough) {
  zvtest::TempDir dir;
  const std::string exact = dir.File("exact"), more = dir.File("more");
  fs::create_directories(exact);
  fs::create_directories(more);
  if (mount("tmpfs", exact.c_str(), "tmpfs", 0, ("size=" + std::to_string(kRequired)).c_str()) != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  ASSERT_EQ(mount("tmpfs", more.c_str(), "tmpfs", 0, ("size=" + std::to_string(kRequired + kPage)).c_str()),
            0);

  // The target folder does not exist yet: its nearest existing parent is asked.
  EXPECT_FALSE(installer::HasFreeSpace(U(exact + "/Program Files/Zerivud"), kRequired));
  EXPECT_FALSE(installer::HasFreeSpace(U(exact), kRequired));
  EXPECT_TRUE(installer::HasFreeSpace(U(exact), kRequired - 1));
  EXPECT_TRUE(installer::HasFreeSpace(U(more + "/Program Files/Zerivud"), kRequired));

  EXPECT_EQ(umount(exact.c_str()), 0);
  EXPECT_EQ(umount(more.c_str()), 0);
}

}  // namespace
