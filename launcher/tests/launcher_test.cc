/*
 * Runs a copied launcher as a child process in a temporary folder and judges it by the files its
 * helpers leave behind. A test first places what its case needs beside the copy, then calls
 * RunLauncher, which passes the two output paths in environment variables. The client fixture
 * writes its arguments to one, the analytics fixture appends a line to the other. The client may
 * still be running when the launcher has ended, so tests that expect its output poll for it with
 * WaitForFile.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/module.h"
#include "tools/testsupport/run_tool.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A private copy of the launcher's folder, holding only what each case puts there.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = zplat::ProgramDir();
    dir_ = zvtest::TempPath("launcher");
    fs::create_directories(dir_ / "bin");
    Copy("ZerivudLauncher", "ZerivudLauncher");
    Copy("libzplat.so", "libzplat.so");
    argsFile_ = dir_ / "client-args";
    recordFile_ = dir_ / "record";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Storing under another name lets a fixture take the place the launcher looks in, as when
  // launcher_fixture_client becomes Zerivud.
  void Copy(const std::string& from, const std::string& to, const fs::path& sub = "bin") {
    fs::create_directories(dir_ / sub);
    fs::copy_file(fs::path(out_) / from, dir_ / sub / to, fs::copy_options::overwrite_existing);
  }

  // Starting through env hands the variables to the launcher and on to what it starts. The result
  // is the launcher's status, not the client's.
  int RunLauncher(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const fs::path& sub = "bin") {
    std::vector<std::string> argv = {"env", "ZV_FIXTURE_OUT=" + argsFile_.string(),
                                     "ZV_FIXTURE_RECORD=" + recordFile_.string()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back((dir_ / sub / "ZerivudLauncher").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return zvtest::RunTool(argv).status;
  }

  bool WaitForFile(const fs::path& p) {
    // Gives up after 1000 waits of 10 ms, about ten seconds. The client fixture renames its
    // finished file into place, so a file that exists is complete.
    for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
  }

  std::string out_;
  fs::path dir_, argsFile_, recordFile_;
};

TEST_F(LauncherTest, PassesItsArgumentsUnchangedToTheClientBesideIt) {
  Copy("launcher_fixture_client", "Zerivud");
  Copy("liblauncher_fixture_quantia.so", "libQuantia.so");
  const std::vector<std::string> args = {"-start", "two words", "\"quoted\" 'single'", "$(id); ls", "名前", ""};
  EXPECT_EQ(RunLauncher(args), 0);
  ASSERT_TRUE(WaitForFile(argsFile_));
  std::string joined;
  // Six arguments give five separators. The last argument is empty, so the text must end in a
  // separator.
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? "\x01" : "") + args[i];
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Same arguments, the launcher's working folder, and a session of its own.
  EXPECT_EQ(Slurp(argsFile_), joined + "\n" + cwd + "\n1\n");
  EXPECT_FALSE(fs::exists(recordFile_));  // a good start leaves no record
}

TEST_F(LauncherTest, FindsTheClientInAFolderWithAPathLongerThan255Characters) {
  // 120 + 1 + 120 + 1 + 60 is 302 characters, while each folder name alone stays below 255.
  const fs::path deep = fs::path(std::string(120, 'a')) / std::string(120, 'b') / std::string(60, 'c');
  Copy("ZerivudLauncher", "ZerivudLauncher", deep);
  Copy("libzplat.so", "libzplat.so", deep);
  Copy("launcher_fixture_client", "Zerivud", deep);
  ASSERT_GT((dir_ / deep).string().size(), 255u);
  EXPECT_EQ(RunLauncher({"-start"}, {}, deep), 0);
  ASSERT_TRUE(WaitForFile(argsFile_));
  EXPECT_EQ(Slurp(argsFile_).substr(0, 7), "-start\n");
}

TEST_F(LauncherTest, FailedStartLeavesOneCheckRecord) {
  Copy("liblauncher_fixture_quantia.so", "libQuantia.so");
  EXPECT_EQ(RunLauncher({"-start"}), 0);
  // The fixture appends, so a second call would show as a second line.
  EXPECT_EQ(Slurp(recordFile_), "launcher|start_main_exe|(null)\n");
  EXPECT_FALSE(fs::exists(argsFile_));
}

TEST_F(LauncherTest, ClientThatIsNotExecutableCountsAsAFailedStart) {
  Copy("liblauncher_fixture_quantia.so", "libQuantia.so");
  std::ofstream(dir_ / "bin" / "Zerivud") << "not a program";
  // The file is there but lacks execute permission, so the start fails although the path is right.
  fs::permissions(dir_ / "bin" / "Zerivud", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(RunLauncher({}), 0);
  EXPECT_EQ(Slurp(recordFile_), "launcher|start_main_exe|(null)\n");
}

TEST_F(LauncherTest, WithoutClientAndAnalyticsItDoesNothingElse) {
  // An analytics module on the search path must not be picked up.
  Copy("liblauncher_fixture_quantia.so", "libQuantia.so", "elsewhere");
  EXPECT_EQ(RunLauncher({"-start"}, {"LD_LIBRARY_PATH=" + (dir_ / "elsewhere").string()}), 0);
  EXPECT_FALSE(fs::exists(recordFile_));
  EXPECT_FALSE(fs::exists(argsFile_));
}

TEST_F(LauncherTest, AnalyticsModuleWithoutTheExportIsIgnored) {
  // The library loads but has no QUANTIAA_CheckLog, so RecordLaunchFailure returns -1 and the
  // launcher still ends with 0.
  Copy("libzplat.so", "libQuantia.so");  // a library, but not the analytics one
  EXPECT_EQ(RunLauncher({}), 0);
  EXPECT_FALSE(fs::exists(recordFile_));
}

}  // namespace
