// SPDX-License-Identifier: MIT
// The predictor kernel against the worked examples, and whole runs of every predictor against
// a plain reference written straight from the formulas.
#include "engine/predictors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "engine/conversion.hpp"
#include "tests/support/test_support.hpp"

namespace ravek {
namespace {

using test::Bytes;
using Triple = std::array<int, 3>;

// One call of ApplyPredictor on a prepared row. Plane bytes given as -1 are not checked, nor
// LeftPix where no value after the call is given; Left2Pix is always checked.
struct KernelCase {
  const char* name = "";  // the catalogue row
  const char* what = "";
  Bytes row = {};   // RowBuf from position 0
  Bytes prev = {};  // PrevRow from position 0
  Triple left = {};
  Triple left2 = {};
  int bytesRead = 0;
  std::vector<std::vector<int>> planes = {};  // expected PlaneBuf[1..]
  int outLen = 0;
  std::optional<Triple> leftAfter = {};
  std::optional<Triple> left2After = {};
  Bytes prev2 = {};  // PrevRow2 from position 0
  int channels = 3;  // RowBytes is 6 either way
};

const KernelCase kKernelCases[] = {
    // Interleaved.
    {"p1hor", "", {10, 20, 5}, {}, {7, 0, 0}, {}, 3, {{3, 10, 241}}, 3, Triple{5, 0, 0}, {}},
    {"p2hor",
     "",
     {10, 20, 5},
     {},
     {7, 0, 0},
     {3, 0, 0},
     3,
     {{255, 7, 231}},
     3,
     Triple{5, 0, 0},
     Triple{20, 0, 0}},
    {"p2hor",
     "one byte",
     {10, 20, 5},
     {},
     {7, 0, 0},
     {3, 0, 0},
     1,
     {{255}},
     1,
     Triple{10, 0, 0},
     Triple{7, 0, 0}},
    {"p1avg", "whole sum", {0}, {255}, {255, 0, 0}, {}, 1, {{1}}, 1, {}, {}},
    {"p1ver", "", {5, 0}, {7, 255}, {}, {}, 2, {{254, 1}}, 2, {}, {}},
    // Paeth at position 1: a = left (row byte 0), b = above, c = upper-left.
    {"p1pae", "estimate 94 chooses c", {200, 60}, {50, 200}, {}, {}, 2, {{-1, 10}}, 2, {}, {}},
    {"p1pae", "estimate 255 chooses c", {0, 5}, {2, 1}, {}, {}, 2, {{-1, 3}}, 2, {}, {}},
    {"p1pae", "tie b and c goes to b", {0, 40}, {10, 30}, {}, {}, 2, {{-1, 10}}, 2, {}, {}},
    {"p1pae", "tie a and c goes to a", {30, 40}, {10, 0}, {}, {}, 2, {{-1, 10}}, 2, {}, {}},
    {"p1pae", "all equal", {77, 80}, {77, 77}, {}, {}, 2, {{-1, 3}}, 2, {}, {}},
    {"p1pae", "upper-left of position 0 is 0", {100}, {0}, {100, 0, 0}, {}, 1, {{0}}, 1, {}, {}},
    {"p1horA", "", {10, 20, 30}, {}, {1, 2, 3}, {}, 3, {{9, 9, 18}}, 3, Triple{10, 20, 30}, {}},
    {"p1horB", "", {10, 20, 30}, {}, {1, 2, 3}, {}, 3, {{9, 9, 9}}, 3, Triple{10, 20, 30}, {}},
    {"p1verA", "", {10, 20, 30}, {1, 2, 3}, {4, 5, 6}, {}, 3, {{9, 9, 18}}, 3, Triple{4, 5, 6}, {}},
    {"p1verB", "", {10, 20, 30}, {1, 2, 3}, {4, 5, 6}, {}, 3, {{9, 9, 9}}, 3, Triple{4, 5, 6}, {}},
    {"p1horA",
     "partial last pixel",
     {10, 20, 30, 40, 50, 60},
     {},
     {1, 2, 3},
     {},
     4,
     {{9, 9, 18, 30, 0, 0}},
     6,
     Triple{40, 50, 60},
     {}},
    {"p1verB",
     "partial last pixel",
     {10, 20, 30, 40, 50, 60},
     {0, 0, 0, 0, 50, 60},
     {},
     {},
     4,
     {{10, 10, 10, 40, 216, 0}},
     6,
     {},
     {}},
    // Planar.
    {"s0", "one pixel", {10, 20, 30}, {}, {}, {}, 3, {{10}, {20}, {30}}, 1, {}, {}},
    {"s0",
     "short read takes the last pixel whole",
     {1, 2, 3, 4, 5, 6},
     {},
     {},
     {},
     4,
     {{1, 4}, {2, 5}, {3, 6}},
     2,
     {},
     {}},
    {"s1hor", "", {0, 9, 9}, {}, {1, 9, 9}, {}, 3, {{255}, {0}, {0}}, 1, Triple{0, 9, 9}, {}},
    {"s1ver", "", {0, 9, 9}, {1, 9, 10}, {}, {}, 3, {{255}, {0}, {255}}, 1, {}, {}},
    {"s1avg",
     "whole sum",
     {0, 0, 0},
     {255, 255, 255},
     {255, 255, 255},
     {},
     3,
     {{1}, {1}, {1}},
     1,
     Triple{0, 0, 0},
     {}},
    // Channel 2's upper-left is channel 1's byte above: one byte back, not one pixel.
    {"s1pae",
     "left chosen where PNG picks above",
     {0, 150, 0},
     {255, 0, 0},
     {0, 100, 0},
     {},
     3,
     {{-1}, {50}, {-1}},
     1,
     {},
     {}},
    {"s1pae",
     "all equal chooses left",
     {0, 80, 0},
     {77, 77, 0},
     {0, 77, 0},
     {},
     3,
     {{-1}, {3}, {-1}},
     1,
     {},
     {}},
    {"s1pae",
     "above chosen",
     {0, 40, 0},
     {20, 10, 0},
     {0, 25, 0},
     {},
     3,
     {{-1}, {30}, {-1}},
     1,
     {},
     {}},
    {"s1horA", "", {5, 7, 12}, {}, {0, 0, 0}, {}, 3, {{5}, {2}, {7}}, 1, Triple{5, 7, 12}, {}},
    {"s1horB", "", {5, 7, 12}, {}, {0, 0, 0}, {}, 3, {{5}, {2}, {5}}, 1, Triple{5, 7, 12}, {}},
    {"s1verA",
     "",
     {5, 7, 12},
     {0, 0, 0},
     {1, 2, 3},
     {},
     3,
     {{5}, {2}, {7}},
     1,
     Triple{1, 2, 3},
     {}},
    {"s1verB",
     "",
     {5, 7, 12},
     {0, 0, 0},
     {1, 2, 3},
     {},
     3,
     {{5}, {2}, {5}},
     1,
     Triple{1, 2, 3},
     {}},
    {"s2hor",
     "",
     {0, 30, 9},
     {},
     {200, 20, 5},
     {0, 10, 1},
     3,
     {{112}, {0}, {0}},
     1,
     Triple{0, 30, 9},
     Triple{200, 20, 5}},
    // The lab's textbook rows: nothing carried, 0 outside the image (GAP: as JPEG-LS extends
    // rows), the neighbours of the same channel.
    {.name = "png-paeth",
     .what = "estimate whole (200 + 200 - 50 picks a); c the same channel's; tie b and c to b",
     .row = {200, 10, 0, 210, 45, 100},
     .prev = {50, 20, 0, 200, 40, 90},
     .bytesRead = 6,
     .planes = {{150, 10}, {246, 5}, {0, 10}},
     .outLen = 2},
    {.name = "png-paeth",
     .what = "8-bit: the byte before is the left neighbour",
     .row = {5, 7},
     .prev = {3, 4},
     .bytesRead = 2,
     .planes = {{2, 2}},
     .outLen = 2,
     .channels = 1},
    {.name = "png-avg",
     .what = "whole sum, rounded down, 0 left of the first pixel",
     .row = {255, 10, 0, 0, 20, 0},
     .prev = {9, 5, 0, 255, 5, 0},
     .bytesRead = 6,
     .planes = {{251, 1}, {8, 13}, {0, 0}},
     .outLen = 2},
    // Channel 1: c >= max(a, b) takes min; channel 2: c <= min(a, b) takes max; channel 3:
    // a + b - c. The first pixel has a = c = 0: it takes the sample above.
    {.name = "med",
     .what = "the three cases",
     .row = {100, 100, 100, 60, 90, 85},
     .prev = {120, 20, 70, 50, 50, 50},
     .bytesRead = 6,
     .planes = {{236, 10}, {80, 246}, {30, 5}},
     .outLen = 2},
    // GAP on 8-bit rows of 6 pixels: sample 2 is W = 1, WW = 0; N, NW, NE are the row above's
    // 2, 1, 3; NN, NNE the row two above's 2, 3.
    {.name = "gap",
     .what = "blend (W + N) / 2 = 100.5 rounded up once",
     .row = {100, 100, 105},
     .prev = {0, 101, 101, 101},
     .bytesRead = 3,
     .planes = {{-1, -1, 4}},
     .outLen = 3,
     .prev2 = {0, 0, 101, 101},
     .channels = 1},
    {.name = "gap",
     .what = "d = 30: (3p + W) / 4 = 87.5 rounded up",
     .row = {80, 80, 90},
     .prev = {0, 100, 100, 100},
     .bytesRead = 3,
     .planes = {{-1, -1, 2}},
     .outLen = 3,
     .prev2 = {0, 0, 90, 100},
     .channels = 1},
    {.name = "gap",
     .what = "sharp horizontal edge: W",
     .row = {50, 50, 52},
     .prev = {0, 200, 200, 200},
     .bytesRead = 3,
     .planes = {{-1, -1, 2}},
     .outLen = 3,
     .prev2 = {0, 0, 50, 50},
     .channels = 1},
    {.name = "gap",
     .what = "(NE - NW) / 4 below 0 is held to 0",
     .row = {0, 0, 3},
     .prev = {0, 60, 0, 0},
     .bytesRead = 3,
     .planes = {{-1, -1, 3}},
     .outLen = 3,
     .channels = 1},
    {.name = "gap",
     .what = "first column: W = WW = N, NW = NN (104.25)",
     .row = {110},
     .prev = {100, 40},
     .bytesRead = 1,
     .planes = {{6}},
     .outLen = 1,
     .prev2 = {20, 30},
     .channels = 1},
    {.name = "gap",
     .what = "last column: NE = N, NNE = NN (116.25)",
     .row = {0, 0, 0, 100, 100, 118},
     .prev = {0, 0, 0, 0, 100, 120},
     .bytesRead = 6,
     .planes = {{-1, -1, -1, -1, -1, 2}},
     .outLen = 6,
     .prev2 = {0, 0, 0, 0, 0, 120},
     .channels = 1},
    // The transform of b 40, g 91, r 40: U = V = -51, Y = 91 + floor(-102 / 4) = 65, which is
    // floor((40 + 182 + 40) / 4); stored 65, 77, 77; black outside is (0, 128, 128).
    {.name = "rct-med",
     .what = "Y and the differences plus 128 against black",
     .row = {40, 91, 40},
     .bytesRead = 3,
     .planes = {{65}, {205}, {205}},
     .outLen = 1},
    {.name = "rct-med",
     .what = "modulo 256: B - G = 250 as -6, Y = 0 + floor(-1 / 4) = 255",
     .row = {250, 0, 5},
     .bytesRead = 3,
     .planes = {{255}, {250}, {5}},
     .outLen = 1},
    // b 40, g 100, r 90 is Y 82, U -60, V -10: stored 82, 68, 118.
    {.name = "rct-med",
     .what = "the planes' own neighbours: the first pixel from above, the second from the left",
     .row = {40, 100, 90, 0, 0, 0},
     .prev = {40, 100, 90, 40, 100, 90},
     .bytesRead = 6,
     .planes = {{0, 174}, {0, 60}, {0, 10}},
     .outLen = 2},
    // Sums of |residual|: none 450, left 100, above 450, average 275, Paeth 100.
    {.name = "png-adaptive",
     .what = "a ramp: left, which ties Paeth and comes first",
     .row = {50, 60, 70, 80, 90, 100},
     .bytesRead = 6,
     .planes = {{50, 10, 10, 10, 10, 10}, {1}},
     .outLen = 6,
     .channels = 1},
    {.name = "png-adaptive",
     .what = "the row above again: above, which ties Paeth",
     .row = {50, 60, 70, 80, 90, 100},
     .prev = {50, 60, 70, 80, 90, 100},
     .bytesRead = 6,
     .planes = {{0, 0, 0, 0, 0, 0}, {2}},
     .outLen = 6,
     .channels = 1},
    // Left by three bytes: 66; by one byte it would be 58, with other residuals.
    {.name = "png-adaptive",
     .what = "24-bit: the left neighbour three bytes back",
     .row = {10, 20, 30, 12, 22, 32},
     .prev = {100, 0, 100, 0, 100, 0},
     .bytesRead = 6,
     .planes = {{10, 20, 30, 2, 2, 2}, {1}},
     .outLen = 6},
};

constexpr std::uint8_t kUntouched = 0xEE;

void Prepare(WorkingState& s, const KernelCase& c, unsigned predNo) {
  std::fill(s.RowBuf.begin(), s.RowBuf.begin() + 64, 0);
  std::fill(s.PrevRow - 1, s.PrevRow + 63, 0);  // with the guard byte before it
  std::fill(s.PrevRow2.begin(), s.PrevRow2.begin() + 64, 0);
  std::copy(c.row.begin(), c.row.end(), s.RowBuf.begin());
  std::copy(c.prev.begin(), c.prev.end(), s.PrevRow);
  std::copy(c.prev2.begin(), c.prev2.end(), s.PrevRow2.begin());
  for (int p = 1; p <= 3; ++p)
    std::fill(s.PlaneBuf[p].begin(), s.PlaneBuf[p].begin() + 64, kUntouched);
  for (int ch = 1; ch <= 3; ++ch) {
    s.LeftPix[ch] = static_cast<std::uint8_t>(c.left[ch - 1]);
    s.Left2Pix[ch] = static_cast<std::uint8_t>(c.left2[ch - 1]);
  }
  s.RowBytes = 6;
  s.Channels = c.channels;
  s.BytesRead = c.bytesRead;
  s.PredNo = static_cast<std::uint8_t>(predNo);
}

// Every row of the catalogue against its worked examples; a row without any says so.
TEST(PredictorKernel, WorkedExamples) {
  auto s = std::make_unique<WorkingState>();
  for (const Predictor& row : Predictors()) {
    int examples = 0;
    for (const auto& c : kKernelCases) {
      if (row.name != c.name) continue;
      ++examples;
      SCOPED_TRACE(std::string(c.name) + " " + c.what);
      Prepare(*s, c, row.number);
      ApplyPredictor(*s);
      EXPECT_EQ(s->OutLen, c.outLen);
      for (std::size_t p = 0; p < c.planes.size(); ++p) {
        for (std::size_t i = 0; i < c.planes[p].size(); ++i) {
          if (c.planes[p][i] >= 0) {
            EXPECT_EQ(s->PlaneBuf[p + 1][i], c.planes[p][i]) << "plane " << p + 1 << " byte " << i;
          }
        }
        EXPECT_EQ(s->PlaneBuf[p + 1][c.planes[p].size()], kUntouched) << "plane " << p + 1;
      }
      const Triple left = {s->LeftPix[1], s->LeftPix[2], s->LeftPix[3]};
      const Triple left2 = {s->Left2Pix[1], s->Left2Pix[2], s->Left2Pix[3]};
      if (c.leftAfter) {
        EXPECT_EQ(left, *c.leftAfter);
      }
      EXPECT_EQ(left2, c.left2After.value_or(c.left2));
      if (row.layout == Layout::Planar) {
        EXPECT_EQ(s->InPos, c.channels * s->OutLen);
      }
    }
    if (examples == 0 && !row.raw) {
      std::cout << "[ NOTE     ] " << row.name << " has no worked example\n";
    }
  }
}

TEST(PredictorKernel, EmptyReadChangesNothing) {
  auto s = std::make_unique<WorkingState>();
  for (const Predictor& row : Predictors()) {
    SCOPED_TRACE(row.name);
    const KernelCase c{
        row.name.data(), "empty", {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, 0, {}, 0, {}, {}};
    Prepare(*s, c, row.number);
    ApplyPredictor(*s);
    EXPECT_EQ(s->OutLen, 0);
    EXPECT_EQ(s->InPos, 0);
    for (int plane = 1; plane <= 3; ++plane) EXPECT_EQ(s->PlaneBuf[plane][0], kUntouched);
    EXPECT_EQ(s->LeftPix, (std::array<std::uint8_t, 4>{0, 7, 8, 9}));
    EXPECT_EQ(s->Left2Pix, (std::array<std::uint8_t, 4>{0, 10, 11, 12}));
  }
}

TEST(PredictorKernel, PaethChoiceReducesTheEstimate) {
  EXPECT_EQ(PaethChoice(200, 200, 50), 50);  // PNG would pick 200
  EXPECT_EQ(PaethChoice(200, 200, 0), 200);
  EXPECT_EQ(PaethChoice(100, 0, 255), 100);  // PNG would pick 0
  EXPECT_EQ(PaethChoice(25, 10, 20), 10);
}

// The catalogue's own rules: rows by number, unique names, the window's rows first with their
// exact items.
TEST(PredictorCatalogue, RowsAreNumberedNamedAndOfferedInOrder) {
  bool windowRows = true;
  for (const Predictor& row : Predictors()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(&row, PredictorByNumber(row.number));
    EXPECT_EQ(&row, PredictorByName(row.name));
    EXPECT_NE(row.kernel, nullptr);
    EXPECT_FALSE(row.description.empty());
    if (row.windowItem.empty()) windowRows = false;
    EXPECT_TRUE(windowRows || row.windowItem.empty()) << "window rows come first";
    const std::string item = std::to_string(row.number) + ": " + std::string(row.name);
    if (!row.windowItem.empty()) {
      EXPECT_TRUE(row.windowItem == item || row.windowItem == item + " ") << row.windowItem;
    }
  }
  EXPECT_EQ(PredictorByNumber(static_cast<unsigned>(Predictors().size())), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Reference: whole runs written naively from the formulas, row by row, byte by byte.

struct Planes {
  Bytes p[4];
};

std::uint8_t W(int v) { return static_cast<std::uint8_t>(v & 0xFF); }

// One row as the reference sees it: n bytes of x read, the bytes above (position -1 reads
// 0), and each channel's left neighbours l and m, carried from row to row (m across runs too);
// for the lab's rows also the row two above and the image's shape. Rows above the image are 0.
struct Row {
  const Bytes& x;
  int n;
  const Bytes& above;
  std::array<int, 4>& l;
  std::array<int, 4>& m;
  const Bytes& above2;
  int channels;
  int width;
  int U(int i) const { return i < 0 ? 0 : above[static_cast<std::size_t>(i)]; }
  int Pixels() const { return (n + channels - 1) / channels; }  // the last one whole
};

// Byte by byte over the row as one sequence: r = f(x, L, M, U, UL).
template <class F>
void Bytewise(const Row& row, Planes& out, F f, bool keepsM) {
  for (int i = 0; i < row.n; ++i) {
    const int x = row.x[static_cast<std::size_t>(i)];
    out.p[1].push_back(W(f(x, row.l[1], row.m[1], row.U(i), row.U(i - 1))));
    if (keepsM) row.m[1] = row.l[1];
    row.l[1] = x;
  }
}

// Channel by channel, pixel by pixel; the last pixel of a short read is taken whole.
// r = f(x, L, M, U, UL) with L, M the channel's left samples and UL the byte before U.
template <class F>
void PerChannel(const Row& row, Planes& out, F f, bool keepsL, bool keepsM) {
  for (int i = 0; i < row.n; i += 3) {
    for (int c = 1; c <= 3; ++c) {
      const int at = i + c - 1;
      const int x = row.x[static_cast<std::size_t>(at)];
      out.p[c].push_back(W(f(x, row.l[c], row.m[c], row.U(at), row.U(at - 1))));
      if (keepsM) row.m[c] = row.l[c];
      if (keepsL) row.l[c] = x;
    }
  }
}

// The A and B variants: channel differences d to the left (hor) or above; channel 1 keeps
// d1, channel 2 takes d2 - d1, channel 3 d3 - d1 (A) or d3 - d2 (B); interleaved in plane 1
// or one plane per channel.
void Variant(const Row& row, Planes& out, bool hor, bool b, bool planar) {
  for (int i = 0; i < row.n; i += 3) {
    int d[4];
    for (int c = 1; c <= 3; ++c) {
      const int x = row.x[static_cast<std::size_t>(i + c - 1)];
      d[c] = hor ? x - row.l[c] : x - row.U(i + c - 1);
      if (hor) row.l[c] = x;
    }
    const int r[4] = {0, d[1], d[2] - d[1], b ? d[3] - d[2] : d[3] - d[1]};
    for (int c = 1; c <= 3; ++c) out.p[planar ? c : 1].push_back(W(r[c]));
  }
}

int Raw(int x, int, int, int, int) { return x; }
int Hor(int x, int l, int, int, int) { return x - l; }
int Ver(int x, int, int, int u, int) { return x - u; }
int Avg(int x, int l, int, int u, int) { return x - (l + u) / 2; }
int Pae(int x, int l, int, int u, int ul) { return x - PaethChoice(W(l), W(u), W(ul)); }
int Hor2(int x, int l, int m, int, int) { return x - 2 * l + m; }

// ---- The lab's textbook rows, as the literature writes them.

int At(const Bytes& b, int i) { return b[static_cast<std::size_t>(i)]; }

// PNG's PaethPredictor, word for word.
int PngPaeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}
int PngAverage(int a, int b, int) { return (a + b) / 2; }
int Med(int a, int b, int c) {
  if (c >= std::max(a, b)) return std::min(a, b);
  if (c <= std::min(a, b)) return std::max(a, b);
  return a + b - c;
}
// PNG's filter types 0 to 4.
int PngFilter(int type, int a, int b, int c) {
  const int byType[] = {0, a, b, PngAverage(a, b, c), PngPaeth(a, b, c)};
  return byType[type];
}

// CALIC's GAP in rational numbers, rounded to the nearest (halves up), held to 0..255.
int Gap(int W, int WW, int N, int NW, int NE, int NN, int NNE) {
  const int dh = std::abs(W - WW) + std::abs(N - NW) + std::abs(N - NE);
  const int dv = std::abs(W - NW) + std::abs(N - NN) + std::abs(NE - NNE);
  if (dv - dh > 80) return W;
  if (dv - dh < -80) return N;
  double p = (W + N) / 2.0 + (NE - NW) / 4.0;
  if (dv - dh > 32) {
    p = (p + W) / 2;
  } else if (dv - dh > 8) {
    p = (3 * p + W) / 4;
  } else if (dv - dh < -32) {
    p = (p + N) / 2;
  } else if (dv - dh < -8) {
    p = (3 * p + N) / 4;
  }
  return std::clamp(static_cast<int>(std::floor(p + 0.5)), 0, 255);
}

// Sample k of channel c in the row `rows[r]` (0 the row predicted, 1 the row above, 2 the row
// two above), extended as JPEG-LS extends rows: left of its first pixel a row repeats the first
// pixel of the row above it, right of its last pixel it repeats that pixel.
int GapSample(const std::array<const Bytes*, 3>& rows, int width, int channels, int r, int k,
              int c) {
  if (k < 0) return r == 2 ? 0 : GapSample(rows, width, channels, r + 1, 0, c);  // r 2: unasked
  return At(*rows[static_cast<std::size_t>(r)], std::min(k, width - 1) * channels + c);
}
int GapOfSample(const std::array<const Bytes*, 3>& rows, int width, int channels, int k, int c) {
  const auto S = [&](int r, int dk) { return GapSample(rows, width, channels, r, k + dk, c); };
  return Gap(S(0, -1), S(0, -2), S(1, 0), S(1, -1), S(1, 1), S(2, 0), S(2, 1));
}

// JPEG 2000's reversible colour transform with every step modulo 256: U = B - G and
// V = R - G as signed bytes, stored plus 128; Y = G + floor((U + V) / 4).
int SignedByte(int v) { return (v & 255) < 128 ? (v & 255) : (v & 255) - 256; }
int QuarterDown(int v) { return static_cast<int>(std::floor(v / 4.0)); }
std::array<int, 3> ToRct(int b, int g, int r) {
  const int u = SignedByte(b - g), v = SignedByte(r - g);
  return {(g + QuarterDown(u + v)) & 255, u + 128, v + 128};
}
std::array<int, 3> FromRct(const std::array<int, 3>& yuv) {  // b, g, r
  const int u = yuv[1] - 128, v = yuv[2] - 128;
  const int g = (yuv[0] - QuarterDown(u + v)) & 255;
  return {(u + g) & 255, g, (v + g) & 255};
}
// Pixel k of a row through the transform; left of the image black, transformed.
std::array<int, 3> RctAt(const Bytes& row, int k) {
  if (k < 0) return ToRct(0, 0, 0);
  return ToRct(At(row, 3 * k), At(row, 3 * k + 1), At(row, 3 * k + 2));
}

// predict(a, b, c) on each channel with its own left, above and upper-left samples, 0 outside
// the image; channel c's residuals to plane c.
void EachChannel(const Row& row, Planes& out, int (*predict)(int, int, int)) {
  const int ch = row.channels;
  for (int k = 0; k < row.Pixels(); ++k) {
    for (int c = 0; c < ch; ++c) {
      const int i = k * ch + c;
      const int a = k > 0 ? At(row.x, i - ch) : 0, b = At(row.above, i);
      const int ul = k > 0 ? At(row.above, i - ch) : 0;
      out.p[c + 1].push_back(W(At(row.x, i) - predict(a, b, ul)));
    }
  }
}

void GapChannels(const Row& row, Planes& out) {
  const std::array<const Bytes*, 3> rows = {&row.x, &row.above, &row.above2};
  for (int k = 0; k < row.Pixels(); ++k) {
    for (int c = 0; c < row.channels; ++c) {
      const int x = At(row.x, k * row.channels + c);
      out.p[c + 1].push_back(W(x - GapOfSample(rows, row.width, row.channels, k, c)));
    }
  }
}

void RctMed(const Row& row, Planes& out) {
  for (int k = 0; k < row.Pixels(); ++k) {
    const auto x = RctAt(row.x, k), a = RctAt(row.x, k - 1);
    const auto b = RctAt(row.above, k), ul = RctAt(row.above, k - 1);
    for (int c = 0; c < 3; ++c) out.p[c + 1].push_back(W(x[c] - Med(a[c], b[c], ul[c])));
  }
}

// Each of PNG's five filters on the row; the first of least sum of |residual as signed byte|.
void PngAdaptive(const Row& row, Planes& out) {
  if (row.n == 0) return;
  const int bpp = row.channels;
  Bytes best;
  int bestSum = 0, choice = 0;
  for (int type = 0; type < 5; ++type) {
    Bytes r;
    int sum = 0;
    for (int i = 0; i < row.n; ++i) {
      const int a = i >= bpp ? At(row.x, i - bpp) : 0, ul = i >= bpp ? At(row.above, i - bpp) : 0;
      r.push_back(W(At(row.x, i) - PngFilter(type, a, At(row.above, i), ul)));
      sum += std::abs(SignedByte(r.back()));
    }
    if (type == 0 || sum < bestSum) {
      best = r;
      bestSum = sum;
      choice = type;
    }
  }
  out.p[1].insert(out.p[1].end(), best.begin(), best.end());
  out.p[2].push_back(W(choice));
}

using Reference = std::function<void(const Row&, Planes&)>;

// By the catalogue's names.
const std::map<std::string, Reference, std::less<>> kReferences = {
    {"p0", [](const Row& r, Planes& o) { Bytewise(r, o, Raw, false); }},
    {"p1hor", [](const Row& r, Planes& o) { Bytewise(r, o, Hor, false); }},
    {"p1ver", [](const Row& r, Planes& o) { Bytewise(r, o, Ver, false); }},
    {"p1avg", [](const Row& r, Planes& o) { Bytewise(r, o, Avg, false); }},
    {"p1pae", [](const Row& r, Planes& o) { Bytewise(r, o, Pae, false); }},
    {"p1horA", [](const Row& r, Planes& o) { Variant(r, o, true, false, false); }},
    {"p1horB", [](const Row& r, Planes& o) { Variant(r, o, true, true, false); }},
    {"p1verA", [](const Row& r, Planes& o) { Variant(r, o, false, false, false); }},
    {"p1verB", [](const Row& r, Planes& o) { Variant(r, o, false, true, false); }},
    {"p2hor", [](const Row& r, Planes& o) { Bytewise(r, o, Hor2, true); }},
    {"s0", [](const Row& r, Planes& o) { PerChannel(r, o, Raw, false, false); }},
    {"s1hor", [](const Row& r, Planes& o) { PerChannel(r, o, Hor, true, false); }},
    {"s1ver", [](const Row& r, Planes& o) { PerChannel(r, o, Ver, false, false); }},
    {"s1avg", [](const Row& r, Planes& o) { PerChannel(r, o, Avg, true, false); }},
    {"s1pae", [](const Row& r, Planes& o) { PerChannel(r, o, Pae, true, false); }},
    {"s1horA", [](const Row& r, Planes& o) { Variant(r, o, true, false, true); }},
    {"s1horB", [](const Row& r, Planes& o) { Variant(r, o, true, true, true); }},
    {"s1verA", [](const Row& r, Planes& o) { Variant(r, o, false, false, true); }},
    {"s1verB", [](const Row& r, Planes& o) { Variant(r, o, false, true, true); }},
    {"s2hor", [](const Row& r, Planes& o) { PerChannel(r, o, Hor2, true, true); }},
    {"png-paeth", [](const Row& r, Planes& o) { EachChannel(r, o, PngPaeth); }},
    {"med", [](const Row& r, Planes& o) { EachChannel(r, o, Med); }},
    {"gap", GapChannels},
    {"png-avg", [](const Row& r, Planes& o) { EachChannel(r, o, PngAverage); }},
    {"rct-med", RctMed},
    {"png-adaptive", PngAdaptive},
};

// A whole run of `reference` on `file`: the header bytes seed the first row, rows are cut
// from byte 54 on, padding goes to plane 1 as read. m is Left2Pix[1..3], carried in and out
// as the tool carries it across runs.
Planes WholeRun(const Bytes& file, const Reference& reference, std::array<int, 4>& m) {
  Planes out;
  const int channels = file[28] == 8 ? 1 : 3;
  const int rowBytes = (file[19] * 256 + file[18]) * channels;
  const int pad = rowBytes % 4 ? 4 - rowBytes % 4 : 0;
  Bytes prev(std::max(rowBytes, 64) + 3, 0);  // PrevRow: the header first
  std::copy(file.begin(), file.begin() + 54, prev.begin());
  Bytes prev2(prev.size(), 0);  // the row two above: zeros for the first two rows
  Bytes row(rowBytes + 3, 0);   // RowBuf: zeros, then each row as read
  std::size_t pos = 54;
  for (bool first = true;; first = false) {
    std::array<int, 4> l{};
    for (int c = 1; c <= channels; ++c) l[c] = prev[c];  // seed from the row two above
    if (!first) prev2 = prev;
    std::copy(row.begin(), row.begin() + rowBytes, prev.begin());
    const int n = static_cast<int>(std::min<std::size_t>(rowBytes, file.size() - pos));
    std::copy(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos) + n,
              row.begin());
    pos += static_cast<std::size_t>(n);
    reference(Row{row, n, prev, l, m, prev2, channels, rowBytes / channels}, out);
    int last = n;
    if (n > 0 && pad > 0) {
      const int got = static_cast<int>(std::min<std::size_t>(pad, file.size() - pos));
      out.p[1].insert(out.p[1].end(), file.begin() + static_cast<long>(pos),
                      file.begin() + static_cast<long>(pos) + got);
      pos += static_cast<std::size_t>(got);
      last = got;
    }
    if (last == 0) break;
  }
  return out;
}

class WholeRunTest : public ::testing::Test {
 protected:
  // Every row of the catalogue in turn on one working state, as the window's sweep runs them.
  // An 8-bit image runs predictor 0 for a row it does not take.
  void Check(const std::string& what, const Bytes& image) {
    test::WriteBytes(dir / "a.bmp", image);
    display.input = dir / "a.bmp";
    const int channels = image[28] == 8 ? 1 : 3;
    for (const Predictor& row : Predictors()) {
      SCOPED_TRACE(what + " " + std::string(row.name));
      const bool taken = channels == 3 || row.eightBit;
      const auto reference = kReferences.find(taken ? row.name : "p0");
      if (reference == kReferences.end()) {
        std::cout << "[ NOTE     ] " << row.name << " has no reference run\n";
        continue;
      }
      const Planes want = WholeRun(image, reference->second, m);
      state->PredNo = static_cast<std::uint8_t>(row.number);
      engine.ConvertAndPack();
      for (int c = 1; c <= PlaneCount(taken ? row : *PredictorByNumber(0), channels); ++c) {
        EXPECT_EQ(test::ReadBytes(dir / ("a.bmp" + std::to_string(c))), want.p[c]) << "plane " << c;
      }
    }
  }
  test::TempDir dir;
  std::unique_ptr<WorkingState> state = std::make_unique<WorkingState>();
  test::RecordingDisplay display;
  test::CountingPacker packer;
  ConversionEngine engine{*state, display, packer};
  std::array<int, 4> m{};  // the reference's Left2Pix, carried like the tool's
};

TEST_F(WholeRunTest, EveryPredictorMatchesTheReference) {
  // Odd widths give padding; the cut images end inside a pixel, inside the padding, and
  // right after a row's data.
  Bytes cutInPixel = test::PatternBitmap24(5, 4, 3);
  cutInPixel.resize(cutInPixel.size() - 16 - 6);
  Bytes cutInPadding = test::PatternBitmap24(5, 3, 4);
  cutInPadding.pop_back();
  Bytes cutAfterData = test::PatternBitmap24(3, 3, 5);
  cutAfterData.resize(cutAfterData.size() - 3);
  Check("24-bit 7 wide", test::PatternBitmap24(7, 6, 2));
  Check("24-bit cut inside a pixel", cutInPixel);
  Check("24-bit cut inside the padding", cutInPadding);
  Check("24-bit cut after a row's data", cutAfterData);
  Check("8-bit 7 wide", test::PatternBitmap8(7, 5, 6));
  Check("8-bit 4 wide", test::PatternBitmap8(4, 3, 7));
}

// What the catalogue says of a row is what a run does: which planes it fills, and whether an
// 8-bit image takes it or runs predictor 0 after the message.
TEST_F(WholeRunTest, LayoutAndEightBitRulesComeFromTheRow) {
  const std::uint32_t w = 5, h = 3;
  const Bytes rgb = test::PatternBitmap24(w, h, 3), pal = test::PatternBitmap8(w, h, 4);
  const std::size_t stride = (3 * w + 3) / 4 * 4;
  for (const Predictor& row : Predictors()) {
    SCOPED_TRACE(row.name);
    test::WriteBytes(dir / "a.bmp", rgb);
    display.input = dir / "a.bmp";
    state->PredNo = static_cast<std::uint8_t>(row.number);
    engine.ConvertAndPack();
    std::vector<std::size_t> sizes;
    for (int c = 1; c <= 3; ++c)
      sizes.push_back(test::ReadBytes(dir / ("a.bmp" + std::to_string(c))).size());
    if (row.layout == Layout::Planar) {
      EXPECT_EQ(sizes, (std::vector<std::size_t>{w * h + (stride - 3 * w) * h, w * h, w * h}));
    } else {
      // A row that chooses writes its choices, a byte a row, to plane 2.
      EXPECT_EQ(sizes, (std::vector<std::size_t>{stride * h, row.choices ? h : 0, 0}));
    }

    test::WriteBytes(dir / "a.bmp", pal);
    display.messages.clear();
    state->PredNo = static_cast<std::uint8_t>(row.number);
    engine.ConvertAndPack();
    EXPECT_EQ(test::ReadBytes(dir / "a.bmp1").size(), pal.size() - 54);
    if (row.choices && row.eightBit) {  // 131 rows of 5 bytes and 3 of padding, the palette's too
      EXPECT_EQ(test::ReadBytes(dir / "a.bmp2").size(), (pal.size() - 54) / 8);
    }
    EXPECT_EQ(state->PredNo, row.eightBit ? row.number : 0u);
    EXPECT_EQ(display.messages.size(), row.eightBit ? 0u : 1u);
  }
}

TEST_F(WholeRunTest, SecondOrderStateCarriesOverBetweenRuns) {
  const Bytes image = test::PatternBitmap24(4, 3, 9);
  test::WriteBytes(dir / "a.bmp", image);
  display.input = dir / "a.bmp";
  state->PredNo = 9;
  engine.ConvertAndPack();
  const Bytes first = test::ReadBytes(dir / "a.bmp1");
  const std::uint8_t carried = state->Left2Pix[1];
  engine.ConvertAndPack();
  const Bytes second = test::ReadBytes(dir / "a.bmp1");
  ASSERT_EQ(first.size(), second.size());
  // The first run started from 0; the second from what the first one left.
  EXPECT_EQ(first[0], W(image[54] - 2 * 'M'));
  EXPECT_EQ(second[0], W(image[54] - 2 * 'M' + carried));
  EXPECT_TRUE(std::equal(first.begin() + 1, first.end(), second.begin() + 1));
}

// ---------------------------------------------------------------------------------------------
// Decoders: what a run wrote (header and planes) back to the bitmap's bytes after the header.

// One row to decode: n bytes of it in the file (short at the end), its residuals as the run
// wrote them (r[1]: n bytes, interleaved; or r[1..channels]: a byte a pixel), its choice, the
// decoded rows above (zeros above the image), and the window's carried left neighbours.
struct Coded {
  int n;
  int channels;
  int width;
  std::array<Bytes, 4> r;
  int choice;
  const Bytes& above;
  const Bytes& above2;
  std::array<int, 4>& l;
  std::array<int, 4>& m;
  int Pixels() const { return (n + channels - 1) / channels; }
};
// Gives back the row's bytes, n at least.
using Decoder = std::function<Bytes(const Coded&)>;

Bytes Take(const Bytes& plane, std::size_t& at, std::size_t count) {
  if (at + count > plane.size()) throw std::out_of_range("a plane ends early");
  const auto from = plane.begin() + static_cast<long>(at);
  at += count;
  return Bytes(from, from + static_cast<long>(count));
}

// The bytes after the header of the bitmap a run of `row` converted; the file's size is in
// the header. `m` is Left2Pix as the run started.
Bytes Decode(const PlanesInMemory& run, const Predictor& row, const Decoder& decode,
             std::array<int, 4> m) {
  const Bytes& header = run.header;
  const int channels = header[28] == 8 ? 1 : 3;
  const int rowBytes = (header[19] * 256 + header[18]) * channels;
  const int pad = rowBytes % 4 ? 4 - rowBytes % 4 : 0;
  std::size_t left = (header[2] | header[3] << 8 | header[4] << 16 | header[5] << 24) - 54u;
  const int planes = row.layout == Layout::Planar ? channels : 1;
  std::array<std::size_t, 4> at{};  // what has been read of each plane
  Bytes prev(std::max(rowBytes, 64) + 3, 0), prev2(prev.size(), 0), x(rowBytes + 3, 0), out;
  std::copy(header.begin(), header.begin() + 54, prev.begin());
  for (bool first = true; left > 0; first = false) {
    std::array<int, 4> l{};
    for (int c = 1; c <= channels; ++c) l[c] = prev[c];
    if (!first) prev2 = prev;
    std::copy(x.begin(), x.begin() + rowBytes, prev.begin());
    Coded coded{static_cast<int>(std::min<std::size_t>(rowBytes, left)),
                channels,
                rowBytes / channels,
                {},
                0,
                prev,
                prev2,
                l,
                m};
    for (int c = 1; c <= planes; ++c) {
      const int count = planes == 1 ? coded.n : coded.Pixels();
      coded.r[c] = Take(run.planes[c - 1], at[c], static_cast<std::size_t>(count));
    }
    if (row.choices) coded.choice = Take(run.planes[kChoicePlane - 1], at[kChoicePlane], 1)[0];
    const Bytes bytes = decode(coded);
    std::copy(bytes.begin(), bytes.begin() + coded.n, x.begin());
    out.insert(out.end(), x.begin(), x.begin() + coded.n);
    left -= static_cast<std::size_t>(coded.n);
    const Bytes padding = Take(run.planes[0], at[1], std::min<std::size_t>(pad, left));
    out.insert(out.end(), padding.begin(), padding.end());
    left -= padding.size();
  }
  for (int c = 1; c <= run.count; ++c) {
    EXPECT_EQ(at[c], run.planes[c - 1].size()) << "plane " << c << " has bytes left over";
  }
  return out;
}

// The window's twenty: each residual is its byte minus a prediction from bytes before it (in
// the row's order, pixel by pixel, channel by channel) and from the carried state, modulo
// 256. So a byte is its residual plus the prediction, which is what the reference leaves for
// the byte set to 0.
Decoder ByReference(const Reference& reference, Layout layout) {
  return [reference, layout](const Coded& coded) {
    Bytes x(static_cast<std::size_t>(coded.n) + 3, 0);
    const Row row{x,       coded.n,      coded.above,    coded.l,
                  coded.m, coded.above2, coded.channels, coded.width};
    const bool planar = layout == Layout::Planar && coded.channels == 3;
    for (int i = 0; i < coded.n; ++i) {
      std::array<int, 4> l = coded.l, m = coded.m;
      Planes trial;
      reference(Row{x, coded.n, coded.above, l, m, coded.above2, coded.channels, coded.width},
                trial);
      const auto p = static_cast<std::size_t>(planar ? i % 3 + 1 : 1);
      const auto k = static_cast<std::size_t>(planar ? i / 3 : i);
      x[static_cast<std::size_t>(i)] = W(coded.r[p][k] - trial.p[p][k]);
    }
    Planes again;
    reference(row, again);  // the carried state moves on
    return x;
  };
}

// The lab's rows, each the inverse of its formula: a sample is its residual plus the
// prediction from samples decoded before it.
Decoder EachChannelUndone(int (*predict)(int, int, int)) {
  return [predict](const Coded& coded) {
    const int ch = coded.channels;
    Bytes x(static_cast<std::size_t>(coded.Pixels() * ch));
    for (int k = 0; k < coded.Pixels(); ++k) {
      for (int c = 0; c < ch; ++c) {
        const int i = k * ch + c;
        const int a = k > 0 ? At(x, i - ch) : 0, b = At(coded.above, i);
        const int ul = k > 0 ? At(coded.above, i - ch) : 0;
        x[static_cast<std::size_t>(i)] = W(At(coded.r[c + 1], k) + predict(a, b, ul));
      }
    }
    return x;
  };
}

Bytes GapUndone(const Coded& coded) {
  Bytes x(static_cast<std::size_t>(coded.Pixels() * coded.channels));
  const std::array<const Bytes*, 3> rows = {&x, &coded.above, &coded.above2};
  for (int k = 0; k < coded.Pixels(); ++k) {
    for (int c = 0; c < coded.channels; ++c) {
      x[static_cast<std::size_t>(k * coded.channels + c)] =
          W(At(coded.r[c + 1], k) + GapOfSample(rows, coded.width, coded.channels, k, c));
    }
  }
  return x;
}

Bytes RctMedUndone(const Coded& coded) {
  Bytes x;
  std::array<int, 3> left = RctAt(x, -1);  // Y, U, V of the pixel decoded before
  for (int k = 0; k < coded.Pixels(); ++k) {
    const auto b = RctAt(coded.above, k), ul = RctAt(coded.above, k - 1);
    std::array<int, 3> yuv{};
    for (int c = 0; c < 3; ++c) yuv[c] = (At(coded.r[c + 1], k) + Med(left[c], b[c], ul[c])) & 255;
    for (const int v : FromRct(yuv)) x.push_back(W(v));
    left = yuv;
  }
  return x;
}

Bytes PngAdaptiveUndone(const Coded& coded) {
  Bytes x(static_cast<std::size_t>(coded.n));
  const int bpp = coded.channels;
  for (int i = 0; i < coded.n; ++i) {
    const int a = i >= bpp ? At(x, i - bpp) : 0, ul = i >= bpp ? At(coded.above, i - bpp) : 0;
    x[static_cast<std::size_t>(i)] =
        W(At(coded.r[1], i) + PngFilter(coded.choice, a, At(coded.above, i), ul));
  }
  return x;
}

// By the catalogue's names: the lab's rows by their inverses, the window's through their
// references.
std::map<std::string, Decoder, std::less<>> Decoders() {
  std::map<std::string, Decoder, std::less<>> decoders = {
      {"png-paeth", EachChannelUndone(PngPaeth)},
      {"med", EachChannelUndone(Med)},
      {"gap", GapUndone},
      {"png-avg", EachChannelUndone(PngAverage)},
      {"rct-med", RctMedUndone},
      {"png-adaptive", PngAdaptiveUndone},
  };
  for (const Predictor& row : Predictors()) {
    const auto reference = kReferences.find(row.name);
    if (row.windowItem.empty() || reference == kReferences.end()) continue;
    decoders.emplace(std::string(row.name), ByReference(reference->second, row.layout));
  }
  return decoders;
}

Bytes RandomBitmap(std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                   std::uint32_t seed) {
  const std::uint32_t stride = (width * bits / 8 + 3) / 4 * 4;
  Bytes data((bits == 8 ? 1024 : 0) + std::size_t{stride} * height);
  for (auto& byte : data) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return test::Bitmap(width, static_cast<std::int32_t>(height), bits, data);
}

// Rows wider than the kernels' vector loops, whole and cut inside a row, so that every loop's
// body and its remainder are compared; rows narrower than four bytes, whose row-start seeds
// read the header all through the run.
TEST_F(WholeRunTest, WideAndNarrowRowsMatchTheReference) {
  Bytes cutWide = RandomBitmap(67, 5, 24, 8);
  cutWide.resize(cutWide.size() - 2 * 204 + 100);
  Check("24-bit random bytes, 67 wide", RandomBitmap(67, 6, 24, 9));
  Check("24-bit random bytes, cut inside a row", cutWide);
  Check("8-bit random bytes, 131 wide", RandomBitmap(131, 6, 8, 10));
  Check("24-bit one pixel wide", RandomBitmap(1, 5, 24, 11));
  Check("8-bit one pixel wide", RandomBitmap(1, 5, 8, 12));
  Check("8-bit three pixels wide", RandomBitmap(3, 5, 8, 13));
}

// Every row's run decodes back to the bitmap, on bitmaps whose bytes wrap every formula (the
// lifting steps, GAP's limits) and whose rows the palette's bytes straddle; every row in
// catalogue order on one working state, as the lab runs them.
TEST(RoundTrip, EveryRunDecodesToTheBitmap) {
  test::TempDir dir;
  const auto decoders = Decoders();
  auto state = std::make_unique<WorkingState>();
  ConversionEngine engine(*state);
  PlanesInMemory run;
  const std::pair<const char*, Bytes> images[] = {
      {"24-bit 7 wide", test::PatternBitmap24(7, 6, 2)},
      {"24-bit random bytes", RandomBitmap(5, 7, 24, 3)},
      {"24-bit one pixel wide", RandomBitmap(1, 4, 24, 4)},
      {"8-bit 7 wide", test::PatternBitmap8(7, 5, 6)},
      {"8-bit random bytes, 37 wide", RandomBitmap(37, 4, 8, 5)},
  };
  for (const auto& [what, image] : images) {
    test::WriteBytes(dir / "a.bmp", image);
    for (const Predictor& row : Predictors()) {
      SCOPED_TRACE(std::string(what) + " " + std::string(row.name));
      if (image[28] == 8 && !row.eightBit) continue;
      const auto decoder = decoders.find(row.name);
      if (decoder == decoders.end()) {
        ADD_FAILURE() << "no decoder";
        continue;
      }
      std::array<int, 4> m{};
      for (int c = 1; c <= 3; ++c) m[c] = state->Left2Pix[c];
      state->PredNo = static_cast<std::uint8_t>(row.number);
      ASSERT_EQ(engine.Convert(dir / "a.bmp", run), RunOutcome::Converted);
      EXPECT_EQ(Decode(run, row, decoder->second, m), Bytes(image.begin() + 54, image.end()));
    }
  }
}

// Rows built for one filter each: alternating 0 and 1 over zeros (none; above and average tie
// it), a ramp (left; Paeth ties it), the ramp again (above; Paeth ties it), each byte the mean
// of its left and upper neighbours (average), and 150 throughout, whose first pixel costs
// Paeth 100 against the ramp's 50 above it but left 106 (Paeth).
TEST(PngAdaptive, EachRowTakesTheFilterItWasBuiltFor) {
  constexpr int kWidth = 16, kBytes = 3 * kWidth;
  std::vector<Bytes> rows(5, Bytes(kBytes));
  for (int i = 0; i < kBytes; ++i) {
    rows[0][i] = W(i / 3 % 2);
    rows[1][i] = rows[2][i] = W(100 + 2 * (i / 3));
    rows[3][i] = W(((i >= 3 ? rows[3][i - 3] : 0) + rows[2][i]) / 2);
    rows[4][i] = 150;
  }
  Bytes data;
  for (const Bytes& row : rows) data.insert(data.end(), row.begin(), row.end());
  test::TempDir dir;
  test::WriteBytes(dir / "a.bmp", test::Bitmap(kWidth, 5, 24, data));
  auto state = std::make_unique<WorkingState>();
  ConversionEngine engine(*state);
  PlanesInMemory run;
  state->PredNo = static_cast<std::uint8_t>(PredictorByName("png-adaptive")->number);
  ASSERT_EQ(engine.Convert(dir / "a.bmp", run), RunOutcome::Converted);
  EXPECT_EQ(run.count, 3);
  EXPECT_EQ(run.planes[kChoicePlane - 1], (Bytes{0, 1, 2, 3, 4}));
  EXPECT_TRUE(run.planes[2].empty());
  // The residuals of the chosen filters: the two ramps' 2s and the mean row's 0s.
  EXPECT_EQ(run.planes[0][kBytes + 5], 2);
  EXPECT_EQ(run.planes[0][2 * kBytes + 5], 0);
  EXPECT_TRUE(std::all_of(run.planes[0].begin() + 3 * kBytes, run.planes[0].begin() + 4 * kBytes,
                          [](std::uint8_t r) { return r == 0; }));
}

// The png-paeth row takes PNG's distances in bytes, |p - c| held at 255: the same choice as PNG's
// own on every triple.
TEST(PredictorKernel, PngPaethInBytesChoosesAsPngOnEveryTriple) {
  int wrong = 0;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c = 0; c < 256; ++c)
        wrong +=
            PngPaethChoice(std::uint8_t(a), std::uint8_t(b), std::uint8_t(c)) != PngPaeth(a, b, c);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ravek
