#include "kernova/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernova/kernova.h"
#include "kernova/tests/pool_test_util.h"
#include "kernova/thread_pool_mgr.h"

using kernova::CTaskThreadPool;
using kernova::CThreadPoolMgr;
using kntest::FakeTick;
using kntest::Gate;
using kntest::Submit;
using kntest::TaskState;
using kntest::WaitFor;

namespace {

CTaskThreadPool* AsPool(IThreadPool* p) { return static_cast<CTaskThreadPool*>(p); }

// A manager whose monitor the test drives by hand.
struct ManualMgr {
  CThreadPoolMgr* mgr = new CThreadPoolMgr(false);
  ~ManualMgr() { mgr->Release(); }
  CTaskThreadPool* Create(int32_t threads) {
    CTaskThreadPool* p = nullptr;
    EXPECT_EQ(kTHRDA_Ok, mgr->CreatePool(threads, false, &p));
    return p;
  }
};

// Fills n workers of the pool with tasks held at the gate.
std::vector<std::shared_ptr<TaskState>> Occupy(IThreadPool* pool, Gate& gate, int n, int32_t urgent = 0) {
  std::vector<std::shared_ptr<TaskState>> states;
  const int before = gate.Waiting();
  for (int i = 0; i < n; ++i) states.push_back(Submit(pool, urgent, [&gate] { gate.Wait(); }));
  EXPECT_TRUE(WaitFor([&] { return gate.Waiting() == before + n; }));
  return states;
}

// Records the order in which tasks run.
struct Order {
  std::mutex mu;
  std::string seen;
  std::function<void()> Mark(char c) {
    return [this, c] {
      std::lock_guard<std::mutex> lk(mu);
      seen += c;
    };
  }
  std::string Get() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }
};

}  // namespace

TEST(ThreadPoolExports, ResultsWithoutManager) {
  ASSERT_EQ(nullptr, kernova::CurrentManager());
  THRDA_ThreadPoolRelease();  // nothing to release: no effect
  EXPECT_EQ(kTHRDA_NullOut, THRDA_CreateThreadPool(nullptr, 2));
  EXPECT_EQ(kTHRDA_NullOut, THRDA_CreateAppThreadPool(nullptr, 2));
  auto* sentinel = reinterpret_cast<IThreadPool*>(uintptr_t{0x1234});
  IThreadPool* out = sentinel;
  EXPECT_EQ(kTHRDA_NoManager, THRDA_CreateThreadPool(&out, 2));
  EXPECT_EQ(kTHRDA_NoManager, THRDA_CreateAppThreadPool(&out, 2));
  EXPECT_EQ(sentinel, out);  // left untouched
}

TEST(ThreadPoolExports, NullOutWithManager) {
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  EXPECT_EQ(kTHRDA_NullOut, THRDA_CreateThreadPool(nullptr, 2));
  EXPECT_EQ(kTHRDA_NullOut, THRDA_CreateAppThreadPool(nullptr, 2));
  EXPECT_EQ(0, kernova::CurrentManager()->PoolCount());
  THRDA_ThreadPoolRelease();
  EXPECT_EQ(nullptr, kernova::CurrentManager());
}

TEST(ThreadPoolExports, WorkerCountFromRequest) {
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  const struct { int32_t requested, workers; } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    IThreadPool* p = nullptr;
    ASSERT_EQ(kTHRDA_Ok, THRDA_CreateThreadPool(&p, c.requested));
    EXPECT_EQ(c.workers, AsPool(p)->ConfiguredCount());
    EXPECT_EQ(c.workers, AsPool(p)->RunningCount());
    EXPECT_EQ(c.workers, AsPool(p)->ThreadListSize());
    // As many normal tasks run at once as there are workers, and no more.
    Gate gate;
    auto held = Occupy(p, gate, c.workers);
    auto extra = Submit(p, 0);
    EXPECT_EQ(1, AsPool(p)->PendingCount());
    gate.Open();
    EXPECT_TRUE(WaitFor([&] { return extra->destroyed == 1; }));
    EXPECT_EQ(1, extra->runs);
    EXPECT_EQ(0, p->Release());
  }
  THRDA_ThreadPoolRelease();
}

