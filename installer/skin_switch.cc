/*
 * Cross-fades a ring of slides, driven by the host's timeline: each tick moves the opacity or the
 * hold count, and painting draws the current slide at that opacity over the background skin. Being
 * in the timeline is tracked apart from running, so stop, detach and destruction can all leave
 * through one function that may be called twice.
 */
#include "installer/skin_switch.h"

#include <strings.h>

#include <memory>
#include <string>

#include "platform/uikit/host.h"

CSkinSwitch::CSkinSwitch() : zui::Control(kClassName) {}

CSkinSwitch::~CSkinSwitch() { Leave(); }

void CSkinSwitch::Register(zui::App* app) {
  app->RegisterClass(kClassName, [] { return std::make_unique<CSkinSwitch>(); });
}

bool CSkinSwitch::SetAttribute(std::string_view name, std::string_view value) {
  static const char* kSlideAttrs[kSlideCount] = {"skin1", "skin2", "skin3"};
  for (int i = 0; i < kSlideCount; ++i) {
    // The length is checked first because a string_view need not end in a zero; skin10 falls
    // through to the window.
    if (name.size() == 5 && strncasecmp(name.data(), kSlideAttrs[i], 5) == 0) {
      zui::Skin* s = app_ ? app_->skins().Find(value) : nullptr;
      if (!s) return false;
      slides_[i] = s;
      return true;
    }
  }
  return zui::Control::SetAttribute(name, value);
}

void CSkinSwitch::StartSwitching() {
  if (running_) return;
  if (IsVisible(true) && host_) {
    host_->RegisterTimelineHandler(this);
    registered_ = true;
  }
  running_ = true;
  Invalidate();
}

void CSkinSwitch::StopSwitching() {
  if (!running_) return;
  Leave();
  running_ = false;
  Invalidate();
}

void CSkinSwitch::Leave() {
  if (registered_ && host_) host_->UnregisterTimelineHandler(this);
  registered_ = false;
}

void CSkinSwitch::OnHostDetach() { Leave(); }

void CSkinSwitch::OnNextFrame() {
  bool redraw = true;
  if (fading_in_) {
    // Read before the step, so the frame going from 240 to 255 counts as a change and is drawn.
    const bool was_full = alpha_ >= 255;
    alpha_ += kAlphaStep;
    if (alpha_ >= 255) {
      alpha_ = 255;
      ++hold_;
      if (hold_ < kHoldFrames) {
        // The frame that reaches full opacity is drawn; the held ones after it change nothing.
        redraw = !was_full;
      } else {
        fading_in_ = false;
        hold_ = 0;
      }
    }
  } else {
    alpha_ -= kAlphaStep;
    if (alpha_ <= 0) {
      alpha_ = 0;
      // The slide changes only at opacity 0, where the swap cannot be seen; slide 2 wraps to 0.
      current_ = (current_ + 1) % kSlideCount;
      fading_in_ = true;
    }
  }
  if (redraw) Invalidate();
}

void CSkinSwitch::OnPaint(cairo_t* cr) {
  if ((!skin_ && !slides_[0]) || !running_) return;
  if (skin_) skin_->DrawFramed(cr, rect_, 0, 255, margin_ ? *margin_ : skin_->margin());
  // A skin opacity of 255 at fade 120 gives 30600 / 256 = 119.
  if (zui::Skin* s = slides_[current_])
    s->Draw(cr, rect_, 0, static_cast<uint8_t>(s->alpha() * alpha_ / 256));
}
