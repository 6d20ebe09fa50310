/*
 * Builds events and semaphores on one shared wait, WaitForAny. It tries the objects in turn and
 * registers its Waiter, which lives on the stack, with those that are not signalled; Set and
 * Release change the state and notify under the object's lock. A notification only says that
 * something changed: the woken thread unregisters and starts again from index 0, so several
 * threads may wake for one unit and the losers go back to waiting. Locks are taken object first,
 * waiter second.
 */
#include "platform/sync.h"

#include <algorithm>
#include <chrono>

namespace zplat {

// One waiter per WaitForAny call, registered with every object it waits on.
struct Waiter {
  Mutex mu;
  CondVar cv{&mu};
  bool notified GUARDED_BY(mu) = false;
};

void Waitable::NotifyLocked() {
  for (Waiter* w : waiters_) {
    MutexLock lk(&w->mu);
    w->notified = true;
    w->cv.Signal();
  }
}

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}

void Event::Set() {
  MutexLock lk(&mu_);
  set_ = true;
  NotifyLocked();
}

void Event::Reset() {
  MutexLock lk(&mu_);
  set_ = false;
}

bool Event::IsSet() {
  MutexLock lk(&mu_);
  return set_;
}

bool Event::TryAcquireLocked() {
  if (!set_) return false;
  // An automatic event lets one wait through per signal; a manual one stays set until Reset.
  if (!manual_) set_ = false;
  return true;
}

bool Event::Wait(uint32_t timeoutMs) {
  Waitable* self = this;
  return WaitForAny(&self, 1, timeoutMs) == 0;
}

Semaphore::Semaphore(int32_t initial, int32_t maximum) : count_(initial), max_(maximum) {}

bool Semaphore::Release(int32_t count, int32_t* previous) {
  MutexLock lk(&mu_);
  // Subtracting keeps the check from overflowing: with a maximum of 5 and a count of 3, releasing
  // 2 passes and releasing 3 is refused.
  if (count < 1 || count > max_ - count_) return false;
  if (previous) *previous = count_;
  count_ += count;
  NotifyLocked();
  return true;
}

bool Semaphore::TryAcquireLocked() {
  if (count_ <= 0) return false;
  --count_;
  return true;
}

bool Semaphore::Wait(uint32_t timeoutMs) {
  Waitable* self = this;
  return WaitForAny(&self, 1, timeoutMs) == 0;
}

int WaitForAny(Waitable* const* objects, int count, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Waiter waiter;
  for (;;) {
    // Check in index order; register on each object under its lock so no signal is missed.
    int registered = 0;
    int got = kWaitTimeout;
    for (int i = 0; i < count; ++i) {
      Waitable* o = objects[i];
      MutexLock lk(&o->mu_);
      if (o->TryAcquireLocked()) {
        got = i;
        break;
      }
      o->waiters_.push_back(&waiter);
      ++registered;
    }
    // NotifyLocked touches a Waiter only under the object's lock, so once this has taken that lock
    // and removed the pointer, the object can no longer reach the Waiter. That must happen before
    // every return, since the Waiter dies with the call.
    auto unregister = [&] {
      for (int i = 0; i < registered; ++i) {
        Waitable* o = objects[i];
        MutexLock lk(&o->mu_);
        auto& v = o->waiters_;
        v.erase(std::remove(v.begin(), v.end(), &waiter), v.end());
      }
    };
    if (got != kWaitTimeout) {
      unregister();
      return got;
    }
    bool timedOut = false;
    {
      MutexLock lk(&waiter.mu);
      while (!waiter.notified) {
        if (timeoutMs == kInfinite) {
          waiter.cv.Wait();
        } else if (!waiter.cv.WaitUntil(deadline)) {
          timedOut = !waiter.notified;
          break;
        }
      }
      waiter.notified = false;
    }
    unregister();
    if (timedOut) {
      // One last look: a signal may have landed together with the deadline.
      for (int i = 0; i < count; ++i) {
        MutexLock lk(&objects[i]->mu_);
        if (objects[i]->TryAcquireLocked()) return i;
      }
      return kWaitTimeout;
    }
  }
}

}  // namespace zplat
