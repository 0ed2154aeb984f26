// SPDX-License-Identifier: MIT
// A decoded picture in memory: 8-bit samples, rows top-down, no padding; a picture of 16-bit
// samples holds them whole besides. What the image readers produce, what the reference codecs
// take and give back, and what the residual pictures are drawn into.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravek::imaging {

enum class PixelKind {
  Grey,     // 1 sample a pixel: the grey level
  Indexed,  // 1 sample a pixel: an index into `palette`
  Rgb,      // 3 samples a pixel: red, green, blue
};

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelKind kind = PixelKind::Rgb;
  std::vector<std::array<std::uint8_t, 3>> palette;  // RGB entries; Indexed only, at most 256
  std::vector<std::uint8_t> samples;  // height rows of width * Channels() samples, top row first
  // 8, or 16: then `wide` holds the samples whole, laid out as `samples`, and `samples` what the
  // bitmap the window takes holds of them (the high byte of each sample as the file stores it).
  int bits = 8;
  // Of those, the bits the samples use, as the file states them (PNG's sBIT chunk, a PNM's
  // largest value); `bits` where it states nothing. The samples in `wide` lie in
  // 0 .. 2^significantBits - 1.
  int significantBits = 8;
  std::vector<std::uint16_t> wide = {};

  int Channels() const { return kind == PixelKind::Rgb ? 3 : 1; }
  std::size_t RowSamples() const {
    return std::size_t{width} * static_cast<std::size_t>(Channels());
  }
  const std::uint8_t* Row(std::uint32_t y) const { return samples.data() + y * RowSamples(); }
  std::uint8_t* Row(std::uint32_t y) { return samples.data() + y * RowSamples(); }
  bool Wide() const { return bits == 16; }
  // The same picture with 8-bit samples alone: `samples`, as the bitmap the window takes has them.
  Image EightBit() const {
    Image narrow = *this;
    narrow.bits = narrow.significantBits = 8;
    narrow.wide = {};
    return narrow;
  }
  bool operator==(const Image&) const = default;
};

}  // namespace ravek::imaging
