// SPDX-License-Identifier: MIT
// The sum of one coder's figures for one predictor (or for an image codec) over a corpus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ravek::batch {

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
  bool best = false;  // the coder's smallest among the predictors that measured the most images
  // The oracle: each image with the predictor that gave it the smallest figure (no predictor).
  bool perImageBest = false;

  // "24-bit", or "24-bit in kodak" when grouped by folder; "rgb pixels" for the pixels mode.
  std::string Population() const {
    return imageClass + (mode == "pixels" ? " pixels" : "") + (folder ? " in " + *folder : "");
  }

  double BitsPerPixel() const {
    return pixels > 0 ? 8.0 * static_cast<double>(bytes) / static_cast<double>(pixels) : 0;
  }
};

}  // namespace ravek::batch
