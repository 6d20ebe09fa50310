// Starting a worker when no thread can be made. Runs in a child process under an unprivileged
// user whose process limit is already reached (the limit does not bind root).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "installer/thread_base.h"

namespace {

class Counting : public installer::CThreadBase {
 public:
  ~Counting() override { Stop(zplat::kInfinite); }
  std::atomic<int> inits{0};

 protected:
  bool OnInit() override { return ++inits > 0; }
  bool Run() override { return false; }
};

// The child's verdict as its exit code: 0 Start refused and did not wait, 1 wrong, 77 the
// limit did not bind.
int StartUnderLimit() {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 77;
  const rlimit one{1, 1};
  if (setrlimit(RLIMIT_NPROC, &one) != 0) return 77;
  Counting worker;
  if (worker.Start()) return 77;
  return !worker.IsRunning() && worker.inits == 0 && worker.Stop(0) ? 0 : 1;
}

TEST(ThreadStart, AThreadThatCannotBeMadeIsNotWaitedFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change to an unprivileged user";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a Start that waits for ever ends the child by signal, not the test by time-out
    _exit(StartUnderLimit());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung up or crashed: " << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the process limit does not bind here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadStart, StartsWhenThreadsCanBeMade) {
  Counting worker;
  EXPECT_TRUE(worker.Start());
  EXPECT_TRUE(worker.Stop(zplat::kInfinite));
  EXPECT_EQ(worker.inits, 1);
}

}  // namespace
