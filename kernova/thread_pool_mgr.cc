#include "kernova/thread_pool_mgr.h"

#include <algorithm>
#include <new>

#include "kernova/kernova.h"
#include "kernova/thread_pool.h"
#include "platform/clock.h"
#include "platform/export_guard.h"

namespace kernova {
namespace {

// Guards the manager and application pool pointers. Never held while a pool shuts down or a
// task runs, so tasks may call the exports.
zplat::Mutex g_lock;
CThreadPoolMgr* g_manager GUARDED_BY(g_lock) = nullptr;
CTaskThreadPool* g_appPool GUARDED_BY(g_lock) = nullptr;

void ForgetManagerLocked(CThreadPoolMgr* mgr) REQUIRES(g_lock) {
  if (g_manager == mgr) g_manager = nullptr;
  if (g_appPool && g_appPool->Owner() == mgr) g_appPool = nullptr;
}

}  // namespace

CThreadPoolMgr::CThreadPoolMgr(bool runMonitor) : lastReap_(zplat::GetTickCount()) {
  if (runMonitor) monitor_ = std::thread(&CThreadPoolMgr::MonitorMain, this);
}

CThreadPoolMgr::~CThreadPoolMgr() {
  if (monitor_.joinable()) {
    quit_.Set();
    monitor_.join();
  }
  std::vector<CTaskThreadPool*> pools;
  {
    zplat::MutexLock lk(&lock_);
    pools.swap(pools_);
  }
  // Destroyed outside the lock: a task finishing during its pool's shutdown may release
  // another pool, which unregisters itself under this lock.
  // Every pool stops taking tasks before the first one waits for its running tasks.
  for (CTaskThreadPool* p : pools) {
    p->DetachOwner();
    p->SignalQuit();
  }
  for (CTaskThreadPool* p : pools) CTaskThreadPool::DestroyFromAnyThread(p);
}

int32_t CThreadPoolMgr::AddRef() { return ref_.fetch_add(1, std::memory_order_relaxed) + 1; }

bool CThreadPoolMgr::TryAddRef() {
  int32_t n = ref_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (ref_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

int32_t CThreadPoolMgr::DropRef() { return ref_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

int32_t CThreadPoolMgr::Release() {
  const int32_t n = DropRef();
  if (n == 0) {
    ForgetManager(this);
    delete this;
  }
  return n;
}

int32_t CThreadPoolMgr::CreatePool(int32_t threads, bool appPool, CTaskThreadPool** out) {
  auto* pool = new CTaskThreadPool(this);
  if (!pool->Start(threads)) {
    pool->DetachOwner();
    pool->Release();
    return kTHRDA_StartFailed;
  }
  if (appPool) pool->MarkAppPool();
  {
    zplat::MutexLock lk(&lock_);
    pools_.push_back(pool);
  }
  *out = pool;
  return kTHRDA_Ok;
}

void CThreadPoolMgr::Unregister(CTaskThreadPool* pool) {
  zplat::MutexLock lk(&lock_);
  pools_.erase(std::remove(pools_.begin(), pools_.end(), pool), pools_.end());
}

bool CThreadPoolMgr::IsRegistered(CTaskThreadPool* pool) {
  zplat::MutexLock lk(&lock_);
  return std::find(pools_.begin(), pools_.end(), pool) != pools_.end();
}

int32_t CThreadPoolMgr::PoolCount() {
  zplat::MutexLock lk(&lock_);
  return static_cast<int32_t>(pools_.size());
}

void CThreadPoolMgr::MonitorTick() {
  const uint32_t now = zplat::GetTickCount();
  const bool reap = static_cast<uint32_t>(now - lastReap_) >= kReapPeriodMs;
  if (reap) lastReap_ = now;
  zplat::MutexLock lk(&lock_);
  for (CTaskThreadPool* pool : pools_) {
    // A pool at its growth limit (or shutting down) gets no worker; its tasks keep waiting.
    if (pool->HasStalledTask(kStallMs)) (void)pool->StartOneWorker();
    if (reap) pool->ReapEndedWorkers();
  }
}

void CThreadPoolMgr::MonitorMain() {
  while (!quit_.Wait(kMonitorPeriodMs)) MonitorTick();
}

CThreadPoolMgr* CurrentManager() {
  zplat::MutexLock lk(&g_lock);
  return g_manager;
}

CTaskThreadPool* CurrentAppPool() {
  zplat::MutexLock lk(&g_lock);
  return g_appPool;
}

void ForgetAppPool(CTaskThreadPool* pool) {
  zplat::MutexLock lk(&g_lock);
  if (g_appPool == pool) g_appPool = nullptr;
}

void ForgetManager(CThreadPoolMgr* mgr) {
  zplat::MutexLock lk(&g_lock);
  ForgetManagerLocked(mgr);
}

}  // namespace kernova

using kernova::CTaskThreadPool;
using kernova::CThreadPoolMgr;
using kernova::g_appPool;
using kernova::g_lock;
using kernova::g_manager;

int32_t THRDA_ThreadPoolInit(void) {
  // Without a manager after a failure here, the create exports report it.
  zplat::GuardExport("THRDA_ThreadPoolInit", [&] {
    zplat::MutexLock lk(&g_lock);
    if (g_manager && g_manager->TryAddRef()) return;
    // None yet, or the last one is on its way out: that one keeps its pools and goes.
    if (g_manager) kernova::ForgetManagerLocked(g_manager);
    g_manager = new CThreadPoolMgr(true);
  });
  return 0;
}

void THRDA_ThreadPoolRelease(void) {
  CThreadPoolMgr* dying = nullptr;
  {
    zplat::MutexLock lk(&g_lock);
    if (g_manager && g_manager->DropRef() > 0) return;
    dying = g_manager;
    if (dying) kernova::ForgetManagerLocked(dying);
  }
  // Outside the lock: stopping the pools waits for running tasks, which may call the exports.
  delete dying;
  // The last release leaves no thread behind, not even one finishing a pool that a task
  // released.
  CTaskThreadPool::JoinDestroyHelpers();
}

int32_t THRDA_CreateThreadPool(IThreadPool** out, int32_t threads) {
  if (!out) return kTHRDA_NullOut;
  return zplat::GuardExport<int32_t>("THRDA_CreateThreadPool", kTHRDA_StartFailed, [&]() -> int32_t {
    zplat::MutexLock lk(&g_lock);
    if (!g_manager || g_manager->RefCount() <= 0) return kTHRDA_NoManager;
    CTaskThreadPool* pool = nullptr;
    const int32_t r = g_manager->CreatePool(threads, false, &pool);
    if (r == kTHRDA_Ok) *out = pool;
    return r;
  });
}

int32_t THRDA_CreateAppThreadPool(IThreadPool** out, int32_t threads) {
  if (!out) return kTHRDA_NullOut;
  return zplat::GuardExport<int32_t>("THRDA_CreateAppThreadPool", kTHRDA_StartFailed, [&]() -> int32_t {
    zplat::MutexLock lk(&g_lock);
    if (!g_manager || g_manager->RefCount() <= 0) return kTHRDA_NoManager;
    // A pool whose count already reached 0 is on its way out and is not handed out again.
    if (g_appPool && g_appPool->TryAddRef()) {
      *out = g_appPool;
      return kTHRDA_Ok;
    }
    CTaskThreadPool* pool = nullptr;
    const int32_t r = g_manager->CreatePool(threads, true, &pool);
    if (r != kTHRDA_Ok) {
      g_appPool = nullptr;
      return r;
    }
    g_appPool = pool;
    *out = pool;
    return kTHRDA_Ok;
  });
}
