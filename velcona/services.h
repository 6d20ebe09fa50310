// CP2PServices: the registry of the conference services this client hosts, one per conference
// session id. The module's exports route media operations to a service first, sweep services
// that outlived their members, remove a user who went offline and close them all. Audio and
// video conferences (media types 1 and 2) and the reliable data relay (media type 32) are served.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mutex.h"
#include "velcona/velcona.h"
#include "velcona/wire.h"

class CCFMember;
struct P2PDataFrame;

// A hosted conference service: its operations in slot order, then what the registry and the
// exports ask of it. Member events without a body here do nothing.
class CP2PService {
 public:
  virtual ~CP2PService() = default;
  // 1 started; 0 when already started or without a session record.
  virtual int32_t Start(const __WRVS_MEDIA_SESSIONINFO*, const P2PServerInfo*, const char16_t*) { return 0; }
  virtual void Stop() = 0;
  // A data frame that arrived on a member's channel.
  virtual void OnPacket(CCFMember*, const P2PDataFrame*) {}
  virtual void RemoveMember(const char16_t* user_id) = 0;
  // A member left (by its object, or by its member id).
  virtual void OnMemberLeft(CCFMember*) {}
  virtual void OnMemberLeft(uint16_t) {}
  // A member's channel became active (by its object, or by its member id).
  virtual void OnMemberJoined(CCFMember*) {}
  virtual void OnMemberJoined(uint16_t) {}
  virtual void OnMemberTestPassed(CCFMember*, const P2PCandidate*) {}
  // The session that started the conference names its owner: the owner becomes a member and is
  // offered its connection.
  virtual void PrepareOwner(const char16_t*) {}

  // The conference's session id (the registry key).
  virtual bool HasSessionId(const char16_t* key) = 0;
  virtual bool IsStarted() = 0;
  // A media operation for this conference: 100 when it is not for this service.
  virtual int32_t OnMediaOperate(const VCNS_MEDIA_OPERATE& op) = 0;
  // Due for removal at `now`: past its time-out with no live member.
  virtual bool IsTimedOut(uint32_t now) = 0;
};

class CP2PServices {
 public:
  CP2PServices() = default;
  CP2PServices(const CP2PServices&) = delete;
  CP2PServices& operator=(const CP2PServices&) = delete;

  // Creates and starts the service for a conference: 0 with `*out` set, 1 when an argument is
  // missing, 10 when the media type is not served (types 1, 2 and 32 are served).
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
  // A copy of the list, so that services run without the registry's lock.
  std::vector<std::shared_ptr<CP2PService>> Snapshot();

  zplat::Mutex mu_;
  std::vector<std::shared_ptr<CP2PService>> services_ GUARDED_BY(mu_);
};
