// SPDX-License-Identifier: MIT
#include "engine/wide_rows.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace ravek {
namespace {

using u16 = std::uint16_t;

// The samples' neighbours a, b, c of sample i (left, above, upper-left in its channel), 0
// outside the picture, as PNG's filters take them.
struct Neighbours {
  int a, b, c;
};
Neighbours At(const WideRow& r, int i) {
  const int bpp = r.channels;
  return {i >= bpp ? r.x[i - bpp] : 0, r.up[i], i >= bpp ? r.up[i - bpp] : 0};
}

int PaethOf(int a, int b, int c) {  // PNG's: the estimate a + b - c taken whole
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}
int MedOf(int a, int b, int c) {
  return c >= std::max(a, b) ? std::min(a, b) : c <= std::min(a, b) ? std::max(a, b) : a + b - c;
}
int AverageOf(int a, int b, int) { return (a + b) / 2; }

template <int (*kPredict)(int, int, int)>
void EachSample(const WideRow& r) {
  for (int i = 0; i < r.width * r.channels; ++i) {
    const Neighbours n = At(r, i);
    r.out[i] = u16(r.x[i] - kPredict(n.a, n.b, n.c));
  }
}

// GAP as the 8-bit row computes it (see GapRow and Gap in row_kernels.hpp), its thresholds
// times `scale` and its prediction held to 0..most.
int GapOf(int W, int WW, int N, int NW, int NE, int NN, int NNE, int scale, int most) {
  const int dh = std::abs(W - WW) + std::abs(N - NW) + std::abs(N - NE);
  const int dv = std::abs(W - NW) + std::abs(N - NN) + std::abs(NE - NNE);
  const int d = dv - dh;
  const int edge = std::abs(d);
  if (edge > 80 * scale) return d > 0 ? W : N;
  const int q = 2 * (W + N) + (NE - NW);  // 4p
  const int e = 4 * (d > 0 ? W : N) - q;  // a quarter step towards W or N, in sixteenths
  int sixteenths = 4 * q;
  if (edge > 8 * scale) sixteenths += e;
  if (edge > 32 * scale) sixteenths += e;
  return std::clamp((sixteenths + 8) >> 4, 0, most);
}

// JPEG 2000's reversible colour transform modulo 2^16, as rct-med takes it on bytes modulo 256:
// U = B - G and V = R - G as signed 16-bit values, Y = G + floor((U + V) / 4); U and V stored
// plus 32768.
void ToRct(const u16* bgr, int pixels, u16* yuv) {
  for (int k = 0; k < pixels; ++k) {
    const int b = bgr[3 * k], g = bgr[3 * k + 1], r = bgr[3 * k + 2];
    const int u = std::int16_t(u16(b - g)), v = std::int16_t(u16(r - g));
    yuv[3 * k] = u16(g + ((u + v) >> 2));
    yuv[3 * k + 1] = u16(u + 32768);
    yuv[3 * k + 2] = u16(v + 32768);
  }
}

// A residual's magnitude as a signed 16-bit value.
int Magnitude(u16 r) { return std::min<int>(r, 65536 - r); }

}  // namespace

int UsedBits(std::span<const std::uint16_t> samples) {
  const u16 most = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
  int bits = 8;
  while (bits < 16 && (most >> bits) != 0) ++bits;
  return bits;
}

namespace wide {

void SamplesAsTheyAre(const WideRow& r) { std::copy_n(r.x, r.width * r.channels, r.out); }
void PngPaeth(const WideRow& r) { EachSample<PaethOf>(r); }
void Med(const WideRow& r) { EachSample<MedOf>(r); }
void PngAverage(const WideRow& r) { EachSample<AverageOf>(r); }

void Gap(const WideRow& r) {
  const int bpp = r.channels, width = r.width;
  const int scale = 1 << (r.usedBits - 8), most = (1 << r.usedBits) - 1;
  for (int k = 0; k < width; ++k) {
    for (int c = 0; c < bpp; ++c) {
      // Left of its first pixel a row repeats the first pixel of the row above; right of its
      // last pixel the rows above repeat their last pixel.
      const auto here = [&](int j) -> int { return j >= 0 ? r.x[j * bpp + c] : r.up[c]; };
      const auto above = [&](int j) -> int {
        return j >= 0 ? r.up[std::min(j, width - 1) * bpp + c] : r.up2[c];
      };
      const auto above2 = [&](int j) -> int { return r.up2[std::min(j, width - 1) * bpp + c]; };
      const int i = k * bpp + c;
      r.out[i] = u16(r.x[i] - GapOf(here(k - 1), here(k - 2), above(k), above(k - 1), above(k + 1),
                                    above2(k), above2(k + 1), scale, most));
    }
  }
}

void RctMed(const WideRow& r) {
  const int n = 3 * r.width;
  std::vector<u16> here(static_cast<std::size_t>(n)), above(static_cast<std::size_t>(n));
  ToRct(r.x, r.width, here.data());
  ToRct(r.up, r.width, above.data());
  constexpr int kBlack[3] = {0, 32768, 32768};  // outside the picture, black transformed
  for (int i = 0; i < n; ++i) {
    const int outside = kBlack[i % 3];
    const int a = i >= 3 ? here[i - 3] : outside, c = i >= 3 ? above[i - 3] : outside;
    r.out[i] = u16(here[i] - MedOf(a, above[i], c));  // zeros above transform to black
  }
}

void PngAdaptive(const WideRow& r) {
  // PNG's five filters by type: none, left (Sub), above (Up), Average and Paeth.
  const auto residual = [&](int type, int i) {
    const Neighbours n = At(r, i);
    const int predicted = type == 0   ? 0
                          : type == 1 ? n.a
                          : type == 2 ? n.b
                          : type == 3 ? AverageOf(n.a, n.b, n.c)
                                      : PaethOf(n.a, n.b, n.c);
    return u16(r.x[i] - predicted);
  };
  const int count = r.width * r.channels;
  // The one of least sum of the residuals' magnitudes; ties to the lower type.
  long long least = 0;
  int choice = 0;
  for (int type = 0; type < 5; ++type) {
    long long cost = 0;
    for (int i = 0; i < count; ++i) cost += Magnitude(residual(type, i));
    if (type == 0 || cost < least) {
      least = cost;
      choice = type;
    }
  }
  for (int i = 0; i < count; ++i) r.out[i] = residual(choice, i);
  *r.choice = static_cast<std::uint8_t>(choice);
}

}  // namespace wide

