// The pool's pending queue against a std::deque model (front and back pushes across chunk
// boundaries), its closing rules, and concurrent submitters and workers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "ibase.h"
#include "kernova/task_queue.h"

using kernova::TaskQueue;
using kernova::THRDTaskItem;

namespace {

// Queue entries are only compared by address here, never called.
ITask* Fake(uintptr_t n) { return reinterpret_cast<ITask*>(n * 16 + 16); }

std::vector<ITask*> Snapshot(TaskQueue& q) {
  std::vector<ITask*> v;
  q.AnyItem([&v](const THRDTaskItem& item) {
    v.push_back(item.task);
    return false;
  });
  return v;
}

// Random operations (runs of back pushes, front pushes and pops, long enough to cross many
// chunks both ways) must keep the queue equal to the model at every step.
TEST(TaskQueue, MatchesDequeModelAcrossChunks) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    TaskQueue q;
    std::deque<ITask*> model;
    uintptr_t next = 0;
    for (int run = 0; run < 200; ++run) {
      const int op = static_cast<int>(rng() % 3);
      const int len = static_cast<int>(rng() % 300);
      for (int i = 0; i < len; ++i) {
        if (op == 0) {
          ASSERT_EQ(TaskQueue::Push::kQueued, q.PushBack({Fake(next), 0}));
          model.push_back(Fake(next++));
        } else if (op == 1) {
          ASSERT_EQ(TaskQueue::Push::kQueued, q.PushFront({Fake(next), 0}));
          model.push_front(Fake(next++));
        } else {
          bool more = false;
          ITask* got = q.PopFront(&more);
          if (model.empty()) {
            ASSERT_EQ(nullptr, got);
          } else {
            ASSERT_EQ(model.front(), got);
            model.pop_front();
            ASSERT_EQ(!model.empty(), more);
          }
        }
        ASSERT_EQ(!model.empty(), q.HasPending());
      }
      ASSERT_EQ(static_cast<int32_t>(model.size()), q.Size());
      ASSERT_EQ(std::vector<ITask*>(model.begin(), model.end()), Snapshot(q));
    }
    std::vector<ITask*> rest = q.TakeAll();
    EXPECT_EQ(std::vector<ITask*>(model.begin(), model.end()), rest);
    EXPECT_EQ(0, q.Size());
    EXPECT_FALSE(q.HasPending());
    EXPECT_EQ(nullptr, q.PopFront());
    // Still usable after being emptied.
    ASSERT_EQ(TaskQueue::Push::kQueued, q.PushBack({Fake(1), 0}));
    EXPECT_EQ(Fake(1), q.PopFront());
  }
}

TEST(TaskQueue, ItemsKeepTheirTicks) {
  TaskQueue q;
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(TaskQueue::Push::kQueued, q.PushBack({Fake(i), 1000 + i}));
  ASSERT_EQ(TaskQueue::Push::kQueued, q.PushFront({Fake(999), 7}));
  std::vector<uint32_t> ticks;
  q.AnyItem([&ticks](const THRDTaskItem& item) {
    ticks.push_back(item.enqueueTick);
    return false;
  });
  ASSERT_EQ(301u, ticks.size());
  EXPECT_EQ(7u, ticks[0]);
  EXPECT_EQ(1000u, ticks[1]);
  EXPECT_EQ(1299u, ticks[300]);
  // The walk stops at the first match.
  int seen = 0;
  EXPECT_TRUE(q.AnyItem([&seen](const THRDTaskItem& item) {
    ++seen;
    return item.enqueueTick == 1001;
  }));
  EXPECT_EQ(3, seen);
  q.TakeAll();
}

TEST(TaskQueue, ClosedQueueRefusesPushesAndPopsButGivesUpItsItems) {
  TaskQueue q;
  ASSERT_EQ(TaskQueue::Push::kQueued, q.PushBack({Fake(1), 0}));
  ASSERT_EQ(TaskQueue::Push::kQueued, q.PushBack({Fake(2), 0}));
  EXPECT_FALSE(q.Closed());
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(TaskQueue::Push::kClosed, q.PushBack({Fake(3), 0}));
  EXPECT_EQ(TaskQueue::Push::kClosed, q.PushFront({Fake(4), 0}));
  EXPECT_EQ(nullptr, q.PopFront());
  EXPECT_EQ(2, q.Size());
  EXPECT_EQ((std::vector<ITask*>{Fake(1), Fake(2)}), q.TakeAll());
}

