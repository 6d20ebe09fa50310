// The loading rule for libraries bound by name, seen from a module in a folder of its own
// (platform_bind/mod) under a program in another (platform_bind).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logbind.h"
#include "platform/module.h"
#include "platform/report.h"
#include "tracelet.h"

namespace {

std::string Tag(zplat::ModuleHandle h) {
  auto fn = reinterpret_cast<const char* (*)()>(zplat::GetProc(h, "bind_tag"));
  return fn ? fn() : "";
}

// The calling module, loaded by its path.
struct Caller {
  zplat::ModuleHandle lib = zplat::LoadModulePath(zplat::ProgramDir() + "/mod/libBindCaller.so");
  ~Caller() { zplat::FreeModule(lib); }
  zplat::ModuleHandle Load(const char* name) {
    auto fn = reinterpret_cast<void* (*)(const char*)>(zplat::GetProc(lib, "bindcaller_load"));
    return fn ? fn(name) : nullptr;
  }
};

// Debug lines while it lives.
struct DebugLines {
  std::mutex mu;
  std::vector<std::string> lines;
  zplat::DebugSink old = zplat::SetDebugSink([this](const std::string& t) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(t);
  });
  ~DebugLines() { zplat::SetDebugSink(old); }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST(BindRule, TheCallingModulesFolderComesBeforeTheProgramsFolder) {
  Caller caller;
  ASSERT_NE(caller.lib, nullptr);
  struct {
    const char* name;
    const char* tag;
  } cases[] = {
      {"BindTarget.dll", "module"},  // in both folders: the module's own wins
      {"ProgOnly.dll", "program"},   // only beside the program
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zplat::ModuleHandle h = caller.Load(c.name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Tag(h), c.tag);
    zplat::FreeModule(h);
  }
  // The program itself asks: its own folder is the program's.
  zplat::ModuleHandle mine = zplat::LoadModule("BindTarget.dll");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(Tag(mine), "program");
  zplat::FreeModule(mine);
}

TEST(BindRule, ALibraryAlreadyLoadedIsUsedWhereverItCameFrom) {
  Caller caller;
  ASSERT_NE(caller.lib, nullptr);
  zplat::ModuleHandle other = zplat::LoadModulePath(zplat::ProgramDir() + "/other/libPreloaded.so");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(zplat::GetLoadedModule("Preloaded.dll"), other);
  zplat::ModuleHandle h = caller.Load("Preloaded.dll");  // a copy lies beside the caller too
  EXPECT_EQ(h, other);
  EXPECT_EQ(Tag(h), "other");
  zplat::FreeModule(h);
  zplat::FreeModule(other);
  EXPECT_EQ(zplat::GetLoadedModule("Preloaded.dll"), nullptr);
  // Once that one is gone, the caller's own copy is found again.
  h = caller.Load("Preloaded.dll");
  EXPECT_EQ(Tag(h), "module");
  zplat::FreeModule(h);
}

TEST(BindRule, ALibraryFoundEarlierButUnloadedSinceIsNotHandedOutAgain) {
  Caller caller;
  ASSERT_NE(caller.lib, nullptr);
  const std::string mine = zplat::ProgramDir() + "/mod/libPreloaded.so";
  const std::string other = zplat::ProgramDir() + "/other/libPreloaded.so";
  // Bound around every use: found beside the caller, and found there again while loaded.
  for (int i = 0; i < 3; ++i) {
    zplat::ModuleHandle h = caller.Load("Preloaded.dll");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zplat::ModulePath(h), mine);
    zplat::FreeModule(h);
    EXPECT_FALSE(zplat::IsModuleLoaded(mine));
  }
  zplat::ModuleHandle kept = caller.Load("Preloaded.dll");
  ASSERT_NE(kept, nullptr);
  zplat::ModuleHandle again = caller.Load("Preloaded.dll");
  EXPECT_EQ(again, kept);
  zplat::FreeModule(again);
  zplat::FreeModule(kept);
  ASSERT_FALSE(zplat::IsModuleLoaded(mine));
  // Meanwhile another copy of that name is loaded: that one is the loaded library now, and the
  // one found before is neither handed out nor loaded again.
  zplat::ModuleHandle loaded = zplat::LoadModulePath(other);
  ASSERT_NE(loaded, nullptr);
  zplat::ModuleHandle h = caller.Load("Preloaded.dll");
  EXPECT_EQ(h, loaded);
  EXPECT_EQ(Tag(h), "other");
  EXPECT_FALSE(zplat::IsModuleLoaded(mine));
  zplat::FreeModule(h);
  zplat::FreeModule(loaded);
  ASSERT_FALSE(zplat::IsModuleLoaded(other));
  // And once that one is gone too, the caller's own copy is loaded again.
  h = caller.Load("Preloaded.dll");
  EXPECT_EQ(Tag(h), "module");
  EXPECT_EQ(zplat::ModulePath(h), mine);
  zplat::FreeModule(h);
}

