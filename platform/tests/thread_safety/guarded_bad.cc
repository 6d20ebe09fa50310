// Must fail under -Wthread-safety -Werror: a guarded field written and a lock-requiring
// function called without the lock.
#include "platform/mutex.h"

class Counter {
 public:
  void Add(int n) {
    value_ += n;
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
