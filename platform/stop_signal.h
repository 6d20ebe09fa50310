// Stop-aware waiting for worker threads. Every sleep and every socket wait of a worker goes
// through WaitFd, which also wakes when the stop signal of the calling thread fires, so a
// stop never has to wait out a time-out and no thread is ever killed.
//
// A CUtilThread (util_thread.h) gives each run of its thread a StopSignal and makes it the
// thread's current one; other threads have none and wait only on their descriptor and time.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>

#include "platform/api.h"

namespace zplat {

// A one-shot flag with an eventfd that becomes readable once the flag is set.
class ZPLAT_API StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the flag and wakes every wait on it; later calls do nothing.
  void Stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // The eventfd, or -1 when none could be made (waits then look at the flag in short slices).
  int fd() const { return fd_; }

 private:
  std::atomic<bool> stopped_{false};
  const int fd_;
};

// The stop signal of the CUtilThread run that executes the caller, or nullptr on any other
// thread.
ZPLAT_API StopSignal* CurrentStopSignal();
// Installs the current thread's signal (CUtilThread does this at the start of each run).
ZPLAT_API void SetCurrentStopSignal(StopSignal* signal);

enum class WaitResult {
  kReady,    // the descriptor has one of the asked events (or an error or hang-up to collect)
  kTimeout,  // the time passed first
  kStopped,  // the calling thread's stop signal fired
  kError,    // poll failed
};

// Waits until `fd` shows one of `events` (POLLIN, POLLOUT), `timeout_ms` passes (negative:
// no limit) or the calling thread's stop signal fires. A negative `fd` only waits for the time
// or the stop. A stop already set returns kStopped at once, before looking at the descriptor.
[[nodiscard]] ZPLAT_API WaitResult WaitFd(int fd, short events, int timeout_ms);

// Sleeps `ms` milliseconds; false when the calling thread's stop signal ended the sleep early.
ZPLAT_API bool SleepUnlessStopped(uint32_t ms);

}  // namespace zplat
