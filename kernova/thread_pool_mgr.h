// CThreadPoolMgr: the process-wide register of pools and its monitor thread, which adds a worker
// to any pool whose queue has stalled while every worker is busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "ibase.h"
#include "platform/mutex.h"
#include "platform/sync.h"

namespace kernova {

class CTaskThreadPool;

// The monitor wakes twice a second: often enough that a stalled queue is noticed quickly,
// rare enough that an idle process stays quiet.
constexpr uint32_t kMonitorPeriodMs = 500;
// A task queued this long while every worker is busy earns its pool one more worker.
constexpr uint32_t kStallMs = 2000;
// Ended worker threads are joined at most once a minute; they cost nothing meanwhile.
constexpr uint32_t kReapPeriodMs = 60000;

class CThreadPoolMgr final : public IBase {
 public:
  // runMonitor false leaves the monitor to the caller (MonitorTick), for tests.
  explicit CThreadPoolMgr(bool runMonitor);
  CThreadPoolMgr(const CThreadPoolMgr&) = delete;
  CThreadPoolMgr& operator=(const CThreadPoolMgr&) = delete;
  // Stops the monitor, then shuts down and destroys every pool still registered.
  virtual ~CThreadPoolMgr();

  int32_t AddRef() override;
  int32_t Release() override;
  [[nodiscard]] bool TryAddRef();  // fails once the count reached 0
  int32_t DropRef();       // takes one reference without destroying; returns the new count
  int32_t RefCount() const { return ref_.load(std::memory_order_acquire); }

  // Creates a pool of this manager, starts it and registers it. 0 or -1 (THRDA_ results).
  [[nodiscard]] int32_t CreatePool(int32_t threads, bool appPool, CTaskThreadPool** out) EXCLUDES(lock_);
  void Unregister(CTaskThreadPool* pool) EXCLUDES(lock_);
  bool IsRegistered(CTaskThreadPool* pool) EXCLUDES(lock_);
  int32_t PoolCount() EXCLUDES(lock_);

  // One pass of the monitor: at most one new worker per stalled pool, and the reaping of
  // ended workers when a reap period has passed since the last one.
  void MonitorTick() EXCLUDES(lock_);

 private:
  void MonitorMain();

  std::atomic<int32_t> ref_{1};
  std::thread monitor_;
  zplat::Event quit_{true};
  zplat::Mutex lock_;  // taken before any pool's own locks
  std::vector<CTaskThreadPool*> pools_ GUARDED_BY(lock_);
  uint32_t lastReap_;  // monitor thread only
};

// Process-wide state behind the exports.
CThreadPoolMgr* CurrentManager();   // not referenced; tests only
CTaskThreadPool* CurrentAppPool();  // not referenced; tests only
// Clears the application pool pointer when it still names this pool.
void ForgetAppPool(CTaskThreadPool* pool);
// Clears the manager pointer (and its application pool) when they still name this manager.
void ForgetManager(CThreadPoolMgr* mgr);

}  // namespace kernova