TEST(ThreadPool, UrgentInReverseOrderNormalInOrder) {
  // Queue into a pool before it starts, so no worker races the queue; one worker then runs
  // the queue front to back.
  auto* pool = new CTaskThreadPool(nullptr);
  Order order;
  Submit(pool, 0, order.Mark('a'));
  Submit(pool, 1, order.Mark('X'));
  Submit(pool, 0, order.Mark('b'));
  Submit(pool, 1, order.Mark('Y'));
  Submit(pool, 1, order.Mark('Z'));
  Submit(pool, 0, order.Mark('c'));
  EXPECT_EQ(6, pool->PendingCount());
  ASSERT_TRUE(pool->Start(1));
  EXPECT_TRUE(WaitFor([&] { return order.Get().size() == 6; }));
  EXPECT_EQ("ZYXabc", order.Get());
  EXPECT_EQ(1, pool->RunningCount());  // urgent tasks queued before the start grew nothing
  pool->Release();
}

TEST(ThreadPool, NormalTasksNeverGrowThePool) {
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(1);
  Gate gate;
  Order order;
  auto held = Occupy(pool, gate, 1);
  for (char c : std::string("abcde")) Submit(pool, 0, order.Mark(c));
  EXPECT_EQ(1, pool->RunningCount());
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return order.Get().size() == 5; }));
  EXPECT_EQ("abcde", order.Get());
  pool->Release();
}

TEST(ThreadPool, UrgentTaskWithAllBusyGrowsAndSurplusLeaves) {
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(2);
  Gate gate, gate2;
  auto held = Occupy(pool, gate, 2);
  ASSERT_EQ(2, pool->BusyCount());
  // Started at once, inside AddTask, and it runs while the other two are still held.
  auto urgent = Occupy(pool, gate2, 1, 1);
  EXPECT_EQ(3, pool->RunningCount());
  EXPECT_EQ(3, pool->ThreadListSize());
  EXPECT_EQ(2, gate.Waiting());
  // The queue is empty and three run: the worker that finishes next is surplus and ends.
  gate2.Open();
  EXPECT_TRUE(WaitFor([&] { return pool->EndedWorkerCount() == 1; }));
  EXPECT_EQ(2, pool->RunningCount());
  EXPECT_EQ(1, urgent[0]->runs);
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return pool->BusyCount() == 0; }));
  EXPECT_EQ(2, pool->RunningCount());
  EXPECT_EQ(1, pool->EndedWorkerCount());
  pool->Release();
}

TEST(ThreadPool, SurplusWorkersNeverLeaveBelowConfigured) {
  // Grow a pool of 2 to 5, then let all five finish at the same moment: exactly three leave.
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(2);
  Gate gate;
  auto held = Occupy(pool, gate, 2);
  for (int i = 0; i < 3; ++i) {
    auto more = Occupy(pool, gate, 1, 1);
    ASSERT_EQ(3 + i, pool->RunningCount());
  }
  ASSERT_EQ(5, pool->BusyCount());
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return pool->BusyCount() == 0 && pool->EndedWorkerCount() >= 3; }));
  EXPECT_EQ(2, pool->RunningCount());
  EXPECT_EQ(3, pool->EndedWorkerCount());
  // The two that stay still serve.
  Gate gate2;
  auto again = Occupy(pool, gate2, 2);
  gate2.Open();
  pool->Release();
}

// Threads of this process as the kernel counts them.
int OsThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

