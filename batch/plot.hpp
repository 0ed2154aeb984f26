// SPDX-License-Identifier: MIT
// The SVG plots of a lab run, drawn from its totals alone.
#pragma once

#include <iosfwd>
#include <vector>

#include "batch/total.hpp"

namespace ravek::batch {

// One SVG document with the charts, one under the other:
// 1. bits per pixel per predictor, one series per coder (7za formats, streams, entropy), the
//    reference image codecs drawn as labelled horizontal lines; each coder's best predictor
//    marked; the number of images behind each figure visible on the chart;
// 2. size against time: every coder and codec one point per predictor (x: encode seconds,
//    y: bits per pixel), the points that nothing beats on both (the front of the best) joined
//    and marked. Entropy is left out (a bound with no encoder, hence no time); only totals
//    over the most images take part in the front, the others are drawn hollow.
// Totals of predictors that measured no image are left out; with nothing left, the document
// says "nothing measured". Data points carry class="point" and data-coder, data-predictor or
// data-codec, data-images, data-bpp (and data-seconds in chart 2); reference lines
// class="codec-line", front rings class="front".
void WriteSvg(std::ostream& out, const std::vector<Total>& totals);

}  // namespace ravek::batch
