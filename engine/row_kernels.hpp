// SPDX-License-Identifier: MIT
// The row kernels and the catalogue of predictors that names them. predictors.cpp includes
// this file once for each instruction set it builds the kernels for (engine/kernel_builds.hpp),
// each time inside a namespace of its own and under that instruction set's target, so that
// every loop here is compiled, and vectorised, once for each: no include guard, no includes of
// its own. Loops written for one instruction set by hand stand under its macro
// (RAVEK_KERNELS_AVX2).

using u8 = std::uint8_t;
using i16 = std::int16_t;  // holds the textbook formulas' terms; vectorises twice as wide as int

// |p - q| of two bytes, exact and itself a byte.
u8 Distance(u8 p, u8 q) {
  // Written as two selects, not std::max and std::min, which GCC makes into blends.
  const u8 hi = p > q ? p : q, lo = p > q ? q : p;
  return u8(hi - lo);
}

// The mean of two bytes, rounded down: the mean rounded up (which byte lanes compute in one
// step) less the half it added when the sum is odd.
u8 FloorMean(u8 a, u8 b) {
  const u8 up = u8((a + b + 1) >> 1);
  return u8(up - ((a ^ b) & 1));
}

// Sample formulas: the residual of the byte x from its channel's left neighbour L, the one
// before that M, the byte above it U and the byte before U, UL. Sums and differences are
// exact; the residual wraps modulo 256. kLeft and kLeft2 say whether the predictor keeps
// LeftPix (L := x after each sample) and Left2Pix (M := L) up to date.
struct Raw {
  static constexpr bool kLeft = false, kLeft2 = false;
  static u8 Residual(u8 x, u8, u8, u8, u8) { return x; }
};
struct Hor {
  static constexpr bool kLeft = true, kLeft2 = false;
  static u8 Residual(u8 x, u8 L, u8, u8, u8) { return u8(x - L); }
};
struct Ver {
  static constexpr bool kLeft = false, kLeft2 = false;
  static u8 Residual(u8 x, u8, u8, u8 U, u8) { return u8(x - U); }
};
struct Avg {  // the sum is taken whole: L = U = 255 predicts 255
  static constexpr bool kLeft = true, kLeft2 = false;
  static u8 Residual(u8 x, u8 L, u8, u8 U, u8) { return u8(x - FloorMean(L, U)); }
};
struct Paeth {
  static constexpr bool kLeft = true, kLeft2 = false;
  static u8 Residual(u8 x, u8 L, u8, u8 U, u8 UL) { return u8(x - Choice(L, U, UL)); }
  // PaethChoice, here so that every row loop inlines it.
  static u8 Choice(u8 a, u8 b, u8 c) {
    const u8 p = u8(a + b - c);
    const u8 pa = Distance(p, a);
    const u8 pb = Distance(p, b);
    const u8 pc = Distance(p, c);
    // Written as selects rather than branches, so that whole rows of choices run in parallel.
    const u8 bOrC = pb <= pc ? b : c;
    return pa <= std::min(pb, pc) ? a : bOrC;
  }
};
struct Hor2 {  // straight-line continuation 2L - M of the two samples before
  static constexpr bool kLeft = true, kLeft2 = true;
  static u8 Residual(u8 x, u8 L, u8 M, u8, u8) { return u8(x - 2 * L + M); }
};

// The A and B variants, pixel by pixel: the residuals r1..r3 of a pixel from each channel's
// difference d1..d3 (D's residual: to the left with Hor, to the byte above with Ver). Channel
// 1 keeps d1; A subtracts r1 from channels 2 and 3; B subtracts r1 and r2 from channel 3,
// which leaves it d3 - d2.
template <class D, bool kB>
struct Variant {
  using Differences = D;
  static constexpr bool kSecond = kB;  // channel 3 minus channel 2's difference
};
template <class D>
using VariantA = Variant<D, false>;
template <class D>
using VariantB = Variant<D, true>;

// Within a row, a sample's left neighbours are simply the samples one and two steps back;
// only the first steps take theirs from LeftPix and Left2Pix, the state the row starts with.
// Reading them from the row rather than carrying them keeps the loops free of dependencies.

