// SPDX-License-Identifier: MIT
// Predictors stated as formulas: a small integer language over the causal neighbours of a
// sample, compiled once into whole-row operations for the conversion and evaluated sample by
// sample for decoding.
//
//   formula     = conditional
//   conditional = or [ "?" conditional ":" conditional ]
//   or          = and { "||" and }
//   and         = equality { "&&" equality }
//   equality    = relational { ( "==" | "!=" ) relational }
//   relational  = additive { ( "<" | "<=" | ">" | ">=" ) additive }
//   additive    = term { ( "+" | "-" ) term }
//   term        = unary { ( "*" | "/" | "%" ) unary }
//   unary       = ( "-" | "!" ) unary | primary
//   primary     = number | "(" conditional ")" | W | N | NW | NE | WW | NN | NNE | ch
//               | "S" "(" offset "," offset [ "," offset ] ")"
//               | ( "abs" | "min" | "max" | "median" | "clamp" ) "(" arguments ")"
//   offset      = [ "-" ] number
//
// Terms: W N NW NE WW NN NNE in the sample's own channel; S(dx, dy) with |dx| <= 8,
// -8 <= dy <= 0 and dx < 0 when dy == 0; S(dx, dy, k) in channel k (0, 1 or 2; at dx == 0,
// dy == 0 only a channel already coded, k < ch, reads a sample); ch, the current channel (0, 1,
// 2 in the order the samples are stored); integer constants up to 2^63 - 1. A sample outside the
// picture (left, right, above), in a channel the picture lacks, or not yet coded reads 0.
// abs takes 1 argument, min and max 2 or more, median and clamp(x, lo, hi) 3 (clamp is
// min(max(x, lo), hi): hi where lo > hi). Comparisons, && || and ! give 1 or 0. Arithmetic is
// 64-bit two's complement and wraps (INT64_MIN / -1 is INT64_MIN); / and % floor (the
// remainder takes the divisor's sign) and give 0 for a divisor of 0. The prediction is held to
// 0 .. 2^bits - 1 and the residual is (sample - prediction) mod 2^bits.
// Bounds: at most 4096 bytes of text, nesting 64 deep (parentheses, arguments, branches and
// unary operators), 512 terms and operators.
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
// The same residuals row by row, the rows above kept inside: each row's samples (a pixel's
// channels together) in, its residuals out, with no picture held. Layout::Planar puts a row's
// residuals in outs[0 .. channels - 1], `width` each; Interleaved, all in outs[0].
// On 8-bit samples the rows may be bytes, their residuals bytes too (taken modulo 256).
class FormulaRowRunner {
 public:
  FormulaRowRunner(const Formula& f, std::uint32_t width, int channels, int bits, Layout layout);
  ~FormulaRowRunner();
  FormulaRowRunner(FormulaRowRunner&&) noexcept;
  FormulaRowRunner& operator=(FormulaRowRunner&&) noexcept;

  void Next(const std::uint16_t* samples, std::uint16_t* const* outs);
  void Next(const std::uint8_t* samples, std::uint8_t* const* outs);  // bits 8 only

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The inverse: the samples back from the residuals (scalar, sample by sample, on decoded
// samples).
std::vector<std::uint16_t> FormulaDecode(const Formula& f, std::uint32_t width,
                                         std::uint32_t height, int channels, int bits,
                                         const std::vector<std::vector<std::uint16_t>>& residuals,
                                         Layout layout);

}  // namespace ravek
