// SPDX-License-Identifier: MIT
// The lab's runs on images in memory, and its pixels mode: the samples alone, measured as the
// textbook formulas say, undone exactly, and never mixed with figures of the bitmap.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "coders/context_entropy.hpp"
#include "engine/conversion.hpp"
#include "engine/plane_sink.hpp"
#include "engine/predictors.hpp"
#include "engine/row_source.hpp"
#include "engine/wide_rows.hpp"
#include "engine/working_state.hpp"
#include "imaging/input.hpp"
#include "imaging/png_writer.hpp"
#include "tests/support/batch_run.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

namespace fs = std::filesystem;

// Every predictor on a bitmap read from memory gives what the same run on its file gives, the
// header included, on every shape of bitmap: cut short inside a row, a larger header, a type
// the window does not take.
TEST(PixelsMode, RunsFromMemoryEqualRunsFromTheFile) {
  TempDir dir;
  const auto cases = BitmapShapes();
  for (const auto& [what, bitmap] : cases) {
    const std::string file = dir / "in.bmp";
    WriteBytes(file, bitmap);
    const auto fromFile = std::make_unique<WorkingState>();
    const auto fromMemory = std::make_unique<WorkingState>();
    ConversionEngine a(*fromFile), b(*fromMemory);
    BytesInMemory source(bitmap);
    for (const Predictor& row : Predictors()) {
      fromFile->PredNo = fromMemory->PredNo = static_cast<std::uint8_t>(row.number);
      PlanesInMemory x, y;
      const RunOutcome outcome = a.Convert(file, x);
      EXPECT_EQ(b.Convert(file, source, y), outcome) << what << ", " << row.name;
      EXPECT_EQ(x.header, y.header) << what << ", " << row.name;
      EXPECT_EQ(x.planes, y.planes) << what << ", " << row.name;
    }
  }
}

// ---- Pixels mode against the formulas, written plainly on top-down samples of 8 or 16 bits.

using imaging::Image;
using imaging::PixelKind;
using Values = std::vector<int>;

Image Picture(PixelKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t seed,
              int palette = 0, int bits = 8) {
  // bits: 8, or more for 16-bit samples that use that many bits.
  Image image;
  image.kind = kind;
  image.width = width;
  image.height = height;
  image.samples.resize(image.RowSamples() * height);
  if (bits > 8) {
    image.bits = image.significantBits = 16;
    image.wide.resize(image.samples.size());
  }
  for (std::size_t i = 0; i < image.samples.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Smooth with noise, wrapping now and then: every formula meets its limits.
    const auto smooth = static_cast<int>(i % image.RowSamples() * 3 + i / image.RowSamples() * 5);
    if (bits > 8) {
      image.wide[i] = static_cast<std::uint16_t>((smooth * 997 + static_cast<int>(seed >> 21)) &
                                                 ((1 << bits) - 1));
      image.samples[i] = static_cast<std::uint8_t>(image.wide[i] >> 8);
    } else {
      image.samples[i] = static_cast<std::uint8_t>(smooth + static_cast<int>(seed >> 29));
    }
  }
  if (kind == PixelKind::Indexed) {
    for (int k = 0; k < palette; ++k) {
      image.palette.push_back({static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(7 * k),
                               static_cast<std::uint8_t>(255 - k)});
    }
    for (auto& s : image.samples) s = static_cast<std::uint8_t>(s % palette);
  }
  return image;
}

// The largest sample value and a residual's wrap: 255 or 65535.
int Most(const Image& image) { return image.Wide() ? 65535 : 255; }

// One channel of a picture, top-down, zeros above it; x < 0 and x >= width are the caller's.
struct Plane {
  std::uint32_t width = 0, height = 0;
  Values v;
  int At(int y, int x) const { return y < 0 ? 0 : v[static_cast<std::size_t>(y) * width + x]; }
};

