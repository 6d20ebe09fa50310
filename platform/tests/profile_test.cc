/*
 * Tests reading and writing of ini files by section and key. Reading is checked against a text
 * full of special cases, and writing against Python's configparser, so an error shared by the
 * reader and the writer would still show. Files that are missing, too large or not regular must
 * yield the caller's default, and a refused write must leave what is there alone.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "tools/testsupport/run_tool.h"

namespace {

std::string WriteFile(const std::string& text) {
  const std::string p = zvtest::TempPath("ini");
  // Binary mode keeps the \r\n pairs as given. The unnamed stream closes at the end of this
  // statement, so the text is in the file before the path is returned.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

TEST(Profile, ReadsKeysByTheProfileRules) {
  const std::string p = WriteFile(
      "\xEF\xBB\xBF; comment\r\n"
      "[Server]\r\n"
      "main_control = 10.0.0.1:8080, 10.0.0.2 \r\n"
      "quoted=\"  a b  \"\r\n"
      "# other comment\n"
      "empty=\n"
      "dup=first\n"
      "dup=second\n"
      "num= -42abc\n"
      "[ WEBSERVICE ]\n"
      "sys_status=http://h/x?y=1=2\n"
      "[server]\n"
      "late=ignored because the first section wins\n");
  // An empty value counts as found: "empty" yields "", not its default "d". Of two equal keys the
  // first wins, and the second [server] section is not searched, so "late" falls back to "def".
  struct Case {
    const char *section, *key, *def, *want;
  } cases[] = {
      {"SERVER", "MAIN_CONTROL", "", "10.0.0.1:8080, 10.0.0.2"},
      {"server", "quoted", "", "  a b  "},
      {"server", "empty", "d", ""},
      {"server", "dup", "", "first"},
      {"server", "missing", "def", "def"},
      {"server", "late", "def", "def"},
      {"webservice", "sys_status", "", "http://h/x?y=1=2"},
      {"nosection", "sys_status", "d", "d"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zplat::GetProfileString(p, c.section, c.key, c.def), c.want) << c.section << "/" << c.key;
  // Reading a number skips the leading blank and stops at the first character that is no digit, so
  // " -42abc" gives -42. The quoted text "  a b  " has no number and gives the default.
  EXPECT_EQ(zplat::GetProfileInt(p, "server", "num", 7), -42);
  EXPECT_EQ(zplat::GetProfileInt(p, "server", "quoted", 7), 7);
  EXPECT_EQ(zplat::GetProfileString(p + ".none", "server", "dup", "d"), "d");
  std::remove(p.c_str());
}

TEST(Profile, IgnoresFilesOverTheLimit) {
  // The file is 8 bytes over the limit, and the key stands at its start. A reader that merely cut
  // the file off at the limit would still find "v".
  const std::string p = WriteFile("[s]\nk=v\n" + std::string(zplat::kMaxProfileBytes, ';'));
  EXPECT_EQ(zplat::GetProfileString(p, "s", "k", "d"), "d");
  std::remove(p.c_str());
}

TEST(Profile, AFifoInPlaceOfTheFileIsRefusedWithoutBlocking) {
  const std::string p = zvtest::TempPath("fifo.ini");
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] {
    return zplat::GetProfileString(p, "SERVER", "main_control", "none") + "|" +
           std::to_string(zplat::GetProfileInt(p, "s", "k", 7));
  });
  // The bound only keeps a reader that does block from hanging the suite: a writer then
  // opens the FIFO and closes it at once, which lets that reader go.
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader blocked on the FIFO";
    // With O_NONBLOCK this open fails when no reader holds the FIFO, instead of blocking the test
    // as well.
    const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(read.get(), "none|7");
  const std::string v = "x";
  EXPECT_FALSE(zplat::WriteProfileString(p, "s", "k", &v));
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it was
  std::remove(p.c_str());
}

TEST(Profile, WritesWhatPythonConfigParserReadsBack) {
  const std::string p = zvtest::TempPath("w.ini");
  const std::string a = "1", b = "x = y", c = "é", d = "changed";
  ASSERT_TRUE(zplat::WriteProfileString(p, "One", "a", &a, 0600));
  ASSERT_TRUE(zplat::WriteProfileString(p, "Two", "c", &c));
  ASSERT_TRUE(zplat::WriteProfileString(p, "one", "b", &b));
  // Section and key both differ in case from the stored ones, so this must replace the value of
  // "a", not add a second entry.
  ASSERT_TRUE(zplat::WriteProfileString(p, "ONE", "A", &d));
  ASSERT_TRUE(zplat::WriteProfileString(p, "two", "gone", &d));
  ASSERT_TRUE(zplat::WriteProfileString(p, "two", "gone", nullptr));
  // Written as it is, the line break would turn the rest of the value into a line of its own; in
  // the next call the "=" would end the key too early.
  const std::string bad = "two\nlines";
  EXPECT_FALSE(zplat::WriteProfileString(p, "two", "k", &bad));
  EXPECT_FALSE(zplat::WriteProfileString(p, "two", "k=v", &a));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // created with the given mode, kept on rewrite
  // configparser lower-cases keys but not section names and raises an error on a repeated key. A
  // second section "one" would therefore appear in the output, and a doubled "a" would fail the
  // run.
  auto r = zvtest::RunPython(
      "import configparser,sys\n"
      "c=configparser.ConfigParser(interpolation=None)\n"
      "c.read(sys.argv[1] if len(sys.argv)>1 else '" + p + "', encoding='utf-8')\n"
      "print('|'.join(s+':'+k+'='+v for s in c.sections() for k,v in c[s].items()))\n");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "One:a=changed|One:b=x = y|Two:c=é\n");
  EXPECT_EQ(zplat::GetProfileString(p, "one", "b"), "x = y");
  std::remove(p.c_str());
}

}  // namespace
