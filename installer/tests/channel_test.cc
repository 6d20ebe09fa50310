/*
 * Checks the channel file that is written from the number at the end of the setup program's name.
 * One test passes names in directly and reads the results through Python's configparser, an
 * independent reader; the other runs a renamed copy of a small program, so the name comes from the
 * process itself. Both work below a temporary system root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "installer/channel_config.h"
#include "installer/folders.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ConfigPath(const zvtest::SysrootScope& root) {
  return root.path() + "/ProgramData/Zerivud/Config.ini";
}

// "id|name" of each file as Python's configparser reads it, one line per file.
std::string ReadChannels(const std::vector<std::string>& files) {
  // A missing file is skipped by read(), so the lookup of CHANNEL then raises, and the nonzero
  // status turns into FAILED, which matches no expected text.
  std::vector<std::string> argv = {zvtest::PythonPath(), "-c",
                                   "import configparser, sys\n"
                                   "for f in sys.argv[1:]:\n"
                                   "    c = configparser.ConfigParser(interpolation=None)\n"
                                   "    c.read(f, encoding='utf-8')\n"
                                   "    print(c['CHANNEL']['id'] + '|' + c['CHANNEL']['name'])\n"};
  argv.insert(argv.end(), files.begin(), files.end());
  const auto run = zvtest::RunTool(argv);
  return run.status == 0 ? run.out : "FAILED";
}

TEST(Channel, TheNumberAtTheEndOfTheProgramNameChoosesTheTag) {
  zvtest::SysrootScope root;
  // The expected text is id and name joined by a bar. A dot in a folder name does not count, a
  // suffix that is no number gives id 0, no suffix gives an empty id, and 99999999999 is held at
  // 2147483647.
  struct Case {
    const char16_t* program;
    const char* want;
  } cases[] = {
      {u"/d/setup.3.exe", "3|sougoudlpc"},
      {u"/d/setup.3", "3|sougoudlpc"},
      {u"/d/SETUP.5.EXE", "5|bingdlpc"},
      {u"/d/setup.exe", "|"},
      {u"/d/setup", "|"},
      {u"/d.7/setup", "|"},
      {u"/d/setup.x.exe", "0|"},
      {u"/d/setup.x", "0|"},
      {u"/d/setup.1", "1|baidudlpc"},
      {u"/d/setup.2", "2|360dlpc"},
      {u"/d/setup.4", "4|googledlpc"},
      {u"/d/setup.6", "6|crm01dlPC"},
      {u"/d/setup.7", "7|crm02dlPC"},
      {u"/d/setup.8", "8|crm03dlPC"},
      {u"/d/setup.9", "9|crm04dlPC"},
      {u"/d/setup.10.exe", "10|crm05dlPC"},
      {u"/d/setup.11", "11|"},
      {u"/d/setup.0", "0|"},
      {u"/d/setup.-2", "-2|"},
      {u"/d/setup.99999999999", "2147483647|"},
  };
  // Each case's file is kept aside so that one reader run checks them all.
  zvtest::TempDir kept;
  std::vector<std::string> files;
  std::string want;
  for (const Case& c : cases) {
    ASSERT_TRUE(installer::WriteChannelConfigFor(c.program)) << zplat::Utf16ToUtf8(c.program);
    // The running count names each copy, since copy_file throws when the target exists.
    files.push_back(kept.File(std::to_string(files.size())));
    fs::copy_file(ConfigPath(root), files.back());
    want += std::string(c.want) + "\n";
  }
  EXPECT_EQ(ReadChannels(files), want);
}

TEST(Channel, TheRunningProgramWritesIdThenNameIntoTheCommonDataFolder) {
  zvtest::SysrootScope root;
  zvtest::TempDir dir;
  const std::string copy = dir.File("setup.7");
  // The suffix 7 of the copy's name is what the child must find.
  fs::copy_file(zplat::ProgramDir() + "/channel_probe", copy);
  setenv("LD_LIBRARY_PATH", zplat::ProgramDir().c_str(), 1);  // the copy's own folder lacks the libraries
  ASSERT_EQ(zplat::WaitProcess(zplat::SpawnProcess(copy, {copy})), 0);
  std::ifstream in(ConfigPath(root));
  std::stringstream text;
  text << in.rdbuf();
  // Compared as raw text, because an ini reader would accept the keys in either order.
  EXPECT_EQ(text.str(), "[CHANNEL]\nid=7\nname=crm02dlPC\n");
  EXPECT_EQ(installer::GetCommonDataFolder(), zplat::Utf8ToUtf16(root.path() + "/ProgramData/Zerivud"));
}

}  // namespace