// The picture's samples in the runs' order: blue, green, red for RGB.
Values InRunOrder(const Image& image) {
  const auto n = static_cast<std::size_t>(image.Channels());
  Values out;
  for (std::size_t i = 0; i < image.samples.size(); ++i) {
    const std::size_t c = i % n, pixel = i - c, from = pixel + (n == 3 ? 2 - c : c);
    out.push_back(image.Wide() ? image.wide[from] : image.samples[from]);
  }
  return out;
}

std::vector<Plane> Channels(const Image& image) {
  const int n = image.Channels();
  std::vector<Plane> planes(static_cast<std::size_t>(n), Plane{image.width, image.height, {}});
  const Values samples = InRunOrder(image);
  for (std::size_t i = 0; i < samples.size(); ++i)
    planes[i % static_cast<std::size_t>(n)].v.push_back(samples[i]);
  return planes;
}

int PaethOf(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}
int MedOf(int a, int b, int c) {
  return c >= std::max(a, b) ? std::min(a, b) : c <= std::min(a, b) ? std::max(a, b) : a + b - c;
}
int AverageOf(int a, int b, int) { return (a + b) / 2; }

// The bit length of the picture's largest sample, at least 8: the scale of GAP's thresholds.
int BitsUsed(const Image& image) {
  const Values samples = InRunOrder(image);
  const int most = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
  int bits = 8;
  while ((most >> bits) != 0) ++bits;
  return bits;
}

using Predict = std::function<int(const Plane&, int y, int x)>;

// CALIC's GAP as the README gives it, its thresholds 80, 32 and 8 for 8-bit samples scaled by
// 2^(bits - 8) and its prediction held to 0 .. 2^bits - 1; left of a row stands the first
// sample of the row above, right of it its own last sample.
Predict Gap(int bits) {
  return [bits](const Plane& p, int y, int x) {
    const auto at = [&](int yy, int xx) {
      if (yy < 0) return 0;
      if (xx < 0) return p.At(yy - 1, 0);
      return p.At(yy, std::min(xx, static_cast<int>(p.width) - 1));
    };
    const int W = at(y, x - 1), WW = at(y, x - 2), N = at(y - 1, x), NW = at(y - 1, x - 1),
              NE = at(y - 1, x + 1), NN = at(y - 2, x), NNE = at(y - 2, x + 1);
    const int dh = std::abs(W - WW) + std::abs(N - NW) + std::abs(N - NE);
    const int dv = std::abs(W - NW) + std::abs(N - NN) + std::abs(NE - NNE);
    const int d = dv - dh, scale = 1 << (bits - 8);
    if (d > 80 * scale) return W;
    if (d < -80 * scale) return N;
    const double p0 = (W + N) / 2.0 + (NE - NW) / 4.0, t = d > 0 ? W : N;
    const double pred = std::abs(d) > 32 * scale  ? (p0 + t) / 2
                        : std::abs(d) > 8 * scale ? (3 * p0 + t) / 4
                                                  : p0;
    return std::clamp(static_cast<int>(std::floor(pred + 0.5)), 0, (1 << bits) - 1);
  };
}

Predict FromNeighbours(int (*f)(int, int, int), int outside = 0) {
  return [f, outside](const Plane& p, int y, int x) {
    const int a = x > 0 ? p.At(y, x - 1) : outside, b = y > 0 ? p.At(y - 1, x) : outside;
    const int c = x > 0 && y > 0 ? p.At(y - 1, x - 1) : outside;
    return f(a, b, c);
  };
}

// A planar row's residual planes: each channel minus its prediction, modulo most + 1.
std::vector<Values> PlanarReference(const std::vector<Plane>& planes, const Predict& predict,
                                    int most) {
  std::vector<Values> out;
  for (const Plane& p : planes) {
    Values r;
    for (int y = 0; y < static_cast<int>(p.height); ++y) {
      for (int x = 0; x < static_cast<int>(p.width); ++x)
        r.push_back((p.At(y, x) - predict(p, y, x)) & most);
    }
    out.push_back(r);
  }
  return out;
}

