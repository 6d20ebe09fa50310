// The cap of unanswered incoming peer sessions, per caller and in all.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "platform/mutex.h"

namespace velcona {

// An incoming peer session gathers (sockets and channel threads) before the user answers it and
// keeps that until the answer or the sweep's time-out, so unanswered ones are capped: a caller
// that rings a few times at once stays within its own cap, and callers together cannot take
// the process's threads and descriptors.
constexpr size_t kMaxUnansweredPerCaller = 4;
constexpr size_t kMaxUnansweredInAll = 32;

// The slots of unanswered incoming sessions, per caller and in all.
class CIncomingSlots {
 public:
  // True and one slot for `caller`; false when the caller or everyone is at the cap. A refusal
  // is logged once per caller until that caller's slots (or all slots) are free again.
  bool Take(const std::u16string& caller);
  void Give(const std::u16string& caller);
  size_t HeldForTesting();

 private:
  struct Caller {
    size_t held = 0;
    bool logged = false;
  };
  // Callers remembered only for their refusal record; past this many the rest go unlogged.
  static constexpr size_t kMaxCallers = 256;
  zplat::Mutex mu_;
  std::map<std::u16string, Caller> callers_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;
};

// The process's slots.
CIncomingSlots& IncomingSlots();

}  // namespace velcona
