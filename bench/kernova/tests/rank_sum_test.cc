// The rank-sum test behind the pool benchmark's verdicts, against the probabilities counted one
// ordering at a time and against the critical values printed in statistics tables.
#include "bench/kernova/rank_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using kbench::ChanceOfBeingAbove;

// The same probability by brute force: every way of placing the values of a among the sorted
// distinct values of both sets, counting those in which a is above b in as many pairs or more.
double ByEnumeration(size_t m, size_t n, size_t above) {
  const size_t total = m + n;
  uint64_t all = 0, atLeast = 0;
  for (uint64_t mask = 0; mask < (uint64_t{1} << total); ++mask) {
    if (static_cast<size_t>(__builtin_popcountll(mask)) != m) continue;
    size_t pairs = 0, bsBelow = 0;
    for (size_t pos = 0; pos < total; ++pos) {
      if (mask >> pos & 1)
        pairs += bsBelow;
      else
        ++bsBelow;
    }
    ++all;
    if (pairs >= above) ++atLeast;
  }
  return static_cast<double>(atLeast) / static_cast<double>(all);
}

size_t PairsAbove(const std::vector<double>& a, const std::vector<double>& b) {
  size_t n = 0;
  for (double x : a)
    for (double y : b) n += x > y;
  return n;
}

TEST(RankSum, MatchesEveryOrderingCountedOneByOne) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(0, 100);
  for (auto [m, n] : {std::pair<size_t, size_t>{1, 4}, {3, 5}, {7, 7}, {6, 9}, {10, 10}}) {
    for (int draw = 0; draw < 20; ++draw) {
      std::vector<double> a(m), b(n);
      for (double& x : a) x = value(rng) + 8 * (draw % 3);  // some draws shift a upwards
      for (double& y : b) y = value(rng);
      EXPECT_NEAR(ChanceOfBeingAbove(a, b), ByEnumeration(m, n, PairsAbove(a, b)), 1e-12)
          << m << " against " << n << ", draw " << draw;
    }
  }
}

TEST(RankSum, AgreesWithPublishedCriticalValues) {
  // Seven rounds each: a one-sided test at 1% rejects when a is below b in 6 pairs or fewer of
  // 49 (a above in 43 or more), at 5% in 11 or fewer; ten each: 19 and 27 of 100.
  struct Case {
    size_t size, fewestBelowRejected;
    double level;
  };
  for (const Case& c : {Case{7, 6, 0.01}, Case{7, 11, 0.05}, Case{10, 19, 0.01}, Case{10, 27, 0.05}}) {
    // a is below b in exactly `below` pairs: each value of b in turn is placed above as many
    // of a's values (1000, 1010, ...) as are left to turn, all of them at most.
    auto chance = [&](size_t below) {
      std::vector<double> a, b;
      for (size_t i = 0; i < c.size; ++i) a.push_back(1000.0 + 10.0 * static_cast<double>(i));
      size_t left = below;
      for (size_t k = 0; k < c.size; ++k) {
        const size_t over = std::min(left, c.size);
        b.push_back(over == 0 ? 0.0 : a[over - 1] + 1);
        left -= over;
      }
      EXPECT_EQ(c.size * c.size - PairsAbove(a, b), below);
      return ChanceOfBeingAbove(a, b);
    };
    EXPECT_LE(chance(c.fewestBelowRejected), c.level) << c.size << " each at " << c.level;
    EXPECT_GT(chance(c.fewestBelowRejected + 1), c.level) << c.size << " each at " << c.level;
  }
}

TEST(RankSum, EdgeCases) {
  const std::vector<double> low{1, 2, 3, 4, 5, 6, 7}, high{11, 12, 13, 14, 15, 16, 17};
  EXPECT_NEAR(ChanceOfBeingAbove(high, low), 1.0 / 3432, 1e-15);  // 1 of 14 choose 7 orderings
  EXPECT_EQ(ChanceOfBeingAbove(low, high), 1.0);
  // Equal values count as half a pair each and are rounded towards chance: no conclusion.
  const std::vector<double> same(7, 5.0);
  EXPECT_GT(ChanceOfBeingAbove(same, same), 0.5);
  EXPECT_EQ(ChanceOfBeingAbove({}, low), 1.0);
  EXPECT_EQ(ChanceOfBeingAbove(std::vector<double>(kbench::kMaxRankSumValues + 1, 9.0), low), 1.0);
  const std::vector<double> most(kbench::kMaxRankSumValues, 9.0);
  EXPECT_LT(ChanceOfBeingAbove(most, std::vector<double>(kbench::kMaxRankSumValues, 1.0)), 1e-13);
}

}  // namespace