// Submitters push runs of numbered items (some at the front) while workers pop: every item is
// taken exactly once, and each submitter's back pushes leave in the order they went in. More
// submitters than workers and the other way round; every run crosses many chunks, which are
// freed and reused while submitters still arrive.
TEST(TaskQueue, ConcurrentSubmittersAndWorkersTakeEachItemOnce) {
  struct Case {
    int submitters, workers, perSubmitter;
  };
  for (const Case& c : {Case{4, 3, 20000}, Case{8, 1, 10000}, Case{16, 2, 4000}, Case{2, 6, 20000}}) {
    SCOPED_TRACE(testing::Message() << c.submitters << " submitters, " << c.workers << " workers");
    const int kSubmitters = c.submitters;
    const int kWorkers = c.workers;
    const int kPerSubmitter = c.perSubmitter;
    TaskQueue q;
    std::vector<std::atomic<int>> taken(static_cast<size_t>(kSubmitters * kPerSubmitter));
    std::atomic<int> submittersLeft{kSubmitters};
    std::atomic<int> outOfOrder{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSubmitters; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSubmitter; ++i) {
          const uintptr_t id = static_cast<uintptr_t>(s * kPerSubmitter + i);
          // Every 97th goes to the front; the order check skips those.
          const TaskQueue::Push pushed = i % 97 == 0 ? q.PushFront({Fake(id), 1}) : q.PushBack({Fake(id), 0});
          EXPECT_EQ(TaskQueue::Push::kQueued, pushed);
        }
        submittersLeft.fetch_sub(1);
      });
    }
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&] {
        std::vector<int> lastBack(static_cast<size_t>(kSubmitters), -1);
        for (;;) {
          ITask* t = q.PopFront();
          if (!t) {
            if (submittersLeft.load() == 0 && !q.HasPending()) return;
            std::this_thread::yield();
            continue;
          }
          const int id = static_cast<int>((reinterpret_cast<uintptr_t>(t) - 16) / 16);
          taken[static_cast<size_t>(id)].fetch_add(1);
          const int s = id / kPerSubmitter;
          const int i = id % kPerSubmitter;
          if (i % 97 != 0) {
            if (i < lastBack[static_cast<size_t>(s)]) outOfOrder.fetch_add(1);
            lastBack[static_cast<size_t>(s)] = i;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, outOfOrder.load());
    for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(1, taken[i].load()) << "item " << i;
    EXPECT_EQ(0, q.Size());
    EXPECT_FALSE(q.HasPending());
  }
}

// Submitters push urgent and normal items at once, with nobody taking: afterwards every urgent
// item leaves before every normal one, each submitter's urgent items newest first and its
// normal ones oldest first, and nothing is lost across the many chunks.
TEST(TaskQueue, ConcurrentUrgentPushesAllLeaveBeforeTheNormalOnes) {
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 6000;
  TaskQueue q;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSubmitters; ++s) {
    threads.emplace_back([&q, s] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        const THRDTaskItem item{Fake(static_cast<uintptr_t>(s * kPerSubmitter + i)), 0};
        EXPECT_EQ(TaskQueue::Push::kQueued, i % 3 == 0 ? q.PushFront(item) : q.PushBack(item));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kSubmitters * kPerSubmitter, q.Size());
  bool normalSeen = false;
  int urgentAfterNormal = 0, outOfOrder = 0, count = 0;
  std::vector<int> lastUrgent(kSubmitters, kPerSubmitter), lastNormal(kSubmitters, -1);
  while (ITask* t = q.PopFront()) {
    ++count;
    const int id = static_cast<int>((reinterpret_cast<uintptr_t>(t) - 16) / 16);
    const size_t s = static_cast<size_t>(id / kPerSubmitter);
    const int i = id % kPerSubmitter;
    if (i % 3 == 0) {
      urgentAfterNormal += normalSeen;
      outOfOrder += i > lastUrgent[s];
      lastUrgent[s] = i;
    } else {
      normalSeen = true;
      outOfOrder += i < lastNormal[s];
      lastNormal[s] = i;
    }
  }
  EXPECT_EQ(kSubmitters * kPerSubmitter, count);
  EXPECT_EQ(0, urgentAfterNormal);
  EXPECT_EQ(0, outOfOrder);
}

