#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "helmora/event_thread.h"
#include "platform/report.h"

namespace {

using helmora::CEMEventThread;

struct Owner {
  zplat::Event event{true};
  std::atomic<int> runs{0};
  std::atomic<int> keepGoing{0};  // handler result
  zplat::Event* seen = nullptr;
  zplat::Event entered{true}, release{true};
  bool block = false;
  static int32_t Handler(void* user, zplat::Event* signalled) {
    auto* o = static_cast<Owner*>(user);
    o->seen = signalled;
    ++o->runs;
    if (o->block) {
      o->entered.Set();
      o->release.Wait();
    }
    if (o->keepGoing.load()) o->event.Reset();
    return o->keepGoing.load();
  }
};

TEST(EventThread, HandlerReturningZeroEndsTheThreadAfterOneRun) {
  Owner o;
  CEMEventThread t;
  ASSERT_EQ(t.Start(&o.event, &Owner::Handler, &o), 1);
  EXPECT_TRUE(t.HasThread());
  o.event.Set();
  while (t.HasThread()) std::this_thread::yield();
  EXPECT_EQ(o.runs.load(), 1);
  EXPECT_EQ(o.seen, &o.event);
  EXPECT_TRUE(t.Stop(1000));  // returns at once: nothing runs
  EXPECT_FALSE(t.HasThread());
  // A new start serves the next signal.
  o.event.Reset();
  ASSERT_EQ(t.Start(&o.event, &Owner::Handler, &o), 1);
  o.event.Set();
  while (t.HasThread()) std::this_thread::yield();
  EXPECT_EQ(o.runs.load(), 2);
}

TEST(EventThread, StopEndsAWaitingThreadAndANullEventWaitsForStopAlone) {
  Owner o;
  CEMEventThread t;
  ASSERT_EQ(t.Start(nullptr, &Owner::Handler, &o), 1);
  EXPECT_TRUE(t.Stop(1000));
  EXPECT_FALSE(t.HasThread());
  EXPECT_EQ(o.runs.load(), 0);
  ASSERT_EQ(t.Start(&o.event, &Owner::Handler, &o), 1);
  o.keepGoing = 1;
  o.event.Set();
  while (o.runs.load() < 1) std::this_thread::yield();
  EXPECT_TRUE(t.Stop(1000));
  EXPECT_FALSE(t.HasThread());
  EXPECT_EQ(o.runs.load(), 1);
}

// A handler busy past the bound is waited for, never killed, and said so once.
TEST(EventThread, StopWaitsForABusyHandlerPastTheBound) {
  std::mutex mu;
  std::vector<std::string> notes;
  auto old = zplat::SetDebugSink([&](const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    notes.push_back(s);
  });
  Owner o;
  o.block = true;
  CEMEventThread t;
  ASSERT_EQ(t.Start(&o.event, &Owner::Handler, &o), 1);
  o.event.Set();
  o.entered.Wait();
  std::thread releaser([&] {
    // Release the handler only once Stop has given up waiting within its bound.
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (!notes.empty()) break;
      }
      std::this_thread::yield();
    }
    o.release.Set();
  });
  // Stop gives up after its bound and leaves the busy thread to finish on its own.
  EXPECT_FALSE(t.Stop(10));
  releaser.join();
  while (!t.Ended()) std::this_thread::yield();
  EXPECT_FALSE(t.HasThread());
  EXPECT_TRUE(t.Stop(1000));  // collects it
  EXPECT_EQ(o.runs.load(), 1);
  zplat::SetDebugSink(old);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("left to finish on its own"), std::string::npos);
}

TEST(EventThread, StopOnTheWorkerItselfOnlyAsksItToEnd) {
  struct Self {
    CEMEventThread t;
    zplat::Event event{true};
    std::atomic<bool> onWorker{false}, any{false};
    static int32_t Handler(void* user, zplat::Event*) {
      auto* s = static_cast<Self*>(user);
      s->onWorker = s->t.OnThisThread();
      s->any = CEMEventThread::OnAnyWorker();
      EXPECT_FALSE(s->t.Stop(1000));  // must not wait for itself
      return 1;         // keeps waiting: the stop event ends it
    }
  } s;
  EXPECT_FALSE(CEMEventThread::OnAnyWorker());
  ASSERT_EQ(s.t.Start(&s.event, &Self::Handler, &s), 1);
  s.event.Set();
  while (s.t.HasThread()) std::this_thread::yield();
  EXPECT_TRUE(s.onWorker.load());
  EXPECT_TRUE(s.any.load());
  EXPECT_TRUE(s.t.Stop(1000));
}

}  // namespace