TEST(ThreadPool, AFloodOfBlockingUrgentTasksGrowsThePoolOnlyToItsLimit) {
  FakeTick tick;
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(2);
  // Counted with the pool's two workers, after any helper thread of a sanitizer has started.
  const int before = OsThreadCount() - 2;
  const int32_t limit = 2 + kernova::kMaxGrowth;
  Gate gate;
  std::vector<std::shared_ptr<TaskState>> states;
  // One urgent task at a time, each added once the previous one runs: every one of them finds
  // every worker busy.
  constexpr int kTasks = 300;
  for (int i = 0; i < kTasks; ++i) {
    states.push_back(Submit(pool, 1, [&gate] { gate.Wait(); }));
    const int expect = std::min(i + 1, limit);
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == expect; })) << i;
    ASSERT_LE(pool->RunningCount(), limit) << i;
  }
  // The monitor sees stalled tasks and every worker busy, and still adds none.
  FakeTick::Advance(kernova::kStallMs + 1);
  m.mgr->MonitorTick();
  EXPECT_EQ(limit, pool->RunningCount());
  EXPECT_EQ(limit, pool->ThreadListSize());
  EXPECT_EQ(kTasks - limit, pool->PendingCount());
  EXPECT_EQ(before + limit, OsThreadCount());
  // The rest wait at the front of the queue and all run once the workers are free.
  gate.Open();
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& st : states) {
      if (st->destroyed != 1) return false;
    }
    return true;
  }));
  for (const auto& st : states) EXPECT_EQ(1, st->runs);
  EXPECT_TRUE(WaitFor([&] { return pool->RunningCount() == 2; }));
  pool->Release();
  EXPECT_EQ(before, OsThreadCount());
}

TEST(ThreadPool, TheWorkerThatSleptLastWakesFirst) {
  // One task at a time into an idle pool of three: the worker that ran the last one went to
  // sleep last, so it is the one woken for the next, and the other two stay asleep. Woken in
  // the order they fell asleep, the workers would take turns.
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(3);
  std::mutex mu;
  std::vector<std::thread::id> ranOn;
  constexpr int kTasks = 20;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(WaitFor([&] { return pool->SleepingCountForTesting() == 3; }));
    // Past the count, a worker is a few instructions from its wait; let it get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto s = Submit(pool, 0, [&] {
      std::lock_guard<std::mutex> lk(mu);
      ranOn.push_back(std::this_thread::get_id());
    });
    ASSERT_TRUE(WaitFor([&] { return s->runs.load() == 1; }));
  }
  int same = 0;
  for (size_t i = 1; i < ranOn.size(); ++i) same += ranOn[i] == ranOn[i - 1];
  // A sleeper that a loaded machine holds back short of its wait can hand one wake-up to
  // another worker; it cannot make the workers take turns.
  EXPECT_GE(same, kTasks - 4) << "tasks ran on the same worker as the one before " << same << " times";
  pool->Release();
}

// Pins the calling thread to single CPUs of those it may use, and gives it all of them back
// when it goes. Threads it starts meanwhile keep the CPU it had then.
class Pinning {
 public:
  Pinning() {
    ok_ = sched_getaffinity(0, sizeof(all_), &all_) == 0;
    for (int cpu = 0; ok_ && cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all_)) cpus_.push_back(cpu);
  }
  ~Pinning() {
    if (ok_) sched_setaffinity(0, sizeof(all_), &all_);
  }
  size_t Count() const { return cpus_.size(); }
  // To the n-th of the CPUs.
  bool PinTo(size_t n) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus_[n], &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
  }

 private:
  bool ok_ = false;
  cpu_set_t all_;
  std::vector<int> cpus_;
};

// Submits one task and waits until it has run; false when it never did.
bool RunOne(IThreadPool* pool) {
  auto s = Submit(pool, 0);
  return WaitFor([&] { return s->runs.load() == 1; });
}

