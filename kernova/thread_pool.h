// CTaskThreadPool: worker threads fed from one queue. Urgent tasks go to the front; a pool grows
// past its configured size when an urgent task finds every worker busy or when the manager's
// monitor finds a stalled task, and surplus workers leave one by one once the queue is empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ibase.h"
#include "kernova/task_queue.h"
#include "platform/mutex.h"

namespace kernova {

class CThreadPoolMgr;

// Workers a pool may run beyond its configured count. Growth answers urgent tasks that find
// every worker busy and tasks that stall; a flood of blocking urgent tasks (a connection each)
// must not turn into a thread each, so past this the tasks wait at the front of the queue.
constexpr int32_t kMaxGrowth = 64;

class CTaskThreadPool final : public IThreadPool {
 public:
  // owner: the manager that registers this pool (nullptr for none).
  explicit CTaskThreadPool(CThreadPoolMgr* owner);
  CTaskThreadPool(const CTaskThreadPool&) = delete;
  CTaskThreadPool& operator=(const CTaskThreadPool&) = delete;
  ~CTaskThreadPool() override;

  int32_t AddRef() override;
  int32_t Release() override;
  int32_t AddTask(ITask* task, int32_t urgent) override;

  // Starts the configured number of workers (threads <= 0 means one). A second call does
  // nothing. True unless the pool could not be set up at all.
  [[nodiscard]] bool Start(int32_t threads);
  // Stops every worker (a running task finishes first), then releases every queued task
  // without running it. Must not run on one of this pool's workers.
  void Shutdown();
  // The first step of Shutdown alone: workers take no further task from now on.
  void SignalQuit();
  // Adds one worker now; false when the pool is shutting down, already runs its configured
  // count plus kMaxGrowth, or the thread cannot be created.
  [[nodiscard]] bool StartOneWorker() EXCLUDES(threadLock_);

  // Monitor support. True when every worker is busy and a queued task is older than stallMs.
  bool HasStalledTask(uint32_t stallMs);
  // Joins and forgets workers that have ended.
  void ReapEndedWorkers();

  // Deletes a pool that is out of every list; from one of its own workers the deletion is
  // handed to a helper thread, since a worker cannot wait for itself.
  static void DestroyFromAnyThread(CTaskThreadPool* pool);
  // Waits for every helper thread of DestroyFromAnyThread, except one that waits for the
  // calling worker's own pool (it can only end after the caller's task returns).
  static void JoinDestroyHelpers();
  static int32_t DestroyHelperCountForTesting();
  // Workers asleep or on their way into the sleep.
  int32_t SleepingCountForTesting() const { return idle_.load(std::memory_order_acquire); }
  // Spins started by this pool's workers since it started.
  int64_t SpinsStartedForTesting() const { return spinsStarted_.load(std::memory_order_relaxed); }
  // How long a worker that ran out of work looks for more before it sleeps.
  void SetSpinMicrosForTesting(int64_t micros) { spinMicros_.store(micros, std::memory_order_relaxed); }
  // The pool whose worker the calling thread is, or nullptr.
  static CTaskThreadPool* CurrentWorkerPool();

  // Adds a reference unless the count already reached 0 (the pool is being destroyed).
  [[nodiscard]] bool TryAddRef();
  void MarkAppPool() { appPool_ = true; }
  bool IsAppPool() const { return appPool_; }
  CThreadPoolMgr* Owner() const { return owner_.load(std::memory_order_acquire); }
  void DetachOwner() { owner_.store(nullptr, std::memory_order_release); }

  // Observers (tests, monitor).
  int32_t ConfiguredCount() const { return configured_; }
  int32_t RunningCount() const { return running_.load(std::memory_order_acquire); }
  int32_t BusyCount() const { return busy_.load(std::memory_order_acquire); }
  int32_t PendingCount();
  int32_t ThreadListSize() EXCLUDES(threadLock_);
  int32_t EndedWorkerCount() EXCLUDES(threadLock_);  // ended but not yet reaped
  bool Quitting();
  int32_t RefCount() const { return ref_.load(std::memory_order_acquire); }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> ended{false};
    ITask* current = nullptr;        // the task being run (this worker's own); together the active list
    uint32_t sleepTag = kAnyWaiter;  // the bit this worker sleeps under
  };

