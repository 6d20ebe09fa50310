/*
 * Connects a tree of controls to a message-driven window and, when there is a display, to an X
 * window. A layout is parsed into a control tree, laid out over the client area and painted into
 * an image that is then presented. Mouse and keyboard input is routed through the shared hover_,
 * pressed_ and focus_ pointers, which must be cleared before the controls they refer to go away.
 * Clicks reach subscribers by control name, while commands, paints, timers and closing pass
 * through WindowProc, where a hook can take them first. The tree, timeline and caret also work
 * without a window; Create starts whatever timers they already need.
 */
#include "platform/uikit/host.h"

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

#include "platform/res/resources.h"
#include "platform/uikit/xwindow.h"
#include "platform/utf.h"

namespace zui {
namespace {

// Offers a scrolling key to the shown controls in tree order until one scrolls by it.
bool ScrollByKey(Control* c, Key key) {
  // A hidden or disabled control shuts out its whole subtree. A parent is asked before its
  // children.
  if (!c->IsVisible() || !c->IsEnabled()) return false;
  if (c->OnScrollKey(key)) return true;
  for (const auto& child : c->children())
    if (ScrollByKey(child.get(), key)) return true;
  return false;
}

// The window timer that drives the timeline.
constexpr uintptr_t kTimelineTimerId = 0x7A01;
// The window timer that blinks the caret.
constexpr uintptr_t kCaretTimerId = 0x7A02;
// The window property that holds a host window's X window id (for windows it owns).
constexpr char kXidProp[] = "zui.xid";
// The window property that leads from a handle to its host window.
constexpr char kHostProp[] = "zui.host";

// Returns false so that a caller can report and leave in one statement; the error pointer may be
// null.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Goes from parent to children while the whole tree still exists, so a control can take back what
// it registered with the host.
void DetachTree(Control* c) {
  c->OnHostDetach();
  for (const auto& child : c->children()) DetachTree(child.get());
}

// "NAME:SIZE" of an icon group resource -> _NET_WM_ICON data (width, height, ARGB rows top-down).
void AppendIcon(const zplat::res::ResourceSet* set, std::string_view icon, std::vector<unsigned long>* out) {
  // Whatever does not fit, such as a missing set, a malformed name or a truncated image, adds
  // nothing to the output, so the window merely lacks that icon.
  const size_t colon = icon.find(':');
  if (!set || colon == std::string_view::npos) return;
  int size = 0;
  const std::string_view num = icon.substr(colon + 1);
  if (std::from_chars(num.data(), num.data() + num.size(), size).ec != std::errc() || size <= 0) return;
  const zplat::res::Id name(zplat::Utf8ToUtf16(icon.substr(0, colon)));
  const auto group = zplat::res::ParseIconGroup(set->Data(zplat::res::kTypeGroupIcon, name));
  if (!group) return;
  for (const auto& m : *group) {
    // An icon directory stores a width of 256 as 0.
    const int w = m.width == 0 ? 256 : m.width;
    if (w != size || m.bit_count != 32) continue;
    const auto img = zplat::res::ParseIconImage(set->Data(zplat::res::kTypeIcon, m.image_id));
    if (!img || img->bit_count != 32 || img->width != size) return;
    // The stored height covers the colour rows and the mask rows together, so a 32 pixel icon says
    // 64 and has 32 rows to copy.
    const int32_t rows = (img->height < 0 ? -img->height : img->height) / 2;
    const size_t stride = static_cast<size_t>(img->width) * 4;
    // Checked before the copy so that no row is read past the data: 32 by 32 pixels need 128 * 32
    // = 4096 bytes.
    if (img->bits.size() < stride * rows) return;
    out->push_back(static_cast<unsigned long>(img->width));
    out->push_back(static_cast<unsigned long>(rows));
    for (int32_t y = 0; y < rows; ++y) {
      const int32_t src_row = img->height > 0 ? rows - 1 - y : y;  // bottom-up unless negative
      const uint8_t* p = img->bits.data() + stride * src_row;
      for (int32_t x = 0; x < img->width; ++x, p += 4) {
        // The bytes lie as blue, green, red, alpha: 10 20 30 FF in hex becomes FF302010.
        out->push_back((static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[2]) << 16) |
                       (static_cast<unsigned long>(p[1]) << 8) | p[0]);
      }
    }
    return;
  }
}

}  // namespace

