#include "bench/kernova/rank_sum.h"

namespace kbench {

double ChanceOfBeingAbove(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t m = a.size(), n = b.size();
  if (m == 0 || n == 0 || m > kMaxRankSumValues || n > kMaxRankSumValues) return 1.0;
  size_t twiceAbove = 0;  // pairs in which a is above b, doubled so that a tie adds one
  for (double x : a)
    for (double y : b) twiceAbove += x > y ? 2 : x == y ? 1 : 0;
  const size_t above = twiceAbove / 2;

  // orderings[i][j][u]: of the ways to order i values of a among j values of b, those in which
  // a is above b in u pairs. The largest of the i + j values is either an a, above all j values
  // of b, or a b, above none of the a's.
  std::vector<std::vector<std::vector<double>>> orderings(m + 1, std::vector<std::vector<double>>(n + 1));
  for (size_t i = 0; i <= m; ++i) {
    for (size_t j = 0; j <= n; ++j) {
      auto& counts = orderings[i][j];
      counts.assign(i * j + 1, 0.0);
      if (i == 0 || j == 0) {
        counts[0] = 1;
        continue;
      }
      const auto& aLargest = orderings[i - 1][j];
      const auto& bLargest = orderings[i][j - 1];
      for (size_t u = 0; u < bLargest.size(); ++u) counts[u] += bLargest[u];
      for (size_t u = 0; u < aLargest.size(); ++u) counts[u + j] += aLargest[u];
    }
  }
  const auto& counts = orderings[m][n];
  double atLeast = 0, all = 0;
  for (size_t u = 0; u < counts.size(); ++u) {
    all += counts[u];
    if (u >= above) atLeast += counts[u];
  }
  return atLeast / all;
}

}  // namespace kbench