TEST(ThreadPool, SpinningStopsForOccasionalTasksAndResumesForAStream) {
  // After a task, a worker spins a moment for the next one before it sleeps. Tasks that come
  // further apart than that never arrive within a spin: once a spin found nothing, the worker
  // sleeps straight away after each task instead of burning a spin every time. A stream of
  // tasks asks for it soon after it sleeps, and it spins again. The spin is stretched to 20 ms
  // here, so that the pace of the stream holds on a loaded machine too. The worker and the
  // submitter run on CPUs of their own: a worker never spins on the submitter's CPU.
  Pinning pinning;
  if (pinning.Count() < 2) GTEST_SKIP() << "needs two CPUs";
  ManualMgr m;
  ASSERT_TRUE(pinning.PinTo(1));
  CTaskThreadPool* pool = m.Create(1);
  ASSERT_TRUE(pinning.PinTo(0));
  pool->SetSpinMicrosForTesting(20000);
  constexpr int kOccasional = 8;
  for (int i = 0; i < kOccasional; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(RunOne(pool)) << i;
  }
  // The first spin runs out; a worker held back on its way to sleep may allow one more.
  const int64_t occasional = pool->SpinsStartedForTesting();
  EXPECT_LE(occasional, 2) << "spins for " << kOccasional << " tasks 60 ms apart";

  // Each task submitted as soon as the one before has run.
  constexpr int kStream = 100;
  for (int i = 0; i < kStream; ++i) ASSERT_TRUE(RunOne(pool)) << i;
  EXPECT_GE(pool->SpinsStartedForTesting() - occasional, kStream / 2);
  pool->Release();
}

TEST(ThreadPool, NoSpinOnTheCpuOfTheThreadThatWokeTheWorker) {
  // A worker spinning on the CPU of the submitter that woke it would hold that submitter off
  // until the spin ran out: it sleeps instead, and the stream still runs.
  Pinning pinning;
  ASSERT_GE(pinning.Count(), 1u);
  ASSERT_TRUE(pinning.PinTo(0));
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(1);
  pool->SetSpinMicrosForTesting(20000);
  // Asleep first, so that the stream's first task wakes it.
  ASSERT_TRUE(WaitFor([&] { return pool->SleepingCountForTesting() == 1; }));
  const int64_t before = pool->SpinsStartedForTesting();
  // Each task submitted as soon as the one before has run.
  constexpr int kStream = 100;
  for (int i = 0; i < kStream; ++i) ASSERT_TRUE(RunOne(pool)) << i;
  EXPECT_EQ(pool->SpinsStartedForTesting() - before, 0) << "spins on the submitter's CPU";
  pool->Release();
}

TEST(ThreadPool, DisabledTaskIsReleasedWithoutRunning) {
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(1);
  Gate gate;
  auto held = Occupy(pool, gate, 1);
  auto state = std::make_shared<TaskState>();
  auto* task = new kntest::TestTask(state);
  pool->AddTask(task, 0);
  task->SetEnabled(0);  // the owner disables it while it waits
  task->Release();
  auto after = Submit(pool, 0);
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return after->destroyed == 1; }));
  EXPECT_EQ(0, state->runs);
  EXPECT_EQ(1, state->destroyed);
  EXPECT_EQ(1, after->runs);
  pool->Release();
}

TEST(ThreadPool, ReleaseRunsNoQueuedTaskAndFinishesTheRunningOne) {
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(1);
  Gate gate;
  auto held = Occupy(pool, gate, 1);
  std::vector<std::shared_ptr<TaskState>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(Submit(pool, i % 2));
  EXPECT_GE(pool->ThreadListSize(), 2);  // urgent ones found the only worker busy and grew it
  std::atomic<bool> releaseReturned{false};
  std::thread releaser([&] {
    pool->Release();
    releaseReturned = true;
  });
  // The grown worker may have run some queued tasks before the release; from the moment the
  // pool quits, nothing more runs.
  ASSERT_TRUE(WaitFor([&] { return pool->Quitting(); }));
  EXPECT_FALSE(releaseReturned);  // still waiting for the running task
  gate.Open();
  releaser.join();
  EXPECT_EQ(1, held[0]->runs);
  EXPECT_EQ(1, held[0]->destroyed);
  for (auto& q : queued) {
    EXPECT_EQ(1, q->destroyed);
    EXPECT_LE(q->runs, 1);
  }
}

