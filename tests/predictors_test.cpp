// SPDX-License-Identifier: MIT
// The predictor kernel against the worked examples, and whole runs of every predictor against
// a plain reference written straight from the formulas.
#include "engine/predictors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "engine/conversion.hpp"
#include "tests/support/test_support.hpp"

namespace ravek {
namespace {

using test::Bytes;
using Triple = std::array<int, 3>;

// One call of ApplyPredictor on a prepared row. Plane bytes given as -1 are not checked, nor
// LeftPix where no value after the call is given; Left2Pix is always checked.
struct KernelCase {
  const char* name;  // the catalogue row
  const char* what;
  Bytes row;   // RowBuf from position 0
  Bytes prev;  // PrevRow from position 0
  Triple left;
  Triple left2;
  int bytesRead;
  std::vector<std::vector<int>> planes;  // expected PlaneBuf[1..]
  int outLen;
  std::optional<Triple> leftAfter;
  std::optional<Triple> left2After;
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
};

constexpr std::uint8_t kUntouched = 0xEE;

void Prepare(WorkingState& s, const KernelCase& c, unsigned predNo) {
  std::fill(s.RowBuf.begin(), s.RowBuf.begin() + 64, 0);
  std::fill(s.prevRowStore.begin(), s.prevRowStore.begin() + 64, 0);
  std::copy(c.row.begin(), c.row.end(), s.RowBuf.begin());
  std::copy(c.prev.begin(), c.prev.end(), s.PrevRow);
  for (int p = 1; p <= 3; ++p)
    std::fill(s.PlaneBuf[p].begin(), s.PlaneBuf[p].begin() + 64, kUntouched);
  for (int ch = 1; ch <= 3; ++ch) {
    s.LeftPix[ch] = static_cast<std::uint8_t>(c.left[ch - 1]);
    s.Left2Pix[ch] = static_cast<std::uint8_t>(c.left2[ch - 1]);
  }
  s.RowBytes = 6;
  s.Channels = 3;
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
        EXPECT_EQ(s->InPos, 3 * s->OutLen);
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
// 0), and each channel's left neighbours l and m, carried from row to row (m across runs too).
struct Row {
  const Bytes& x;
  int n;
  const Bytes& above;
  std::array<int, 4>& l;
  std::array<int, 4>& m;
  int U(int i) const { return i < 0 ? 0 : above[static_cast<std::size_t>(i)]; }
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
  Bytes row(rowBytes + 3, 0);  // RowBuf: zeros, then each row as read
  std::size_t pos = 54;
  for (;;) {
    std::array<int, 4> l{};
    for (int c = 1; c <= channels; ++c) l[c] = prev[c];  // seed from the row two above
    std::copy(row.begin(), row.begin() + rowBytes, prev.begin());
    const int n = static_cast<int>(std::min<std::size_t>(rowBytes, file.size() - pos));
    std::copy(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos) + n,
              row.begin());
    pos += static_cast<std::size_t>(n);
    reference(Row{row, n, prev, l, m}, out);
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
      for (int c = 1; c <= channels; ++c) {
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
      EXPECT_EQ(sizes, (std::vector<std::size_t>{stride * h, 0, 0}));
    }

    test::WriteBytes(dir / "a.bmp", pal);
    display.messages.clear();
    state->PredNo = static_cast<std::uint8_t>(row.number);
    engine.ConvertAndPack();
    EXPECT_EQ(test::ReadBytes(dir / "a.bmp1").size(), pal.size() - 54);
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

}  // namespace
}  // namespace ravek
