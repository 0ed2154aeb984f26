// SPDX-License-Identifier: MIT
// Predictors stated as formulas in the lab: the textbook rows written as formulas make the very
// planes the built-in rows make, in both measuring modes and on 8- and 16-bit samples; the
// command line takes them and refuses what is wrong before any work; the reports carry their
// text; compare and merge never take two formulas of one name for one predictor.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/conversion.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/plane_sink.hpp"
#include "engine/predictors.hpp"
#include "engine/row_source.hpp"
#include "engine/wide_rows.hpp"
#include "engine/working_state.hpp"
#include "tests/support/batch_run.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

namespace fs = std::filesystem;

const std::string kMed = "median(W, N, W + N - NW)";
const std::string kAvg = "(W + N) / 2";
const std::string kPaeth =
    "abs(N - NW) <= abs(W - NW) && abs(N - NW) <= abs(W + N - 2 * NW) ? W : "
    "abs(W - NW) <= abs(W + N - 2 * NW) ? N : NW";

// The built-in row and the same predictor as a formula.
struct Twin {
  const char* builtIn;
  const char* name;
  const std::string& text;
};
const Twin kTwins[] = {
    {"med", "f-med", kMed}, {"png-avg", "f-avg", kAvg}, {"png-paeth", "f-paeth", kPaeth}};

const Predictor& FormulaRow(const std::string& name, const std::string& text,
                            Layout layout = Layout::Planar) {
  return AdoptFormulaRow(name, text, layout);
}

