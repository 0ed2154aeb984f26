// SPDX-License-Identifier: MIT
// Zero-order entropy: the bound a coder that sees each byte alone, with the byte frequencies
// of the whole buffer, cannot beat. A reference line for the stream and archive figures.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "coders/coder_table.hpp"

namespace ravek::coders {

// Bits per byte, from 0 (one value only, or no bytes) to 8 (all 256 values equally often).
double EntropyBitsPerByte(ByteSpan data);
// size x entropy / 8: the ideal size in bytes of the buffer coded byte by byte.
double IdealBytes(ByteSpan data);
// The same over 16-bit symbols: the ideal size in bytes of the values coded one by one, each
// with the frequencies of the 65536 values in the whole buffer.
double IdealBytes16(std::span<const std::uint16_t> values);
// The entropy row's version: the way the figure is computed, raised when it changes.
std::string EntropyVersion();

}  // namespace ravek::coders
