// What a control asks of the host window it is shown in: redrawing, laying out again, the
// timeline, the focus and the caret, the mouse's position, its events and the window's move.
// The host window (host.h) answers; a control sees only this, so that the controls need not
// know the window that holds them.
#pragma once

#include "platform/uikit/kit_types.h"
#include "platform/uikit/pos.h"

namespace zui {

class Control;

class IControlHost {
 public:
  // Redraws a rectangle of the client area.
  virtual void InvalidateRect(const Rect& rect) = 0;
  // Lays the tree out again (after a "pos" or "visible" change).
  virtual void Relayout() = 0;
  // Drops the host's references to a control leaving the tree (and its subtree).
  virtual void ForgetControl(Control* control) = 0;

  // The timeline: the handler is called once per frame while registered.
  virtual void RegisterTimelineHandler(ITimelineHandler* handler) = 0;
  virtual void UnregisterTimelineHandler(ITimelineHandler* handler) = 0;

  // The control that has the keyboard (null: none), and the caret shown for it.
  virtual Control* focus() const = 0;
  virtual void StartCaret() = 0;
  virtual void StopCaret() = 0;
  virtual bool caret_on() const = 0;
  // Where the mouse was last seen (client coordinates).
  virtual Point mouse_pos() const = 0;

  // What a click on the control does, from the keyboard: its own action, then kClick.
  virtual void Activate(Control& control) = 0;
  // Runs the handlers for the sender's name; false when there were none.
  virtual bool FireEvent(EventKind kind, Control& sender) = 0;
  // Lets the window manager move the window with the pointer (a press on a caption).
  virtual void BeginMove() = 0;

 protected:
  ~IControlHost() = default;
};

}  // namespace zui
