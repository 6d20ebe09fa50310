// The setup program's cross-fading background: a plain window of the kit that shows three slides
// ("skin1".."skin3") one after another over its own background skin while the installation runs.
// Each slide fades in over 17 frames, stays 80 frames and fades out over 17 frames, one frame
// per tick of the host's timeline; the first slide starts fully shown and held.
#pragma once

#include <string_view>

#include "platform/uikit/app.h"
#include "platform/uikit/control.h"

class CSkinSwitch : public zui::Control, public zui::ITimelineHandler {
 public:
  static constexpr char kClassName[] = "skinswitch";
  static constexpr int kSlideCount = 3;
  // Opacity change per frame, and the frames a slide stays at full opacity.
  static constexpr int kAlphaStep = 15;
  static constexpr int kHoldFrames = 80;

  CSkinSwitch();
  ~CSkinSwitch() override;

  // Makes the element "skinswitch" available to layouts; call before loading one.
  static void Register(zui::App* app);

  // "skin1".."skin3" (any case) name slides from the skin pool; the rest goes to the window.
  bool SetAttribute(std::string_view name, std::string_view value) override;

  // Starts the slides: joins the timeline when the control and its parents are visible (a
  // hidden control is marked running but its frames do not advance). Twice is once.
  void StartSwitching();
  // Stops: leaves the timeline if it joined it. Slide, opacity and direction are kept.
  void StopSwitching();

  void OnNextFrame() override;
  void OnHostDetach() override;

  bool running() const { return running_; }
  bool registered() const { return registered_; }
  int current_slide() const { return current_; }
  int alpha() const { return alpha_; }
  bool fading_in() const { return fading_in_; }
  int hold_frames() const { return hold_; }
  zui::Skin* slide(int index) const { return index >= 0 && index < kSlideCount ? slides_[index] : nullptr; }

 protected:
  void OnPaint(cairo_t* cr) override;

 private:
  void Leave();

  zui::Skin* slides_[kSlideCount] = {};
  int current_ = 0;
  int hold_ = 0;
  int alpha_ = 255;
  bool fading_in_ = true;
  bool running_ = false;
  // Whether this control is in the host's timeline now: visibility may change between start
  // and stop, so only this says whether there is an entry to remove.
  bool registered_ = false;
};
