#include "engine/predictors.hpp"

#include <array>
#include <cstdlib>

namespace ravek {
namespace {

using u8 = std::uint8_t;

// Sample formulas. One residual from the byte x, the byte above it U, the byte before that
// one UL, and its channel's left neighbour L and second left neighbour M, which the formula
// updates as it needs. All residuals wrap modulo 256.
struct Raw {
  static u8 Residual(u8 x, u8, u8, u8&, u8&) { return x; }
};
struct Hor {
  static u8 Residual(u8 x, u8, u8, u8& L, u8&) {
    const u8 r = u8(x - L);
    L = x;
    return r;
  }
};
struct Ver {
  static u8 Residual(u8 x, u8 U, u8, u8&, u8&) { return u8(x - U); }
};
struct Avg {  // the sum is taken whole: L = U = 255 predicts 255
  static u8 Residual(u8 x, u8 U, u8, u8& L, u8&) {
    const u8 r = u8(x - (L + U) / 2);
    L = x;
    return r;
  }
};
struct Paeth {
  static u8 Residual(u8 x, u8 U, u8 UL, u8& L, u8&) {
    const u8 r = u8(x - PaethChoice(L, U, UL));
    L = x;
    return r;
  }
};
struct Hor2 {  // straight-line continuation 2L - M of the two bytes before
  static u8 Residual(u8 x, u8, u8, u8& L, u8& M) {
    const u8 r = u8(x - 2 * L + M);
    M = L;
    L = x;
    return r;
  }
};

// One three-byte pixel: x[c] its bytes, u[c] those above, u[c - 1] the byte before each of
// those (one byte back, not one pixel), L[c] and M[c] the channels' left neighbours.
struct Pixel {
  const u8* x;
  const u8* u;
  u8* L;
  u8* M;
};

// Pixel formulas: three residuals r[0..2] for channels 1 to 3, in channel order.
template <class F>
struct PerChannel {
  static void Residuals(const Pixel& p, u8* r) {
    for (int c = 0; c < 3; ++c) r[c] = F::Residual(p.x[c], p.u[c], p.u[c - 1], p.L[c], p.M[c]);
  }
};
// A: channel 1's difference is subtracted from both other channels.
template <class D>
struct VariantA {
  static void Residuals(const Pixel& p, u8* r) {
    u8 d[3];
    PerChannel<D>::Residuals(p, d);
    r[0] = d[0];
    r[1] = u8(d[1] - r[0]);
    r[2] = u8(d[2] - r[0]);
  }
};
// B: channel 3 also loses r2, which leaves it its difference minus channel 2's difference.
template <class D>
struct VariantB {
  static void Residuals(const Pixel& p, u8* r) {
    u8 d[3];
    PerChannel<D>::Residuals(p, d);
    r[0] = d[0];
    r[1] = u8(d[1] - r[0]);
    r[2] = u8(d[2] - r[0] - r[1]);
  }
};

// Step 1: the row as a flat byte sequence with one left neighbour, LeftPix[1] (and
// Left2Pix[1]), whatever the image type. Stops at BytesRead exactly.
template <class F>
void Bytewise(WorkingState& s) {
  const u8* row = s.RowBuf.data();
  const u8* up = s.PrevRow;
  u8* out = s.PlaneBuf[1].data();
  u8 L = s.LeftPix[1];
  u8 M = s.Left2Pix[1];
  const int n = s.BytesRead;
  for (int i = 0; i < n; ++i) out[i] = F::Residual(row[i], up[i], up[i - 1], L, M);
  s.LeftPix[1] = L;
  s.Left2Pix[1] = M;
  s.OutLen = n;
}

// Step 3 drivers. A pixel is always taken whole: the last one of a short read uses what
// RowBuf and PrevRow hold past BytesRead (the previous row's bytes, or zeros), and never
// reaches RowBytes, which is a multiple of 3 whenever these run. Returns the position after
// the last pixel.
template <class F, class Store>
int Pixelwise(WorkingState& s, Store store) {
  const u8* row = s.RowBuf.data();
  const u8* up = s.PrevRow;
  u8 L[3] = {s.LeftPix[1], s.LeftPix[2], s.LeftPix[3]};
  u8 M[3] = {s.Left2Pix[1], s.Left2Pix[2], s.Left2Pix[3]};
  const int n = s.BytesRead;
  int i = 0;
  int pixels = 0;
  for (; i < n; i += 3, ++pixels) {
    u8 r[3];
    F::Residuals(Pixel{row + i, up + i, L, M}, r);
    store(i, pixels, r);
  }
  for (int c = 0; c < 3; ++c) {
    s.LeftPix[c + 1] = L[c];
    s.Left2Pix[c + 1] = M[c];
  }
  return i;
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
  s.InPos = Pixelwise<F>(s, [p1, p2, p3](int, int o, const u8* r) {
    p1[o] = r[0];
    p2[o] = r[1];
    p3[o] = r[2];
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
    {"s0", Planar<PerChannel<Raw>>},
    {"s1hor", Planar<PerChannel<Hor>>},
    {"s1ver", Planar<PerChannel<Ver>>},
    {"s1avg", Planar<PerChannel<Avg>>},
    {"s1pae", Planar<PerChannel<Paeth>>},
    {"s1horA", Planar<VariantA<Hor>>},
    {"s1horB", Planar<VariantB<Hor>>},
    {"s1verA", Planar<VariantA<Ver>>},
    {"s1verB", Planar<VariantB<Ver>>},
    {"s2hor", Planar<PerChannel<Hor2>>},
}};

}  // namespace

u8 PaethChoice(u8 a, u8 b, u8 c) {
  const u8 p = u8(a + b - c);
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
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
