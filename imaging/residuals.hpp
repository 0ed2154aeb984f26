// SPDX-License-Identifier: MIT
// Residual pictures: what each predictor leaves in the side files, drawn for a person to see.
//
// How they are drawn:
// - A residual byte r shows as grey 128 + (int8)r: 0 is mid-grey, small positive residuals
//   slightly lighter, small negative ones slightly darker. Predictors 0 (p0) and 10 (s0)
//   predict nothing: their bytes show as they are, which is the picture itself.
// - Rows top-down as the eye expects; each residual at its pixel's place. Bytes before the
//   pixel data (an 8-bit bitmap's palette, which the run converts too) are not drawn.
// - 8-bit bitmaps: one grey picture. 24-bit bitmaps, predictors 0 to 9 (one interleaved side
//   file): one colour picture, each pixel's three residual bytes as its blue, green and red.
//   Predictors 10 to 19 (a side file per channel): planes 1, 2 and 3 (the blue, green and red
//   bytes) as three grey panes side by side, kPaneGap white columns apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/image.hpp"

namespace ravek::imaging {

inline constexpr std::uint32_t kPaneGap = 4;

// The side files of one run, laid out by the picture: `planes` holds one plane of height rows
// of width x channels bytes (predictors 0 to 9), or three planes of width bytes a row (10 to
// 19); top row first, without the rows' padding.
struct Residuals {
  unsigned predictor = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 or 3
  std::vector<std::vector<std::uint8_t>> planes;
};

// Runs the conversion engine on `bitmap` (bytes for which WindowTakesAsIs holds; InputError
// otherwise) for each predictor, in ascending order on one working state as the window's sweep
// does, in a private temporary folder, and collects the side files. Predictors above 4 on an
// 8-bit bitmap, and above 19, are left out.
std::vector<Residuals> ComputeResiduals(const std::vector<std::uint8_t>& bitmap,
                                        const std::vector<unsigned>& predictors);

// The picture of one run, drawn as described above.
Image ResidualPicture(const Residuals& residuals);

// All runs' pictures in a labelled grid ("N: name" above each), at one common scale so that
// pixels compare: reduced by an integer factor (every k-th pixel, which keeps the residuals'
// texture where averaging would smooth it to grey) or enlarged for tiny pictures, so that a
// single pane fits 240 x 180. A line holds five one-pane pictures or two three-pane ones, and
// predictors 5 and 10 start new lines. `title` heads the sheet.
Image ContactSheet(const std::vector<Residuals>& runs, const std::string& title);

struct ResidualFiles {
  std::vector<std::string> pictures;  // <outDir>/<stem>.p<N>-<name>.png, by predictor
  std::string sheet;                  // <outDir>/<stem>.sheet.png
};

// Reads the picture at `path` (any format the readers take; converted in memory as
// PrepareInput would), computes the residuals of `predictors` and writes one PNG per run and
// the contact sheet into `outDir`, each through WriteFileReplacing. <stem> is the file name
// without its last extension.
ResidualFiles WriteResidualPictures(const std::string& path, const std::string& outDir,
                                    const std::vector<unsigned>& predictors);

// Text in the sheet's built-in 5 x 7 font (with two rows for descenders below): digits, lower
// case, A, B and ": ; - . _ ( ) = , / + ?" (other upper case letters drawn in lower case,
// anything else as '?'), scale x scale pixels a dot, on an Rgb image; clipped at its edges.
inline constexpr std::uint32_t kGlyphRows = 9;
void DrawText(Image& rgb, std::uint32_t x, std::uint32_t y, const std::string& text, int scale,
              std::array<std::uint8_t, 3> colour);
std::uint32_t TextWidth(const std::string& text, int scale);

}  // namespace ravek::imaging
