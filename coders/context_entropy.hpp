// SPDX-License-Identifier: MIT
// Context-model entropy: the size an adaptive arithmetic coder reaches on a residual plane when
// each residual is coded with the statistics of its context, taken from the residuals already
// coded to its left and above it, as LOCO-I and CALIC choose their contexts from a sample's
// causal neighbourhood. Unlike the order-0 entropy, a real coder could reach this size: the
// model starts knowing nothing and learns as it goes, and that learning is in the figure.
//
// The model, for a plane of rows `row` bytes (values) long, a residual's left neighbour in its
// channel `step` back in the row:
// - Context: q = |W| + |N|, the magnitudes of the residuals to the left and above (taken as
//   signed values; 0 outside the plane), and the context is the bit length of q, at most 7 for
//   8-bit residuals (8 contexts: q = 0, 1, 2-3, 4-7, ..., 64 and more) and at most 15 for
//   16-bit ones (16 contexts).
// - 8-bit residuals: the byte itself, from 256 counts per context that start at 1 and grow by
//   1 for every byte coded (Laplace's estimator).
// - 16-bit residuals: the alphabet is too large to learn per context, so, as lossless JPEG
//   codes its differences (ITU-T T.81, H.1.2.2: a category and additional bits), the residual
//   e is folded to m = 2e (e >= 0) or -2e - 1, its category, the bit length of m (0 to 16), is
//   coded from 17 counts per context as above, and the bits of m below its leading one follow
//   as they are, one bit each.
// A symbol of count c among counts summing to t costs log2(t / c) bits; figures are sums of
// those in double precision, exact to far below a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "coders/coder_table.hpp"

namespace ravek::coders {

double ContextBits(ByteSpan plane, std::size_t row, std::size_t step);
double ContextBits(std::span<const std::uint16_t> plane, std::size_t row, std::size_t step);
// The bytes with a single context (an adaptive order-0 coder, 256 counts from 1): what the
// header stream and the choices of a row that chooses cost.
double AdaptiveBits(ByteSpan bytes);
// The context row's version: the way the figure is computed, raised when it changes.
std::string ContextEntropyVersion();

}  // namespace ravek::coders
