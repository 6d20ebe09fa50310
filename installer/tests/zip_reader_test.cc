/*
 * Opens archives made by Python's zipfile and by the zip tool, extracts them with ZipArchive and
 * compares the result with what unzip produces or with what a case expects. Extraction follows a
 * fixed order: Open with the bytes, SetBaseDir, GetItem(-1) for the count, then UnzipItem for each
 * index. The fixture pins the time zone because DOS times in an archive are local times. Further
 * tests cover name cleaning, result texts, names and links that lead outside the target, and the
 * code each kind of failure gives.
 */
#include "installer/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "installer/tests/zip_test_util.h"
#include "platform/utf.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using namespace installer;
using ziptest::fs::exists;

// Local times are read in a fixed zone with an offset that is not whole hours, so that a wrong
// conversion shows.
class ZipReader : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string, because the pointer from getenv may no longer be valid after the
    // setenv below.
    if (had_tz_) old_tz_ = tz;
    // In this notation a minus sign means ahead of UTC: 12:00 UTC is 17:30 local time. tzset makes
    // the C library take up the change, and programs started by the test inherit it.
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
  }
  void TearDown() override {
    // The flag keeps a TZ that was not set apart from one that was set to an empty string, so the
    // environment is put back exactly.
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Extracts every entry of the archive file into dst; the first failure, or ZR_OK.
  static ZRESULT ExtractAll(const std::string& archive, const std::string& dst, int* done = nullptr) {
    const std::vector<uint8_t> bytes = ziptest::ReadBytes(archive);
    ZipArchive zip;
    ZRESULT r = zip.Open(bytes);
    if (r != ZR_OK) return r;
    if ((r = zip.SetBaseDir(zplat::Utf8ToUtf16(dst))) != ZR_OK) return r;
    ZipEntry count;
    if ((r = zip.GetItem(-1, &count)) != ZR_OK) return r;
    for (int32_t i = 0; i < count.index; ++i) {
      if ((r = zip.UnzipItem(i)) != ZR_OK) return r;
      // Written only after an entry has succeeded, so it holds the number of complete entries. It
      // is not touched when opening fails or the first entry does, so the caller has to start it
      // at 0.
      if (done) *done = i + 1;
    }
    return ZR_OK;
  }

  bool had_tz_ = false;
  std::string old_tz_;
};

