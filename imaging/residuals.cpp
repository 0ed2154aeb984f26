// SPDX-License-Identifier: MIT
#include "imaging/residuals.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "engine/predictors.hpp"
#include "engine/working_state.hpp"
#include "imaging/input.hpp"
#include "imaging/png_writer.hpp"

namespace ravek::imaging {
namespace {

// Reads four bytes, lowest first; the caller must have checked that `at` + 3 lies inside `b`. The
// top byte is cast before its shift because as an int a value of 128 or more would run into the
// sign bit.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Where the bitmap a run read keeps its pixels, from the header the run copied: only a bitmap
// in the usual layout has them where the run's rows are cut.
struct Shape {
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::uint64_t dataAt = 0;
};

Shape ShapeOf(const std::vector<std::uint8_t>& header) {
  // The size test comes first so that the reads below, up to byte 49, stay inside the header.
  if (header.size() < kHeaderBytes || !WindowTakesAsIs(header) || U32(header, 14) != 40 ||
      (header[26] | header[27] << 8) != 1) {
    throw InputError("bmp: not a bitmap in the usual layout; prepare it first");
  }
  Shape shape;
  shape.width = U32(header, 18);
  shape.height = U32(header, 22);
  shape.channels = header[28] == 24 ? 3 : 1;
  const std::uint32_t used = U32(header, 46);
  // A palette entry takes four bytes, and a count of 0 stands for the full 256: the pixels then
  // start at 54 + 1024 = 1078. With 16 entries they start at 54 + 64 = 118.
  const std::uint64_t palette = shape.channels == 3 ? 0 : 4 * std::uint64_t{used == 0 ? 256 : used};
  shape.dataAt = U32(header, 10);
  // The pixels must follow the palette without a gap, because CutRun turns dataAt into a position
  // in the first plane.
  if ((shape.channels == 1 && used > 256) || shape.dataAt != kHeaderBytes + palette) {
    throw InputError("bmp: not a bitmap in the usual layout; prepare it first");
  }
  return shape;
}

// One plane of a run, cut into the picture's rows: `bytes` a row, `step` apart, from `first`.
std::vector<std::uint8_t> Cut(const std::vector<std::uint8_t>& plane, std::uint64_t first,
                              std::uint64_t step, std::uint64_t bytes, std::uint32_t height) {
  // The last stored row needs only its own bytes, not a whole step. Three rows of 15 bytes, 16
  // apart, need 2 * 16 + 15 = 47 bytes after `first`.
  if (plane.size() < first + step * (height - 1) + bytes) {
    throw InputError("bmp: the run holds fewer bytes than the picture; its rows end early");
  }
  std::vector<std::uint8_t> out(bytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint64_t at = first + step * (height - 1 - y);  // rows are stored bottom-up
    std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>(at), bytes,
                out.begin() + static_cast<std::ptrdiff_t>(bytes * y));
  }
  return out;
}

// Drawing scale: each picture pixel becomes `up` x `up` pixels, or every `down`-th is taken.
struct Scale {
  // At most one of the two factors is above 1; `up` is looked at first.
  std::uint32_t down = 1;
  std::uint32_t up = 1;
  // Rounds up when reducing, so a remainder still gets a pixel: 10 pixels with `down` 4 give 3,
  // taken from 0, 4 and 8, and Source stays below n.
  std::uint32_t Size(std::uint32_t n) const { return up > 1 ? n * up : (n + down - 1) / down; }
  std::uint32_t Source(std::uint32_t at) const { return up > 1 ? at / up : at * down; }
};

std::uint8_t Shade(std::uint8_t residual, bool raw) {
  // The signed range -128..127 lands exactly on 0..255, so nothing wraps: byte 255 is -1 and gives
  // 127, byte 127 gives 255.
  return raw ? residual : static_cast<std::uint8_t>(128 + static_cast<std::int8_t>(residual));
}

Image DrawRun(const Residuals& r, Scale scale) {
  const bool raw = r.raw;
  // The number of planes alone decides the layout here, not the predictor, so whoever fills
  // Residuals must push three planes for panes and one otherwise.
  const bool planar = r.planes.size() == 3;
  const std::uint32_t paneWidth = scale.Size(r.width);
  Image out;
  out.width = planar ? 3 * paneWidth + 2 * kPaneGap : paneWidth;
  out.height = scale.Size(r.height);
  out.kind = r.channels == 3 && !planar ? PixelKind::Rgb : PixelKind::Grey;
  // White everywhere first: the loops below write only inside the panes, so the gaps keep this
  // value. A pane width of 100 gives a picture 308 wide, with panes at 0, 104 and 208.
  out.samples.assign(out.RowSamples() * out.height, 255);
  const auto channels = static_cast<std::uint32_t>(r.channels);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint32_t sy = scale.Source(y);
    std::uint8_t* dst = out.Row(y);
    for (std::uint32_t x = 0; x < paneWidth; ++x) {
      const std::size_t sx = scale.Source(x);
      if (planar) {
        for (std::uint32_t p = 0; p < 3; ++p) {
          dst[p * (paneWidth + kPaneGap) + x] =
              Shade(r.planes[p][sy * std::size_t{r.width} + sx], raw);
        }
      } else {
        const std::uint8_t* src = r.planes[0].data() + (sy * std::size_t{r.width} + sx) * channels;
        if (channels == 1) {
          dst[x] = Shade(src[0], raw);
        } else {  // bytes blue, green, red; pixels red, green, blue
          dst[3 * x] = Shade(src[2], raw);
          dst[3 * x + 1] = Shade(src[1], raw);
          dst[3 * x + 2] = Shade(src[0], raw);
        }
      }
    }
  }
  return out;
}

