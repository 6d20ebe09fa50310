/*
 * Builds the concrete controls on top of Control: caption, text, image, image button, check box,
 * edit, progress bar, tab control and rich edit. Their SetAttribute overrides take their own names
 * and hand the rest to the base class. Input handlers change a little state and ask for a redraw,
 * and OnPaint draws from that state. ImageButton and TabCtrl animate by registering on the host's
 * timeline, counting frames in OnNextFrame and unregistering at the end, on host detach or on
 * destruction. Edit keeps a caret as a byte offset, and RichEdit sends wheel, keys and thumb drags
 * through ScrollTo, which holds the position in range.
 */
#include "platform/uikit/controls.h"

#include <algorithm>
#include <charconv>

#include "platform/utf.h"

namespace zui {
namespace {

// Frames of a button's fade between two states (80 ms at the timeline's 10 ms).
constexpr int kFadeFrames = 8;
// Space between a check box's box and its text.
constexpr int32_t kCheckGap = 6;
// Inner padding of edits and rich edits.
constexpr int32_t kEditPadding = 6;
constexpr int32_t kScrollBarWidth = 6;
// Pixels one wheel step scrolls.
constexpr int32_t kWheelStep = 40;
// The scroll bar's thumb is never shorter than this, so that the mouse can take it.
constexpr int32_t kMinThumb = 20;

// Each side moves inwards by its own amount. A rectangle smaller than the insets comes out with
// its edges crossed, so callers have to check the result or bound its width.
Rect Inset(const Rect& r, int32_t l, int32_t t, int32_t rr, int32_t b) {
  return Rect{r.left + l, r.top + t, r.right - rr, r.bottom - b};
}

// UTF-8 character boundaries.
bool IsContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Steps back one byte, then over continuation bytes to the lead byte. In "aé" (bytes 61 C3 A9)
// offset 3 goes to 2 and on to 1, the start of the "é". Offset 0 stays.
size_t PrevBoundary(const std::string& s, size_t at) {
  if (at == 0) return 0;
  --at;
  while (at > 0 && IsContinuation(s[at])) --at;
  return at;
}

// The counterpart going forward: in "aé" offset 1 steps to 2, which is a continuation byte, and on
// to 3. The end of the text is returned for any offset at or past it.
size_t NextBoundary(const std::string& s, size_t at) {
  if (at >= s.size()) return s.size();
  ++at;
  while (at < s.size() && IsContinuation(s[at])) ++at;
  return at;
}

}  // namespace

// --- caption ---

void Caption::OnMouseDown() {
  // The press is recorded first, then the pointer is given over to the window move.
  Control::OnMouseDown();
  if (host_) host_->BeginMove();
}

// --- text ---

bool Text::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "multiLines") {
    auto b = ParseBool(value);
    if (!b) return false;
    multi_lines_ = *b;
    return true;
  }
  if (name == "maxWidth") {
    auto n = ParseInt(value);
    if (!n || *n < 0) return false;
    max_width_ = *n;
    return true;
  }
  return Control::SetAttribute(name, value);
}

Size Text::DesiredSize() const {
  if (size_) return *size_;
  // The width limit counts only for multi-line text; 0 is passed for a single line, which may grow
  // as long as it needs.
  return MeasureText(text_, font_, multi_lines_ ? max_width_ : 0);
}

void Text::OnPaint(cairo_t* cr) {
  TextStyle st = CurrentTextStyle();
  // Wrapped text starts at the top of the rectangle, while a single line is centred vertically.
  st.vcenter = !multi_lines_;
  st.wrap = multi_lines_;
  DrawText(cr, text_, st, rect_);
}

// --- img ---

bool Img::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "index") {
    auto n = ParseInt(value);
    if (!n || *n < 0) return false;
    set_index(*n);
    return true;
  }
  return Control::SetAttribute(name, value);
}

void Img::set_index(int index) {
  index_ = index;
  Invalidate();
}

void Img::OnPaint(cairo_t* cr) {
  // index_ picks the skin's state directly, so the picture does not change with hover, press or
  // disabling.
  if (skin_) skin_->Draw(cr, rect_, index_, skin_->alpha());
}

// --- image button ---

ImageButton::~ImageButton() { StopFade(); }

bool ImageButton::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "animate") {
    auto b = ParseBool(value);
    if (!b) return false;
    animate_ = *b;
    return true;
  }
  return Control::SetAttribute(name, value);
}

