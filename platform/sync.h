// Waitable objects in the shape that the pools and workers expect: events (manual or automatic
// reset), counting semaphores, and a wait for any of several objects that reports the lowest
// signalled index first, so a quit event placed first always wins over queued work.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/api.h"
#include "platform/mutex.h"

namespace zplat {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;

struct Waiter;

class ZPLAT_API Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

 protected:
  friend ZPLAT_API int WaitForAny(Waitable* const* objects, int count, uint32_t timeoutMs);
  // Consumes the signal when it is there.
  [[nodiscard]] virtual bool TryAcquireLocked() REQUIRES(mu_) = 0;
  void NotifyLocked() REQUIRES(mu_);  // wakes the registered waiters

  Mutex mu_;
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
};

class ZPLAT_API Event : public Waitable {
 public:
  explicit Event(bool manualReset, bool initiallySet = false);
  void Set();
  void Reset();
  bool IsSet();
  // True when the event was (and, for automatic reset, is no longer) set; false on time-out.
  bool Wait(uint32_t timeoutMs = kInfinite);

 protected:
  bool TryAcquireLocked() override REQUIRES(mu_);

 private:
  const bool manual_;
  bool set_ GUARDED_BY(mu_);
};

class ZPLAT_API Semaphore : public Waitable {
 public:
  Semaphore(int32_t initial, int32_t maximum);
  // Adds count units; false (nothing added) when that would pass the maximum.
  [[nodiscard]] bool Release(int32_t count = 1, int32_t* previous = nullptr);
  // True when a unit was taken; false on time-out.
  bool Wait(uint32_t timeoutMs = kInfinite);

 protected:
  bool TryAcquireLocked() override REQUIRES(mu_);

 private:
  int32_t count_ GUARDED_BY(mu_);
  const int32_t max_;
};

// Waits until one object is signalled, consumes it and returns its index (the lowest index
// when several are), or kWaitTimeout.
ZPLAT_API int WaitForAny(Waitable* const* objects, int count, uint32_t timeoutMs);

}  // namespace zplat
