/*
 * Parses the layout notation for positions, sizes, numbers and flags, and turns a parsed position
 * into a rectangle. Position text is split at commas, each item becomes an anchor with a value,
 * and ResolvePos later places those values against the parent's rectangle. Parsing does not need
 * the parent, so one Position can be resolved again whenever the parent changes size. Malformed
 * text gives std::nullopt, never a partial result.
 */
#include "platform/uikit/pos.h"

#include <charconv>
#include <string>
#include <vector>

namespace zui {
namespace {

// Empty parts are kept, so "1,,2" gives three parts and empty text gives one; the callers' count
// and item checks refuse them. The parts point into `text`, which has to outlive them.
std::vector<std::string_view> SplitComma(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    out.push_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Digits only (an optional minus where `allow_minus`); bounded so that sums cannot overflow.
std::optional<int32_t> ParseNumber(std::string_view s, bool allow_minus) {
  bool negative = false;
  if (allow_minus && !s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // Counted after the minus is removed, so values reach 999999 in either direction.
  if (s.empty() || s.size() > 6) return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a minus of its own; the test for `v < 0` refuses it, so "--5" is no number
  // in any form.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return negative ? -v : v;
}

// The first character picks the anchor and the rest is the value. "-0" becomes kEnd with 0, which
// a signed number could not tell from "0"; "|-108" becomes kCenter with -108.
std::optional<PosItem> ParseItem(std::string_view s, bool size_allowed) {
  PosItem item;
  if (s.empty()) return std::nullopt;
  if (s.front() == '-') {
    item.anchor = Anchor::kEnd;
    s.remove_prefix(1);
  } else if (s.front() == '|') {
    item.anchor = Anchor::kCenter;
    s.remove_prefix(1);
    auto v = ParseNumber(s, true);
    if (!v) return std::nullopt;
    item.value = *v;
    return item;
  } else if (s.front() == '@') {
    if (!size_allowed) return std::nullopt;
    item.anchor = Anchor::kSize;
    s.remove_prefix(1);
  }
  auto v = ParseNumber(s, false);
  if (!v) return std::nullopt;
  item.value = *v;
  return item;
}

// Between 100 and 500, "20" gives 120, "-20" gives 480 and "|-108" gives 100 + 200 - 108 = 192. A
// kSize item needs the opposite edge, so ResolvePos handles it before calling here.
int32_t Place(const PosItem& item, int32_t lo, int32_t hi) {
  switch (item.anchor) {
    case Anchor::kStart:
      return lo + item.value;
    case Anchor::kEnd:
      return hi - item.value;
    case Anchor::kCenter:
      return lo + (hi - lo) / 2 + item.value;
    case Anchor::kSize:
      break;
  }
  return lo;
}

}  // namespace

std::optional<Position> ParsePos(std::string_view text) {
  const auto parts = SplitComma(text);
  if (parts.size() != 2 && parts.size() != 4) return std::nullopt;
  Position out;
  out.count = static_cast<int>(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    auto item = ParseItem(parts[i], i >= 2);
    if (!item) return std::nullopt;
    out.items[i] = *item;
  }
  return out;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return std::nullopt;
}

std::optional<int32_t> ParseInt(std::string_view text) {
  int32_t n = 0;
  // The whole text must be consumed: a leading minus is fine, but a plus sign, a space or empty
  // text fails.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < -1000000 || n > 1000000)
    return std::nullopt;
  return n;
}

std::optional<Size> ParseSize(std::string_view text) {
  const auto parts = SplitComma(text);
  if (parts.size() != 2) return std::nullopt;
  auto w = ParseNumber(parts[0], false);
  auto h = ParseNumber(parts[1], false);
  if (!w || !h) return std::nullopt;
  return Size{*w, *h};
}

// Left and top are placed first because "@" items are added to them. In a 400 x 300 parent at 0,0,
// "10,20,-10,@30" gives left 10, top 20, right 390 and bottom 50. The edges are not put in order,
// so a narrow parent can give a right edge left of the left one.
Rect ResolvePos(const Position& pos, const Rect& parent, Size size) {
  if (pos.count == 0) return parent;
  Rect r;
  r.left = Place(pos.items[0], parent.left, parent.right);
  r.top = Place(pos.items[1], parent.top, parent.bottom);
  if (pos.count == 2) {
    r.right = r.left + size.cx;
    r.bottom = r.top + size.cy;
    return r;
  }
  r.right = pos.items[2].anchor == Anchor::kSize ? r.left + pos.items[2].value
                                                 : Place(pos.items[2], parent.left, parent.right);
  r.bottom = pos.items[3].anchor == Anchor::kSize ? r.top + pos.items[3].value
                                                  : Place(pos.items[3], parent.top, parent.bottom);
  return r;
}

}  // namespace zui