// JPEG 2000's reversible transform as rct-med takes it: modulo most + 1, U and V taken as
// signed values and stored plus half the range.
std::vector<Plane> Rct(const std::vector<Plane>& bgr, int most) {
  const int half = (most + 1) / 2;
  const auto isSigned = [&](int v) {
    return (v & most) >= half ? (v & most) - (most + 1) : v & most;
  };
  std::vector<Plane> yuv(3, Plane{bgr[0].width, bgr[0].height, {}});
  for (std::size_t i = 0; i < bgr[0].v.size(); ++i) {
    const int u = isSigned(bgr[0].v[i] - bgr[1].v[i]);
    const int v = isSigned(bgr[2].v[i] - bgr[1].v[i]);
    yuv[0].v.push_back((bgr[1].v[i] + ((u + v) >> 2)) & most);
    yuv[1].v.push_back(u + half);
    yuv[2].v.push_back(v + half);
  }
  return yuv;
}

// MED on the transformed planes; outside the picture black pixels, transformed.
Predict MedOutside(int black) {
  return [black](const Plane& p, int y, int x) {
    return MedOf(x > 0 ? p.At(y, x - 1) : black, y > 0 ? p.At(y - 1, x) : black,
                 x > 0 && y > 0 ? p.At(y - 1, x - 1) : black);
  };
}

// PNG's five filters by type on the sample i of a row of `n` samples (bpp a pixel's), whose
// row above is `up` (or none).
int Filtered(int type, const int* x, const int* up, std::size_t i, std::size_t bpp) {
  const int a = i >= bpp ? x[i - bpp] : 0, b = up ? up[i] : 0;
  const int c = up && i >= bpp ? up[i - bpp] : 0;
  return type == 0 ? 0 : type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : PaethOf(a, b, c);
}

// PNG's adaptive choice per row over the pixels' samples: plane 1 the residuals, plane 2 the
// choices.
std::vector<Values> AdaptiveReference(const Image& image) {
  const auto bpp = static_cast<std::size_t>(image.Channels());
  const std::size_t n = image.RowSamples();
  const int most = Most(image);
  const Values x = InRunOrder(image);
  Values residuals, choices;
  for (std::size_t y = 0; y < image.height; ++y) {
    std::array<Values, 5> r;
    std::array<long long, 5> cost{};
    for (int f = 0; f < 5; ++f) {
      for (std::size_t i = 0; i < n; ++i) {
        const int res =
            (x[y * n + i] - Filtered(f, &x[y * n], y > 0 ? &x[(y - 1) * n] : nullptr, i, bpp)) &
            most;
        r[static_cast<std::size_t>(f)].push_back(res);
        cost[static_cast<std::size_t>(f)] += std::min(res, most + 1 - res);
      }
    }
    const auto best =
        static_cast<std::size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    residuals.insert(residuals.end(), r[best].begin(), r[best].end());
    choices.push_back(static_cast<int>(best));
  }
  return {residuals, choices};
}

std::vector<Values> Reference(const std::string& name, const Image& image) {
  const std::vector<Plane> planes = Channels(image);
  const int most = Most(image);
  if (name == "p0") return {InRunOrder(image)};
  if (name == "s0" && image.Channels() == 3)
    return PlanarReference(
        planes, [](auto&&...) { return 0; }, most);
  if (name == "png-paeth") return PlanarReference(planes, FromNeighbours(PaethOf), most);
  if (name == "med") return PlanarReference(planes, FromNeighbours(MedOf), most);
  if (name == "png-avg") return PlanarReference(planes, FromNeighbours(AverageOf), most);
  if (name == "gap") return PlanarReference(planes, Gap(BitsUsed(image)), most);
  if (name == "png-adaptive") return AdaptiveReference(image);
  if (name == "rct-med" && image.Channels() == 3) {
    const std::vector<Plane> yuv = Rct(planes, most);
    std::vector<Values> out;
    for (std::size_t c = 0; c < 3; ++c) {
      const int black = c == 0 ? 0 : (most + 1) / 2;
      out.push_back(PlanarReference({yuv[c]}, MedOutside(black), most)[0]);
    }
    return out;
  }
  return {};
}

