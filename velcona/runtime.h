// What every Velcona object may need of the module at run time, without the registries: the
// shared timer queue and the release thread that takes final releases away from the workers.
//
// Threads: every function may be called from any thread. The queue and the release thread live
// until the module unloads.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/timer_queue.h"

namespace velcona {

// The shared timer queue, made when missing (nullptr when that failed).
zplat::TimerQueue* TimerQueue();
// Deletes a timer of the shared queue (with `wait`, after its running tick); nothing when the
// queue is gone.
void DeleteTimer(zplat::TimerQueue::TimerId id, bool wait);
// The module's unload: makes sure the queue's holder outlives a caller that is made after this
// call, so that the caller's own unload may still stop the queue (StopTimerQueue).
void HoldRuntime();
// Ends the shared queue, waiting for a running tick, so that no tick outlives what it uses.
void StopTimerQueue();

// ---- Final releases away from the workers
//
// A channel worker or a link task that delivers an event holds the service and the member it
// reports to. Should its reference be the last one, destroying them there would stop that very
// worker (or release the pool the task runs on) from inside it. While a worker delivers, it is
// marked with a WorkerScope; objects made with MakeWorkerShared that die on a marked thread are
// deleted on the module's release thread instead.
class WorkerScope {
 public:
  WorkerScope();
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;
};
// True inside a WorkerScope on this thread.
bool OnWorkerThread();
// Runs `deletion` on the release thread (started on first need).
void DeleteOnReleaseThread(std::function<void()> deletion);
// Returns once every deletion handed over so far has run (at once on the release thread itself).
void WaitForReleases();

// A shared object whose final release on a marked worker happens on the release thread.
template <typename T, typename... Args>
std::shared_ptr<T> MakeWorkerShared(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* p) {
    if (OnWorkerThread())
      DeleteOnReleaseThread([p] { delete p; });
    else
      delete p;
  });
}

}  // namespace velcona