void ImageButton::StartFade() {
  // Nothing is registered for a button that cannot be seen, including one hidden through a parent,
  // since its frames would have no effect.
  if (!animate_ || !host_ || !IsVisible(true)) return;
  // The count restarts even during a running fade, but the handler is registered only once;
  // fade_registered_ keeps track of that.
  fade_frame_ = 0;
  if (!fade_registered_) {
    host_->RegisterTimelineHandler(this);
    fade_registered_ = true;
  }
}

void ImageButton::StopFade() {
  // Unregistering needs host_ to be set still, which is why OnHostDetach ends the fade as well as
  // the destructor.
  if (fade_registered_ && host_) host_->UnregisterTimelineHandler(this);
  fade_registered_ = false;
}

void ImageButton::OnMouseEnter() {
  // Taken before the base class changes hover_, otherwise the old and new state would be the same
  // and nothing would fade.
  fade_from_ = MouseState();
  Control::OnMouseEnter();
  StartFade();
}

void ImageButton::OnMouseLeave() {
  fade_from_ = MouseState();
  Control::OnMouseLeave();
  StartFade();
}

void ImageButton::OnNextFrame() {
  // The eighth call ends the fade. The redraw asked for below then finds fade_registered_ false
  // and paints the final state at full alpha.
  if (++fade_frame_ >= kFadeFrames) StopFade();
  Invalidate();
}

void ImageButton::OnHostDetach() { StopFade(); }

bool ImageButton::OnKeyDown(Key key, uint32_t /*modifiers*/) {
  // Enter and Space act as a click. Other keys are reported as unused, so the host can go on with
  // them.
  if (key != Key::kEnter && key != Key::kSpace) return false;
  if (host_) host_->Activate(*this);  // a handler may replace the tree: nothing after this
  return true;
}

void ImageButton::OnPaint(cairo_t* cr) {
  if (bkgnd_) {
    SetSourceColor(cr, *bkgnd_);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top);
    cairo_fill(cr);
  }
  if (skin_) {
    const Margin m = margin_ ? *margin_ : skin_->margin();
    if (fade_registered_) {
      // The old state fades out while the current one fades in. At frame 2 of 8, f is 0.25, and a
      // skin alpha of 255 gives 191 for the old state and 63 for the new one.
      const double f = static_cast<double>(fade_frame_) / kFadeFrames;
      skin_->DrawFramed(cr, rect_, fade_from_, static_cast<uint8_t>(skin_->alpha() * (1 - f)), m);
      skin_->DrawFramed(cr, rect_, MouseState(), static_cast<uint8_t>(skin_->alpha() * f), m);
    } else {
      skin_->DrawFramed(cr, rect_, MouseState(), skin_->alpha(), m);
    }
  }
  DrawText(cr, text_, CurrentTextStyle(), rect_);
}

// --- check box ---

bool CheckBox::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "checked") {
    auto b = ParseBool(value);
    if (!b) return false;
    SetCheck(*b);
    return true;
  }
  return Control::SetAttribute(name, value);
}

void CheckBox::SetCheck(bool checked) {
  checked_ = checked;
  Invalidate();
}

Size CheckBox::DesiredSize() const {
  if (size_) return *size_;
  const Size box = skin_ ? skin_->StateSize() : Size{};
  const Size text = MeasureText(text_, font_);
  // The gap is added only when there is text. A 16 by 16 box with a text of 40 by 12 asks for 62
  // by 16; without text the width is just 16.
  return Size{box.cx + (text.cx ? kCheckGap + text.cx : 0), std::max(box.cy, text.cy)};
}

void CheckBox::OnClicked() {
  // The state is flipped before the event is fired, so a kCheck handler already sees the new
  // value.
  SetCheck(!checked_);
  if (host_) host_->FireEvent(EventKind::kCheck, *this);
}

bool CheckBox::OnKeyDown(Key key, uint32_t /*modifiers*/) {
  // Only Space toggles the box; Enter is left to the host. Activate leads to OnClicked, the same
  // path a mouse click takes.
  if (key != Key::kSpace) return false;
  if (host_) host_->Activate(*this);
  return true;
}

