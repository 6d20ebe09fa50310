/*
 * Starts real copies of a sleeping program under chosen names and checks that zplat finds and ends
 * them by name. StartCopy gives the pids, FindProcessesByName gives handles to the same processes,
 * and WaitProcess reaps them and tells which signal ended them. The process id in the names keeps
 * test programs that run side by side apart.
 */
#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "platform/module.h"
#include "platform/process.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Starts a copy of the sleeping test program under the given path.
pid_t StartCopy(const std::string& path) {
  // The copy needs its folder first: "one" and "two" do not exist in the new temporary folder.
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(zplat::ProgramDir() + "/zv_sleeper", path, fs::copy_options::overwrite_existing);
  return zplat::SpawnProcess(path, {path});
}

TEST(ProcessList, FindsProgramsByWholeBaseNameAndEndsThem) {
  zvtest::TempDir dir;
  // A name no other test uses, so that parallel tests are never touched.
  const std::string name = "ZvFind" + std::to_string(getpid());
  const pid_t a = StartCopy(dir.File("one/" + name));
  const pid_t b = StartCopy(dir.File("two/" + name));
  // Two decoys: for ZvFind12 they are ZvFind12x and vFind12, so a search that matches only the
  // start or the end of a name would return too many.
  const pid_t longer = StartCopy(dir.File(name + "x"));
  const pid_t shorter = StartCopy(dir.File(name.substr(1)));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(longer, 0);
  ASSERT_GT(shorter, 0);

  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(tolower(c)); });
  std::vector<zplat::ProcessHandle> found = zplat::FindProcessesByName(lower);
  ASSERT_EQ(found.size(), 2u);
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.pid() < y.pid(); });
  const std::pair<pid_t, std::string> want[] = {{a, dir.File("one/" + name)}, {b, dir.File("two/" + name)}};
  for (size_t i = 0; i < 2; ++i) {
    // The results are sorted by pid, but pids can wrap around, so b may be the smaller one. With
    // a=500 and b=400, i=0 takes want[1], which is b.
    const auto& w = want[a < b ? i : 1 - i];
    EXPECT_EQ(found[i].pid(), w.first);
    EXPECT_EQ(found[i].path(), w.second);
    EXPECT_TRUE(found[i].CanSignal());
    EXPECT_TRUE(found[i].Terminate());
  }
  // A process ended by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
  EXPECT_EQ(zplat::WaitProcess(a), 128 + SIGKILL);
  EXPECT_EQ(zplat::WaitProcess(b), 128 + SIGKILL);
  // Reaped: the handles know the process has gone and hit nothing else.
  EXPECT_FALSE(found[0].CanSignal());
  EXPECT_TRUE(found[0].Terminate());

  // The decoys were never signalled: they end by our SIGTERM.
  kill(longer, SIGTERM);
  kill(shorter, SIGTERM);
  EXPECT_EQ(zplat::WaitProcess(longer), 128 + SIGTERM);
  EXPECT_EQ(zplat::WaitProcess(shorter), 128 + SIGTERM);
  EXPECT_TRUE(zplat::FindProcessesByName(name).empty());
}

TEST(ProcessList, AProgramReplacedOnDiskIsStillFoundByItsName) {
  zvtest::TempDir dir;
  const std::string path = dir.File("ZvGone" + std::to_string(getpid()));
  const pid_t p = StartCopy(path);
  ASSERT_GT(p, 0);
  // Linux adds " (deleted)" to the /proc link of a running program whose file was removed; the
  // name and path found below must come without it.
  ASSERT_EQ(unlink(path.c_str()), 0);
  std::vector<zplat::ProcessHandle> found = zplat::FindProcessesByName(fs::path(path).filename().string());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path(), path);
  EXPECT_TRUE(found[0].Terminate());
  EXPECT_EQ(zplat::WaitProcess(p), 128 + SIGKILL);
}

}  // namespace