HostWnd::HostWnd(App* app) : app_(app) {}

HostWnd::~HostWnd() {
  // Cleared first so that nothing called during the teardown reaches a dying control through them.
  // The tree is detached while the host's other members still exist, and the window goes last
  // because its destroy message comes back through WindowProc.
  hover_ = pressed_ = focus_ = nullptr;
  caret_wanted_ = false;
  if (root_) {
    DetachTree(root_.get());
    root_.reset();
  }
  timeline_.clear();
  Destroy();
}

std::unique_ptr<Control> HostWnd::BuildTree(const void* xml_node, std::string* error) {
  const pugi::xml_node& node = *static_cast<const pugi::xml_node*>(xml_node);
  std::unique_ptr<Control> c = app_->CreateControl(node.name());
  if (!c) {
    Fail(error, std::string("unknown element <") + node.name() + ">");
    return nullptr;
  }
  const auto apply = [&](std::string_view k, std::string_view v) {
    if (c->SetAttribute(k, v)) return true;
    Fail(error, "<" + std::string(node.name()) + "> " + std::string(node.attribute("name").value()) +
                    ": bad attribute " + std::string(k) + "=\"" + std::string(v) + "\"");
    return false;
  };
  // Attributes are applied from general to specific: the element's defaults, then its class, then
  // its own attributes, so a later one can replace what an earlier one set. The class is taken out
  // of document order for this reason and skipped in the loop over the node's attributes.
  if (const Attributes* defaults = app_->ElementDefaults(node.name())) {
    for (const auto& [k, v] : *defaults) {
      if (!apply(k, v)) return nullptr;
    }
  }
  if (const auto cls = node.attribute("class")) {
    if (!apply("class", cls.value())) return nullptr;
  }
  for (const auto& a : node.attributes()) {
    if (std::string_view(a.name()) == "class") continue;
    if (!apply(a.name(), a.value())) return nullptr;
  }
  for (const pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::unique_ptr<Control> built = BuildTree(&child, error);
    // One failed child fails the whole element; the part built so far is released with c.
    if (!built) return nullptr;
    c->AddChild(std::move(built));
  }
  // Runs once the attributes are set and the children attached, so a control that depends on its
  // children, such as a tab control on its pages, finds them there.
  c->OnCreated(node.text().get());
  return c;
}

bool HostWnd::LoadLayout(std::string_view type_and_name, std::string* error) {
  const auto bytes = app_->Resource(type_and_name);
  if (bytes.empty()) return Fail(error, "no layout " + std::string(type_and_name));
  return LoadLayoutXml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

bool HostWnd::LoadLayoutXml(std::string_view xml, std::string* error) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return Fail(error, std::string("layout: ") + parsed.description());
  const pugi::xml_node layout = doc.child("layout");
  if (!layout) return Fail(error, "layout: no <layout>");

  // The new tree and strings are built in locals, so malformed XML or a bad element returns with
  // the current tree still in place.
  auto root = app_->CreateControl("window");
  std::map<std::string, std::string, std::less<>> strings;
  for (const pugi::xml_node child : layout.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "strings") {
      for (const auto& a : child.attributes()) strings[a.name()] = a.value();
      continue;
    }
    std::unique_ptr<Control> built = BuildTree(&child, error);
    if (!built) return false;
    root->AddChild(std::move(built));
  }
  for (const auto& a : layout.attributes()) {
    if (!SetAttribute(a.name(), a.value())) {
      return Fail(error, std::string("layout: bad attribute ") + a.name() + "=\"" + a.value() + "\"");
    }
  }
  // The old controls are detached and the pointers to them cleared before the assignment to root_
  // destroys them. The caret stops too, since it belonged to a control of the old tree.
  if (root_) DetachTree(root_.get());
  hover_ = pressed_ = focus_ = nullptr;
  StopCaret();
  root_ = std::move(root);
  strings_ = std::move(strings);
  root_->SetHostRecursive(this);
  Relayout();
  return true;
}