// Does no clipping: the sheet must be Rgb and large enough for the picture at this place, which
// Draw ensures by placing all cells before it sizes the sheet. A grey sample is repeated in all
// three channels.
void Paste(Image& sheet, const Image& picture, std::uint32_t left, std::uint32_t top) {
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* src = picture.Row(y);
    std::uint8_t* dst = sheet.Row(top + y) + 3 * std::size_t{left};
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        dst[3 * x + c] = picture.kind == PixelKind::Rgb ? src[3 * x + c] : src[x];
      }
    }
  }
}

// A run's residuals without their planes yet.
Residuals Empty(const Predictor& predictor, std::uint32_t width, std::uint32_t height,
                int channels) {
  Residuals r;
  r.predictor = predictor.number;
  r.raw = predictor.raw;
  r.width = width;
  r.height = height;
  r.channels = channels;
  return r;
}

}  // namespace

Residuals CutRun(const Predictor& predictor, const PlanesInMemory& run) {
  const Shape shape = ShapeOf(run.header);
  Residuals r;
  r.predictor = predictor.number;
  r.raw = predictor.raw;
  r.width = shape.width;
  r.height = shape.height;
  r.channels = shape.channels;
  const std::uint64_t rowBytes = std::uint64_t{shape.width} * static_cast<unsigned>(shape.channels);
  // Bitmap rows are padded to a multiple of four bytes: 5 pixels of 3 bytes take 15, stored as 16.
  const std::uint64_t stride = (rowBytes + 3) / 4 * 4;
  // Checked before the planes are indexed below, since a planar run needs planes 1 and 2 as well.
  if (run.count != PlaneCount(predictor, shape.channels)) {
    throw InputError("bmp: the run wrote " + std::to_string(run.count) + " planes for " +
                     std::to_string(shape.channels) + " channels");
  }
  // The first plane holds every byte after the header (the palette too, and the rows'
  // padding as it was), so byte k of it belongs to byte 54 + k of the bitmap; the planes of
  // a planar predictor hold `width` bytes a row, the first one followed by the row's padding.
  // A choosing predictor's choice plane is not drawn.
  if (predictor.layout == Layout::Interleaved || shape.channels == 1) {
    // The plane starts after the header, so the difference is the palette's size, which is
    // skipped: 1024 for 256 entries, 0 for 24 bits.
    r.planes.push_back(
        Cut(run.planes[0], shape.dataAt - kHeaderBytes, stride, rowBytes, shape.height));
  } else {
    // Only the first plane carries the padding, so only its rows are further apart than the width.
    // At width 5 its rows start every 6 bytes, those of the other two every 5.
    const std::uint64_t padding = stride - rowBytes;
    r.planes.push_back(Cut(run.planes[0], 0, shape.width + padding, shape.width, shape.height));
    r.planes.push_back(Cut(run.planes[1], 0, shape.width, shape.width, shape.height));
    r.planes.push_back(Cut(run.planes[2], 0, shape.width, shape.width, shape.height));
  }
  return r;
}

