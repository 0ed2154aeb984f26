// SPDX-License-Identifier: MIT
// A PNG of an 8-bit picture, for pictures a person looks at.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/image.hpp"

namespace ravek::imaging {

// Grey as 8-bit grey, Indexed as a palette image, Rgb as 8-bit RGB; not interlaced.
// Throws InputError for an empty or malformed Image.
std::vector<std::uint8_t> EncodePng(const Image& image);

}  // namespace ravek::imaging
