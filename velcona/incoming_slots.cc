/*
 * Counts unanswered incoming sessions per caller and in all, both under mu_. Take raises the two
 * counts together and Give lowers them together, so held_ stays the sum of the callers' held. An
 * entry whose held is 0 is there just to remember that a refusal was logged.
 */
#include "velcona/incoming_slots.h"

#include "platform/utf.h"
#include "velcona/vlog.h"

namespace velcona {

bool CIncomingSlots::Take(const std::u16string& caller) {
  size_t held_by_caller = 0;
  {
    zplat::MutexLock hold(&mu_);
    auto it = callers_.find(caller);
    if (it != callers_.end()) held_by_caller = it->second.held;
    if (held_ < kMaxUnansweredInAll && held_by_caller < kMaxUnansweredPerCaller) {
      if (it == callers_.end()) it = callers_.emplace(caller, Caller{}).first;
      ++it->second.held;
      ++held_;
      return true;
    }
    if (it == callers_.end()) {
      if (callers_.size() >= kMaxCallers) return false;
      it = callers_.emplace(caller, Caller{}).first;
    }
    if (it->second.logged) return false;
    it->second.logged = true;
  }
  // Logging waits until mu_ is released, which is why held_by_caller was copied. A caller's fifth
  // Take finds 4 held, is refused and logs 4; a sixth returns at the logged check.
  char who[128];
  zplat::Utf16ToUtf8(caller, who, static_cast<int>(sizeof who));
  VLog("incoming session refused (busy): %zu unanswered from this caller, caller:%s", held_by_caller, who);
  return false;
}

void CIncomingSlots::Give(const std::u16string& caller) {
  zplat::MutexLock hold(&mu_);
  auto it = callers_.find(caller);
  // A Give without a matching Take ends here, so the unsigned counts cannot wrap below 0.
  if (it == callers_.end() || it->second.held == 0) return;
  --it->second.held;
  --held_;
  if (it->second.held == 0) callers_.erase(it);
  // Everything answered: callers refused meanwhile are logged again when they are next refused.
  if (held_ == 0) callers_.clear();
}

size_t CIncomingSlots::HeldForTesting() {
  zplat::MutexLock hold(&mu_);
  return held_;
}

CIncomingSlots& IncomingSlots() {
  static CIncomingSlots* slots = new CIncomingSlots();  // outlives every session, even at exit
  return *slots;
}

}  // namespace velcona
