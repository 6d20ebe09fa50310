// The kit's built-in elements beyond the plain "window" (control.h):
//   caption   a window whose free area drags the top-level window
//   text      static text: "multiLines" wraps it, "maxWidth" bounds its width; the mouse passes through
//   img       draws its skin in state "index"; the mouse passes through
//   imgbtn    a button: skin states normal, hover, pushed, disabled; "animate" fades between them
//   check     a check box: skin of 8 states (unchecked then checked, 4 mouse states each) drawn
//             at its left, the text beside it; "checked"; a click toggles it and raises kCheck
//   edit      one line of text in a framed skin with a caret; typing, Backspace, Delete, Left,
//             Right, Home and End when focused; "readonly" keeps the text from the keyboard
//   progress  "min", "max", "value", "showPercent", "bkgndSkin", "posSkin"
//   tabctrl   pages ("page" children) of which one shows; "curSel", "tabHeight" (the header
//             strip; 0 hides it), "animateSteps" (frames of the slide when the page changes)
//   richedit  read-only multi-line text with word wrap and a vertical scroll bar (the wheel scrolls)
#pragma once

#include "platform/uikit/control.h"

namespace zui {

class Caption : public Control {
 public:
  Caption() : Control("caption") {}
  void OnMouseDown() override;
};

class Text : public Control {
 public:
  Text() : Control("text") {}
  bool SetAttribute(std::string_view name, std::string_view value) override;
  Size DesiredSize() const override;
  Control* HitTest(int32_t, int32_t) override { return nullptr; }

 protected:
  void OnPaint(cairo_t* cr) override;

 private:
  bool multi_lines_ = false;
  int32_t max_width_ = 0;
};

class Img : public Control {
 public:
  Img() : Control("img") {}
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void set_index(int index);
  int index() const { return index_; }
  Control* HitTest(int32_t, int32_t) override { return nullptr; }

 protected:
  void OnPaint(cairo_t* cr) override;

 private:
  int index_ = 0;
};

class ImageButton : public Control, public ITimelineHandler {
 public:
  ImageButton() : Control("imgbtn") { align_ = Align::kCenter; }
  ~ImageButton() override;
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnMouseEnter() override;
  void OnMouseLeave() override;
  void OnNextFrame() override;
  void OnHostDetach() override;
  bool animating() const { return fade_registered_; }
  // Enter and Space press a focused button.
  bool OnKeyDown(Key key, uint32_t modifiers) override;
  bool IsTabStop() const override { return true; }

 protected:
  void OnPaint(cairo_t* cr) override;

 private:
  void StartFade();
  void StopFade();

  bool animate_ = false;
  bool fade_registered_ = false;
  int fade_from_ = 0;   // state faded out of
  int fade_frame_ = 0;  // 0..kFadeFrames
};

class CheckBox : public Control {
 public:
  CheckBox() : Control("check") {}
  bool SetAttribute(std::string_view name, std::string_view value) override;
  bool IsChecked() const { return checked_; }
  void SetCheck(bool checked);
  Size DesiredSize() const override;
  void OnClicked() override;
  // Space toggles a focused check box.
  bool OnKeyDown(Key key, uint32_t modifiers) override;
  bool IsTabStop() const override { return true; }

 protected:
  void OnPaint(cairo_t* cr) override;

 private:
  bool checked_ = false;
};

class Edit : public Control {
 public:
  Edit() : Control("edit") {}
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnCreated(std::string_view text) override;
  bool readonly() const { return readonly_; }
  // Puts the caret after the new text.
  void SetText(std::string text) override;
  // The caret as a byte offset into the UTF-8 text, always on a character boundary.
  size_t caret() const { return caret_; }
  void SetCaret(size_t offset);

