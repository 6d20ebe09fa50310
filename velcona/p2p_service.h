// CP2PService: what the registry, the exports, the sessions and the members ask of a hosted
// conference service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "velcona/media_result.h"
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
  virtual std::u16string session_id() { return {}; }
  // The registry that lists the service hands it the way out: the service calls `leave` with
  // its session id to be taken out of the registry and stopped.
  virtual void SetLeave(std::function<void(const char16_t*)> leave) { (void)leave; }
  virtual bool IsStarted() = 0;
  // A media operation for this conference: kNotHandled when it is not for this service.
  virtual int32_t OnMediaOperate(const VCNS_MEDIA_OPERATE& op) = 0;
  // Due for removal at `now`: past its time-out with no live member.
  virtual bool IsTimedOut(uint32_t now) = 0;
};
