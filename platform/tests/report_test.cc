/*
 * Checks that report and debug texts reach a replaced sink, and what the default debug output does
 * for each setting of ZERIVUD_DEBUG. The second test points both that variable and the process's
 * stderr at files in a temporary directory, writes two lines, and compares what each file
 * received. The variable and file descriptor 2 belong to the whole process, so each is put back
 * after use.
 */
#include "platform/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/testsupport/temp_dir.h"

namespace {

TEST(Report, SinkCapturesAndDefaultIsRestored) {
  std::string caption, text;
  auto old = zplat::SetReportSink([&](const std::string& c, const std::string& t) {
    caption = c;
    text = t;
  });
  zplat::ReportError("错误", "加载动态库 x 失败：y");
  EXPECT_EQ(caption, "错误");
  EXPECT_EQ(text, "加载动态库 x 失败：y");
  // The sink's lambda refers to this test's local strings, so it must be replaced before they go
  // out of scope.
  zplat::SetReportSink(old);
  std::string dbg;
  auto oldDbg = zplat::SetDebugSink([&](const std::string& t) { dbg = t; });
  zplat::DebugOutput("trace line");
  EXPECT_EQ(dbg, "trace line");
  zplat::SetDebugSink(oldDbg);
}

std::string ReadFile(const std::string& path) {
  std::stringstream got;
  // A missing file reads as an empty string, which lets the cases expect "" where no file is
  // written.
  got << std::ifstream(path).rdbuf();
  return got.str();
}

TEST(Report, DebugOutputIsUnseenUnlessAFileOrStderrIsNamed) {
  zvtest::TempDir dir("dbg");
  const std::string file = dir.File("debug.txt");
  const std::string err = dir.File("stderr.txt");
  const char* old = std::getenv("ZERIVUD_DEBUG");
  // Copied because the pointer from getenv may no longer be valid once setenv or unsetenv has run.
  const std::string saved = old ? old : "";
  struct Case {
    const char* value;  // nullptr: unset; "FILE": the file above
    const char* stderrText;
    const char* fileText;
  } cases[] = {
      {nullptr, "", ""},
      {"", "", ""},
      {"FILE", "", "one\ntwo\n"},
      {"-", "one\ntwo\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::remove(file.c_str());
    if (!c.value) {
      unsetenv("ZERIVUD_DEBUG");
    } else {
      setenv("ZERIVUD_DEBUG", std::string(c.value) == "FILE" ? file.c_str() : c.value, 1);
    }
    // This process's stderr goes to a file while the two lines are written.
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errFd, 0);
    // Keeps the real stderr so that it is back in place before the expectations below print a
    // failure.
    const int keep = ::dup(STDERR_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    zplat::DebugOutput("one");
    // Already ends in a newline, while "one" does not; both come out as exactly one line.
    zplat::DebugOutput("two\n");
    ::dup2(keep, STDERR_FILENO);
    ::close(keep);
    ::close(errFd);
    EXPECT_EQ(ReadFile(err), c.stderrText);
    EXPECT_EQ(ReadFile(file), c.fileText);
  }
  struct stat st {};
  setenv("ZERIVUD_DEBUG", file.c_str(), 1);
  std::remove(file.c_str());
  zplat::DebugOutput("x");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // debug texts may name the user's files
  if (old) {
    setenv("ZERIVUD_DEBUG", saved.c_str(), 1);
  } else {
    unsetenv("ZERIVUD_DEBUG");
  }
}

}  // namespace
