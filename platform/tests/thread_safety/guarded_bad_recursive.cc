// Must fail under -Wthread-safety -Werror: a field guarded by a re-entrant mutex read without it.
#include "platform/mutex.h"

class Loader {
 public:
  int Loads() { return loads_; }

 private:
  zplat::RecursiveMutex mu_;
  int loads_ GUARDED_BY(mu_) = 0;
};

int main() {
  Loader l;
  return l.Loads();
}
