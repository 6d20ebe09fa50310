// The module's C exports, and its start and end: the application object starts when the
// library is loaded and ends when it is unloaded.
#include "facette/app.h"
#include "facette/gif_player.h"
#include "facette/gif_player_api.h"
#include "platform/export_guard.h"

namespace {

__attribute__((constructor)) void FacetteAttach() { facette::TheApp().InitInstance(); }
__attribute__((destructor)) void FacetteDetach() { facette::TheApp().ExitInstance(); }

}  // namespace

ZV_EXPORT int32_t FACETTEA_CreateGIFPlayer(IGIFPlayer** player) {
  if (!player) return 1;
  *player = nullptr;
  return zplat::GuardExport("FACETTEA_CreateGIFPlayer", 0, [&] {
    if (facette::CGIFPlayerMgr* mgr = facette::GetGIFPlayerMgr()) *player = mgr->NewGIFPlayer();
    return 0;
  });
}

ZV_EXPORT int32_t UIA_PreTranslateMessage(zplat::Message* msg) {
  return zplat::GuardExport("UIA_PreTranslateMessage", 0,
                            [&] { return facette::TheApp().PreTranslateMessage(msg); });
}
