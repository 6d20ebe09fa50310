// The module-wide state of Velcona: the session and service registries (each made on first
// need), the shared timer queue with the 10-second sweep, and the 512-byte block of
// VCNA_SetProxyInfo. The proxy record itself lives with the network helpers (net_util.h).
//
// Threads: every function may be called from any thread, the sweep runs on the timer queue's
// thread. The registries are shared: a caller that got one keeps it alive while it uses it, even
// when MODA_Release drops the module's hold meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/timer_queue.h"
#include "velcona/connects.h"
#include "velcona/services.h"

// The sweep ends sessions that never connected and services without members: every 10 s is
// often enough for time-outs counted in minutes.
constexpr uint32_t kSweepPeriodMs = 10000;
static_assert(kSessionTimeoutMs % kSweepPeriodMs == 0, "a time-out is checked on a sweep boundary");
// Size of the block VCNA_SetProxyInfo keeps beside the proxy record.
constexpr size_t kProxyBlockBytes = 512;

namespace velcona {

// The registries; with `create`, made when missing. Empty when missing and not asked to create.
std::shared_ptr<CP2PConnects> Connects(bool create);
std::shared_ptr<CP2PServices> Services(bool create);
// The shared timer queue, made when missing (nullptr when that failed).
zplat::TimerQueue* TimerQueue();
// Deletes a timer of the shared queue (with `wait`, after its running tick); nothing when the
// queue is gone.
void DeleteTimer(zplat::TimerQueue::TimerId id, bool wait);
// Starts the sweep timer when it does not run yet.
void StartSweep();
// One sweep tick: the services first, then the sessions, with `now` as the time.
void Sweep(uint32_t now);
// MODA_Release: cancels the sweep timer (waiting for a running tick), then drops the session
// registry and closes and drops every service and the service registry.
void ReleaseRegistries();
void SetProxyBlock(const uint8_t* block);
void GetProxyBlock(uint8_t (&out)[kProxyBlockBytes]);
bool SweepRunningForTesting();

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
