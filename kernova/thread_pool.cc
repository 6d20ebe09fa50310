#include "kernova/thread_pool.h"

#include <chrono>
#include <new>
#include <string>
#include <system_error>

#include "kernova/thread_pool_mgr.h"
#include "platform/clock.h"
#include "platform/report.h"

namespace kernova {
namespace {

// The pool whose worker the calling thread is, if any.
thread_local CTaskThreadPool* t_workerOf = nullptr;

// A worker that runs out of work looks for more this long before it sleeps: a steady stream
// of tasks then costs no sleep and wake-up per task, while an idle pool still sleeps at once
// after that. One spins at a time; the others sleep and stay off the queue's lines.
constexpr int32_t kMaxSpinners = 1;
constexpr int64_t kSpinMicros = 50;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

CTaskThreadPool::CTaskThreadPool(CThreadPoolMgr* owner) : owner_(owner) {}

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
  // thread finishes the shutdown once that task has returned.
  try {
    std::thread([pool] { delete pool; }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: stop the workers and leave the memory rather than free it under
    // the running task.
    pool->SignalQuit();
    zplat::DebugOutput("Kernova: a pool released from its own task could not be freed");
  }
}

int32_t CTaskThreadPool::AddTask(ITask* task, int32_t urgent) {
  if (!task) return 1;
  task->AddRef();
  // The stall rule looks at ages of seconds: the cheap timer-resolution tick is plenty, and
  // it can only make an item look a few milliseconds older, never younger.
  const uint32_t now = zplat::GetTickCountCoarse();
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard<WorkLock> lk(taskLock_);
    if (!quit_) {
      try {
        if (urgent) {
          pending_.push_front(THRDTaskItem{task, now});
        } else {
          pending_.push_back(THRDTaskItem{task, now});
        }
        queued = true;
      } catch (const std::bad_alloc&) {
        zplat::DebugOutput("Kernova: out of memory queueing a pool task");
      }
      SetPendingHintLocked();
      // A spinning worker takes it without a wake-up (and passes one on if more wait).
      wake = idle_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
    }
  }
  if (!queued) {
    // The pool is shutting down (or out of memory): the task is neither queued nor kept.
    task->Release();
    return 1;
  }
  if (wake) workCv_.NotifyOne();
  if (urgent && busy_.load(std::memory_order_acquire) >= running_.load(std::memory_order_acquire)) {
    StartOneWorker();
  }
  return 1;
}

bool CTaskThreadPool::Start(int32_t threads) {
  if (started_) return true;
  started_ = true;
  configured_ = threads > 0 ? threads : 1;
  // A worker that cannot be created is skipped; growth tries again later.
  for (int32_t i = 0; i < configured_; ++i) StartOneWorker();
  return true;
}

bool CTaskThreadPool::StartOneWorker() {
  std::lock_guard<std::mutex> lk(threadLock_);
  if (!started_ || noNewWorkers_) return false;
  try {
    threads_.reserve(threads_.size() + 1);
    auto worker = std::make_unique<Worker>();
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

void CTaskThreadPool::SetPendingHintLocked() {
  // Written only when it changes, so a spinning worker's reads do not pull the line away
  // from the producer on every task of a burst.
  const bool has = !pending_.empty();
  if (hasWorkHint_.load(std::memory_order_relaxed) != has) hasWorkHint_.store(has, std::memory_order_release);
}

bool CTaskThreadPool::TryStartSpinning() {
  int32_t n = spinning_.load(std::memory_order_relaxed);
  while (n < kMaxSpinners) {
    if (spinning_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool CTaskThreadPool::SpinForWork() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  for (uint32_t i = 1;; ++i) {
    if (hasWorkHint_.load(std::memory_order_acquire) || quitHint_.load(std::memory_order_acquire)) return true;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return false;
    CpuRelax();
  }
}

void CTaskThreadPool::WorkerMain(Worker* self) {
  t_workerOf = this;
  bool busy = false;     // counted in busy_ (from taking a task until the queue is found empty)
  bool left = false;     // ended as a surplus worker (the running count is already lowered)
  bool maySpin = true;
  std::unique_lock<WorkLock> lk(taskLock_);
  for (;;) {
    // The quit signal wins over queued work: a shutdown runs nothing more.
    if (quit_) break;
    if (!pending_.empty()) {
      ITask* task = pending_.front().task;
      pending_.pop_front();
      SetPendingHintLocked();
      bool wakeOther = false;
      if (!busy) {
        busy = true;
        busy_.fetch_add(1, std::memory_order_acq_rel);
        // More work waits and nobody awake will take it: pass the wake-up on.
        wakeOther = !pending_.empty() && idle_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
      }
      lk.unlock();
      if (wakeOther) workCv_.NotifyOne();
      self->current = task;  // read by Shutdown only after this thread has ended
      try {
        if (task && task->IsEnabled()) task->Run();
      } catch (...) {
        zplat::DebugOutput("Kernova: a pool task ended with an exception");
      }
      self->current = nullptr;
      // Outside the lock: the task's destructor may call back into this pool.
      if (task) task->Release();
      lk.lock();
      maySpin = true;
      continue;
    }
    if (busy) {
      busy = false;
      busy_.fetch_sub(1, std::memory_order_acq_rel);
      if (TryLeaveAsSurplus()) {
        left = true;
        break;
      }
    }
    if (maySpin && TryStartSpinning()) {
      lk.unlock();
      // Sleep next only when the spin ran out; losing a task to another worker is no reason.
      maySpin = SpinForWork();
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
      lk.lock();
      continue;
    }
    ++idle_;
    workCv_.Wait(taskLock_, [this] { return quit_ || !pending_.empty(); });
    --idle_;
    maySpin = true;
  }
  lk.unlock();
  if (busy) busy_.fetch_sub(1, std::memory_order_acq_rel);
  if (!left) running_.fetch_sub(1, std::memory_order_acq_rel);
  t_workerOf = nullptr;
  self->ended.store(true, std::memory_order_release);
}

void CTaskThreadPool::SignalQuit() {
  {
    std::lock_guard<WorkLock> lk(taskLock_);
    quit_ = true;
    quitHint_.store(true, std::memory_order_release);
  }
  workCv_.NotifyAll();
}

void CTaskThreadPool::Shutdown() {
  if (!started_ || shutDown_) return;
  shutDown_ = true;
  SignalQuit();
  // Take the list out under the lock and join outside it, so a running task that reaches
  // StartOneWorker is refused instead of waiting on a lock held by this join.
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lk(threadLock_);
    noNewWorkers_ = true;
    workers.swap(threads_);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  std::vector<ITask*> dropped;
  {
    std::lock_guard<WorkLock> lk(taskLock_);
    for (const THRDTaskItem& item : pending_) dropped.push_back(item.task);
    std::deque<THRDTaskItem>().swap(pending_);
    // A joined worker has finished its task; anything left is released the same way.
    for (auto& w : workers) {
      if (w->current) dropped.push_back(w->current);
      w->current = nullptr;
    }
    SetPendingHintLocked();
  }
  // Released outside the lock: a task's destructor may call back into this pool.
  for (ITask* t : dropped) t->Release();
  running_.store(0, std::memory_order_release);
}

bool CTaskThreadPool::HasStalledTask(uint32_t stallMs) {
  std::lock_guard<WorkLock> lk(taskLock_);
  if (pending_.empty()) return false;
  if (busy_.load(std::memory_order_acquire) < running_.load(std::memory_order_acquire)) return false;
  const uint32_t now = zplat::GetTickCount();
  // The age is taken as a signed difference: an item whose tick was read just after ours
  // (AddTask reads it before taking the lock) is young, not 49 days old.
  for (const THRDTaskItem& item : pending_) {
    if (static_cast<int32_t>(now - item.enqueueTick) > static_cast<int32_t>(stallMs)) return true;
  }
  return false;
}

void CTaskThreadPool::ReapEndedWorkers() {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard<std::mutex> lk(threadLock_);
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

int32_t CTaskThreadPool::PendingCount() {
  std::lock_guard<WorkLock> lk(taskLock_);
  return static_cast<int32_t>(pending_.size());
}

int32_t CTaskThreadPool::ThreadListSize() {
  std::lock_guard<std::mutex> lk(threadLock_);
  return static_cast<int32_t>(threads_.size());
}

int32_t CTaskThreadPool::EndedWorkerCount() {
  std::lock_guard<std::mutex> lk(threadLock_);
  int32_t n = 0;
  for (const auto& w : threads_) n += w->ended.load(std::memory_order_acquire) ? 1 : 0;
  return n;
}

bool CTaskThreadPool::Quitting() {
  std::lock_guard<WorkLock> lk(taskLock_);
  return quit_;
}

}  // namespace kernova
