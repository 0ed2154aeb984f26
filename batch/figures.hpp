// SPDX-License-Identifier: MIT
// Figures as the lab writes them: bits per pixel from bytes and pixels, and numbers in text
// and in JSON, the same in every table, chart and document.
#pragma once

#include <cstdint>
#include <string>

namespace ravek::batch {

// 8 bits a byte over the pixels; 0 without pixels. `bytes` may be fractional (an ideal size)
// or a difference of two sizes.
double BitsPerPixel(double bytes, std::int64_t pixels);

// `value` with `decimals` digits after the point ("%.*f"). A value that is not finite, or that
// rounds to zero, is written as 0: never "nan", "inf" or "-0.00".
std::string Fixed(double value, int decimals);

// `value` rounded to `decimals` digits after the point, for a JSON document; a value that is
// not finite stays as it is (the document writes it as null).
double Rounded(double value, int decimals);

}  // namespace ravek::batch
