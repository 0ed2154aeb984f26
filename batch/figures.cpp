// SPDX-License-Identifier: MIT
#include "batch/figures.hpp"

#include <cmath>
#include <cstdio>

namespace ravek::batch {

// Turns sizes and measurements into the numbers that reports print, each function handling its own
// edge cases without shared state.
double BitsPerPixel(double bytes, std::int64_t pixels) {
  return pixels > 0 ? 8.0 * bytes / static_cast<double>(pixels) : 0.0;
}

std::string Fixed(double value, int decimals) {
  // With 2 decimals, -0.004 is nearer to 0 than 0.005, so it becomes plain 0 and loses its sign.
  if (!std::isfinite(value) || std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double Rounded(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace ravek::batch
