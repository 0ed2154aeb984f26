// SPDX-License-Identifier: MIT
// Two runs over the same images, image by image: the Wilcoxon signed-rank test and the sign
// test on the differences, both two-sided. Arithmetic alone, no I/O.
//
// Wilcoxon (1945), Individual comparisons by ranking methods, Biometrics Bulletin 1(6) 80-83;
// Hollander, Wolfe & Chicken, Nonparametric Statistical Methods (3rd ed., Wiley 2014), chapter 3
// (the signed-rank test and the sign test); Conover, Practical Nonparametric Statistics (3rd ed.,
// Wiley 1999), chapters 3 (the sign test) and 5 (the signed-ranks test, ties).
#pragma once

#include <vector>

namespace ravek::batch {

// Up to this many non-zero differences the signed-rank p-value is exact; above it the normal
// approximation, which is then within a few thousandths of it.
inline constexpr int kExactSignedRankLimit = 25;

struct PairedTest {
  int positive = 0, negative = 0, zero = 0;  // differences above, below and at zero
  // The signed-rank statistic W+: the sum of the ranks of |d| over the positive differences,
  // zeros dropped, tied |d| given the average of their ranks.
  double wPlus = 0;
  bool exact = true;       // wilcoxonP from the exact null distribution, else the normal one
  double wilcoxonP = 1.0;  // two-sided
  double signP = 1.0;      // two-sided exact sign test: binomial, p = 1/2, zeros dropped
};

// The tests on `differences` (B - A, image by image). Zero differences say nothing about the
// direction and are dropped; |d| tie when they are equal as numbers. The exact p-value is the
// conditional one, over the 2^n signs of the ranks as they are (average ranks for ties),
// counted by dynamic programming over ranks doubled so that they stay integers. Above
// kExactSignedRankLimit: W+ against the normal with mean n(n+1)/4 and variance
// n(n+1)(2n+1)/24 - sum(t^3 - t)/48 over groups of t tied |d|, with a continuity correction
// of 1/2 towards the mean.
PairedTest TestPairs(const std::vector<double>& differences);

// Two-sided exact sign test: twice the smaller binomial tail, at most 1.
double SignTestP(int positive, int negative);

// The median (the mean of the middle two for an even count); 0 for none.
double Median(std::vector<double> values);

}  // namespace ravek::batch
