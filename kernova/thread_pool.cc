#include "kernova/thread_pool.h"

#include <sched.h>

#include <chrono>
#include <climits>
#include <exception>
#include <new>
#include <string>

#include "kernova/thread_pool_mgr.h"
#include "platform/clock.h"
#include "platform/report.h"

namespace kernova {
namespace {

// The pool whose worker the calling thread is, if any.
thread_local CTaskThreadPool* t_workerOf = nullptr;

// A worker that runs out of work looks for more this long before it sleeps: a steady stream
// of tasks then costs no sleep and wake-up per task, while an idle pool still sleeps at once
// after that. One spins at a time; the others sleep and stay off the queue's lines. A worker
// whose spins stop paying off sleeps without one until work comes soon after it slept again.
constexpr int32_t kMaxSpinners = 1;
constexpr int64_t kSpinMicros = 50;  // the default of CTaskThreadPool::spinMicros_
// Wake-ups granted when a pool quits: more than it can have workers.
constexpr int32_t kQuitWakeups = 1 << 20;
// Pauses between two looks of a spinning worker: a fraction of a microsecond.
constexpr int32_t kSpinPauses = 8;
// Looks under the queue lock after the stamp moved: enough to see the task being written
// (a few stores), few enough that a task taken by another worker stops them soon.
constexpr int32_t kSpinLooksAfterPush = 4;

// The helper threads that finish pools released from their own tasks. Each is joined at the
// last THRDA_ThreadPoolRelease, when a later helper starts after it ended, and at the latest
// when the module is unloaded: none may outlive the code it runs.
class DestroyHelpers {
 public:
  ~DestroyHelpers() { JoinAllExcept(nullptr); }

  // Starts a helper that deletes the pool; false when no thread can be had.
  [[nodiscard]] bool Start(CTaskThreadPool* pool) EXCLUDES(mu_) {
    JoinEnded();
    auto helper = std::make_unique<Helper>();
    helper->pool = pool;
    Helper* h = helper.get();
    {
      zplat::MutexLock hold(&mu_);
      try {
        helpers_.reserve(helpers_.size() + 1);
        // Started under the lock, so a join never sees the helper without its thread.
        h->thread = std::thread([pool, h] {
          delete pool;
          h->done.store(true, std::memory_order_release);
        });
      } catch (const std::exception&) {
        return false;
      }
      helpers_.push_back(std::move(helper));
    }
    return true;
  }

  // Joins every helper but one deleting `skip`, outside the lock.
  void JoinAllExcept(const CTaskThreadPool* skip) EXCLUDES(mu_) {
    Join([skip](const Helper& h) { return h.pool != skip; });
  }
  void JoinEnded() EXCLUDES(mu_) {
    Join([](const Helper& h) { return h.done.load(std::memory_order_acquire); });
  }
  int32_t Count() EXCLUDES(mu_) {
    zplat::MutexLock hold(&mu_);
    return static_cast<int32_t>(helpers_.size());
  }

 private:
  struct Helper {
    std::thread thread;
    const CTaskThreadPool* pool = nullptr;  // compared only, never used: it is being deleted
    std::atomic<bool> done{false};
  };

