// The timer queue under a replaced tick: due times, periods, deletion with and without waiting,
// deletion from a timer's own callback and destruction from inside a callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/timer_queue.h"

namespace {

std::atomic<uint32_t> g_tick{5000};
uint32_t FakeTick() { return g_tick.load(); }

// Waits (in real time, bounded) until pred holds; the tests' only real waits, for the queue's
// thread to notice a tick that was already advanced.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Advances the replaced tick in steps and waits until the queue has caught up with each step.
class TimerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_tick = 5000;
    zplat::SetTickSource(&FakeTick);
  }
  void TearDown() override { zplat::SetTickSource(nullptr); }
};

TEST_F(TimerQueueTest, PeriodicAndOneShotTimersFireOnTheirTicks) {
  zplat::TimerQueue q;
  std::atomic<int> periodic{0}, once{0};
  ASSERT_NE(q.Create(1000, 1000, [&] { ++periodic; }), 0u);
  const auto one = q.Create(1500, 0, [&] { ++once; });
  ASSERT_NE(one, 0u);
  g_tick += 999;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(periodic.load(), 0);
  g_tick += 1;
  EXPECT_TRUE(Eventually([&] { return periodic.load() == 1; }));
  g_tick += 500;
  EXPECT_TRUE(Eventually([&] { return once.load() == 1; }));
  g_tick += 500;
  EXPECT_TRUE(Eventually([&] { return periodic.load() == 2; }));
  g_tick += 10000;  // late: one callback, not a burst of ten
  EXPECT_TRUE(Eventually([&] { return periodic.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(periodic.load(), 3);
  EXPECT_EQ(once.load(), 1);
  EXPECT_FALSE(q.Delete(one, true));  // a one-shot timer that fired is gone
}

TEST_F(TimerQueueTest, TimersSurviveTheTickWrap) {
  g_tick = 0xFFFFFF00u;
  zplat::TimerQueue q;
  std::atomic<int> fired{0};
  q.Create(0x200, 0, [&] { ++fired; });
  g_tick += 0x100;  // wrapped to 0, not yet due
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fired.load(), 0);
  g_tick += 0x100;
  EXPECT_TRUE(Eventually([&] { return fired.load() == 1; }));
}

TEST_F(TimerQueueTest, DeleteWithWaitReturnsOnlyAfterTheRunningCallback) {
  zplat::TimerQueue q;
  std::atomic<bool> entered{false}, release{false}, finished{false};
  const auto id = q.Create(10, 10, [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  g_tick += 10;
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    EXPECT_TRUE(q.Delete(id, true));
    EXPECT_TRUE(finished.load());  // the callback ended before Delete returned
    deleted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(deleted.load());
  release = true;
  deleter.join();
  EXPECT_TRUE(deleted.load());
}

TEST_F(TimerQueueTest, ACallbackDeletesItsOwnTimerWithoutDeadlock) {
  zplat::TimerQueue q;
  std::atomic<int> fired{0};
  std::atomic<zplat::TimerQueue::TimerId> self{0};
  std::atomic<bool> deleted{false};
  self = q.Create(10, 10, [&] {
    ++fired;
    EXPECT_TRUE(q.OnTimerThread());
    deleted = q.Delete(self.load(), true);
  });
  EXPECT_FALSE(q.OnTimerThread());
  g_tick += 10;
  ASSERT_TRUE(Eventually([&] { return deleted.load(); }));
  g_tick += 100;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(TimerQueueTest, TheQueueCanBeDestroyedFromItsOwnCallback) {
  auto q = std::make_unique<zplat::TimerQueue>();
  std::atomic<bool> done{false};
  zplat::TimerQueue* raw = q.get();
  raw->Create(5, 0, [&q, &done] {
    q.reset();  // destroys the queue on its own thread
    done = true;
  });
  g_tick += 5;
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

TEST_F(TimerQueueTest, DestructionCancelsPendingTimersAndWaitsForARunningOne) {
  std::atomic<int> late{0};
  std::atomic<bool> entered{false}, finished{false};
  {
    zplat::TimerQueue q;
    q.Create(100000, 0, [&] { ++late; });
    q.Create(1, 0, [&] {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
    g_tick += 1;
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  }
  EXPECT_TRUE(finished.load());
  g_tick += 200000;
  EXPECT_EQ(late.load(), 0);
}

TEST(TimerQueueRealClock, FiresOnTheRealTick) {
  zplat::Mutex mu;
  zplat::CondVar cv(&mu);
  int fired = 0;
  // Declared after what its callback uses, so it is destroyed (and its thread joined) first.
  zplat::TimerQueue q;
  q.Create(1, 1, [&] {
    zplat::MutexLock hold(&mu);
    ++fired;
    cv.SignalAll();
  });
  {
    zplat::MutexLock hold(&mu);
    while (fired < 3) cv.Wait();
    EXPECT_GE(fired, 3);
  }
}

}  // namespace
