// SPDX-License-Identifier: MIT
// Formula rows on 8-bit samples kept as bytes, on every kernel build: row by row they give the
// residuals of the 16-bit path and decode back to the samples; a formula row's conversion makes
// the built-in row's planes on bitmaps wider than a block of lanes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/conversion.hpp"
#include "engine/formula.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/plane_sink.hpp"
#include "engine/predictors.hpp"
#include "engine/row_source.hpp"
#include "engine/working_state.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

// Every build the processor runs, the one in use put back afterwards.
template <class F>
void OnEveryBuild(F run) {
  const KernelBuild before = CurrentKernelBuild();
  for (const KernelBuild build : KernelBuildsHere()) {
    UseKernelBuild(build);
    SCOPED_TRACE(std::string(KernelBuildName(build)));
    run();
  }
  UseKernelBuild(before);
}

// Samples that meet 0 and 255 and are smooth in between.
std::vector<std::uint8_t> Samples(std::uint32_t width, std::uint32_t height, int channels,
                                  std::uint32_t seed) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * std::size_t(channels));
  for (std::size_t i = 0; i < out.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const std::uint32_t v = (seed >> 28) < 2 ? (seed >> 28) * 255 : (i / 5) % 256 + (seed >> 30);
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

// Formulas whose steps run in each lane (16-, 32- and 64-bit), predictions below 0 and above
// 255, rows 8 above, the other channels, constants alone.
const char* const kFormulas[] = {
    "median(W, N, W + N - NW)",
    "W - 300",
    "W * N * 3 - NE * 700",
    "W * 1000000000000 / (N + 1) % 1000",
    "S(-8, -8) + S(8, -8) - S(0, -1) / 3",
    "ch == 0 ? W : S(0, 0, 0) + N - S(0, -1, 0)",
    "abs(N - NW) < abs(W - NW) ? W : N",
    "300",
    "-4",
};

struct Shape {
  std::uint32_t width, height;
  int channels;
};
const Shape kShapes[] = {{1, 1, 1}, {1, 7, 3}, {9, 1, 3}, {2050, 3, 1}, {2050, 3, 3}, {0, 3, 3}};

TEST(FormulaBytes, RowsOfBytesGiveTheResidualsAndDecode) {
  OnEveryBuild([] {
    for (const char* text : kFormulas) {
      const Formula f = Formula::Parse(text);
      for (const Shape& shape : kShapes) {
        const auto [width, height, channels] = shape;
        const std::vector<std::uint8_t> bytes =
            Samples(width, height, channels, width * 31 + height);
        const std::vector<std::uint16_t> wide(bytes.begin(), bytes.end());
        for (const Layout layout : {Layout::Planar, Layout::Interleaved}) {
          const bool planar = layout == Layout::Planar;
          SCOPED_TRACE(std::string(text) + " on " + std::to_string(width) + " x " +
                       std::to_string(height) + " x " + std::to_string(channels) +
                       (planar ? ", planar" : ", interleaved"));
          const auto want = FormulaResiduals(f, {width, height, channels, 8, wide}, layout);
          // The planes made row by row, each row's bytes where the 16-bit path puts them.
          std::vector<std::vector<std::uint16_t>> got(want.size());
          const std::size_t each = std::size_t{width} * std::size_t(channels) / want.size();
          FormulaRowRunner runner(f, width, channels, 8, layout);
          std::vector<std::uint8_t> row(std::size_t{width} * std::size_t(channels));
          std::uint8_t* outs[3] = {};
          for (std::size_t c = 0; c < want.size(); ++c) outs[c] = row.data() + c * each;
          for (std::uint32_t y = 0; y < height; ++y) {
            runner.Next(bytes.data() + std::size_t{y} * width * std::size_t(channels), outs);
            for (std::size_t c = 0; c < want.size(); ++c)
              got[c].insert(got[c].end(), outs[c], outs[c] + each);
          }
          ASSERT_EQ(got, want);
          ASSERT_EQ(FormulaDecode(f, width, height, channels, 8, got, layout), wide);
        }
      }
    }
  });
}

TEST(FormulaBytes, RowsOfBytesTakeEightBitSamplesOnly) {
  FormulaRowRunner runner(Formula::Parse("W"), 4, 1, 12, Layout::Planar);
  std::vector<std::uint8_t> row(4), out(4);
  std::uint8_t* outs[1] = {out.data()};
  EXPECT_THROW(runner.Next(row.data(), outs), std::logic_error);
}

// The med twin's conversion against the built-in row's on bitmaps of more than one block of
// lanes a row: padded, cut short inside a row, grey with its palette.
TEST(FormulaBytes, ConversionsEqualTheBuiltInRowOnEveryBuild) {
  Bytes cut = PatternBitmap24(2051, 4, 3);
  cut.resize(cut.size() - 4000);
  const std::vector<std::pair<std::string, Bytes>> bitmaps = {
      {"24-bit 2051 wide", PatternBitmap24(2051, 4, 2)},
      {"24-bit 2051 wide, cut inside a row", cut},
      {"8-bit 2053 wide", PatternBitmap8(2053, 3, 5)}};
  const Predictor& builtIn = *PredictorByName("med");
  const Predictor& formula =
      AdoptFormulaRow("bytes-med", "median(W, N, W + N - NW)", Layout::Planar);
  OnEveryBuild([&] {
    for (const auto& [what, bitmap] : bitmaps) {
      SCOPED_TRACE(what);
      const auto state = std::make_unique<WorkingState>();
      state->PredNo = static_cast<std::uint8_t>(builtIn.number);
      ConversionEngine engine(*state);
      BytesInMemory source(bitmap);
      PlanesInMemory want, got;
      ASSERT_EQ(engine.Convert("in.bmp", source, want), RunOutcome::Converted);
      ASSERT_EQ(ConvertFormulaRow(formula, "in.bmp", source, got), RunOutcome::Converted);
      EXPECT_EQ(got.planes, want.planes);
      EXPECT_EQ(got.rowBytes, want.rowBytes);
    }
  });
}

}  // namespace
}  // namespace ravek::test
