// SPDX-License-Identifier: MIT
// Formula predictors: the textbook rows written as formulas against the built-in wide rows,
// round trips through the decoder (the tree evaluated sample by sample, independent of the row
// steps), single predictions worked by hand, and the parser's errors with their positions.
#include "engine/formula.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/wide_rows.hpp"
#include "imaging/input.hpp"
#include "tests/support/test_support.hpp"

namespace ravek {
namespace {

namespace fs = std::filesystem;
using Samples = std::vector<std::uint16_t>;

// Checks formula predictors from several sides. Synthetic and decoded pictures go through
// FormulaResiduals, whose output is compared with the residuals RunWide gives for a built-in row,
// or handed to FormulaDecode, which must return the original samples. Tables of small cases then
// pin down the arithmetic, what a formula reports that it reads, and the position and wording of
// parse errors. Picture owns its samples and a printable name; the helpers build pictures, and the
// tests name them in their traces so that a failure tells which input broke.
struct Picture {
  std::string name;
  std::uint32_t width = 0, height = 0;
  int channels = 1;
  int bits = 8;
  Samples samples;

  // The fields go in the order width, height, channels, bits, samples; the tests that build a
  // FormulaPicture in braces rely on the same order.
  FormulaPicture View() const { return {width, height, channels, bits, samples}; }
};

// Samples below 2^bits from a small generator, with runs and edges so that comparisons tie.
Picture Synthetic(std::uint32_t width, std::uint32_t height, int channels, int bits,
                  std::uint32_t seed) {
  Picture p{"synthetic " + std::to_string(width) + "x" + std::to_string(height) + "x" +
                std::to_string(channels) + " " + std::to_string(bits) + "-bit",
            width,
            height,
            channels,
            bits,
            {}};
  // The largest sample, also used as a mask: 255 for 8 bits, 65535 for 16, which still fits the
  // 16-bit sample type.
  const std::uint32_t most = (1u << bits) - 1;
  std::uint32_t x = seed;
  // The product is formed in size_t so that it cannot wrap at 32 bits. A width of 0 gives a
  // picture without samples, which the round-trip test uses.
  for (std::size_t i = 0; i < std::size_t{width} * height * std::size_t(channels); ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same samples on
    // each run and a failure can be repeated.
    x = x * 1664525u + 1013904223u;
    // The top two bits choose among four cases, because the low bits of such a generator repeat
    // after short periods. The noise case takes its sample from bit 8 upwards for the same reason.
    const std::uint32_t kind = x >> 30;
    // The third case is a slow staircase: i / 7 holds its value for seven samples, so i = 7 to 13
    // give 13 and i = 14 to 20 give 26, wrapped to the sample range.
    p.samples.push_back(static_cast<std::uint16_t>(kind == 0   ? 0
                                                   : kind == 1 ? most
                                                   : kind == 2 ? (i / 7 * 13) & most
                                                               : (x >> 8) & most));
  }
  return p;
}

fs::path SixteenDir() { return fs::path(RAVEK_SOURCE_DIR) / "../shared/testdata/sixteen"; }

// The shared 16-bit grey pictures, each also as 8-bit samples (its high bytes), and as RGB
// made of the picture and itself shifted one and two pixels left.
std::vector<Picture> RealPictures() {
  std::vector<Picture> out;
  for (const char* name : {"mr-small.png", "ct-small.png", "nm-strip.png"}) {
    const fs::path path = SixteenDir() / name;
    // A missing picture is passed over, not failed, so the result may be empty. One caller then
    // skips its test, the other goes on with synthetic pictures alone.
    if (!fs::exists(path)) continue;
    const imaging::Image image = imaging::DecodePng(test::ReadBytes(path.string())).image;
    if (image.Channels() != 1 || !image.Wide()) continue;
    Picture wide{std::string(name) + " 16-bit", image.width, image.height, 1, 16, image.wide};
    Picture narrow{std::string(name) + " 8-bit",
                   image.width,
                   image.height,
                   1,
                   8,
                   Samples(image.samples.begin(), image.samples.end())};
    // The braces copy both pictures into a list of const elements, so the grey one is copied again
    // into the result; only the RGB picture made here can be moved.
    for (const Picture& grey : {wide, narrow}) {
      Picture rgb{grey.name + " RGB", grey.width, grey.height, 3, grey.bits, {}};
      for (std::uint32_t y = 0; y < grey.height; ++y) {
        for (std::uint32_t x = 0; x < grey.width; ++x) {
          // The column is held to the last one, so the shift never reads into the next row: at
          // width 5, x = 3 takes columns 3, 4, 4 and x = 4 takes 4, 4, 4.
          for (std::uint32_t k = 0; k < 3; ++k)
            rgb.samples.push_back(
                grey.samples[std::size_t{y} * grey.width + std::min(x + k, grey.width - 1)]);
        }
      }
      out.push_back(grey);
      out.push_back(std::move(rgb));
    }
  }
  return out;
}

struct Equivalent {
  const char* row;
  const char* formula;
};
// The Paeth estimate is W + N - NW, so its distances to W, N and NW reduce to abs(N - NW), abs(W -
// NW) and abs(W + N - 2 * NW). The <= comparisons settle ties in the order W, N, NW. With W = 10,
// N = 20, NW = 12 the distances are 8, 2 and 6, and N is chosen.
const Equivalent kEquivalents[] = {
    {"med", "median(W, N, W + N - NW)"},
    {"png-avg", "(W + N) / 2"},
    {"png-paeth",
     "abs(N - NW) <= abs(W - NW) && abs(N - NW) <= abs(W + N - 2 * NW) ? W : "
     "abs(W - NW) <= abs(W + N - 2 * NW) ? N : NW"},
};

TEST(Formula, TextbookRowsAsFormulasGiveTheBuiltInRowsResiduals) {
  std::vector<Picture> pictures = RealPictures();
  // This must come before the synthetic pictures are added, as the list is never empty afterwards.
  if (pictures.empty()) GTEST_SKIP() << "no 16-bit pictures at " << SixteenDir();
  for (int channels : {1, 3}) {
    for (int bits : {8, 16}) pictures.push_back(Synthetic(700, 5, channels, bits, 11));
  }
  for (const Equivalent& e : kEquivalents) {
    const Predictor* row = PredictorByName(e.row);
    ASSERT_NE(row, nullptr) << e.row;
    const Formula f = Formula::Parse(e.formula);
    for (const Picture& p : pictures) {
      SCOPED_TRACE(std::string(e.row) + " on " + p.name);
      const WideRun expected =
          RunWide(*row, {p.width, p.height, p.channels, p.samples, UsedBits(p.samples)});
      const auto got = FormulaResiduals(f, p.View(), row->layout);
      // The plane counts must agree before the loop indexes both results with the same c.
      ASSERT_EQ(got.size(), expected.residuals.size());
      for (std::size_t c = 0; c < got.size(); ++c) {
        Samples want = expected.residuals[c];
        // Only the row's residuals are reduced to the picture's bits: 65533, which is -3 in 16
        // bits, becomes 253 at 8 bits. The formula's are compared as they come, so they must
        // already be below 2^bits.
        for (auto& r : want) r = static_cast<std::uint16_t>(r & ((1u << p.bits) - 1));
        ASSERT_EQ(got[c], want) << "plane " << c;
      }
    }
  }
}

// GAP as a formula, its thresholds times `scale`. The built-in row repeats pixels past the
// picture's left and right edges where a formula reads 0: the two agree inside the picture, two
// rows and two pixels in from the left and one from the right.
std::string GapFormula(int scale) {
  // Differences between rows less differences along the row. A positive value means the samples
  // change more downwards than across, so W is the better guess, otherwise N.
  const std::string d =
      "(abs(W - NW) + abs(N - NN) + abs(NE - NNE) - abs(W - WW) - abs(N - NW) - abs(N - NE))";
  // Four times the smooth estimate (W + N) / 2 + (NE - NW) / 4, kept whole so that nothing is
  // rounded before the final division.
  const std::string q = "(2 * (W + N) + NE - NW)";
  // The step from q to four times the favoured neighbour. Adding it once to 4 * q moves the
  // prediction a quarter of the way to that neighbour, adding it twice moves it half way.
  const std::string e = "(4 * (" + d + " > 0 ? W : N) - " + q + ")";
  // A comparison yields 1 or 0, so its text can serve as a factor. The products below put it in
  // parentheses because > binds more loosely than *.
  const auto over = [&](int threshold) {
    return "abs(" + d + ") > " + std::to_string(threshold * scale);
  };
  // The + 8 rounds the division by 16 to nearest. At scale 1 with W = 10, N = 20, NW = 12, NE = 22
  // and a difference of 40, q is 70 and e is -30, so (280 - 30 - 30 + 8) / 16 gives 14.
  return over(80) + " ? (" + d + " > 0 ? W : N) : (4 * " + q + " + (" + over(8) + ") * " + e +
         " + (" + over(32) + ") * " + e + " + 8) / 16";
}

TEST(Formula, GapAsAFormulaGivesTheBuiltInRowsResidualsInside) {
  std::vector<Picture> pictures = RealPictures();
  for (int channels : {1, 3}) {
    for (int bits : {8, 12, 16}) pictures.push_back(Synthetic(40, 9, channels, bits, 12));
  }
  const Predictor* row = PredictorByName("gap");
  ASSERT_NE(row, nullptr);
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.name);
    const int used = UsedBits(p.samples);
    // The thresholds are stated for 8-bit samples and grow with the bits in use: 12 bits give a
    // scale of 16 and thresholds of 128, 512 and 1280. The shift needs at least 8 used bits.
    const Formula f = Formula::Parse(GapFormula(1 << (used - 8)));
    const WideRun expected = RunWide(*row, {p.width, p.height, p.channels, p.samples, used});
    // The prediction is held to 0 .. 2^bits - 1 as the row holds it to 0 .. 2^used - 1.
    const auto got =
        FormulaResiduals(f, {p.width, p.height, p.channels, used, p.samples}, row->layout);
    ASSERT_EQ(got.size(), expected.residuals.size());
    const auto mask = static_cast<std::uint16_t>((1u << used) - 1);
    for (std::size_t c = 0; c < got.size(); ++c) {
      // Per plane: a pixel's samples together (one plane) or one sample a pixel.
      const std::size_t step = got.size() == 1 ? std::size_t(p.channels) : 1;
      // Samples in one row of a plane. An interleaved RGB picture 40 wide has step 3 and n = 120,
      // so i runs from 6 to 116, which is pixels 2 to 38.
      const std::size_t n = std::size_t{p.width} * step;
      for (std::size_t y = 2; y < p.height; ++y) {
        for (std::size_t i = 2 * step; i + step < n; ++i)
          ASSERT_EQ(got[c][y * n + i], expected.residuals[c][y * n + i] & mask) << y << ", " << i;
      }
    }
  }
}

