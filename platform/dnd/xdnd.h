// Drag and drop from other X clients (the XDND protocol, version 5) into platform windows that
// show on an X display. The program that owns the display connection ties each platform window to
// its X window and hands every X event it reads to DispatchDragEvent; drag events then reach the
// registered drop target (platform/dnd/drop_target.h) of the deepest window under the pointer,
// the tied window or one of its child windows by their places (zplat::MoveWindow), on that
// thread. Moving from one such window to another leaves the first and enters the second.
//
//   XdndEnter            the drag's formats are noted and its data object made
//   first XdndPosition   DropTarget::DragEnter, answered with XdndStatus
//   later XdndPosition   DropTarget::DragOver, answered with XdndStatus
//   XdndLeave            DropTarget::DragLeave
//   XdndDrop             DropTarget::Drop when the last answer accepted something, else
//                        DropTarget::DragLeave; answered with XdndFinished
//
// Each XdndStatus carries the effect the drop target answered (copy, move or link as the XDND
// action); the source's proposed action gives the effects it allows. The drag's data object reads
// the dragged data from the XdndSelection on request, waiting for the source up to a bound.
// Messages from any other window than the drag's source are ignored.
//
// All calls for one display come from the one thread that reads its events.
#pragma once

#include <cstdint>

#include "platform/api.h"
#include "platform/msgqueue.h"

struct _XDisplay;
union _XEvent;

namespace zplat {

// Ties a platform window to the X window that shows it. `display` must be the connection that
// created the X window: replies of the drag source go to it. A window tied before replaces its
// old tie. False for a handle that is not a window, no display or no X window.
[[nodiscard]] ZPLAT_API bool AttachXWindow(Hwnd hwnd, _XDisplay* display, unsigned long xwindow);
// Unties the window (before its X window goes): a drag over it ends without further events.
ZPLAT_API void DetachXWindow(Hwnd hwnd);
// Unties every window of the display; called before the connection closes.
ZPLAT_API void DetachDisplay(_XDisplay* display);

// Handles the event when it belongs to drag and drop for a tied window; true when it did (the
// caller then has nothing more to do with it).
ZPLAT_API bool DispatchDragEvent(_XDisplay* display, _XEvent* event);

// How long a data object waits for the drag source to deliver data. Five seconds: the source
// answers from its own event loop, which a busy program may keep waiting for a while, and the
// user's drop is worth more than a short freeze of the window.
inline constexpr uint32_t kSelectionPatienceMs = 5000;
// Replaces the bound above (tests of a source that never answers); 0 restores it.
ZPLAT_API void SetSelectionPatienceForTesting(uint32_t ms);

}  // namespace zplat