// Step 1: the row as one flat byte sequence, whatever the image type: a byte's left
// neighbours are the two bytes before it, the first two bytes' from LeftPix[1] and
// Left2Pix[1], which the row then sets to its own last two bytes. Stops at BytesRead exactly.
template <class F>
void Bytewise(WorkingState& s) {
  const u8* x = s.RowBuf.data();
  const u8* up = s.PrevRow;
  u8* out = s.PlaneBuf[1].data();
  const int count = s.BytesRead;
  const u8 L = s.LeftPix[1];
  const u8 M = s.Left2Pix[1];
  if (count > 0) out[0] = F::Residual(x[0], L, M, up[0], up[-1]);
  if (count > 1) out[1] = F::Residual(x[1], x[0], L, up[1], up[0]);
  for (int i = 2; i < count; ++i) out[i] = F::Residual(x[i], x[i - 1], x[i - 2], up[i], up[i - 1]);
  if (F::kLeft && count > 0) s.LeftPix[1] = x[count - 1];
  if (F::kLeft2 && count > 0) s.Left2Pix[1] = count > 1 ? x[count - 2] : L;
  s.OutLen = count;
}

#ifdef RAVEK_KERNELS_AVX2
// Three-byte pixels and their channels' rows on AVX2, 32 pixels (96 bytes) at a time. AVX2's
// byte shuffles stay within 128-bit lanes, so the low lanes hold pixels 0 to 15 and the high
// lanes 16 to 31: three vectors `parts` hold each half's 48 bytes in their lanes, part j the
// bytes 16j to 16j + 15 of its half, and each channel's 16 samples of a half are shuffled out
// of the three parts.
//
// kToChannel[3c + j]: where channel c's samples lie in part j, 0x80 (a zero) for those in
// another part.
struct alignas(16) ShuffleTable {
  u8 at[9][16];
};
constexpr ShuffleTable kToChannel = [] {
  ShuffleTable t{};
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 16; ++k) {
        const int byte = 3 * k + c;
        t.at[3 * c + j][k] = byte / 16 == j ? u8(byte % 16) : u8(0x80);
      }
    }
  }
  return t;
}();
__m256i BothLanes(const u8* sixteen) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(sixteen)));
}

// SplitChannels' first 32-pixel blocks; returns the pixels done.
int SplitChannelsAvx2(const u8* bgr, int pixels, u8* c0, u8* c1, u8* c2) {
  __m256i select[9];
  for (int i = 0; i < 9; ++i) select[i] = BothLanes(kToChannel.at[i]);
  u8* const rows[3] = {c0, c1, c2};
  int k = 0;
  for (; k + 32 <= pixels; k += 32) {
    const auto* in = reinterpret_cast<const __m256i*>(bgr + 3 * k);
    const __m256i a = _mm256_loadu_si256(in), b = _mm256_loadu_si256(in + 1),
                  c = _mm256_loadu_si256(in + 2);
    const __m256i parts[3] = {_mm256_blend_epi32(a, b, 0xF0),         // bytes 0-15 | 48-63
                              _mm256_permute2x128_si256(a, c, 0x21),  // bytes 16-31 | 64-79
                              _mm256_blend_epi32(b, c, 0xF0)};        // bytes 32-47 | 80-95
    for (int ch = 0; ch < 3; ++ch) {
      const __m256i samples =
          _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(parts[0], select[3 * ch]),
                                          _mm256_shuffle_epi8(parts[1], select[3 * ch + 1])),
                          _mm256_shuffle_epi8(parts[2], select[3 * ch + 2]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[ch] + k), samples);
    }
  }
  return k;
}

#endif

// The three channels of `pixels` pixels at bgr into three rows.
void SplitChannels(const u8* bgr, int pixels, u8* c0, u8* c1, u8* c2) {
  int k = 0;
#ifdef RAVEK_KERNELS_AVX2
  k = SplitChannelsAvx2(bgr, pixels, c0, c1, c2);
#endif
  for (; k < pixels; ++k) {
    c0[k] = bgr[3 * k];
    c1[k] = bgr[3 * k + 1];
    c2[k] = bgr[3 * k + 2];
  }
}

// Bytewise's formula on the three channels of `pixels` pixels at once, their residuals left
// interleaved in `out`: byte i is predicted from the bytes three and six before it (its channel's
// left samples), the byte above it and the byte before that, so that one loop without strides does
// the row. The first two pixels take their left samples from LeftPix and Left2Pix, and each channel
// keeps its own in LeftPix[c] and Left2Pix[c].
template <class F>
void ChannelsInterleaved(WorkingState& s, int pixels, u8* out) {
  const u8* x = s.RowBuf.data();
  const u8* up = s.PrevRow;
  const int n = 3 * pixels;
  for (int i = 0; i < std::min(n, 6); ++i) {
    const int c = i % 3 + 1;
    const u8 L = i < 3 ? s.LeftPix[c] : x[i - 3];
    const u8 M = i < 3 ? s.Left2Pix[c] : s.LeftPix[c];
    out[i] = F::Residual(x[i], L, M, up[i], up[i - 1]);
  }
  for (int i = 6; i < n; ++i) out[i] = F::Residual(x[i], x[i - 3], x[i - 6], up[i], up[i - 1]);
  for (int c = 1; c <= 3 && pixels > 0; ++c) {
    const int last = n - 4 + c;  // channel c of the last pixel
    const u8 L = s.LeftPix[c];
    if (F::kLeft) s.LeftPix[c] = x[last];
    if (F::kLeft2) s.Left2Pix[c] = pixels > 1 ? x[last - 3] : L;
  }
}

