// The locks of a pool's queue. Their holders keep them for a few instructions at a time, so a
// waiter spins briefly before it sleeps in the kernel (an adaptive mutex) instead of paying a
// futex round trip on every collision.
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

}  // namespace kernova
