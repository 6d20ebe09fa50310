// The lock and wake-up signal of a pool's queue. The producer and the workers hold the lock
// for a few instructions at a time, so a waiter spins briefly before it sleeps in the kernel
// (an adaptive mutex) instead of paying a futex round trip on every collision.
#pragma once

#include <pthread.h>

namespace kernova {

class WorkLock {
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
  void lock() { pthread_mutex_lock(&mu_); }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  friend class WorkSignal;
  pthread_mutex_t mu_;
};

class WorkSignal {
 public:
  WorkSignal() { pthread_cond_init(&cv_, nullptr); }
  ~WorkSignal() { pthread_cond_destroy(&cv_); }
  WorkSignal(const WorkSignal&) = delete;
  WorkSignal& operator=(const WorkSignal&) = delete;
  // Called with the lock held; returns with it held once pred() is true.
  template <typename Pred>
  void Wait(WorkLock& lock, Pred pred) {
    while (!pred()) pthread_cond_wait(&cv_, &lock.mu_);
  }
  void NotifyOne() { pthread_cond_signal(&cv_); }
  void NotifyAll() { pthread_cond_broadcast(&cv_); }

 private:
  pthread_cond_t cv_;
};

}  // namespace kernova