// Planar, one formula per channel: channel c of every pixel goes to plane c. A short read's
// last pixel is taken whole from what RowBuf and PrevRow hold past BytesRead (the previous
// row's bytes, or zeros), and never reaches RowBytes, which is a multiple of 3 whenever these
// run. The residuals are made interleaved, then split.
template <class F>
void PlanarChannels(WorkingState& s) {
  const int pixels = (s.BytesRead + 2) / 3;
  const u8* residuals = s.RowBuf.data();  // the bytes as they are, for Raw
  if constexpr (!std::is_same_v<F, Raw>) {
    ChannelsInterleaved<F>(s, pixels, s.Scratch[0].data());
    residuals = s.Scratch[0].data();
  }
  SplitChannels(residuals, pixels, s.PlaneBuf[1].data(), s.PlaneBuf[2].data(),
                s.PlaneBuf[3].data());
  s.InPos = 3 * pixels;
  s.OutLen = pixels;
}

// Step 3: whole pixels. The last one of a short read is taken whole (see PlanarChannels). The
// channels' differences are made in one loop over the row's bytes, split into p1..p3, and
// then the variant's subtractions run on the three rows: every loop without strides.
template <class F>
int VariantRows(WorkingState& s, u8* p1, u8* p2, u8* p3) {
  const int pixels = (s.BytesRead + 2) / 3;
  u8* differences = s.Scratch[0].data();
  ChannelsInterleaved<typename F::Differences>(s, pixels, differences);
  SplitChannels(differences, pixels, p1, p2, p3);
  for (int k = 0; k < pixels; ++k) {
    p3[k] = u8(p3[k] - (F::kSecond ? p2[k] : p1[k]));
    p2[k] = u8(p2[k] - p1[k]);
  }
  return pixels;
}

// Residuals stay interleaved in plane 1, at the pixel's own positions: the channels'
// differences in one loop over the row's bytes; then, in each pixel, channel 2 takes away
// channel 1's difference, the byte before it, and channel 3 channel 1's (A, two bytes before)
// or channel 2's (B, one byte before). A byte's channel is its position modulo 3, the same in
// every block of 96 bytes, so the subtractions run as one loop without strides, with masks
// that keep or clear the bytes taken away.
template <class F>
void Interleaved(WorkingState& s) {
  const int pixels = (s.BytesRead + 2) / 3, n = 3 * pixels;
  u8* const d = s.Scratch[0].data();
  u8* const out = s.PlaneBuf[1].data();
  ChannelsInterleaved<typename F::Differences>(s, pixels, d);
  s.OutLen = n;
  constexpr int kBlock = 96;
  struct Masks {
    u8 oneBack[kBlock], twoBack[kBlock];
  };
  static constexpr Masks kMasks = [] {
    Masks m{};
    for (int j = 0; j < kBlock; ++j) {
      m.oneBack[j] = j % 3 == 1 || (F::kSecond && j % 3 == 2) ? 0xFF : 0;
      m.twoBack[j] = !F::kSecond && j % 3 == 2 ? 0xFF : 0;
    }
    return m;
  }();
  const auto residual = [&](int i, int j) {
    return u8(d[i] - (d[i - 1] & kMasks.oneBack[j]) - (d[i - 2] & kMasks.twoBack[j]));
  };
  if (n == 0) return;
  out[0] = d[0];
  out[1] = u8(d[1] - d[0]);
  out[2] = u8(d[2] - (F::kSecond ? d[1] : d[0]));
  int i = 3;  // a multiple of 3: byte i + j is in channel j % 3
  for (; i + kBlock <= n; i += kBlock) {
    for (int j = 0; j < kBlock; ++j) out[i + j] = residual(i + j, j);
  }
  for (; i < n; ++i) out[i] = residual(i, i % 3);
}