void CheckBox::OnPaint(cairo_t* cr) {
  int32_t x = rect_.left;
  if (skin_ && !skin_->empty()) {
    const Size box = skin_->StateSize();
    // Centres the box in the height of the control: with a height of 20 and a box of 16 it starts
    // 2 pixels down.
    const int32_t top = rect_.top + (rect_.bottom - rect_.top - box.cy) / 2;
    // The skin holds the four mouse states twice, unchecked at 0 to 3 and checked at 4 to 7, so a
    // checked box under the mouse draws state 5.
    skin_->Draw(cr, Rect{x, top, x + box.cx, top + box.cy}, MouseState() + (checked_ ? 4 : 0),
                skin_->alpha());
    x += box.cx + kCheckGap;
  }
  DrawText(cr, text_, CurrentTextStyle(), Rect{x, rect_.top, rect_.right, rect_.bottom});
}

// --- edit ---

bool Edit::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "readonly") {
    auto b = ParseBool(value);
    if (!b) return false;
    readonly_ = *b;
    return true;
  }
  return Control::SetAttribute(name, value);
}

void Edit::OnCreated(std::string_view text) {
  Control::OnCreated(text);
  // caret_ is a byte offset into text_ and has to lie on a character boundary; the end of the text
  // is such a place. It has to be set anew whenever text_ is replaced.
  caret_ = text_.size();
}

void Edit::SetText(std::string text) {
  Control::SetText(std::move(text));
  caret_ = text_.size();
}

void Edit::SetCaret(size_t offset) {
  // An offset past the end is cut to the end, and one inside a character moves back to its first
  // byte, so later inserts and erases do not split a character.
  offset = std::min(offset, text_.size());
  while (offset > 0 && offset < text_.size() && IsContinuation(text_[offset])) --offset;
  caret_ = offset;
  CaretMoved();
}

void Edit::CaretMoved() {
  Invalidate();
  if (host_ && host_->focus() == this) host_->StartCaret();  // shown at once while keys arrive
}

bool Edit::OnKeyDown(Key key, uint32_t /*modifiers*/) {
  switch (key) {
    case Key::kLeft:
      caret_ = PrevBoundary(text_, caret_);
      break;
    case Key::kRight:
      caret_ = NextBoundary(text_, caret_);
      break;
    case Key::kHome:
      caret_ = 0;
      break;
    case Key::kEnd:
      caret_ = text_.size();
      break;
    case Key::kBackspace: {
      // A read-only edit still reports the key as used, so that the host does not act on it.
      if (readonly_) return true;
      const size_t from = PrevBoundary(text_, caret_);
      // At the start of the text from equals caret_, so nothing is erased. text_ is edited
      // directly because SetText would send the caret to the end.
      text_.erase(from, caret_ - from);
      caret_ = from;
      break;
    }
    case Key::kDelete: {
      if (readonly_) return true;
      text_.erase(caret_, NextBoundary(text_, caret_) - caret_);
      break;
    }
    default:
      return false;  // Tab, Enter, Escape and Space are not the edit's
  }
  CaretMoved();
  return true;
}

bool Edit::OnText(std::string_view utf8) {
  if (readonly_) return true;
  // Whatever the source, only whole characters of valid UTF-8 go in (invalid bytes become
  // U+FFFD); control characters would not draw and have no place in one line.
  std::string clean;
  for (char c : zplat::Utf16ToUtf8(zplat::Utf8ToUtf16(utf8))) {
    const auto b = static_cast<uint8_t>(c);
    // Compared as an unsigned byte, so the bytes from 0x80 up that make up longer UTF-8 characters
    // pass; with a signed char they would be negative and be dropped.
    if (b >= 0x20 && b != 0x7F) clean.push_back(c);
  }
  if (clean.empty()) return true;
  text_.insert(caret_, clean);
  caret_ += clean.size();
  CaretMoved();
  return true;
}

void Edit::OnSetFocus() {
  if (host_) host_->StartCaret();
}

void Edit::OnKillFocus() {
  if (host_) host_->StopCaret();
  Invalidate();
}

void Edit::OnMouseDown() {
  Control::OnMouseDown();
  if (!host_) return;
  // TextOrigin runs with the old caret_, so the click is measured against the text as it was
  // scrolled before the press. Only then does the caret move.
  caret_ = TextIndexAtX(text_, font_, host_->mouse_pos().x - TextOrigin());
  CaretMoved();
}

Rect Edit::TextRect() const { return Inset(rect_, kEditPadding, 0, kEditPadding, 0); }

