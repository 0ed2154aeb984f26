// SPDX-License-Identifier: MIT
// The sum of one coder's figures for one predictor (or for an image codec) over a corpus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ravek::batch {

struct Total {
  std::string coder;                  // "7z", "zip", "xz", ..., "png", ..., "entropy"
  std::string kind;                   // "7za format", "stream", "image codec", "entropy"
  std::optional<unsigned> predictor;  // none for image codecs
  std::string name;                   // the predictor's name ("p0", "s1ver"), "" for codecs
  int images = 0;                     // images measured
  std::int64_t bytes = 0;             // their sizes, summed
  std::int64_t pixels = 0;            // their width x height, summed
  double encodeSeconds = 0;           // summed
  double decodeSeconds = 0;           // summed
  bool best = false;  // the coder's smallest among the predictors that measured the most images

  double BitsPerPixel() const {
    return pixels > 0 ? 8.0 * static_cast<double>(bytes) / static_cast<double>(pixels) : 0;
  }
};

}  // namespace ravek::batch