// Channel c's residual goes to plane c, one byte per pixel.
template <class F>
void Planar(WorkingState& s) {
  const int pixels =
      VariantRows<F>(s, s.PlaneBuf[1].data(), s.PlaneBuf[2].data(), s.PlaneBuf[3].data());
  s.InPos = 3 * pixels;
  s.OutLen = pixels;
}

// ---- The lab's textbook predictors. They carry nothing from row to row or from run to run:
// a sample's left neighbours come from its own row, and what lies outside the image is fixed.
// Each works on the channels of its image (s.Channels: 1 or 3), so 8-bit bitmaps take them
// too, with one plane.

// Predictions from a sample's left a, above b and upper-left c neighbours (same channel).
struct PngNone {
  static u8 Predict(u8, u8, u8) { return 0; }
};
struct PngSub {
  static u8 Predict(u8 a, u8, u8) { return a; }
};
struct PngUp {
  static u8 Predict(u8, u8 b, u8) { return b; }
};
struct PngAverage {  // rounded down
  static u8 Predict(u8 a, u8 b, u8) { return FloorMean(a, b); }
};
// PNG's Paeth predictor: of a, b and c, the one nearest the estimate p = a + b - c, taken
// whole (not modulo 256 as PaethChoice takes it); ties go a, then b, then c.
//
// In bytes: pa = |b - c| and pb = |a - c| fit, and |p - c| = |(b - c) + (a - c)|. Where a and
// b lie on one side of c it is pa + pb, no smaller than either, so c is never nearest and the
// nearer of a and b wins (ties to a). Where they lie on opposite sides it is |pa - pb|, and
// that nearer one still wins when the smaller distance is at most the difference (2 min <= max);
// otherwise c is nearer. A row runs in byte lanes, twice the samples of 16-bit ones.
struct PngPaeth {
  static u8 Predict(u8 a, u8 b, u8 c) {
    const u8 pa = Distance(b, c);  // |p - a|
    const u8 pb = Distance(a, c);  // |p - b|
    const u8 nearer = pa <= pb ? a : b;
    const u8 lo = pa < pb ? pa : pb, hi = pa < pb ? pb : pa;  // selects: see Distance
    const bool oneSide = (b >= c) == (a >= c);
    return oneSide || lo <= u8(hi - lo) ? nearer : c;
  }
};
// LOCO-I's median edge detector: min(a, b) when c >= max(a, b), max(a, b) when
// c <= min(a, b), otherwise a + b - c (the median of a, b and a + b - c).
struct Med {
  static u8 Predict(u8 a, u8 b, u8 c) {
    const u8 lo = a < b ? a : b, hi = a < b ? b : a;  // selects: see Distance
    const u8 plane = u8(a + b - c);                   // between lo and hi where it is taken
    return c >= hi ? lo : c <= lo ? hi : plane;
  }
};

// One channel of a row: n samples `step` bytes apart from x, each minus F's prediction from
// its left, above and upper-left neighbours (the row above at up, zeros above the image);
// left of the first sample, in this row and the one above, stands `outside`. One residual a
// sample, in out.
template <class F, int step>
void ChannelRow(const u8* x, const u8* up, int n, u8 outside, u8* out) {
  if (n > 0) out[0] = u8(x[0] - F::Predict(outside, up[0], outside));
  for (int k = 1; k < n; ++k) {
    const int i = k * step;
    out[k] = u8(x[i] - F::Predict(x[i - step], up[i], up[i - step]));
  }
}

// PNG's filter F on n bytes of a row of bpp-byte pixels: each byte minus F's prediction from
// the byte bpp back (a), the byte above (b) and the byte bpp back above (c), a and c 0 before
// the first pixel. The residuals stay at the bytes' positions.
template <class F, int bpp>
void FilterRow(const u8* x, const u8* up, int n, u8* out) {
  for (int i = 0; i < std::min(n, bpp); ++i) out[i] = u8(x[i] - F::Predict(0, up[i], 0));
  for (int i = bpp; i < n; ++i) out[i] = u8(x[i] - F::Predict(x[i - bpp], up[i], up[i - bpp]));
}

// The image's channels: 1 or 3.
int ChannelsOf(const WorkingState& s) { return s.Channels == 1 ? 1 : 3; }
// The pixels a read holds, a short read's last pixel taken whole as PlanarChannels takes it.
int PixelsRead(const WorkingState& s) { return (s.BytesRead + ChannelsOf(s) - 1) / ChannelsOf(s); }