Hwnd HostWnd::Create(Hwnd owner) {
  // A second call returns the existing window and ignores its owner argument.
  if (hwnd_) return hwnd_;
  hwnd_ = zplat::CreateWindow([this](Hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return WindowProc(message, wParam, lParam);
  });
  zplat::SetClientSize(hwnd_, size_.cx, size_.cy);
  if (app_->x()) {
    // X does not allow a window without width or height, so at least 1 is asked for while size_
    // may hold 0.
    xwin_ = std::make_unique<XWindow>(app_->x(), static_cast<IXWindowClient*>(this), std::max(1, size_.cx),
                                      std::max(1, size_.cy), translucent_);
    xwin_->SetTitle(title_);
    xwin_->SetSizeHints(size_.cx, size_.cy, min_size_.cx, min_size_.cy, !resizable_);
    std::vector<unsigned long> icon;
    AppendIcon(app_->resources(), big_icon_, &icon);
    AppendIcon(app_->resources(), small_icon_, &icon);
    xwin_->SetIcon(icon);
    zplat::SetProp(hwnd_, kXidProp, static_cast<intptr_t>(xwin_->id()));
    // The owner's X window is found through the property its own Create set, so the owner has to
    // be created first.
    if (owner) xwin_->SetOwner(static_cast<unsigned long>(zplat::GetProp(owner, kXidProp)));
  }
  zplat::SetProp(hwnd_, kHostProp, reinterpret_cast<intptr_t>(this));
  // Animations and a caret started before there was a window get their timers here.
  UpdateTimer();
  UpdateCaretTimer();
  zplat::InvalidateRect(hwnd_, nullptr);
  return hwnd_;
}

std::string HostWnd::String(std::string_view key) const {
  auto it = strings_.find(key);
  return it == strings_.end() ? std::string() : it->second;
}

Control* HostWnd::FindChild(std::string_view name) const { return root_ ? root_->FindChild(name) : nullptr; }

bool HostWnd::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "title") {
    title_ = std::string(value);
    if (xwin_) xwin_->SetTitle(title_);
  } else if (name == "size") {
    auto s = ParseSize(value);
    if (!s) return false;
    Resize(s->cx, s->cy);
  } else if (name == "minsize") {
    auto s = ParseSize(value);
    if (!s) return false;
    min_size_ = *s;
    if (xwin_) xwin_->SetSizeHints(size_.cx, size_.cy, min_size_.cx, min_size_.cy, !resizable_);
  } else if (name == "resizable" || name == "translucent") {
    // The translucent flag is read when Create makes the X window, so it must be set before that.
    auto b = ParseBool(value);
    if (!b) return false;
    (name == "resizable" ? resizable_ : translucent_) = *b;
  } else if (name == "margin") {
    auto m = ParseMargin(value);
    if (!m) return false;
    margin_ = *m;
  } else if (name == "skin") {
    Skin* s = app_->skins().Find(value);
    if (!s) return false;
    skin_ = s;
  } else if (name == "bigIcon") {
    big_icon_ = std::string(value);
  } else if (name == "smallIcon") {
    small_icon_ = std::string(value);
  } else {
    return false;
  }
  return true;
}

void HostWnd::Resize(int32_t width, int32_t height) {
  // Negative sizes become 0. The size is stored first because the hints and the layout below read
  // it.
  size_ = Size{std::max(0, width), std::max(0, height)};
  if (hwnd_) zplat::SetClientSize(hwnd_, size_.cx, size_.cy);
  if (xwin_) {
    xwin_->SetSizeHints(size_.cx, size_.cy, min_size_.cx, min_size_.cy, !resizable_);
    xwin_->Resize(std::max(1, size_.cx), std::max(1, size_.cy));
  }
  Relayout();
}

