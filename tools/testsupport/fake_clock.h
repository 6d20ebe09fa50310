// Test helper: replaces the platform tick while it lives; the test moves it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace zvtest {

class FakeClock {
 public:
  FakeClock() {
    now_.store(1000000);
    zplat::SetTickSource(&Now);
  }
  ~FakeClock() { zplat::SetTickSource(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  void Advance(uint32_t ms) { now_.fetch_add(ms); }

 private:
  static uint32_t Now() { return now_.load(); }
  static inline std::atomic<uint32_t> now_{0};
};

}  // namespace zvtest