TEST(ZipResultText, EveryCodeHasItsText) {
  const std::pair<ZRESULT, const char*> cases[] = {
      {0x1, "but can be passed to FormatZipMessage"},
      {0x100, "couldn't duplicate the handle"},
      {0x200, "couldn't create/open the file"},
      {0x300, "failed to allocate some resource"},
      {0x400, "a general error writing to the file"},
      {0x500, "couldn't find that file in the zip"},
      {0x600, "there's still more data to be unzipped"},
      {0x700, "the zipfile is corrupt or not a zipfile"},
      {0x800, "a general error reading the file"},
      {0x1000, "we didn't get the right password to unzip the file"},
      {0xFF00, "gen mask"},
      {0x10000, "general mistake with the arguments"},
      {0x20000, "tried to ZipGetMemory, but that only works on mmap zipfiles, which yours wasn't"},
      {0x30000, "the memory size is too small"},
      {0x40000, "the thing was already failed when you called this function"},
      {0x50000, "the zip creation has already been closed"},
      {0x60000, "the indicated input file size turned out mistaken"},
      {0x70000, "the file had already been partially unzipped"},
      {0x80000, "tried to mix creating/opening a zip"},
      {0xFF0000, "call er mask"},
      {0x1000000, "initialisation didn't work"},
      {0x2000000, "trying to seek in an unseekable file"},
      {0x4000000, "changed its mind on storage, but not allowed"},
      {0x5000000, "an internal error in the de/inflation code"},
      {0xFF000000, "bug mask"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ZipResultText(code), text) << std::hex << code;
  // Codes are matched by their exact value, not by mask: 0x900 lies within the 0xFF00 mask and
  // still has no text of its own.
  for (ZRESULT other : {0x0u, 0x2u, 0x900u, 0x3000000u, 0xFFFFFFFFu})
    EXPECT_EQ(ZipResultText(other), "unknown error");
}

TEST(SanitizeEntryName, NamesStayBelowTheBase) {
  // A ".." never climbs above the base: a/../../x ends as x. As the last piece it is dropped
  // without taking the folder before it along, so a/b/.. gives a/b and not a. Backslashes separate
  // like slashes, and drive and leading separators disappear.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"a/b.txt", u"a/b.txt"},
      {u"C:\\x\\..\\a\\b.txt", u"a/b.txt"},
      {u"/x/../a/b.txt", u"a/b.txt"},
      {u"..\\..\\x.dll", u"x.dll"},
      {u"../x", u"x"},
      {u"..\\x", u"x"},
      {u"/abs", u"abs"},
      {u"C:x", u"x"},
      {u"a/../../x", u"x"},
      {u"a/b/..", u"a/b"},
      {u"./a//b/./c", u"a/b/c"},
      {u"\\\\server\\share\\f", u"server/share/f"},
      {u"a\\..//b", u"b"},
      {u"..", u""},
      {u"", u""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeEntryName(in), want) << zplat::Utf16ToUtf8(in);
}

// Python's zipfile: Unix and Windows hosts, stored and deflated, folders, DOS times only (read
// as local time).
TEST_F(ZipReader, PythonArchiveExtractsAsUnzipDoes) {
  zvtest::TempDir dir;
  const std::string archive = dir.File("py.zip");
  // For a Unix host the mode sits in the upper 16 bits of the external attributes. The entry bin/
  // follows bin/tool on purpose, so the folder already exists when its own entry comes. The
  // seconds are even because DOS times count in steps of two, and the year 2040 lies beyond a
  // signed 32-bit time.
  ASSERT_TRUE(ziptest::MakeZip(archive, R"(
z = zipfile.ZipFile(out, 'w')
def add(name, data, mode=None, when=(2021, 3, 4, 5, 6, 8), comp=zipfile.ZIP_DEFLATED, system=3, attr=None):
    i = zipfile.ZipInfo(name, when)
    i.compress_type = comp
    i.create_system = system
    if mode is not None:
        i.external_attr = mode << 16
    if attr is not None:
        i.external_attr = attr
    z.writestr(i, data)
add('readme.txt', 'hello ' * 500, 0o100644)
add('bin/tool', b'\x7fELF' + bytes(range(256)) * 8, 0o100755, comp=zipfile.ZIP_STORED)
add('bin/', b'', 0o40755)
add('lib/deep/er/x.so', 'x' * 10000, 0o100600, when=(1999, 12, 31, 23, 59, 58))
add('empty.dat', b'', 0o100644, when=(2040, 1, 1, 0, 0, 0))
add('winfile.txt', 'from windows', system=0, attr=0x20)
add('readonly.txt', 'ro', system=0, attr=0x21)
add('folder/', b'', system=0, attr=0x10)
z.close()
)"));
  const std::string ours = dir.File("ours"), theirs = dir.File("theirs");
  ASSERT_EQ(mkdir(ours.c_str(), 0755), 0);
  ASSERT_EQ(ExtractAll(archive, ours), ZR_OK);
  ASSERT_TRUE(ziptest::Unzip(archive, theirs));
  const ziptest::Tree a = ziptest::Picture(ours), b = ziptest::Picture(theirs);
  EXPECT_EQ(a, b) << "ours:\n" << ziptest::Describe(a) << "unzip:\n" << ziptest::Describe(b);
  // Two empty trees would also be equal, so the size is checked too: six files from the Unix
  // entries and the Windows ones, plus the folders bin, lib, lib/deep, lib/deep/er and folder.
  EXPECT_EQ(a.size(), 11u) << ziptest::Describe(a);
}

// The zip tool: "UT" times, Unix modes, an empty folder, nested folders.
TEST_F(ZipReader, ZipToolArchiveExtractsAsUnzipDoes) {
  zvtest::TempDir dir;
  const std::string src = dir.File("src");
  ziptest::fs::create_directories(src + "/a/b/c");
  ziptest::fs::create_directories(src + "/empty");
  struct File {
    const char* name;
    std::string content;
    mode_t mode;
    time_t mtime;
  };
  // The odd seconds in some of these times cannot be held in a DOS time, which counts in steps of
  // two, so they match only if the "UT" time is used.
  const File files[] = {
      {"top.txt", std::string(5000, 'a'), 0644, 1600000001},
      {"a/run.sh", "#!/bin/sh\necho hi\n", 0755, 1500000000},
      {"a/b/secret", "s", 0600, 1700000003},
      {"a/b/c/ro", "read only", 0444, 946684799},
      {"a/b/c/zero", "", 0640, 1234567890},
  };
  for (const File& f : files) {
    const std::string path = src + "/" + f.name;
    ziptest::WriteAll(path, f.content);
    // Mode and times come after the content: a 0444 file could not be opened for writing by an
    // ordinary user, and writing would set a new modification time.
    ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
    const struct timespec t[2] = {{f.mtime, 0}, {f.mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
  const std::string archive = dir.File("tool.zip");
  ASSERT_TRUE(ziptest::ZipTool(src, archive));
  const std::string ours = dir.File("ours"), theirs = dir.File("theirs");
  ASSERT_EQ(mkdir(ours.c_str(), 0755), 0);
  ASSERT_EQ(ExtractAll(archive, ours), ZR_OK);
  ASSERT_TRUE(ziptest::Unzip(archive, theirs));
  const ziptest::Tree a = ziptest::Picture(ours), b = ziptest::Picture(theirs);
  EXPECT_EQ(a, b) << "ours:\n" << ziptest::Describe(a) << "unzip:\n" << ziptest::Describe(b);
  // And both equal the source (modes and times as they were made).
  EXPECT_EQ(a, ziptest::Picture(src));
}

TEST_F(ZipReader, EntriesAreReadInOrderWithTheirNames) {
  zvtest::TempDir dir;
  const std::string archive = dir.File("n.zip");
  ASSERT_TRUE(ziptest::MakeZip(archive, R"(
z = zipfile.ZipFile(out, 'w')
z.writestr('first.txt', 'one')
z.writestr('d\u00e9j\u00e0/\u5854.txt', 'two')
z.writestr('x' * 300, 'long')
z.close()
)"));
  const std::vector<uint8_t> bytes = ziptest::ReadBytes(archive);
  ZipArchive zip;
  ASSERT_EQ(zip.Open(bytes), ZR_OK);
  ZipEntry e;
  ASSERT_EQ(zip.GetItem(-1, &e), ZR_OK);
  EXPECT_EQ(e.index, 3);
  ASSERT_EQ(zip.GetItem(1, &e), ZR_OK);
  EXPECT_EQ(e.name, u"déjà/塔.txt");
  EXPECT_EQ(e.index, 1);
  ASSERT_EQ(zip.GetItem(0, &e), ZR_OK);  // going back works
  EXPECT_EQ(e.name, u"first.txt");
  ASSERT_EQ(zip.GetItem(2, &e), ZR_OK);
  // The name of 300 characters comes back cut to kMaxEntryName.
  EXPECT_EQ(e.name, std::u16string(kMaxEntryName, u'x'));
  // With three entries the valid indexes are 0 to 2, plus -1 for the count; the neighbours on both
  // sides are refused.
  EXPECT_EQ(zip.GetItem(3, &e), ZR_ARGS);
  EXPECT_EQ(zip.GetItem(-2, &e), ZR_ARGS);
  EXPECT_EQ(zip.UnzipItem(0), ZR_ARGS);  // no base folder yet
  ASSERT_EQ(zip.SetBaseDir(zplat::Utf8ToUtf16(dir.path())), ZR_OK);
  // The refused calls above leave the archive usable: once a base folder is set, extraction works.
  ASSERT_EQ(zip.UnzipItem(1), ZR_OK);
  EXPECT_EQ(ziptest::ReadAll(dir.File("déjà/塔.txt")), "two");
}

TEST_F(ZipReader, HostileNamesStayInside) {
  zvtest::TempDir dir;
  // Backslashes are escaped twice, once for C++ and once for the Python source the name is pasted
  // into, so four of them here become one in the archive.
  const std::pair<const char*, const char*> cases[] = {
      {"../x", "x"},
      {"..\\\\x", "x"},
      {"/abs", "abs"},
      {"C:x", "x"},
      {"a/../../x", "x"},
      {"../../../../../../../tmp/escaped", "tmp/escaped"},
      {"sub\\\\..\\\\..\\\\y", "y"},
  };
  int n = 0;
  for (const auto& [name, lands] : cases) {
    const std::string outer = dir.File("case" + std::to_string(n++));
    // The target lies two levels below outer, so a name that climbed one or two levels would land
    // where the picture of outer shows it.
    const std::string target = outer + "/in/target";
    ziptest::fs::create_directories(target);
    const std::string archive = outer + "/h.zip";
    ASSERT_TRUE(ziptest::MakeZip(archive, "z = zipfile.ZipFile(out, 'w')\nz.writestr('" + std::string(name) +
                                              "', 'payload')\nz.close()\n"));
    EXPECT_EQ(ExtractAll(archive, target), ZR_OK) << name;
    EXPECT_EQ(ziptest::ReadAll(target + "/" + lands), "payload") << name;
    // Nothing appeared anywhere but in the target.
    EXPECT_EQ(ziptest::Picture(outer).size(), 3u + ziptest::Picture(target).size())
        << name << "\n"
        << ziptest::Describe(ziptest::Picture(outer));
  }
}

TEST_F(ZipReader, PlantedLinksAreNotFollowed) {
  zvtest::TempDir dir;
  const std::string target = dir.File("target"), outside = dir.File("outside");
  ziptest::fs::create_directories(target);
  ziptest::fs::create_directories(outside);
  ziptest::WriteAll(outside + "/victim", "untouched");
  // A file name that is a link to a file outside: the link is replaced, the file stays.
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (target + "/f.txt").c_str()), 0);
  // A folder name that is a link to a folder outside: nothing is written through it.
  ASSERT_EQ(symlink(outside.c_str(), (target + "/d").c_str()), 0);
  // Two archives, because extraction stops at the first failure: the refused d/g.txt must not
  // affect the result for f.txt.
  const std::string a1 = dir.File("f.zip"), a2 = dir.File("d.zip");
  ASSERT_TRUE(ziptest::MakeZip(a1, "z = zipfile.ZipFile(out, 'w')\nz.writestr('f.txt', 'new')\nz.close()\n"));
  ASSERT_TRUE(
      ziptest::MakeZip(a2, "z = zipfile.ZipFile(out, 'w')\nz.writestr('d/g.txt', 'new')\nz.close()\n"));
  EXPECT_EQ(ExtractAll(a1, target), ZR_OK);
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link and report a regular file even if the
  // link were still there.
  ASSERT_EQ(lstat((target + "/f.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ziptest::ReadAll(target + "/f.txt"), "new");
  // The link d is not accepted as a folder, so the entry fails instead of being written into
  // outside.
  EXPECT_EQ(ExtractAll(a2, target), ZR_NOFILE);
  EXPECT_EQ(ziptest::ReadAll(outside + "/victim"), "untouched");
  EXPECT_FALSE(exists(outside + "/g.txt"));
}

TEST_F(ZipReader, ExistingFilesAreReplaced) {
  zvtest::TempDir dir;
  const std::string target = dir.File("t");
  ziptest::fs::create_directories(target + "/a");
  // The old content is far longer than the new, so a file that was overwritten without being cut
  // would show its old tail.
  ziptest::WriteAll(target + "/a/f", std::string(100000, 'o'));
  // An ordinary user cannot open a 0444 file for writing, so the file has to be replaced and not
  // just reopened.
  ASSERT_EQ(chmod((target + "/a/f").c_str(), 0444), 0);
  const std::string archive = dir.File("r.zip");
  ASSERT_TRUE(
      ziptest::MakeZip(archive, "z = zipfile.ZipFile(out, 'w')\nz.writestr('a/f', 'short')\nz.close()\n"));
  EXPECT_EQ(ExtractAll(archive, target), ZR_OK);
  EXPECT_EQ(ziptest::ReadAll(target + "/a/f"), "short");
}

TEST_F(ZipReader, FailuresGiveTheirCodes) {
  zvtest::TempDir dir;
  const std::string src = dir.File("src");
  ziptest::fs::create_directories(src);
  ziptest::WriteAll(src + "/plain.txt", "secret text");
  const std::string encrypted = dir.File("enc.zip");
  ASSERT_TRUE(ziptest::ZipTool(src, encrypted, {"-P", "pw"}));

  const std::string damaged = dir.File("bad.zip");
  // The fixed seed gives the same data on each run, and 50000 random letters keep the packed
  // stream well longer than the damaged stretch. The data starts after the local header, which is
  // 30 fixed bytes plus name and extra field; bytes 100 to 139 of it are changed. ok.txt stays
  // whole, so one entry succeeds first.
  ASSERT_TRUE(ziptest::MakeZip(damaged, R"(
import random
r = random.Random(7)
z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
z.writestr('ok.txt', 'fine')
z.writestr('broken.bin', ''.join(r.choice('abcdefgh') for _ in range(50000)))
z.close()
z = zipfile.ZipFile(out)
i = z.getinfo('broken.bin')
z.close()
data = bytearray(open(out, 'rb').read())
start = i.header_offset + 30 + len(i.filename) + len(i.extra)
for k in range(start + 100, start + 140):
    data[k] ^= 0x5A
open(out, 'wb').write(data)
)"));
  const std::string folder_in_way = dir.File("way.zip");
  ASSERT_TRUE(
      ziptest::MakeZip(folder_in_way, "z = zipfile.ZipFile(out, 'w')\nz.writestr('a/b', 'x')\nz.close()\n"));
  const std::string not_zip = dir.File("not.zip");
  ziptest::WriteAll(not_zip, std::string(1000, 'Z'));

  struct Case {
    std::string archive;
    ZRESULT code;
    int done;  // entries written before the failure
  };
  const Case cases[] = {
      {encrypted, ZR_PASSWORD, 0},
      {damaged, ZR_FLATE, 1},
      {folder_in_way, ZR_NOFILE, 0},
      {not_zip, ZR_CORRUPT, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Targets are numbered in table order: t0 belongs to the encrypted archive and t1 to the
    // damaged one. The checks after the loop use these names, so a new row has to go at the end.
    const std::string target = dir.File("t" + std::to_string(n++));
    ziptest::fs::create_directories(target + "/a/b");  // the folder in the way of "a/b"
    int done = 0;
    const ZRESULT r = ExtractAll(c.archive, target, &done);
    EXPECT_EQ(r, c.code) << c.archive << ": " << ZipResultText(r);
    EXPECT_EQ(done, c.done) << c.archive;
  }
  // The damaged file did not stay behind as if complete; the encrypted one was never made.
  EXPECT_FALSE(exists(dir.File("t1/broken.bin")));
  EXPECT_EQ(ziptest::ReadAll(dir.File("t1/ok.txt")), "fine");
  EXPECT_FALSE(exists(dir.File("t0/plain.txt")));

  ZipArchive zip;
  ZipEntry e;
  // Without a successful Open both calls report the wrong mode. Empty input to Open is an argument
  // error, while 1000 bytes that are no archive count as corrupt.
  EXPECT_EQ(zip.GetItem(-1, &e), ZR_ZMODE);
  EXPECT_EQ(zip.UnzipItem(0), ZR_ZMODE);
  EXPECT_EQ(zip.Open({}), ZR_ARGS);
}

}  // namespace