Residuals CutSamplesRun(const Predictor& predictor, const PlanesInMemory& run, std::uint32_t width,
                        std::uint32_t height, int channels) {
  Residuals r = Empty(predictor, width, height, channels);
  if (run.count != PlaneCount(predictor, channels)) {
    throw InputError("the run wrote " + std::to_string(run.count) + " planes for " +
                     std::to_string(channels) + " channels");
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // A one-channel picture has a single plane of samples even under a planar predictor.
  const bool planar = predictor.layout == Layout::Planar && channels == 3;
  // Bytes wanted from each plane: a 4 x 3 picture of 3 channels needs 36 in one interleaved plane,
  // or 12 in each of three.
  const std::uint64_t each = planar ? pixels : pixels * static_cast<unsigned>(channels);
  for (int c = 0; c < (planar ? 3 : 1); ++c) {
    const auto& plane = run.planes[static_cast<std::size_t>(c)];
    if (plane.size() < each) {
      throw InputError("the run holds fewer bytes than the picture; its rows end early");
    }
    // The rows are already top-down and unpadded, so a straight copy replaces Cut. Anything a
    // plane holds beyond the picture is left out.
    r.planes.emplace_back(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(each));
  }
  return r;
}

Residuals CutWideRun(const Predictor& predictor, const WideRun& run, int usedBits,
                     std::uint32_t width, std::uint32_t height, int channels) {
  Residuals r = Empty(predictor, width, height, channels);
  // Plane sizes are carried over unchecked. DrawRun indexes the planes by width, height and
  // channels, so each must cover the whole picture.
  for (const std::vector<std::uint16_t>& plane : run.residuals) {
    std::vector<std::uint8_t>& bytes = r.planes.emplace_back(plane.size());
    for (std::size_t i = 0; i < plane.size(); ++i) {
      // The shift needs `usedBits` of at least 8; with 12, sample 4095 becomes 255. Residuals are
      // clamped before they are narrowed: 256 would otherwise wrap to 0 and look like a perfect
      // prediction, while clamped to 127 it shows as white.
      bytes[i] =
          predictor.raw
              ? static_cast<std::uint8_t>(plane[i] >> (usedBits - 8))
              : static_cast<std::uint8_t>(std::clamp<int>(std::int16_t(plane[i]), -128, 127));
    }
  }
  return r;
}

Image ResidualPicture(const Residuals& residuals) { return DrawRun(residuals, Scale{}); }

namespace {

// The box limits one pane, not a cell: a planar cell is three panes and two gaps wide.
constexpr std::uint32_t kBoxWidth = 240, kBoxHeight = 180, kMargin = 16, kTextScale = 2;
constexpr std::uint32_t kLine = kGlyphRows * kTextScale, kLabelGap = 6;

}  // namespace

ContactSheet::ContactSheet(std::uint32_t w, std::uint32_t h, std::string title)
    : title_(std::move(title)) {
  // An empty picture keeps the scale at 1:1, which also avoids dividing by zero below.
  if (w == 0 || h == 0) return;
  if (w <= kBoxWidth && h <= kBoxHeight) {
    // The largest whole factor that fits both ways: 100 x 30 allows 2 across and 6 down, so it is
    // drawn at 2, as 200 x 60.
    up_ = std::max<std::uint32_t>(1, std::min(kBoxWidth / w, kBoxHeight / h));
  } else {
    // Rounded up, and the larger of the two, so both sides fit: 1000 x 500 needs 5 and 3, takes 5
    // and becomes 200 x 100.
    down_ = std::max((w + kBoxWidth - 1) / kBoxWidth, (h + kBoxHeight - 1) / kBoxHeight);
  }
}

// "p0 and s0 show the bytes as they are", for the runs that predict nothing.
std::string ContactSheet::RawNote() const {
  std::vector<std::string> names;
  for (const Cell& cell : cells_) {
    // Relies on the "N: name" form that Add gives the label; what follows the first ": " is the
    // name.
    if (cell.raw) names.push_back(cell.label.substr(cell.label.find(": ") + 2));
  }
  if (names.empty()) return {};
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The test for the first name comes before the one for the last, so a single name gets no "
    // and " in front.
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text + (names.size() == 1 ? " shows" : " show") + " the bytes as they are";
}

void ContactSheet::Add(const Residuals& run) {
  // The picture is drawn now, at the scale fixed in the constructor, so `run` need not outlive the
  // call. The values follow the order of Cell's fields.
  cells_.push_back(
      {DrawRun(run, Scale{down_, up_}),
       std::to_string(run.predictor) + ": " + std::string(PredictorName(run.predictor)),
       run.planes.size() == 3, run.raw});
}

Image ContactSheet::Draw() const {
  // Works in two passes: the cells are placed first, which yields the sheet's size, and only then
  // is the sheet allocated and painted.
  const bool anyPlanar =
      std::any_of(cells_.begin(), cells_.end(), [](const Cell& c) { return c.planar; });
  const std::vector<std::string> header = {
      title_,
      "grey 128 = residual 0, lighter for positive, darker for negative; scale " +
          (up_ > 1     ? std::string("x") + std::to_string(up_)
           : down_ > 1 ? std::string("1/") + std::to_string(down_)
                       : std::string("1:1")),
      RawNote() + (anyPlanar && !RawNote().empty() ? "; " : "") +
          (anyPlanar ? "planar predictors: planes 1, 2 and 3, one a channel" : "")};
  std::uint32_t width = 0;
  for (const auto& line : header) width = std::max(width, kMargin + TextWidth(line, kTextScale));
  // The third header line keeps its room even when it is empty, so the cells start at 16 + 3 * 24
  // + 16 = 104.
  std::uint32_t y =
      kMargin + static_cast<std::uint32_t>(header.size()) * (kLine + kLabelGap) + kMargin;
  std::uint32_t x = kMargin, lineHeight = 0, inLine = 0;
  struct Placed {
    const Cell* cell;
    std::uint32_t x, y;
  };
  std::vector<Placed> placed;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& cell = cells_[i];
    const bool paneCountChanges = i > 0 && cells_[i - 1].planar != cell.planar;
    // Testing for equality is enough because a change of pane count also breaks the line: `inLine`
    // counts cells of one kind only. Without that, a planar cell after three single ones would
    // pass the limit of 2 unnoticed.
    if (inLine > 0 && (inLine == (cell.planar ? 2u : 5u) || paneCountChanges)) {
      x = kMargin;
      y += lineHeight + kMargin;
      lineHeight = 0;
      inLine = 0;
    }
    placed.push_back({&cell, x, y});
    // A label may be wider than its picture; the wider one sets the step so that neighbouring
    // labels do not overlap.
    const std::uint32_t cellWidth = std::max(cell.picture.width, TextWidth(cell.label, kTextScale));
    x += cellWidth + kMargin;
    // x has already moved past the gap, so the cell's right edge is one margin back; the sheet's
    // right margin is added once, below.
    width = std::max(width, x - kMargin);
    lineHeight = std::max(lineHeight, kLine + kLabelGap + cell.picture.height);
    ++inLine;
  }
  Image sheet;
  sheet.kind = PixelKind::Rgb;
  sheet.width = width + kMargin;
  sheet.height = y + lineHeight + kMargin;
  sheet.samples.assign(sheet.RowSamples() * sheet.height, 255);
  const std::array<std::uint8_t, 3> black{0, 0, 0};
  for (std::size_t i = 0; i < header.size(); ++i) {
    DrawText(sheet, kMargin, kMargin + static_cast<std::uint32_t>(i) * (kLine + kLabelGap),
             header[i], kTextScale, black);
  }
  for (const Placed& p : placed) {
    DrawText(sheet, p.x, p.y, p.cell->label, kTextScale, black);
    Paste(sheet, p.cell->picture, p.x, p.y + kLine + kLabelGap);
  }
  return sheet;
}

