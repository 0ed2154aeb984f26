// SPDX-License-Identifier: MIT
// The sum of one coder's figures for one predictor (or for an image codec) over a corpus.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/figures.hpp"

namespace ravek::batch {

// One time summed over a total's records: their medians, their least and their most
// repetitions, and how many records had the time.
struct TimeSums {
  double median = 0, least = 0, most = 0;
  int timed = 0;
};

struct Total {
  // The population: the images' class, and their folder when the run groups by folder. Totals
  // of different populations never pool.
  std::string imageClass;             // "8-bit", "24-bit"
  std::optional<std::string> folder;  // the images' folder under the common one, when grouped
  std::string mode = "bitmap";        // what was measured: "bitmap" or "pixels"
  std::string coder;                  // "7z", "zip", "xz", ..., "png", ..., "entropy"
  std::string kind;                   // "7za format", "stream", "image codec", "entropy"
  std::optional<unsigned> predictor;  // none for image codecs
  std::string name;                   // the predictor's name ("p0", "s1ver"), "" for codecs
  int images = 0;                     // images measured
  std::int64_t bytes = 0;             // their sizes, summed
  std::int64_t pixels = 0;            // their width x height, summed
  double encodeSeconds = 0;           // summed over the records that have a time
  double decodeSeconds = 0;
  int encodeTimed = 0;  // how many records had one: none is "not measured"
  int decodeTimed = 0;
  // The spread behind those sums: each record's least and most wall-clock repetition, summed.
  double encodeMinSeconds = 0, encodeMaxSeconds = 0;
  double decodeMinSeconds = 0, decodeMaxSeconds = 0;
  // CPU time, summed the same way (the records' median, least and most CPU times).
  TimeSums encodeCpu, decodeCpu;
  // The predictors' conversions that made the coders' inputs (one run each: median, least
  // and most alike), wall-clock and CPU.
  TimeSums convert, convertCpu;
  bool best = false;  // the coder's smallest among the predictors that measured the most images
  // The oracle: each image with the predictor that gave it the smallest figure (no predictor).
  bool perImageBest = false;
  // Each image's bits per pixel (its bytes over its pixels), ascending: the spread behind the
  // sum. Empty where the totals were made without their records.
  std::vector<double> imageBpp;

  // "24-bit", or "24-bit in kodak" when grouped by folder; "rgb pixels" for the pixels mode.
  std::string Population() const {
    return imageClass + (mode == "pixels" ? " pixels" : "") + (folder ? " in " + *folder : "");
  }

  double BitsPerPixel() const { return batch::BitsPerPixel(static_cast<double>(bytes), pixels); }

  // The q-quantile (0 <= q <= 1) of the images' bits per pixel by linear interpolation between
  // the order statistics (Hyndman and Fan's type 7): position (n - 1) q of the ascending values.
  // q = 0 is the least, 0.25 the first quartile, 0.5 the median, 1 the most; with one image,
  // its value. Empty without per-image values.
  std::optional<double> BppQuantile(double q) const {
    if (imageBpp.empty()) return std::nullopt;
    const double at = static_cast<double>(imageBpp.size() - 1) * std::clamp(q, 0.0, 1.0);
    const auto below = static_cast<std::size_t>(std::floor(at));
    const std::size_t above = std::min(below + 1, imageBpp.size() - 1);
    return imageBpp[below] +
           (at - static_cast<double>(below)) * (imageBpp[above] - imageBpp[below]);
  }
};

}  // namespace ravek::batch
