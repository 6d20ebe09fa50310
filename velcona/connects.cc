/*
 * Keeps a list of plain session pointers behind one mutex and turns them into counted references
 * while that mutex is held. Add gives a session its way back to Remove before listing it. The
 * sweep collects due sessions under the lock and ends them after releasing it.
 */
#include "velcona/connects.h"

#include <algorithm>
#include <utility>

using namespace velcona;

void CP2PConnects::Add(CP2PConnect* session) {
  if (!session) return;
  // The registry must be owned by a shared_ptr, or this pointer is empty and a leaving session is
  // not removed. A strong capture would let each session keep the registry alive.
  std::weak_ptr<CP2PConnects> self = weak_from_this();
  session->SetHome({[self](CP2PConnect* s) {
                      if (std::shared_ptr<CP2PConnects> registry = self.lock()) registry->Remove(s);
                    },
                    services_});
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
    // TryAddRef comes last, so sessions that are not due keep their count unchanged.
    if (s && s->IsTimedOut(now) && s->TryAddRef()) due.emplace_back(s);
  }
  return due;
}

size_t CP2PConnects::CountForTesting() {
  zplat::MutexLock hold(&mu_);
  return sessions_.size();
}

namespace velcona {

void CheckSessionTimeouts(CP2PConnects* registry, uint32_t now) {
  if (!registry) return;
  // The session library and the client's callback run without the registry's lock: a client
  // that releases the session inside event 11 changes the registry, not this list.
  for (zplat::Ref<CP2PConnect>& session : registry->CollectTimedOut(now)) session->TerminateOnTimeout();
}

}  // namespace velcona
