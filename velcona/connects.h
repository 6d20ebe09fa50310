// CP2PConnects: the session registry, which finds a session by its session id. It holds plain
// pointers (no reference): a session leaves it in its last Release. A lookup hands out a
// reference of its own, taken under the registry's lock, so the caller may use the session after
// the lock is gone even while another thread releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/ref.h"
#include "velcona/connect.h"

class CP2PConnects {
 public:
  CP2PConnects() = default;
  // Leaves the sessions alone: they belong to the client.
  virtual ~CP2PConnects() = default;
  CP2PConnects(const CP2PConnects&) = delete;
  CP2PConnects& operator=(const CP2PConnects&) = delete;

  void Add(CP2PConnect* session);
  // The first listed session whose session id equals `key` (read up to its zero or 100 units),
  // with a reference; empty when none (or the one found is already being released).
  zplat::Ref<CP2PConnect> Find(const char16_t* key);
  // Takes the first occurrence out, closing the gap.
  void Remove(CP2PConnect* session);
  // Every session due for the time-out at `now`, each with a reference, collected under the lock;
  // the caller ends them after the lock is gone.
  std::vector<zplat::Ref<CP2PConnect>> CollectTimedOut(uint32_t now);
  size_t CountForTesting();

 private:
  zplat::Mutex mu_;
  std::vector<CP2PConnect*> sessions_ GUARDED_BY(mu_);
};

// Ends the sessions that did not connect in time (the sweep's part for sessions).
void CheckSessionTimeouts(CP2PConnects* registry, uint32_t now);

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