  template <typename Pick>
  void Join(Pick pick) EXCLUDES(mu_) {
    std::vector<std::unique_ptr<Helper>> picked;
    {
      zplat::MutexLock hold(&mu_);
      for (auto it = helpers_.begin(); it != helpers_.end();) {
        if (pick(**it)) {
          picked.push_back(std::move(*it));
          it = helpers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& h : picked) h->thread.join();
  }

  zplat::Mutex mu_;
  std::vector<std::unique_ptr<Helper>> helpers_ GUARDED_BY(mu_);
};

DestroyHelpers g_destroyHelpers;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

CTaskThreadPool::CTaskThreadPool(CThreadPoolMgr* owner) : owner_(owner), spinMicros_(kSpinMicros) {}

CTaskThreadPool::~CTaskThreadPool() { Shutdown(); }

int32_t CTaskThreadPool::AddRef() { return ref_.fetch_add(1, std::memory_order_relaxed) + 1; }

bool CTaskThreadPool::TryAddRef() {
  int32_t n = ref_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (ref_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

int32_t CTaskThreadPool::Release() {
  const int32_t n = ref_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n != 0) return n;
  // Out of every list first, so neither a later create nor the monitor can reach a pool that
  // is being shut down; then stop it and free it.
  if (appPool_) ForgetAppPool(this);
  if (CThreadPoolMgr* mgr = Owner()) mgr->Unregister(this);
  DestroyFromAnyThread(this);
  return 0;
}

CTaskThreadPool* CTaskThreadPool::CurrentWorkerPool() { return t_workerOf; }

void CTaskThreadPool::DestroyFromAnyThread(CTaskThreadPool* pool) {
  if (t_workerOf != pool) {
    delete pool;
    return;
  }
  // Called from a task of this very pool: its worker cannot wait for itself, so a helper
  // thread finishes the shutdown once that task has returned. The workers stop taking tasks
  // now, so no queued task runs after the pool was released.
  pool->SignalQuit();
  if (!g_destroyHelpers.Start(pool)) {
    // No thread to spare: leave the memory rather than free it under the running task.
    zplat::DebugOutput("Kernova: a pool released from its own task could not be freed");
  }
}

void CTaskThreadPool::JoinDestroyHelpers() { g_destroyHelpers.JoinAllExcept(t_workerOf); }

int32_t CTaskThreadPool::DestroyHelperCountForTesting() { return g_destroyHelpers.Count(); }

int32_t CTaskThreadPool::AddTask(ITask* task, int32_t urgent) {
  if (!task) return 1;
  task->AddRef();
  // The stall rule looks at ages of seconds: the cheap timer-resolution tick is plenty, and
  // it can only make an item look a few milliseconds older, never younger.
  const THRDTaskItem item{task, zplat::GetTickCountCoarse()};
  const TaskQueue::Push pushed = urgent ? queue_.PushFront(item) : queue_.PushBack(item);
  if (pushed != TaskQueue::Push::kQueued) {
    // The pool is shutting down (or out of memory): the task is neither queued nor kept.
    if (pushed == TaskQueue::Push::kNoMemory)
      zplat::DebugOutput("Kernova: out of memory queueing a pool task");
    task->Release();
    return 1;
  }
  // The task was written (seq_cst) before this reads the sleepers, and a worker raises the
  // sleepers before it looks at the queue: one of the two sees the other. The wake-up comes
  // after the push even when the pool was idle: the kernel often puts the woken worker on this
  // very CPU, where it may run ahead of the caller, and it must find the task in place rather
  // than spin for one that the caller it displaced cannot push yet.
  if (SleeperNeeded()) (void)WakeOne();
  if (urgent && busy_.load(std::memory_order_acquire) >= running_.load(std::memory_order_acquire)) {
    // At the growth limit the task waits at the front of the queue for the next free worker.
    (void)StartOneWorker();
  }
  return 1;
}

bool CTaskThreadPool::Start(int32_t threads) {
  if (started_) return true;
  started_ = true;
  configured_ = threads > 0 ? threads : 1;
  // A worker that cannot be created is skipped; growth tries again later.
  for (int32_t i = 0; i < configured_; ++i) (void)StartOneWorker();
  return true;
}

bool CTaskThreadPool::StartOneWorker() {
  zplat::MutexLock lk(&threadLock_);
  if (!started_ || noNewWorkers_) return false;
  // The count rises only here, under this lock, so two growths never both pass the limit.
  if (running_.load(std::memory_order_acquire) >= configured_ + kMaxGrowth) return false;
  try {
    threads_.reserve(threads_.size() + 1);
    auto worker = std::make_unique<Worker>();
    // Tags repeat from the 33rd worker on; a wake-up meant for one may then go to another
    // sleeper of its tag, which does as well.
    worker->sleepTag = uint32_t{1} << (workersStarted_++ % 32);
    // Counted before the thread exists, so a second growth check made before the new worker
    // is scheduled already sees it.
    running_.fetch_add(1, std::memory_order_acq_rel);
    try {
      worker->thread = std::thread(&CTaskThreadPool::WorkerMain, this, worker.get());
    } catch (...) {
      running_.fetch_sub(1, std::memory_order_acq_rel);
      throw;
    }
    threads_.push_back(std::move(worker));
    return true;
  } catch (const std::exception& e) {
    zplat::DebugOutput(std::string("Kernova: cannot start a pool worker: ") + e.what());
    return false;
  }
}

bool CTaskThreadPool::TryLeaveAsSurplus() {
  int32_t n = running_.load(std::memory_order_acquire);
  while (n > configured_) {
    if (running_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool CTaskThreadPool::TryStartSpinning() {
  int32_t n = spinning_.load(std::memory_order_relaxed);
  while (n < kMaxSpinners) {
    if (spinning_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool CTaskThreadPool::OnWakersCpu() const {
  const int32_t cpu = sched_getcpu();
  return cpu >= 0 && cpu == wakerCpu_.load(std::memory_order_relaxed);
}

bool CTaskThreadPool::SpinForWork() {
  // Watched without a lock: the queue's stamp moves with every push. The look under the lock
  // covers what came in before the stamp was read, and follows each change for a few rounds:
  // the stamp moves when a submitter takes its slot, a moment before the task is in it.
  TaskQueue::Stamp seen = queue_.CurrentStamp();
  if (queue_.HasPending()) return true;
  const int64_t until = SteadyNanos() + spinMicros_.load(std::memory_order_relaxed) * 1000;
  int32_t looksDue = 0;
  for (uint32_t i = 1;; ++i) {
    if (quitHint_.load(std::memory_order_acquire)) return true;
    if (queue_.ChangedSince(seen)) {
      seen = queue_.CurrentStamp();
      looksDue = kSpinLooksAfterPush;
    }
    if (looksDue > 0) {
      --looksDue;
      if (queue_.HasPending()) return true;
    }
    if ((i & 7) == 0 && SteadyNanos() >= until) return false;
    // Each look reads the submitters' tail line; looking less often leaves it to them.
    for (int32_t p = 0; p < kSpinPauses; ++p) CpuRelax();
  }
}

void CTaskThreadPool::SleepForWork(uint32_t tag) {
  idle_.fetch_add(1, std::memory_order_seq_cst);
  lastSleeper_.store(tag, std::memory_order_relaxed);
  if (!quitHint_.load(std::memory_order_acquire) && !queue_.HasPending()) {
    // Sleeps on the wake-up count itself: a grant made after the look changes the count, so
    // the wait returns at once instead of missing it.
    for (int32_t granted = wakeups_.load(std::memory_order_acquire);;) {
      if (granted > 0) {
        if (wakeups_.compare_exchange_weak(granted, granted - 1, std::memory_order_seq_cst)) break;
        continue;
      }
      if (quitHint_.load(std::memory_order_acquire)) break;
      WaitWhileEqual(wakeups_, granted, tag);
      granted = wakeups_.load(std::memory_order_acquire);
    }
  }
  // Up again: the next wake-up of a burst goes straight to another sleeper.
  uint32_t mine = tag;
  lastSleeper_.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
  idle_.fetch_sub(1, std::memory_order_seq_cst);
}

bool CTaskThreadPool::WakeOne() {
  // When every sleeper already has a wake-up on its way, the caller's task is seen anyway: the
  // worker that takes a wake-up looks at the queue afterwards. Submitters then pass here with
  // two loads, and the sleeper's own wake needs no lock on either side.
  int32_t granted = wakeups_.load(std::memory_order_seq_cst);
  for (;;) {
    if (idle_.load(std::memory_order_seq_cst) <= granted) return false;
    if (wakeups_.compare_exchange_weak(granted, granted + 1, std::memory_order_seq_cst)) break;
  }
  // The grant is for any sleeper; the tag only picks which one the kernel lets go. When the
  // last sleeper is not in its wait (already woken, or not yet in it, in which case it sees
  // the grant and stays up), another one is woken instead.
  lastWakeNs_.store(SteadyNanos(), std::memory_order_relaxed);
  wakerCpu_.store(sched_getcpu(), std::memory_order_relaxed);
  const uint32_t last = lastSleeper_.load(std::memory_order_relaxed);
  if (last == 0 || Wake(wakeups_, 1, last) == 0) Wake(wakeups_, 1);
  return true;
}

void CTaskThreadPool::WorkerMain(Worker* self) {
  t_workerOf = this;
  bool busy = false;  // counted in busy_ (from taking a task until the queue is found empty)
  bool left = false;  // ended as a surplus worker (the running count is already lowered)
  bool maySpin = true;
  // Whether spinning pays here: the last spin found work, or work came so soon after the last
  // sleep began that a spin would have found it. A pool fed a task now and then stops burning
  // a spin after each one, and stops holding the CPU that its submitter would come back to.
  bool spinPays = true;
  for (;;) {
    // A closed queue gives nothing: the quit signal wins over queued work.
    bool more = false;
    if (ITask* task = queue_.PopFront(busy ? nullptr : &more)) {
      if (!busy) {
        busy = true;
        busy_.fetch_add(1, std::memory_order_acq_rel);
        // More work waits and nobody awake will take it: pass the wake-up on.
        if (more && SleeperNeeded()) (void)WakeOne();
      }
      self->current = task;  // read by Shutdown only after this thread has ended
      try {
        if (task->IsEnabled()) task->Run();
      } catch (...) {
        zplat::DebugOutput("Kernova: a pool task ended with an exception");
      }
      self->current = nullptr;
      task->Release();
      maySpin = true;
      continue;
    }
    if (quitHint_.load(std::memory_order_acquire)) break;
    if (busy) {
      busy = false;
      busy_.fetch_sub(1, std::memory_order_acq_rel);
      if (TryLeaveAsSurplus()) {
        left = true;
        break;
      }
    }
    if (maySpin && spinPays && !OnWakersCpu() && TryStartSpinning()) {
      spinsStarted_.fetch_add(1, std::memory_order_relaxed);
      // Sleep next only when the spin ran out; losing a task to another worker is no reason.
      maySpin = SpinForWork();
      spinPays = maySpin;
      spinning_.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    const int64_t asleep = SteadyNanos();
    SleepForWork(self->sleepTag);
    // Asked to wake within a spin's length (or never asleep): a spin would have caught it.
    spinPays = lastWakeNs_.load(std::memory_order_relaxed) - asleep <
               spinMicros_.load(std::memory_order_relaxed) * 1000;
    maySpin = true;
  }
  if (busy) busy_.fetch_sub(1, std::memory_order_acq_rel);
  if (!left) running_.fetch_sub(1, std::memory_order_acq_rel);
  t_workerOf = nullptr;
  self->ended.store(true, std::memory_order_release);
}

void CTaskThreadPool::SignalQuit() {
  // Set before the queue closes: a worker refused by the closed queue sees it.
  quitHint_.store(true, std::memory_order_release);
  queue_.Close();
  // Enough wake-ups for every sleeper there can be; the count changes, so no sleeper that
  // missed the hint stays in its wait.
  wakeups_.fetch_add(kQuitWakeups, std::memory_order_seq_cst);
  Wake(wakeups_, INT_MAX);
}

void CTaskThreadPool::Shutdown() {
  if (!started_ || shutDown_) return;
  shutDown_ = true;
  SignalQuit();
  // Take the list out under the lock and join outside it, so a running task that reaches
  // StartOneWorker is refused instead of waiting on a lock held by this join.
  std::vector<std::unique_ptr<Worker>> workers;
  {
    zplat::MutexLock lk(&threadLock_);
    noNewWorkers_ = true;
    workers.swap(threads_);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  std::vector<ITask*> dropped = queue_.TakeAll();
  // A joined worker has finished its task; anything left is released the same way.
  for (auto& w : workers) {
    if (w->current) dropped.push_back(w->current);
    w->current = nullptr;
  }
  // Released outside every lock: a task's destructor may call back into this pool.
  for (ITask* t : dropped) t->Release();
  running_.store(0, std::memory_order_release);
}

bool CTaskThreadPool::HasStalledTask(uint32_t stallMs) {
  if (busy_.load(std::memory_order_acquire) < running_.load(std::memory_order_acquire)) return false;
  const uint32_t now = zplat::GetTickCount();
  // The age is taken as a signed difference: an item queued after `now` was read is young,
  // not 49 days old.
  return queue_.AnyItem([&](const THRDTaskItem& item) {
    return static_cast<int32_t>(now - item.enqueueTick) > static_cast<int32_t>(stallMs);
  });
}

void CTaskThreadPool::ReapEndedWorkers() {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    zplat::MutexLock lk(&threadLock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->ended.load(std::memory_order_acquire)) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // An ended worker has only its return left to do.
  for (auto& w : ended) w->thread.join();
}

int32_t CTaskThreadPool::PendingCount() { return queue_.Size(); }

int32_t CTaskThreadPool::ThreadListSize() {
  zplat::MutexLock lk(&threadLock_);
  return static_cast<int32_t>(threads_.size());
}

int32_t CTaskThreadPool::EndedWorkerCount() {
  zplat::MutexLock lk(&threadLock_);
  int32_t n = 0;
  for (const auto& w : threads_) n += w->ended.load(std::memory_order_acquire) ? 1 : 0;
  return n;
}

bool CTaskThreadPool::Quitting() { return queue_.Closed(); }

}  // namespace kernova