// F on each channel, channel c into plane c; 0 outside the image (PNG's filters with bpp the
// pixel's bytes, the residuals one plane per channel).
// On a 24-bit row that is PNG's filter with bpp 3 over the pixels' bytes, split into planes.
template <class F>
void EachChannel(WorkingState& s) {
  const int channels = ChannelsOf(s), pixels = PixelsRead(s);
  if (channels == 1) {
    ChannelRow<F, 1>(s.RowBuf.data(), s.PrevRow, pixels, 0, s.PlaneBuf[1].data());
  } else {
    u8* residuals = s.Scratch[0].data();
    FilterRow<F, 3>(s.RowBuf.data(), s.PrevRow, 3 * pixels, residuals);
    SplitChannels(residuals, pixels, s.PlaneBuf[1].data(), s.PlaneBuf[2].data(),
                  s.PlaneBuf[3].data());
  }
  s.InPos = channels * pixels;
  s.OutLen = pixels;
}

// CALIC's gradient-adjusted prediction from the neighbours W, WW (left), N, NW, NE (above)
// and NN, NNE (two above). With the horizontal and vertical gradients dh and dv, d = dv - dh:
// a sharp edge (|d| > 80) predicts W or N; otherwise p = (W + N) / 2 + (NE - NW) / 4, drawn
// towards W or N by steps at 32 and 8. Exact in integers: p is taken in sixteenths and
// rounded once (halves up), then held to 0..255. Every term stays within +-5,100. (Declared
// inline, GCC vectorises the row loops around it.)
inline u8 Gap(i16 W, i16 WW, i16 N, i16 NW, i16 NE, i16 NN, i16 NNE) {
  // Every step is written in 16 bits, so that the row loops work on 16-bit lanes throughout.
  const auto abs16 = [](i16 v) { return i16(v < 0 ? -v : v); };
  const i16 dh = i16(abs16(i16(W - WW)) + abs16(i16(N - NW)) + abs16(i16(N - NE)));
  const i16 dv = i16(abs16(i16(W - NW)) + abs16(i16(N - NN)) + abs16(i16(NE - NNE)));
  const i16 d = i16(dv - dh);
  const i16 edge = abs16(d);
  const i16 q = i16(2 * (W + N) + (NE - NW));  // 4p
  const i16 toward = d > 0 ? W : N;            // the side the gradients draw p towards
  // Each step moves p a quarter of the way to `toward`, e in sixteenths: one step above 8
  // ((3p + W or N) / 4), two above 32 ((p + W or N) / 2), four above 80 (W or N itself, which
  // the rounding and the limits leave as it is). Adding masked steps needs no selects.
  const i16 e = i16(4 * toward - q);
  i16 sixteenths = i16(4 * q);
  sixteenths = i16(sixteenths + (edge > 8 ? e : 0));
  sixteenths = i16(sixteenths + (edge > 32 ? e : 0));
  sixteenths = i16(sixteenths + (edge > 80 ? 2 * e : 0));
  const i16 rounded = i16(i16(sixteenths + 8) >> 4);
  return u8(std::min<i16>(std::max<i16>(rounded, 0), 255));
}

// GAP on the `pixels` pixels of a row of bpp-byte pixels (1 or 3), `width` pixels wide, up and
// up2 the rows one and two above (zeros above the image), each channel on its own; each byte's
// residual at its own position in out. At the sides, as JPEG-LS extends a row: left of its first
// pixel a row repeats the first pixel of the row above it (at the first column W = WW = N and
// NW = NN; at the second WW = N of the first), right of its last pixel the row above repeats its
// last pixel (at the last column NE = N, NNE = NN). Inside, a byte's neighbours lie a fixed
// distance away whatever its channel, so that one loop without strides does every channel.
template <int bpp>
void GapRow(const u8* x, const u8* up, const u8* up2, int pixels, int width, u8* out) {
  // Channel c of pixel k, from -2 to width, of this row (known left of the sample being
  // predicted), the row above and the row two above.
  const auto atSide = [&](int k, int c) {
    const auto here = [&](int j) { return j >= 0 ? x[j * bpp + c] : up[c]; };
    const auto above = [&](int j) {
      return j >= 0 ? up[std::min(j, width - 1) * bpp + c] : up2[c];
    };
    const auto above2 = [&](int j) { return up2[std::min(j, width - 1) * bpp + c]; };
    out[k * bpp + c] = u8(x[k * bpp + c] - Gap(here(k - 1), here(k - 2), above(k), above(k - 1),
                                               above(k + 1), above2(k), above2(k + 1)));
  };
  const int inside = std::min(pixels, width - 1);  // pixels 2 to inside - 1 have NE in the row
  for (int k = 0; k < std::min(pixels, 2); ++k) {
    for (int c = 0; c < bpp; ++c) atSide(k, c);
  }
  for (int i = 2 * bpp; i < inside * bpp; ++i) {
    out[i] = u8(x[i] - Gap(x[i - bpp], x[i - 2 * bpp], up[i], up[i - bpp], up[i + bpp], up2[i],
                           up2[i + bpp]));
  }
  for (int k = std::max(inside, 2); k < pixels; ++k) {
    for (int c = 0; c < bpp; ++c) atSide(k, c);
  }
}

