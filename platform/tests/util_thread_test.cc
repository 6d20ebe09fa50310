/*
 * Tests the life of a CUtilThread: starting, restarting after the body has ended, stopping from
 * outside, from the destructor and from the thread itself, and abandoning a thread that ignores
 * its stop signal. Bodies are captureless functions, so they talk to the tests through statics,
 * the argument pointer or a shared object passed to Start. The usual pattern is to start, wait for
 * a flag the body sets, stop, and then look at the result. Captured debug output tells a timely
 * end from an overdue one.
 */
#include "util_thread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/report.h"
#include "platform/stop_signal.h"
#include "tools/testsupport/debug_capture.h"

namespace {


// Expected when a thread outlasts the time given to Stop. The other tests that capture debug
// output require that nothing was written.
const std::string kOverdue = "CUtilThread - TerminateThread\r\n";

// Waits (without a time limit of its own: ctest's time-out catches a hang) until the flag is set.
void AwaitFlag(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

TEST(UtilThread, StopWithoutThreadDoesNothing) {
  zvtest::DebugCapture dbg;
  CUtilThread t;
  t.Stop(100);
  EXPECT_EQ(t.IsRunning(), 0);
  EXPECT_EQ(t.Run(), 0);  // no function set
  EXPECT_TRUE(dbg.Texts().empty());
}

TEST(UtilThread, EndedThreadIsClosedAndStartedAgain) {
  static std::atomic<int> runs{0};
  // Statics outlive the test, so the count is set back in case the test is repeated in the same
  // process.
  runs = 0;
  auto body = [](void* arg) -> int {
    runs.fetch_add(1);
    return *static_cast<int*>(arg);
  };
  int value = 7;
  CUtilThread t;
  ASSERT_EQ(t.Start(body, &value), 1);
  while (t.IsRunning()) {
  }
  EXPECT_EQ(runs.load(), 1);
  // No Stop in between: a thread whose body has returned must not keep Start from succeeding.
  ASSERT_EQ(t.Start(body, &value), 1);
  while (t.IsRunning()) {
  }
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(t.Run(), 7);  // the slot calls the function it was last started with
}

// A worker blocked in each kind of stop-aware wait ends on Stop, without the overdue text.
TEST(UtilThread, StopWakesWaitsOnSocketAndSleep) {
  struct Case {
    const char* name;
    int (*body)(void*);
  };
  static int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  static std::atomic<bool> entered{false};
  static std::atomic<int> outcome{-1};
  const Case cases[] = {
      {"socket", [](void*) -> int {
         entered = true;
         // Nothing is ever written to the other end, so the socket does not become readable and
         // only the stop can give the expected result.
         outcome = static_cast<int>(zplat::WaitFd(fds[0], POLLIN, -1));
         return 0;
       }},
      {"sleep", [](void*) -> int {
         entered = true;
         // A sleep cut short by the stop returns false; it is turned into kStopped so that both
         // cases share one expectation.
         outcome = zplat::SleepUnlessStopped(600000) ? 0 : static_cast<int>(zplat::WaitResult::kStopped);
         return 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvtest::DebugCapture dbg;
    entered = false;
    // Means that no result has been stored yet, so a body that never got past its wait is told
    // apart from one that was stopped.
    outcome = -1;
    CUtilThread t;
    ASSERT_EQ(t.Start(c.body, nullptr), 1);
    // Ensures the body has begun. The stop may still arrive just before the wait itself, and must
    // end it then too.
    AwaitFlag(entered);
    EXPECT_EQ(t.IsRunning(), 1);
    t.Stop(CUtilThread::kDestructorStopMs);
    EXPECT_EQ(outcome.load(), static_cast<int>(zplat::WaitResult::kStopped));
    EXPECT_EQ(t.IsRunning(), 0);
    EXPECT_TRUE(dbg.Texts().empty());
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(UtilThread, WaitOutsideWorkerIgnoresStopAndTimesOut) {
  EXPECT_EQ(zplat::CurrentStopSignal(), nullptr);
  // With no descriptor to become ready, the wait can only run out its one millisecond.
  EXPECT_EQ(zplat::WaitFd(-1, 0, 1), zplat::WaitResult::kTimeout);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // A timeout of 0 must still report data that is already there.
  EXPECT_EQ(zplat::WaitFd(fds[0], POLLIN, 0), zplat::WaitResult::kReady);
  close(fds[0]);
  close(fds[1]);
}

// What the overdue thread uses: it must stay alive until the thread is done with it.
struct Shared {
  std::promise<void> release;
  // Has to come after release: members are initialised in the order of declaration, and this one
  // takes its future from the promise.
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
};

TEST(UtilThread, OverdueThreadFinishesOnItsOwnWithWhatItHolds) {
  zvtest::DebugCapture dbg;
  auto shared = std::make_shared<Shared>();
  // Shows when the last reference is gone without being one itself.
  std::weak_ptr<Shared> watch = shared;
  {
    auto t = std::make_unique<CUtilThread>();
    // The body gets the raw pointer; the third argument is the reference that keeps the object
    // alive for as long as the thread needs it.
    ASSERT_EQ(t->Start(
                  [](void* arg) -> int {
                    auto* s = static_cast<Shared*>(arg);
                    s->entered = true;
                    s->released.wait();  // deaf to the stop signal
                    s->finished = true;
                    return 0;
                  },
                  shared.get(), shared),
              1);
    AwaitFlag(shared->entered);
    // The body is still blocked on released, so these 20 ms always run out and Stop gives up on
    // the thread.
    t->Stop(20);
    EXPECT_EQ(t->IsRunning(), 0);  // the wrapper holds no thread any more
    t.reset();                     // its owner may go as well
  }
  // Exactly one overdue text: neither the second look through IsRunning nor the wrapper's
  // destruction may add another.
  ASSERT_EQ(dbg.Texts(), std::vector<std::string>{kOverdue});
  // Needed to release the thread after the test has given up its own reference. The pointer stays
  // valid because the thread cannot finish, and so cannot let go, before the promise is set.
  Shared* raw = shared.get();
  shared.reset();
  EXPECT_FALSE(watch.expired());  // the thread keeps it
  raw->release.set_value();
  while (!watch.expired()) std::this_thread::yield();
}

TEST(UtilThread, DestructorStopsARunningThread) {
  static std::atomic<bool> entered{false};
  static std::atomic<bool> done{false};
  entered = false;
  done = false;
  zvtest::DebugCapture dbg;
  {
    CUtilThread t;
    ASSERT_EQ(t.Start(
                  [](void*) -> int {
                    entered = true;
                    // Sleeps in slices of 10 ms and leaves the loop only once the stop signal is
                    // set.
                    while (zplat::SleepUnlessStopped(10)) {
                    }
                    done = true;
                    return 0;
                  },
                  nullptr),
              1);
    AwaitFlag(entered);
  }
  // Read right after the wrapper has gone out of scope, so the destructor must have waited for the
  // body to finish.
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(dbg.Texts().empty());
}

// The owner whose last reference the thread drops is destroyed on that thread; its wrapper
// stops itself there without joining.
TEST(UtilThread, ThreadDroppingTheLastReferenceToItsOwner) {
  struct Owner {
    CUtilThread thread;
    // Points outside the owner, since the test reads the flag after the owner has been destroyed.
    std::atomic<bool>* gone;
    // Runs before the members are destroyed, so the flag is set while the thread wrapper still
    // exists.
    ~Owner() { *gone = true; }
  };
  static std::atomic<bool> gone{false};
  gone = false;
  zvtest::DebugCapture dbg;
  auto owner = std::make_shared<Owner>();
  owner->gone = &gone;
  // The owner holds the wrapper and the running thread holds the owner. This circle is broken when
  // the thread ends and drops its reference.
  ASSERT_EQ(owner->thread.Start([](void*) -> int { return 0; }, nullptr, owner), 1);
  owner.reset();
  AwaitFlag(gone);
  EXPECT_TRUE(dbg.Texts().empty());
}

TEST(UtilThread, StopFromTheThreadItselfDoesNotJoin) {
  // Gives the captureless body a way to reach its own wrapper.
  static CUtilThread* self = nullptr;
  static std::atomic<bool> done{false};
  done = false;
  zvtest::DebugCapture dbg;
  CUtilThread t;
  self = &t;
  ASSERT_EQ(t.Start(
                [](void*) -> int {
                  // A join here would have the thread wait for itself and never return.
                  self->Stop(100);
                  // Returns false at once instead of sleeping for ten minutes, which sets done and
                  // lets the test go on.
                  done = !zplat::SleepUnlessStopped(600000);  // its own stop is set
                  return 0;
                },
                nullptr),
            1);
  AwaitFlag(done);
  EXPECT_EQ(t.IsRunning(), 0);
  EXPECT_TRUE(dbg.Texts().empty());
}

TEST(UtilThread, ConcurrentStartsStartOneThread) {
  static std::atomic<int> runs{0};
  runs = 0;
  CUtilThread t;
  std::atomic<int> started{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&] {
      // A call that starts the thread adds 1, so a sum of 1 means that one of the four calls did
      // so and the others added nothing.
      started += t.Start(
          [](void*) -> int {
            runs.fetch_add(1);
            // Keeps the first thread alive until Stop. If it ended early, a later starter could
            // rightly start a second one and the count would be wrong.
            while (zplat::SleepUnlessStopped(10)) {
            }
            return 0;
          },
          nullptr);
    });
  for (auto& s : starters) s.join();
  EXPECT_EQ(started.load(), 1);
  t.Stop(100);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