void HostWnd::Relayout() {
  if (root_) root_->Layout(Rect{0, 0, size_.cx, size_.cy});
  if (hwnd_) zplat::InvalidateRect(hwnd_, nullptr);
}

void HostWnd::Show(bool show) {
  shown_ = show;
  if (xwin_) xwin_->Show(show);
}

void HostWnd::CenterOnScreen() {
  if (xwin_) xwin_->CenterOnScreen(size_.cx, size_.cy);
}

void HostWnd::BeginMove() {
  if (xwin_) xwin_->BeginMove();
}

void HostWnd::OnCloseRequest() {
  // Posted rather than carried out here, so the request travels through WindowProc and a hook can
  // refuse it. While a modal window has switched the input off, the close button does nothing.
  if (input_enabled_) zplat::PostMessage(hwnd_, kMsgSysCommand, kScClose, 0);
}

void HostWnd::OnOutsideMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // Only the messages the window opened to other programs; the rest are dropped.
  if (AcceptsOutsideMessage(message)) zplat::PostMessage(hwnd_, message, wParam, lParam);
}

void HostWnd::Render(cairo_t* cr) {
  cairo_save(cr);
  // SOURCE replaces the pixels instead of blending, so a transparent colour really clears them.
  // The restore below brings back the normal operator for the skin and the controls.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // Without an alpha channel on screen the shadow is drawn over white.
  if (xwin_ && !xwin_->translucent())
    cairo_set_source_rgb(cr, 1, 1, 1);
  else
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  if (skin_) skin_->DrawFramed(cr, Rect{0, 0, size_.cx, size_.cy}, 0, skin_->alpha(), margin_);
  if (root_) root_->PaintTree(cr);
}

// Needs no window. The caller owns the returned surface and must destroy it, as Present does.
cairo_surface_t* HostWnd::RenderImage() {
  cairo_surface_t* image =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, size_.cx), std::max(1, size_.cy));
  cairo_t* cr = cairo_create(image);
  Render(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  return image;
}

void HostWnd::InvalidateRect(const Rect& rect) {
  if (hwnd_) zplat::InvalidateRect(hwnd_, &rect);
}

void HostWnd::Present() {
  if (!xwin_ || !shown_) return;
  cairo_surface_t* image = RenderImage();
  xwin_->Present(image);
  cairo_surface_destroy(image);
}

void HostWnd::OnMouseMove(int32_t x, int32_t y) {
  if (!input_enabled_) return;
  mouse_pos_ = Point{x, y};
  // The pressed control follows the pointer even after it has left the control's area, which keeps
  // a drag going.
  if (pressed_) pressed_->OnMouseDrag(x, y);
  Control* hit = root_ ? root_->HitTest(x, y) : nullptr;
  if (hit == hover_) return;
  // The old control is told to leave before hover_ changes, and the new one is told to enter after
  // it.
  if (hover_) hover_->OnMouseLeave();
  hover_ = hit;
  if (hover_) hover_->OnMouseEnter();
  if (xwin_) xwin_->SetCursor(hover_ ? hover_->cursor() : Cursor::kArrow);
}

void HostWnd::OnMouseLeaveWindow() {
  if (hover_) hover_->OnMouseLeave();
  hover_ = nullptr;
}

void HostWnd::OnMouseDown(int32_t x, int32_t y) {
  if (!input_enabled_) return;
  // Brings hover_ up to date, as a press may arrive without a move before it.
  OnMouseMove(x, y);
  pressed_ = hover_ && hover_->IsEnabled() && hover_->IsVisible(true) ? hover_ : nullptr;
  if (!pressed_) return;
  Control* p = pressed_;
  if (p->focusable()) SetFocus(p);
  // Losing the focus may have taken the pressed control out of the tree.
  if (pressed_ == p) p->OnMouseDown();
}