// A 24-bit row's residuals are made interleaved, then split into the channels' planes.
void GapChannels(WorkingState& s) {
  const int channels = ChannelsOf(s), pixels = PixelsRead(s);
  const int width = std::max(s.RowBytes / channels, pixels);
  if (channels == 1) {
    GapRow<1>(s.RowBuf.data(), s.PrevRow, s.PrevRow2.data(), pixels, width, s.PlaneBuf[1].data());
  } else {
    u8* residuals = s.Scratch[0].data();
    GapRow<3>(s.RowBuf.data(), s.PrevRow, s.PrevRow2.data(), pixels, width, residuals);
    SplitChannels(residuals, pixels, s.PlaneBuf[1].data(), s.PlaneBuf[2].data(),
                  s.PlaneBuf[3].data());
  }
  s.InPos = channels * pixels;
  s.OutLen = pixels;
}

// JPEG 2000's reversible colour transform on a pixel's bytes b, g, r: U = B - G, V = R - G,
// Y = G + floor((U + V) / 4), which is floor((R + 2G + B) / 4). The differences need 9 bits;
// here they are kept as signed bytes (modulo 256) and Y is taken modulo 256, a lifting step
// that undoes exactly: G = Y - floor((U + V) / 4), B = U + G, R = V + G. U and V are stored
// plus 128, so that grey is 128. Without wrapping (|B - G| < 128, |R - G| < 128) this is the
// transform itself. (YCoCg-R's cascade of two such steps wraps more often in bytes: on
// saturated colours |R - B| reaches 128 long before |R - G| or |B - G| do.)
//
// Here on the rows of a row's channels, each byte taking its place: the rows B, G and R of
// `pixels` pixels become Y, U and V. In bytes: U and V plus 128 are B - G + 128 and R - G + 128;
// the floor mean of those two is floor((U + V) / 2) + 128, and the floor mean of that and 128
// is floor((U + V) / 4) + 128.
void ToRct(u8* bToY, u8* gToU, u8* rToV, int pixels) {
  for (int k = 0; k < pixels; ++k) {
    const u8 g = gToU[k];
    const u8 u = u8(bToY[k] - g + 128), v = u8(rToV[k] - g + 128);
    bToY[k] = u8(g + FloorMean(FloorMean(u, v), 128) - 128);
    gToU[k] = u;
    rToV[k] = v;
  }
}

// The row and the row above split into channels and through the transform, planes Y, U (B - G)
// and V (R - G), then MED on each plane into planes 1 to 3. Outside the image the pixels are
// black, transformed like the others (Y 0, U and V 128). 24-bit images only.
void RctMed(WorkingState& s) {
  constexpr int kPlane = kAreaBytes / 3;  // room for one transformed plane of a row
  constexpr u8 kBlack[3] = {0, 128, 128};
  const int pixels = (s.BytesRead + 2) / 3;
  u8* here = s.Scratch[0].data();
  u8* above = s.Scratch[1].data();
  for (const auto& [bgr, planes] : {std::pair<const u8*, u8*>{s.RowBuf.data(), here},
                                    std::pair<const u8*, u8*>{s.PrevRow, above}}) {
    SplitChannels(bgr, pixels, planes, planes + kPlane, planes + 2 * kPlane);
    ToRct(planes, planes + kPlane, planes + 2 * kPlane, pixels);
  }
  for (int c = 0; c < 3; ++c) {
    ChannelRow<Med, 1>(here + c * kPlane, above + c * kPlane, pixels, kBlack[c],
                       s.PlaneBuf[c + 1].data());
  }
  s.InPos = 3 * pixels;
  s.OutLen = pixels;
}

// A residual's magnitude as a signed byte: |r| for r < 128, 256 - r above (128 for 128).
inline u8 Magnitude(u8 r) { return std::min(r, u8(-r)); }