WideRun RunWide(const Predictor& row, const WideSamples& picture) {
  if (row.wide == nullptr)
    throw std::logic_error(std::string(row.name) + " takes 8-bit samples only");
  const auto width = static_cast<std::size_t>(picture.width);
  const auto channels = static_cast<std::size_t>(picture.channels);
  const std::size_t n = width * channels, height = picture.height;
  if (picture.samples.size() != n * height)
    throw std::invalid_argument("the samples do not fill the picture");
  WideRun run;
  run.planes = PlaneCount(row, picture.channels);
  const bool planar = row.layout == Layout::Planar;
  run.residuals.assign(planar ? channels : 1,
                       std::vector<u16>(planar ? width * height : n * height));
  const std::vector<u16> zeros(n);
  std::vector<u16> out(n);
  WideRow r;
  r.width = static_cast<int>(width);
  r.channels = picture.channels;
  r.usedBits = picture.usedBits;
  r.out = out.data();
  std::uint8_t choice = 0;
  r.choice = &choice;
  for (std::size_t y = 0; y < height; ++y) {
    r.x = picture.samples.data() + y * n;
    r.up = y > 0 ? r.x - n : zeros.data();
    r.up2 = y > 1 ? r.x - 2 * n : zeros.data();
    row.wide(r);
    if (planar) {
      for (std::size_t k = 0; k < width; ++k) {
        for (std::size_t c = 0; c < channels; ++c)
          run.residuals[c][y * width + k] = out[k * channels + c];
      }
    } else {
      std::copy(out.begin(), out.end(), run.residuals[0].begin() + static_cast<long>(y * n));
    }
    if (row.choices) run.choices.push_back(choice);
  }
  return run;
}

WideLayout LayoutOf(const Predictor& row) {
  return row.raw ? WideLayout::HighThenLow : WideLayout::LittleEndianPairs;
}

void WriteWideRun(const WideRun& run, std::span<const std::uint8_t> header, const Predictor& row,
                  const std::string& input, PlaneSink& sink) {
  try {
    sink.BeginHeader(input);
    sink.WriteHeader(header.data(), header.size());
    const auto number = static_cast<std::uint8_t>(row.number);
    sink.WriteHeader(&number, 1);
    sink.BeginPlanes(input, run.planes);
    for (std::size_t c = 0; c < run.residuals.size(); ++c) {
      const std::vector<std::uint8_t> bytes = WideBytes(run.residuals[c], LayoutOf(row));
      sink.WritePlane(static_cast<int>(c) + 1, bytes.data(), bytes.size());
    }
    if (!run.choices.empty()) sink.WritePlane(kChoicePlane, run.choices.data(), run.choices.size());
    sink.Finish();
  } catch (...) {
    sink.Abandon();
    throw;
  }
}

std::vector<std::uint8_t> WideBytes(std::span<const std::uint16_t> values, WideLayout layout) {
  const std::size_t n = values.size();
  std::vector<std::uint8_t> bytes(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto high = static_cast<std::uint8_t>(values[i] >> 8);
    const auto low = static_cast<std::uint8_t>(values[i]);
    if (layout == WideLayout::HighThenLow) {
      bytes[i] = high;
      bytes[n + i] = low;
    } else {
      bytes[2 * i] = low;
      bytes[2 * i + 1] = high;
    }
  }
  return bytes;
}

}  // namespace ravek
