// A timer queue: periodic and one-shot timers whose callbacks run on the queue's own thread,
// one at a time, in order of their due ticks. Used where callbacks must run without a message
// loop (a module's session sweep, per-session relay timers).
//
// Threads: Create and Delete may be called from any thread, including from a callback of the
// same queue. Deleting a timer with `wait` returns only after a callback of that timer that is
// running has ended, except on the queue's own thread (a callback deleting itself), where waiting
// would never end. Destroying the queue cancels every timer and waits the same way; destroyed
// from one of its own callbacks, the queue's thread finishes that callback and ends by itself.
//
// Time is the platform tick (platform/clock.h); while a test replaces it, the thread looks at it
// every few milliseconds, so advancing the replaced tick fires what became due.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/api.h"

namespace zplat {

class ZPLAT_API TimerQueue {
 public:
  using Callback = std::function<void()>;
  using TimerId = uint64_t;

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Starts a timer that first fires dueMs after now and then every periodMs (0: once).
  // Returns its id (never 0), or 0 when the queue's thread could not be started.
  TimerId Create(uint32_t dueMs, uint32_t periodMs, Callback callback);
  // Cancels a timer; see the header comment for `wait`. False when no such timer exists
  // (never created, already deleted, or a one-shot timer that has fired).
  bool Delete(TimerId id, bool wait);
  // True on the queue's own thread (inside one of its callbacks).
  bool OnTimerThread() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zplat