// The sums of the residuals' magnitudes of PNG's five filters on n bytes of a row (bpp the
// pixel's bytes), at most 128 x 196,605 each, in one pass that also stores the Paeth filter's
// residuals in `paeth` (the costliest filter to run again, and a common choice). The sums are
// taken in 16 bits over blocks of 256 bytes (at most 256 x 128 each), which vectorise twice
// as wide as sums in int, and added up after each block.
template <int bpp>
void FilterSums(const u8* x, const u8* up, int n, int* sums, u8* paethOut) {
  constexpr int kBlock = 256;
  int total[5] = {};
  for (int start = 0; start < n; start += kBlock) {
    const int end = std::min(n, start + kBlock);
    std::uint16_t none = 0, sub = 0, above = 0, average = 0, paeth = 0;
    const auto add = [&](int i, u8 a, u8 b, u8 c) {
      const u8 v = x[i];
      const u8 r = u8(v - PngPaeth::Predict(a, b, c));
      paethOut[i] = r;
      none = std::uint16_t(none + Magnitude(v));
      sub = std::uint16_t(sub + Magnitude(u8(v - a)));
      above = std::uint16_t(above + Magnitude(u8(v - b)));
      average = std::uint16_t(average + Magnitude(u8(v - PngAverage::Predict(a, b, c))));
      paeth = std::uint16_t(paeth + Magnitude(r));
    };
    int i = start;
    for (; i < std::min(end, bpp); ++i) add(i, 0, up[i], 0);
    for (; i < end; ++i) add(i, x[i - bpp], up[i], up[i - bpp]);
    total[0] += none;
    total[1] += sub;
    total[2] += above;
    total[3] += average;
    total[4] += paeth;
  }
  std::copy_n(total, 5, sums);
}

// PNG's five filters by type: none, left (Sub), above (Up), Average and Paeth.
template <int bpp>
constexpr void (*kPngFilters[])(const u8*, const u8*, int, u8*) = {
    FilterRow<PngNone, bpp>, FilterRow<PngSub, bpp>, FilterRow<PngUp, bpp>,
    FilterRow<PngAverage, bpp>, FilterRow<PngPaeth, bpp>};

// As PNG encoders choose: of the five filters on the row (bpp the pixel's bytes), the one
// with the smallest sum of the residuals' magnitudes as signed bytes (ties to the lower
// type), its residuals kept and its type, 0 to 4, written as the row's choice.
void PngAdaptive(WorkingState& s) {
  const int n = s.BytesRead;
  if (n <= 0) return;
  const bool grey = ChannelsOf(s) == 1;
  int sums[5];
  (grey ? FilterSums<1> : FilterSums<3>)(s.RowBuf.data(), s.PrevRow, n, sums, s.PlaneBuf[1].data());
  u8 choice = 0;
  for (u8 type = 1; type < 5; ++type) {
    if (sums[type] < sums[choice]) choice = type;
  }
  const auto& filters = grey ? kPngFilters<1> : kPngFilters<3>;
  if (choice != 4) filters[choice](s.RowBuf.data(), s.PrevRow, n, s.PlaneBuf[1].data());
  s.PlaneBuf[kChoicePlane][0] = choice;
  s.OutLen = n;
}