ResidualPictureFiles::ResidualPictureFiles(std::string base, std::uint32_t width,
                                           std::uint32_t height, const std::string& title)
    : base_(std::move(base)), sheet_(width, height, title) {}

std::string ResidualPictureFiles::PictureName(const std::string& base, const Predictor& predictor) {
  return base + ".p" + std::to_string(predictor.number) + "-" + std::string(predictor.name) +
         ".png";
}

std::string ResidualPictureFiles::SheetName(const std::string& base) { return base + ".sheet.png"; }

std::string ResidualPictureFiles::Add(const Predictor& predictor, const PlanesInMemory& run) {
  // CutRun throws on an unusable run before a folder or file is made.
  return Add(predictor, CutRun(predictor, run));
}

std::string ResidualPictureFiles::Add(const Predictor& predictor, const Residuals& residuals) {
  // The base may name a subfolder of the pictures' folder: the image's own, under the corpus.
  const std::filesystem::path folder = std::filesystem::path(base_).parent_path();
  // A base without a folder part gives an empty path, which is skipped; a folder that already
  // exists is no error.
  if (!folder.empty()) std::filesystem::create_directories(folder);
  const std::string name = PictureName(base_, predictor);
  WriteFileReplacing(name, EncodePng(ResidualPicture(residuals)));
  // Comes after the writing, so a run whose file could not be written, with an exception thrown,
  // does not appear on the sheet.
  sheet_.Add(residuals);
  return name;
}

// Draws the runs added so far, so it belongs after the last Add. It makes no folder itself and
// relies on Add for that.
std::string ResidualPictureFiles::Finish() {
  const std::string name = SheetName(base_);
  WriteFileReplacing(name, EncodePng(sheet_.Draw()));
  return name;
}

}  // namespace ravek::imaging
