#include "velcona/module.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace velcona {

namespace {

struct ModuleState {
  // The module's unload: the timer queue goes first, waiting for a running tick, so no
  // callback outlives what it uses.
  ~ModuleState() {
    std::unique_ptr<zplat::TimerQueue> dying;
    {
      zplat::MutexLock hold(&mu);
      dying = std::move(queue);
      sweep = 0;
    }
    dying.reset();
  }

  zplat::Mutex mu;
  std::shared_ptr<CP2PConnects> connects GUARDED_BY(mu);
  std::shared_ptr<CP2PServices> services GUARDED_BY(mu);
  std::unique_ptr<zplat::TimerQueue> queue GUARDED_BY(mu);
  zplat::TimerQueue::TimerId sweep GUARDED_BY(mu) = 0;
  uint8_t proxy_block[kProxyBlockBytes] GUARDED_BY(mu) = {};
};

ModuleState& State() {
  static ModuleState state;
  return state;
}

thread_local int t_worker_depth = 0;

// The release thread: runs handed-over deletions in order. It ends with the module (the static's
// destructor runs what is left and joins it), so no deletion outlives the module's code.
class Releaser {
 public:
  ~Releaser() {
    std::thread thread;
    {
      zplat::MutexLock hold(&mu_);
      stopping_ = true;
      cv_.SignalAll();
      thread.swap(thread_);
    }
    if (thread.joinable()) thread.join();
  }
  void Add(std::function<void()> deletion) {
    zplat::MutexLock hold(&mu_);
    queue_.push_back(std::move(deletion));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.SignalAll();
  }
  void Wait() {
    if (std::this_thread::get_id() == thread_id_.load()) return;
    zplat::MutexLock hold(&mu_);
    while (!queue_.empty() || running_) cv_.Wait();
  }

 private:
  void Loop() {
    thread_id_.store(std::this_thread::get_id());
    for (;;) {
      std::function<void()> next;
      {
        zplat::MutexLock hold(&mu_);
        running_ = false;
        cv_.SignalAll();
        while (queue_.empty() && !stopping_) cv_.Wait();
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
      }
      next();
    }
  }

  zplat::Mutex mu_;
  zplat::CondVar cv_{&mu_};
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
  std::atomic<std::thread::id> thread_id_{};
};

Releaser& Releases() {
  static Releaser releaser;
  return releaser;
}

}  // namespace

std::shared_ptr<CP2PConnects> Connects(bool create) {
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  if (!s.connects && create) s.connects = std::make_shared<CP2PConnects>();
  return s.connects;
}

std::shared_ptr<CP2PServices> Services(bool create) {
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  if (!s.services && create) s.services = std::make_shared<CP2PServices>();
  return s.services;
}

zplat::TimerQueue* TimerQueue() {
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  if (!s.queue) s.queue = std::make_unique<zplat::TimerQueue>();
  return s.queue.get();
}

void DeleteTimer(zplat::TimerQueue::TimerId id, bool wait) {
  if (id == 0) return;
  ModuleState& s = State();
  zplat::TimerQueue* queue;
  {
    zplat::MutexLock hold(&s.mu);
    queue = s.queue.get();
  }
  // The queue lives until the module unloads, so it outlives this call.
  if (queue) queue->Delete(id, wait);
}

void StartSweep() {
  zplat::TimerQueue* queue = TimerQueue();
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  if (s.sweep != 0 || !queue) return;
  // Created under the lock, so two creators never start two sweeps; the tick itself takes the
  // lock only to read the registries.
  s.sweep = queue->Create(kSweepPeriodMs, kSweepPeriodMs, [] { Sweep(zplat::GetTickCount()); });
}

void Sweep(uint32_t now) {
  if (std::shared_ptr<CP2PServices> services = Services(false)) services->CheckServiceTimeouts(now);
  if (std::shared_ptr<CP2PConnects> connects = Connects(false)) CheckSessionTimeouts(connects.get(), now);
}

void ReleaseRegistries() {
  ModuleState& s = State();
  zplat::TimerQueue* queue;
  zplat::TimerQueue::TimerId sweep;
  {
    zplat::MutexLock hold(&s.mu);
    queue = s.queue.get();
    sweep = s.sweep;
    s.sweep = 0;
  }
  // The queue itself lives until the module unloads, so it outlives this call.
  if (queue && sweep != 0) queue->Delete(sweep, true);
  std::shared_ptr<CP2PServices> services;
  {
    zplat::MutexLock hold(&s.mu);
    s.connects.reset();
    services = std::move(s.services);
  }
  if (services) services->CloseAll();
  services.reset();
  WaitForReleases();
}

void SetProxyBlock(const uint8_t* block) {
  if (!block) return;
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  std::memcpy(s.proxy_block, block, sizeof s.proxy_block);
}

void GetProxyBlock(uint8_t (&out)[kProxyBlockBytes]) {
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  std::memcpy(out, s.proxy_block, sizeof out);
}

WorkerScope::WorkerScope() { ++t_worker_depth; }
WorkerScope::~WorkerScope() { --t_worker_depth; }
bool OnWorkerThread() { return t_worker_depth > 0; }

void DeleteOnReleaseThread(std::function<void()> deletion) { Releases().Add(std::move(deletion)); }

void WaitForReleases() { Releases().Wait(); }

bool SweepRunningForTesting() {
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  return s.sweep != 0;
}

}  // namespace velcona
