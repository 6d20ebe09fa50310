#include "kernova/thread_pool.h"

#include <string>
#include <system_error>

#include "kernova/thread_pool_mgr.h"
#include "platform/clock.h"
#include "platform/report.h"

namespace kernova {
namespace {

// Recycled items kept per pool; enough for bursts without holding memory after them.
constexpr int32_t kMaxFreeItems = 1024;

// The pool whose worker the calling thread is, if any.
thread_local CTaskThreadPool* t_workerOf = nullptr;

}  // namespace

void TaskItemList::PushFront(THRDTaskItem* item) {
  item->prev = nullptr;
  item->next = head_;
  if (head_) head_->prev = item; else tail_ = item;
  head_ = item;
  ++size_;
}

void TaskItemList::PushBack(THRDTaskItem* item) {
  item->next = nullptr;
  item->prev = tail_;
  if (tail_) tail_->next = item; else head_ = item;
  tail_ = item;
  ++size_;
}

void TaskItemList::Remove(THRDTaskItem* item) {
  if (item->prev) item->prev->next = item->next; else head_ = item->next;
  if (item->next) item->next->prev = item->prev; else tail_ = item->prev;
  item->prev = item->next = nullptr;
  --size_;
}

THRDTaskItem* TaskItemList::PopFront() {
  THRDTaskItem* item = head_;
  if (item) Remove(item);
  return item;
}

CTaskThreadPool::CTaskThreadPool(CThreadPoolMgr* owner) : owner_(owner) {}

CTaskThreadPool::~CTaskThreadPool() {
  Shutdown();
  while (freeItems_) {
    THRDTaskItem* next = freeItems_->next;
    delete freeItems_;
    freeItems_ = next;
  }
}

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
  if (t_workerOf == this) {
    // A task dropped the last reference from inside the pool: its own worker cannot wait for
    // itself, so a helper thread finishes the shutdown once this task has returned.
    std::thread([this] { delete this; }).detach();
    return 0;
  }
  delete this;
  return 0;
}

THRDTaskItem* CTaskThreadPool::NewItemLocked() {
  if (THRDTaskItem* item = freeItems_) {
    freeItems_ = item->next;
    --freeCount_;
    *item = THRDTaskItem{};
    return item;
  }
  return new THRDTaskItem{};
}

void CTaskThreadPool::FreeItemLocked(THRDTaskItem* item) {
  if (freeCount_ >= kMaxFreeItems) {
    delete item;
    return;
  }
  item->task = nullptr;
  item->prev = nullptr;
  item->next = freeItems_;
  freeItems_ = item;
  ++freeCount_;
}

int32_t CTaskThreadPool::AddTask(ITask* task, int32_t urgent) {
  if (!task) return 1;
  task->AddRef();
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lk(taskLock_);
    if (!quit_) {
      THRDTaskItem* item = NewItemLocked();
      item->task = task;
      // Taken under the lock so that the monitor, which reads the tick under the same lock,
      // never sees an item younger than its own reading.
      item->enqueueTick = zplat::GetTickCount();
      if (urgent) pending_.PushFront(item); else pending_.PushBack(item);
      queued = true;
      wake = idle_ > 0;
    }
  }
  if (!queued) {
    // The pool is shutting down: the task is neither queued nor kept.
    task->Release();
    return 1;
  }
  if (wake) workCv_.notify_one();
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

void CTaskThreadPool::WorkerMain(Worker* self) {
  t_workerOf = this;
  ITask* done = nullptr;  // finished task whose reference is dropped outside the lock
  bool left = false;
  std::unique_lock<std::mutex> lk(taskLock_);
  for (;;) {
    if (!quit_ && pending_.empty()) {
      if (done) {
        lk.unlock();
        done->Release();
        done = nullptr;
        lk.lock();
        continue;
      }
      ++idle_;
      workCv_.wait(lk, [this] { return quit_ || !pending_.empty(); });
      --idle_;
    }
    // The quit signal wins over queued work: a shutdown runs nothing more.
    if (quit_) break;
    THRDTaskItem* item = pending_.PopFront();
    active_.PushBack(item);
    busy_.fetch_add(1, std::memory_order_acq_rel);
    // Run the task and any that queue up meanwhile, one lock round per task.
    for (;;) {
      lk.unlock();
      if (done) {
        done->Release();
        done = nullptr;
      }
      ITask* task = item->task;
      try {
        if (task && task->IsEnabled()) task->Run();
      } catch (...) {
        zplat::DebugOutput("Kernova: a pool task ended with an exception");
      }
      lk.lock();
      active_.Remove(item);
      FreeItemLocked(item);
      done = task;
      if (quit_ || pending_.empty()) break;
      item = pending_.PopFront();
      active_.PushBack(item);
    }
    busy_.fetch_sub(1, std::memory_order_acq_rel);
    if (!quit_ && pending_.empty() && TryLeaveAsSurplus()) {
      left = true;
      break;
    }
  }
  lk.unlock();
  if (done) done->Release();
  if (!left) running_.fetch_sub(1, std::memory_order_acq_rel);
  t_workerOf = nullptr;
  self->ended.store(true, std::memory_order_release);
}

void CTaskThreadPool::SignalQuit() {
  {
    std::lock_guard<std::mutex> lk(taskLock_);
    quit_ = true;
  }
  workCv_.notify_all();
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
    std::lock_guard<std::mutex> lk(taskLock_);
    for (TaskItemList* list : {&pending_, &active_}) {
      while (THRDTaskItem* item = list->PopFront()) {
        if (item->task) dropped.push_back(item->task);
        FreeItemLocked(item);
      }
    }
  }
  // Released outside the lock: a task's destructor may call back into this pool.
  for (ITask* t : dropped) t->Release();
  running_.store(0, std::memory_order_release);
}

bool CTaskThreadPool::HasStalledTask(uint32_t stallMs) {
  std::lock_guard<std::mutex> lk(taskLock_);
  if (pending_.empty()) return false;
  if (busy_.load(std::memory_order_acquire) < running_.load(std::memory_order_acquire)) return false;
  const uint32_t now = zplat::GetTickCount();
  for (THRDTaskItem* item = pending_.front(); item; item = item->next) {
    if (static_cast<uint32_t>(now - item->enqueueTick) > stallMs) return true;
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
  std::lock_guard<std::mutex> lk(taskLock_);
  return pending_.size();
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
  std::lock_guard<std::mutex> lk(taskLock_);
  return quit_;
}

}  // namespace kernova
