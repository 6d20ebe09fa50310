/*
 * Checks that SpawnProcess hands arguments, session, working folder and signal state to the child
 * as asked, and that WaitProcess returns how the child ended. The children are ordinary system
 * programs, observed from outside through a file that Python writes or through /proc. A failed
 * start must come back as a negative number from the spawn itself, so no child is left to wait
 * for.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tools/testsupport/run_tool.h"

namespace {

TEST(Process, PassesEveryArgumentUnchangedWithoutAShell) {
  const std::string out = zvtest::TempPath("argv");
  const std::string py = "import sys,os,json; open(sys.argv[1],'w').write(json.dumps(["
                         "sys.argv[2:], os.getcwd(), os.getsid(0)==os.getpid()]))";
  // The first four entries start Python and name its output file. Python sees "-c" as sys.argv[0]
  // and the file as sys.argv[1], so sys.argv[2:] begins with "-start", entry 4 here.
  const std::vector<std::string> args = {"python3", "-c", py, out, "-start", "a b", "\"q\"", "$(x)",
                                         "; ls", "名前", ""};
  zplat::SpawnOptions opts;
  opts.newSession = true;
  opts.workingDir = "/";
  const pid_t pid = zplat::SpawnProcess("/usr/bin/env", [&] {
    std::vector<std::string> v = {"env"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }(), opts);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(zplat::WaitProcess(pid), 0);
  // Decode independently with Python and compare with what we passed.
  auto check = zvtest::RunTool({"python3", "-c",
                                "import json,sys; a=json.loads(open(sys.argv[1]).read()); "
                                "sys.stdout.write('\\x01'.join(a[0])+'\\n'+a[1]+'\\n'+str(a[2]))",
                                out});
  ASSERT_EQ(check.status, 0);
  std::string expected;
  // The arguments are joined with byte 1, which none of them contains. The empty last argument
  // leaves a trailing separator, so losing it would change the text.
  for (size_t i = 4; i < args.size(); ++i) expected += (i > 4 ? "\x01" : "") + args[i];
  EXPECT_EQ(check.out, expected + "\n/\nTrue");
  std::remove(out.c_str());
}

TEST(Process, MissingProgramReportsAnError) {
  EXPECT_LT(zplat::SpawnProcess("/nonexistent/program", {"program"}), 0);
}

TEST(Process, ExitStatusComesBack) {
  const pid_t pid = zplat::SpawnProcess("/bin/false", {"false"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(zplat::WaitProcess(pid), 1);
}

// The kernel's view of a process's signal state: the SigBlk and SigIgn lines.
std::string SignalLines(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
  }
  return out;
}

TEST(Process, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // The caller blocks two signals and ignores two others; none of that reaches the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // Blocked and ignored signals both survive fork and exec, so the child would inherit them unless
  // the spawn resets them.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, oldUsr2{}, oldHup{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ign, &oldUsr2), 0);
  ASSERT_EQ(sigaction(SIGHUP, &ign, &oldHup), 0);
  const std::string zeros = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  ASSERT_NE(SignalLines(getpid()), zeros);  // the caller's state did change
  const pid_t pid = zplat::SpawnProcess("/bin/sleep", {"sleep", "60"});
  // The caller's own state comes back before any ASSERT can leave the test, otherwise later tests
  // would run with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGUSR2, &oldUsr2, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  ASSERT_GT(pid, 0);
  // The lines must be read while the child lives; its 60 seconds of sleep leave time for that
  // before the SIGKILL.
  const std::string lines = SignalLines(pid);
  kill(pid, SIGKILL);
  EXPECT_EQ(zplat::WaitProcess(pid), 128 + SIGKILL);
  EXPECT_EQ(lines, zeros);
}

TEST(Process, WorkingFolderThatCannotBeEnteredFailsTheSpawn) {
  zplat::SpawnOptions opts;
  opts.workingDir = "/nonexistent/folder";
  EXPECT_EQ(zplat::SpawnProcess("/bin/true", {"true"}, opts), -ENOENT);
  // /dev/null exists, so the error changes from ENOENT to ENOTDIR. /bin/true is the same in both
  // calls, which leaves the folder as the cause.
  opts.workingDir = "/dev/null";  // not a folder
  EXPECT_EQ(zplat::SpawnProcess("/bin/true", {"true"}, opts), -ENOTDIR);
}

}  // namespace
