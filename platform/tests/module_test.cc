/*
 * Checks how a library name becomes a file name, where that file is looked for, and how loads are
 * counted. The tests share one process and the same fixture library, so each one that loads it
 * must free it again: the others start by expecting it not to be loaded.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/module.h"

namespace {

TEST(Module, MapsSystemNamesByOneRule) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Tracelet.dll", "libTracelet.so"},
      {"Quantia.DLL", "libQuantia.so"},
      {"Zerivud.exe", "Zerivud"},
      {"Kernova", "libKernova.so"},
      {"sub\\LocEN.dll", "sub/libLocEN.so"},
      {"/opt/app/Velcona.dll", "/opt/app/libVelcona.so"},
      {"libAlready.so", "libAlready.so"},
  };
  // The ending is matched in any case, and the "lib" prefix goes on the last part of a path, not
  // on its folder. Backslashes become slashes, an .exe merely loses its ending, and a name already
  // in the mapped form stays as it is.
  for (const auto& c : cases) EXPECT_EQ(zplat::MapFileName(c.in), c.out) << c.in;
}

TEST(Module, LoadsByMappedNameFromTheProgramFolder) {
  const std::string path = zplat::ResolveModulePath("ZvFixture.dll");
  EXPECT_EQ(path, zplat::ProgramDir() + "/libZvFixture.so");
  EXPECT_FALSE(zplat::IsModuleLoaded(path));
  std::string err;
  zplat::ModuleHandle h = zplat::LoadModule("ZvFixture.dll", &err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_TRUE(zplat::IsModuleLoaded(path));
  EXPECT_TRUE(zplat::IsHandleLoaded(h));
  EXPECT_EQ(zplat::ModulePath(h), path);
  auto fn = reinterpret_cast<int (*)()>(zplat::GetProc(h, "fixture_answer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);
  // A missing entry gives nullptr, so callers must test the result before they call through it.
  EXPECT_EQ(zplat::GetProc(h, "no_such_entry"), nullptr);
  EXPECT_TRUE(zplat::FreeModule(h));
  EXPECT_FALSE(zplat::IsModuleLoaded(path));
}

TEST(Module, FindsTheHandleOfALoadedModuleWithoutCountingIt) {
  EXPECT_EQ(zplat::GetLoadedModule("ZvFixture.dll"), nullptr);
  EXPECT_EQ(zplat::GetLoadedModule(""), nullptr);
  zplat::ModuleHandle h = zplat::LoadModule("ZvFixture.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zplat::GetLoadedModule("ZvFixture.dll"), h);
  // The full path finds the same handle as the bare name.
  EXPECT_EQ(zplat::GetLoadedModule(zplat::ResolveModulePath("ZvFixture.dll")), h);
  // One free undoes the one load: the look-ups added nothing.
  EXPECT_TRUE(zplat::FreeModule(h));
  EXPECT_EQ(zplat::GetLoadedModule("ZvFixture.dll"), nullptr);
}

TEST(Module, MissingModuleGivesTheLoaderText) {
  std::string err;
  EXPECT_EQ(zplat::LoadModule("NoSuchModule.dll", &err), nullptr);
  // The text names the mapped file, not the name that was asked for.
  EXPECT_NE(err.find("libNoSuchModule.so"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
  EXPECT_EQ(zplat::LoadModule("", &err), nullptr);
}

TEST(Module, NeverLoadsThroughTheSearchPath) {
  // libz.so is on the system search path but not in the program folder.
  std::string err;
  EXPECT_EQ(zplat::LoadModule("z.dll", &err), nullptr);
  // The error names the program's folder, which shows that the name was tied to that folder and
  // not left to the loader's own search.
  EXPECT_NE(err.find(zplat::ProgramDir()), std::string::npos) << err;
}

TEST(Module, ProgramPathIsThisExecutable) {
  const std::string p = zplat::ProgramPath();
  ASSERT_FALSE(p.empty());
  // Tied to the name of the test program: renaming the build target breaks this check.
  EXPECT_EQ(p.substr(p.rfind('/') + 1), "platform_tests");
  EXPECT_EQ(zplat::ProgramDir(), p.substr(0, p.rfind('/')));
}

}  // namespace
