// Skins: images of PNG resources cut into states laid side by side.
//   "imglist"  each state is stretched over the whole target rectangle;
//   "imgframe" each state is drawn as a frame: its corners keep their size (the margin), the
//              edges and the middle stretch.
// A skin without an image (the empty "nullSkin") draws nothing. Every skin has its own opacity
// ("alpha", 255 by default).
#pragma once

#include <cairo.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/uikit/pos.h"

namespace zui {

struct Margin {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// "l,t,r,b" (non-negative); std::nullopt when malformed.
std::optional<Margin> ParseMargin(std::string_view text);

// A PNG decoded into a cairo image surface; nullptr for anything that is not a readable PNG or is
// larger than 8192 x 8192.
cairo_surface_t* DecodePng(std::span<const uint8_t> bytes);

class Skin {
 public:
  enum class Kind { kList, kFrame };

  // Takes ownership of `image` (may be null: the skin draws nothing). `states` at least 1.
  Skin(std::string name, Kind kind, cairo_surface_t* image, int states);
  ~Skin();
  Skin(const Skin&) = delete;
  Skin& operator=(const Skin&) = delete;

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  int states() const { return states_; }
  bool empty() const { return image_ == nullptr; }
  // The size of one state (0,0 for an empty skin).
  Size StateSize() const;
  uint8_t alpha() const { return alpha_; }
  void set_alpha(uint8_t a) { alpha_ = a; }
  const Margin& margin() const { return margin_; }
  void set_margin(const Margin& m) { margin_ = m; }

  // Draws state `state` (cut to the last one) over `rect` at the given opacity (0..255),
  // regardless of the skin's own alpha: callers combine the two as they need.
  void Draw(cairo_t* cr, const Rect& rect, int state, uint8_t opacity) const;
  // As Draw, with `margin` in place of the skin's own for a frame.
  void DrawFramed(cairo_t* cr, const Rect& rect, int state, uint8_t opacity, const Margin& margin) const;

 private:
  std::string name_;
  Kind kind_;
  cairo_surface_t* image_;
  int states_;
  uint8_t alpha_ = 255;
  Margin margin_;
};

// Skins by name (names compare exactly).
class SkinPool {
 public:
  void Add(std::unique_ptr<Skin> skin);
  Skin* Find(std::string_view name) const;
  size_t size() const { return skins_.size(); }

 private:
  std::map<std::string, std::unique_ptr<Skin>, std::less<>> skins_;
};

}  // namespace zui
