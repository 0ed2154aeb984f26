// SPDX-License-Identifier: MIT
#include "engine/predictors.hpp"

#include <algorithm>
#include <array>

// Rows of three-byte pixels vectorise well only with the byte shuffles and byte min/max of
// SSSE3 and SSE4.1; on x86-64 the row loops get a second build for machines that have them
// (x86-64-v2), chosen once when the program loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define RAVEK_ROW_LOOP __attribute__((target_clones("default", "arch=x86-64-v2")))
#else
#define RAVEK_ROW_LOOP
#endif

namespace ravek {
namespace {

using u8 = std::uint8_t;

// |p - q| of two bytes, exact and itself a byte.
u8 Distance(u8 p, u8 q) { return u8(std::max(p, q) - std::min(p, q)); }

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
  static u8 Residual(u8 x, u8 L, u8, u8 U, u8) { return u8(x - (L + U) / 2); }
};
struct Paeth {
  static constexpr bool kLeft = true, kLeft2 = false;
  static u8 Residual(u8 x, u8 L, u8, u8 U, u8 UL) { return u8(x - PaethChoice(L, U, UL)); }
};
struct Hor2 {  // straight-line continuation 2L - M of the two samples before
  static constexpr bool kLeft = true, kLeft2 = true;
  static u8 Residual(u8 x, u8 L, u8 M, u8, u8) { return u8(x - 2 * L + M); }
};

// The A and B variants, pixel by pixel: the residuals r[0..2] of the pixel x[0..2], from
// each channel's difference d (to the left with Hor, to the byte above with Ver; u[0..2] are
// the bytes above, L[0..2] and M[0..2] the channels' left neighbours). Channel 1 keeps d1;
// A subtracts r1 from channels 2 and 3; B subtracts r1 and r2 from channel 3, which leaves
// it d3 - d2.
template <class D, bool kB>
struct Variant {
  static constexpr bool kLeft = D::kLeft, kLeft2 = false;
  static void Residuals(const u8* x, const u8* u, const u8* L, const u8* M, u8* r) {
    u8 d[3];
    for (int c = 0; c < 3; ++c) d[c] = D::Residual(x[c], L[c], M[c], u[c], u[c - 1]);
    r[0] = d[0];
    r[1] = u8(d[1] - r[0]);
    r[2] = kB ? u8(d[2] - r[0] - r[1]) : u8(d[2] - r[0]);
  }
};
template <class D>
using VariantA = Variant<D, false>;
template <class D>
using VariantB = Variant<D, true>;

// Within a row, a sample's left neighbours are simply the samples one and two steps back;
// only the first steps take theirs from LeftPix and Left2Pix, the state the row starts with.
// Reading them from the row rather than carrying them keeps the loops free of dependencies.

// One channel of the row: `count` samples, from byte c - 1 on, `step` bytes apart, each
// predicted from the samples one and two steps back and the bytes above. Channel c (from 1)
// keeps its left neighbours in LeftPix[c] and Left2Pix[c].
template <class F, int step>
RAVEK_ROW_LOOP void Channel(WorkingState& s, int c, int count, u8* out) {
  const u8* x = s.RowBuf.data() + (c - 1);
  const u8* up = s.PrevRow + (c - 1);
  const u8 L = s.LeftPix[c];
  const u8 M = s.Left2Pix[c];
  if (count > 0) out[0] = F::Residual(x[0], L, M, up[0], up[-1]);
  if (count > 1) out[1] = F::Residual(x[step], x[0], L, up[step], up[step - 1]);
  for (int k = 2; k < count; ++k) {
    const int i = k * step;
    out[k] = F::Residual(x[i], x[i - step], x[i - 2 * step], up[i], up[i - 1]);
  }
  if (F::kLeft && count > 0) s.LeftPix[c] = x[(count - 1) * step];
  if (F::kLeft2 && count > 0) s.Left2Pix[c] = count > 1 ? x[(count - 2) * step] : L;
}

// Step 1: the row as one flat byte sequence, whatever the image type; the left neighbour of
// a byte is the byte before it. Stops at BytesRead exactly.
template <class F>
void Bytewise(WorkingState& s) {
  Channel<F, 1>(s, 1, s.BytesRead, s.PlaneBuf[1].data());
  s.OutLen = s.BytesRead;
}

// Planar, one formula per channel: channel c of every pixel goes to plane c. A short read's
// last pixel is taken whole (see Pixelwise).
template <class F>
void PlanarChannels(WorkingState& s) {
  const int pixels = (s.BytesRead + 2) / 3;
  for (int c = 1; c <= 3; ++c) Channel<F, 3>(s, c, pixels, s.PlaneBuf[c].data());
  s.InPos = 3 * pixels;
  s.OutLen = pixels;
}

// Step 3: whole pixels. The last one of a short read is taken whole from what RowBuf and
// PrevRow hold past BytesRead (the previous row's bytes, or zeros), and never reaches
// RowBytes, which is a multiple of 3 whenever these run. store(i, k, r) puts the residuals
// of pixel k, whose first byte is at i. Returns the position after the last pixel.
template <class F, class Store>
RAVEK_ROW_LOOP int Pixelwise(WorkingState& s, Store store) {
  const u8* x = s.RowBuf.data();
  const u8* up = s.PrevRow;
  const int n = s.BytesRead;
  const u8 L[3] = {s.LeftPix[1], s.LeftPix[2], s.LeftPix[3]};
  const u8 M[3] = {s.Left2Pix[1], s.Left2Pix[2], s.Left2Pix[3]};
  u8 r[3];
  if (n > 0) {
    F::Residuals(x, up, L, M, r);
    store(0, 0, r);
  }
  if (n > 3) {
    F::Residuals(x + 3, up + 3, x, L, r);
    store(3, 1, r);
  }
  for (int i = 6, k = 2; i < n; i += 3, ++k) {
    F::Residuals(x + i, up + i, x + i - 3, x + i - 6, r);
    store(i, k, r);
  }
  const int end = (n + 2) / 3 * 3;  // after the last pixel
  const int last = end - 3;
  for (int c = 0; c < 3 && n > 0; ++c) {
    if (F::kLeft) s.LeftPix[c + 1] = x[last + c];
    if (F::kLeft2) s.Left2Pix[c + 1] = last >= 3 ? x[last - 3 + c] : L[c];
  }
  return end;
}

// Residuals stay interleaved in plane 1, at the pixel's own positions.
template <class F>
void Interleaved(WorkingState& s) {
  u8* out = s.PlaneBuf[1].data();
  s.OutLen = Pixelwise<F>(s, [out](int i, int, const u8* r) {
    out[i] = r[0];
    out[i + 1] = r[1];
    out[i + 2] = r[2];
  });
}

// Channel c's residual goes to plane c, one byte per pixel.
template <class F>
void Planar(WorkingState& s) {
  u8* p1 = s.PlaneBuf[1].data();
  u8* p2 = s.PlaneBuf[2].data();
  u8* p3 = s.PlaneBuf[3].data();
  s.InPos = Pixelwise<F>(s, [p1, p2, p3](int, int k, const u8* r) {
    p1[k] = r[0];
    p2[k] = r[1];
    p3[k] = r[2];
  });
  s.OutLen = s.InPos / 3;
}

// The window's items 0, 1, 5, 10, 11 and 15 end in one blank, as they always have.
constexpr Predictor kPredictors[] = {
    {0, "p0", Bytewise<Raw>, Layout::Interleaved, true, true, "0: p0 ", "the bytes as they are"},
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
     "the samples as they are, one plane per channel"},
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
};

}  // namespace

u8 PaethChoice(u8 a, u8 b, u8 c) {
  const u8 p = u8(a + b - c);
  const u8 pa = Distance(p, a);
  const u8 pb = Distance(p, b);
  const u8 pc = Distance(p, c);
  // Written as selects rather than branches, so that whole rows of choices run in parallel.
  const u8 bOrC = pb <= pc ? b : c;
  return pa <= std::min(pb, pc) ? a : bOrC;
}

std::span<const Predictor> Predictors() { return kPredictors; }

int PlaneCount(const Predictor& row, int channels) {
  return row.choices ? std::max(channels, kChoicePlane) : channels;
}

const Predictor* PredictorByNumber(unsigned number) {
  return number < std::size(kPredictors) ? &kPredictors[number] : nullptr;
}

const Predictor* PredictorByName(std::string_view name) {
  for (const Predictor& p : kPredictors) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string_view PredictorName(unsigned number) {
  const Predictor* p = PredictorByNumber(number);
  return p ? p->name : std::string_view{};
}

void ApplyPredictor(WorkingState& s) {
  s.InPos = 0;
  s.OutLen = 0;
  if (const Predictor* p = PredictorByNumber(s.PredNo)) p->kernel(s);
}

}  // namespace ravek