TEST(ThreadPool, ReleaseWithQueuedTasksRunsNone) {
  // Without growth: one worker held, queued normal tasks; none of them may run after release.
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(1);
  Gate gate;
  auto held = Occupy(pool, gate, 1);
  std::vector<std::shared_ptr<TaskState>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(Submit(pool, 0));
  std::thread releaser([&] { pool->Release(); });
  // The pool lives until the held task returns, so it can be watched until it quits.
  ASSERT_TRUE(WaitFor([&] { return pool->Quitting(); }));
  EXPECT_EQ(0, m.mgr->PoolCount());  // it left the manager's list before quitting
  gate.Open();
  releaser.join();
  EXPECT_EQ(1, held[0]->runs);
  for (auto& q : queued) {
    EXPECT_EQ(0, q->runs);
    EXPECT_EQ(1, q->destroyed);
  }
}

TEST(ThreadPool, TaskDestructorMayUseItsPool) {
  // Releasing a task must not hold the pool's lock: this destructor queues a follow-up.
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(1);
  auto follow = std::make_shared<TaskState>();
  auto first = Submit(pool, 0, {}, [pool, follow] {
    auto* t = new kntest::TestTask(follow);
    pool->AddTask(t, 0);
    t->Release();
  });
  EXPECT_TRUE(WaitFor([&] { return follow->destroyed == 1; }));
  EXPECT_EQ(1, first->runs);
  EXPECT_EQ(1, follow->runs);
  pool->Release();
}

TEST(ThreadPool, TaskMayDropTheLastPoolReference) {
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(1);
  Gate gate;
  auto held = Occupy(pool, gate, 1);
  auto queued = Submit(pool, 0);  // dropped by the shutdown that the running task causes
  auto last = Submit(pool, 0);
  (void)last;
  // The held task gives up the creator's reference from inside the pool.
  auto dropper = Submit(pool, 1, [pool] { pool->Release(); });
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return dropper->destroyed == 1 && queued->destroyed == 1; }));
  EXPECT_EQ(1, dropper->runs);
  EXPECT_EQ(0, m.mgr->PoolCount());
}

TEST(ThreadPoolMonitor, StalledTaskGetsOneWorkerPerTick) {
  FakeTick tick;
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(2);
  Gate gate;
  auto held = Occupy(pool, gate, 2);
  std::vector<std::shared_ptr<TaskState>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(Submit(pool, 0, [&gate] { gate.Wait(); }));
  FakeTick::Advance(2000);  // exactly 2000 ms is not yet a stall
  m.mgr->MonitorTick();
  EXPECT_EQ(2, pool->RunningCount());
  FakeTick::Advance(1);
  for (int i = 0; i < 3; ++i) {
    m.mgr->MonitorTick();  // three stalled tasks, but one worker per tick
    EXPECT_EQ(3 + i, pool->RunningCount());
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 3 + i; }));
  }
  EXPECT_EQ(0, pool->PendingCount());
  m.mgr->MonitorTick();  // nothing queued: no growth
  EXPECT_EQ(5, pool->RunningCount());
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return pool->RunningCount() == 2 && pool->BusyCount() == 0; }));
  pool->Release();
}

TEST(ThreadPoolMonitor, NoGrowthWhileAWorkerIsFree) {
  FakeTick tick;
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(2);
  Gate gate;
  auto held = Occupy(pool, gate, 1);
  FakeTick::Advance(10000);
  m.mgr->MonitorTick();
  EXPECT_EQ(2, pool->RunningCount());
  gate.Open();
  pool->Release();
}

