/*
 * Checks where zplat puts the system root and the folders below it: from ZERIVUD_SYSROOT when that
 * is set, otherwise from the home folder in the password database. EnvVar objects prepare the
 * environment and restore it when a test ends, even if an ASSERT leaves it early. Two tests need
 * another user and switch in a forked child, because a process that gave up root through setuid
 * could not take it back for later tests. The child reports only through its exit code.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/known_folders.h"
#include "platform/registry.h"
#include "tools/testsupport/run_tool.h"

namespace {

// Sets (or, with nullopt, removes) one variable for the scope and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // getenv points into the environment, so the text is copied before setenv or unsetenv can
    // invalidate it. A variable that is set but empty still fills old_ and is restored as empty,
    // not removed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, RootFromTheVariableWithoutTrailingSlashes) {
  EnvVar root("ZERIVUD_SYSROOT", "/srv/zv-root//");
  EXPECT_EQ(zplat::SystemRoot(), "/srv/zv-root");
  EXPECT_EQ(zplat::AppDataDir(), "/srv/zv-root/AppData/Roaming");
  EXPECT_EQ(zplat::AppDataPath("Zerivud/Config.ini"), "/srv/zv-root/AppData/Roaming/Zerivud/Config.ini");
}

TEST(Paths, WithoutTheVariableTheRootIsTheHomeOfThePasswordDatabase) {
  // Neither a missing nor a planted HOME moves the root into a shared folder.
  const auto home =
      zvtest::RunPython("import os,pwd; print(pwd.getpwuid(os.getuid()).pw_dir.rstrip('/'), end='')");
  ASSERT_EQ(home.status, 0);
  EnvVar root("ZERIVUD_SYSROOT", std::nullopt);
  using MaybeText = std::optional<std::string>;
  for (const MaybeText& h : {MaybeText("/tmp"), MaybeText()}) {
    EnvVar planted("HOME", h);
    const std::string r = zplat::SystemRoot();
    EXPECT_EQ(r, home.out + "/.zerivud");
    // With start position 0, rfind can match only at the front, so this asks whether the root
    // begins with /tmp.
    EXPECT_NE(r.rfind("/tmp", 0), 0u) << r;
  }
}

TEST(Paths, TheHomeOfThePasswordDatabaseIsTheOneOfTheUserWhoAsksNow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const auto other = zvtest::RunPython("import pwd; print(pwd.getpwnam('nobody').pw_dir.rstrip('/'), end='')");
  ASSERT_EQ(other.status, 0);
  ASSERT_EQ(other.out.rfind('/', 0), 0u) << other.out;
  EnvVar root("ZERIVUD_SYSROOT", std::nullopt);
  // Asking before the fork matters: a home remembered inside the process would pass to the child
  // and give the wrong answer after setuid.
  const std::string mine = zplat::SystemRoot();  // asked before, as this user
  ASSERT_FALSE(mine.empty());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit so that it runs neither the parent's exit handlers nor the
    // remaining tests. Code 2 means the user could not be changed, 1 that the root was wrong.
    if (setuid(65534) != 0) _exit(2);
    _exit(zplat::SystemRoot() == other.out + "/.zerivud" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(zplat::SystemRoot(), mine);
}

TEST(Paths, NoRootForAUserWithoutAPasswordEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  // A uid that no password database on a test machine names.
  constexpr uid_t kNobodyKnown = 54321;
  // Python exits with 3 only on the KeyError of an unknown uid, so an existing entry (0) or a
  // broken Python run also stops the test here.
  const auto known =
      zvtest::RunPython("import pwd,sys\ntry: pwd.getpwuid(54321)\nexcept KeyError: sys.exit(3)");
  ASSERT_EQ(known.status, 3) << "uid 54321 has a password entry here";
  EnvVar root("ZERIVUD_SYSROOT", std::nullopt);
  EnvVar planted("HOME", "/tmp");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setuid(kNobodyKnown) != 0) _exit(2);
    // Nothing below the root has a path either, so nothing lands in "/" instead.
    const bool none =
        zplat::SystemRoot().empty() && zplat::AppDataDir().empty() &&
        zplat::AppDataPath("Zerivud/Config.ini").empty() &&
        zplat::RegistryFilePath(zplat::RegRoot::kCurrentUser).empty() &&
        zplat::KnownFolderPath(zplat::KnownFolder::kCommonDesktop).empty() &&
        zplat::RegCreateKey(zplat::RegRoot::kCurrentUser, u"Software\\Zerivud") == zplat::RegStatus::kFailed;
    _exit(none ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
