#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "installer/install_registry.h"
#include "installer/registry_key.h"
#include "platform/utf.h"
#include "tools/testsupport/file_limits.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using installer::CRegistryKey;
using zplat::RegRoot;

// The value lines that the independent reader prints for a root file, or {"FAILED"}.
std::set<std::string> ValueLines(RegRoot root) {
  const char* src = getenv("ZV_SOURCE_DIR");
  const auto r =
      zvtest::RunTool({zvtest::PythonPath(), std::string(src ? src : ".") + "/tools/testsupport/read_reg.py",
                       zplat::RegistryFilePath(root)});
  if (r.status != 0) return {"FAILED"};
  std::set<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.back() != '|') lines.insert(line);  // keys without values end with the bar
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> InstallEntries(const std::string& dir) {
  const std::string exe = dir + "Zerivud", viewer = dir + "TVHP";
  const std::string lm = "HKEY_LOCAL_MACHINE\\Software\\";
  const std::string win = lm + "Microsoft\\Windows\\CurrentVersion\\";
  const std::string un = win + "Uninstall\\Zerivud|";
  const std::string cr = lm + "Classes\\";
  return {
      win + "App Paths\\Zerivud.exe|@|REG_SZ|" + exe,
      un + "DisplayName|REG_SZ|塔芙琳",
      un + "DisplayIcon|REG_SZ|" + exe,
      un + "UninstallString|REG_SZ|\"" + dir + "uninst\"",
      un + "DisplayVersion|REG_SZ|7.4.0.18",
      un + "URLInfoAbout|REG_SZ|" ZV_URL_INFO_ABOUT,
      un + "Publisher|REG_SZ|" ZV_PUBLISHER,
      cr + "Zerivud|@|REG_SZ|zerivudProtocol",
      cr + "Zerivud|URL Protocol|REG_EXPAND_SZ|" + exe,
      cr + "Zerivud\\DefaultIcon|@|REG_SZ|" + exe + ",0",
      cr + "Zerivud\\shell\\open\\command|@|REG_SZ|\"" + exe + "\" \"%1\"",
      cr + ".tvq|@|REG_SZ|Zerivud.tvq",
      cr + "Zerivud.tvq\\DefaultIcon|@|REG_SZ|" + viewer + ",-128",
      cr + "Zerivud.tvq\\shell\\open\\command|@|REG_SZ|\"" + viewer + "\" \"%1\"",
  };
}

class InstallRegistry : public ::testing::Test {
 protected:
  zvtest::SysrootScope root_;
};

TEST_F(InstallRegistry, WritesEveryEntryWithItsTypeAndQuotedCommandLines) {
  const std::string dir = "/opt/应用 程序/Zerivud/";
  ASSERT_TRUE(installer::WriteInstallRegistry(zplat::Utf8ToUtf16(dir)));
  EXPECT_EQ(ValueLines(RegRoot::kLocalMachine), InstallEntries(dir));

  // Again with the same folder: the same values, nothing added; then another folder replaces them.
  const std::string first = ReadFile(zplat::RegistryFilePath(RegRoot::kLocalMachine));
  ASSERT_TRUE(installer::WriteInstallRegistry(zplat::Utf8ToUtf16(dir)));
  EXPECT_EQ(ReadFile(zplat::RegistryFilePath(RegRoot::kLocalMachine)), first);
  ASSERT_TRUE(installer::WriteInstallRegistry(u"/srv/Zerivud/"));
  EXPECT_EQ(ValueLines(RegRoot::kLocalMachine), InstallEntries("/srv/Zerivud/"));
}

TEST_F(InstallRegistry, AFailedWriteOfTheProgramEntriesIsReported) {
  // A registry file that cannot be read is never overwritten, so every write fails.
  const std::string file = zplat::RegistryFilePath(RegRoot::kLocalMachine);
  ASSERT_EQ(mkdir((root_.path() + "/Registry").c_str(), 0755), 0);
  std::ofstream(file, std::ios::binary) << "not a registry file";
  EXPECT_FALSE(installer::WriteInstallRegistry(u"/opt/Zerivud/"));
  EXPECT_EQ(ReadFile(file), "not a registry file");
}

