// SPDX-License-Identifier: MIT
// Residual pictures: what each predictor leaves in the side files, drawn for a person to see.
//
// How they are drawn:
// - A residual byte r shows as grey 128 + (int8)r: 0 is mid-grey, small positive residuals
//   slightly lighter, small negative ones slightly darker. Predictors that predict nothing (p0,
//   s0) show their bytes as they are, which is the picture itself.
// - Rows top-down as the eye expects; each residual at its pixel's place. Bytes before the
//   pixel data (an 8-bit bitmap's palette, which the run converts too) are not drawn.
// - 8-bit bitmaps: one grey picture. 24-bit bitmaps, interleaved predictors (one side file): one
//   colour picture, each pixel's three residual bytes as its blue, green and red. Planar
//   predictors (a side file per channel): planes 1, 2 and 3 (the blue, green and red bytes) as
//   three grey panes side by side, kPaneGap white columns apart. The choice plane of a
//   predictor that chooses row by row is not drawn.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/plane_sink.hpp"
#include "engine/predictors.hpp"
#include "engine/wide_rows.hpp"
#include "imaging/image.hpp"

namespace ravek::imaging {

inline constexpr std::uint32_t kPaneGap = 4;

// The output of one run laid out by the picture: `planes` holds one plane of height rows of
// width x channels bytes (an interleaved predictor), or three planes of width bytes a row (a
// planar one on a 24-bit bitmap); top row first, without the rows' padding.
struct Residuals {
  unsigned predictor = 0;
  bool raw = false;  // the predictor predicts nothing: the bytes show as they are
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 or 3
  std::vector<std::vector<std::uint8_t>> planes;
};

// Cuts what a run of `predictor` wrote (header and planes, as the side files hold them) into
// the picture's rows. The run's header names the bitmap: its pixels must lie where the run
// cuts rows (UsualBitmapLayout of a bitmap with those header bytes); InputError otherwise.
Residuals CutRun(const Predictor& predictor, const PlanesInMemory& run);
// The same for a run on the samples alone (the lab's pixels mode): rows top-down without
// padding or palette, of a picture `width` x `height` of `channels` channels.
Residuals CutSamplesRun(const Predictor& predictor, const PlanesInMemory& run, std::uint32_t width,
                        std::uint32_t height, int channels);
// The same for a run on 16-bit samples: each residual held to -128..127 and drawn as a byte's
// (a step of one shows as one, larger ones as the darkest or lightest grey); for a row that
// predicts nothing, the samples' top eight of the `usedBits` bits they use.
Residuals CutWideRun(const Predictor& predictor, const WideRun& run, int usedBits,
                     std::uint32_t width, std::uint32_t height, int channels);

// The picture of one run, drawn as described above.
Image ResidualPicture(const Residuals& residuals);

// The runs' pictures in a labelled grid ("N: name" above each), at one common scale so that
// pixels compare: reduced by an integer factor (every k-th pixel, which keeps the residuals'
// texture where averaging would smooth it to grey) or enlarged for tiny pictures, so that a
// single pane fits 240 x 180. A line holds five one-pane pictures or two three-pane ones, and
// a new line starts where the number of panes changes. Runs are added one by one and only
// their small pictures are kept. `title` heads the sheet.
class ContactSheet {
 public:
  ContactSheet(std::uint32_t width, std::uint32_t height, std::string title);
  void Add(const Residuals& run);
  Image Draw() const;

 private:
  struct Cell {
    Image picture;
    std::string label;
    bool planar = false;
    bool raw = false;
  };
  std::string RawNote() const;
  std::uint32_t up_ = 1, down_ = 1;  // each pixel up_ x up_, or every down_-th pixel
  std::string title_;
  std::vector<Cell> cells_;
};

// The pictures of one image: "<base>.p<N>-<name>.png" per run as it comes, and
// "<base>.sheet.png" at the end, each written through WriteFileReplacing, the folders of
// `base` made as needed. The caller chooses `base` ("<folder>/<name>") so that no two images
// share it.
class ResidualPictureFiles {
 public:
  ResidualPictureFiles(std::string base, std::uint32_t width, std::uint32_t height,
                       const std::string& title);
  // Writes the run's picture; returns its path.
  std::string Add(const Predictor& predictor, const PlanesInMemory& run);
  // The same for a run already cut into the picture's rows.
  std::string Add(const Predictor& predictor, const Residuals& residuals);
  // Writes the contact sheet; returns its path.
  std::string Finish();

  // The names it writes.
  static std::string PictureName(const std::string& base, const Predictor& predictor);
  static std::string SheetName(const std::string& base);

 private:
  std::string base_;
  ContactSheet sheet_;
};

// Text in the sheet's built-in 5 x 7 font (with two rows for descenders below): digits, lower
// case, A, B and ": ; - . _ ( ) = , / + ?" (other upper case letters drawn in lower case,
// anything else as '?'), scale x scale pixels a dot, on an Rgb image; clipped at its edges.
inline constexpr std::uint32_t kGlyphRows = 9;
void DrawText(Image& rgb, std::uint32_t x, std::uint32_t y, const std::string& text, int scale,
              std::array<std::uint8_t, 3> colour);
std::uint32_t TextWidth(const std::string& text, int scale);

}  // namespace ravek::imaging
