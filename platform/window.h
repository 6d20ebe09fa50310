// Windows as the UI code expects them, without a display: a handle with a procedure, owned by
// the thread that created it and served by that thread's message queue (platform/msgqueue.h).
// Posted messages wait in the owner's queue; a message sent from another thread runs on the
// owner thread while it pumps, and the sender waits for the result. Properties, the client
// rectangle, invalidation (kMsgPaint once the queue has nothing else) and window timers belong
// to the handle. Drawing and a real X11 window sit on top of this in the window kit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/api.h"
#include "platform/msgqueue.h"

namespace zplat {

using WindowProc = std::function<intptr_t(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)>;

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool Empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

// Messages registered by name take ids from this range, as on the platform the client was
// written for.
constexpr uint32_t kFirstRegisteredMessage = 0xC000;
constexpr uint32_t kLastRegisteredMessage = 0xFFFF;

// A new window owned by the calling thread; never 0. `parent` may be 0.
ZPLAT_API Hwnd CreateWindow(WindowProc proc, Hwnd parent = 0);
// Destroys the window and its children (children first): each procedure gets kMsgDestroy, then
// the handle is gone, with its properties and timers; messages still queued for it are dropped.
// False when the handle is not a window.
ZPLAT_API bool DestroyWindow(Hwnd hwnd);
ZPLAT_API bool IsWindow(Hwnd hwnd);
ZPLAT_API Hwnd GetParent(Hwnd hwnd);
// The owner thread, or 0 when the handle is not a window.
ZPLAT_API ThreadId GetWindowThreadId(Hwnd hwnd);

// Queues a message for the window's owner; false when the handle is not a window or the owner
// has no queue any more.
ZPLAT_API bool PostMessage(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Calls the window's procedure on its owner thread and returns its result: directly on that
// thread, else the caller waits until the owner pumps (handling messages sent to itself
// meanwhile). 0 when the handle is not a window or the owner ended first.
ZPLAT_API intptr_t SendMessage(Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
// A process-wide message id for a name (names compare case-insensitively, as the platform's
// do); the same id for the same name; 0 for an empty name or when the range is used up.
ZPLAT_API uint32_t RegisterWindowMessage(const std::string& name);

// Named values kept with the window (case-insensitive names). SetProp is false for a handle
// that is not a window; GetProp gives 0 when the property is missing; RemoveProp gives the
// value it removed, or 0.
ZPLAT_API bool SetProp(Hwnd hwnd, const std::string& name, intptr_t value);
ZPLAT_API intptr_t GetProp(Hwnd hwnd, const std::string& name);
ZPLAT_API intptr_t RemoveProp(Hwnd hwnd, const std::string& name);

// The client area is (0, 0, width, height); set by whoever sizes the window.
ZPLAT_API bool SetClientSize(Hwnd hwnd, int32_t width, int32_t height);
ZPLAT_API bool GetClientRect(Hwnd hwnd, Rect* rect);

// A child window's place: its rectangle in its parent's client coordinates, (x, y) to
// (x + width, y + height), and a client area of width x height. Drops over a top-level window
// find the child under the pointer by it. A window never moved sits at (0, 0). False for a handle
// that is not a window.
ZPLAT_API bool MoveWindow(Hwnd hwnd, int32_t x, int32_t y, int32_t width, int32_t height);
// The window's rectangle in its parent's client coordinates.
ZPLAT_API bool GetWindowPlace(Hwnd hwnd, Rect* rect);
// The child of `parent` whose rectangle holds the point (x, y) of the parent's client area (left
// and top inclusive, right and bottom exclusive); of overlapping children the one created first,
// which is on top as on the platform the client was written for. 0 when no child holds it.
ZPLAT_API Hwnd ChildWindowFromPoint(Hwnd parent, int32_t x, int32_t y);
// Adds a rectangle (null: the whole client area), cut to the client area, to the window's update
// area; the owner gets kMsgPaint once its queue holds nothing else. False for a handle that is
// not a window.
ZPLAT_API bool InvalidateRect(Hwnd hwnd, const Rect* rect);
// The bounding rectangle of the update area; false when there is none.
ZPLAT_API bool GetUpdateRect(Hwnd hwnd, Rect* rect);
// Takes the update area away (the painting code calls it when it draws); `rect` gets it.
ZPLAT_API bool ValidateWindow(Hwnd hwnd, Rect* rect = nullptr);

// A timer that calls the window's procedure with kMsgTimer and wParam = id every elapseMs on the
// owner thread while it pumps; setting an existing id restarts it. False when the handle is not
// a window.
ZPLAT_API bool SetTimer(Hwnd hwnd, uintptr_t id, uint32_t elapseMs);
ZPLAT_API bool KillTimer(Hwnd hwnd, uintptr_t id);

}  // namespace zplat
