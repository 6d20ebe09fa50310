// The drop-target exports. The application object's exit revokes what is still registered.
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
