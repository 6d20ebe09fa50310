// Between the registration table and the X11 side of drag and drop.
#pragma once

#include "platform/msgqueue.h"

namespace zplat::dnd_internal {

// A drop target was registered for the window (true) or taken away (false): the X window of the
// tied window that holds it (itself or its nearest tied ancestor), when there is one, announces
// that it accepts drops while any window of its tree has a drop target.
void TargetChanged(Hwnd hwnd, bool registered);

// True when `top` or one of its descendants is a live window with a registered drop target.
bool AnyTargetWithin(Hwnd top);

}  // namespace zplat::dnd_internal
