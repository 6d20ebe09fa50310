// The drop-target exports, and the revocation of every drop target when the module goes away.
#include "facette/drop_registry.h"
#include "facette/drop_target.h"
#include "platform/export_guard.h"

ZV_EXPORT int32_t FACETTEA_RegisterDropTarget(zplat::Hwnd hWnd, zplat::Hwnd hNotifyWnd) {
  return zplat::GuardExport("FACETTEA_RegisterDropTarget", -1,
                            [&] { return facette::RegisterDropTarget(hWnd, hNotifyWnd); });
}

ZV_EXPORT int32_t FACETTEA_UnregisterDropTarget(zplat::Hwnd hWnd) {
  return zplat::GuardExport("FACETTEA_UnregisterDropTarget", 0,
                            [&] { return facette::UnregisterDropTarget(hWnd); });
}

namespace {

// The module's exit (unload or process end) revokes and deletes every drop target.
__attribute__((destructor)) void RevokeDropTargetsAtExit() { facette::RevokeAllDropTargets(); }

}  // namespace
