// SPDX-License-Identifier: MIT
#include "coders/entropy.hpp"

#include <array>
#include <cmath>

namespace ravek::coders {

double EntropyBitsPerByte(ByteSpan data) {
  if (data.empty()) return 0;
  std::array<std::size_t, 256> counts{};
  for (const std::uint8_t b : data) ++counts[b];
  const double n = static_cast<double>(data.size());
  double bits = 0;
  for (const std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

double IdealBytes(ByteSpan data) {
  return static_cast<double>(data.size()) * EntropyBitsPerByte(data) / 8;
}

std::string EntropyVersion() { return "1"; }

}  // namespace ravek::coders
