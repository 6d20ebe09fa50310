// A host window of the kit: a platform window (platform/window.h) whose client area is drawn
// by a control tree read from a layout, with events by control name, a 10 ms timeline for
// animations and, when the app has a display, a real X11 window.
//
// Layout files:
//   <layout title="..." size="w,h" minsize="w,h" resizable="0" translucent="1"
//           margin="l,t,r,b" skin="frame skin" bigIcon="ICON:32" smallIcon="ICON:16">
//     ...controls...
//   </layout>
// The host's skin is drawn over the whole window as a frame with the host's margin. A child
// <strings key="text" .../> holds texts for the code that uses the layout (String()).
//
// All of it runs on the thread that created the window; other threads reach it through
// zplat::PostMessage and zplat::SendMessage to hwnd().
#pragma once

#include <cairo.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uikit/app.h"
#include "platform/uikit/control.h"
#include "platform/uikit/control_host.h"
#include "platform/uikit/xwindow_client.h"
#include "platform/window.h"

namespace zui {

using zplat::Hwnd;

class XWindow;

// The timeline's frame period: the animations of the kit advance once per frame.
constexpr uint32_t kTimelineFrameMs = 10;

// System commands (wParam of kMsgSysCommand): the window manager's close request (the close
// button of the frame, Alt+F4) arrives as kScClose; the kit's default handling closes on
// kScClose (kMsgClose), minimises on kScMinimize and ignores the rest.
constexpr uint32_t kMsgSysCommand = 0x0112;
constexpr uintptr_t kScMinimize = 0xF020;
constexpr uintptr_t kScMaximize = 0xF030;
constexpr uintptr_t kScClose = 0xF060;

// Keys that no focused control used: Enter and Escape reach the window procedure as kMsgCommand
// with wParam kCommandDefault or kCommandCancel (the values of the OK and Cancel answers); a
// window that has no default or cancel action ignores them.
constexpr uint32_t kMsgCommand = 0x0111;
constexpr uintptr_t kCommandDefault = 1;
constexpr uintptr_t kCommandCancel = 2;

// Half the caret's blink period: it shows this long, then hides as long.
constexpr uint32_t kCaretBlinkMs = 530;

class HostWnd : public IControlHost, private IXWindowClient {
 public:
  explicit HostWnd(App* app);
  virtual ~HostWnd();
  HostWnd(const HostWnd&) = delete;
  HostWnd& operator=(const HostWnd&) = delete;

  // Builds the control tree from a layout resource ("TYPE:NAME") or text; replaces any tree.
  // False with *error for missing or malformed XML, an unknown element or a bad attribute.
  [[nodiscard]] bool LoadLayout(std::string_view type_and_name, std::string* error = nullptr);
  [[nodiscard]] bool LoadLayoutXml(std::string_view xml, std::string* error = nullptr);

  // Makes the platform window on the calling thread; its handle. With a display the X window is
  // made too, unmapped, and kept above the owner's X window when `owner` is a host window.
  Hwnd Create(Hwnd owner = 0);
  Hwnd hwnd() const { return hwnd_; }
  App* app() const { return app_; }

  Control* root() const { return root_.get(); }
  // A text of the layout's <strings>; empty when missing.
  std::string String(std::string_view key) const;
  Control* FindChild(std::string_view name) const;
  template <class T>
  T* FindChildAs(std::string_view name) const {
    return dynamic_cast<T*>(FindChild(name));
  }

  // Window attributes: title, size, minsize, resizable, translucent, margin, skin, bigIcon,
  // smallIcon. False when the name is unknown or the value malformed; "size" resizes.
  bool SetAttribute(std::string_view name, std::string_view value);
  const std::string& title() const { return title_; }
  Size size() const { return size_; }
  Size min_size() const { return min_size_; }
  bool resizable() const { return resizable_; }
  bool translucent() const { return translucent_; }
  const std::string& icon(bool big) const { return big ? big_icon_ : small_icon_; }
  // Sets the client size, lays the tree out and redraws.
  void Resize(int32_t width, int32_t height);
  // Lays the tree out again (after a "pos" or "visible" change).
  void Relayout() override;

  // Maps or unmaps the X window (headless: only remembered).
  void Show(bool show);
  bool shown() const { return shown_; }
  // Centres the window on the work area of the screen (X only).
  void CenterOnScreen();
  // Lets the window manager move the window with the pointer (X only).
  void BeginMove() override;

  // Draws the whole window.
  void Render(cairo_t* cr);
  // A new ARGB32 image of the window drawn now; the caller destroys it.
  cairo_surface_t* RenderImage();
  void InvalidateRect(const Rect& rect) override;

  // Mouse input in client coordinates (from X or from tests).
  void OnMouseMove(int32_t x, int32_t y) override;
  void OnMouseDown(int32_t x, int32_t y) override;
  void OnMouseUp(int32_t x, int32_t y) override;
  void OnMouseWheel(int32_t x, int32_t y, int32_t delta) override;
  void OnMouseLeaveWindow() override;
  // A press and a release at one point.
  void Click(int32_t x, int32_t y);
  // Where the mouse was last seen (client coordinates), for controls that act on the point.
  Point mouse_pos() const override { return mouse_pos_; }

