// The module-wide registry of drop targets behind the two exports: created at the first
// successful registration, purged of targets whose window is gone at each registration, emptied
// (and every live window revoked) at module exit.
//
// Runs on the client's user-interface thread, which owns the windows; nothing locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/msgqueue.h"

namespace facette {

class CEMOleDropTarget;

// 0 registered, 1 notify window replaced, 2 not a window, -1 refused or out of memory (see
// include/facette/drop_target.h).
int32_t RegisterDropTarget(zplat::Hwnd wnd, zplat::Hwnd notify);
// Always 0.
int32_t UnregisterDropTarget(zplat::Hwnd wnd);
// Module exit: revokes every drop target whose window still exists, deletes them all and the
// registry.
void RevokeAllDropTargets();

// Allocations go in this order, each a place that tests can make fail with
// RefuseAllocationsForTesting (facette/app.h): the drop target, then the registry when there is
// none yet, else the registry's growth.
// The registry's entries in order (null when there is no registry).
const void* RegistryForTesting();
size_t DropTargetCountForTesting();
CEMOleDropTarget* DropTargetAtForTesting(size_t index);

}  // namespace facette