// Pushes from different threads that follow one another (each thread waits for the previous
// push to return before it pushes) leave in that order: the queue is one line, not one per
// submitter.
TEST(TaskQueue, PushesHandedOnBetweenThreadsKeepTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kItems = 20000;
  TaskQueue q;
  std::atomic<int> turn{0};  // the number of the next item; pushed by thread (number % kThreads)
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = t; n < kItems; n += kThreads) {
        while (turn.load(std::memory_order_acquire) != n) std::this_thread::yield();
        EXPECT_EQ(TaskQueue::Push::kQueued, q.PushBack({Fake(static_cast<uintptr_t>(n)), 0}));
        turn.store(n + 1, std::memory_order_release);
      }
    });
  }
  int expected = 0;
  int wrong = 0;
  while (expected < kItems) {
    ITask* t = q.PopFront();
    if (!t) {
      std::this_thread::yield();
      continue;
    }
    if (t != Fake(static_cast<uintptr_t>(expected))) ++wrong;
    ++expected;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong);
  EXPECT_EQ(nullptr, q.PopFront());
}

// Close while many submitters keep pushing and a worker keeps taking: each push that was
// accepted comes out exactly once, taken by the worker before the close or handed back by
// TakeAll (called at once, while late submitters may still be writing their slots); no
// refused push comes out at all; each submitter's back pushes stay in order.
TEST(TaskQueue, CloseUnderLoadLosesNoAcceptedPushAndKeepsNoRefusedOne) {
  constexpr int kSubmitters = 8;
  constexpr int kMaxPerSubmitter = 100000;
  TaskQueue q;
  std::atomic<int> accepted{0};
  std::atomic<bool> stopWorker{false};
  // Per item: 1 accepted, 2 refused.
  std::vector<std::atomic<int>> verdict(static_cast<size_t>(kSubmitters * kMaxPerSubmitter));
  std::vector<std::atomic<int>> seen(verdict.size());
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kMaxPerSubmitter; ++i) {
        const int id = s * kMaxPerSubmitter + i;
        const TaskQueue::Push pushed = i % 101 == 0 ? q.PushFront({Fake(static_cast<uintptr_t>(id)), 0})
                                                    : q.PushBack({Fake(static_cast<uintptr_t>(id)), 0});
        ASSERT_NE(TaskQueue::Push::kNoMemory, pushed);
        verdict[static_cast<size_t>(id)].store(pushed == TaskQueue::Push::kQueued ? 1 : 2);
        if (pushed == TaskQueue::Push::kClosed) return;
        accepted.fetch_add(1);
      }
    });
  }
  auto idOf = [](ITask* t) { return static_cast<size_t>((reinterpret_cast<uintptr_t>(t) - 16) / 16); };
  std::thread worker([&] {
    while (!stopWorker.load()) {
      if (ITask* t = q.PopFront()) {
        seen[idOf(t)].fetch_add(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Close in the middle of the stream: after a good number of pushes, long before the end.
  while (accepted.load() < kSubmitters * 2000) std::this_thread::yield();
  q.Close();
  // Refused pushes leave no trace for TakeAll to wait for.
  EXPECT_EQ(TaskQueue::Push::kClosed, q.PushBack({Fake(kSubmitters * kMaxPerSubmitter), 0}));
  EXPECT_EQ(TaskQueue::Push::kClosed, q.PushBack({Fake(kSubmitters * kMaxPerSubmitter + 1), 0}));
  std::vector<ITask*> rest = q.TakeAll();
  EXPECT_EQ(nullptr, q.PopFront());
  for (auto& t : submitters) t.join();
  stopWorker.store(true);
  worker.join();
  EXPECT_TRUE(q.TakeAll().empty());  // nothing got in after the close

  std::vector<int> lastBack(kSubmitters, -1);
  int outOfOrder = 0;
  for (ITask* t : rest) {
    const size_t id = idOf(t);
    seen[id].fetch_add(1);
    const int s = static_cast<int>(id) / kMaxPerSubmitter, i = static_cast<int>(id) % kMaxPerSubmitter;
    if (i % 101 != 0) {
      if (i < lastBack[static_cast<size_t>(s)]) ++outOfOrder;
      lastBack[static_cast<size_t>(s)] = i;
    }
  }
  EXPECT_EQ(0, outOfOrder);
  int refused = 0;
  for (size_t id = 0; id < verdict.size(); ++id) {
    const int v = verdict[id].load();
    if (v == 2) ++refused;
    ASSERT_EQ(v == 1 ? 1 : 0, seen[id].load()) << "item " << id << " verdict " << v;
  }
  // Every submitter was still pushing when the queue closed.
  EXPECT_EQ(kSubmitters, refused);
}

}  // namespace
