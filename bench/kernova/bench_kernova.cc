// Kernova's pool against the pools a C++ user would pick instead: boost::asio::thread_pool,
// oneTBB's task_group in an arena of its own, and a minimal pool (one mutex, one condition
// variable, a deque). Every pool runs the same ITask objects under the same contract (a
// reference taken at submit, Run, Release after it), on empty tasks and on tasks of about 1 us
// and 20 us of computation, with 1, 2 and 8 workers (no more than the cores present), from one
// submitter and from four. The pools' rounds are interleaved and repeated, every repetition on
// freshly created pools; each row prints the median throughput and its spread, the ceiling (the
// same tasks on as many bare threads, with no pool), the ratio against the best peer and a
// verdict: won or lost where the rounds of kernova and of a peer differ beyond chance (a
// rank-sum test), a tie where they do not. Then the submit-to-start latency of each pool, with
// its workers busy-idle and asleep, judged the same way.
//
// usage: bench_kernova [WORKERS]   (one worker count alone, for profiling)
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/kernova/rank_sum.h"
#include "kernova/kernova.h"

namespace {

using Clock = std::chrono::steady_clock;

// Repetitions per row: the median of seven interleaved rounds is not moved by one noisy round.
constexpr int kRepetitions = 7;
// Latency samples per pool: back-to-back, and after a pause long enough for idle workers to
// have gone to sleep, in ten blocks each.
constexpr int kHotSamples = 1000;
constexpr int kColdSamples = 200;
constexpr int kLatencyBlocks = 10;
constexpr auto kColdPause = std::chrono::milliseconds(2);
constexpr int kMaxSubmitters = 4;
// A pool is faster or slower than another only where chance would order their rounds so far
// apart less than once in a hundred runs. The rounds of a row land on CPUs that run at
// different speeds here, so where two pools are equally fast (tasks that fill the workers with
// computation run at the same speed on every pool) their medians swap from run to run: such a
// row is a tie, not a win or a loss.
constexpr double kSignificance = 0.01;

// How kernova's figures compare with a peer's: each entry is one round (throughput) or one
// block of samples (latency), every one on freshly created pools.
enum class Order { kAhead, kTie, kBehind };
struct Comparison {
  Order order;
  double chance;  // of a difference this large between two equal pools
};
Comparison Compare(const std::vector<double>& kernova, const std::vector<double>& peer, bool higherIsBetter) {
  // Kernova is ahead where its figures are above the peer's (throughput) or below (latency).
  const auto& up = higherIsBetter ? kernova : peer;
  const auto& down = higherIsBetter ? peer : kernova;
  const double ahead = kbench::ChanceOfBeingAbove(up, down);
  const double behind = kbench::ChanceOfBeingAbove(down, up);
  if (ahead < kSignificance) return {Order::kAhead, ahead};
  if (behind < kSignificance) return {Order::kBehind, behind};
  return {Order::kTie, std::min(ahead, behind)};
}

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

// Computation that the compiler cannot drop: a xorshift chain whose end is stored.
uint64_t Compute(uint64_t iterations, uint64_t seed) {
  uint64_t x = seed | 1;
  for (uint64_t i = 0; i < iterations; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// A task with its own cache line, as a task allocated on its own would have.
class alignas(64) WorkTask final : public ITask {
 public:
  int32_t AddRef() override { return ref_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() override { return ref_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int32_t IsEnabled() override { return 1; }
  void SetEnabled(int32_t) override {}
  void Run() override {
    if (stamp) *stamp = Clock::now();
    if (iterations) sink = Compute(iterations, sink);
    batch->One();
  }
  Batch* batch = nullptr;
  Clock::time_point* stamp = nullptr;
  uint64_t iterations = 0;
  uint64_t sink = 1;

 private:
  std::atomic<int32_t> ref_{1};
};

// What the bench asks of a pool: take tasks from the calling thread and run each once.
class Pool {
 public:
  virtual ~Pool() = default;
  virtual void Submit(WorkTask* const* tasks, int n) = 0;
};

void RunOnce(ITask* t) {
  if (t->IsEnabled()) t->Run();
  t->Release();
}

class KernovaPool final : public Pool {
 public:
  explicit KernovaPool(int workers) {
    if (THRDA_CreateThreadPool(&pool_, workers) != kTHRDA_Ok) pool_ = nullptr;
  }
  ~KernovaPool() override {
    if (pool_) pool_->Release();
  }
  bool ok() const { return pool_ != nullptr; }
  void Submit(WorkTask* const* tasks, int n) override {
    for (int i = 0; i < n; ++i) pool_->AddTask(tasks[i], 0);  // the pool takes its reference
  }

 private:
  IThreadPool* pool_ = nullptr;
};

class AsioPool final : public Pool {
 public:
  explicit AsioPool(int workers) : pool_(static_cast<std::size_t>(workers)) {}
  ~AsioPool() override { pool_.join(); }
  void Submit(WorkTask* const* tasks, int n) override {
    for (int i = 0; i < n; ++i) {
      ITask* t = tasks[i];
      t->AddRef();
      boost::asio::post(pool_, [t] { RunOnce(t); });
    }
  }

 private:
  boost::asio::thread_pool pool_;
};

// A task_group in an arena of its own with exactly `workers` worker slots (and one slot for the
// wait at the end). Its tasks are handed to the arena with enqueue, from outside it: a task that
// run() leaves in the slot of a submitter that then goes on has no promise that a worker ever
// takes it unless somebody waits on the group, and these rounds wait on their tasks instead
// (it happened: a probe never ran). The submitters run no tasks themselves.
class TbbPool final : public Pool {
 public:
  explicit TbbPool(int workers) : arena_(workers + 1, 1) {}
  ~TbbPool() override {
    arena_.execute([this] { group_->wait(); });
  }
  void Submit(WorkTask* const* tasks, int n) override {
    for (int i = 0; i < n; ++i) {
      ITask* t = tasks[i];
      t->AddRef();
      arena_.enqueue(group_->defer([t] { RunOnce(t); }));
    }
  }

 private:
  tbb::task_arena arena_;
  // Held by pointer: the group's destructor may throw, which this class's may not.
  std::unique_ptr<tbb::task_group> group_ = std::make_unique<tbb::task_group>();
};

class MinimalPool final : public Pool {
 public:
  explicit MinimalPool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~MinimalPool() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(WorkTask* const* tasks, int n) override {
    for (int i = 0; i < n; ++i) {
      tasks[i]->AddRef();
      {
        std::lock_guard<std::mutex> lk(mu_);
        q_.push_back(tasks[i]);
      }
      cv_.notify_one();
    }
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
      RunOnce(task);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ITask*> q_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

struct Stats {
  double median = 0, spread = 0;  // spread: (max - min) / median
  double low = 0, high = 0;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  s.median = v[v.size() / 2];
  s.low = v.front();
  s.high = v.back();
  s.spread = s.median > 0 ? (s.high - s.low) / s.median : 0;
  return s;
}

// Starts threads together and times them from before any of them began: each waits at the line
// until the clock has been read. (Timing from the moment a barrier lets the timing thread go
// leaves out whatever the others did while it was being woken, which can be milliseconds when
// it shares their CPU.)
class StartLine {
 public:
  explicit StartLine(int threads) : ready_(threads) {}
  // From each of the threads.
  void Wait() {
    ready_.count_down();
    go_.wait();
  }
  // From the timing thread: when every thread is waiting, the start time, then the start.
  Clock::time_point Release() {
    ready_.wait();
    const auto t0 = Clock::now();
    go_.count_down();
    return t0;
  }

 private:
  std::latch ready_;
  std::latch go_{1};
};

// One round: n tasks split among `submitters` threads that start together; tasks per second
// from the start signal until the last task has run.
double Round(Pool& pool, std::vector<WorkTask>& tasks, int n, int submitters, Batch& batch) {
  batch.Reset(n);
  std::vector<WorkTask*> ptrs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ptrs[static_cast<size_t>(i)] = &tasks[static_cast<size_t>(i)];
  if (submitters == 1) {
    const auto t0 = Clock::now();
    pool.Submit(ptrs.data(), n);
    batch.Wait();
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  StartLine start(submitters);
  std::vector<std::thread> threads;
  const int share = n / submitters;
  for (int s = 0; s < submitters; ++s) {
    const int begin = s * share, count = s == submitters - 1 ? n - begin : share;
    threads.emplace_back([&, begin, count] {
      start.Wait();
      // One task at a time, as independent callers submit.
      for (int i = 0; i < count; ++i) pool.Submit(&ptrs[static_cast<size_t>(begin + i)], 1);
    });
  }
  const auto t0 = start.Release();
  batch.Wait();
  const double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : threads) t.join();
  return rate;
}

// The ceiling of a row: `workers` threads that run their shares of the same tasks directly, with
// no queue between them. No pool can run the tasks faster than this; where computation fills
// the workers, every pool ends close to it and the pools can no longer be told apart.
double BareRound(std::vector<WorkTask>& tasks, int n, int workers, Batch& batch) {
  batch.Reset(n);
  StartLine start(workers);
  std::vector<std::thread> threads;
  const int share = n / workers;
  for (int w = 0; w < workers; ++w) {
    const int begin = w * share, count = w == workers - 1 ? n - begin : share;
    threads.emplace_back([&, begin, count] {
      start.Wait();
      for (int i = 0; i < count; ++i) {
        WorkTask& t = tasks[static_cast<size_t>(begin + i)];
        t.AddRef();
        RunOnce(&t);
      }
    });
  }
  const auto t0 = start.Release();
  batch.Wait();
  const double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : threads) t.join();
  return rate;
}

// Submit-to-start latencies (us) of one task; with a pause before each sample when cold.
std::vector<double> Latencies(Pool& pool, WorkTask& probe, Clock::time_point& started, Batch& batch,
                              int samples, bool cold) {
  std::vector<double> us;
  WorkTask* one = &probe;
  for (int i = 0; i < samples; ++i) {
    if (cold) std::this_thread::sleep_for(kColdPause);
    batch.Reset(1);
    const auto t0 = Clock::now();
    pool.Submit(&one, 1);
    batch.Wait();
    us.push_back(std::chrono::duration<double, std::micro>(started - t0).count());
  }
  return us;
}

std::string Rate(double r) {
  char buf[32];
  if (r >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.2fM", r / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.0fk", r / 1e3);
  }
  return buf;
}

// The spread as a percentage; rounds of empty tasks on bare threads end in microseconds, where
// a single late thread start makes it meaningless beyond three digits.
std::string Spread(const Stats& s) {
  char buf[16];
  if (s.spread * 100 > 999) return ">999%";
  std::snprintf(buf, sizeof buf, "%3.0f%%", s.spread * 100);
  return buf;
}

constexpr size_t kPoolKinds = 4;
constexpr const char* kPoolNames[kPoolKinds] = {"kernova", "asio", "tbb", "minimal"};

// The four pools, always in kPoolNames order, created in turn from `first` on. A pool's workers
// keep the CPUs they were first placed on, and those CPUs do not all run equally fast here, so
// each repetition gets pools of its own, created in a rotated order: no pool keeps a lucky or an
// unlucky placement for every round of a row. Empty when kernova's pool cannot be created.
std::vector<std::unique_ptr<Pool>> MakePools(int workers, size_t first = 0) {
  std::vector<std::unique_ptr<Pool>> pools(kPoolKinds);
  for (size_t k = 0; k < kPoolKinds; ++k) {
    const size_t p = (first + k) % kPoolKinds;
    switch (p) {
      case 0: {
        auto kernova = std::make_unique<KernovaPool>(workers);
        if (!kernova->ok()) return {};
        pools[p] = std::move(kernova);
        break;
      }
      case 1:
        pools[p] = std::make_unique<AsioPool>(workers);
        break;
      case 2:
        pools[p] = std::make_unique<TbbPool>(workers);
        break;
      default:
        pools[p] = std::make_unique<MinimalPool>(workers);
        break;
    }
  }
  return pools;
}

struct TaskKind {
  const char* name;
  double micros;  // computation per task
  int tasks;      // per round
  // Computing rounds grow with the workers, so that every worker count runs rounds of the same
  // length: eight workers would otherwise end a round in an eighth of the time, where a
  // moment's noise from the rest of the machine decides the median.
  bool perWorker;
};

}  // namespace

int main(int argc, char** argv) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int w : {1, 2, 8})
    if (std::min(w, cores) != (counts.empty() ? 0 : counts.back())) counts.push_back(std::min(w, cores));
  if (argc > 1) counts = {std::max(1, std::atoi(argv[1]))};
  // oneTBB keeps as many workers as cores less one by default; allow every arena its workers.
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism,
                                  static_cast<size_t>(counts.back() + 1));
  THRDA_ThreadPoolInit();

  // Iterations of the computation per microsecond on this machine, measured once.
  const uint64_t calib = 20000000;
  const auto c0 = Clock::now();
  volatile uint64_t keep = Compute(calib, 7);
  (void)keep;
  const double perMicro = calib / std::chrono::duration<double, std::micro>(Clock::now() - c0).count();

  // The 1 us rounds stay as they are: at eight workers the slowest peers run them at less than
  // a tenth of a million tasks per second, so rounds eight times larger would take minutes.
  const TaskKind kinds[] = {{"empty", 0, 200000, false}, {"1us", 1, 40000, false}, {"20us", 20, 4000, true}};
  size_t most = 0;
  for (const TaskKind& kind : kinds)
    most = std::max(most, static_cast<size_t>(kind.tasks) * static_cast<size_t>(kind.perWorker ? counts.back() : 1));
  std::vector<WorkTask> tasks(most);
  Batch batch;
  for (auto& t : tasks) t.batch = &batch;

  std::printf(
      "tasks/s of each pool, median of %d interleaved rounds, spread = (max - min) / median;\n"
      "ratio = kernova / best peer (asio = boost::asio::thread_pool, tbb = oneTBB task_group,\n"
      "minimal = one mutex and a deque); %d cores\n",
      kRepetitions, cores);
  std::printf("%-6s %3s %4s | %-15s %-15s %-15s %-15s | %-15s | %-15s %s\n", "tasks", "wrk", "subm",
              "kernova", "asio", "tbb", "minimal", "no pool", "ratio vs best", "verdict");
  int rows = 0, ahead = 0, tied = 0, tiedBelow = 0;
  std::string lost;
  for (int workers : counts) {
    for (const TaskKind& kind : kinds) {
      for (auto& t : tasks) t.iterations = static_cast<uint64_t>(kind.micros * perMicro);
      const int n = kind.perWorker ? kind.tasks * workers : kind.tasks;
      // Untimed, on fresh pools: half a round, long enough for new workers to have started
      // and for the scheduler to have spread them over the CPUs. (After an eighth, the eight
      // workers of a fresh pool could still be sharing CPUs: kernova's rounds of 20 us tasks
      // on eight workers spread two to three times wider and came out up to 8% lower.)
      const int warmUp = n / 2;
      for (int submitters : {1, kMaxSubmitters}) {
        // The last entry is the ceiling: the same tasks on as many bare threads.
        std::vector<std::vector<double>> rates(kPoolKinds + 1);
        for (int r = 0; r < kRepetitions; ++r) {
          auto pools = MakePools(workers, static_cast<size_t>(r));
          if (pools.empty()) return 1;
          for (auto& pool : pools) Round(*pool, tasks, warmUp, 1, batch);
          // The order rotates from round to round so that no pool always follows the same one.
          for (size_t k = 0; k < rates.size(); ++k) {
            const size_t p = (k + static_cast<size_t>(r)) % rates.size();
            rates[p].push_back(p == kPoolKinds ? BareRound(tasks, n, workers, batch)
                                               : Round(*pools[p], tasks, n, submitters, batch));
          }
        }
        std::vector<Stats> st;
        for (auto& v : rates) st.push_back(Summarise(v));
        const Stats bare = st.back();
        st.pop_back();
        size_t best = 1;
        for (size_t p = 2; p < st.size(); ++p)
          if (st[p].median > st[best].median) best = p;
        const double ratio = st[0].median / st[best].median;
        // Behind any peer loses the row (to the one it is most clearly behind); ahead of every
        // peer wins it (named after the one it is least clearly ahead of); anything else is a
        // tie, with the fastest peer kernova is tied with.
        std::vector<Comparison> vs(kPoolKinds);
        for (size_t p = 1; p < kPoolKinds; ++p) vs[p] = Compare(rates[0], rates[p], true);
        auto decidesBefore = [&](size_t p, size_t q) {
          if (vs[p].order != vs[q].order) return vs[p].order > vs[q].order;
          if (vs[p].order == Order::kTie) return st[p].median > st[q].median;
          return (vs[p].chance < vs[q].chance) == (vs[p].order == Order::kBehind);
        };
        size_t decisive = 1;
        for (size_t p = 2; p < kPoolKinds; ++p)
          if (decidesBefore(p, decisive)) decisive = p;
        const Order order = vs[decisive].order;
        ++rows;
        char label[64];
        std::snprintf(label, sizeof label, "%s/%dw/%ds", kind.name, workers, submitters);
        char verdict[64];
        const double chance = vs[decisive].chance;
        if (order == Order::kAhead) {
          ++ahead;
          std::snprintf(verdict, sizeof verdict, "met (ahead, p %.2g)", chance);
        } else if (order == Order::kTie) {
          ++tied;
          if (ratio < 1.0) ++tiedBelow;
          std::snprintf(verdict, sizeof verdict, "met (tie with %s, p %.2g)", kPoolNames[decisive], chance);
        } else {
          lost += std::string(lost.empty() ? "" : ", ") + label + " (" + kPoolNames[decisive] + ")";
          std::snprintf(verdict, sizeof verdict, "NOT met (behind %s, p %.2g)", kPoolNames[decisive], chance);
        }
        std::printf("%-6s %3d %4d |", kind.name, workers, submitters);
        for (const Stats& s : st) std::printf(" %7s ±%s  ", Rate(s.median).c_str(), Spread(s).c_str());
        std::printf("| %7s ±%s   ", Rate(bare.median).c_str(), Spread(bare).c_str());
        char ratioText[32];
        std::snprintf(ratioText, sizeof ratioText, "%.3fx %s", ratio, kPoolNames[best]);
        std::printf("| %-15s %s\n", ratioText, verdict);
        std::fflush(stdout);
      }
    }
  }

  // Latency, with the pools of two workers (or one on a single core).
  const int latencyWorkers = std::min(2, cores);
  Clock::time_point started;
  WorkTask probe;
  probe.batch = &batch;
  probe.stamp = &started;
  std::printf("\nsubmit-to-start latency, %d workers, median (and 90th percentile) in us:\n", latencyWorkers);
  int latencyAhead = 0, latencyTied = 0;
  std::string latencyLost;
  for (bool cold : {false, true}) {
    const int samples = cold ? kColdSamples : kHotSamples;
    const int block = samples / kLatencyBlocks;
    std::vector<std::vector<double>> us(kPoolKinds), blockMedians(kPoolKinds);
    // Blocks of samples alternate between the pools, each round of blocks on fresh pools (see
    // MakePools); the first samples of a fresh pool are not kept. The samples of one block share
    // their pool's placement on the CPUs, so the blocks, not the samples, are what the verdict
    // compares: one block's median each.
    for (int b = 0; b < kLatencyBlocks; ++b) {
      auto pools = MakePools(latencyWorkers, static_cast<size_t>(b));
      if (pools.empty()) return 1;
      // The order rotates, as in the throughput rows: no pool always goes first after the
      // pools are replaced, or always follows the same one.
      for (size_t k = 0; k < kPoolKinds; ++k) {
        const size_t p = (k + static_cast<size_t>(b)) % kPoolKinds;
        Latencies(*pools[p], probe, started, batch, 3, cold);
        auto v = Latencies(*pools[p], probe, started, batch, block, cold);
        us[p].insert(us[p].end(), v.begin(), v.end());
        std::nth_element(v.begin(), v.begin() + block / 2, v.end());
        blockMedians[p].push_back(v[static_cast<size_t>(block / 2)]);
      }
    }
    std::printf("  %-38s",
                cold ? "after 2 ms idle (workers asleep):" : "back to back (workers just finished):");
    std::vector<double> medians;
    for (size_t p = 0; p < kPoolKinds; ++p) {
      std::sort(us[p].begin(), us[p].end());
      medians.push_back(us[p][us[p].size() / 2]);
      std::printf(" %s %.1f (%.1f)", kPoolNames[p], medians.back(), us[p][us[p].size() * 9 / 10]);
    }
    std::printf("\n");
    for (size_t p = 1; p < kPoolKinds; ++p) {
      const Comparison c = Compare(blockMedians[0], blockMedians[p], false);
      const char* how = c.order == Order::kAhead ? "met (kernova lower"
                        : c.order == Order::kTie ? "met (tie" : "NOT met (kernova higher";
      std::printf("    latency ratio %s/kernova %.2fx: %s, p %.2g)\n", kPoolNames[p], medians[p] / medians[0], how,
                  c.chance);
      if (c.order == Order::kAhead) ++latencyAhead;
      if (c.order == Order::kTie) ++latencyTied;
      if (c.order == Order::kBehind)
        latencyLost += std::string(latencyLost.empty() ? "" : ", ") + kPoolNames[p] + (cold ? " asleep" : " hot");
    }
  }

  std::printf(
      "\nverdict, throughput (in no row behind asio, tbb or minimal beyond chance, p < %.2g over %d rounds\n"
      "each): %s, %d of %d rows ahead of every peer, %d tied (%d of them with a median below the best peer's)%s%s\n",
      kSignificance, kRepetitions, lost.empty() ? "met" : "NOT met", ahead, rows, tied, tiedBelow,
      lost.empty() ? "" : "; behind in ", lost.c_str());
  std::printf(
      "verdict, latency (behind none of asio, tbb and minimal beyond chance, p < %.2g over %d blocks of\n"
      "samples each): %s, lower in %d of 6 comparisons, tied in %d%s%s\n",
      kSignificance, kLatencyBlocks, latencyLost.empty() ? "met" : "NOT met", latencyAhead, latencyTied,
      latencyLost.empty() ? "" : "; higher than ", latencyLost.c_str());
  THRDA_ThreadPoolRelease();
  return 0;
}
