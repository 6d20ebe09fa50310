// Compiles cleanly under -Wthread-safety: every guarded field is touched with its lock held.
#include "platform/mutex.h"

class Counter {
 public:
  void Add(int n) {
    zplat::MutexLock hold(&mu_);
    AddLocked(n);
  }

 private:
  void AddLocked(int n) REQUIRES(mu_) { value_ += n; }
  zplat::Mutex mu_;
  int value_ GUARDED_BY(mu_) = 0;
};

// The re-entrant form: the analysis checks its guarded fields the same way.
class Loader {
 public:
  void Load() {
    zplat::RecursiveMutexLock hold(&mu_);
    ++loads_;
  }

 private:
  zplat::RecursiveMutex mu_;
  int loads_ GUARDED_BY(mu_) = 0;
};

int main() {
  Counter c;
  c.Add(1);
  Loader l;
  l.Load();
  return 0;
}