TEST(ThreadPoolMonitor, StallAgeSurvivesTickWrap) {
  FakeTick tick(0xFFFFFF00u);
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(1);
  Gate gate;
  auto held = Occupy(pool, gate, 1);
  auto waiting = Submit(pool, 0);
  FakeTick::Advance(0x100 + 2001);  // past the wrap, 2001 ms after queueing
  m.mgr->MonitorTick();
  EXPECT_EQ(2, pool->ThreadListSize());
  EXPECT_TRUE(WaitFor([&] { return waiting->destroyed == 1; }));
  gate.Open();
  pool->Release();
}

TEST(ThreadPoolMonitor, EndedWorkersAreReapedOncePerMinute) {
  FakeTick tick;
  ManualMgr m;
  CTaskThreadPool* pool = m.Create(1);
  Gate gate;
  auto held = Occupy(pool, gate, 1);
  Submit(pool, 1);  // grows to 2; the grown worker leaves once idle
  ASSERT_TRUE(WaitFor([&] { return pool->EndedWorkerCount() == 1; }));
  EXPECT_EQ(2, pool->ThreadListSize());
  FakeTick::Advance(59999);
  m.mgr->MonitorTick();
  EXPECT_EQ(2, pool->ThreadListSize());  // not yet a minute
  FakeTick::Advance(1);
  m.mgr->MonitorTick();
  EXPECT_EQ(1, pool->ThreadListSize());
  EXPECT_EQ(0, pool->EndedWorkerCount());
  gate.Open();
  pool->Release();
}

TEST(ThreadPoolMonitor, RealMonitorGrowsAStalledPool) {
  FakeTick tick;
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  IThreadPool* p = nullptr;
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateThreadPool(&p, 1));
  Gate gate;
  auto held = Occupy(p, gate, 1);
  auto waiting = Submit(p, 0);
  FakeTick::Advance(2001);
  // Within a monitor tick or two the stalled task gets its worker and runs.
  EXPECT_TRUE(WaitFor([&] { return waiting->destroyed == 1; }));
  EXPECT_EQ(1, waiting->runs);
  gate.Open();
  p->Release();
  THRDA_ThreadPoolRelease();
}

TEST(ThreadPoolExports, InitTwiceNeedsReleaseTwice) {
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  CThreadPoolMgr* first = kernova::CurrentManager();
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  EXPECT_EQ(first, kernova::CurrentManager());
  EXPECT_EQ(2, first->RefCount());
  THRDA_ThreadPoolRelease();
  ASSERT_EQ(first, kernova::CurrentManager());
  IThreadPool* p = nullptr;
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateThreadPool(&p, 1));
  p->Release();
  THRDA_ThreadPoolRelease();
  EXPECT_EQ(nullptr, kernova::CurrentManager());
  EXPECT_EQ(kTHRDA_NoManager, THRDA_CreateThreadPool(&p, 1));
}

TEST(ThreadPoolExports, AppPoolIsSharedAndClearedWhenReleased) {
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  IThreadPool* a = nullptr;
  IThreadPool* b = nullptr;
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateAppThreadPool(&a, 3));
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateAppThreadPool(&b, 7));  // the number is ignored now
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, AsPool(a)->RefCount());
  EXPECT_EQ(3, AsPool(a)->ConfiguredCount());
  EXPECT_EQ(1, kernova::CurrentManager()->PoolCount());
  EXPECT_EQ(1, b->Release());
  EXPECT_EQ(0, a->Release());
  EXPECT_EQ(nullptr, kernova::CurrentAppPool());
  EXPECT_EQ(0, kernova::CurrentManager()->PoolCount());
  IThreadPool* c = nullptr;
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateAppThreadPool(&c, 2));
  EXPECT_EQ(2, AsPool(c)->ConfiguredCount());
  EXPECT_EQ(1, AsPool(c)->RefCount());
  c->Release();
  THRDA_ThreadPoolRelease();
}

