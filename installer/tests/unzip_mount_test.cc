// Runs alone in its own mount namespace: the file systems it mounts are seen by nobody else.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "installer/tests/zip_test_util.h"
#include "installer/zip_reader.h"
#include "platform/utf.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using namespace installer;

// Hands back the first code that is not ZR_OK and leaves on disk whatever was extracted before it;
// the test below counts on that to find small.txt after the huge entry has failed.
ZRESULT ExtractAll(const std::vector<uint8_t>& bytes, const std::string& dst) {
  ZipArchive zip;
  ZRESULT r = zip.Open(bytes);
  if (r != ZR_OK) return r;
  if ((r = zip.SetBaseDir(zplat::Utf8ToUtf16(dst))) != ZR_OK) return r;
  // Index -1 asks for the archive as a whole: index then holds the number of entries, so the valid
  // ones run from 0 to count.index - 1.
  ZipEntry count;
  if ((r = zip.GetItem(-1, &count)) != ZR_OK) return r;
  for (int32_t i = 0; i < count.index; ++i)
    if ((r = zip.UnzipItem(i)) != ZR_OK) return r;
  return ZR_OK;
}

TEST(ZipMounts, AFullDiskAndAReadOnlyDisk) {
  zvtest::TempDir dir;
  const std::string archive = dir.File("big.zip");
  // 4 MiB of zeros pack into a few KiB; the disk holds 256 KiB.
  ASSERT_TRUE(ziptest::MakeZip(archive, R"(
z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
z.writestr('small.txt', 'fits')
z.writestr('dir/huge.bin', bytes(4 << 20))
z.close()
)"));
  const std::vector<uint8_t> bytes = ziptest::ReadBytes(archive);

  const std::string full = dir.File("full"), ro = dir.File("ro");
  mkdir(full.c_str(), 0755);
  mkdir(ro.c_str(), 0755);
  if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  ASSERT_EQ(mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=256k"), 0);

  // Entries go in archive order: small.txt fits, then 4 MiB overrun the 256 KiB. That file could
  // be created, hence a write error.
  const ZRESULT r_full = ExtractAll(bytes, full);
  EXPECT_EQ(r_full, ZR_WRITE) << ZipResultText(r_full);
  EXPECT_EQ(ZipResultText(r_full), "a general error writing to the file");
  EXPECT_EQ(ziptest::ReadAll(full + "/small.txt"), "fits");
  EXPECT_FALSE(ziptest::fs::exists(full + "/dir/huge.bin"));  // no partial file left looking complete

  // Here creating the very first file fails, so the code is the one for opening, not for writing.
  const ZRESULT r_ro = ExtractAll(bytes, ro);
  EXPECT_EQ(r_ro, ZR_NOFILE) << ZipResultText(r_ro);
  EXPECT_EQ(ZipResultText(r_ro), "couldn't create/open the file");

  EXPECT_EQ(umount(full.c_str()), 0);
  EXPECT_EQ(umount(ro.c_str()), 0);
}

}  // namespace