// Formulas whose residuals must decode to the samples, on every kernel build here.
const char* const kRoundTrips[] = {
    "0",
    "W",
    "NE + NNE - NN",
    "median(W, N, W + N - NW)",
    "W + (N - NW) / 2",
    "(W * 3 + N * 5 - NW - NE * -2) / 7 % 301",
    "N / (W - NW) + N % (W - 128)",
    "-W / -3 + -N % 4 - NW % -8",
    "W > N ? W - (N < NW) : !NE ? N : max(W, N, NW, NE)",
    "W && N || !NW ? clamp(W + N - NW, N, NE) : clamp(W, NE, N)",
    "abs(W - N) >= 16 == (NW != 3)",
    "W*N*N*N*N*N*N*N*N",
    "W * 9223372036854775807 + N * -9223372036854775807 - 1",
    "(NW - 9223372036854775807 - 1) / -1 + (NW - 9223372036854775807 - 1) % -1",
    "abs(W - 9223372036854775807 - 1) / 1000000 + 70000",
    "100000 - W",
    "W - 70000 + N",
    "S(-8, 0) + S(8, -8) - S(-3, -2)",
    "S(0, 0, 0) + S(-1, 0, 2) - S(-1, 0, 0)",
    "ch == 0 ? W : ch == 1 ? S(0, 0, 0) + W - S(-1, 0, 0) : S(0, 0, 1) + W - S(-1, 0, 1)",
    "S(0, 0, 1) + S(0, 0, 2) + S(1, -1, 2) + ch * 1000",
    "min(W, N) * (ch + 1) - max(S(-1, -1, 1), S(1, -1, 2))",
    "median(S(2, -1, 1), S(-2, 0, 2), N) + S(0, -1, 1) - S(0, -1)",
};

