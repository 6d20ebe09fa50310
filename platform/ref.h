// One holder for a reference-counted object (anything with Release(): IBase objects, tasks,
// codecs, document nodes). It owns exactly one reference and drops it when it goes, so a
// function with many exits needs no Release() on each of them.
#pragma once

#include <utility>

namespace zplat {

template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns (no AddRef).
  explicit Ref(T* owned) : p_(owned) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.detach()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(other.detach());
    return *this;
  }

  // The out slot for a call that hands over a new reference.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference back to the caller, who must release it.
  [[nodiscard]] T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Drops the held reference and takes over `owned` (no AddRef).
  void reset(T* owned = nullptr) {
    T* old = p_;
    p_ = owned;
    if (old) old->Release();
  }

 private:
  T* p_ = nullptr;
};

}  // namespace zplat
