// What an X window hands to the host window it shows: exposed areas, mouse and keyboard input
// in client coordinates, the window manager's close request and the messages other programs
// send. The host window (host.h) takes them; the X side sees only this.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/uikit/kit_types.h"
#include "platform/uikit/pos.h"

namespace zui {

// The X atom that names a window message sent by another program (HostWnd::AcceptOutsideMessage).
inline constexpr char kOutsideMessageType[] = "ZV_WINDOW_MESSAGE";

class IXWindowClient {
 public:
  virtual void InvalidateRect(const Rect& rect) = 0;
  virtual void OnMouseMove(int32_t x, int32_t y) = 0;
  virtual void OnMouseDown(int32_t x, int32_t y) = 0;
  virtual void OnMouseUp(int32_t x, int32_t y) = 0;
  virtual void OnMouseWheel(int32_t x, int32_t y, int32_t delta) = 0;
  virtual void OnMouseLeaveWindow() = 0;
  virtual void OnKeyDown(Key key, uint32_t modifiers) = 0;
  virtual void OnText(std::string_view utf8) = 0;
  // The window manager asks to close the window (its close button, Alt+F4).
  virtual void OnCloseRequest() = 0;
  // Another program sent a window message of kOutsideMessageType.
  virtual void OnOutsideMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;

 protected:
  ~IXWindowClient() = default;
};

}  // namespace zui