  void WorkerMain(Worker* self);
  // Ends a surplus worker: true (and the running count lowered) only while that leaves at
  // least the configured number running. Atomic, so two surplus workers never both leave
  // on the strength of one surplus.
  bool TryLeaveAsSurplus();
  bool TryStartSpinning();
  bool SpinForWork();  // true when work (or quit) showed up in time
  // Sleeps until a submitter wakes this worker or the pool quits; returns at once when work
  // is already pending.
  void SleepForWork(uint32_t tag);
  // Wakes one sleeping worker that no earlier call woke already; false when every sleeper
  // (if any) has a wake-up on its way, so nothing was done.
  bool WakeOne();
  // Whether the calling worker runs on the CPU of the thread that asked for the latest wake-up,
  // the submitter that is likely to bring the next work too. The kernel often puts a woken
  // worker there (nearly always on virtual machines that show it no cache shared between
  // CPUs); a worker spinning there keeps that submitter from running, and so from bringing the
  // work it waits for, until the spin ends: tens of microseconds on every task.
  bool OnWakersCpu() const;
  // Whether a submitter (or a worker that took a task) must wake a sleeper for queued work:
  // some sleep and no worker is spinning, which would take the work without a wake-up.
  bool SleeperNeeded() const {
    return idle_.load(std::memory_order_seq_cst) > 0 && spinning_.load(std::memory_order_seq_cst) == 0;
  }

  std::atomic<int32_t> ref_{1};
  std::atomic<CThreadPoolMgr*> owner_;
  bool appPool_ = false;
  bool started_ = false;  // Start ran (the quit signal exists)
  bool shutDown_ = false;

  TaskQueue queue_;
  // Read by every submitter; written only when a worker goes to sleep or wakes.
  alignas(64) std::atomic<int32_t> idle_{0};  // workers asleep (or about to be) in SleepForWork
  std::atomic<bool> quitHint_{false};
  // Sleeping workers wait on this count of wake-ups granted and not yet taken; each wake-up
  // lets exactly one of them go. On the sleepers' line: a wake-up moves one line, not two.
  std::atomic<int32_t> wakeups_{0};
  // The sleep tag of the worker that went to sleep last: a wake-up goes to it first. Its CPU
  // went idle last, so it wakes soonest and its cache is the warmest, and the workers that
  // are not needed stay asleep instead of taking turns.
  std::atomic<uint32_t> lastSleeper_{0};
  // When the latest wake-up was asked for (steady clock, ns): a woken worker compares it with
  // the moment it went to sleep to learn whether a spin would have caught the work. The time
  // the woken thread then waits for a CPU is the machine's load, not the work's pace.
  std::atomic<int64_t> lastWakeNs_{0};
  // The CPU of the thread that asked for the latest wake-up (-1 before the first).
  std::atomic<int32_t> wakerCpu_{-1};
  // Read with the sleepers on the way to a wake-up; changes only when a worker starts or ends.
  std::atomic<int32_t> running_{0};  // counted from thread creation until the worker ends
  // A line of its own: a busy worker that runs dry and spins changes it often, and submitters
  // read it only while some worker sleeps.
  alignas(64) std::atomic<int32_t> spinning_{0};
  std::atomic<int64_t> spinsStarted_{0};
  std::atomic<int64_t> spinMicros_;
  alignas(64) int32_t configured_ = 0;

  // Thread lock: the thread list and, mirrored under it, the quit flag for new workers.
  zplat::Mutex threadLock_;
  bool noNewWorkers_ GUARDED_BY(threadLock_) = false;
  std::vector<std::unique_ptr<Worker>> threads_ GUARDED_BY(threadLock_);
  uint32_t workersStarted_ GUARDED_BY(threadLock_) = 0;

  std::atomic<int32_t> busy_{0};  // workers between taking a task and finishing it
};

}  // namespace kernova