TEST(Formula, ResidualsDecodeToTheSamples) {
  std::vector<Picture> pictures;
  for (int channels : {1, 3}) {
    for (int bits : {8, 12, 16}) {
      // One pixel, one column and one row leave most neighbours outside the picture, so the edge
      // handling does nearly all the work here.
      pictures.push_back(Synthetic(1, 1, channels, bits, 1));
      pictures.push_back(Synthetic(1, 9, channels, bits, 2));
      pictures.push_back(Synthetic(9, 1, channels, bits, 3));
      pictures.push_back(Synthetic(13, 11, channels, bits, 4));
    }
    pictures.push_back(Synthetic(530, 3, channels, 16, 5));  // more than one block of lanes
    pictures.push_back(Synthetic(0, 4, channels, 8, 6));
  }
  // The chosen build stays in force after the call, so the one in use is kept here and put back
  // after the loops for the tests that follow.
  const KernelBuild before = CurrentKernelBuild();
  for (const KernelBuild build : KernelBuildsHere()) {
    UseKernelBuild(build);
    for (const char* text : kRoundTrips) {
      const Formula f = Formula::Parse(text);
      for (const Picture& p : pictures) {
        for (const Layout layout : {Layout::Planar, Layout::Interleaved}) {
          SCOPED_TRACE(std::string(text) + " on " + p.name + ", " +
                       std::string(KernelBuildName(build)) +
                       (layout == Layout::Planar ? ", planar" : ", interleaved"));
          const auto residuals = FormulaResiduals(f, p.View(), layout);
          for (const Samples& plane : residuals) {
            // Checked apart from the decoding, since a round trip alone would not show stray high
            // bits if the decoder dropped them. At 16 bits the bound is 65536, which any sample
            // type value meets.
            for (std::uint16_t r : plane) ASSERT_LT(r, 1u << p.bits);
          }
          ASSERT_EQ(FormulaDecode(f, p.width, p.height, p.channels, p.bits, residuals, layout),
                    p.samples);
        }
      }
    }
  }
  UseKernelBuild(before);
}

