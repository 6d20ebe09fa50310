// Whether one set of rounds came out above another by more than chance: the exact rank-sum
// (Mann-Whitney) test. Rounds of a thread-pool benchmark are neither normal nor of equal spread
// (a round lands on a fast or a slow CPU), so the test looks only at their order.
#pragma once

#include <cstddef>
#include <vector>

namespace kbench {

// The largest set either side that ChanceOfBeingAbove takes: the counts of orderings it sums
// (up to 50 choose 25) stay exact in a double.
constexpr size_t kMaxRankSumValues = 25;

// The probability, were `a` and `b` drawn from one distribution, that `a` would be above `b` in
// at least as many of the |a|*|b| pairs of one value from each as it is here (a tie counts as
// half a pair, rounded in favour of chance). 1 when either set is empty or larger than
// kMaxRankSumValues: nothing can be concluded then.
double ChanceOfBeingAbove(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace kbench