void HostWnd::OnMouseUp(int32_t x, int32_t y) {
  if (!input_enabled_) return;
  // Runs while pressed_ is still set, so the control gets the release position as its last drag.
  // Clearing pressed_ before the callbacks means they find no press in progress.
  OnMouseMove(x, y);
  Control* p = pressed_;
  pressed_ = nullptr;
  if (!p) return;
  const bool inside = p == hover_;
  p->OnMouseUp(inside);
  if (!inside || !p->IsEnabled()) return;
  // The control acts before the subscribers hear of the click, so they see its new state.
  p->OnClicked();
  FireEvent(EventKind::kClick, *p);  // a handler may replace the tree: p is not used after this
}

void HostWnd::OnMouseWheel(int32_t x, int32_t y, int32_t delta) {
  if (!input_enabled_) return;
  mouse_pos_ = Point{x, y};
  // Starts at the control under the pointer and climbs until one takes the wheel. A disabled
  // control is passed over, but its parents are still asked.
  for (Control* c = root_ ? root_->HitTest(x, y) : nullptr; c; c = c->parent()) {
    if (c->IsEnabled() && c->OnMouseWheel(delta)) return;
  }
}

void HostWnd::EnableInput(bool enable) {
  if (enable == input_enabled_) return;
  if (!enable) {
    OnMouseLeaveWindow();  // no hover or press survives
    // Reported as a release outside the control, which ends a press or drag without a click.
    if (pressed_) pressed_->OnMouseUp(false);
    pressed_ = nullptr;
  }
  input_enabled_ = enable;
}

HostWnd* HostWnd::FromHwnd(Hwnd hwnd) {
  // The property holds a raw pointer, so it is only followed for a window of the calling thread.
  if (!hwnd || zplat::GetWindowThreadId(hwnd) != zplat::CurrentThreadId()) return nullptr;
  return reinterpret_cast<HostWnd*>(zplat::GetProp(hwnd, kHostProp));
}

ModalOwner::ModalOwner(Hwnd owner) : owner_(owner) {
  if (HostWnd* host = HostWnd::FromHwnd(owner_)) {
    // The earlier state is kept so that nested modal windows unwind properly: if the owner was
    // already switched off, the end of the inner one leaves it off.
    was_enabled_ = host->input_enabled();
    host->EnableInput(false);
  }
}

ModalOwner::~ModalOwner() {
  // Looked up again by handle, because the owner's host may have gone while the modal window was
  // open.
  if (HostWnd* host = HostWnd::FromHwnd(owner_)) host->EnableInput(was_enabled_);
}

void HostWnd::SetFocus(Control* control) {
  if (control == focus_) return;
  Control* old = focus_;
  // Set before the callbacks, as OnKillFocus may itself move the focus. The test before OnSetFocus
  // then keeps a control that has already lost the focus again from being told it has it.
  focus_ = control;
  if (old) old->OnKillFocus();
  if (focus_ == control && control) control->OnSetFocus();
}

void HostWnd::OnKeyDown(Key key, uint32_t modifiers) {
  if (!input_enabled_) return;
  Control* f = focus_;
  // The focused control has first call on every key; only what it leaves gets the window's own
  // meaning below.
  if (f && f->IsVisible(true) && f->IsEnabled() && f->OnKeyDown(key, modifiers)) return;
  switch (key) {
    case Key::kTab:
      MoveFocus((modifiers & kModShift) == 0);
      break;
    case Key::kEnter:
      SendCommand(kCommandDefault);
      break;
    case Key::kEscape:
      SendCommand(kCommandCancel);
      break;
    case Key::kSpace:
      // A control that does not take Space as a key gets it as typed text.
      OnText(" ");
      break;
    case Key::kUp:
    case Key::kDown:
    case Key::kPageUp:
    case Key::kPageDown:
    case Key::kHome:
    case Key::kEnd:
      if (root_) ScrollByKey(root_.get(), key);
      break;
    default:
      break;
  }
}