TEST(ThreadPoolExports, LastReleaseDestroysEveryRegisteredPool) {
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  IThreadPool* p = nullptr;
  IThreadPool* app = nullptr;
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateThreadPool(&p, 1));
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateAppThreadPool(&app, 1));
  Gate gate;
  auto heldP = Occupy(p, gate, 1);
  auto heldApp = Occupy(app, gate, 1);
  auto queuedP = Submit(p, 0);
  auto queuedApp = Submit(app, 0);
  EXPECT_EQ(2, kernova::CurrentManager()->PoolCount());
  std::thread releaser([] { THRDA_ThreadPoolRelease(); });
  ASSERT_TRUE(WaitFor([] { return kernova::CurrentManager() == nullptr; }));
  EXPECT_EQ(nullptr, kernova::CurrentAppPool());
  // Both pools stay alive until their held tasks return; wait until both have quit.
  ASSERT_TRUE(WaitFor([&] { return AsPool(p)->Quitting() && AsPool(app)->Quitting(); }));
  gate.Open();
  releaser.join();
  for (auto* s : {&heldP, &heldApp}) {
    EXPECT_EQ(1, (*s)[0]->runs);
    EXPECT_EQ(1, (*s)[0]->destroyed);
  }
  EXPECT_EQ(0, queuedP->runs);
  EXPECT_EQ(1, queuedP->destroyed);
  EXPECT_EQ(0, queuedApp->runs);
  EXPECT_EQ(1, queuedApp->destroyed);
  // A new manager starts with no application pool: the old pointer is not handed out.
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  IThreadPool* fresh = nullptr;
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateAppThreadPool(&fresh, 1));
  EXPECT_EQ(1, AsPool(fresh)->RefCount());
  auto runs = Submit(fresh, 0);
  EXPECT_TRUE(WaitFor([&] { return runs->destroyed == 1; }));
  EXPECT_EQ(1, runs->runs);
  fresh->Release();
  THRDA_ThreadPoolRelease();
}

TEST(ThreadPoolExports, LastReleaseFromAPoolTask) {
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  IThreadPool* p = nullptr;
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateThreadPool(&p, 1));
  Gate gate;
  auto held = Occupy(p, gate, 1);
  auto queued = Submit(p, 0);
  // The client's last release runs on a worker of a pool that it destroys.
  auto releaser = Submit(p, 1, [] { THRDA_ThreadPoolRelease(); });
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return releaser->destroyed == 1 && queued->destroyed == 1; }));
  EXPECT_EQ(1, releaser->runs);
  EXPECT_EQ(nullptr, kernova::CurrentManager());
}

TEST(ThreadPoolExports, LastReleaseWaitsForThePoolATaskReleased) {
  ASSERT_EQ(0, THRDA_ThreadPoolInit());
  IThreadPool* p = nullptr;
  ASSERT_EQ(kTHRDA_Ok, THRDA_CreateThreadPool(&p, 1));
  Gate released, go;
  // The task drops the only reference: a helper thread finishes the pool once it returns.
  auto dropper = Submit(p, 0, [p, &released, &go] {
    p->Release();
    released.Open();
    go.Wait();
  });
  auto queued = Submit(p, 0);  // dropped, unrun, by that shutdown
  released.Wait();
  EXPECT_EQ(1, CTaskThreadPool::DestroyHelperCountForTesting());
  go.Open();
  THRDA_ThreadPoolRelease();
  // Returned only once the helper had finished: the pool is shut down and the helper joined.
  EXPECT_EQ(0, CTaskThreadPool::DestroyHelperCountForTesting());
  EXPECT_EQ(1, dropper->destroyed);
  EXPECT_EQ(1, queued->destroyed);
  EXPECT_EQ(0, queued->runs);
  EXPECT_EQ(nullptr, kernova::CurrentManager());
}
