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

struct Predictor {
  std::string_view name;
  void (*run)(WorkingState&);
};

constexpr std::array<Predictor, kPredictorCount> kPredictors = {{
    {"p0", Bytewise<Raw>},
    {"p1hor", Bytewise<Hor>},
    {"p1ver", Bytewise<Ver>},
    {"p1avg", Bytewise<Avg>},
    {"p1pae", Bytewise<Paeth>},
    {"p1horA", Interleaved<VariantA<Hor>>},
    {"p1horB", Interleaved<VariantB<Hor>>},
    {"p1verA", Interleaved<VariantA<Ver>>},
    {"p1verB", Interleaved<VariantB<Ver>>},
    {"p2hor", Bytewise<Hor2>},
    {"s0", PlanarChannels<Raw>},
    {"s1hor", PlanarChannels<Hor>},
    {"s1ver", PlanarChannels<Ver>},
    {"s1avg", PlanarChannels<Avg>},
    {"s1pae", PlanarChannels<Paeth>},
    {"s1horA", Planar<VariantA<Hor>>},
    {"s1horB", Planar<VariantB<Hor>>},
    {"s1verA", Planar<VariantA<Ver>>},
    {"s1verB", Planar<VariantB<Ver>>},
    {"s2hor", PlanarChannels<Hor2>},
}};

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

void ApplyPredictor(WorkingState& s) {
  s.InPos = 0;
  s.OutLen = 0;
  if (s.PredNo < kPredictors.size()) kPredictors[s.PredNo].run(s);
}

std::string_view PredictorName(unsigned predNo) {
  return predNo < kPredictors.size() ? kPredictors[predNo].name : std::string_view{};
}

}  // namespace ravek
