// The exports of Velcona. No exception crosses them; an unexpected one becomes the export's
// failure result.
#include "platform/export_guard.h"
#include "platform/text_util.h"
#include "velcona/connect.h"
#include "velcona/media_route.h"
#include "velcona/module.h"
#include "velcona/net_util.h"
#include "velcona/velcona.h"

using namespace velcona;

namespace velcona {

namespace {

int32_t ToSession(CP2PConnect* session, const VCNS_MEDIA_OPERATE& op) { return session->OnMediaOperate(op); }

// Finds the session with the record's session id or makes and registers a new one.
int32_t Create(CP2PConnect** out, const __WRVS_MEDIA_SESSIONINFO* info, int32_t conference,
               const char16_t* peer_id) {
  // Passing true yields a registry that is used without a null check; callers passing false test
  // the result or hand it on as it is.
  std::shared_ptr<CP2PConnects> registry = velcona::Connects(true);
  // A match ignores `conference` and `peer_id`: the session keeps the kind and peer it was first
  // made with. The lookup's own reference ends with this if statement, so the count is unchanged
  // for the client.
  if (zplat::Ref<CP2PConnect> found = registry->Find(info->session_id)) {
    // Handed out as it is: the client's one reference covers every create that finds it.
    *out = found.get();
  } else {
    auto* session = new CP2PConnect(conference);
    (void)session->SetSessionInfo(*info);
    if (conference == kPeerSession) session->SetPeerId(peer_id);
    // Registered last, because Find compares the session id in the record: listed any earlier, the
    // session could be missed or found half filled.
    registry->Add(session);
    *out = session;
  }
  velcona::StartSweep();
  return 0;
}

}  // namespace

}  // namespace velcona

ZV_EXPORT void MODA_Init(void) {
  // The guard needs a result value, which this void export drops.
  zplat::GuardExport("MODA_Init", 0, [] {
    (void)velcona::Connects(true);
    (void)velcona::Services(true);
    return 0;
  });
}

ZV_EXPORT void MODA_Release(void) {
  zplat::GuardExport("MODA_Release", 0, [] {
    // Sessions the client still holds outlive the registry, which has no reference to them; their
    // later leave call finds the weak pointer expired and does nothing.
    velcona::ReleaseRegistries();
    return 0;
  });
}

ZV_EXPORT int32_t MODA_IsCanFree(void) { return 0; }

ZV_EXPORT int32_t VCNA_SetProxyInfo(const VCNS_PROXYINFO* proxy, const uint8_t* block) {
  return zplat::GuardExport("VCNA_SetProxyInfo", -1, [&] {
    // A null `proxy` keeps the current proxy setting, while `block` is passed on even when null.
    if (proxy) SetModuleProxy(*proxy);
    velcona::SetProxyBlock(block);
    return 0;
  });
}

ZV_EXPORT int32_t VCNA_ProcMediaOperate(const VCNS_MEDIA_OPERATE* op) {
  return zplat::GuardExport("VCNA_ProcMediaOperate", -1, [&] {
    // The local shared pointers keep both registries alive until routing returns, even if another
    // thread releases the module meanwhile. Either may be null here.
    std::shared_ptr<CP2PConnects> sessions = velcona::Connects(false);
    std::shared_ptr<CP2PServices> services = velcona::Services(false);
    return RouteMediaOperation(op, sessions.get(), services.get(), &ToSession);
  });
}

ZV_EXPORT int32_t VCNA_CloseAllService(void) {
  return zplat::GuardExport("VCNA_CloseAllService", -1, [] {
    // Without a service registry there is nothing to close, so none is made and the result is
    // still 0.
    if (std::shared_ptr<CP2PServices> services = velcona::Services(false)) services->CloseAll();
    return 0;
  });
}

ZV_EXPORT int32_t VCNA_ContactOffline(const char16_t* user_id) {
  return zplat::GuardExport("VCNA_ContactOffline", -1, [&] {
    // Returns 1 for a null or empty id, 0 otherwise, even when no service registry exists, and -1
    // after an exception.
    if (zplat::Empty(user_id)) return 1;
    if (std::shared_ptr<CP2PServices> services = velcona::Services(false)) services->ContactOffline(user_id);
    return 0;
  });
}

__attribute__((visibility("default"))) int32_t VCNA_CreateVelcona(IVelcona** out,
                                                                  const __WRVS_MEDIA_SESSIONINFO* info) {
  return zplat::GuardExport("VCNA_CreateVelcona", -1, [&] {
    if (!out || !info) return 1;
    CP2PConnect* session = nullptr;
    // The null peer id is fine because Create reads it only for peer sessions. `out` is written
    // only after Create returns, so results 1 and -1 leave it untouched.
    const int32_t result = Create(&session, info, kConferenceSession, nullptr);
    *out = session;
    return result;
  });
}

__attribute__((visibility("default"))) int32_t VCNA_CreateConnect(IP2PConnect** out,
                                                                  const __WRVS_MEDIA_SESSIONINFO* info,
                                                                  const char16_t* peer_id) {
  return zplat::GuardExport("VCNA_CreateConnect", -1, [&] {
    // Unlike a conference, a peer session needs a peer id, so an empty one is refused before
    // anything is made or registered.
    if (!out || !info || zplat::Empty(peer_id)) return 1;
    CP2PConnect* session = nullptr;
    const int32_t result = Create(&session, info, kPeerSession, peer_id);
    *out = session;
    return result;
  });
}
