// The control tree of the window kit. Every element of a layout becomes a Control (or a class
// derived from it, made by the factory registered for the element's name); the plain control is
// the element "window". Rectangles are in the host window's client coordinates.
//
// Attributes every control understands (all texts, as in the layout files):
//   name, pos, size            see pos.h
//   visible, enable            "0" or "1"
//   skin                       a skin of the pool; its state follows the mouse (normal, hover,
//                              pushed, disabled)
//   margin                     "l,t,r,b": the corners kept when the skin is drawn as a frame
//   class                      a style class of the UI definition (its attributes come first)
//   colorBkgnd, colorText, colorTextHover, colorTextDisable   "#rrggbb[aa]"
//   font                       "face:X,size:N,bold:1,italic:1,underline:1"
//   align                      "left", "center" or "right"; text is centred vertically
//   cursor                     "hand" or "arrow"
//   focusable                  "0" or "1"
//   text                       also the element's own text content
#pragma once

#include <cairo.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uikit/control_app.h"
#include "platform/uikit/control_host.h"
#include "platform/uikit/kit_types.h"
#include "platform/uikit/paint.h"
#include "platform/uikit/pos.h"
#include "platform/uikit/skin.h"

namespace zui {

class Control {
 public:
  explicit Control(std::string class_name = "window");
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The element name it was made for, and the class test: a control answers for its own class
  // name and for "window", the class every control derives from.
  const std::string& class_name() const { return class_name_; }
  virtual bool IsClass(std::string_view cls) const;

  const std::string& name() const { return name_; }
  // The app that made it (its skins and style classes) and the host window it is shown in;
  // null until it has them.
  IControlApp* app() const { return app_; }
  void set_app(IControlApp* app) { app_ = app; }
  IControlHost* host() const { return host_; }
  Control* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Control>>& children() const { return children_; }

  // Adds a child (it takes the parent's app and host); returns it.
  Control* AddChild(std::unique_ptr<Control> child);
  // Takes a child out of the tree and hands it to the caller (nullptr when it is not a child);
  // it keeps its host until it is destroyed.
  std::unique_ptr<Control> DetachChild(Control* child);
  // The first control of this name in the subtree (this one included), depth first.
  Control* FindChild(std::string_view name);
  template <class T>
  T* FindChildAs(std::string_view name) {
    return dynamic_cast<T*>(FindChild(name));
  }

  // Applies an attribute; false when the name is unknown or the value is malformed (the control
  // keeps what it had). "pos", "size" and "visible" lay the host out again.
  virtual bool SetAttribute(std::string_view name, std::string_view value);
  // Called after all attributes and children of the element have been applied; `text` is the
  // element's own text content.
  virtual void OnCreated(std::string_view text);

  const std::string& GetText() const { return text_; }
  virtual void SetText(std::string text);

  // Own flag only, or together with every parent's.
  bool IsVisible(bool check_parents = false) const;
  void SetVisible(bool visible);
  bool IsEnabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  bool focusable() const { return focusable_; }
  Cursor cursor() const { return cursor_; }

  Skin* skin() const { return skin_; }
  // By name from the app's pool; false (skin unchanged) when the pool has no such skin.
  bool SetSkin(std::string_view name);

  const Rect& rect() const { return rect_; }
  const Position& pos() const { return pos_; }
  // The size asked for by "size", else the skin's state size, else the text's extent.
  virtual Size DesiredSize() const;
  // Places this control in its parent's area and then its children.
  void Layout(const Rect& parent_area);
  // The area the children are laid out in.
  virtual Rect ChildArea() const { return rect_; }

  // Asks the host to redraw this control's rectangle.
  void Invalidate();

  // Painting: the whole subtree, clipped to this control.
  void PaintTree(cairo_t* cr);

  // The deepest visible control under the point, or nullptr.
  virtual Control* HitTest(int32_t x, int32_t y);

  // Mouse input, routed by the host. A click is a press and a release on the same control.
  virtual void OnMouseEnter();
  virtual void OnMouseLeave();
  virtual void OnMouseDown();
  virtual void OnMouseUp(bool inside);
  // True when this control scrolled (the host offers the wheel to the parents otherwise).
  virtual bool OnMouseWheel(int32_t delta) {
    (void)delta;
    return false;
  }
  // The mouse moved to (x, y) while the button that went down on this control is held.
  virtual void OnMouseDrag(int32_t x, int32_t y) {
    (void)x;
    (void)y;
  }
  // Runs when a click completes (before the host raises kClick for it).
  virtual void OnClicked() {}

  // Keyboard input, routed by the host to the focused control; true when the control used it
  // (the host then does nothing more with it). Text is UTF-8, never a control character.
  virtual bool OnKeyDown(Key key, uint32_t modifiers) {
    (void)key;
    (void)modifiers;
    return false;
  }
  virtual bool OnText(std::string_view utf8) {
    (void)utf8;
    return false;
  }
  // A scrolling key (up, down, Page Up, Page Down, Home, End) that the focused control left;
  // true when this control scrolled by it.
  virtual bool OnScrollKey(Key key) {
    (void)key;
    return false;
  }
  // Whether Tab stops at this control (when it is also focusable, visible and enabled).
  virtual bool IsTabStop() const { return false; }
  // The host's focus arrived or left.
  virtual void OnSetFocus() {}
  virtual void OnKillFocus() {}

  // Called by the host when it goes away (a control may leave the timeline here).
  virtual void OnHostDetach() {}

 protected:
  // This control's own drawing; the default draws the background colour, the skin in the
  // current state and the text.
  virtual void OnPaint(cairo_t* cr);
  virtual void PaintChildren(cairo_t* cr);
  virtual void LayoutChildren();
  // Skin state for the mouse: 0 normal, 1 hover, 2 pushed, 3 disabled.
  int MouseState() const;
  TextStyle CurrentTextStyle() const;
  void SetHostRecursive(IControlHost* host);
  void RelayoutHost();

  std::string class_name_;
  std::string name_;
  IControlApp* app_ = nullptr;
  IControlHost* host_ = nullptr;
  Control* parent_ = nullptr;
  std::vector<std::unique_ptr<Control>> children_;

  Position pos_;
  std::optional<Size> size_;
  Rect rect_;
  bool visible_ = true;
  bool enabled_ = true;
  bool focusable_ = true;
  Cursor cursor_ = Cursor::kArrow;
  Skin* skin_ = nullptr;
  std::optional<Margin> margin_;
  std::optional<Color> bkgnd_;
  Color text_color_{0, 0, 0, 255};
  std::optional<Color> text_hover_;
  std::optional<Color> text_disabled_;
  FontSpec font_;
  Align align_ = Align::kLeft;
  std::string text_;
  bool hover_ = false;
  bool pushed_ = false;

  friend class HostWnd;
};

}  // namespace zui
