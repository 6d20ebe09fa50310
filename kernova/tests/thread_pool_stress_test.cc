// Many threads feed several pools while pools come and go. Every task must run or be
// released exactly once, and no pool may ever run with fewer workers than configured.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kernova/kernova.h"
#include "kernova/tests/pool_test_util.h"
#include "kernova/thread_pool.h"
#include "kernova/thread_pool_mgr.h"

using kernova::CTaskThreadPool;
using kntest::WaitFor;

namespace {

constexpr int kSlots = 4;
constexpr int kSubmitters = 8;
constexpr int kTasksPerSubmitter = 1500;
constexpr int kChurns = 60;

struct Stats {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> belowConfigured{0};
  std::atomic<int> doubleRun{0};
  std::atomic<int> doubleRelease{0};
};

// A task that optionally keeps its pool alive and, while it runs, checks the pool's size.
class StressTask : public ITask {
 public:
  StressTask(Stats* stats, CTaskThreadPool* holdPool) : stats_(stats), pool_(holdPool) {
    stats_->created.fetch_add(1);
    if (pool_) pool_->AddRef();
  }
  ~StressTask() override {
    // The last pool reference may go here, on one of that pool's own workers.
    if (pool_) pool_->Release();
    stats_->destroyed.fetch_add(1);
  }
  int32_t AddRef() override { return ref_.fetch_add(1) + 1; }
  int32_t Release() override {
    const int32_t n = ref_.fetch_sub(1) - 1;
    if (n < 0) stats_->doubleRelease.fetch_add(1);
    if (n == 0) delete this;
    return n;
  }
  int32_t IsEnabled() override { return 1; }
  void SetEnabled(int32_t) override {}
  void Run() override {
    if (runs_.fetch_add(1) != 0) stats_->doubleRun.fetch_add(1);
    // A pool held by this task cannot be shutting down, so its full size must be there.
    if (pool_ && pool_->RunningCount() < pool_->ConfiguredCount()) stats_->belowConfigured.fetch_add(1);
  }

 private:
  std::atomic<int32_t> ref_{1};
  std::atomic<int32_t> runs_{0};
  Stats* stats_;
  CTaskThreadPool* pool_;
};

// Slots that submitters pick pools from; the churn thread replaces them.
struct Slots {
  std::mutex mu;
  IThreadPool* pools[kSlots] = {};
  IThreadPool* Take(int i) {
    std::lock_guard<std::mutex> lk(mu);
    IThreadPool* p = pools[i];
    if (p) p->AddRef();
    return p;
  }
  IThreadPool* Swap(int i, IThreadPool* p) {
    std::lock_guard<std::mutex> lk(mu);
    std::swap(pools[i], p);
    return p;
  }
};

}  // namespace

TEST(ThreadPoolStress, ConcurrentTasksAndPoolChurn) {
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  Stats stats;
  Slots slots;
  for (int i = 0; i < kSlots; ++i) {
    IThreadPool* p = nullptr;
    ASSERT_EQ(kTHRDA_Ok, i == 0 ? THRDA_CreateAppThreadPool(&p, 2) : THRDA_CreateThreadPool(&p, i));
    slots.pools[i] = p;
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::mt19937 rng(7);
    for (int n = 0; n < kChurns && !stop; ++n) {
      const int i = static_cast<int>(rng() % kSlots);
      IThreadPool* p = nullptr;
      const int32_t threads = static_cast<int32_t>(rng() % 4) - 1;  // -1..2: at least one
      const int32_t r = i == 0 ? THRDA_CreateAppThreadPool(&p, threads) : THRDA_CreateThreadPool(&p, threads);
      if (r != kTHRDA_Ok) continue;
      if (IThreadPool* old = slots.Swap(i, p)) old->Release();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      std::mt19937 rng(100 + s);
      for (int n = 0; n < kTasksPerSubmitter; ++n) {
        IThreadPool* p = slots.Take(static_cast<int>(rng() % kSlots));
        if (!p) continue;
        const bool hold = rng() % 2 == 0;
        auto* t = new StressTask(&stats, hold ? static_cast<CTaskThreadPool*>(p) : nullptr);
        p->AddTask(t, rng() % 4 == 0);
        t->Release();
        p->Release();
      }
    });
  }
  for (auto& t : submitters) t.join();
  stop = true;
  churn.join();
  for (int i = 0; i < kSlots; ++i) {
    if (IThreadPool* p = slots.Swap(i, nullptr)) p->Release();
  }
  // Tasks that hold their pool keep it running until they have run.
  ASSERT_TRUE(WaitFor([&] { return stats.destroyed.load() == stats.created.load(); }, 120000));
  EXPECT_TRUE(WaitFor([] { return kernova::CurrentManager()->PoolCount() == 0; }));
  THRDA_ThreadPoolRelease();
  EXPECT_GT(stats.created.load(), 0);
  EXPECT_EQ(0, stats.doubleRun.load());
  EXPECT_EQ(0, stats.doubleRelease.load());
  EXPECT_EQ(0, stats.belowConfigured.load());
}

// Bursts after pauses of different lengths meet workers that are busy, spinning or asleep;
// every burst must be run without help from a later one (a lost wake-up would leave a task
// queued with every worker asleep, and the wait would fail).
TEST(ThreadPoolStress, EveryBurstRunsWhateverStateTheWorkersAreIn) {
  for (int32_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    CTaskThreadPool pool(nullptr);
    ASSERT_TRUE(pool.Start(workers));
    std::mt19937 rng(static_cast<uint32_t>(workers));
    std::mutex mu;
    std::condition_variable cv;
    int ran = 0;
    for (int round = 0; round < 300; ++round) {
      const int burst = 1 + static_cast<int>(rng() % 3);
      // 0 to 150 us: shorter and longer than the spin before a worker sleeps.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150));
      for (int s = 0; s < burst; ++s) {
        kntest::Submit(&pool, static_cast<int32_t>(rng() % 5 == 0), [&] {
          std::lock_guard<std::mutex> lk(mu);
          ++ran;
          cv.notify_all();
        });
      }
      std::unique_lock<std::mutex> lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return ran == burst; })) << "round " << round;
      ran = 0;
    }
  }
}
