// CUVTimer<T>: one libuv timer whose expiries call a member of its owner T (On_UV_Timer by
// default). Every start repeats after 1 ms, so an owner that does not stop or restart its
// timer in the callback is called again every millisecond.
//
// The handle lives on the heap and ends in its close callback: the timer may be deleted on the
// loop's thread at any time, also inside its own expiry.
#pragma once

#include <uv.h>

#include <cstdint>
#include <new>

template <class T>
class CUVTimer {
 public:
  using Callback = void (T::*)(CUVTimer*);
  static constexpr uint64_t kRepeatMs = 1;

  CUVTimer(uv_loop_t* loop, T* owner, Callback callback = &T::On_UV_Timer)
      : loop_(loop), owner_(owner), callback_(callback) {
    if (!loop) return;
    handle_ = new (std::nothrow) uv_timer_t;
    if (handle_ && uv_timer_init(loop, handle_) != 0) {
      delete handle_;
      handle_ = nullptr;
    }
    if (handle_) handle_->data = this;
  }
  virtual ~CUVTimer() {
    if (!handle_) return;
    uv_timer_stop(handle_);
    handle_->data = nullptr;
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(handle_)))
      uv_close(reinterpret_cast<uv_handle_t*>(handle_),
               [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
  }
  CUVTimer(const CUVTimer&) = delete;
  CUVTimer& operator=(const CUVTimer&) = delete;

  // (Re)starts with the first delay; 0 or the libuv error.
  int Start(uint64_t delay_ms) {
    return handle_ ? uv_timer_start(handle_, &CUVTimer::Trampoline, delay_ms, kRepeatMs) : UV_EINVAL;
  }
  void Stop() {
    if (handle_) uv_timer_stop(handle_);
  }
  void Detach() { owner_ = nullptr; }
  bool IsActive() const { return handle_ && uv_is_active(reinterpret_cast<const uv_handle_t*>(handle_)); }
  bool IsValid() const { return handle_ != nullptr; }
  uv_loop_t* Loop() const { return loop_; }

 private:
  static void Trampoline(uv_timer_t* h) {
    auto* self = static_cast<CUVTimer*>(h->data);
    if (!self) return;
    T* owner = self->owner_;
    const Callback callback = self->callback_;
    if (owner && callback) (owner->*callback)(self);
  }

  uv_loop_t* loop_;
  uv_timer_t* handle_ = nullptr;
  T* owner_;
  Callback callback_;
};
