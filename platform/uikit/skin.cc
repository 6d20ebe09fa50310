/*
 * Decodes PNG images and draws them as skins, either stretched whole or as a nine-part frame. A
 * decoded surface passes to a Skin, which destroys it, and the Skin passes to the pool, which
 * hands out plain pointers by name. A draw call limits the state number, finds that state's strip
 * in the image, and sends one or nine source rectangles through the same scaling helper.
 */
#include "platform/uikit/skin.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace zui {
namespace {

constexpr int32_t kMaxImageSide = 8192;

// `at` never passes the end of `bytes`, which keeps the subtraction in ReadPng from wrapping
// around.
struct PngReader {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  // Cairo expects exactly `length` bytes, so a short rest is an error and not a partial read.
  if (length > r->bytes.size() - r->at) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes.data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// Draws the source rectangle of `image` scaled onto `dst`.
void DrawPart(cairo_t* cr, cairo_surface_t* image, double sx, double sy, double sw, double sh, double dx,
              double dy, double dw, double dh, double opacity) {
  // Also drops frame parts with no area, and keeps the scale below from dividing by zero.
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  cairo_save(cr);
  // The clip is set in target coordinates, so it has to come before the translation and the
  // scaling.
  cairo_rectangle(cr, dx, dy, dw, dh);
  cairo_clip(cr);
  cairo_translate(cr, dx, dy);
  cairo_scale(cr, dw / sw, dh / sh);
  // Only the source rectangle may bleed into the edges when scaling.
  cairo_surface_t* sub = cairo_surface_create_for_rectangle(image, sx, sy, sw, sh);
  cairo_set_source_surface(cr, sub, 0, 0);
  // Padding repeats the border pixels, so smoothing does not blend the edges with transparency. It
  // belongs to the current source pattern and must follow the call that sets the source.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint_with_alpha(cr, opacity);
  cairo_surface_destroy(sub);
  cairo_restore(cr);
}

}  // namespace

std::optional<Margin> ParseMargin(std::string_view text) {
  Margin m;
  int32_t* out[4] = {&m.left, &m.top, &m.right, &m.bottom};
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The first three items need a comma after them and the fourth must have none: "1,2,3" fails
    // at the third item and "1,2,3,4,5" at the fourth.
    if ((i < 3) == (comma == std::string_view::npos)) return std::nullopt;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), *out[i]);
    if (ec != std::errc() || end != item.data() + item.size() || *out[i] < 0 || *out[i] > 10000)
      return std::nullopt;
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return m;
}

cairo_surface_t* DecodePng(std::span<const uint8_t> bytes) {
  // The signature and the header chunk's size fields are checked before cairo allocates.
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSig, 8) != 0) return nullptr;
  const auto be32 = [&](size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
  };
  // Width and height follow the 8 signature bytes and the header chunk's 4-byte length and 4-byte
  // type; 24 bytes are just enough to read both.
  const uint32_t w = be32(16), h = be32(20);
  if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide) return nullptr;
  PngReader reader{bytes};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadPng, &reader);
  // On failure cairo returns an error surface, not null, so the status has to be checked. On
  // success the caller owns the surface.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

// At least one state is kept because StateSize divides by the count.
Skin::Skin(std::string name, Kind kind, cairo_surface_t* image, int states)
    : name_(std::move(name)), kind_(kind), image_(image), states_(states < 1 ? 1 : states) {}

Skin::~Skin() {
  if (image_) cairo_surface_destroy(image_);
}

Size Skin::StateSize() const {
  if (!image_) return {};
  // The division drops the remainder: a 100 pixel wide image with 3 states has states of 33 and
  // its last column is not drawn.
  return Size{cairo_image_surface_get_width(image_) / states_, cairo_image_surface_get_height(image_)};
}

void Skin::Draw(cairo_t* cr, const Rect& rect, int state, uint8_t opacity) const {
  DrawFramed(cr, rect, state, opacity, margin_);
}

void Skin::DrawFramed(cairo_t* cr, const Rect& rect, int state, uint8_t opacity, const Margin& m) const {
  if (!image_ || rect.Empty() || opacity == 0) return;
  if (state >= states_) state = states_ - 1;
  if (state < 0) state = 0;
  const Size s = StateSize();
  const double sx = static_cast<double>(s.cx) * state;
  const double op = opacity / 255.0;
  const double dx = rect.left, dy = rect.top, dw = rect.right - rect.left, dh = rect.bottom - rect.top;
  // Without margins the nine parts would come down to the middle one, so a single stretched part
  // does the same.
  if (kind_ == Kind::kList || (m.left == 0 && m.top == 0 && m.right == 0 && m.bottom == 0)) {
    DrawPart(cr, image_, sx, 0, s.cx, s.cy, dx, dy, dw, dh, op);
    return;
  }
  // Nine parts: source and target columns and rows.
  const double scol[4] = {0, double(m.left), double(s.cx - m.right), double(s.cx)};
  const double srow[4] = {0, double(m.top), double(s.cy - m.bottom), double(s.cy)};
  // With margins of 5, a 20 pixel state drawn 100 wide has source columns at 0, 5, 15, 20 and
  // target columns at 0, 5, 95, 100: the sides keep their 5 pixels and the middle stretches from
  // 10 to 90.
  const double dcol[4] = {dx, dx + m.left, dx + dw - m.right, dx + dw};
  const double drow[4] = {dy, dy + m.top, dy + dh - m.bottom, dy + dh};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // When the target is narrower than its two margins, the middle width is negative and
      // DrawPart skips that part.
      DrawPart(cr, image_, sx + scol[c], srow[r], scol[c + 1] - scol[c], srow[r + 1] - srow[r], dcol[c],
               drow[r], dcol[c + 1] - dcol[c], drow[r + 1] - drow[r], op);
    }
  }
}

// The name is copied before the skin is moved. Adding a second skin with the same name destroys
// the first, so pointers that Find gave out for it end there.
void SkinPool::Add(std::unique_ptr<Skin> skin) {
  std::string name = skin->name();
  skins_[name] = std::move(skin);
}

// The pool keeps ownership of the skin returned. The map's transparent comparison allows a lookup
// by string_view without building a string.
Skin* SkinPool::Find(std::string_view name) const {
  auto it = skins_.find(name);
  return it == skins_.end() ? nullptr : it->second.get();
}

}  // namespace zui
