/*
 * Reads the session id out of an operation's record and uses it to pick who handles the operation.
 * RouteMediaOperation gets the key's place from RouteOf, asks ServiceRuleOf whether a hosted
 * service with that id may end the routing, and otherwise passes the operation to the session with
 * the same id. The two tables go together: a new operation type needs a case in RouteOf and a
 * decision whether the default in ServiceRuleOf fits it.
 */
#include "velcona/media_route.h"

#include <cstddef>
#include <cstring>

namespace velcona {

namespace {

constexpr int32_t kMissing = 1;

// Where a type keeps its session id.
enum class Source { kNone, kRequest, kData };
struct Route {
  Source source;
  size_t offset;
};

// Each offset belongs to the record type named beside it. A type without a case gives kNone and
// ends as kNotHandled before either registry is searched.
Route RouteOf(int32_t type) {
  switch (type) {
    case VCNS_OP_START_RESULT:
      return {Source::kRequest, offsetof(MediaSessionRequest, session)};
    case VCNS_OP_TMINFO_SENT:
    case VCNS_OP_ACTIVE_ANSWERED:
      return {Source::kRequest, offsetof(MediaTMInfoRequest, session_id)};
    case VCNS_OP_PEER_ACCEPTED:
      return {Source::kRequest, offsetof(WRVS_MEDIA_ACCEPT, session_id)};
    case VCNS_OP_PEER_TERMINATED:
      return {Source::kRequest, offsetof(WRVS_MEDIA_TERMINATE, session_id)};
    case VCNS_OP_MEMBER_INFO_SENT:
      return {Source::kRequest, offsetof(__WRVS_MEDIA_CFMEMBERACTION, session_id)};
    case VCNS_OP_RELAY_OPENED:
      return {Source::kRequest, offsetof(WRVS_MEDIA_RELAYREQUEST, session_id)};
    case VCNS_OP_SESSION_REFRESH:
      return {Source::kData, offsetof(MediaSessionRequest, session)};
    case VCNS_OP_PEER_CANDIDATE:
    case VCNS_OP_PEER_ACTIVATION:
    case VCNS_OP_PEER_ESTABLISHED:
    case VCNS_OP_PEER_CLOSED:
    case VCNS_OP_CONFERENCE_INFO:
      return {Source::kData, offsetof(MediaTMInfoRequest, session_id)};
    default:
      return {Source::kNone, 0};
  }
}

// Whether a hosted service sees the type first, and what its answer means.
enum class ServiceRule {
  kNone,            // services never see it
  kResultIgnored,   // the service handles it; the session sees it as well
  kTakenUnlessNotHandled,  // a result other than kNotHandled ends the routing with 0
  kMarkerAt858,     // a matching service with the conference marker set ends it with 0
  kMarkerAt600,
};

// Consulted after RouteOf, so the default applies to routed types without a case here, such as
// VCNS_OP_PEER_CANDIDATE or VCNS_OP_RELAY_OPENED.
ServiceRule ServiceRuleOf(int32_t type) {
  switch (type) {
    case VCNS_OP_START_RESULT:
      return ServiceRule::kResultIgnored;
    case VCNS_OP_PEER_ACCEPTED:
    case VCNS_OP_SESSION_REFRESH:
      return ServiceRule::kNone;
    case VCNS_OP_PEER_TERMINATED:
      return ServiceRule::kMarkerAt858;
    case VCNS_OP_MEMBER_INFO_SENT:
      return ServiceRule::kMarkerAt600;
    default:
      return ServiceRule::kTakenUnlessNotHandled;
  }
}

// Copies the bytes because a void pointer plus an offset need not be aligned for a uint16_t.
uint16_t ReadU16(const void* record, size_t offset) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
  return v;
}

}  // namespace

// The key points into the caller's record and is not a copy, so it lasts only as long as that
// record.
const char16_t* MediaOperationKey(const VCNS_MEDIA_OPERATE& op, bool* routed) {
  const Route r = RouteOf(op.type);
  *routed = r.source != Source::kNone;
  const void* record = r.source == Source::kRequest ? op.request
                       : r.source == Source::kData  ? op.data
                                                    : nullptr;
  // Tested before the offset is added: null plus a non-zero offset would slip past the null check
  // in RouteMediaOperation.
  if (!record) return nullptr;
  return reinterpret_cast<const char16_t*>(static_cast<const uint8_t*>(record) + r.offset);
}

int32_t RouteMediaOperation(const VCNS_MEDIA_OPERATE* op, CP2PConnects* sessions, CP2PServices* services,
                            SessionOperationHandler handler) {
  if (!op) return kMissing;
  bool routed;
  const char16_t* key = MediaOperationKey(*op, &routed);
  if (!routed) return kNotHandled;
  if (!key) return kMissing;

  const ServiceRule rule = ServiceRuleOf(op->type);
  if (rule != ServiceRule::kNone && services) {
    if (std::shared_ptr<CP2PService> service = services->Find(key)) {
      switch (rule) {
        case ServiceRule::kResultIgnored:
          (void)service->OnMediaOperate(*op);
          break;
        case ServiceRule::kTakenUnlessNotHandled:
          if (service->OnMediaOperate(*op) != kNotHandled) return 0;
          break;
        // Under the two marker rules the service is not called: its presence and a marker of 1 are
        // enough to end the routing, and other values go on to the session. Both types are keyed
        // by the request, so a non-null key means op->request is there to read.
        case ServiceRule::kMarkerAt858:
          if (ReadU16(op->request, offsetof(WRVS_MEDIA_TERMINATE, conference)) == 1) return 0;
          break;
        case ServiceRule::kMarkerAt600:
          if (ReadU16(op->request, offsetof(__WRVS_MEDIA_CFMEMBERACTION, conference)) == 1) return 0;
          break;
        case ServiceRule::kNone:
          break;
      }
    }
  }

  if (!sessions) return kNotHandled;
  zplat::Ref<CP2PConnect> session = sessions->Find(key);
  // A VCNS_OP_START_RESULT without a session of that id also ends here, even if a service has just
  // seen it, because kResultIgnored drops the service's result.
  if (!session) return kNotHandled;
  // The start result goes to peer sessions only.
  if (op->type == VCNS_OP_START_RESULT && session->IsConference()) return kNotHandled;
  return handler(session.get(), *op);
}

}  // namespace velcona
