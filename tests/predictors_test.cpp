// SPDX-License-Identifier: MIT
// The predictor kernel against the worked examples, and whole runs of every predictor against
// a plain reference written straight from the formulas.
#include "engine/predictors.hpp"

#include <gtest/gtest.h>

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
  const char* what;
  unsigned predNo;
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
    {"p1hor", 1, {10, 20, 5}, {}, {7, 0, 0}, {}, 3, {{3, 10, 241}}, 3, Triple{5, 0, 0}, {}},
    {"p2hor",
     9,
     {10, 20, 5},
     {},
     {7, 0, 0},
     {3, 0, 0},
     3,
     {{255, 7, 231}},
     3,
     Triple{5, 0, 0},
     Triple{20, 0, 0}},
    {"p2hor one byte",
     9,
     {10, 20, 5},
     {},
     {7, 0, 0},
     {3, 0, 0},
     1,
     {{255}},
     1,
     Triple{10, 0, 0},
     Triple{7, 0, 0}},
    {"p1avg whole sum", 3, {0}, {255}, {255, 0, 0}, {}, 1, {{1}}, 1, {}, {}},
    {"p1ver", 2, {5, 0}, {7, 255}, {}, {}, 2, {{254, 1}}, 2, {}, {}},
    // Paeth at position 1: a = left (row byte 0), b = above, c = upper-left.
    {"p1pae estimate 94 chooses c", 4, {200, 60}, {50, 200}, {}, {}, 2, {{-1, 10}}, 2, {}, {}},
    {"p1pae estimate 255 chooses c", 4, {0, 5}, {2, 1}, {}, {}, 2, {{-1, 3}}, 2, {}, {}},
    {"p1pae tie b and c goes to b", 4, {0, 40}, {10, 30}, {}, {}, 2, {{-1, 10}}, 2, {}, {}},
    {"p1pae tie a and c goes to a", 4, {30, 40}, {10, 0}, {}, {}, 2, {{-1, 10}}, 2, {}, {}},
    {"p1pae all equal", 4, {77, 80}, {77, 77}, {}, {}, 2, {{-1, 3}}, 2, {}, {}},
    {"p1pae upper-left of position 0 is 0", 4, {100}, {0}, {100, 0, 0}, {}, 1, {{0}}, 1, {}, {}},
    {"p1horA", 5, {10, 20, 30}, {}, {1, 2, 3}, {}, 3, {{9, 9, 18}}, 3, Triple{10, 20, 30}, {}},
    {"p1horB", 6, {10, 20, 30}, {}, {1, 2, 3}, {}, 3, {{9, 9, 9}}, 3, Triple{10, 20, 30}, {}},
    {"p1verA", 7, {10, 20, 30}, {1, 2, 3}, {4, 5, 6}, {}, 3, {{9, 9, 18}}, 3, Triple{4, 5, 6}, {}},
    {"p1verB", 8, {10, 20, 30}, {1, 2, 3}, {4, 5, 6}, {}, 3, {{9, 9, 9}}, 3, Triple{4, 5, 6}, {}},
    {"p1horA partial last pixel",
     5,
     {10, 20, 30, 40, 50, 60},
     {},
     {1, 2, 3},
     {},
     4,
     {{9, 9, 18, 30, 0, 0}},
     6,
     Triple{40, 50, 60},
     {}},
    {"p1verB partial last pixel",
     8,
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
    {"s0 one pixel", 10, {10, 20, 30}, {}, {}, {}, 3, {{10}, {20}, {30}}, 1, {}, {}},
    {"s0 short read takes the last pixel whole",
     10,
     {1, 2, 3, 4, 5, 6},
     {},
     {},
     {},
     4,
     {{1, 4}, {2, 5}, {3, 6}},
     2,
     {},
     {}},
    {"s1hor", 11, {0, 9, 9}, {}, {1, 9, 9}, {}, 3, {{255}, {0}, {0}}, 1, Triple{0, 9, 9}, {}},
    {"s1ver", 12, {0, 9, 9}, {1, 9, 10}, {}, {}, 3, {{255}, {0}, {255}}, 1, {}, {}},
    {"s1avg whole sum",
     13,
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
    {"s1pae left chosen where PNG picks above",
     14,
     {0, 150, 0},
     {255, 0, 0},
     {0, 100, 0},
     {},
     3,
     {{-1}, {50}, {-1}},
     1,
     {},
     {}},
    {"s1pae all equal chooses left",
     14,
     {0, 80, 0},
     {77, 77, 0},
     {0, 77, 0},
     {},
     3,
     {{-1}, {3}, {-1}},
     1,
     {},
     {}},
    {"s1pae above chosen",
     14,
     {0, 40, 0},
     {20, 10, 0},
     {0, 25, 0},
     {},
     3,
     {{-1}, {30}, {-1}},
     1,
     {},
     {}},
    {"s1horA", 15, {5, 7, 12}, {}, {0, 0, 0}, {}, 3, {{5}, {2}, {7}}, 1, Triple{5, 7, 12}, {}},
    {"s1horB", 16, {5, 7, 12}, {}, {0, 0, 0}, {}, 3, {{5}, {2}, {5}}, 1, Triple{5, 7, 12}, {}},
    {"s1verA",
     17,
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
     18,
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
     19,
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

void Prepare(WorkingState& s, const KernelCase& c) {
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
  s.PredNo = static_cast<std::uint8_t>(c.predNo);
}

TEST(PredictorKernel, WorkedExamples) {
  auto s = std::make_unique<WorkingState>();
  for (const auto& c : kKernelCases) {
    SCOPED_TRACE(std::string(PredictorName(c.predNo)) + ": " + c.what);
    Prepare(*s, c);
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
    if (c.predNo >= 10) {
      EXPECT_EQ(s->InPos, 3 * s->OutLen);
    }
  }
}

TEST(PredictorKernel, EmptyReadChangesNothing) {
  auto s = std::make_unique<WorkingState>();
  for (unsigned p = 0; p < 20; ++p) {
    SCOPED_TRACE(PredictorName(p));
    const KernelCase c{"empty", p, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, 0, {}, 0, {}, {}};
    Prepare(*s, c);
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

// ---------------------------------------------------------------------------------------------
// Reference: a whole run written naively from the formulas, row by row, byte by byte.

struct Planes {
  Bytes p[4];
};

std::uint8_t W(int v) { return static_cast<std::uint8_t>(v & 0xFF); }

// m is Left2Pix[1..3], carried in and out as the tool carries it across runs.
Planes Reference(const Bytes& file, unsigned predNo, std::array<int, 4>& m) {
  Planes out;
  const int channels = file[28] == 8 ? 1 : 3;
  if (channels == 1 && predNo > 4) predNo = 0;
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
    auto U = [&](int i) { return i < 0 ? 0 : prev[i]; };
    if (predNo <= 4 || predNo == 9) {
      for (int i = 0; i < n; ++i) {
        const int x = row[i];
        int r = x;
        if (predNo == 1) r = x - l[1];
        if (predNo == 2) r = x - U(i);
        if (predNo == 3) r = x - (l[1] + U(i)) / 2;
        if (predNo == 4) r = x - PaethChoice(W(l[1]), W(U(i)), W(U(i - 1)));
        if (predNo == 9) r = x - 2 * l[1] + m[1];
        if (predNo == 9) m[1] = l[1];
        l[1] = x;
        out.p[1].push_back(W(r));
      }
    } else {
      for (int i = 0; i < n; i += 3) {
        int r[4], d[4];
        for (int c = 1; c <= 3; ++c) {
          const int x = row[i + c - 1], u = U(i + c - 1), v = U(i + c - 2);
          const bool hor = predNo == 5 || predNo == 6 || predNo == 15 || predNo == 16;
          d[c] = hor ? x - l[c] : x - u;
          switch (predNo) {
            case 10:
              r[c] = x;
              break;
            case 11:
              r[c] = x - l[c];
              break;
            case 12:
              r[c] = x - u;
              break;
            case 13:
              r[c] = x - (l[c] + u) / 2;
              break;
            case 14:
              r[c] = x - PaethChoice(W(l[c]), W(u), W(v));
              break;
            case 19:
              r[c] = x - 2 * l[c] + m[c];
              m[c] = l[c];
              break;
            default:
              break;
          }
          if (predNo != 12 && predNo != 10 && predNo != 7 && predNo != 8 && predNo != 17 &&
              predNo != 18) {
            l[c] = x;
          }
        }
        if (predNo <= 8 || (predNo >= 15 && predNo <= 18)) {
          const bool b = predNo == 6 || predNo == 8 || predNo == 16 || predNo == 18;
          r[1] = d[1];
          r[2] = d[2] - d[1];
          r[3] = b ? d[3] - d[2] : d[3] - d[1];
        }
        for (int c = 1; c <= 3; ++c) {
          if (predNo <= 9) {
            out.p[1].push_back(W(r[c]));
          } else {
            out.p[c].push_back(W(r[c]));
          }
        }
      }
    }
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
  void Check(const std::string& what, const Bytes& image) {
    test::WriteBytes(dir / "a.bmp", image);
    display.input = dir / "a.bmp";
    const int channels = image[28] == 8 ? 1 : 3;
    for (unsigned p = 0; p < 20; ++p) {
      SCOPED_TRACE(what + " " + std::string(PredictorName(p)));
      const Planes want = Reference(image, p, m);
      state->PredNo = static_cast<std::uint8_t>(p);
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
