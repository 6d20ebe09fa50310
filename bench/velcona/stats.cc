/*
 * Reduces the figures of repeated rounds to median, range and spread, and formats them for text
 * tables.
 */
#include "bench/velcona/stats.h"

#include <algorithm>
#include <cstdio>

namespace vbench {

Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.empty = false;
  // With an even count this is the upper middle: 1, 2, 3, 4 gives 3.
  s.median = v[v.size() / 2];
  s.low = v.front();
  s.high = v.back();
  // A median of zero gets spread 0 instead of a division by zero.
  s.spread = s.median > 0 ? (s.high - s.low) / s.median : 0;
  return s;
}

std::string WithSpread(const Stats& s, int decimals) {
  if (s.empty) return "-";
  char buf[64];
  if (s.spread * 100 > 999)
    std::snprintf(buf, sizeof buf, "%.*f ±>999%%", decimals, s.median);
  else
    std::snprintf(buf, sizeof buf, "%.*f ±%.0f%%", decimals, s.median, s.spread * 100);
  return buf;
}

std::string Rate(double r) {
  char buf[32];
  if (r >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2fM", r / 1e6);
  else if (r >= 1e4)
    std::snprintf(buf, sizeof buf, "%.0fk", r / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f", r);
  return buf;
}

std::string Pad(const std::string& text, size_t width) {
  size_t chars = 0;
  // Skips UTF-8 continuation bytes, so the two-byte "±" counts once.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars >= width ? text + " " : text + std::string(width - chars, ' ');
}

// Ranges that only touch count as overlapping.
bool Overlap(const Stats& a, const Stats& b) { return a.low <= b.high && b.low <= a.high; }

}  // namespace vbench