// The window's items 0, 1, 5, 10, 11 and 15 end in one blank, as they always have.
constexpr Predictor kPredictors[] = {
    {0, "p0", Bytewise<Raw>, Layout::Interleaved, true, true, "0: p0 ", "the bytes as they are",
     false, false, wide::SamplesAsTheyAre},
    {1, "p1hor", Bytewise<Hor>, Layout::Interleaved, true, false, "1: p1hor ",
     "each byte minus the byte to its left"},
    {2, "p1ver", Bytewise<Ver>, Layout::Interleaved, true, false, "2: p1ver",
     "each byte minus the byte above it"},
    {3, "p1avg", Bytewise<Avg>, Layout::Interleaved, true, false, "3: p1avg",
     "each byte minus the average of the bytes to its left and above"},
    {4, "p1pae", Bytewise<Paeth>, Layout::Interleaved, true, false, "4: p1pae",
     "each byte minus the Paeth choice among left, above and upper-left bytes, the estimate "
     "taken modulo 256"},
    {5, "p1horA", Interleaved<VariantA<Hor>>, Layout::Interleaved, false, false, "5: p1horA ",
     "per pixel, each channel's difference to the left; channels 2 and 3 minus channel 1's"},
    {6, "p1horB", Interleaved<VariantB<Hor>>, Layout::Interleaved, false, false, "6: p1horB",
     "per pixel, each channel's difference to the left minus the previous channel's"},
    {7, "p1verA", Interleaved<VariantA<Ver>>, Layout::Interleaved, false, false, "7: p1verA",
     "per pixel, each channel's difference to the pixel above; channels 2 and 3 minus channel "
     "1's"},
    {8, "p1verB", Interleaved<VariantB<Ver>>, Layout::Interleaved, false, false, "8: p1verB",
     "per pixel, each channel's difference to the pixel above minus the previous channel's"},
    {9, "p2hor", Bytewise<Hor2>, Layout::Interleaved, false, false, "9: p2hor",
     "each byte minus the straight line 2L - M through the two bytes to its left"},
    {10, "s0", PlanarChannels<Raw>, Layout::Planar, false, true, "10: s0 ",
     "the samples as they are, one plane per channel", false, false, wide::SamplesAsTheyAre},
    {11, "s1hor", PlanarChannels<Hor>, Layout::Planar, false, false, "11: s1hor ",
     "each sample minus the same channel's sample to its left"},
    {12, "s1ver", PlanarChannels<Ver>, Layout::Planar, false, false, "12: s1ver",
     "each sample minus the sample above it"},
    {13, "s1avg", PlanarChannels<Avg>, Layout::Planar, false, false, "13: s1avg",
     "each sample minus the average of its channel's left sample and the sample above"},
    {14, "s1pae", PlanarChannels<Paeth>, Layout::Planar, false, false, "14: s1pae",
     "each sample minus the Paeth choice among its channel's left sample, the sample above and "
     "the byte before that (another channel's), the estimate taken modulo 256"},
    {15, "s1horA", Planar<VariantA<Hor>>, Layout::Planar, false, false, "15: s1horA ",
     "p1horA, one plane per channel"},
    {16, "s1horB", Planar<VariantB<Hor>>, Layout::Planar, false, false, "16: s1horB",
     "p1horB, one plane per channel"},
    {17, "s1verA", Planar<VariantA<Ver>>, Layout::Planar, false, false, "17: s1verA",
     "p1verA, one plane per channel"},
    {18, "s1verB", Planar<VariantB<Ver>>, Layout::Planar, false, false, "18: s1verB",
     "p1verB, one plane per channel"},
    {19, "s2hor", PlanarChannels<Hor2>, Layout::Planar, false, false, "19: s2hor",
     "each sample minus the straight line through its channel's two samples to the left"},
    // The lab's own rows: textbook predictors, each on its own. See the README for formulas,
    // references and what they take outside the image.
    {.number = 20,
     .name = "png-paeth",
     .kernel = EachChannel<PngPaeth>,
     .layout = Layout::Planar,
     .eightBit = true,
     .description = "PNG's Paeth filter on each channel: each sample minus the one of its left, "
                    "upper and upper-left samples nearest their whole estimate a + b - c",
     .wide = wide::PngPaeth},
    {.number = 21,
     .name = "med",
     .kernel = EachChannel<Med>,
     .layout = Layout::Planar,
     .eightBit = true,
     .description = "LOCO-I's median edge detector on each channel: each sample minus the "
                    "median of its left a, upper b and a + b - c (c upper-left)",
     .wide = wide::Med},
    {.number = 22,
     .name = "gap",
     .kernel = GapChannels,
     .layout = Layout::Planar,
     .eightBit = true,
     .description = "CALIC's gradient-adjusted predictor on each channel, from the samples "
                    "W, WW, N, NW, NE, NN and NNE",
     .twoRowsAbove = true,
     .wide = wide::Gap},
    {.number = 23,
     .name = "png-avg",
     .kernel = EachChannel<PngAverage>,
     .layout = Layout::Planar,
     .eightBit = true,
     .description = "PNG's Average filter on each channel: each sample minus the mean of its "
                    "left and upper samples, rounded down",
     .wide = wide::PngAverage},
    {.number = 24,
     .name = "rct-med",
     .kernel = RctMed,
     .layout = Layout::Planar,
     .description = "the pixels through JPEG 2000's reversible colour transform (a lifting "
                    "step modulo 256), then med on each of the planes Y, B - G and R - G",
     .wide = wide::RctMed},
    {.number = 25,
     .name = "png-adaptive",
     .kernel = PngAdaptive,
     .layout = Layout::Interleaved,
     .eightBit = true,
     .description = "PNG's five filters (none, left, above, average, Paeth) as a PNG encoder "
                    "chooses them: each row the one of least sum of |residual|; the choices, "
                    "a byte a row, in plane 2",
     .choices = true,
     .wide = wide::PngAdaptive},
};