// Returns the x where the text starts and updates scroll_x_ on the way, so painting and clicks
// work from the same origin. A text that fits is aligned and not scrolled; a longer one ignores
// align_.
int32_t Edit::TextOrigin() {
  const Rect r = TextRect();
  const int32_t width = std::max(0, r.right - r.left);
  const int32_t text_width = MeasureText(text_, font_).cx;
  // A text exactly as wide as the area counts as too long, because the caret behind its last
  // character needs one more pixel.
  if (text_width < width) {
    scroll_x_ = 0;
    if (align_ == Align::kCenter) return r.left + (width - text_width) / 2;
    if (align_ == Align::kRight) return r.left + width - text_width;
    return r.left;
  }
  // Scrolled just enough to keep the caret (one pixel wide) inside, and no further than the end.
  const int32_t caret_x = TextOffsetX(text_, font_, caret_);
  // With a width of 100 and the caret at 120, scroll_x_ becomes 21, which puts the caret at 99,
  // the last visible pixel.
  if (caret_x - scroll_x_ > width - 1) scroll_x_ = caret_x - width + 1;
  if (caret_x < scroll_x_) scroll_x_ = caret_x;
  // The extra pixel leaves room for the caret at the end: a text of 150 in a width of 100 scrolls
  // by 51 at most. It also pulls the text back after characters were deleted.
  scroll_x_ = std::clamp(scroll_x_, 0, std::max(0, text_width - width + 1));
  return r.left - scroll_x_;
}

void Edit::OnPaint(cairo_t* cr) {
  if (bkgnd_) {
    SetSourceColor(cr, *bkgnd_);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top);
    cairo_fill(cr);
  }
  // The frame follows only enable: an edit has no hover or pushed look.
  if (skin_)
    skin_->DrawFramed(cr, rect_, enabled_ ? 0 : 3, skin_->alpha(), margin_ ? *margin_ : skin_->margin());
  const Rect r = TextRect();
  if (r.Empty()) return;
  const int32_t origin = TextOrigin();
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_clip(cr);
  TextStyle st = CurrentTextStyle();
  // The origin already includes the alignment; leaving align_ in place would shift the text a
  // second time.
  st.align = Align::kLeft;
  // Wide enough for the whole line: the clip above cuts it to the edit.
  DrawText(cr, text_, st,
           Rect{origin, r.top, std::max(r.right, origin + MeasureText(text_, font_).cx + 1), r.bottom});
  if (host_ && host_->focus() == this && host_->caret_on()) {
    // The height comes from a space, so the caret has its full size in an empty edit too.
    const int32_t line = MeasureText(" ", font_).cy;
    const int32_t top = r.top + (r.bottom - r.top - line) / 2;
    const int32_t x = origin + TextOffsetX(text_, font_, caret_);
    SetSourceColor(cr, st.color);
    cairo_rectangle(cr, x, top, 1, line);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

// --- progress ---

bool Progress::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "min" || name == "max" || name == "value") {
    auto n = ParseInt(value);
    if (!n) return false;
    if (name == "min")
      min_ = *n;
    else if (name == "max")
      max_ = *n;
    // Keeps min_ <= max_, which the clamp in SetValue requires. A new min above max_ raises max_
    // with it, and a max below min_ is lifted to min_.
    if (max_ < min_) max_ = min_;
    // Changing a limit passes the current value through SetValue again, so it is pulled into the
    // new range.
    SetValue(name == "value" ? *n : value_);
    return true;
  }
  if (name == "showPercent") {
    auto b = ParseBool(value);
    if (!b) return false;
    show_percent_ = *b;
    Invalidate();
    return true;
  }
  if (name == "bkgndSkin" || name == "posSkin") {
    Skin* s = app_ ? app_->skins().Find(value) : nullptr;
    if (!s) return false;
    (name == "bkgndSkin" ? bkgnd_skin_ : pos_skin_) = s;
    Invalidate();
    return true;
  }
  return Control::SetAttribute(name, value);
}

void Progress::SetValue(int32_t value) {
  value_ = std::clamp(value, min_, max_);
  Invalidate();
}

