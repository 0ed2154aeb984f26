// SPDX-License-Identifier: MIT
#include "imaging/residuals.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "engine/capturing_display.hpp"
#include "engine/conversion.hpp"
#include "engine/predictors.hpp"
#include "engine/working_state.hpp"
#include "imaging/input.hpp"
#include "imaging/png_writer.hpp"
#include "platform/byte_file.hpp"

namespace ravek::imaging {
namespace {

namespace fs = std::filesystem;

class NoPacker : public Packer {
 public:
  void PackAndReport(Display&, unsigned) override {}
};

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The side files of one run, cut into the picture's rows. The first side file holds every
// byte after the 54-byte header (residuals, and the rows' padding as it was), so byte k of it
// belongs to byte 54 + k of the bitmap; the plane files of 10 to 19 hold `width` bytes a row,
// the first one followed by the row's padding.
Residuals Collect(unsigned predictor, std::uint32_t width, std::uint32_t height, int channels,
                  std::uint64_t dataAt, const std::vector<std::vector<std::uint8_t>>& files) {
  Residuals r;
  r.predictor = predictor;
  r.width = width;
  r.height = height;
  r.channels = channels;
  const std::uint64_t rowBytes = std::uint64_t{width} * static_cast<unsigned>(channels);
  const std::uint64_t stride = (rowBytes + 3) / 4 * 4;
  auto cut = [&](const std::vector<std::uint8_t>& file, std::uint64_t first, std::uint64_t step,
                 std::uint64_t bytes) {
    if (file.size() < first + step * (height - 1) + bytes) {
      throw std::logic_error("a side file is shorter than the picture");
    }
    std::vector<std::uint8_t> plane(bytes * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint64_t at = first + step * (height - 1 - y);  // rows are stored bottom-up
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), bytes,
                  plane.begin() + static_cast<std::ptrdiff_t>(bytes * y));
    }
    return plane;
  };
  if (predictor <= 9) {
    r.planes.push_back(cut(files[0], dataAt - kHeaderBytes, stride, rowBytes));
  } else {
    const std::uint64_t padding = stride - rowBytes;
    r.planes.push_back(cut(files[0], 0, width + padding, width));
    r.planes.push_back(cut(files[1], 0, width, width));
    r.planes.push_back(cut(files[2], 0, width, width));
  }
  return r;
}

// Drawing scale: each picture pixel becomes `up` x `up` pixels, or every `down`-th is taken.
struct Scale {
  std::uint32_t down = 1;
  std::uint32_t up = 1;
  std::uint32_t Size(std::uint32_t n) const { return up > 1 ? n * up : (n + down - 1) / down; }
  std::uint32_t Source(std::uint32_t at) const { return up > 1 ? at / up : at * down; }
};

std::uint8_t Shade(std::uint8_t residual, bool raw) {
  return raw ? residual : static_cast<std::uint8_t>(128 + static_cast<std::int8_t>(residual));
}

Image Draw(const Residuals& r, Scale scale) {
  const bool raw = r.predictor == 0 || r.predictor == 10;
  const bool planar = r.planes.size() == 3;
  const std::uint32_t paneWidth = scale.Size(r.width);
  Image out;
  out.width = planar ? 3 * paneWidth + 2 * kPaneGap : paneWidth;
  out.height = scale.Size(r.height);
  out.kind = r.channels == 3 && !planar ? PixelKind::Rgb : PixelKind::Grey;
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

std::string Label(unsigned predictor) {
  return std::to_string(predictor) + ": " + std::string(PredictorName(predictor));
}

}  // namespace

std::vector<Residuals> ComputeResiduals(const std::vector<std::uint8_t>& bitmap,
                                        const std::vector<unsigned>& predictors) {
  if (!UsualBitmapLayout(bitmap)) {
    throw InputError("bmp: not a bitmap in the usual layout; prepare it first");
  }
  const std::uint32_t width = U32(bitmap, 18);
  const std::uint32_t height = U32(bitmap, 22);
  const int channels = bitmap[28] == 24 ? 3 : 1;
  const std::uint64_t dataAt = U32(bitmap, 10);

  std::vector<unsigned> order = predictors;
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());

  // A private folder for the bitmap and its side files, removed with them.
  const platform::PrivateFolder folder(fs::temp_directory_path().string(), "ravek-residuals-");
  const std::string input = (fs::path(folder.path()) / "in.bmp").string();
  WriteFileReplacing(input, bitmap);
  const auto state = std::make_unique<WorkingState>();
  CapturingDisplay display(input);
  NoPacker packer;
  ConversionEngine engine(*state, display, packer);
  std::vector<Residuals> runs;
  for (const unsigned p : order) {
    if (p >= static_cast<unsigned>(static_cast<int>(Predictors().size())) ||
        (channels == 1 && p > 4))
      continue;
    state->PredNo = static_cast<std::uint8_t>(p);
    engine.ConvertAndPack();
    if (engine.LastRunChannels() != channels) {
      throw std::logic_error("the conversion did not take a bitmap the window takes");
    }
    std::vector<std::vector<std::uint8_t>> files;
    for (int c = 1; c <= channels; ++c) files.push_back(ReadFileBytes(PlaneFileName(input, c)));
    runs.push_back(Collect(p, width, height, channels, dataAt, files));
  }
  return runs;
}