  // Keyboard input (from X or from tests). The focused control gets each key first; of what it
  // leaves, Tab and Shift+Tab move the focus along the tab stops, Enter and Escape go to the
  // window as kMsgCommand, Space types a blank, and the scrolling keys scroll the first shown
  // control that scrolls by them (the text of the page on show).
  void OnKeyDown(Key key, uint32_t modifiers = 0) override;
  void OnText(std::string_view utf8) override;
  // Moves the focus to the next (or previous) tab stop in tree order, wrapping around; false
  // when there is none.
  bool MoveFocus(bool forward);
  // What a click on the control does, from the keyboard: its own action, then kClick.
  void Activate(Control& control) override;

  // Whether the window takes mouse and keyboard input and the window manager's close request.
  // A modal box turns its owner's input off while it shows (ModalOwner).
  void EnableInput(bool enable);
  bool input_enabled() const { return input_enabled_; }
  // The host window behind a handle that HostWnd::Create made on this thread, or null.
  static HostWnd* FromHwnd(Hwnd hwnd);

  // Event handlers by the name of the control that raised the event, in subscription order.
  using EventHandler = std::function<void(Control& sender)>;
  void Subscribe(EventKind kind, std::string control_name, EventHandler handler);
  // Runs the handlers for the sender's name; false when there were none.
  bool FireEvent(EventKind kind, Control& sender) override;

  // Tried before the kit's own handling of every window message; true = handled, *result is
  // the message's result.
  using MessageHook =
      std::function<bool(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result)>;
  void SetMessageHook(MessageHook hook) { hook_ = std::move(hook); }

  // The control that gets the keyboard (null: none); the old one hears OnKillFocus, the new
  // one OnSetFocus. A click gives the focus to the focusable control under it.
  void SetFocus(Control* control);
  Control* focus() const override { return focus_; }

  // The caret of the focused text control: StartCaret shows it at once and blinks it on a
  // window timer, StopCaret hides it. BlinkCaret is one blink (the timer calls it; tests too).
  void StartCaret() override;
  void StopCaret() override;
  bool caret_on() const override { return caret_on_; }
  void BlinkCaret();

  // The timeline: handlers are called once per frame while registered; the frame timer runs
  // only while there is at least one. Registering twice keeps one entry.
  void RegisterTimelineHandler(ITimelineHandler* handler) override;
  void UnregisterTimelineHandler(ITimelineHandler* handler) override;
  bool IsTimelineHandlerRegistered(const ITimelineHandler* handler) const;
  size_t timeline_size() const { return timeline_.size(); }
  // One frame now (the timer calls it; tests drive frames with it).
  void RunTimelineFrame();

  // Destroys the platform window (and the X window); the tree stays until the object goes.
  void Destroy();
  // Posts kMsgQuit(0) when the window is destroyed (the program's main window).
  void set_quit_on_destroy(bool quit) { quit_on_destroy_ = quit; }

  // Messages that other programs may send to this window through the display server: a
  // ClientMessage of type kOutsideMessageType (format 32; l[0] the message, l[1] wParam, l[2]
  // lParam) to its X window is posted to it when the message was accepted here, else dropped.
  void AcceptOutsideMessage(uint32_t message) { outside_messages_.insert(message); }
  bool AcceptsOutsideMessage(uint32_t message) const { return outside_messages_.count(message) != 0; }

  XWindow* xwindow() const { return xwin_.get(); }
  // Drops the host's references to a control leaving the tree (and its subtree).
  void ForgetControl(Control* control) override;

 protected:
  // The kit's own handling: paint, the timeline timer, system commands, close (destroys),
  // destroy.
  virtual intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);

 private:
  // From the X window: the close button becomes kMsgSysCommand(kScClose) while input is on, and
  // an accepted outside message is posted as it came.
  void OnCloseRequest() override;
  void OnOutsideMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

  std::unique_ptr<Control> BuildTree(const void* xml_node, std::string* error);
  void Present();
  void UpdateTimer();
  void UpdateCaretTimer();
  void SendCommand(uintptr_t command);

  App* app_;
  Hwnd hwnd_ = 0;
  std::unique_ptr<Control> root_;
  std::map<std::string, std::string, std::less<>> strings_;
  std::string title_;
  Size size_;
  Size min_size_;
  bool resizable_ = true;
  bool translucent_ = false;
  Margin margin_;
  Skin* skin_ = nullptr;
  std::string big_icon_, small_icon_;
  bool shown_ = false;
  bool quit_on_destroy_ = false;
  std::unique_ptr<XWindow> xwin_;

  Control* hover_ = nullptr;
  Control* pressed_ = nullptr;
  Control* focus_ = nullptr;
  Point mouse_pos_;
  bool caret_wanted_ = false;
  bool caret_on_ = false;
  bool caret_timer_on_ = false;
  std::multimap<std::pair<EventKind, std::string>, EventHandler> handlers_;
  MessageHook hook_;
  std::vector<ITimelineHandler*> timeline_;
  bool timer_on_ = false;
  std::set<uint32_t> outside_messages_;
  bool input_enabled_ = true;
};

// Turns the input of a modal box's owner (a host window, else nothing) off while it lives, and
// back to what it was after, if the owner is still there.
class ModalOwner {
 public:
  explicit ModalOwner(Hwnd owner);
  ~ModalOwner();
  ModalOwner(const ModalOwner&) = delete;
  ModalOwner& operator=(const ModalOwner&) = delete;

 private:
  Hwnd owner_;
  bool was_enabled_ = true;
};

}  // namespace zui
