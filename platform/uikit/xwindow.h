// The kit's X11 side: one connection per app and one X window per host window. Only the thread
// that runs the app's loop touches them.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/kit_types.h"

struct _XDisplay;
union _XEvent;
struct _XIM;
struct _XIC;

namespace zui {

class IXWindowClient;
class XWindow;

class XConnection {
 public:
  // Connects to the display named by DISPLAY; nullptr when there is none.
  static std::unique_ptr<XConnection> Open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  _XDisplay* display() const { return dpy_; }
  int fd() const;
  // Handles every event that has arrived, routing each to its window.
  void ProcessEvents();
  void Flush();
  // Events already read from the connection and not yet handled.
  bool HasQueuedEvents() const;
  // A compositing manager runs on the default screen (translucency is possible).
  bool HasCompositor() const;
  unsigned long Atom(const char* name);
  // The input method that turns keys into text (null when none could be opened: keys are then
  // read by their key symbols).
  _XIM* input_method() const { return xim_; }

 private:
  friend class XWindow;
  explicit XConnection(_XDisplay* dpy) : dpy_(dpy) {}

  _XDisplay* dpy_;
  _XIM* xim_ = nullptr;
  std::map<unsigned long, XWindow*> windows_;
  std::map<std::string, unsigned long> atoms_;
};

class XWindow {
 public:
  // `host` takes the window's input and requests; it outlives the window.
  XWindow(XConnection* x, IXWindowClient* host, int32_t width, int32_t height, bool translucent);
  ~XWindow();
  XWindow(const XWindow&) = delete;
  XWindow& operator=(const XWindow&) = delete;

  unsigned long id() const { return win_; }
  bool translucent() const { return argb_; }
  void SetTitle(const std::string& utf8);
  // Minimum size hint; with `fixed` the maximum equals the size too.
  void SetSizeHints(int32_t width, int32_t height, int32_t min_width, int32_t min_height, bool fixed);
  // _NET_WM_ICON data: width, height, ARGB pixels, for each image.
  void SetIcon(const std::vector<unsigned long>& data);
  void Resize(int32_t width, int32_t height);
  void Show(bool show);
  // Keeps this window above `owner` (an X window id; 0: none).
  void SetOwner(unsigned long owner);
  void Minimize();
  // Centres the window on the work area of one monitor: the one of its owner, else of the
  // active window, else the one under the pointer, else the primary (monitors.h).
  void CenterOnScreen(int32_t width, int32_t height);
  // Copies a drawn frame (an ARGB32 image of the window's size) to the window.
  void Present(cairo_surface_t* image);
  // Lets the window manager move the window with the pointer (a press on a caption).
  void BeginMove();
  void SetCursor(Cursor cursor);
  // A 32-bit CARDINAL property of the window that other programs can read (xprop shows it).
  void SetCardinalProperty(const char* name, long value);
  void DeleteProperty(const char* name);
  void HandleEvent(const _XEvent& event);

 private:
  void HandleKey(const _XEvent& event);

  XConnection* x_;
  IXWindowClient* host_;
  unsigned long win_ = 0;
  unsigned long colormap_ = 0;
  _XIC* xic_ = nullptr;
  void* visual_ = nullptr;
  bool argb_ = false;
  cairo_surface_t* surface_ = nullptr;
  int32_t width_, height_;
  unsigned long hand_cursor_ = 0;
  Cursor cursor_ = Cursor::kArrow;
  int32_t last_root_x_ = 0, last_root_y_ = 0;
  unsigned long owner_ = 0;
  bool placed_ = false;  // CenterOnScreen gave the position
};

}  // namespace zui