// One prediction worked by hand: the second sample of a 2x1 16-bit grey picture (w, 1000),
// predicted from W = w; the prediction held to 0..65535.
struct Prediction {
  const char* formula;
  std::uint16_t w;
  // The prediction after it is held to the sample range, so 100000 - W expects 65535 and W - 5
  // with W = 2 expects 0.
  long long expected;
};
// Quotient and remainder round down together: -7 / 2 is -4, giving 96; -7 % 3 is -7 + 9 = 2,
// giving 102; 7 % -3 is 7 - 9 = -2, giving 98. Comparisons chain from the left, so 3 < W < 1 with
// W = 2 is 0 < 1, which is 1.
const Prediction kPredictions[] = {
    {"100 + (0 - W) / 2", 7, 96},   // floor division
    {"100 + (0 - W) % 3", 7, 102},  // the remainder takes the divisor's sign
    {"100 + W % -3", 7, 98},        //
    {"W / 0 + W % 0 + 5", 7, 5},    // by zero: 0
    {"W / (W - W) + 5", 7, 5},      // also when not folded
    {"W % (W - W) + 5", 7, 5},      //
    {"(W - W - 9223372036854775807 - 1) / -1 == W - W - 9223372036854775807 - 1", 3, 1},
    {"(W - W - 9223372036854775807 - 1) % -1 + 4", 3, 4},
    {"abs(W - W - 9223372036854775807 - 1) < 0", 3, 1},  // wraps to itself
    {"W + 9223372036854775807 < 0", 1, 1},               // wraps
    {"W*W*W*W*W*W*W*W*W*W*W*W*W*W*W*W == 0", 16, 1},     // 2^64
    {"median(W, 1, 2)", 3, 2},
    {"clamp(W, 10, 20)", 5, 10},
    {"clamp(W, 20, 10)", 30, 10},  // lo above hi: hi
    {"min(W, 2, 9)", 4, 2},
    {"max(W, 2, 9)", 4, 9},
    {"W < 2 && 3 > W || !W", 4, 0},
    {"W < 2 && 3 > W || !W", 0, 1},
    {"W == 0 ? 30 : W == 1 ? 50 : 60", 1, 50},
    {"2 + W * 4", 3, 14},
    {"(2 + W) * 4", 3, 20},
    {"10 - W - 3", 2, 5},
    {"100 / W / 5", 10, 2},
    {"3 < W < 1", 2, 1},
    {"-W * -3", 2, 6},
    {"- -W + !!W", 5, 6},
    {"abs(W - 10)", 3, 7},
    {"100000 - W", 1, 65535},
    {"W - 5", 2, 0},
    {"NW + N + NE + WW + NN + NNE + 7", 9, 7},    // outside the picture: 0
    {"S(0, 0, 1) + S(-1, 0, 2) + ch + 4", 9, 4},  // channels a grey picture lacks: 0
};