// The program path with the uninstall entry, and the protocol and document entries, are two
// changes of one rewrite each, written whole or not at all. The file may not grow past a limit
// (as on a full disk) while a client installed before is moved to a folder with a longer name.
TEST_F(InstallRegistry, EachChangeIsOneRewriteWrittenWholeOrNotAtAll) {
  ASSERT_EQ(mkdir((root_.path() + "/Registry").c_str(), 0755), 0);
  zvtest::ReplaceCounter rewrites(root_.path() + "/Registry", "HKEY_LOCAL_MACHINE.reg");
  const std::string before = "/opt/Zerivud/";
  ASSERT_TRUE(installer::WriteInstallRegistry(zplat::Utf8ToUtf16(before)));
  EXPECT_EQ(rewrites.Take(), 2);
  const std::string file = zplat::RegistryFilePath(RegRoot::kLocalMachine);
  const std::string old = ReadFile(file);

  // Each value that names the folder grows by 600 bytes with it: the program entries by 1800,
  // the protocol and document entries by more than 3000.
  const std::string after = "/opt/" + std::string(300, 'x') + "/Zerivud/";
  {
    // Room for the first value only: nothing changes, and the failure is reported.
    zvtest::FileSizeLimit limit(old.size() + 1000);
    EXPECT_FALSE(installer::WriteInstallRegistry(zplat::Utf8ToUtf16(after)));
  }
  EXPECT_EQ(ReadFile(file), old);
  EXPECT_EQ(rewrites.Take(), 0);
  {
    // Room for the program entries, not for the others: the install goes on without them.
    zvtest::FileSizeLimit limit(old.size() + 3000);
    EXPECT_TRUE(installer::WriteInstallRegistry(zplat::Utf8ToUtf16(after)));
  }
  EXPECT_EQ(rewrites.Take(), 1);
  std::set<std::string> want;
  for (const std::string& line : InstallEntries(after))
    if (line.find("\\Classes\\") == std::string::npos) want.insert(line);
  for (const std::string& line : InstallEntries(before))
    if (line.find("\\Classes\\") != std::string::npos) want.insert(line);
  EXPECT_EQ(ValueLines(RegRoot::kLocalMachine), want);
}

TEST_F(InstallRegistry, AutostartValueStartsTheQuotedProgramWithItsSwitch) {
  ASSERT_TRUE(installer::WriteAutostartValue(u"/opt/my apps/Zerivud/Zerivud"));
  EXPECT_EQ(ValueLines(RegRoot::kCurrentUser),
            (std::set<std::string>{
                "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run|Zerivud|REG_SZ|"
                "\"/opt/my apps/Zerivud/Zerivud\" -start"}));
}

class RegistryKey : public ::testing::Test {
 protected:
  zvtest::SysrootScope root_;
};

TEST_F(RegistryKey, OpensOnlyExistingKeysUnlessToldToCreate) {
  CRegistryKey key;
  std::u16string text = u"unchanged";
  EXPECT_FALSE(key.Read(u"", &text));
  EXPECT_FALSE(key.Write(u"", u"x", false));
  EXPECT_FALSE(key.Open(RegRoot::kLocalMachine, u"Software\\Test", false));
  EXPECT_FALSE(key.IsOpen());
  ASSERT_TRUE(key.Open(RegRoot::kLocalMachine, u"Software\\Test", true));
  EXPECT_TRUE(key.Write(u"Path", u"%ROOT%\\x", true));
  EXPECT_FALSE(key.Read(u"Missing", &text));
  EXPECT_EQ(text, u"unchanged");
  key.Close();
  EXPECT_FALSE(key.Read(u"Path", &text));

  CRegistryKey again;
  ASSERT_TRUE(again.Open(RegRoot::kLocalMachine, u"SOFTWARE\\test\\", false));
  ASSERT_TRUE(again.Read(u"PATH", &text));
  EXPECT_EQ(text, u"%ROOT%\\x");
  zplat::RegValue v;
  ASSERT_EQ(zplat::RegGetValue(RegRoot::kLocalMachine, u"Software\\Test", u"Path", &v),
            zplat::RegStatus::kOk);
  EXPECT_EQ(v.type, zplat::kRegExpandSz);
  EXPECT_TRUE(
      installer::WriteRegistryValue(RegRoot::kLocalMachine, u"Software\\Test\\New\\Deep", u"", u"d", false));
  ASSERT_EQ(zplat::RegGetValue(RegRoot::kLocalMachine, u"Software\\Test\\New\\Deep", u"", &v),
            zplat::RegStatus::kOk);
  EXPECT_EQ(v.type, zplat::kRegSz);
  EXPECT_EQ(v.data, zplat::RegTextData(u"d"));
}

TEST_F(RegistryKey, ReadsValuesOfAnyTypeAsText) {
  ASSERT_EQ(zplat::RegCreateKey(RegRoot::kLocalMachine, u"Software\\Kinds"), zplat::RegStatus::kOk);
  struct Case {
    const char16_t* name;
    zplat::RegValue value;
    std::u16string want;
  } cases[] = {
      {u"dword", {zplat::kRegDword, {0x42, 0x00, 0x41, 0x00}}, u"BA"},
      {u"odd", {zplat::kRegBinary, {0x41, 0x00, 0x42}}, u"AB"},
      {u"inner zero", {zplat::kRegSz, {0x61, 0, 0, 0, 0x62, 0, 0, 0}}, u"a"},
      {u"no terminator", {zplat::kRegSz, {0x61, 0, 0x62, 0}}, u"ab"},
      {u"empty", {zplat::kRegSz, {}}, u""},
  };
  CRegistryKey key;
  ASSERT_TRUE(key.Open(RegRoot::kLocalMachine, u"Software\\Kinds", false));
  for (const Case& c : cases) {
    ASSERT_EQ(zplat::RegSetValue(RegRoot::kLocalMachine, u"Software\\Kinds", c.name, c.value),
              zplat::RegStatus::kOk);
    std::u16string text = u"x";
    EXPECT_TRUE(key.Read(c.name, &text));
    EXPECT_EQ(text, c.want) << zplat::Utf16ToUtf8(c.name);
  }
}

}  // namespace
