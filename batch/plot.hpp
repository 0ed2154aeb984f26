// SPDX-License-Identifier: MIT
// The SVG plots of a lab run, drawn from its totals alone.
#pragma once

#include <iosfwd>
#include <vector>

#include "batch/total.hpp"

namespace ravek::batch {

// One SVG document with the charts, one under the other, drawn for a 7-inch column: its width
// and height are given in inches (the viewBox is 630 units wide), and no text is under 8 pt.
// 1. bits per pixel per predictor: a column per predictor, in rows that fit the width, a slot
//    per coder (7za formats, streams, entropy) with its total's figure and each image's value
//    (dots, or a box of the quartiles and whiskers to the least and most beyond 12 images);
//    predictors are categories, no line joins them. The reference image codecs drawn as
//    labelled horizontal lines in every row; each coder's best predictor marked; the number of
//    images behind each figure visible on the chart;
// 2. size against encode time: every coder and codec one point per predictor (x: encode
//    seconds, y: bits per pixel), the points that nothing beats on both (the front of the best)
//    joined and labelled, each coder's best predictor drawn larger and labelled, the codecs
//    labelled. Entropy is left out (a bound with no encoder, hence no time); only totals over
//    the most images take part in the front, the others are drawn hollow. A predictor's point
//    stands at its coder's time plus the predictor's conversion (the pipeline's cost), on the
//    same clock;
// 3. size against decode time, drawn as 2 with its own front: the coders' decode time alone
//    (the inverse conversion is not timed).
// Times are the totals' summed medians of CPU time (`clock` Cpu, the default: the thread's, or
// 7za's own), which other work on the machine disturbs least; the wall clock where asked, or
// where a chart's totals lack CPU times (never the two mixed in one chart). The chart's
// data-clock says which, and so do its title and axis.
// A hue per coder (the name before its level), its levels (zstd:3, zstd:19) shades of it and
// marker shapes that step on, so that no two coders look alike; codecs are grey and labelled.
// Totals of predictors that measured no image are left out; with nothing left, the document
// says "nothing measured". Data points carry class="point" and data-coder, data-predictor or
// data-codec, data-images, data-bpp (and data-seconds in charts 2 and 3, data-chart
// "size-against-time" and "size-against-decode-time"); each image's values
// class="image-bpp" (its dots "image-dot", its box "image-box"); reference lines
// class="codec-line" (in later rows "codec-line-repeated"), front rings class="front".
enum class ChartClock { Cpu, Wall };
enum class TimeStep { Encode, Decode };
void WriteSvg(std::ostream& out, const std::vector<Total>& totals,
              ChartClock clock = ChartClock::Cpu);

}  // namespace ravek::batch