// The rows with a textbook formula, with the window's p0 and s0 beside them.
constexpr const char* kTextbookRows[] = {"p0",  "s0",      "png-paeth", "med",
                                         "gap", "png-avg", "rct-med",   "png-adaptive"};

const std::vector<std::pair<std::string, Image>>& PixelsCases() {
  static const std::vector<std::pair<std::string, Image>> cases = {
      {"grey 7 wide (bitmap rows padded)", Picture(PixelKind::Grey, 7, 6, 1)},
      {"grey 1 wide", Picture(PixelKind::Grey, 1, 5, 2)},
      {"palette of 5 colours (not a whole number of rows)",
       Picture(PixelKind::Indexed, 6, 5, 3, 5)},
      {"rgb 5 wide (bitmap rows padded)", Picture(PixelKind::Rgb, 5, 7, 4)},
      {"rgb 33 wide", Picture(PixelKind::Rgb, 33, 4, 5)},
      {"16-bit grey 7 wide", Picture(PixelKind::Grey, 7, 6, 6, 0, 16)},
      {"16-bit grey 2 wide", Picture(PixelKind::Grey, 2, 5, 7, 0, 16)},
      {"16-bit rgb 5 wide", Picture(PixelKind::Rgb, 5, 7, 8, 0, 16)},
      {"12 bits used of 16, grey", Picture(PixelKind::Grey, 9, 6, 9, 0, 12)},
  };
  return cases;
}

// The residual planes a row makes of the picture in pixels mode, and the choice plane, as
// values; the header stream besides. 8-bit samples through the window's engine, as the lab runs
// them; 16-bit samples through the wide rows.
struct PixelsRunOut {
  std::vector<Values> planes;
  Bytes header;
};

PixelsRunOut PixelsRun(const Image& image, const Predictor& row) {
  const Bytes header = imaging::SampleHeader(image);
  PlanesInMemory planes;
  std::vector<Values> wide;
  if (image.Wide()) {
    std::vector<std::uint16_t> samples;
    for (const int v : InRunOrder(image)) samples.push_back(static_cast<std::uint16_t>(v));
    const WideSamples picture{image.width, image.height, image.Channels(), samples,
                              UsedBits(samples)};
    const WideRun run = RunWide(row, picture);
    WriteWideRun(run, header, row, "in", planes);
    for (std::size_t c = 0; c < run.residuals.size(); ++c) {
      const auto& residuals = run.residuals[c];
      wide.emplace_back(residuals.begin(), residuals.end());
      // What the coders get: little-endian pairs of residuals; of samples, the high bytes of
      // all, then the low bytes.
      Bytes bytes(2 * residuals.size());
      for (std::size_t i = 0; i < residuals.size(); ++i) {
        const auto low = static_cast<std::uint8_t>(residuals[i]);
        const auto high = static_cast<std::uint8_t>(residuals[i] >> 8);
        if (row.raw) {
          bytes[i] = high;
          bytes[residuals.size() + i] = low;
        } else {
          bytes[2 * i] = low;
          bytes[2 * i + 1] = high;
        }
      }
      EXPECT_EQ(planes.planes[c], bytes) << "plane " << c + 1;
    }
    if (row.choices) wide.emplace_back(run.choices.begin(), run.choices.end());
  } else {
    const Bytes samples = imaging::SampleRows(image);
    const auto state = std::make_unique<WorkingState>();
    ConversionEngine engine(*state);
    state->PredNo = static_cast<std::uint8_t>(row.number);
    SamplesInMemory source(image.width, image.Channels(), samples, header);
    EXPECT_EQ(engine.Convert("in", source, planes), RunOutcome::Converted);
    for (int c = 0; c < planes.count; ++c) {
      const Bytes& plane = planes.planes[static_cast<std::size_t>(c)];
      if (!plane.empty()) wide.emplace_back(plane.begin(), plane.end());
    }
  }
  return {wide, planes.header};
}