  bool OnKeyDown(Key key, uint32_t modifiers) override;
  // Inserts the text at the caret (unless read-only); control characters are dropped.
  bool OnText(std::string_view utf8) override;
  bool IsTabStop() const override { return true; }
  void OnSetFocus() override;
  void OnKillFocus() override;
  // A press puts the caret at the character boundary nearest to the pointer.
  void OnMouseDown() override;

 protected:
  void OnPaint(cairo_t* cr) override;

 private:
  Rect TextRect() const;
  // Where the text starts on screen: the text rectangle's left, moved by alignment and scrolling.
  int32_t TextOrigin();
  void CaretMoved();

  bool readonly_ = false;
  size_t caret_ = 0;
  int32_t scroll_x_ = 0;  // pixels of text scrolled out at the left to keep the caret in view
};

class Progress : public Control {
 public:
  Progress() : Control("progress") {}
  bool SetAttribute(std::string_view name, std::string_view value) override;
  // Clamped to min..max.
  void SetValue(int32_t value);
  int32_t value() const { return value_; }
  int32_t min() const { return min_; }
  int32_t max() const { return max_; }

 protected:
  void OnPaint(cairo_t* cr) override;

 private:
  int32_t min_ = 0, max_ = 100, value_ = 0;
  bool show_percent_ = false;
  Skin* bkgnd_skin_ = nullptr;
  Skin* pos_skin_ = nullptr;
};

class Page : public Control {
 public:
  Page() : Control("page") {}
};

class TabCtrl : public Control, public ITimelineHandler {
 public:
  TabCtrl() : Control("tabctrl") {}
  ~TabCtrl() override;
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void OnCreated(std::string_view text) override;
  Rect ChildArea() const override;
  Control* HitTest(int32_t x, int32_t y) override;

  int page_count() const;
  Control* page(int index) const;
  int GetCurSel() const { return cur_; }
  // Shows page `index` (sliding when "animateSteps" is above 0 and the control is visible);
  // false for an index out of range.
  bool SetCurSel(int index);
  // By the page's name; false when no page has it.
  bool SetCurSel(std::string_view page_name);
  bool animating() const { return registered_; }

  void OnNextFrame() override;
  void OnHostDetach() override;

 protected:
  void PaintChildren(cairo_t* cr) override;

 private:
  void ShowOnly(int index);
  void EndAnimation();

  int cur_ = 0;
  int32_t tab_height_ = 0;
  int steps_ = 0;
  int from_ = -1;  // the page sliding out, -1 when none
  int step_ = 0;
  bool registered_ = false;
};

// The text scrolls with the wheel, with the keys (up and down by a line, Page Up and Page Down
// by the height of the box, Home and End to either end) and with its scroll bar: its thumb
// follows the mouse while dragged, and a press beside the thumb pages towards the press.
class RichEdit : public Control {
 public:
  RichEdit() : Control("richedit") {}
  bool SetAttribute(std::string_view name, std::string_view value) override;
  bool OnMouseWheel(int32_t delta) override;
  void OnMouseDown() override;
  void OnMouseDrag(int32_t x, int32_t y) override;
  void OnMouseUp(bool inside) override;
  bool OnKeyDown(Key key, uint32_t modifiers) override;
  bool OnScrollKey(Key key) override;
  bool IsTabStop() const override { return true; }
  int32_t scroll() const { return scroll_; }
  // The text's height at the current width; the scroll position stays within it.
  int32_t ContentHeight() const;

  // The scroll bar where the text is longer than its box: the track and the thumb in it.
  struct ScrollBar {
    Rect track, thumb;
  };
  std::optional<ScrollBar> scroll_bar() const;

 protected:
  void OnPaint(cairo_t* cr) override;

 private:
  Rect TextRect() const;
  int32_t ScrollLimit() const;
  void ScrollTo(int32_t scroll);

  bool readonly_ = true;
  bool vscroll_ = true;
  int32_t scroll_ = 0;
  std::optional<int32_t> grab_;  // while the thumb is dragged: where in it the mouse holds it
};

}  // namespace zui
