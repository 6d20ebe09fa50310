// Small text helpers for C-interface arguments, where a null pointer and an empty text mean
// the same thing.
#pragma once

namespace zplat {

template <typename C>
inline constexpr C kNoText[1] = {};

template <typename C>
constexpr bool Empty(const C* s) {
  return s == nullptr || *s == C{};
}

template <typename C>
constexpr const C* OrEmpty(const C* s) {
  return s != nullptr ? s : kNoText<C>;
}

}  // namespace zplat
