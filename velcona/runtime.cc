/*
 * Holds the module's shared timer queue and a thread that runs handed-over deletions, both made on
 * first use. Each sits in a function-local static with its own lock, and slow work such as ending
 * the queue, joining the thread or running a deletion happens outside that lock. A per-thread
 * depth count tells whether the current thread is delivering an event.
 */
#include "velcona/runtime.h"

#include <atomic>
#include <deque>
#include <thread>

#include "platform/mutex.h"

namespace velcona {

namespace {

struct Timers {
  ~Timers() { Stop(); }
  void Stop() {
    std::unique_ptr<zplat::TimerQueue> dying;
    {
      zplat::MutexLock hold(&mu);
      // Only the pointer moves under the lock. Destroying the queue waits for a running tick, and
      // a tick that calls TimerQueue or DeleteTimer needs this same lock.
      dying = std::move(queue);
    }
    dying.reset();
  }

  zplat::Mutex mu;
  std::unique_ptr<zplat::TimerQueue> queue GUARDED_BY(mu);
};

Timers& TheTimers() {
  static Timers timers;
  return timers;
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
      // Joining happens unlocked, because Loop needs the lock to drain the queue.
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
    // On the release thread, waiting would never end: running_ stays true until the current
    // deletion returns.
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
        // Stopping ends the loop only once the queue is empty, so deletions already queued still
        // run.
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so Wait cannot see an empty queue while the popped
        // deletion is still pending.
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

zplat::TimerQueue* TimerQueue() {
  Timers& t = TheTimers();
  zplat::MutexLock hold(&t.mu);
  if (!t.queue) t.queue = std::make_unique<zplat::TimerQueue>();
  return t.queue.get();
}

void DeleteTimer(zplat::TimerQueue::TimerId id, bool wait) {
  if (id == 0) return;
  Timers& t = TheTimers();
  zplat::TimerQueue* queue;
  {
    zplat::MutexLock hold(&t.mu);
    queue = t.queue.get();
  }
  // The queue lives until the module unloads, so it outlives this call.
  if (queue) queue->Delete(id, wait);
}

void HoldRuntime() { (void)TheTimers(); }

void StopTimerQueue() { TheTimers().Stop(); }

// A count rather than a flag: when an inner scope ends at depth 2, the thread stays marked at 1.
WorkerScope::WorkerScope() { ++t_worker_depth; }
WorkerScope::~WorkerScope() { --t_worker_depth; }
bool OnWorkerThread() { return t_worker_depth > 0; }

void DeleteOnReleaseThread(std::function<void()> deletion) { Releases().Add(std::move(deletion)); }

void WaitForReleases() { Releases().Wait(); }

}  // namespace velcona
