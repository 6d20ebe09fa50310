// Facette's drop targets: a window registered here accepts data dragged onto it, and each drag
// event is sent to a notify window chosen by the caller as the message WM_EMDROPTARGET:
//
//   wParam  the event: 1 drag entered, 2 drag over, 3 drop, 4 drop with effect list, 5 drag left
//   lParam  an EMDropTargetInfo*, valid only during the call (it lives on the sender's stack)
//   result  handed back to the drag as the event's answer: the drop effect for 1, 2 and 4, nonzero
//           for a drop taken for 3; -1 for 4 means "not handled" and the drop follows as event 3
//
// The message is sent (never posted) on the thread that registered the window, to the notify
// window while it exists, else to the drop window itself. The drag's data object is readable in
// the handler through platform/dnd/data_object.h (zplat::GetDroppedFiles, zplat::GetDroppedText).
//
// Windows marked as views (zplat::SetDropView) keep their own drop handling and get no message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dnd/data_object.h"
#include "platform/msgqueue.h"
#include "zv_export.h"

constexpr uint32_t WM_EMDROPTARGET = zplat::kMsgUser + 0x35F;
static_assert(WM_EMDROPTARGET == 0x75F);

// The event numbers carried in wParam.
enum : uintptr_t {
  kEMDropTargetDragEnter = 1,
  kEMDropTargetDragOver = 2,
  kEMDropTargetDrop = 3,
  kEMDropTargetDropEx = 4,
  kEMDropTargetDragLeave = 5,
};

// The record of one drag event. Field order as the client's handlers read it; the data object and
// the window are pointer-sized here, so the fields after the data object sit 4 bytes later than
// in a 32-bit build and the window field is 8-aligned (40 bytes in all on this platform).
struct EMDropTargetInfo {
  zplat::DataObject* pDataObject;  // the drag's data, not referenced for the receiver; null for 5
  uint32_t dwKeyState;             // key and mouse-button state (zplat::kKey...) for 1 and 2, else 0
  uint32_t dwDropEffect;           // the drop effect offered, for 3 only
  uint32_t dwReserved;             // 0
  int32_t x;                       // the cursor in the drop window's client area, for 1 to 4
  int32_t y;
  zplat::Hwnd hWnd;  // the drop window
};
static_assert(offsetof(EMDropTargetInfo, pDataObject) == 0);
static_assert(offsetof(EMDropTargetInfo, dwKeyState) == sizeof(void*));
static_assert(offsetof(EMDropTargetInfo, dwDropEffect) == sizeof(void*) + 4);
static_assert(offsetof(EMDropTargetInfo, dwReserved) == sizeof(void*) + 8);
static_assert(offsetof(EMDropTargetInfo, x) == sizeof(void*) + 12);
static_assert(offsetof(EMDropTargetInfo, y) == sizeof(void*) + 16);
static_assert(offsetof(EMDropTargetInfo, hWnd) % sizeof(void*) == 0 &&
              offsetof(EMDropTargetInfo, hWnd) >= sizeof(void*) + 20);

// Makes hWnd a drop target whose events go to hNotifyWnd (may be 0: the window itself). Call it
// on the thread that owns hWnd.
//   0  registered
//   1  hWnd was registered already; only its notify window was replaced
//   2  hWnd is not a window
//   -1 the system refused the registration (another thread's window, or a drop target registered
//      for it elsewhere), or memory for the drop target or the registry ran out (reported)
ZV_EXPORT int32_t FACETTEA_RegisterDropTarget(zplat::Hwnd hWnd, zplat::Hwnd hNotifyWnd);
// Takes the drop target of hWnd away, when there is one. Always 0.
ZV_EXPORT int32_t FACETTEA_UnregisterDropTarget(zplat::Hwnd hWnd);
