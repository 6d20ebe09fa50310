// The lock of a pool's queue, and the wait of its sleeping workers. The lock's holders keep it
// for a few instructions at a time, so a waiter spins briefly before it sleeps in the kernel
// (an adaptive mutex) instead of paying a futex round trip on every collision. Annotated like
// zplat::Mutex, so the compiler checks what it guards.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/mutex.h"

namespace kernova {

class CAPABILITY("mutex") WorkLock {
 public:
  WorkLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~WorkLock() { pthread_mutex_destroy(&mu_); }
  WorkLock(const WorkLock&) = delete;
  WorkLock& operator=(const WorkLock&) = delete;
  void lock() ACQUIRE() { pthread_mutex_lock(&mu_); }
  void unlock() RELEASE() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

// Holds a WorkLock for its scope.
class SCOPED_CAPABILITY WorkLockHold {
 public:
  explicit WorkLockHold(WorkLock* lock) ACQUIRE(lock) : lock_(lock) { lock_->lock(); }
  ~WorkLockHold() RELEASE() { lock_->unlock(); }
  WorkLockHold(const WorkLockHold&) = delete;
  WorkLockHold& operator=(const WorkLockHold&) = delete;

 private:
  WorkLock* const lock_;
};

// Sleeping on a counter: WaitWhileEqual returns once the value differs from `seen` (or on a
// spurious wake-up), Wake lets up to n waiters go and says how many it woke. The kernel
// compares the value when the waiter goes to sleep, so a change made just before is never
// slept through. Straight to the kernel: std::atomic::wait first yields a few times, which on
// a busy machine hands the CPU to other processes and makes a wake-up wait for the next time
// slice. A waiter sleeps under a tag (any non-zero bits); Wake with tags lets go only waiters
// whose tag shares a bit with them, so a waker can pick whom it wakes.
constexpr uint32_t kAnyWaiter = FUTEX_BITSET_MATCH_ANY;
inline void WaitWhileEqual(std::atomic<int32_t>& word, int32_t seen, uint32_t tag = kAnyWaiter) {
  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the kernel waits on a plain int");
  syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr, tag);
}
inline int32_t Wake(std::atomic<int32_t>& word, int32_t n, uint32_t tags = kAnyWaiter) {
  const long woken =
      syscall(SYS_futex, reinterpret_cast<int32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE, n, nullptr, nullptr, tags);
  return woken > 0 ? static_cast<int32_t>(woken) : 0;
}

}  // namespace kernova
