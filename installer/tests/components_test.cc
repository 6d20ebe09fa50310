#include "installer/components.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tools/testsupport/file_limits.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zplat::RegRoot;

constexpr std::u16string_view kPixcaster = u"CLSID\\{5B8E21C4-7D3A-4F6B-9C02-1E4D6A8F3B71}";
constexpr std::u16string_view kTonecast = u"CLSID\\{A3C7F019-2E64-4B8D-8A15-6F0B9D2C4E58}";

// The library path a component registered, or "" when it is not registered.
std::string RegisteredServer(std::u16string_view clsidKey) {
  zplat::RegValue v;
  if (zplat::RegGetValue(RegRoot::kClassesRoot, std::u16string(clsidKey) + u"\\InprocServer32", u"", &v) !=
      zplat::RegStatus::kOk)
    return {};
  std::u16string s;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2)
    s.push_back(static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8));
  while (!s.empty() && s.back() == 0) s.pop_back();
  return zplat::Utf16ToUtf8(s);
}

class Components : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.File("Zerivud");
    fs::create_directories(folder_);
    for (const char* lib : {"libPixcaster.so", "libTonecast.so"})
      fs::copy_file(zplat::ProgramDir() + "/" + lib, folder_ + "/" + lib);
  }
  zvtest::SysrootScope root_;
  zvtest::TempDir dir_;
  std::string folder_;
};

TEST_F(Components, RegisterAndUnregisterBothFromTheFolder) {
  installer::RegisterComponents(zplat::Utf8ToUtf16(folder_ + "/"));
  EXPECT_EQ(RegisteredServer(kPixcaster), folder_ + "/libPixcaster.so");
  EXPECT_EQ(RegisteredServer(kTonecast), folder_ + "/libTonecast.so");
  installer::UnregisterComponents(zplat::Utf8ToUtf16(folder_));
  EXPECT_EQ(zplat::RegKeyExists(RegRoot::kClassesRoot, kPixcaster), zplat::RegStatus::kNotFound);
  EXPECT_EQ(zplat::RegKeyExists(RegRoot::kClassesRoot, kTonecast), zplat::RegStatus::kNotFound);
}

TEST_F(Components, AnEmptyOrRelativeFolderRegistersNothing) {
  // The libraries sit in the current folder, where a bare or relative name would find them.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(folder_.c_str()), 0);
  for (const char16_t* folder : {u"", u".", u"./", u"../Zerivud", u"/", u"//"}) {
    installer::RegisterComponents(folder);
    EXPECT_EQ(RegisteredServer(kPixcaster), "") << zplat::Utf16ToUtf8(folder);
    EXPECT_EQ(RegisteredServer(kTonecast), "") << zplat::Utf16ToUtf8(folder);
  }
  EXPECT_FALSE(installer::CallDllRegisterServer(u"libPixcaster.so", false));
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(RegisteredServer(kPixcaster), "");
}

TEST_F(Components, TheCallTellsWhetherTheEntryWasFoundAndCalled) {
  EXPECT_TRUE(installer::CallDllRegisterServer(zplat::Utf8ToUtf16(folder_ + "/libTonecast.so"), false));
  EXPECT_EQ(RegisteredServer(kTonecast), folder_ + "/libTonecast.so");
  EXPECT_TRUE(installer::CallDllRegisterServer(zplat::Utf8ToUtf16(folder_ + "/libTonecast.so"), true));
  EXPECT_EQ(RegisteredServer(kTonecast), "");
  // A library without the entries, a missing one, and a file that is no library.
  EXPECT_FALSE(
      installer::CallDllRegisterServer(zplat::Utf8ToUtf16(zplat::ProgramDir() + "/libZvFixture.so"), false));
  EXPECT_FALSE(installer::CallDllRegisterServer(zplat::Utf8ToUtf16(folder_ + "/libMissing.so"), false));
  fs::copy_file(zplat::ProgramPath(), folder_ + "/libNotALibrary.so");
  EXPECT_FALSE(installer::CallDllRegisterServer(zplat::Utf8ToUtf16(folder_ + "/libNotALibrary.so"), true));
}

// Each component registers in one rewrite of the registry file, or not at all: a registration
// that cannot be written (the file may not grow, as on a full disk) leaves the file as it was.
TEST_F(Components, EachRegistrationIsOneRewriteOrNone) {
  ASSERT_EQ(zplat::RegCreateKey(RegRoot::kLocalMachine, u"Software\\Before"), zplat::RegStatus::kOk);
  const std::string file = zplat::RegistryFilePath(RegRoot::kLocalMachine);
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string before = read();
  // A folder whose long name makes the library path 400 bytes longer than the class keys
  // with the component's name (about 600 bytes).
  const std::string folder = dir_.File(std::string(200, 'c'));
  fs::create_directories(folder);
  for (const char* lib : {"libPixcaster.so", "libTonecast.so"})
    fs::copy_file(folder_ + "/" + lib, folder + "/" + lib);
  zvtest::ReplaceCounter rewrites(root_.path() + "/Registry", "HKEY_LOCAL_MACHINE.reg");
  {
    // Room for the class keys and the name, not for the library's path as well.
    zvtest::FileSizeLimit limit(before.size() + 900);
    installer::RegisterComponents(zplat::Utf8ToUtf16(folder));
  }
  EXPECT_EQ(read(), before);
  EXPECT_EQ(rewrites.Take(), 0);
  EXPECT_EQ(zplat::RegKeyExists(RegRoot::kClassesRoot, kPixcaster), zplat::RegStatus::kNotFound);

  installer::RegisterComponents(zplat::Utf8ToUtf16(folder));
  EXPECT_EQ(rewrites.Take(), 2);
  EXPECT_EQ(RegisteredServer(kTonecast), folder + "/libTonecast.so");
}

}  // namespace
