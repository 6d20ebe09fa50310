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

int main() {
  Counter c;
  c.Add(1);
  return 0;
}