TEST(Formula, PredictionsWorkedByHand) {
  for (const Prediction& c : kPredictions) {
    SCOPED_TRACE(std::string(c.formula) + " with W = " + std::to_string(c.w));
    const Samples samples{c.w, 1000};
    const auto residuals =
        FormulaResiduals(Formula::Parse(c.formula), {2, 1, 1, 16, samples}, Layout::Planar);
    // Only the second sample has w to its left. The residual is taken modulo 2^16: for a
    // prediction of 65535, 1000 - 65535 becomes 1001.
    EXPECT_EQ(residuals[0][1], static_cast<std::uint16_t>(1000 - c.expected));
  }
}

TEST(Formula, WhatAFormulaReads) {
  struct Case {
    const char* text;
    // The furthest row reached, not a count of the rows read: N + NNE gives 2 and S(3, -8) gives
    // 8.
    int rowsAbove;
    // Naming a channel in S is enough to set this, even channel 0, as the last case shows.
    bool otherChannels;
  };
  for (const Case& c :
       {Case{"W + 3", 0, false}, Case{"N + NNE", 2, false}, Case{"S(3, -8) - WW", 8, false},
        Case{"S(-1, 0, 2) + ch", 0, true}, Case{"S(0, 0, 0)", 0, true}}) {
    const Formula f = Formula::Parse(c.text);
    EXPECT_EQ(f.Text(), c.text);
    EXPECT_EQ(f.RowsAbove(), c.rowsAbove) << c.text;
    EXPECT_EQ(f.ReadsOtherChannels(), c.otherChannels) << c.text;
  }
}

struct ParseError {
  std::string text;
  // A byte offset from 0. It equals the text's length when the text ends too soon, as for "W +" at
  // 3. A wrong argument count points at the function's name, a bad channel at the argument itself.
  std::size_t position;
  std::string reason;
};