TEST(PixelsMode, TextbookRowsFollowTheirFormulasOnTheSamplesAlone) {
  for (const auto& [what, image] : PixelsCases()) {
    for (const char* name : kTextbookRows) {
      const Predictor& row = *PredictorByName(name);
      const std::vector<Values> want = Reference(name, image);
      if (want.empty()) continue;  // a row of RGB pictures only
      SCOPED_TRACE(what + ", " + name);
      const PixelsRunOut run = PixelsRun(image, row);
      // The header stream: what a decoder needs, then the predictor, never the bitmap's.
      Bytes wantHeader = imaging::SampleHeader(image);
      wantHeader.push_back(static_cast<std::uint8_t>(row.number));
      EXPECT_EQ(run.header, wantHeader);
      EXPECT_EQ(run.planes, want);
    }
  }
}

// Undoes a planar formula: each sample its residual plus the prediction from the samples
// decoded before it.
std::vector<Plane> Undo(const std::vector<Values>& residuals, std::uint32_t width,
                        std::uint32_t height, const Predict& predict, int most) {
  std::vector<Plane> planes;
  for (const Values& r : residuals) {
    Plane p{width, height, Values(std::size_t{width} * height, 0)};
    for (int y = 0; y < static_cast<int>(height); ++y) {
      for (int x = 0; x < static_cast<int>(width); ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
        p.v[i] = (r.at(i) + predict(p, y, x)) & most;
      }
    }
    planes.push_back(std::move(p));
  }
  return planes;
}

// The samples, blue, green, red for RGB, from a run's planes: every row the picture takes
// decodes to them, so the planes hold the samples' information and nothing else. The scale of
// GAP's thresholds is what the lab's header stream carries besides the samples' bits.
Values Decoded(const std::string& name, const Image& image, const std::vector<Values>& planes) {
  const std::uint32_t w = image.width, h = image.height;
  const int most = Most(image);
  std::vector<Plane> channels;
  if (name == "p0") return planes[0];
  if (name == "s0")
    channels = Undo(
        planes, w, h, [](const Plane&, int, int) { return 0; }, most);
  if (name == "png-paeth") channels = Undo(planes, w, h, FromNeighbours(PaethOf), most);
  if (name == "med") channels = Undo(planes, w, h, FromNeighbours(MedOf), most);
  if (name == "png-avg") channels = Undo(planes, w, h, FromNeighbours(AverageOf), most);
  if (name == "gap") channels = Undo(planes, w, h, Gap(BitsUsed(image)), most);
  if (name == "rct-med") {
    std::vector<Plane> yuv;
    for (std::size_t c = 0; c < 3; ++c)
      yuv.push_back(Undo({planes[c]}, w, h, MedOutside(c == 0 ? 0 : (most + 1) / 2), most)[0]);
    channels = yuv;
    for (std::size_t i = 0; i < yuv[0].v.size(); ++i) {
      const int u = yuv[1].v[i] - (most + 1) / 2, v = yuv[2].v[i] - (most + 1) / 2;
      const int g = (yuv[0].v[i] - ((u + v) >> 2)) & most;
      channels[0].v[i] = (u + g) & most;
      channels[1].v[i] = g;
      channels[2].v[i] = (v + g) & most;
    }
  }
  if (name == "png-adaptive") {
    const auto n = static_cast<std::size_t>(image.Channels());
    const std::size_t row = image.RowSamples();
    Values x(row * h);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t i = 0; i < row; ++i) {
        const int f = planes[1].at(y);
        x[y * row + i] = (planes[0].at(y * row + i) +
                          Filtered(f, &x[y * row], y > 0 ? &x[(y - 1) * row] : nullptr, i, n)) &
                         most;
      }
    }
    return x;
  }
  Values out;
  for (std::size_t i = 0; !channels.empty() && i < channels[0].v.size(); ++i) {
    for (const Plane& p : channels) out.push_back(p.v[i]);
  }
  return out;
}

