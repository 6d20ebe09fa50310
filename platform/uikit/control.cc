/*
 * Holds the tree of controls and the behaviour they share: attributes, layout, painting, hit
 * testing and mouse state. SetAttribute fills the fields from layout texts, Layout then turns pos_
 * and DesiredSize into rect_ from the parent downwards, and PaintTree and HitTest work from that
 * rect_. A parent owns its children, while the pointers to parent, app, host and skin are plain
 * and not owned. Setters that change the look go through the host to ask for a redraw, and do
 * without one while host_ is null, so a tree can be built before it is shown.
 */
#include "platform/uikit/control.h"

#include <charconv>

namespace zui {
namespace {

bool Contains(const Rect& r, int32_t x, int32_t y) {
  // The right and bottom edges are outside, so neighbours do not share a pixel: of two rectangles
  // spanning 0 to 10 and 10 to 20, only the second contains x = 10.
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

}  // namespace

Control::Control(std::string class_name) : class_name_(std::move(class_name)) {}

Control::~Control() = default;

bool Control::IsClass(std::string_view cls) const { return cls == class_name_ || cls == "window"; }

Control* Control::AddChild(std::unique_ptr<Control> child) {
  child->parent_ = this;
  // An app set earlier on the child is kept. The app goes to this child alone, whereas the host is
  // passed down its whole subtree.
  if (!child->app_) child->app_ = app_;
  child->SetHostRecursive(host_);
  children_.push_back(std::move(child));
  // The pointer stays good while children_ grows, since the vector moves the unique_ptrs and not
  // the controls.
  return children_.back().get();
}

std::unique_ptr<Control> Control::DetachChild(Control* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() != child) continue;
    // Ownership is moved out before the erase, which would otherwise destroy the child.
    std::unique_ptr<Control> out = std::move(*it);
    children_.erase(it);
    out->parent_ = nullptr;
    if (host_) host_->ForgetControl(out.get());
    Invalidate();
    return out;
  }
  return nullptr;
}

void Control::SetHostRecursive(IControlHost* host) {
  host_ = host;
  for (auto& c : children_) c->SetHostRecursive(host);
}

Control* Control::FindChild(std::string_view name) {
  // Controls without a name hold an empty name_, so an empty search would match the first of them.
  if (name.empty()) return nullptr;
  if (name_ == name) return this;
  for (auto& c : children_) {
    if (Control* found = c->FindChild(name)) return found;
  }
  return nullptr;
}

bool Control::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "name") {
    name_ = std::string(value);
  } else if (name == "pos") {
    // Parsed into a temporary first, so a malformed value leaves pos_ untouched; the other parsed
    // attributes follow the same pattern.
    auto p = ParsePos(value);
    if (!p) return false;
    pos_ = *p;
    RelayoutHost();
  } else if (name == "size") {
    auto s = ParseSize(value);
    if (!s) return false;
    size_ = *s;
    RelayoutHost();
  } else if (name == "visible" || name == "show") {
    auto b = ParseBool(value);
    if (!b) return false;
    SetVisible(*b);
  } else if (name == "enable") {
    auto b = ParseBool(value);
    if (!b) return false;
    SetEnabled(*b);
  } else if (name == "focusable") {
    auto b = ParseBool(value);
    if (!b) return false;
    focusable_ = *b;
  } else if (name == "skin") {
    return SetSkin(value);
  } else if (name == "margin") {
    auto m = ParseMargin(value);
    if (!m) return false;
    margin_ = *m;
  } else if (name == "class") {
    const Attributes* style = app_ ? app_->StyleClass(value) : nullptr;
    if (!style) return false;
    // Each pair goes back through the virtual SetAttribute, so a style class can also carry
    // attributes that only a derived control knows.
    for (const auto& [k, v] : *style) {
      if (!SetAttribute(k, v)) return false;
    }
  } else if (name == "colorBkgnd" || name == "colorText" || name == "colorTextHover" ||
             name == "colorTextDisable") {
    auto c = ParseColor(value);
    if (!c) return false;
    if (name == "colorBkgnd")
      bkgnd_ = *c;
    else if (name == "colorText")
      text_color_ = *c;
    else if (name == "colorTextHover")
      text_hover_ = *c;
    else
      text_disabled_ = *c;
  } else if (name == "font") {
    return ApplyFontText(value, &font_);
  } else if (name == "align") {
    if (value == "left")
      align_ = Align::kLeft;
    else if (value == "center")
      align_ = Align::kCenter;
    else if (value == "right")
      align_ = Align::kRight;
    else
      return false;
  } else if (name == "cursor") {
    if (value == "hand")
      cursor_ = Cursor::kHand;
    else if (value == "arrow")
      cursor_ = Cursor::kArrow;
    else
      return false;
  } else if (name == "text") {
    SetText(std::string(value));
  } else {
    return false;
  }
  Invalidate();
  return true;
}

