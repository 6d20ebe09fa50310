#include "velcona/module.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace velcona {

namespace {

struct ModuleState {
  // The runtime's holder is made first, so that it is destroyed after this state.
  ModuleState() { HoldRuntime(); }
  // The module's unload: the timer queue goes first, waiting for a running tick, so no
  // callback outlives what it uses.
  ~ModuleState() {
    {
      zplat::MutexLock hold(&mu);
      sweep = 0;
    }
    StopTimerQueue();
  }

  zplat::Mutex mu;
  std::shared_ptr<CP2PConnects> connects GUARDED_BY(mu);
  std::shared_ptr<CP2PServices> services GUARDED_BY(mu);
  zplat::TimerQueue::TimerId sweep GUARDED_BY(mu) = 0;
  uint8_t proxy_block[kProxyBlockBytes] GUARDED_BY(mu) = {};
};

ModuleState& State() {
  static ModuleState state;
  return state;
}

}  // namespace

std::shared_ptr<CP2PConnects> Connects(bool create) {
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  if (!s.connects && create) s.connects = std::make_shared<CP2PConnects>([] { return Services(true); });
  return s.connects;
}

std::shared_ptr<CP2PServices> Services(bool create) {
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  if (!s.services && create) s.services = std::make_shared<CP2PServices>();
  return s.services;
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
  zplat::TimerQueue::TimerId sweep;
  {
    zplat::MutexLock hold(&s.mu);
    sweep = s.sweep;
    s.sweep = 0;
  }
  DeleteTimer(sweep, true);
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

bool SweepRunningForTesting() {
  ModuleState& s = State();
  zplat::MutexLock hold(&s.mu);
  return s.sweep != 0;
}

}  // namespace velcona
