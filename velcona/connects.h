// CP2PConnects: the session registry, which finds a session by its session id. It holds plain
// pointers (no reference): a session leaves it in its last Release. A lookup hands out a
// reference of its own, taken under the registry's lock, so the caller may use the session after
// the lock is gone even while another thread releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/mutex.h"
#include "platform/ref.h"
#include "velcona/connect.h"

class CP2PServices;

class CP2PConnects : public std::enable_shared_from_this<CP2PConnects> {
 public:
  // `services` gives the registry of conference services (made when missing): the added
  // sessions get it.
  explicit CP2PConnects(std::function<std::shared_ptr<CP2PServices>()> services)
      : services_(std::move(services)) {}
  // Leaves the sessions alone: they belong to the client.
  virtual ~CP2PConnects() = default;
  CP2PConnects(const CP2PConnects&) = delete;
  CP2PConnects& operator=(const CP2PConnects&) = delete;

  // Lists the session and hands it its home: the way out of this registry (which does nothing
  // once the registry is gone) and the registry of conference services.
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
  const std::function<std::shared_ptr<CP2PServices>()> services_;
  zplat::Mutex mu_;
  std::vector<CP2PConnect*> sessions_ GUARDED_BY(mu_);
};

namespace velcona {

// Ends the sessions that did not connect in time (the sweep's part for sessions).
void CheckSessionTimeouts(CP2PConnects* registry, uint32_t now);

}  // namespace velcona