TEST(PixelsMode, TextbookRowsDecodeToTheSamples) {
  for (const auto& [what, image] : PixelsCases()) {
    for (const char* name : kTextbookRows) {
      const Predictor& row = *PredictorByName(name);
      if (image.Channels() == 1 && !row.eightBit) continue;
      SCOPED_TRACE(what + ", " + name);
      EXPECT_EQ(Decoded(name, image, PixelsRun(image, row).planes), InRunOrder(image));
    }
  }
}

// The window's rows on the samples alone: residuals of the samples only, in their order, no
// palette and no padding among them.
TEST(PixelsMode, WindowRowsSeeTheSamplesOnly) {
  for (const auto& [what, image] : PixelsCases()) {
    if (image.Wide()) continue;  // the window's rows work on bytes: 8-bit samples only
    const Bytes samples = imaging::SampleRows(image), header = imaging::SampleHeader(image);
    const auto state = std::make_unique<WorkingState>();
    ConversionEngine engine(*state);
    for (const Predictor& row : Predictors()) {
      if (row.windowItem.empty() || (image.Channels() == 1 && !row.eightBit)) continue;
      SCOPED_TRACE(what + ", " + std::string(row.name));
      state->PredNo = static_cast<std::uint8_t>(row.number);
      SamplesInMemory source(image.width, image.Channels(), samples, header);
      PlanesInMemory run;
      ASSERT_EQ(engine.Convert("in", source, run), RunOutcome::Converted);
      const std::size_t pixels = std::size_t{image.width} * image.height;
      const bool planar = row.layout == Layout::Planar && image.Channels() == 3;
      EXPECT_EQ(run.planes[0].size(), planar ? pixels : samples.size());
      EXPECT_EQ(run.planes[2].size(), planar ? pixels : 0);
      // p1ver: each sample minus the one above it, zeros above the picture.
      if (row.name == "p1ver") {
        for (std::size_t i = 0; i < samples.size(); ++i) {
          const std::size_t above = i >= image.RowSamples() ? samples[i - image.RowSamples()] : 0;
          ASSERT_EQ(run.planes[0][i], static_cast<std::uint8_t>(samples[i] - above)) << i;
        }
      }
    }
  }
}

// The lab: every record says its mode, the classes keep unlike pictures apart, the header is a
// stream of its own; merge and compare refuse to mix the modes.
TEST(PixelsMode, RecordsSayTheirModeAndModesNeverMix) {
  TempDir corpus, out, tmp;
  WriteBytes(corpus / "grey.png", imaging::EncodePng(Picture(PixelKind::Grey, 9, 5, 1)));
  WriteBytes(corpus / "palette.png", imaging::EncodePng(Picture(PixelKind::Indexed, 7, 4, 2, 12)));
  WriteBytes(corpus / "rgb.png", imaging::EncodePng(Picture(PixelKind::Rgb, 6, 5, 3)));
  for (const char* mode : {"bitmap", "pixels"}) {
    const Outcome o =
        RunBatch({"-q", "-p", "0,21", "-f", "zstd", "--entropy", "--measure", mode, "--json",
                  out / (std::string(mode) + ".json"), corpus.path().string()},
                 tmp.path().string());
    ASSERT_EQ(o.status, 0) << o.err;
  }
  const QJsonObject doc = ReadJsonFile(out / "pixels.json");
  EXPECT_EQ(doc["run"].toObject()["mode"].toString(), "pixels");
  std::map<std::string, std::string> classes;
  for (const auto& value : doc["records"].toArray()) {
    const QJsonObject r = value.toObject();
    EXPECT_EQ(r["mode"].toString(), "pixels");
    const std::string image = fs::path(r["image"].toString().toStdString()).filename();
    classes[image] = r["class"].toString().toStdString();
    if (r["coder"] == "entropy" || r["status"] != "measured") continue;
    // 13 bytes of header, the palette's entries, the predictor; no padding.
    EXPECT_EQ(r["header_bytes"].toInt(), 14 + (image == "palette.png" ? 36 : 0)) << image;
    EXPECT_EQ(r["padding_bytes"].toInt(), 0);
  }
  EXPECT_EQ(classes, (std::map<std::string, std::string>{
                         {"grey.png", "grey"}, {"palette.png", "palette"}, {"rgb.png", "rgb"}}));
  for (const auto& value : ReadJsonFile(out / "bitmap.json")["records"].toArray())
    EXPECT_EQ(value.toObject()["mode"].toString(), "bitmap");
  for (const auto& value : doc["totals"].toArray())
    EXPECT_EQ(value.toObject()["mode"].toString(), "pixels");

  const Outcome merged =
      RunBatch({"merge", out / "bitmap.json", out / "pixels.json", "--json", out / "m.json"},
               tmp.path().string());
  EXPECT_NE(merged.status, 0);
  EXPECT_NE(merged.err.find("figures of two modes do not pool"), std::string::npos) << merged.err;
  EXPECT_FALSE(Exists(out / "m.json"));
  const Outcome compared =
      RunBatch({"compare", out / "bitmap.json", out / "pixels.json"}, tmp.path().string());
  EXPECT_NE(compared.status, 0);
  EXPECT_NE(compared.err.find("A measured the bitmap, B the pixels"), std::string::npos)
      << compared.err;
  const Outcome same =
      RunBatch({"compare", out / "pixels.json", out / "pixels.json"}, tmp.path().string());
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("Both runs measured the pixels"), std::string::npos);
}

