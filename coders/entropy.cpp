// SPDX-License-Identifier: MIT
#include "coders/entropy.hpp"

#include <array>
#include <cmath>
#include <vector>

namespace ravek::coders {

namespace {

// Bits a symbol, from the symbols' counts over n of them.
double BitsPerSymbol(std::span<const std::size_t> counts, std::size_t n) {
  double bits = 0;
  for (const std::size_t count : counts) {
    // A count of 0 would give 0 times minus infinity, which is NaN and would spoil the whole sum.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(n);
    // log2(p) is at most 0, so subtracting adds up positive bits: counts of 3 and 1 among 4 give
    // 0.311 + 0.5 = 0.811.
    bits -= p * std::log2(p);
  }
  return bits;
}

}  // namespace

double EntropyBitsPerByte(ByteSpan data) {
  if (data.empty()) return 0;
  std::array<std::size_t, 256> counts{};
  for (const std::uint8_t b : data) ++counts[b];
  return BitsPerSymbol(counts, data.size());
}

double IdealBytes(ByteSpan data) {
  return static_cast<double>(data.size()) * EntropyBitsPerByte(data) / 8;
}

double IdealBytes16(std::span<const std::uint16_t> values) {
  // An empty input returns before the 65536 counters are allocated on the heap and cleared.
  if (values.empty()) return 0;
  std::vector<std::size_t> counts(65536);
  for (const std::uint16_t v : values) ++counts[v];
  return static_cast<double>(values.size()) * BitsPerSymbol(counts, values.size()) / 8;
}

std::string EntropyVersion() { return "1"; }

}  // namespace ravek::coders
