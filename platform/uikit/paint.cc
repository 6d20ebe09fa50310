/*
 * Reads colours and font descriptions from text, and draws, measures and hit-tests strings with
 * pango on cairo. Drawing and measuring both get their layout from one helper, so the same text
 * and font give matching extents in either. Functions that are given no cairo context make a 1 x 1
 * image surface just to have one, and release the layout before the context and the surface.
 */
#include "platform/uikit/paint.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace zui {
namespace {

// Installed families that cover Chinese, tried after the face a layout names.
constexpr char kCjkFallbacks[] = "WenQuanYi Zen Hei,Noto Sans CJK SC,Noto Sans,DejaVu Sans,sans-serif";

// Gives -1 for a character that is no hex digit, which the caller tests before combining two
// digits.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pango layout is a reference-counted GObject, so the smart pointer has to drop a reference
// instead of calling delete.
struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// The layout comes back without a width, so lines break only where the text itself has breaks;
// callers that wrap set the width themselves.
LayoutPtr MakeLayout(cairo_t* cr, const std::string& text, const FontSpec& font) {
  LayoutPtr layout(pango_cairo_create_layout(cr));
  PangoFontDescription* desc = pango_font_description_new();
  const std::string families =
      font.face.empty() ? std::string(kCjkFallbacks) : font.face + "," + kCjkFallbacks;
  pango_font_description_set_family(desc, families.c_str());
  // An absolute size is in device units, so the font does not change with the screen's DPI as a
  // point size would. Size 15 becomes 15 * 1024 pango units; 0 or less counts as 12.
  pango_font_description_set_absolute_size(desc, (font.size > 0 ? font.size : 12) * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout.get(), desc);
  // The layout keeps its own copy of the description, so this one can be freed at once.
  pango_font_description_free(desc);
  if (font.underline) {
    PangoAttrList* attrs = pango_attr_list_new();
    // The list takes over the attribute and the layout takes its own reference to the list, so
    // only the list is released here.
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout.get(), attrs);
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

// "#ff8000" gives 255, 128, 0 and keeps the preset alpha of 255; a fourth pair such as "80"
// replaces it with 128.
std::optional<Color> ParseColor(std::string_view text) {
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text[0] != '#') return std::nullopt;
  uint8_t v[4] = {0, 0, 0, 255};
  // The length check leaves an even number of characters after '#', so `i + 1` stays inside the
  // text. `i` runs 1, 3, 5 and perhaps 7, which maps to bytes 0 to 3.
  for (size_t i = 1; i < text.size(); i += 2) {
    const int hi = Hex(text[i]);
    const int lo = Hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[(i - 1) / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Color{v[0], v[1], v[2], v[3]};
}

void SetSourceColor(cairo_t* cr, Color c, double opacity) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0 * opacity);
}

// Items are applied to a copy that is stored only after the last one passed. Empty text succeeds
// and changes nothing. One trailing comma is accepted because nothing is left to read after it,
// but an empty item between two commas has no colon and fails.
bool ApplyFontText(std::string_view text, FontSpec* font) {
  FontSpec f = *font;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view key = item.substr(0, colon);
    const std::string_view value = item.substr(colon + 1);
    // Handled before the number parsing, since a face is free text. An empty face is allowed and
    // leaves just the fallback families.
    if (key == "face") {
      f.face = std::string(value);
      continue;
    }
    int32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number from 0 to 1000, so "15px" fails because of the characters
    // left over.
    if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > 1000) return false;
    if (key == "size")
      f.size = n;
    else if (key == "bold")
      f.bold = n != 0;
    else if (key == "italic")
      f.italic = n != 0;
    else if (key == "underline")
      f.underline = n != 0;
    else
      return false;
  }
  *font = f;
  return true;
}

