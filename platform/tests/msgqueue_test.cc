/*
 * Exercises the per-thread message queue and its timers. A thread gets its queue by its first call
 * to PeekMessage, others then post to it by thread id, and GetMessage or PumpPending takes
 * messages out; timers run only through the same calls. The FakeTickTest cases move time by hand,
 * while the rest use the real tick. Tests that run on the main thread share its queue, so they
 * must kill their timers and drain what they post.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/msgqueue.h"

namespace {

std::atomic<uint32_t> g_fakeTick{1000};
uint32_t FakeTick() { return g_fakeTick.load(); }

class FakeTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fakeTick = 1000;
    zplat::SetTickSource(&FakeTick);
  }
  // Runs even when an assertion ends a test early, so the fake tick cannot leak into the tests
  // that need real time.
  void TearDown() override { zplat::SetTickSource(nullptr); }
};

TEST_F(FakeTickTest, TimersFireOnlyWhilePumpedAndInOrder) {
  std::vector<int> fired;
  const uintptr_t a = zplat::SetThreadTimer(100, [&](uintptr_t, uint32_t) { fired.push_back(1); });
  const uintptr_t b = zplat::SetThreadTimer(50, [&](uintptr_t, uint32_t) { fired.push_back(2); });
  EXPECT_EQ(zplat::PumpPending(), 0);
  // From tick 1000 the timers fall due at 1100 and 1050, so both are late at 1200. Only two calls
  // are expected although four periods of the 50 ms timer have passed: missed periods are not made
  // up.
  g_fakeTick += 200;  // both due; nothing runs until the owner pumps
  EXPECT_TRUE(fired.empty());
  zplat::PumpPending();
  ASSERT_EQ(fired.size(), 2u);
  g_fakeTick += 60;  // only the 50 ms timer is due again
  zplat::PumpPending();
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired.back(), 2);
  zplat::KillThreadTimer(a);
  zplat::KillThreadTimer(b);
}

TEST_F(FakeTickTest, TimerKilledFromAnotherThreadNeverFires) {
  int fired = 0;
  const uintptr_t id = zplat::SetThreadTimer(10, [&](uintptr_t, uint32_t) { ++fired; });
  // Joined at once, so the kill is complete before the tick moves past the timer's due time.
  std::thread([id] { EXPECT_TRUE(zplat::KillThreadTimer(id)); }).join();
  g_fakeTick += 1000;
  EXPECT_EQ(zplat::PumpPending(), 0);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(zplat::KillThreadTimer(id));
}

TEST_F(FakeTickTest, TimerSurvivesTickWrap) {
  // A 100 ms timer set at 0xFFFFFFF0 falls due at tick 84, past the wrap. Adding 50 gives 34, too
  // early; adding 60 more gives 94, and it fires.
  g_fakeTick = 0xFFFFFFF0u;
  int fired = 0;
  const uintptr_t id = zplat::SetThreadTimer(100, [&](uintptr_t, uint32_t) { ++fired; });
  g_fakeTick += 50;  // wrapped past zero, not yet due
  zplat::PumpPending();
  EXPECT_EQ(fired, 0);
  g_fakeTick += 60;
  zplat::PumpPending();
  EXPECT_EQ(fired, 1);
  zplat::KillThreadTimer(id);
}

TEST(MsgQueue, PostedMessageArrivesOnceInOrder) {
  std::atomic<zplat::ThreadId> id{0};
  std::atomic<bool> ready{false};
  std::vector<zplat::Message> got;
  std::thread t([&] {
    zplat::Message m;
    zplat::PeekMessage(&m);  // creates this thread's queue
    // Published only after the queue exists, and before ready is set; a post made earlier would
    // have no id or no queue to go to.
    id = zplat::CurrentThreadId();
    ready = true;
    while (zplat::GetMessage(&m)) got.push_back(m);
  });
  while (!ready) std::this_thread::yield();
  EXPECT_TRUE(zplat::PostThreadMessage(id, zplat::kMsgUser + 1, 7, -3));
  EXPECT_TRUE(zplat::PostThreadMessage(id, zplat::kMsgUser + 2, 8, 4));
  // The quit message makes GetMessage return false, which ends the loop without storing it; hence
  // two messages in got, not three.
  EXPECT_TRUE(zplat::PostThreadMessage(id, zplat::kMsgQuit, 0, 0));
  t.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, zplat::kMsgUser + 1);
  EXPECT_EQ(got[0].wParam, 7u);
  EXPECT_EQ(got[0].lParam, -3);
  EXPECT_EQ(got[1].message, zplat::kMsgUser + 2);
  // The thread has ended: its queue is gone.
  EXPECT_FALSE(zplat::PostThreadMessage(id, zplat::kMsgUser, 0, 0));
}

TEST(MsgQueue, GetMessageWakesForARealTimerAndTimesOut) {
  zplat::Message m;
  // False also means that the time ran out, so a caller that passes a limit cannot take false
  // alone as a quit.
  EXPECT_FALSE(zplat::GetMessage(&m, 10));  // nothing there
  const uintptr_t id = zplat::SetThreadTimer(20, [](uintptr_t, uint32_t) {});
  // The 5000 ms are only an upper bound; the 20 ms timer should end the wait long before.
  ASSERT_TRUE(zplat::GetMessage(&m, 5000));
  EXPECT_EQ(m.message, zplat::kMsgTimer);
  EXPECT_EQ(m.wParam, id);
  zplat::KillThreadTimer(id);
}

TEST(MsgQueue, ThreadIdsAreDistinctAndNonZero) {
  zplat::ThreadId a = zplat::CurrentThreadId(), b = 0;
  std::thread([&] { b = zplat::CurrentThreadId(); }).join();
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
}

}  // namespace

namespace {

TEST(MsgQueue, PostBeyondTheBoundFailsAndQuitStillArrives) {
  std::atomic<zplat::ThreadId> id{0};
  // The reader holds off until filled is set, so nothing leaves the queue while the main thread
  // fills it and the bound is met exactly.
  std::atomic<bool> ready{false}, filled{false};
  std::vector<uintptr_t> got;
  zplat::Message quit;
  std::thread t([&] {
    zplat::Message m;
    zplat::PeekMessage(&m);
    id = zplat::CurrentThreadId();
    ready = true;
    while (!filled) std::this_thread::yield();
    zplat::PostQuitMessage(5);  // the queue is full: the quit is kept all the same
    while (zplat::GetMessage(&m)) got.push_back(m.wParam);
    // When the loop ends, m still holds the quit message; the copy lets the main thread check its
    // exit code after the join.
    quit = m;
  });
  while (!ready) std::this_thread::yield();
  for (uintptr_t i = 0; i < zplat::kMaxPostedMessages; ++i) {
    ASSERT_TRUE(zplat::PostThreadMessage(id, zplat::kMsgUser, i, 0)) << i;
  }
  EXPECT_FALSE(zplat::PostThreadMessage(id, zplat::kMsgUser, 10000, 0));  // the 10001st
  filled = true;
  t.join();
  ASSERT_EQ(got.size(), 10000u);
  for (uintptr_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(quit.message, zplat::kMsgQuit);
  EXPECT_EQ(quit.wParam, 5u);
}

TEST(MsgQueue, TakingAMessageMakesRoomForTheNextPost) {
  zplat::Message m;
  zplat::PeekMessage(&m);
  const zplat::ThreadId me = zplat::CurrentThreadId();
  for (uintptr_t i = 0; i < zplat::kMaxPostedMessages; ++i) {
    ASSERT_TRUE(zplat::PostThreadMessage(me, zplat::kMsgUser, i, 0));
  }
  EXPECT_FALSE(zplat::PostThreadMessage(me, zplat::kMsgUser, 0, 0));
  // Takes out the oldest message, number 0, which leaves 9999. One more post fits and the next is
  // refused again.
  ASSERT_TRUE(zplat::PeekMessage(&m));
  EXPECT_EQ(m.wParam, 0u);
  EXPECT_TRUE(zplat::PostThreadMessage(me, zplat::kMsgUser, 1, 0));
  EXPECT_FALSE(zplat::PostThreadMessage(me, zplat::kMsgUser, 2, 0));
  // The count matches a full queue, and pumping leaves the main thread's queue empty for later
  // tests.
  EXPECT_EQ(zplat::PumpPending(), 10000);
}

}  // namespace
