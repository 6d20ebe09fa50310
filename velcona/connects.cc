#include "velcona/connects.h"

#include <algorithm>

#include "platform/utf.h"
#include "velcona/vlog.h"

void CP2PConnects::Add(CP2PConnect* session) {
  if (!session) return;
  zplat::MutexLock hold(&mu_);
  sessions_.push_back(session);
}

zplat::Ref<CP2PConnect> CP2PConnects::Find(const char16_t* key) {
  if (!key) return {};
  zplat::MutexLock hold(&mu_);
  for (CP2PConnect* s : sessions_) {
    if (s && s->HasSessionId(key))
      return s->TryAddRef() ? zplat::Ref<CP2PConnect>(s) : zplat::Ref<CP2PConnect>();
  }
  return {};
}

void CP2PConnects::Remove(CP2PConnect* session) {
  zplat::MutexLock hold(&mu_);
  auto it = std::find(sessions_.begin(), sessions_.end(), session);
  if (it != sessions_.end()) sessions_.erase(it);
}

std::vector<zplat::Ref<CP2PConnect>> CP2PConnects::CollectTimedOut(uint32_t now) {
  std::vector<zplat::Ref<CP2PConnect>> due;
  zplat::MutexLock hold(&mu_);
  for (CP2PConnect* s : sessions_) {
    if (s && s->IsTimedOut(now) && s->TryAddRef()) due.emplace_back(s);
  }
  return due;
}

size_t CP2PConnects::CountForTesting() {
  zplat::MutexLock hold(&mu_);
  return sessions_.size();
}

void CheckSessionTimeouts(CP2PConnects* registry, uint32_t now) {
  if (!registry) return;
  // The session library and the client's callback run without the registry's lock: a client
  // that releases the session inside event 11 changes the registry, not this list.
  for (zplat::Ref<CP2PConnect>& session : registry->CollectTimedOut(now)) session->TerminateOnTimeout();
}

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
  char who[128];
  zplat::Utf16ToUtf8(caller, who, static_cast<int>(sizeof who));
  VLog("incoming session refused (busy): %zu unanswered from this caller, caller:%s", held_by_caller, who);
  return false;
}

void CIncomingSlots::Give(const std::u16string& caller) {
  zplat::MutexLock hold(&mu_);
  auto it = callers_.find(caller);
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
