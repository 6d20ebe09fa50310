// Between the registration table and the X11 side of drag and drop.
#pragma once

#include "platform/msgqueue.h"

namespace zplat::dnd_internal {

// A drop target was registered for the window (true) or taken away (false): the window's X
// window, when it has one, starts or stops announcing that it accepts drops.
void TargetChanged(Hwnd hwnd, bool registered);

}  // namespace zplat::dnd_internal