Image ResidualPicture(const Residuals& residuals) { return Draw(residuals, Scale{}); }

Image ContactSheet(const std::vector<Residuals>& runs, const std::string& title) {
  constexpr std::uint32_t kBoxWidth = 240, kBoxHeight = 180, kMargin = 16, kTextScale = 2;
  constexpr std::uint32_t kLine = kGlyphRows * kTextScale, kLabelGap = 6;
  Scale scale;
  if (!runs.empty()) {
    const std::uint32_t w = runs[0].width, h = runs[0].height;
    if (w <= kBoxWidth && h <= kBoxHeight) {
      scale.up = std::max<std::uint32_t>(1, std::min(kBoxWidth / w, kBoxHeight / h));
    } else {
      scale.down = std::max((w + kBoxWidth - 1) / kBoxWidth, (h + kBoxHeight - 1) / kBoxHeight);
    }
  }
  struct Cell {
    Image picture;
    std::string label;
    std::uint32_t x = 0, y = 0;
  };
  std::vector<Cell> cells;
  const bool anyPlanar = std::any_of(runs.begin(), runs.end(),
                                     [](const Residuals& r) { return r.planes.size() == 3; });
  const std::vector<std::string> header = {
      title,
      "grey 128 = residual 0, lighter for positive, darker for negative; scale " +
          (scale.up > 1     ? std::string("x") + std::to_string(scale.up)
           : scale.down > 1 ? std::string("1/") + std::to_string(scale.down)
                            : std::string("1:1")),
      std::string("p0 and s0 show the bytes as they are") +
          (anyPlanar ? "; s predictors: planes 1, 2, 3 (the blue, green and red bytes)" : "")};
  std::uint32_t width = 0;
  for (const auto& line : header) width = std::max(width, kMargin + TextWidth(line, kTextScale));
  std::uint32_t y =
      kMargin + static_cast<std::uint32_t>(header.size()) * (kLine + kLabelGap) + kMargin;
  std::uint32_t x = kMargin, lineHeight = 0, inLine = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Cell cell{Draw(runs[i], scale), Label(runs[i].predictor)};
    const bool planar = runs[i].planes.size() == 3;
    const unsigned p = runs[i].predictor;
    const bool familyStarts =
        i > 0 && ((runs[i - 1].predictor < 5 && p >= 5) || (runs[i - 1].predictor < 10 && p >= 10));
    if (inLine > 0 && (inLine == (planar ? 2u : 5u) || familyStarts)) {
      x = kMargin;
      y += lineHeight + kMargin;
      lineHeight = 0;
      inLine = 0;
    }
    cell.x = x;
    cell.y = y;
    const std::uint32_t cellWidth = std::max(cell.picture.width, TextWidth(cell.label, kTextScale));
    x += cellWidth + kMargin;
    width = std::max(width, x - kMargin);
    lineHeight = std::max(lineHeight, kLine + kLabelGap + cell.picture.height);
    ++inLine;
    cells.push_back(std::move(cell));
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
  for (const Cell& cell : cells) {
    DrawText(sheet, cell.x, cell.y, cell.label, kTextScale, black);
    Paste(sheet, cell.picture, cell.x, cell.y + kLine + kLabelGap);
  }
  return sheet;
}

ResidualFiles WriteResidualPictures(const std::string& path, const std::string& outDir,
                                    const std::vector<unsigned>& predictors) {
  std::vector<std::uint8_t> bitmap = ReadFileBytes(path);
  if (!UsualBitmapLayout(bitmap)) bitmap = BitmapBytes(DecodeImage(bitmap).image);
  const std::vector<Residuals> runs = ComputeResiduals(bitmap, predictors);

  fs::create_directories(outDir);
  const std::string stem = fs::path(path).stem().string();
  ResidualFiles files;
  for (const Residuals& run : runs) {
    const std::string name =
        (fs::path(outDir) / (stem + ".p" + std::to_string(run.predictor) + "-" +
                             std::string(PredictorName(run.predictor)) + ".png"))
            .string();
    WriteFileReplacing(name, EncodePng(ResidualPicture(run)));
    files.pictures.push_back(name);
  }
  files.sheet = (fs::path(outDir) / (stem + ".sheet.png")).string();
  WriteFileReplacing(files.sheet,
                     EncodePng(ContactSheet(runs, fs::path(path).filename().string())));
  return files;
}

}  // namespace ravek::imaging
