// SPDX-License-Identifier: MIT
#include "batch/paired_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace ravek::batch {

// Computes two-sided p-values for paired differences, and a median, as pure functions with no
// shared state. TestPairs splits the differences by sign, hands the counts to SignTestP, then
// ranks the non-zero magnitudes and sums the ranks of the positive ones. The number of non-zero
// differences decides whether that sum is judged by counting sign choices or by the normal
// formula.
double SignTestP(int positive, int negative) {
  const int n = positive + negative;
  if (n <= 0) return 1.0;
  const int k = std::min(positive, negative);
  // The terms in logarithms: 2^-n underflows long before a corpus is too large.
  const double logHalf = -n * std::log(2.0);
  double tail = 0;
  for (int i = 0; i <= k; ++i) {
    tail +=
        std::exp(std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) + logHalf);
  }
  // With equal counts the middle term falls in both tails: 1 and 1 give 0.25 + 0.5 = 0.75, doubled
  // 1.5, hence the cap.
  return std::min(1.0, 2 * tail);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const std::size_t mid = values.size() / 2;
  // Everything before mid is now no greater than values[mid], so the lower middle is that part's
  // maximum: {4, 1, 3, 2} gives 3 and 2, hence 2.5.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

PairedTest TestPairs(const std::vector<double>& differences) {
  PairedTest t;
  std::vector<double> nonzero;
  for (const double d : differences) {
    if (d > 0) {
      ++t.positive;
    } else if (d < 0) {
      ++t.negative;
    } else {
      // NaN fails both comparisons and lands here too, so it never reaches the sort, whose
      // ordering it would break.
      ++t.zero;
      continue;
    }
    nonzero.push_back(d);
  }
  t.signP = SignTestP(t.positive, t.negative);
  const auto n = static_cast<std::int64_t>(nonzero.size());
  if (n == 0) return t;

  // Ranks of |d| from 1, tied ones averaged and doubled: ranks i+1 to j share (i+1+j)/2.
  std::vector<std::size_t> order(nonzero.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::fabs(nonzero[a]) < std::fabs(nonzero[b]);
  });
  std::vector<std::int64_t> doubled(nonzero.size());
  double ties = 0;  // sum of t^3 - t over the groups of t tied |d|
  for (std::size_t i = 0, j = 0; i < order.size(); i = j) {
    while (j < order.size() && std::fabs(nonzero[order[j]]) == std::fabs(nonzero[order[i]])) ++j;
    // For |d| of 1, 2, 2, 3 the tied pair has i = 1, j = 3 and gets 5, twice the rank 2.5.
    for (std::size_t k = i; k < j; ++k) doubled[order[k]] = static_cast<std::int64_t>(i + 1 + j);
    const auto group = static_cast<double>(j - i);
    ties += group * group * group - group;
  }
  std::int64_t w2 = 0;  // 2 W+
  for (std::size_t i = 0; i < nonzero.size(); ++i) {
    if (nonzero[i] > 0) w2 += doubled[i];
  }
  t.wPlus = static_cast<double>(w2) / 2;

  if (n <= kExactSignedRankLimit) {
    // ways[s]: how many of the 2^n sign choices give 2 W+ = s. At most 2^25: exact in a double.
    const std::int64_t total = n * (n + 1);
    std::vector<double> ways(static_cast<std::size_t>(total) + 1, 0.0);
    ways[0] = 1;
    for (const std::int64_t r : doubled) {
      // Downwards, so that ways[s - r] does not yet include this rank and no rank is counted
      // twice.
      for (std::int64_t s = total; s >= r; --s)
        ways[static_cast<std::size_t>(s)] += ways[static_cast<std::size_t>(s - r)];
    }
    const auto at = ways.begin() + static_cast<std::ptrdiff_t>(w2);
    const double lower = std::accumulate(ways.begin(), at + 1, 0.0);
    const double upper = std::accumulate(at, ways.end(), 0.0);
    // Both tails include w2 itself. Differences 1, 2, 3 give w2 = 12, upper = 1 and p = 2 * 1/8 =
    // 0.25.
    t.wilcoxonP = std::min(1.0, 2 * std::min(lower, upper) / std::ldexp(1.0, static_cast<int>(n)));
    return t;
  }
  t.exact = false;
  const auto nd = static_cast<double>(n);
  const double mean = nd * (nd + 1) / 4;
  // Stays positive even when all |d| tie, where it comes to n(n+1)^2/16, so the division below is
  // sound.
  const double variance = nd * (nd + 1) * (2 * nd + 1) / 24 - ties / 48;
  const double off = t.wPlus - mean;
  const double correction = off > 0 ? 0.5 : off < 0 ? -0.5 : 0.0;
  const double z = (off - correction) / std::sqrt(variance);
  t.wilcoxonP = std::min(1.0, std::erfc(std::fabs(z) / std::sqrt(2.0)));
  return t;
}

}  // namespace ravek::batch
