// SPDX-License-Identifier: MIT
// The predictors on pictures of 16-bit samples (the lab's pixels mode): the rows that predict
// nothing and the textbook rows, on whole samples, the residuals modulo 2^16. The window's other
// rows work on bytes and take 8-bit samples only.
//
// A plane of 16-bit residuals reaches the byte coders as little-endian pairs, each residual's low
// byte, then its high byte; the samples of a row that predicts nothing (p0, s0) as two halves,
// the high bytes of all of them, then the low bytes. Each is the smaller of the two for its
// kind on the five 16-bit pictures of the test data with every stream coder: pairs by 2 to 19 %
// for the residuals, halves by 6 to 28 % for the samples (bench/wide_layout.cpp; the README
// gives the figures), so that neither the rows nor the baseline they are measured against are
// handicapped by the layout.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/plane_sink.hpp"
#include "engine/predictors.hpp"

namespace ravek {

// One row for a kernel: its samples, a pixel's channels together, and the two rows above it
// (zeros above the picture).
struct WideRow {
  const std::uint16_t* x = nullptr;
  const std::uint16_t* up = nullptr;
  const std::uint16_t* up2 = nullptr;
  int width = 0;     // pixels
  int channels = 1;  // 1 or 3
  // The bits the picture's samples use (WideSamples::usedBits).
  int usedBits = 8;
  std::uint16_t* out = nullptr;    // width x channels residuals, at their samples' positions
  std::uint8_t* choice = nullptr;  // the rows that choose: the row's choice
};

// The picture as the rows take it: rows top-down without padding, a pixel's channels together
// (blue, green, red for RGB, as imaging::SampleRows lays out 8-bit samples).
struct WideSamples {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 1;
  std::span<const std::uint16_t> samples;
  // The bit length of the largest sample, at least 8: GAP's thresholds, written for 8-bit
  // samples, are scaled by 2^(usedBits - 8), and its prediction held to 0 .. 2^usedBits - 1.
  int usedBits = 8;
};

// UsedBits of these samples.
int UsedBits(std::span<const std::uint16_t> samples);

// What a row makes of a picture: the residual planes (one a channel for a planar row, else one
// with every residual at its sample's position) and, for a row that chooses, a byte a row.
struct WideRun {
  std::vector<std::vector<std::uint16_t>> residuals;
  std::vector<std::uint8_t> choices;
  int planes = 0;  // PlaneCount: the residual planes and the choice plane
};

// Runs `row`, which must have a wide kernel, over the picture.
WideRun RunWide(const Predictor& row, const WideSamples& picture);

// How a plane of 16-bit values becomes bytes: the high bytes, then the low bytes; or
// little-endian pairs.
enum class WideLayout { HighThenLow, LittleEndianPairs };
std::vector<std::uint8_t> WideBytes(std::span<const std::uint16_t> values, WideLayout layout);
// The row's layout, as above.
WideLayout LayoutOf(const Predictor& row);

// The run of `row` to `sink` as the side files hold it: the header `header` and the row's
// number, then the residual planes as bytes in the row's layout, the choice plane (plane
// kChoicePlane) as it is.
void WriteWideRun(const WideRun& run, std::span<const std::uint8_t> header, const Predictor& row,
                  const std::string& input, PlaneSink& sink);

// The kernels of the catalogue's rows.
namespace wide {
void SamplesAsTheyAre(const WideRow& r);
void PngPaeth(const WideRow& r);
void Med(const WideRow& r);
void Gap(const WideRow& r);
void PngAverage(const WideRow& r);
void RctMed(const WideRow& r);
void PngAdaptive(const WideRow& r);
}  // namespace wide

}  // namespace ravek