void Progress::OnPaint(cairo_t* cr) {
  Control::OnPaint(cr);
  if (bkgnd_skin_) bkgnd_skin_->Draw(cr, rect_, 0, bkgnd_skin_->alpha());
  // Worked out in 64 bits, since the distance between two 32-bit limits, and its product with the
  // width, may not fit in 32.
  const int64_t range = int64_t{max_} - min_;
  const int32_t width = rect_.right - rect_.left;
  // The filled part is in proportion to the value: range 0 to 200, value 50 and a width of 300
  // fill 75 pixels. An empty range fills nothing, which also avoids dividing by zero.
  const int32_t filled = range > 0 ? static_cast<int32_t>(width * (int64_t{value_} - min_) / range) : 0;
  if (pos_skin_ && filled > 0) {
    pos_skin_->Draw(cr, Rect{rect_.left, rect_.top, rect_.left + filled, rect_.bottom}, 0,
                    pos_skin_->alpha());
  }
  if (show_percent_) {
    const int64_t percent = range > 0 ? (int64_t{value_} - min_) * 100 / range : 0;
    TextStyle st = CurrentTextStyle();
    st.align = Align::kCenter;
    DrawText(cr, std::to_string(percent) + "%", st, rect_);
  }
}

// --- tab control ---

TabCtrl::~TabCtrl() { EndAnimation(); }

bool TabCtrl::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "curSel") {
    auto n = ParseInt(value);
    if (!n || *n < 0) return false;
    cur_ = *n;  // applied to the pages once they exist (OnCreated)
    if (page_count() > 0) return SetCurSel(*n);
    return true;
  }
  if (name == "tabHeight" || name == "animateSteps") {
    auto n = ParseInt(value);
    if (!n || *n < 0 || *n > 1000) return false;
    (name == "tabHeight" ? tab_height_ : steps_) = *n;
    RelayoutHost();
    return true;
  }
  return Control::SetAttribute(name, value);
}

void TabCtrl::OnCreated(std::string_view text) {
  Control::OnCreated(text);
  // A selection beyond the last page falls back to the first one. Only now are the children all
  // there to be counted.
  if (cur_ >= page_count()) cur_ = 0;
  ShowOnly(cur_);
}

Rect TabCtrl::ChildArea() const {
  // Leaves tab_height_ pixels free at the top; the children are laid out below that strip.
  return Rect{rect_.left, rect_.top + tab_height_, rect_.right, rect_.bottom};
}

int TabCtrl::page_count() const {
  return static_cast<int>(std::count_if(children_.begin(), children_.end(),
                                        [](const auto& c) { return c->class_name() == "page"; }));
}

// The index counts only children of class "page", in tree order, and skips the rest. The nullptr
// past the last page is what ends the loops in ShowOnly and in the search by name.
Control* TabCtrl::page(int index) const {
  for (const auto& c : children_) {
    if (c->class_name() != "page") continue;
    if (index-- == 0) return c.get();
  }
  return nullptr;
}

void TabCtrl::ShowOnly(int index) {
  for (int i = 0; Control* p = page(i); ++i) p->SetVisible(i == index);
}

bool TabCtrl::SetCurSel(int index) {
  if (index < 0 || index >= page_count()) return false;
  // Choosing the current page again does not animate. During a slide it goes on below, where
  // EndAnimation finishes the slide at once.
  if (index == cur_ && !registered_) {
    ShowOnly(index);
    Invalidate();
    return true;
  }
  // Run while cur_ is still the old page, so that a slide cut short leaves just that page visible
  // before the next begins.
  EndAnimation();
  const int old = cur_;
  cur_ = index;
  if (steps_ > 0 && host_ && IsVisible(true) && old != index) {
    from_ = old;
    step_ = 0;
    // Both pages have to be visible during the slide, because PaintTree skips hidden controls.
    page(old)->SetVisible(true);
    page(index)->SetVisible(true);
    host_->RegisterTimelineHandler(this);
    registered_ = true;
  } else {
    ShowOnly(index);
  }
  Invalidate();
  return true;
}

bool TabCtrl::SetCurSel(std::string_view page_name) {
  for (int i = 0; Control* p = page(i); ++i) {
    if (p->name() == page_name) return SetCurSel(i);
  }
  return false;
}

void TabCtrl::OnNextFrame() {
  // With 10 steps, calls 1 to 9 move the pages and the tenth ends the slide, which hides the old
  // page.
  if (++step_ >= steps_) {
    EndAnimation();
  }
  Invalidate();
}