void Control::OnCreated(std::string_view text) {
  // Empty content must not wipe a text already set by the "text" attribute.
  if (!text.empty()) text_ = std::string(text);
}

void Control::SetText(std::string text) {
  text_ = std::move(text);
  Invalidate();
}

bool Control::IsVisible(bool check_parents) const {
  if (!visible_) return false;
  if (!check_parents) return true;
  for (const Control* p = parent_; p; p = p->parent_) {
    if (!p->visible_) return false;
  }
  return true;
}

void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (host_) host_->InvalidateRect(rect_);
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  // Drops a press in progress, so the control does not come back looking pushed when it is enabled
  // again.
  if (!enabled) pushed_ = false;
  Invalidate();
}

bool Control::SetSkin(std::string_view name) {
  Skin* s = app_ ? app_->skins().Find(name) : nullptr;
  if (!s) return false;
  // The skin still belongs to the app's pool, which has to outlive this pointer.
  skin_ = s;
  Invalidate();
  return true;
}

Size Control::DesiredSize() const {
  if (size_) return *size_;
  // A skin without content gives no useful size, so the text is measured instead.
  if (skin_ && !skin_->empty()) return skin_->StateSize();
  return MeasureText(text_, font_);
}

void Control::Layout(const Rect& parent_area) {
  // rect_ has to be set before the children are laid out, because ChildArea derives from it.
  rect_ = ResolvePos(pos_, parent_area, DesiredSize());
  LayoutChildren();
}

void Control::LayoutChildren() {
  const Rect area = ChildArea();
  for (auto& c : children_) c->Layout(area);
}

void Control::RelayoutHost() {
  if (host_) host_->Relayout();
}

void Control::Invalidate() {
  if (host_) host_->InvalidateRect(rect_);
}

int Control::MouseState() const {
  if (!enabled_) return 3;
  // The pushed look needs the pointer on the control: press and drag off gives 0, drag back gives
  // 2 until the release.
  if (pushed_ && hover_) return 2;
  if (hover_) return 1;
  return 0;
}

TextStyle Control::CurrentTextStyle() const {
  TextStyle st;
  st.font = font_;
  st.color = text_color_;
  if (!enabled_ && text_disabled_)
    st.color = *text_disabled_;
  else if (hover_ && text_hover_)
    st.color = *text_hover_;
  st.align = align_;
  st.vcenter = true;
  return st;
}

void Control::OnPaint(cairo_t* cr) {
  if (bkgnd_) {
    SetSourceColor(cr, *bkgnd_);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top);
    cairo_fill(cr);
  }
  if (skin_) skin_->DrawFramed(cr, rect_, MouseState(), skin_->alpha(), margin_ ? *margin_ : skin_->margin());
  DrawText(cr, text_, CurrentTextStyle(), rect_);
}

void Control::PaintChildren(cairo_t* cr) {
  for (auto& c : children_) c->PaintTree(cr);
}

void Control::PaintTree(cairo_t* cr) {
  if (!visible_ || rect_.Empty()) return;
  cairo_save(cr);
  cairo_rectangle(cr, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top);
  cairo_clip(cr);
  // Drawn before the children, so they lie on top. Save and restore keep the clip from leaking to
  // siblings.
  OnPaint(cr);
  PaintChildren(cr);
  cairo_restore(cr);
}

Control* Control::HitTest(int32_t x, int32_t y) {
  if (!visible_ || !Contains(rect_, x, y)) return nullptr;
  // Searched last to first, the reverse of painting, so the topmost of overlapping children wins.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (Control* hit = (*it)->HitTest(x, y)) return hit;
  }
  return this;
}

void Control::OnMouseEnter() {
  hover_ = true;
  Invalidate();
}

void Control::OnMouseLeave() {
  hover_ = false;
  Invalidate();
}

void Control::OnMouseDown() {
  pushed_ = true;
  Invalidate();
}

void Control::OnMouseUp(bool inside) {
  (void)inside;
  pushed_ = false;
  Invalidate();
}

}  // namespace zui
