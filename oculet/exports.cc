// The library's two exports; everything else is hidden.
#include "oculet/hooks.h"
#include "oculet/oculet.h"
#include "platform/export_guard.h"

ZV_EXPORT int32_t setHook(OculetWindow target) {
  return zplat::GuardExport("setHook", 0, [&] { return oculet::SetHook(target); });
}

ZV_EXPORT bool unsetHook(void) {
  return zplat::GuardExport("unsetHook", false, [] { return oculet::UnsetHook(); });
}