TEST(Formula, ParseErrorsNameTheirPosition) {
  // 257 terms and 256 operators make 513, one above the bound. Dropping the last two bytes, as the
  // accepted cases below do, leaves 511.
  std::string plus256 = "W";
  for (int i = 0; i < 256; ++i) plus256 += "+W";
  // The reach is tested before the coding order: S(0, 1) lies below the current row yet reports
  // this reason, while S(1, 0) is within reach and reports a sample not yet coded.
  const std::string reach = "offset outside the reach: dx from -8 to 8, dy from -8 to 0";
  const std::vector<ParseError> cases = {
      {"", 0, "expected a term"},
      {"   ", 3, "expected a term"},
      {"W + * N", 4, "expected a term"},
      {"W +", 3, "expected a term"},
      {"W + Q", 4, "unknown name 'Q'"},
      {"w", 0, "unknown name 'w'"},
      {"S(1)", 0, "S takes 2 or 3 arguments"},
      {"  S(1, -2, 0, 1)", 2, "S takes 2 or 3 arguments"},
      {"S(9, -1)", 0, reach},
      {"S(-9, -1)", 0, reach},
      {"S(0, 1)", 0, reach},
      {"S(0, -9, 1)", 0, reach},
      {"W + S(1, 0)", 4, "reads a sample not yet coded"},
      {"S(0, 0)", 0, "reads a sample not yet coded"},
      {"S(1, 0, 0)", 0, "reads a sample not yet coded"},
      {"S(0, 0, 3)", 8, "the channel is 0, 1 or 2"},
      {"S(W, 0)", 2, "S takes integer constants"},
      {"S", 1, "expected '('"},
      {"W N", 2, "expected an operator"},
      {"(W + N", 6, "expected ')'"},
      {"W + N)", 5, "unmatched ')'"},
      {"W = N", 2, "'=' is not an operator ('==' compares)"},
      {"W & N", 2, "'&' is not an operator ('&&' is)"},
      {"W | N", 2, "'|' is not an operator ('||' is)"},
      {"W ? N", 5, "expected ':'"},
      {"median(W, N)", 0, "median takes 3 arguments"},
      {"min(W)", 0, "min takes 2 or more arguments"},
      {"max()", 0, "max takes 2 or more arguments"},
      {"abs(W, N)", 0, "abs takes 1 argument"},
      {"clamp(W, N)", 0, "clamp takes 3 arguments"},
      {"abs W", 4, "expected '(' after abs"},
      {"1 + 9223372036854775808", 4, "the number is too large"},
      {"W # N", 2, "unexpected character '#'"},
      {"W + \xc3\xa9", 4, "unexpected character byte 0xc3"},
      {std::string(65, '(') + "W" + std::string(65, ')'), 64, "nested deeper than 64"},
      {std::string(65, '-') + "W", 64, "nested deeper than 64"},
      {"W" + std::string(4095, ' ') + "+", 4096, "the formula is longer than 4096 bytes"},
      {plus256, plus256.size(), "more than 512 terms and operators"},
  };
  for (const ParseError& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      Formula::Parse(c.text);
      // Reached only if Parse returns, which would otherwise let the case pass without a check.
      ADD_FAILURE() << "parsed";
    } catch (const FormulaError& e) {
      EXPECT_EQ(e.position(), c.position);
      // what() holds the reason alone, without the position; turning it into std::string compares
      // the characters, not the pointers.
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
  // Just within the bounds.
  for (const std::string& text :
       {std::string(64, '(') + "W" + std::string(64, ')'), std::string(64, '-') + "W",
        "W" + std::string(4093, ' ') + "+N", plus256.substr(0, plus256.size() - 2),
        std::string("S(-8, 0) + S(8, -8) + S(0, 0, 2) + 9223372036854775807")})
    EXPECT_NO_THROW(Formula::Parse(text)) << text.substr(0, 40);
}

TEST(Formula, ErrorsAreMarkedUnderTheText) {
  struct Case {
    const char* text;
    // Both lines are indented by two. A tab before the mark is repeated in the second line so that
    // the caret lines up at any tab width, and a line break in the formula is shown as a space to
    // keep the text on one line.
    const char* marked;
  };
  for (const Case& c :
       {Case{"W + * N", "  W + * N\n      ^ expected a term"},
        Case{"W\t+ Q", "  W\t+ Q\n   \t  ^ unknown name 'Q'"},
        Case{"(\xc3\xa9) + Q", "  (\xc3\xa9) + Q\n   ^ unexpected character byte 0xc3"},
        Case{"W +\nQ", "  W + Q\n      ^ unknown name 'Q'"}}) {
    try {
      Formula::Parse(c.text);
      ADD_FAILURE() << c.text << " parsed";
    } catch (const FormulaError& e) {
      // The text must be the one that was parsed, because the error's position is an offset into
      // it.
      EXPECT_EQ(MarkFormulaError(c.text, e), c.marked);
    }
  }
}

TEST(Formula, SamplesAboveTheBitsAreTakenModuloTheBits) {
  const Formula f = Formula::Parse("W + N - NW");
  // 300 and 511 modulo 256 are 44 and 255. Without the reduction the second sample would be
  // predicted as 300 held to 255, leaving 6, instead of 44, leaving 217.
  const Samples big{300, 5, 70, 511}, small{44, 5, 70, 255};
  EXPECT_EQ(FormulaResiduals(f, {2, 2, 1, 8, big}, Layout::Planar),
            FormulaResiduals(f, {2, 2, 1, 8, small}, Layout::Planar));
}

TEST(Formula, PicturesItCannotTakeAreRefused) {
  const Formula f = Formula::Parse("W");
  // Parentheses give four zero samples; braces would give a single sample of value 4.
  const Samples four(4);
  EXPECT_THROW(FormulaResiduals(f, {2, 2, 2, 8, four}, Layout::Planar), std::invalid_argument);
  EXPECT_THROW(FormulaResiduals(f, {2, 2, 1, 17, four}, Layout::Planar), std::invalid_argument);
  // 3 x 2 grey needs six samples and gets four.
  EXPECT_THROW(FormulaResiduals(f, {3, 2, 1, 8, four}, Layout::Planar), std::invalid_argument);
  // The one plane holds three samples where 2 x 2 needs four.
  EXPECT_THROW(FormulaDecode(f, 2, 2, 1, 8, {Samples(3)}, Layout::Planar), std::invalid_argument);
  // Twelve samples are the right total for 2 x 2 RGB, but the planar layout wants them as three
  // planes of four, not one of twelve.
  EXPECT_THROW(FormulaDecode(f, 2, 2, 3, 8, {Samples(12)}, Layout::Planar), std::invalid_argument);
}

}  // namespace
}  // namespace ravek