// A real 16-bit picture in the lab: measured whole in pixels mode (the textbook rows, p0 and the
// codecs that take 16 bits; the window's byte rows and WebP skipped with the reason), its
// entropy over 16-bit residuals; in the bitmap mode its high bytes, as the window takes them.
TEST(PixelsMode, SixteenBitSamplesAreMeasuredWhole) {
  const fs::path picture = fs::path(RAVEK_SOURCE_DIR) / "../shared/testdata/sixteen/ct-small.png";
  if (!fs::exists(picture)) GTEST_SKIP() << "no 16-bit test picture at " << picture;
  TempDir out, tmp;
  std::map<std::string, QJsonObject> byMode;
  for (const char* mode : {"bitmap", "pixels"}) {
    const Outcome o = RunBatch(
        {"-q", "-p", "0,1,21", "-f", "zstd", "--entropy", "--codecs", "jxl,webp", "--measure", mode,
         "--json", out / (std::string(mode) + ".json"), picture.string()},
        tmp.path().string());
    ASSERT_EQ(o.status, 0) << o.err;
    for (const auto& value :
         ReadJsonFile(out / (std::string(mode) + ".json"))["records"].toArray()) {
      const QJsonObject r = value.toObject();
      byMode[std::string(mode) + " " + r["coder"].toString().toStdString() + " " +
             (r["predictor"].isNull() ? "-" : std::to_string(r["predictor"].toInt()))] = r;
    }
  }
  const QJsonObject med = byMode["pixels entropy 21"];
  EXPECT_EQ(med["class"].toString(), "grey-16");
  EXPECT_EQ(byMode["bitmap entropy 21"]["class"].toString(), "8-bit");
  EXPECT_NE(med["note"].toString().indexOf("12 bits used"), -1)
      << med["note"].toString().toStdString();
  EXPECT_EQ(med["note"].toString().indexOf("high byte"), -1);
  // 13 bytes of header, the bits used, the predictor.
  EXPECT_EQ(med["header_bytes"].toInt(), 15);

  // The entropy: the header stream's bytes, and MED's residuals as 16-bit symbols.
  const Image image = imaging::DecodeImage(ReadBytes(picture)).image;
  ASSERT_TRUE(image.Wide());
  Bytes header = imaging::SampleHeader(image);
  header.push_back(12);
  header.push_back(21);
  const auto bits = [](const auto& symbols) {
    std::map<int, double> counts;
    for (const auto v : symbols) ++counts[static_cast<int>(v)];
    double sum = 0;
    for (const auto& [v, k] : counts) sum -= k * std::log2(k / static_cast<double>(symbols.size()));
    return sum;
  };
  const double want = (bits(header) + bits(Reference("med", image)[0])) / 8;
  EXPECT_NEAR(med["ideal_bytes"].toDouble(), want, 1e-6 * want);

  // The context model on the same residuals, in rows of the picture's width.
  const Values medResiduals = Reference("med", image)[0];
  const std::vector<std::uint16_t> residuals(medResiduals.begin(), medResiduals.end());
  const double context =
      (coders::AdaptiveBits(header) + coders::ContextBits(residuals, image.width, 1)) / 8;
  EXPECT_NEAR(byMode["pixels entropy-ctx 21"]["ideal_bytes"].toDouble(), context, 1e-6 * context);

  EXPECT_EQ(byMode["pixels zstd 0"]["status"].toString(), "measured");
  EXPECT_EQ(byMode["pixels zstd 21"]["status"].toString(), "measured");
  EXPECT_EQ(byMode["pixels zstd 1"]["status"].toString(), "skipped");
  EXPECT_NE(byMode["pixels zstd 1"]["reason"].toString().indexOf("16 bits"), -1);
  EXPECT_EQ(byMode["pixels webp -"]["status"].toString(), "skipped");
  // JPEG XL codes the 16-bit samples: more than the high bytes alone take.
  EXPECT_GT(byMode["pixels jxl -"]["bytes"].toInt(), 2 * byMode["bitmap jxl -"]["bytes"].toInt());
  EXPECT_EQ(byMode["bitmap zstd 1"]["status"].toString(), "measured");
}

