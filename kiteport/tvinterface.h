// TVIntefaceWrap<I>: the three root operations of TVInteface for an interface I derived from
// it, with an interlocked count that starts at 1 (the creator holds the first reference). Its
// virtual destructor follows I's own operations in the vtable.
#pragma once

#include <atomic>
#include <cstdint>

#include "kiteport/kiteport.h"

template <class I>
class TVIntefaceWrap : public I {
 public:
  TVInteface* AddRef() override {
    count_.fetch_add(1, std::memory_order_relaxed);
    return this;
  }
  int32_t Release() override {
    const int32_t n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }
  int32_t RefCount() override { return count_.load(std::memory_order_acquire); }
  virtual ~TVIntefaceWrap() = default;

 protected:
  TVIntefaceWrap() = default;
  TVIntefaceWrap(const TVIntefaceWrap&) = delete;
  TVIntefaceWrap& operator=(const TVIntefaceWrap&) = delete;

 private:
  std::atomic<int32_t> count_{1};
};
