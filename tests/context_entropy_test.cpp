// SPDX-License-Identifier: MIT
// The context model's sizes against a reference written from its definition alone: each value
// at its place (x, y) in the plane, its context from the values left of it and above it, and the
// adaptive counts kept in a map.
#include "coders/context_entropy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ravek::coders {
namespace {

// Adaptive counts from 1 over `symbols` symbols, per context: the bits of each symbol coded.
struct Counts {
  int symbols;
  std::map<std::pair<int, int>, long> seen;  // (context, symbol) -> times coded
  std::map<int, long> coded;                 // context -> symbols coded
  double Code(int context, int symbol) {
    const long count = 1 + seen[{context, symbol}]++;
    const long total = symbols + coded[context]++;
    return std::log2(static_cast<double>(total) / static_cast<double>(count));
  }
};

int BitLength(long v) {
  int n = 0;
  while (v >> n) ++n;
  return n;
}

// `bits` 8 or 16: the residuals as signed values of that width.
double Reference(const std::vector<int>& plane, int row, int step, int bits) {
  const int half = 1 << (bits - 1);
  const auto value = [&](int i) {
    return plane[static_cast<std::size_t>(i)] >= half
               ? plane[static_cast<std::size_t>(i)] - 2 * half
               : plane[static_cast<std::size_t>(i)];
  };
  Counts model{bits == 8 ? 256 : 17, {}, {}};
  double total = 0;
  for (int i = 0; i < static_cast<int>(plane.size()); ++i) {
    const int x = i % row, y = i / row;
    const long w = x >= step ? std::abs(value(i - step)) : 0;
    const long n = y > 0 ? std::abs(value(i - row)) : 0;
    const int context = std::min(BitLength(w + n), bits - 1);
    if (bits == 8) {
      total += model.Code(context, plane[static_cast<std::size_t>(i)]);
    } else {
      const long e = value(i), folded = e >= 0 ? 2 * e : -2 * e - 1;
      const int category = BitLength(folded);
      total += model.Code(context, category) + (category >= 2 ? category - 1 : 0);
    }
  }
  return total;
}

TEST(ContextEntropy, ByHand) {
  // Four zeros in one context: 256 counts from 1, then 257 with 2 for 0, and so on.
  const std::vector<std::uint8_t> zeros(4, 0);
  EXPECT_DOUBLE_EQ(ContextBits(zeros, 2, 1), std::log2(256.0) + std::log2(257.0 / 2) +
                                                 std::log2(258.0 / 3) + std::log2(259.0 / 4));
  // "aab" with one context.
  const std::vector<std::uint8_t> aab = {'a', 'a', 'b'};
  EXPECT_DOUBLE_EQ(AdaptiveBits(aab), 8 + std::log2(257.0 / 2) + std::log2(258.0));
  // A 16-bit residual of -3 (folded 5, category 3): its category from 17 counts, two raw bits.
  const std::vector<std::uint16_t> minusThree = {static_cast<std::uint16_t>(-3)};
  EXPECT_DOUBLE_EQ(ContextBits(minusThree, 1, 1), std::log2(17.0) + 2);
}

TEST(ContextEntropy, EqualsTheReference) {
  std::mt19937 random(7);
  struct Case {
    int width, height, step, spread;
  };
  // Grey and interleaved RGB rows, residuals near 0 (every context met) or anywhere.
  for (const Case c : {Case{7, 5, 1, 3}, Case{12, 9, 3, 40}, Case{1, 6, 1, 2}, Case{33, 4, 3, 0},
                       Case{16, 16, 1, 1 << 14}}) {
    std::vector<int> values;
    std::normal_distribution<double> near(0, c.spread);
    for (int i = 0; i < c.width * c.height; ++i)
      values.push_back(static_cast<int>(std::lround(c.spread ? near(random) : 0)));
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint16_t> wide;
    std::vector<int> asBytes, asWide;
    for (const int v : values) {
      bytes.push_back(static_cast<std::uint8_t>(v));
      wide.push_back(static_cast<std::uint16_t>(v));
      asBytes.push_back(v & 255);
      asWide.push_back(v & 65535);
    }
    const auto row = static_cast<std::size_t>(c.width), step = static_cast<std::size_t>(c.step);
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const double want8 = Reference(asBytes, c.width, c.step, 8);
    const double want16 = Reference(asWide, c.width, c.step, 16);
    EXPECT_NEAR(ContextBits(bytes, row, step), want8, 1e-9 * want8);
    EXPECT_NEAR(ContextBits(wide, row, step), want16, 1e-9 * want16);
  }
}

}  // namespace
}  // namespace ravek::coders