void TabCtrl::EndAnimation() {
  if (registered_ && host_) host_->UnregisterTimelineHandler(this);
  registered_ = false;
  from_ = -1;
  step_ = 0;
  // Hides the page that slid out; it had been kept visible just for the animation.
  ShowOnly(cur_);
}

void TabCtrl::OnHostDetach() {
  if (registered_ && host_) host_->UnregisterTimelineHandler(this);
  registered_ = false;
}

Control* TabCtrl::HitTest(int32_t x, int32_t y) {
  if (!visible_ || x < rect_.left || x >= rect_.right || y < rect_.top || y >= rect_.bottom) return nullptr;
  if (registered_) return this;  // no input while pages slide
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (Control* hit = (*it)->HitTest(x, y)) return hit;
  }
  return this;
}

void TabCtrl::PaintChildren(cairo_t* cr) {
  if (!registered_ || from_ < 0) {
    Control::PaintChildren(cr);
    return;
  }
  // The old page slides out and the new one in from the side it lies on.
  const double width = rect_.right - rect_.left;
  const double shift = width * step_ / steps_;
  // Going to a later page moves both to the left. With a width of 300 and step 3 of 10, shift is
  // 90: the old page is drawn at -90 and the new one at 210, edge to edge.
  const double dir = cur_ > from_ ? -1 : 1;
  for (const auto& c : children_) {
    if (c->class_name() != "page") {
      c->PaintTree(cr);
      continue;
    }
    double dx;
    if (c.get() == page(from_))
      dx = dir * shift;
    else if (c.get() == page(cur_))
      dx = dir * shift - dir * width;
    else
      continue;
    cairo_save(cr);
    // Only the drawing is moved, the pages keep their rect_. The clip set for the tab control cuts
    // off what slides beyond its edges.
    cairo_translate(cr, dx, 0);
    c->PaintTree(cr);
    cairo_restore(cr);
  }
}

// --- rich edit ---

bool RichEdit::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "readonly" || name == "vscrollBar" || name == "multiLines" || name == "wordWrap") {
    auto b = ParseBool(value);
    if (!b) return false;
    if (name == "readonly") readonly_ = *b;
    if (name == "vscrollBar") vscroll_ = *b;
    // The text always wraps over several lines: the only rich edit shown is the agreement.
    return true;
  }
  return Control::SetAttribute(name, value);
}

Rect RichEdit::TextRect() const {
  return Inset(rect_, kEditPadding, kEditPadding, kEditPadding + (vscroll_ ? kScrollBarWidth : 0),
               kEditPadding);
}

int32_t RichEdit::ContentHeight() const {
  const Rect r = TextRect();
  // The same width that OnPaint wraps to, so the measured height fits the drawn text. It is kept
  // at 1 or more because Text passes 0 to measure without wrapping.
  return MeasureText(text_, font_, std::max(1, r.right - r.left)).cy;
}

int32_t RichEdit::ScrollLimit() const {
  const Rect r = TextRect();
  return std::max(0, ContentHeight() - (r.bottom - r.top));
}

void RichEdit::ScrollTo(int32_t scroll) {
  // The one place where scroll_ is changed, so callers may pass a position beyond either end and
  // have it cut to the range.
  scroll = std::clamp(scroll, 0, ScrollLimit());
  if (scroll == scroll_) return;
  scroll_ = scroll;
  Invalidate();
}

std::optional<RichEdit::ScrollBar> RichEdit::scroll_bar() const {
  const Rect r = TextRect();
  const int32_t view = r.bottom - r.top;
  const int32_t content = ContentHeight();
  // There is no bar when the text fits. Past this test content is larger than view, so limit below
  // is at least 1 and can be divided by.
  if (!vscroll_ || view <= 0 || content <= view) return std::nullopt;
  // The bar sits in the margin right of the text: in a control 200 wide the text ends at 188 and
  // the bar runs from 191 to 197.
  const int32_t left = rect_.right - kEditPadding / 2 - kScrollBarWidth;
  const Rect track{left, r.top, left + kScrollBarWidth, r.bottom};
  // The thumb shows the part of the text in view, and stays long enough to be taken.
  const int32_t height = std::clamp(static_cast<int32_t>(int64_t{view} * view / content), kMinThumb, view);
  const int32_t limit = content - view;
  // Maps the scroll position to the thumb's free way. A view of 200 with content of 1000 has a
  // thumb of 40 and a limit of 800, so scroll 400 puts it 80 below the top, halfway along 160.
  const int32_t top = r.top + static_cast<int32_t>(int64_t{std::min(scroll_, limit)} * (view - height) / limit);
  return ScrollBar{track, Rect{left, top, left + kScrollBarWidth, top + height}};
}

