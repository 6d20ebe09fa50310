/*
 * Checks the waitable objects: manual and auto-reset events, semaphores with a maximum, and
 * WaitForAny over several of them. Most waits use a zero timeout, so they only poll and the tests
 * need no timing. Waiting has side effects, since a successful wait takes a semaphore unit or
 * clears an auto-reset event, so the order of the checks matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace {

TEST(Sync, WaitForAnyReportsLowestSignalledIndexFirst) {
  zplat::Event quit(true);
  // Three units: one is taken before quit is set and two after its reset. The five waits that quit
  // wins must take none, or the last checks would time out early.
  zplat::Semaphore work(3, 0x7FFFFFFF);
  zplat::Waitable* objs[] = {&quit, &work};
  EXPECT_EQ(zplat::WaitForAny(objs, 2, 0), 1);  // work only
  quit.Set();
  // Quit wins while set, however much work is queued, and a manual event stays set.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zplat::WaitForAny(objs, 2, 0), 0);
  quit.Reset();
  EXPECT_EQ(zplat::WaitForAny(objs, 2, 0), 1);
  EXPECT_EQ(zplat::WaitForAny(objs, 2, 0), 1);
  EXPECT_EQ(zplat::WaitForAny(objs, 2, 0), zplat::kWaitTimeout);  // 3 units consumed
}

TEST(Sync, AutoResetEventReleasesOneWaiter) {
  zplat::Event ev(false);
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0));
}

TEST(Sync, SemaphoreRefusesToPassItsMaximum) {
  zplat::Semaphore s(0, 2);
  int32_t prev = -1;
  EXPECT_TRUE(s.Release(2, &prev));
  EXPECT_EQ(prev, 0);
  // 2 + 1 would exceed the maximum of 2. The refused call must add nothing, which the two
  // successful waits and the failing third confirm.
  EXPECT_FALSE(s.Release(1));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(0));
}

TEST(Sync, EverySemaphoreUnitWakesExactlyOneWaiter) {
  zplat::Semaphore s(0, 0x7FFFFFFF);
  zplat::Event stop(true);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      zplat::Waitable* objs[] = {&stop, &s};
      while (zplat::WaitForAny(objs, 2, zplat::kInfinite) == 1) taken.fetch_add(1);
    });
  }
  constexpr int kUnits = 20000;
  for (int i = 0; i < kUnits; ++i) ASSERT_TRUE(s.Release(1));
  while (taken.load() < kUnits) std::this_thread::yield();
  stop.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kUnits);
  EXPECT_FALSE(s.Wait(0));
}

TEST(Sync, TimedWaitTimesOutWithoutSignal) {
  zplat::Event ev(true);
  EXPECT_FALSE(ev.Wait(20));
  std::thread t([&] { ev.Set(); });
  // Passes whether the thread sets the event before or during this wait, since a manual event
  // stays set.
  EXPECT_TRUE(ev.Wait(zplat::kInfinite));
  t.join();
}

}  // namespace
