// Pool throughput and submit-to-start latency of Kernova's pools against a minimal pool (one
// mutex, one condition variable, a deque) measured in the same run. Both run the same ITask
// objects under the same contract (a reference taken at submit, Run, Release after it), so
// the numbers compare the pools' machinery, not the tasks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernova/kernova.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTasks = 200000;
constexpr int kRounds = 9;
constexpr int kLatencySamples = 2000;

// Completion of one batch: the task that finishes the batch wakes the waiting thread.
struct Batch {
  std::atomic<int> left{0};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Reset(int n) {
    left = n;
    std::lock_guard<std::mutex> lk(mu);
    done = false;
  }
  void One() {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lk(mu);
      done = true;
      cv.notify_one();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return done; });
  }
};

class MinimalPool {
 public:
  explicit MinimalPool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~MinimalPool() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(ITask* task) {
    task->AddRef();
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push_back(task);
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      ITask* task;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        task = q_.front();
        q_.pop_front();
      }
      if (task->IsEnabled()) task->Run();
      task->Release();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ITask*> q_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// An empty task with its own cache line, as a task allocated on its own would have.
class alignas(64) EmptyTask final : public ITask {
 public:
  int32_t AddRef() override { return ref_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() override { return ref_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int32_t IsEnabled() override { return 1; }
  void SetEnabled(int32_t) override {}
  void Run() override {
    if (stamp) *stamp = Clock::now();
    batch->One();
  }
  Batch* batch = nullptr;
  Clock::time_point* stamp = nullptr;

 private:
  std::atomic<int32_t> ref_{1};
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One round each: tasks per second for kTasks empty tasks submitted from this thread.
double KernovaRound(IThreadPool* pool, std::vector<EmptyTask>& tasks, Batch& batch) {
  batch.Reset(kTasks);
  const auto t0 = Clock::now();
  for (int i = 0; i < kTasks; ++i) pool->AddTask(&tasks[i], 0);
  batch.Wait();
  return kTasks / std::chrono::duration<double>(Clock::now() - t0).count();
}

double MinimalRound(MinimalPool& pool, std::vector<EmptyTask>& tasks, Batch& batch) {
  batch.Reset(kTasks);
  const auto t0 = Clock::now();
  for (int i = 0; i < kTasks; ++i) pool.Submit(&tasks[i]);
  batch.Wait();
  return kTasks / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Median microseconds from submitting one task to an idle pool until it starts running.
template <typename SubmitFn>
double Latency(SubmitFn submit, Batch& batch, Clock::time_point& started) {
  std::vector<double> us;
  for (int i = 0; i < kLatencySamples; ++i) {
    batch.Reset(1);
    const auto t0 = Clock::now();
    submit();
    batch.Wait();
    us.push_back(std::chrono::duration<double, std::micro>(started - t0).count());
  }
  return Median(us);
}

}  // namespace

int main(int argc, char** argv) {
  // An argument names one worker count to measure alone (for profiling).
  std::vector<int> counts = {1, 2, 8};
  if (argc > 1) counts = {std::max(1, std::atoi(argv[1]))};
  THRDA_ThreadPoolInit();
  Batch batch;
  std::vector<EmptyTask> tasks(kTasks);
  for (auto& t : tasks) t.batch = &batch;

  std::printf("empty-task throughput, %d tasks from one thread, median of %d rounds\n", kTasks, kRounds);
  std::printf("%8s %16s %16s %8s\n", "workers", "kernova/s", "minimal/s", "ratio");
  bool met = true;
  for (int workers : counts) {
    // Rounds alternate between the two pools so that load from elsewhere hits both alike.
    IThreadPool* pool = nullptr;
    if (THRDA_CreateThreadPool(&pool, workers) != kTHRDA_Ok) return 1;
    MinimalPool minimal(workers);
    std::vector<double> mineRates, peerRates;
    for (int r = 0; r < kRounds; ++r) {
      mineRates.push_back(KernovaRound(pool, tasks, batch));
      peerRates.push_back(MinimalRound(minimal, tasks, batch));
    }
    pool->Release();
    const double mine = Median(mineRates);
    const double peer = Median(peerRates);
    const double ratio = mine / peer;
    met = met && ratio >= 1.0;
    std::printf("%8d %16.0f %16.0f %7.2fx\n", workers, mine, peer, ratio);
  }

  Clock::time_point started;
  EmptyTask probe;
  probe.batch = &batch;
  probe.stamp = &started;
  IThreadPool* pool = nullptr;
  THRDA_CreateThreadPool(&pool, 2);
  const double mineUs = Latency([&] { pool->AddTask(&probe, 0); }, batch, started);
  pool->Release();
  double peerUs = 0;
  {
    MinimalPool peer(2);
    peerUs = Latency([&] { peer.Submit(&probe); }, batch, started);
  }
  std::printf("submit-to-start latency, 2 idle workers, median of %d: kernova %.1f us, minimal %.1f us, ratio %.2fx\n",
              kLatencySamples, mineUs, peerUs, peerUs / mineUs);
  std::printf("throughput goal (>= 1.0x at every worker count): %s\n", met ? "met" : "NOT met");
  THRDA_ThreadPoolRelease();
  return 0;
}
