// SPDX-License-Identifier: MIT
// Pictures of 16-bit samples: the high bytes `samples` holds of them, shared by the readers and
// the codecs that give such pictures back.
#pragma once

#include <cstdint>

#include "imaging/image.hpp"

namespace ravek::imaging {

// A sample of `significantBits` bits (1..16) as a 16-bit PNG stores it: shifted up to the top,
// its own bits repeated below it (as libpng's png_set_shift writes it). Exactly the value when
// all 16 bits are significant.
inline std::uint16_t StoredSixteen(std::uint16_t value, int significantBits) {
  std::uint32_t out = 0;
  for (int j = 16 - significantBits; j > -significantBits; j -= significantBits)
    out |= j > 0 ? std::uint32_t{value} << j : std::uint32_t{value} >> -j;
  return static_cast<std::uint16_t>(out);
}

// Fills `samples` from `wide`: the high byte of each sample as a 16-bit PNG stores it, which is
// what the PNG reader gives for such a file.
inline void FillHighBytes(Image& image) {
  image.samples.resize(image.wide.size());
  for (std::size_t i = 0; i < image.wide.size(); ++i)
    image.samples[i] =
        static_cast<std::uint8_t>(StoredSixteen(image.wide[i], image.significantBits) >> 8);
}

}  // namespace ravek::imaging