TEST(BindRule, NeverThroughTheSearchPathAndAMissingOneIsReportedOnce) {
  // libZvFixture.so lies in the output folder, which the RUNPATH of this program and of the
  // platform library name: the loader's own search would find it, the rule does not.
  ASSERT_TRUE(std::filesystem::exists(zplat::ProgramDir() + "/../libZvFixture.so"));
  ASSERT_EQ(zplat::GetLoadedModule("ZvFixture.dll"), nullptr);
  DebugLines debug;
  Caller caller;
  ASSERT_NE(caller.lib, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(caller.Load("ZvFixture.dll"), nullptr);
    EXPECT_EQ(caller.Load("NoSuchLibrary.dll"), nullptr);
  }
  std::string error;
  EXPECT_EQ(zplat::LoadModule("NoSuchLibrary.dll", &error), nullptr);
  EXPECT_NE(error.find(zplat::ProgramDir()), std::string::npos) << error;
  EXPECT_EQ(debug.Count("libZvFixture.so"), 1);
  EXPECT_EQ(debug.Count("libNoSuchLibrary.so"), 1);
  const std::string modDir = zplat::ProgramDir() + "/mod";
  EXPECT_EQ(debug.Count(modDir), 2);  // both name the folders that were searched
}

int g_captured = 0;
std::mutex g_captureMu;
void Capture(const TRCL_Record* r, void*) {
  if (std::string(r->module) != "LogJoiner") return;
  std::lock_guard<std::mutex> lk(g_captureMu);
  ++g_captured;
}

TEST(BindRule, AModuleThatJoinsALoggingThreadInItsDestructorUnloads) {
  setenv("ZERIVUD_LOG", "/dev/null", 1);
  // The logging library is loaded by path from the output folder, where neither the program
  // nor the module would look: being loaded already is what makes it found.
  zplat::ModuleHandle tracelet = zplat::LoadModulePath(zplat::ProgramDir() + "/../libTracelet.so");
  ASSERT_NE(tracelet, nullptr);
  auto setCapture =
      reinterpret_cast<void (*)(TRCL_CaptureFn, void*)>(zplat::GetProc(tracelet, "TRCL_SetCapture"));
  ASSERT_NE(setCapture, nullptr);
  setCapture(&Capture, nullptr);
  const std::string path = zplat::ProgramDir() + "/mod/libLogJoiner.so";
  zplat::ModuleHandle joiner = zplat::LoadModulePath(path);
  ASSERT_NE(joiner, nullptr);
  auto records = reinterpret_cast<int (*)()>(zplat::GetProc(joiner, "logjoiner_records"));
  ASSERT_NE(records, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (records() < 200 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GE(records(), 200);
  // The unload runs the destructor under the loader's lock while the thread is logging.
  auto unload = std::async(std::launch::async, [&] { return zplat::FreeModule(joiner); });
  // The bound only keeps a deadlocked build from hanging the suite.
  if (unload.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "the module's unload deadlocked with its logging thread\n");
    std::_Exit(1);
  }
  EXPECT_TRUE(unload.get());
  EXPECT_FALSE(zplat::IsModuleLoaded(path));
  setCapture(nullptr, nullptr);
  std::lock_guard<std::mutex> lk(g_captureMu);
  EXPECT_GE(g_captured, 200);
}

}  // namespace
