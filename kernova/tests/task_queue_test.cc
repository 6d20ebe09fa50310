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
          ITask* got = q.PopFront();
          if (model.empty()) {
            ASSERT_EQ(nullptr, got);
          } else {
            ASSERT_EQ(model.front(), got);
            model.pop_front();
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
// taken exactly once, and each submitter's back pushes leave in the order they went in.
TEST(TaskQueue, ConcurrentSubmittersAndWorkersTakeEachItemOnce) {
  constexpr int kSubmitters = 4;
  constexpr int kWorkers = 3;
  constexpr int kPerSubmitter = 20000;
  TaskQueue q;
  std::vector<std::atomic<int>> taken(kSubmitters * kPerSubmitter);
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
      std::vector<int> lastBack(kSubmitters, -1);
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
}

}  // namespace