void HostWnd::OnText(std::string_view utf8) {
  if (!input_enabled_) return;
  Control* f = focus_;
  if (f && f->IsVisible(true) && f->IsEnabled()) f->OnText(utf8);
}

namespace {

void CollectTabStops(Control* c, std::vector<Control*>* out) {
  // Leaves out the whole subtree, so Tab does not stop at controls inside a hidden or disabled
  // parent.
  if (!c->IsVisible() || !c->IsEnabled()) return;
  if (c->focusable() && c->IsTabStop()) out->push_back(c);
  for (const auto& child : c->children()) CollectTabStops(child.get(), out);
}

}  // namespace

bool HostWnd::MoveFocus(bool forward) {
  std::vector<Control*> stops;
  if (root_) CollectTabStops(root_.get(), &stops);
  if (stops.empty()) return false;
  // When the focus is on none of the stops, Tab starts at the first and Shift+Tab at the last.
  // Otherwise it wraps: with 3 stops, back from 0 gives (0 + 3 - 1) % 3 = 2. Adding the size first
  // keeps the unsigned value from going below zero.
  const auto at = std::find(stops.begin(), stops.end(), focus_);
  size_t next;
  if (at == stops.end())
    next = forward ? 0 : stops.size() - 1;
  else if (forward)
    next = (static_cast<size_t>(at - stops.begin()) + 1) % stops.size();
  else
    next = (static_cast<size_t>(at - stops.begin()) + stops.size() - 1) % stops.size();
  SetFocus(stops[next]);
  return true;
}

void HostWnd::Activate(Control& control) {
  if (!control.IsEnabled() || !control.IsVisible(true)) return;
  // The same order as a mouse click. The control is not touched after the event, since a handler
  // may replace the tree.
  control.OnClicked();
  FireEvent(EventKind::kClick, control);
}

void HostWnd::SendCommand(uintptr_t command) {
  // The window procedure runs on this thread: call it as a sent message would, also headless.
  WindowProc(kMsgCommand, command, 0);
}

void HostWnd::StartCaret() {
  caret_wanted_ = true;
  caret_on_ = true;
  caret_timer_on_ = false;  // restarted: a key shows the caret for a whole period
  UpdateCaretTimer();
  if (focus_) focus_->Invalidate();
}

void HostWnd::StopCaret() {
  caret_wanted_ = false;
  caret_on_ = false;
  UpdateCaretTimer();
  if (focus_) focus_->Invalidate();
}

void HostWnd::BlinkCaret() {
  if (!caret_wanted_) return;
  caret_on_ = !caret_on_;
  if (focus_) focus_->Invalidate();
}

void HostWnd::UpdateCaretTimer() {
  // Without a window only the wish for a caret is kept, and Create calls this again.
  if (!hwnd_) {
    caret_timer_on_ = false;
    return;
  }
  if (caret_wanted_ && !caret_timer_on_) {
    zplat::SetTimer(hwnd_, kCaretTimerId, kCaretBlinkMs);  // setting it again restarts it
    caret_timer_on_ = true;
  } else if (!caret_wanted_) {
    zplat::KillTimer(hwnd_, kCaretTimerId);
    caret_timer_on_ = false;
  }
}

void HostWnd::ForgetControl(Control* control) {
  // Each pointer is cleared when it is the control or lies anywhere inside it, so the parent links
  // must still be intact at this point.
  for (Control* c = hover_; c; c = c->parent()) {
    if (c == control) hover_ = nullptr;
  }
  for (Control* c = pressed_; c; c = c->parent()) {
    if (c == control) pressed_ = nullptr;
  }
  for (Control* c = focus_; c; c = c->parent()) {
    if (c != control) continue;
    // Goes through SetFocus so that the control losing the focus is told; hover and press are
    // dropped silently.
    SetFocus(nullptr);
    break;
  }
}