// A 16-bit PNM (P5 grey, P6 RGB): smooth with noise, up to 65535, so that every formula meets
// the top of the range.
Bytes Pnm16(bool rgb, int width, int height, std::uint32_t seed) {
  const std::string head = std::string(rgb ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
                           std::to_string(height) + "\n65535\n";
  Bytes out(head.begin(), head.end());
  const int channels = rgb ? 3 : 1;
  for (int i = 0; i < width * height * channels; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const int smooth = (i % (width * channels)) * 1500 + (i / (width * channels)) * 2500;
    const int v = (smooth + static_cast<int>(seed >> 22)) % 65536;
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// ---- The runs themselves, in this process.

// On every shape of bitmap the engine reads (padding, a palette cut into rows, a last row cut
// short, a larger header, a header alone, one pixel wide) and on the samples alone (pixels mode,
// 8-bit), a formula twin writes the built-in row's planes byte for byte, rows ending where
// theirs end, and the header but for the number. An interleaved formula puts the same
// residuals at their samples' places in one plane.
TEST(FormulaRuns, EightBitRunsEqualTheBuiltInRows) {
  Bytes cut = PatternBitmap24(7, 6, 2);
  cut.resize(cut.size() - 10);
  Bytes cutGrey = PatternBitmap8(5, 6, 4);
  cutGrey.resize(cutGrey.size() - 3);
  Bytes larger = PatternBitmap8(5, 4, 3);
  larger.insert(larger.begin() + 54, {9, 9, 9, 9});
  const std::vector<std::pair<std::string, Bytes>> bitmaps = {
      {"24-bit 7 wide", PatternBitmap24(7, 6, 2)},
      {"24-bit 1 wide", PatternBitmap24(1, 5, 5)},
      {"8-bit 5 wide", PatternBitmap8(5, 4, 3)},
      {"24-bit cut inside a row", cut},
      {"8-bit cut inside a row", cutGrey},
      {"8-bit, four bytes more before the palette", larger},
      {"header only", BmpHeader(4, 4, 24, 54)},
      {"32-bit: unsupported", Bitmap(2, 2, 32, Bytes(16, 7))}};
  const std::vector<std::uint8_t> greySamples = {0, 255, 3, 250, 128, 1, 254, 0, 77, 200, 9, 255};
  const std::vector<std::uint8_t> rgbSamples = {0,   255, 10,  20, 30, 250, 255, 0,   0,
                                                128, 129, 130, 1,  2,  3,   254, 253, 252};
  const std::vector<std::uint8_t> sampleHeader = {1, 2, 3};
  struct Source {
    std::string what;
    std::unique_ptr<RowSource> source;
  };
  std::vector<Source> sources;
  for (const auto& [what, bytes] : bitmaps)
    sources.push_back({what, std::make_unique<BytesInMemory>(bytes)});
  sources.push_back(
      {"grey samples 4 x 3", std::make_unique<SamplesInMemory>(4, 1, greySamples, sampleHeader)});
  sources.push_back(
      {"rgb samples 3 x 2", std::make_unique<SamplesInMemory>(3, 3, rgbSamples, sampleHeader)});

  const auto state = std::make_unique<WorkingState>();
  ConversionEngine engine(*state);
  for (const auto& [what, source] : sources) {
    for (const Twin& twin : kTwins) {
      const Predictor& builtIn = *PredictorByName(twin.builtIn);
      const Predictor& formula = FormulaRow(twin.name, twin.text);
      PlanesInMemory want, got;
      state->PredNo = static_cast<std::uint8_t>(builtIn.number);
      const RunOutcome outcome = engine.Convert("in.bmp", *source, want);
      ASSERT_EQ(ConvertFormulaRow(formula, "in.bmp", *source, got), outcome) << what;
      EXPECT_EQ(got.count, want.count) << what << ", " << twin.name;
      EXPECT_EQ(got.planes, want.planes) << what << ", " << twin.name;
      EXPECT_EQ(got.rowBytes, want.rowBytes) << what << ", " << twin.name;
      ASSERT_EQ(got.header.size(), want.header.size()) << what;
      if (outcome == RunOutcome::Unsupported) {
        EXPECT_EQ(got.header, want.header) << what;
        continue;
      }
      EXPECT_TRUE(std::equal(got.header.begin(), got.header.end() - 1, want.header.begin()))
          << what;
      EXPECT_EQ(got.header.back(), static_cast<std::uint8_t>(formula.number)) << what;

      // One plane: each residual at its sample's place, padding after each row as in plane 1.
      if (want.count != 3) continue;
      PlanesInMemory one;
      ConvertFormulaRow(FormulaRow(std::string(twin.name) + "-one", twin.text, Layout::Interleaved),
                        "in.bmp", *source, one);
      const std::size_t padded = want.rowBytes[0], width = want.rowBytes[1];
      for (std::size_t y = 0; y * padded < want.planes[0].size(); ++y) {
        for (std::size_t k = 0; k < width && y * width + k < want.planes[1].size(); ++k) {
          for (std::size_t c = 0; c < 3; ++c) {
            const std::size_t at = y * (padded + 2 * width) + 3 * k + c;
            ASSERT_LT(at, one.planes[0].size()) << what;
            EXPECT_EQ(one.planes[0][at],
                      c == 0 ? want.planes[0][y * padded + k] : want.planes[c][y * width + k])
                << what << ", row " << y << ", pixel " << k << ", channel " << c;
          }
        }
      }
    }
  }
}

// On 16-bit samples, grey and RGB, up to 65535, the residuals equal the wide rows' own.
TEST(FormulaRuns, SixteenBitRunsEqualTheWideRows) {
  for (const int channels : {1, 3}) {
    std::vector<std::uint16_t> samples(9 * 5 * static_cast<std::size_t>(channels));
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      samples[i] = i % 7 == 0 ? 65535 : i % 11 == 0 ? 0 : static_cast<std::uint16_t>(seed >> 16);
    }
    const WideSamples picture{9, 5, channels, samples, UsedBits(samples)};
    for (const Twin& twin : kTwins) {
      const WideRun want = RunWide(*PredictorByName(twin.builtIn), picture);
      const WideRun got = RunFormulaWide(FormulaRow(twin.name, twin.text), picture);
      EXPECT_EQ(got.residuals, want.residuals) << twin.name << ", " << channels << " channels";
      EXPECT_EQ(got.planes, want.planes) << twin.name;
    }
  }
}

// The catalogue's rows made at run time: numbers from 1000 on, found by number and name,
// never in the window's list; names a built-in row has, or digits alone, are refused.
TEST(FormulaRuns, RowsMadeAtRunTime) {
  const Predictor& row = FormulaRow("catalogue-row", "W - 1");
  EXPECT_GE(row.number, kFirstFormulaNumber);
  EXPECT_EQ(PredictorByNumber(row.number), &row);
  EXPECT_EQ(PredictorByName("catalogue-row"), &row);
  EXPECT_EQ(&FormulaRow("catalogue-row", "W - 1"), &row);  // the same text: the same row
  EXPECT_NE(&FormulaRow("catalogue-row", "W - 2"), &row);  // another text: a row apart
  for (const Predictor& p : Predictors()) EXPECT_EQ(p.formula, nullptr) << p.name;
  for (const char* bad : {"med", "21", "", "a b", "a=b", "a:interleaved"})
    EXPECT_FALSE(FormulaNameProblem(bad).empty()) << bad;
  EXPECT_THROW(AddFormulaRow("catalogue-row", Formula::Parse("W"), Layout::Planar),
               std::invalid_argument);
}

// ---- ravek-batch as a user runs it.

class FormulaLab : public ::testing::Test {
 protected:
  Outcome Batch(std::vector<std::string> args) { return RunBatch(args, tmp_.path().string()); }
  TempDir tmp_, dir_;
};

// In both modes, on 8-bit bitmaps and 16-bit pictures, every stream coder and entropy row
// measures the formula twins' planes as the built-in rows': the same kept streams, the same
// sizes of every plane; the header differs in the row's number alone.
TEST_F(FormulaLab, TwinsMeasureAsTheBuiltInRows) {
  const fs::path corpus = dir_.path() / "corpus";
  fs::create_directories(corpus);
  WriteBytes((corpus / "rgb.bmp").string(), PatternBitmap24(13, 9, 3));
  WriteBytes((corpus / "palette.bmp").string(), PatternBitmap8(10, 7, 5));
  WriteBytes((corpus / "grey16.pgm").string(), Pnm16(false, 11, 8, 4));
  WriteBytes((corpus / "rgb16.ppm").string(), Pnm16(true, 9, 6, 6));
  std::string list = "med,png-avg,png-paeth";
  for (const Twin& twin : kTwins) list += std::string(",") + twin.name + "=" + twin.text;
  for (const std::string mode : {"bitmap", "pixels"}) {
    const std::string streams = dir_ / ("streams-" + mode), csv = dir_ / (mode + ".csv");
    const Outcome o =
        Batch({"-q", "--measure", mode, "-p", list, "-f", "xz,zstd,brotli,bzip2", "--entropy",
               "--keep-streams", streams, "--csv", csv, corpus.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto rows = ReadCsv(csv);
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t> at;
    for (std::size_t r = 1; r < rows.size(); ++r) {
      if (rows[r].size() < 2) continue;
      at[{Cell(rows, r, "image"), Cell(rows, r, "coder"), Cell(rows, r, "name")}] = r;
    }
    int compared = 0;
    for (const auto& [key, r] : at) {
      const auto& [image, coder, name] = key;
      for (const Twin& twin : kTwins) {
        if (name != twin.name) continue;
        const std::size_t b = at.at({image, coder, twin.builtIn});
        EXPECT_EQ(Cell(rows, r, "status"), "measured") << image << " " << coder << " " << name;
        EXPECT_EQ(Cell(rows, r, "formula"), twin.text);
        EXPECT_EQ(Cell(rows, b, "formula"), "");
        for (const char* plane : {"plane1_coded", "plane2_coded", "plane3_coded"})
          EXPECT_EQ(Cell(rows, r, plane), Cell(rows, b, plane))
              << mode << " " << image << " " << coder << " " << name << " " << plane;
        ++compared;
      }
    }
    EXPECT_FALSE(at.empty());
    EXPECT_GT(compared, 0);
    // The bytes each coder was given and wrote, plane by plane: the twins are rows 1000 on,
    // in the order the list gives them.
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(streams)) {
      const std::string file = e.path().string();
      if (file.find(".header") != std::string::npos) continue;
      for (std::size_t i = 0; i < std::size(kTwins); ++i) {
        const std::string builtIn = ".p" +
                                    std::to_string(PredictorByName(kTwins[i].builtIn)->number) +
                                    "-" + kTwins[i].builtIn + ".";
        const auto where = file.find(builtIn);
        if (where == std::string::npos) continue;
        const std::string twin = file.substr(0, where) + ".p" +
                                 std::to_string(kFirstFormulaNumber + i) + "-" + kTwins[i].name +
                                 "." + file.substr(where + builtIn.size());
        ASSERT_TRUE(fs::exists(twin)) << twin;
        EXPECT_EQ(ReadBytes(twin), ReadBytes(file)) << twin;
        ++files;
      }
    }
    EXPECT_GT(files, 0);
  }
}

}  // namespace
}  // namespace ravek::test
