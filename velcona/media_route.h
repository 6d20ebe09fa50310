// Routing of the media operations the client passes to VCNA_ProcMediaOperate: each type names
// its session id at a fixed place of its request or data; a hosted conference service with that
// id sees the operation first, then the session with that id.
#pragma once

#include <cstdint>

#include "velcona/connects.h"
#include "velcona/services.h"

namespace velcona {

// Hands an operation to the session it was routed to (the session is held for the call).
using SessionOperationHandler = int32_t (*)(CP2PConnect* session, const VCNS_MEDIA_OPERATE& op);

// The session id text an operation is keyed by, or nullptr when its type is not routed or the
// record that carries the key is missing (`*routed` tells the two apart).
const char16_t* MediaOperationKey(const VCNS_MEDIA_OPERATE& op, bool* routed);

// 1 without a record or without the record its type is keyed by; kNotHandled when neither a
// service nor a session took it (or the type is not routed); else the result of whoever took
// it. Either registry may be missing.
int32_t RouteMediaOperation(const VCNS_MEDIA_OPERATE* op, CP2PConnects* sessions, CP2PServices* services,
                            SessionOperationHandler handler);

}  // namespace velcona
