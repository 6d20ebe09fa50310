/*
 * Drives the loader exports against small fixture modules and checks what stays loaded, what the
 * modules logged and which errors were reported. The fixtures write events such as "managed:init;"
 * to one log, and KNP_SetCanFree sets the answer KnManaged gives when the loader asks whether it
 * may go. Time is a fake tick: a test advances it and then pumps its own thread's queue, so the
 * unload timer runs at moments the test picks. List, log and timer outlive a single test, so the
 * fixture resets them around each one.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernova/kernova.h"
#include "kernova/module_loader.h"
#include "kernova/tests/fixtures/kn_probe.h"
#include "kernova/tests/pool_test_util.h"
#include "platform/module.h"
#include "platform/msgqueue.h"
#include "platform/report.h"

using kntest::FakeTick;

namespace {

bool Loaded(const char* name) { return zplat::IsModuleLoaded(zplat::ResolveModulePath(name)); }

// Collects the loader's error reports.
class Reports {
 public:
  Reports() {
    old_ = zplat::SetReportSink([this](const std::string& caption, const std::string& text) {
      std::lock_guard<std::mutex> lk(mu_);
      got_.emplace_back(caption, text);
    });
  }
  // The sink's lambda holds this, so the previous sink has to be back before the members it writes
  // to are gone.
  ~Reports() { zplat::SetReportSink(std::move(old_)); }
  std::vector<std::pair<std::string, std::string>> Get() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
  zplat::ReportSink old_;
};

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    KNP_Clear();
    KNP_SetCanFree(1);
    KNP_SetHook(nullptr);
    // A module left loaded by an earlier test would not run its MODA_Init again, and the log
    // checks would fail for the wrong reason.
    ASSERT_FALSE(Loaded("KnManaged.dll"));
  }
  void TearDown() override {
    // Runs while the test's hook is still set, so a MODA_Release triggered here can still free
    // what the hook loaded in MODA_Init.
    UTILA_ReleaseModule();  // unloads whatever a test left and stops the timer
    KNP_SetHook(nullptr);
    EXPECT_FALSE(Loaded("KnManaged.dll"));
    EXPECT_FALSE(Loaded("KnNoRelease.dll"));
  }
  // Lets one period of the unload timer pass and pumps this thread's queue.
  static int Tick() {
    FakeTick::Advance(kernova::kUnloadPeriodMs);
    // The result is the number of messages handled: 1 when the unload timer fired, 0 when no timer
    // runs.
    return zplat::PumpPending();
  }
  static int32_t Refs(UTILA_Module m) {
    for (const auto& e : kernova::ModuleListSnapshot()) {
      if (e.module == m) return e.references;
    }
    // Stands for "not listed". Counts may go below zero, so -1 would be mistaken for a real count.
    return -1000;
  }
  // As a fixture member it is built before SetUp and destroyed after TearDown, so the timer lives
  // wholly under the fake clock.
  FakeTick tick_;
};

TEST_F(Loader, FirstLoadBeforeAnyListLoadsNormally) {
  ASSERT_FALSE(kernova::ModuleListExists());
  UTILA_Module m = UTILA_LoadLibrary(u"KnManaged.dll");
  ASSERT_NE(nullptr, m);
  EXPECT_TRUE(Loaded("KnManaged.dll"));
  EXPECT_STREQ("managed:init;", KNP_Log());
  auto list = kernova::ModuleListSnapshot();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(m, list[0].module);
  EXPECT_EQ(u"KnManaged.dll", list[0].name);
  EXPECT_EQ(1, list[0].references);
}

TEST_F(Loader, NullOrEmptyNameLoadsNothing) {
  EXPECT_EQ(nullptr, UTILA_LoadLibrary(nullptr));
  EXPECT_EQ(nullptr, UTILA_LoadLibrary(u""));
  // Refused names return before a list is made.
  EXPECT_FALSE(kernova::ModuleListExists());
  EXPECT_EQ(0, UTILA_FreeLibrary(nullptr));
}

TEST_F(Loader, SharedByReferenceAndUnloadedByTheTimer) {
  UTILA_InitModule();
  UTILA_Module a = UTILA_LoadLibrary(u"KnManaged.dll");
  UTILA_Module b = UTILA_LoadLibrary(u"KnManaged.dll");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  EXPECT_STREQ("managed:init;", KNP_Log());  // once, on the first load
  EXPECT_EQ(2, Refs(a));
  EXPECT_EQ(1, UTILA_FreeLibrary(a));
  EXPECT_EQ(1, Refs(a));
  // The timer fires but passes over the entry, whose count is 2 - 1 = 1. After the second free the
  // count is 0 and the next tick unloads it.
  EXPECT_EQ(1, Tick());
  EXPECT_TRUE(Loaded("KnManaged.dll"));  // still referenced
  EXPECT_EQ(1, UTILA_FreeLibrary(a));
  EXPECT_EQ(0, Refs(a));
  EXPECT_TRUE(Loaded("KnManaged.dll"));  // nothing is unloaded by a free
  EXPECT_EQ(1, Tick());
  EXPECT_FALSE(Loaded("KnManaged.dll"));
  EXPECT_STREQ("managed:init;managed:release;", KNP_Log());
  EXPECT_TRUE(kernova::ModuleListSnapshot().empty());
}

TEST_F(Loader, ModuleThatRefusesStaysUntilItAgrees) {
  UTILA_InitModule();
  KNP_SetCanFree(0);
  UTILA_Module m = UTILA_LoadLibrary(u"KnManaged.dll");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(1, UTILA_FreeLibrary(m));
  EXPECT_EQ(1, UTILA_FreeLibrary(m));  // more frees than loads: below zero
  EXPECT_EQ(-1, Refs(m));
  // A count of -1 is not enough by itself: while the module answers 0, tick after tick leaves it
  // loaded.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_TRUE(Loaded("KnManaged.dll"));
  KNP_SetCanFree(1);  // the module agrees now
  // The count is still -1 here, so the unload condition has to be "zero or less"; a test for
  // exactly zero would keep this module for good.
  Tick();
  EXPECT_FALSE(Loaded("KnManaged.dll"));
  EXPECT_STREQ("managed:init;managed:release;", KNP_Log());
}

TEST_F(Loader, NoTimerTickWithoutPumping) {
  UTILA_InitModule();
  UTILA_Module m = UTILA_LoadLibrary(u"KnManaged.dll");
  ASSERT_NE(nullptr, m);
  UTILA_FreeLibrary(m);
  FakeTick::Advance(3 * kernova::kUnloadPeriodMs);
  EXPECT_TRUE(Loaded("KnManaged.dll"));  // the timer rides on this thread's queue
  // Three periods have passed but one message arrives: missed periods fold into a single tick.
  EXPECT_EQ(1, zplat::PumpPending());
  EXPECT_FALSE(Loaded("KnManaged.dll"));
}

TEST_F(Loader, NoTimerWithoutInitModule) {
  UTILA_Module m = UTILA_LoadLibrary(u"KnManaged.dll");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0u, kernova::UnloadTimerId());
  UTILA_FreeLibrary(m);
  EXPECT_EQ(0, Tick());
  EXPECT_TRUE(Loaded("KnManaged.dll"));
  // Without the timer a free only lowers the count, so this call is what finally unloads the
  // module.
  UTILA_FreeAllLibrary();
  EXPECT_FALSE(Loaded("KnManaged.dll"));
}

TEST_F(Loader, UnmanagedModuleIsFreedAtOnce) {
  UTILA_InitModule();
  UTILA_Module m = UTILA_LoadLibrary(u"KnPlain.dll");
  ASSERT_NE(nullptr, m);
  EXPECT_FALSE(kernova::ModuleListExists());  // not listed
  auto answer = reinterpret_cast<int (*)()>(zplat::GetProc(m, "kn_plain_answer"));
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(7, answer());
  // With no list entry to count down, the free goes straight to the platform and needs no tick.
  EXPECT_EQ(1, UTILA_FreeLibrary(m));
  EXPECT_FALSE(Loaded("KnPlain.dll"));
}

TEST_F(Loader, FreeAllUnloadsDespiteReferencesAndTheNextLoadInitsAgain) {
  const struct {
    const char* name;
    void (*fn)();
  } ways[] = {{"UTILA_FreeAllLibrary", UTILA_FreeAllLibrary},
              {"UTILA_Release", UTILA_Release},
              {"UTILA_ReleaseModule", UTILA_ReleaseModule}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    KNP_Clear();
    UTILA_InitModule();
    // Both obstacles to a timer unload are set up: the module refuses, and the two loads below
    // leave its count at 2.
    KNP_SetCanFree(0);
    ASSERT_NE(nullptr, UTILA_LoadLibrary(u"KnManaged.dll"));
    ASSERT_NE(nullptr, UTILA_LoadLibrary(u"KnManaged.dll"));
    way.fn();
    EXPECT_FALSE(Loaded("KnManaged.dll"));
    EXPECT_FALSE(kernova::ModuleListExists());
    EXPECT_STREQ("managed:init;managed:release;", KNP_Log());
    ASSERT_NE(nullptr, UTILA_LoadLibrary(u"KnManaged.dll"));
    // The second init shows that the module really left memory and was not just dropped from the
    // list.
    EXPECT_STREQ("managed:init;managed:release;managed:init;", KNP_Log());
    EXPECT_EQ(1u, kernova::ModuleListSnapshot().size());
    UTILA_FreeAllLibrary();
    KNP_SetCanFree(1);
  }
}

TEST_F(Loader, ModuleFreedDirectlyLeavesTheListWithoutRelease) {
  UTILA_InitModule();
  UTILA_Module m = UTILA_LoadLibrary(u"KnManaged.dll");
  ASSERT_NE(nullptr, m);
  ASSERT_TRUE(zplat::FreeModule(m));  // behind the loader's back
  EXPECT_FALSE(Loaded("KnManaged.dll"));
  EXPECT_EQ(1u, kernova::ModuleListSnapshot().size());
  // The entry still counts 1 reference, yet the tick drops it because its module is no longer
  // loaded.
  Tick();
  EXPECT_TRUE(kernova::ModuleListSnapshot().empty());
  EXPECT_STREQ("managed:init;", KNP_Log());  // no MODA_Release through a freed module
}

TEST_F(Loader, FreeAllSkipsAModuleFreedDirectly) {
  Reports reports;
  UTILA_Module m = UTILA_LoadLibrary(u"KnManaged.dll");
  UTILA_Module n = UTILA_LoadLibrary(u"KnNoRelease.dll");
  ASSERT_NE(nullptr, m);
  ASSERT_NE(nullptr, n);
  ASSERT_TRUE(zplat::FreeModule(m));
  UTILA_FreeAllLibrary();
  EXPECT_STREQ("managed:init;norelease:init;", KNP_Log());
  EXPECT_FALSE(Loaded("KnNoRelease.dll"));
  // Only the module that is still there is reported for its missing MODA_Release.
  auto got = reports.Get();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("未找到动态库 KnNoRelease.dll 的 MODA_Release 接口。", got[0].second);
}

TEST_F(Loader, ModuleWithoutReleaseIsReportedAndFreedAllTheSame) {
  Reports reports;
  UTILA_InitModule();
  UTILA_Module m = UTILA_LoadLibrary(u"KnNoRelease.dll");
  ASSERT_NE(nullptr, m);
  UTILA_FreeLibrary(m);
  Tick();
  EXPECT_FALSE(Loaded("KnNoRelease.dll"));
  auto got = reports.Get();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("错误", got[0].first);
  EXPECT_EQ("未找到动态库 KnNoRelease.dll 的 MODA_Release 接口。", got[0].second);
}

TEST_F(Loader, MissingFileReportsTheLoaderText) {
  Reports reports;
  std::string loaderText;
  // Loads the same missing file directly to learn the platform's error text, which the report must
  // then carry word for word.
  ASSERT_EQ(nullptr, zplat::LoadModule("NoSuchModule.dll", &loaderText));
  EXPECT_EQ(nullptr, UTILA_LoadLibrary(u"NoSuchModule.dll"));
  EXPECT_FALSE(kernova::ModuleListExists());
  auto got = reports.Get();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("错误", got[0].first);
  EXPECT_EQ("加载动态库 NoSuchModule.dll 失败：" + loaderText, got[0].second);
  EXPECT_NE(std::string::npos, got[0].second.find("libNoSuchModule.so"));
}

TEST_F(Loader, ContractFunctionsMayUseTheLoaderOnTheSameThread) {
  // MODA_Init loads another module and MODA_Release frees it, both under the loader's lock.
  static UTILA_Module plain = nullptr;
  // The hook captures nothing and reaches plain because it is static.
  KNP_SetHook([](const char* event) {
    if (std::string(event) == "managed:init") plain = UTILA_LoadLibrary(u"KnPlain.dll");
    if (std::string(event) == "managed:release") UTILA_FreeLibrary(plain);
  });
  UTILA_InitModule();
  UTILA_Module m = UTILA_LoadLibrary(u"KnManaged.dll");
  ASSERT_NE(nullptr, m);
  ASSERT_NE(nullptr, plain);
  EXPECT_TRUE(Loaded("KnPlain.dll"));
  UTILA_FreeLibrary(m);
  // KnPlain is not listed, so the free made inside MODA_Release unloads it during this same tick.
  Tick();
  EXPECT_FALSE(Loaded("KnManaged.dll"));
  EXPECT_FALSE(Loaded("KnPlain.dll"));
}

TEST_F(Loader, ReleaseModuleStopsTheTimer) {
  UTILA_InitModule();
  const uintptr_t id = kernova::UnloadTimerId();
  EXPECT_NE(0u, id);
  UTILA_InitModule();  // a running timer is kept
  // Had a second timer replaced the stored id, the first would keep running with nothing left to
  // stop it by.
  EXPECT_EQ(id, kernova::UnloadTimerId());
  UTILA_ReleaseModule();
  EXPECT_EQ(0u, kernova::UnloadTimerId());
  EXPECT_EQ(0, Tick());
  EXPECT_FALSE(zplat::KillThreadTimer(id));  // already gone
}

}  // namespace
