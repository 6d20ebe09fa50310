// Colours, fonts and text for the window kit's controls: cairo draws, pango lays out text.
// Chinese face names in the layouts (a Windows font such as "宋体") are followed by installed CJK
// families, so fontconfig always finds glyphs for them.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uikit/pos.h"

namespace zui {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

// "#rrggbb" or "#rrggbbaa"; std::nullopt otherwise.
std::optional<Color> ParseColor(std::string_view text);
void SetSourceColor(cairo_t* cr, Color color, double opacity = 1.0);

struct FontSpec {
  std::string face;
  int32_t size = 0;  // pixels
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool operator==(const FontSpec&) const = default;
};

// Applies "face:宋体,size:15,bold:1,italic:0,underline:1" (any subset) over `font`; false when an
// item is malformed (then `font` is left as it was).
bool ApplyFontText(std::string_view text, FontSpec* font);

enum class Align : uint8_t { kLeft, kCenter, kRight };

struct TextStyle {
  FontSpec font;
  Color color;
  Align align = Align::kLeft;
  bool vcenter = false;  // centred vertically in the rectangle, else from its top
  bool wrap = false;     // word-wrapped to the rectangle's width, else one line
};

// Draws UTF-8 text into `rect` (clipped to it); `scroll_y` moves it up.
void DrawText(cairo_t* cr, const std::string& text, const TextStyle& style, const Rect& rect,
              int32_t scroll_y = 0);
// The extent of the text; wrapped to `wrap_width` when it is above 0.
Size MeasureText(const std::string& text, const FontSpec& font, int32_t wrap_width = 0);
// The x offset of the boundary before byte `index` of one line of text (the caret's place).
int32_t TextOffsetX(const std::string& text, const FontSpec& font, size_t index);
// The byte index of the character boundary nearest to the x offset in one line of text.
size_t TextIndexAtX(const std::string& text, const FontSpec& font, int32_t x);
// Whether the installed fonts give the text a glyph for every character in this font.
bool HasAllGlyphs(const std::string& text, const FontSpec& font);

}  // namespace zui