// The context model takes each plane in its rows as the run writes them: a bitmap's padding
// in plane 1, a pixel's three residuals together in an interleaved plane, the choices apart.
TEST(PixelsMode, TheContextModelSeesEachPlanesRows) {
  TempDir corpus, out, tmp;
  const Image image = Picture(PixelKind::Rgb, 5, 6, 11);  // 15 bytes a row, padded to 16
  WriteBytes(corpus / "rgb.png", imaging::EncodePng(image));
  const Outcome o = RunBatch({"-q", "-p", "21,25", "-f", "zstd", "--entropy", "--json",
                              out / "run.json", corpus / "rgb.png"},
                             tmp.path().string());
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<int, double> figures;
  std::map<int, QJsonObject> records;
  for (const auto& value : ReadJsonFile(out / "run.json")["records"].toArray()) {
    const QJsonObject r = value.toObject();
    if (r["coder"] != "entropy-ctx") continue;
    figures[r["predictor"].toInt()] = r["ideal_bytes"].toDouble();
    records[r["predictor"].toInt()] = r;
  }
  const Bytes bitmap = imaging::BitmapBytes(image);
  for (const auto& [predictor, rows, step] :
       {std::tuple{21, std::array<std::size_t, 3>{6, 5, 5}, std::size_t{1}},
        std::tuple{25, std::array<std::size_t, 3>{16, 0, 0}, std::size_t{3}}}) {
    const auto state = std::make_unique<WorkingState>();
    ConversionEngine engine(*state);
    state->PredNo = static_cast<std::uint8_t>(predictor);
    BytesInMemory source(bitmap);
    PlanesInMemory run;
    ASSERT_EQ(engine.Convert("rgb.png.bmp", source, run), RunOutcome::Converted);
    double bits = coders::AdaptiveBits(run.header);
    EXPECT_NEAR(records[predictor]["header_coded"].toDouble(), bits / 8, 1e-3);
    for (std::size_t c = 0; c < 3; ++c) {
      const double plane = rows[c] > 0 ? coders::ContextBits(run.planes[c], rows[c], step)
                           : predictor == 25 && c == 1 ? coders::AdaptiveBits(run.planes[1])
                                                       : 0;
      bits += plane;
      // Each plane's own size: here a colour component, there the choices.
      EXPECT_NEAR(records[predictor]["plane" + QString::number(c + 1) + "_coded"].toDouble(),
                  plane / 8, 1e-3)
          << predictor << ", plane " << c + 1;
    }
    EXPECT_NEAR(figures[predictor], bits / 8, 1e-6 * bits) << predictor;
  }
}

}  // namespace
}  // namespace ravek::test
