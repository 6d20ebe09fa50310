// Single-instance locks: util-linux's flock tool sees the lock that we hold, and we see its.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using zplat::InstanceLock;

TEST(InstanceLock, OneHolderAtATimeAcrossProcesses) {
  zvtest::SysrootScope root;
  const std::string file = root.path() + "/Locks/Zerivud_Install.lock";
  InstanceLock::Result result;
  {
    auto held = InstanceLock::Acquire("Zerivud_Install", &result);
    ASSERT_TRUE(held);
    EXPECT_EQ(result, InstanceLock::Result::kAcquired);
    // Another process cannot have it (flock -n exits 1 when the lock is taken).
    EXPECT_EQ(zvtest::RunTool({"flock", "-n", file, "true"}).status, 1);
    // Nor can a second holder in this process.
    EXPECT_FALSE(InstanceLock::Acquire("Zerivud_Install", &result));
    EXPECT_EQ(result, InstanceLock::Result::kHeld);
    // Another name is another lock.
    EXPECT_TRUE(InstanceLock::Acquire("Other", &result));
  }
  // Released with its holder.
  EXPECT_EQ(zvtest::RunTool({"flock", "-n", file, "true"}).status, 0);
}

TEST(InstanceLock, HeldByAnotherProcessIsRefused) {
  zvtest::SysrootScope root;
  const std::string file = root.path() + "/Locks/Zerivud_Install.lock";
  ASSERT_TRUE(zplat::MakeFolderTree(root.path() + "/Locks"));
  const std::string ready = root.path() + "/ready", go = root.path() + "/go";
  // The flock tool takes the lock, says so, and keeps it until told to let go.
  const pid_t pid = zplat::SpawnProcess(
      "/bin/sh",
      {"sh", "-c",
       "exec flock -n \"$0\" sh -c 'touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.01; done' \"$1\" \"$2\"",
       file, ready, go});
  ASSERT_GT(pid, 0);
  while (access(ready.c_str(), F_OK) != 0) usleep(1000);
  InstanceLock::Result result;
  EXPECT_FALSE(InstanceLock::Acquire("Zerivud_Install", &result));
  EXPECT_EQ(result, InstanceLock::Result::kHeld);
  zvtest::RunTool({"touch", go});
  EXPECT_EQ(zplat::WaitProcess(pid), 0);
  EXPECT_TRUE(InstanceLock::Acquire("Zerivud_Install", &result));
}

TEST(InstanceLock, BadNamesAndMissingRootAreDenied) {
  zvtest::SysrootScope root;
  InstanceLock::Result result;
  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(InstanceLock::Acquire(name, &result));
    EXPECT_EQ(result, InstanceLock::Result::kDenied);
  }
  // A lock folder we may not write to.
  ASSERT_EQ(mkdir((root.path() + "/Locks").c_str(), 0500), 0);
  if (geteuid() != 0) {
    EXPECT_FALSE(InstanceLock::Acquire("Zerivud_Install", &result));
    EXPECT_EQ(result, InstanceLock::Result::kDenied);
  }
}

}  // namespace
