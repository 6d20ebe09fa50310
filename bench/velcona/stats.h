// Figures of repeated rounds: the median and how far the rounds spread around it.
#pragma once

#include <string>
#include <vector>

namespace vbench {

struct Stats {
  double median = 0, low = 0, high = 0;
  double spread = 0;  // (high - low) / median
  bool empty = true;
};

Stats Summarise(std::vector<double> values);
// "12.3 ±4%"-style text: the median with `decimals` and the spread in percent.
std::string WithSpread(const Stats& s, int decimals);
// A rate as "812k" or "1.21M".
std::string Rate(double per_second);
// The text padded with blanks to `width` characters (UTF-8 counted by code point).
std::string Pad(const std::string& text, size_t width);
// True when the ranges of two sets of rounds overlap: their order may change from run to run.
bool Overlap(const Stats& a, const Stats& b);

}  // namespace vbench