bool RichEdit::OnMouseWheel(int32_t delta) {
  // A positive delta scrolls towards the start, 40 pixels for each step. The wheel counts as used
  // even at either end, so the parents do not scroll instead.
  ScrollTo(scroll_ - delta * kWheelStep);
  return true;
}

void RichEdit::OnMouseDown() {
  Control::OnMouseDown();
  const auto bar = scroll_bar();
  const Point at = host_ ? host_->mouse_pos() : Point{};
  // The strip right of the text is the bar's: a press there takes the thumb or pages.
  if (!bar || at.x < TextRect().right) return;
  if (at.y >= bar->thumb.top && at.y < bar->thumb.bottom) {
    // Remembers where in the thumb it was taken, so that the first drag does not make it jump to
    // the pointer.
    grab_ = at.y - bar->thumb.top;
  } else {
    OnScrollKey(at.y < bar->thumb.top ? Key::kPageUp : Key::kPageDown);
  }
}

void RichEdit::OnMouseDrag(int32_t /*x*/, int32_t y) {
  if (!grab_) return;
  const auto bar = scroll_bar();
  if (!bar) return;
  // The way the thumb's top can move: the track's height less the thumb's. It is 0 when the thumb
  // fills the track.
  const int32_t travel = (bar->track.bottom - bar->track.top) - (bar->thumb.bottom - bar->thumb.top);
  const int32_t top = std::clamp(y - *grab_ - bar->track.top, 0, travel);
  // The scroll position that puts the thumb's top there, rounded to the nearest.
  const int64_t limit = ScrollLimit();
  // The inverse of the mapping in scroll_bar. With travel 143, limit 500 and top 40, (20000 + 71)
  // / 143 gives 140, where plain division would give 139.
  ScrollTo(travel > 0 ? static_cast<int32_t>((top * limit + travel / 2) / travel) : 0);
}

void RichEdit::OnMouseUp(bool inside) {
  // Ends the thumb drag wherever the button is released; later moves are then ignored by
  // OnMouseDrag.
  grab_.reset();
  Control::OnMouseUp(inside);
}

bool RichEdit::OnKeyDown(Key key, uint32_t /*modifiers*/) { return OnScrollKey(key); }

bool RichEdit::OnScrollKey(Key key) {
  const Rect r = TextRect();
  // A page is the visible height and a line the height of one measured letter, both at least 1 so
  // that a key still moves the text in a tiny control.
  const int32_t page = std::max(1, r.bottom - r.top);
  const int32_t line = std::max(1, MeasureText("X", font_).cy);
  switch (key) {
    case Key::kUp:
      ScrollTo(scroll_ - line);
      return true;
    case Key::kDown:
      ScrollTo(scroll_ + line);
      return true;
    case Key::kPageUp:
      ScrollTo(scroll_ - page);
      return true;
    case Key::kPageDown:
      ScrollTo(scroll_ + page);
      return true;
    case Key::kHome:
      ScrollTo(0);
      return true;
    case Key::kEnd:
      ScrollTo(ScrollLimit());
      return true;
    default:
      return false;
  }
}

void RichEdit::OnPaint(cairo_t* cr) {
  if (bkgnd_) {
    SetSourceColor(cr, *bkgnd_);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top);
    cairo_fill(cr);
  }
  if (skin_) skin_->DrawFramed(cr, rect_, 0, skin_->alpha(), margin_ ? *margin_ : skin_->margin());
  TextStyle st = CurrentTextStyle();
  st.vcenter = false;
  st.wrap = true;
  DrawText(cr, text_, st, TextRect(), scroll_);
  if (const auto bar = scroll_bar()) {
    const Rect& t = bar->thumb;
    // The thumb is drawn darker while it is held.
    cairo_set_source_rgba(cr, 0, 0, 0, grab_ ? 0.45 : 0.25);
    cairo_rectangle(cr, t.left, t.top, t.right - t.left, t.bottom - t.top);
    cairo_fill(cr);
  }
}

}  // namespace zui