void HostWnd::Click(int32_t x, int32_t y) {
  OnMouseDown(x, y);
  OnMouseUp(x, y);
}

void HostWnd::Subscribe(EventKind kind, std::string control_name, EventHandler handler) {
  // Keyed by name, not by control, so subscriptions outlast a newly loaded layout, and several
  // handlers may share one name.
  handlers_.emplace(std::make_pair(kind, std::move(control_name)), std::move(handler));
}

bool HostWnd::FireEvent(EventKind kind, Control& sender) {
  auto [lo, hi] = handlers_.equal_range(std::make_pair(kind, sender.name()));
  if (lo == hi) return false;
  // Copies: a handler may subscribe more.
  std::vector<EventHandler> run;
  for (auto it = lo; it != hi; ++it) run.push_back(it->second);
  for (auto& h : run) h(sender);
  return true;
}

void HostWnd::RegisterTimelineHandler(ITimelineHandler* handler) {
  // A handler registered twice would otherwise get two steps per frame.
  if (!handler || IsTimelineHandlerRegistered(handler)) return;
  timeline_.push_back(handler);
  UpdateTimer();
}

void HostWnd::UnregisterTimelineHandler(ITimelineHandler* handler) {
  timeline_.erase(std::remove(timeline_.begin(), timeline_.end(), handler), timeline_.end());
  UpdateTimer();
}

bool HostWnd::IsTimelineHandlerRegistered(const ITimelineHandler* handler) const {
  return std::find(timeline_.begin(), timeline_.end(), handler) != timeline_.end();
}

void HostWnd::RunTimelineFrame() {
  // Works on a copy because OnNextFrame may change timeline_. A handler added during the frame
  // waits for the next one.
  const std::vector<ITimelineHandler*> now = timeline_;
  for (ITimelineHandler* h : now) {
    // A handler may leave (or make another leave) during the frame.
    if (IsTimelineHandlerRegistered(h)) h->OnNextFrame();
  }
}

void HostWnd::UpdateTimer() {
  // The timer runs only while something is registered. It is not set again when already running,
  // as that would restart its period.
  const bool want = hwnd_ && !timeline_.empty();
  if (want && !timer_on_) zplat::SetTimer(hwnd_, kTimelineTimerId, kTimelineFrameMs);
  if (!want && timer_on_ && hwnd_) zplat::KillTimer(hwnd_, kTimelineTimerId);
  timer_on_ = want;
}

void HostWnd::Destroy() {
  // hwnd_ is cleared by the destroy message, not here.
  if (hwnd_) zplat::DestroyWindow(hwnd_);
}

intptr_t HostWnd::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  intptr_t result = 0;
  if (hook_ && hook_(message, wParam, lParam, &result)) return result;
  switch (message) {
    case zplat::kMsgPaint:
      // Validated before drawing, so an invalidation raised while painting is kept for another
      // paint.
      zplat::ValidateWindow(hwnd_);
      Present();
      return 0;
    case zplat::kMsgTimer:
      if (wParam == kTimelineTimerId) RunTimelineFrame();
      if (wParam == kCaretTimerId) BlinkCaret();
      return 0;
    case kMsgSysCommand:
      // Sent as a message of its own so that a hook sees the close and can stop it before Destroy.
      if (wParam == kScClose) return zplat::SendMessage(hwnd_, zplat::kMsgClose, 0, 0);
      if (wParam == kScMinimize && xwin_) xwin_->Minimize();
      return 0;
    case zplat::kMsgClose:
      Destroy();
      return 0;
    case zplat::kMsgDestroy:
      // Clears what belonged to this window but keeps the tree, the timeline and the wish for a
      // caret, so a later Create can show the same content and start the timers again.
      xwin_.reset();
      hwnd_ = 0;
      timer_on_ = false;
      caret_timer_on_ = false;
      shown_ = false;
      if (quit_on_destroy_) zplat::PostQuitMessage(0);
      return 0;
    default:
      return 0;
  }
}

}  // namespace zui
