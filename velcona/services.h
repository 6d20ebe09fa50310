// CP2PServices: the registry of the conference services this client hosts, one per conference
// session id. The module's exports route media operations to a service first, sweep services
// that outlived their members, remove a user who went offline and close them all. Audio and
// video conferences (media types 1 and 2) and the reliable data relay (media type 32) are served.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mutex.h"
#include "velcona/p2p_service.h"
#include "velcona/velcona.h"
#include "velcona/wire.h"

class CP2PServices : public std::enable_shared_from_this<CP2PServices> {
 public:
  CP2PServices() = default;
  CP2PServices(const CP2PServices&) = delete;
  CP2PServices& operator=(const CP2PServices&) = delete;

  // Creates and starts the service for a conference: 0 with `*out` set, 1 when an argument is
  // missing, 10 when the media type is not served (types 1, 2 and 32 are served). The service
  // gets its way out of this registry before it starts.
  int32_t Create(std::shared_ptr<CP2PService>* out, const __WRVS_MEDIA_SESSIONINFO* info,
                 const P2PServerInfo* server, const char16_t* id);
  // The service of that session id, held for the caller; empty when none.
  std::shared_ptr<CP2PService> Find(const char16_t* key);
  // Takes the service of that session id out of the registry and stops it.
  void Remove(const char16_t* key);
  // Stops and drops the services that timed out at `now`, after leaving the lock.
  void CheckServiceTimeouts(uint32_t now);
  void ContactOffline(const char16_t* user_id);
  // Stops every started service and empties the registry.
  void CloseAll();
  void AddForTesting(std::shared_ptr<CP2PService> service);

 private:
  // Lists the service and hands it its way out of this registry (Remove by its session id),
  // which does nothing once the registry is gone.
  void Add(const std::shared_ptr<CP2PService>& service);
  // A copy of the list, so that services run without the registry's lock.
  std::vector<std::shared_ptr<CP2PService>> Snapshot();

  zplat::Mutex mu_;
  std::vector<std::shared_ptr<CP2PService>> services_ GUARDED_BY(mu_);
};
