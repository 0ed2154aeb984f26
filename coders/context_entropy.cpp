// SPDX-License-Identifier: MIT
#include "coders/context_entropy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace ravek::coders {
namespace {

// Adaptive counts of `symbols` symbols in each of `contexts` contexts, all starting at 1.
class AdaptiveModel {
 public:
  AdaptiveModel(std::size_t contexts, std::size_t symbols)
      : symbols_(symbols), counts_(contexts * symbols, 1), totals_(contexts, symbols) {}

  // The bits symbol s costs in context k; then it is counted.
  double Code(std::size_t k, std::size_t s) {
    std::uint32_t& count = counts_[k * symbols_ + s];
    const double bits = std::log2(static_cast<double>(totals_[k]) / count);
    ++count;
    ++totals_[k];
    return bits;
  }

 private:
  std::size_t symbols_;
  std::vector<std::uint32_t> counts_;
  std::vector<std::uint64_t> totals_;
};

// The magnitude of a residual taken as a signed value of `bits` bits.
template <class T>
unsigned Magnitude(T v) {
  using Signed = std::make_signed_t<T>;
  return static_cast<unsigned>(std::abs(static_cast<int>(static_cast<Signed>(v))));
}

// The context of value i: the bit length of its left and upper neighbours' magnitudes, at most
// `most`.
template <class T>
std::size_t ContextOf(std::span<const T> plane, std::size_t i, std::size_t row, std::size_t step,
                      unsigned most) {
  const std::size_t x = row > 0 ? i % row : i;
  const unsigned w = x >= step ? Magnitude(plane[i - step]) : 0;
  const unsigned n = row > 0 && i >= row ? Magnitude(plane[i - row]) : 0;
  return std::min<unsigned>(static_cast<unsigned>(std::bit_width(w + n)), most);
}

}  // namespace

double ContextBits(ByteSpan plane, std::size_t row, std::size_t step) {
  AdaptiveModel model(8, 256);
  double bits = 0;
  for (std::size_t i = 0; i < plane.size(); ++i)
    bits += model.Code(ContextOf(plane, i, row, step, 7), plane[i]);
  return bits;
}

double ContextBits(std::span<const std::uint16_t> plane, std::size_t row, std::size_t step) {
  AdaptiveModel model(16, 17);
  double bits = 0;
  for (std::size_t i = 0; i < plane.size(); ++i) {
    const int e = static_cast<std::int16_t>(plane[i]);
    const auto folded = static_cast<std::uint32_t>(e >= 0 ? 2 * e : -2 * e - 1);
    const auto category = static_cast<std::size_t>(std::bit_width(folded));
    bits += model.Code(ContextOf(plane, i, row, step, 15), category);
    if (category >= 2) bits += static_cast<double>(category - 1);
  }
  return bits;
}

double AdaptiveBits(ByteSpan bytes) {
  AdaptiveModel model(1, 256);
  double bits = 0;
  for (const std::uint8_t b : bytes) bits += model.Code(0, b);
  return bits;
}

std::string ContextEntropyVersion() { return "1"; }

}  // namespace ravek::coders
