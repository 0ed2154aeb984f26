// SPDX-License-Identifier: MIT
// Predictors stated as formulas: a small integer language over the causal neighbours of a
// sample, compiled once into whole-row operations for the conversion and evaluated sample by
// sample for decoding.
//
// Terms: W N NW NE WW NN NNE in the sample's own channel; S(dx, dy) with |dx| <= 8,
// -8 <= dy <= 0 and dx < 0 when dy == 0; S(dx, dy, k) in channel k (at dx == dy == 0 only a
// channel already coded, k < ch); ch, the current channel; integer constants. A sample outside
// the picture, or in a channel the picture lacks or not yet coded, reads 0.
// Operators as in C by precedence: ?:, ||, &&, == !=, < <= > >=, + -, * / %, unary - !; the
// functions abs, min, max (2 or more arguments), median (3), clamp(x, lo, hi). Arithmetic is
// 64-bit two's complement and wraps; / and % floor (the remainder takes the divisor's sign) and
// give 0 for a divisor of 0. The prediction is held to 0 .. 2^bits - 1 and the residual is
// (sample - prediction) mod 2^bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/predictors.hpp"

namespace ravek {

class FormulaError : public std::runtime_error {  // what(): the reason, without the text
 public:
  FormulaError(std::size_t position, const std::string& reason);
  std::size_t position() const;

 private:
  std::size_t position_;
};
// "  W + * N\n      ^ expected a term" : the text and a caret under the position.
std::string MarkFormulaError(std::string_view text, const FormulaError& error);

namespace formula_detail {
struct Program;
}

class Formula {
 public:
  static Formula Parse(std::string_view text);  // throws FormulaError
  const std::string& Text() const;              // as given
  int RowsAbove() const;                        // largest -dy read (0..8)
  bool ReadsOtherChannels() const;

  // The compiled program (engine/formula.cpp).
  const formula_detail::Program& Compiled() const { return *program_; }

 private:
  std::string text_;
  std::shared_ptr<const formula_detail::Program> program_;
};

// The picture as the formula sees it: rows top-down (or in whatever order the caller stores
// them), no padding, a pixel's channels together; samples below 2^bits (a larger one is taken
// modulo 2^bits).
struct FormulaPicture {
  std::uint32_t width = 0, height = 0;
  int channels = 1;  // 1 or 3
  int bits = 8;      // 8..16: the residuals are taken modulo 2^bits
  std::span<const std::uint16_t> samples;
};
// The residuals: Layout::Planar, one plane per channel (each width x height); Interleaved, one
// plane with every residual at its sample's position.
std::vector<std::vector<std::uint16_t>> FormulaResiduals(const Formula& f, const FormulaPicture& p,
                                                         Layout layout);
// The inverse: the samples back from the residuals (scalar, sample by sample, on decoded
// samples).
std::vector<std::uint16_t> FormulaDecode(const Formula& f, std::uint32_t width,
                                         std::uint32_t height, int channels, int bits,
                                         const std::vector<std::vector<std::uint16_t>>& residuals,
                                         Layout layout);

}  // namespace ravek