void DrawText(cairo_t* cr, const std::string& text, const TextStyle& style, const Rect& rect,
              int32_t scroll_y) {
  if (text.empty() || rect.Empty()) return;
  // Saving and restoring the state keeps the clip and the colour from leaking into what the caller
  // draws next.
  cairo_save(cr);
  cairo_rectangle(cr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  cairo_clip(cr);
  LayoutPtr layout = MakeLayout(cr, text, style.font);
  const int width = rect.right - rect.left;
  if (style.wrap) {
    pango_layout_set_width(layout.get(), width * PANGO_SCALE);
    // Lines break between words, and inside a word only when it does not fit on a line by itself.
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  int tw = 0, th = 0;
  // Measured after the width is set, so the height counts the wrapped lines and vertical centring
  // works for them too.
  pango_layout_get_pixel_size(layout.get(), &tw, &th);
  double x = rect.left;
  // Unwrapped text is aligned by moving its start: a 60 pixel text in a 100 pixel rectangle starts
  // 20 in when centred and 40 in when right-aligned. If the text is wider than the rectangle the
  // shift is negative and the clip cuts the overhang.
  if (style.align == Align::kCenter) x += (width - tw) / 2.0;
  if (style.align == Align::kRight) x += width - tw;
  // A wrapped layout is already as wide as the rectangle and pango aligns the lines within it, so
  // the shift made above is undone.
  if (style.wrap) {
    x = rect.left;
    pango_layout_set_alignment(layout.get(), style.align == Align::kCenter  ? PANGO_ALIGN_CENTER
                                             : style.align == Align::kRight ? PANGO_ALIGN_RIGHT
                                                                            : PANGO_ALIGN_LEFT);
  }
  double y = rect.top - scroll_y;
  if (style.vcenter) y += (rect.bottom - rect.top - th) / 2.0;
  SetSourceColor(cr, style.color);
  // Centring can give half pixels; the cast puts the text at a whole one.
  cairo_move_to(cr, static_cast<int>(x), static_cast<int>(y));
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

Size MeasureText(const std::string& text, const FontSpec& font, int32_t wrap_width) {
  if (text.empty()) return {};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  Size s;
  {
    // The inner scope ends the layout's life before the cairo context it was made from is
    // destroyed.
    LayoutPtr layout = MakeLayout(cr, text, font);
    if (wrap_width > 0) {
      pango_layout_set_width(layout.get(), wrap_width * PANGO_SCALE);
      pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_get_pixel_size(layout.get(), &s.cx, &s.cy);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return s;
}

namespace {

// Runs `use` on a layout of the text drawn nowhere (for measuring).
template <class F>
auto WithScratchLayout(const std::string& text, const FontSpec& font, F use) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  // The lambda is called on the spot so that its layout is gone before the context is destroyed.
  // `use` must therefore return a plain value, not something that points into the layout.
  auto result = [&] {
    LayoutPtr layout = MakeLayout(cr, text, font);
    return use(layout.get());
  }();
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return result;
}

}  // namespace

int32_t TextOffsetX(const std::string& text, const FontSpec& font, size_t index) {
  if (text.empty() || index == 0) return 0;
  // An index past the end counts as the end, which gives the offset after the last character.
  index = std::min(index, text.size());
  return WithScratchLayout(text, font, [&](PangoLayout* layout) {
    PangoRectangle pos;
    pango_layout_index_to_pos(layout, static_cast<int>(index), &pos);
    // Pango units are rounded to the nearest pixel: 10752 / 1024 = 10.5 becomes 11.
    return static_cast<int32_t>(PANGO_PIXELS(pos.x));
  });
}

size_t TextIndexAtX(const std::string& text, const FontSpec& font, int32_t x) {
  if (text.empty() || x <= 0) return 0;
  return WithScratchLayout(text, font, [&](PangoLayout* layout) {
    int index = 0, trailing = 0;
    // The return value is not needed: for an x beyond the line pango still reports the nearest
    // end. A hit on the right half of a two-byte character at byte 0 gives index 0 and trailing 1,
    // which the loop turns into 2.
    pango_layout_xy_to_index(layout, x * PANGO_SCALE, 0, &index, &trailing);
    // `trailing` counts characters past the one hit: step over them on UTF-8 boundaries.
    size_t at = static_cast<size_t>(index);
    for (; trailing > 0 && at < text.size(); --trailing) {
      ++at;
      while (at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::min(at, text.size());
  });
}

// The layout includes the fallback families, so a glyph found in one of them counts as present.
// Empty text gives true.
bool HasAllGlyphs(const std::string& text, const FontSpec& font) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  int unknown = 0;
  {
    LayoutPtr layout = MakeLayout(cr, text, font);
    unknown = pango_layout_get_unknown_glyphs_count(layout.get());
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return unknown == 0;
}

}  // namespace zui
