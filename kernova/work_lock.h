// The locks of a pool's queue. Their holders keep them for a few instructions at a time, so a
// waiter spins briefly before it sleeps in the kernel (an adaptive mutex) instead of paying a
// futex round trip on every collision. Annotated like zplat::Mutex, so the compiler checks
// what each of them guards.
#pragma once

#include <pthread.h>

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
  friend class WorkSignal;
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

}  // namespace kernova
