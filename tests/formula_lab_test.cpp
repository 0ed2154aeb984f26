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
  const auto bitmaps = BitmapShapes();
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
  // A picture in a folder of its own: the reports go beside that folder, never into it.
  std::string Picture(const Bytes& bytes) {
    fs::create_directories(dir_.path() / "images");
    const std::string path = dir_ / "images/in.bmp";
    WriteBytes(path, bytes);
    return path;
  }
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

// What is wrong with the formulas stops the run before any work, with exit status 2: a formula
// that does not parse shows its text with a caret under the place, and the file's line where it
// came from a file; a name is refused where it is a built-in row's, digits alone, not of
// letters, digits, '-' and '_', given twice, or with a layout other than :interleaved.
TEST_F(FormulaLab, WrongFormulasStopTheRunFirst) {
  const std::string picture = Picture(PatternBitmap24(4, 3, 1)), json = dir_ / "out.json";
  const std::string file = dir_ / "formulas.txt";
  WriteText(file, "# two rows\n\nup = N\n  left:interleaved = W  # one plane\nbad = min(W, N,\n");
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // what the first line of standard error holds
    std::string marked;     // the formula and the caret line under it, or ""
  };
  const Case cases[] = {
      {{"-p", "med,g=W + * N"}, "-p: the formula of g does not parse", "  W + * N\n      ^"},
      {{"-p", "g=median(W, N"}, "-p: the formula of g does not parse", "  median(W, N\n"},
      {{"--formulas", file},
       file + ":5: the formula of bad does not parse",
       "  min(W, N,\n           ^"},
      {{"-p", "med=W"}, "it is a built-in predictor's name ('med')", ""},
      {{"-p", "21=W"}, "more than digits", ""},
      {{"-p", "a b=W"}, "letters, digits, '-' and '_' only", ""},
      {{"-p", "g=W,g=N"}, "the formula row 'g' is given twice", ""},
      {{"-p", "g:planar=W"}, "takes :interleaved after it, nothing else", ""},
      {{"--formulas", dir_.path().string()}, "--formulas: " + dir_.path().string(), ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f", "zstd", "--json", json, picture});
    const Outcome o = Batch(args);
    EXPECT_EQ(o.status, 2) << c.args.back() << "\n" << o.err;
    EXPECT_NE(o.FirstErrorLine().find(c.firstLine), std::string::npos) << o.err;
    if (!c.marked.empty()) {
      EXPECT_NE(o.err.find("\n" + c.marked), std::string::npos) << o.err;
    }
    EXPECT_FALSE(fs::exists(json)) << c.args.back();
  }
}

// -p names a file's rows wherever --formulas stands; without -p the window's rows come first;
// --list shows the rows with their text and layout; the run's settings, each record, the CSV
// and the page carry the text (null for the built-in rows).
TEST_F(FormulaLab, FormulasInTheListAndTheReports) {
  const std::string file = dir_ / "formulas.txt";
  WriteText(file, "up = N\nleft:interleaved = W  # one plane\n");
  const Outcome list = Batch({"-p", "grad=W + (N - NW) / 2", "--formulas", file, "--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const char* text : {"formula: W + (N - NW) / 2", "formula: N", "formula: W"})
    EXPECT_NE(list.out.find(text), std::string::npos) << text << "\n" << list.out;

  const std::string picture = Picture(PatternBitmap24(6, 5, 2));
  const std::string json = dir_ / "a.json", csv = dir_ / "a.csv", html = dir_ / "a.html";
  const Outcome o = Batch({"-q", "-p", "med,left,g=W < N ? W : N", "--formulas", file, "-f", "zstd",
                           "--json", json, "--csv", csv, "--html", html, picture});
  ASSERT_EQ(o.status, 0) << o.err;
  const QJsonObject doc = ReadJsonFile(json);
  const QJsonObject run = doc["run"].toObject();
  // The file's rows are made first: up 1000, left 1001; then g.
  QJsonArray predictors;
  for (const int p : {21, 1001, 1002, 1000}) predictors.append(p);
  EXPECT_EQ(run["predictors"].toArray(), predictors);
  std::map<std::string, std::pair<std::string, std::string>> formulas;
  for (const auto& f : run["formulas"].toArray()) {
    const QJsonObject row = f.toObject();
    formulas[row["name"].toString().toStdString()] = {row["formula"].toString().toStdString(),
                                                      row["layout"].toString().toStdString()};
  }
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"up", {"N", "planar"}}, {"left", {"W", "interleaved"}}, {"g", {"W < N ? W : N", "planar"}}};
  EXPECT_EQ(formulas, want);
  for (const auto& value : doc["records"].toArray()) {
    const QJsonObject r = value.toObject();
    const std::string name = r["name"].toString().toStdString();
    if (name == "med") {
      EXPECT_TRUE(r["formula"].isNull());
    } else {
      EXPECT_EQ(r["formula"].toString().toStdString(), want.at(name).first) << name;
      EXPECT_EQ(r["status"].toString(), "measured") << name;
    }
  }
  const auto rows = ReadCsv(csv);
  std::set<std::string> csvFormulas;
  for (std::size_t r = 1; r < rows.size(); ++r) csvFormulas.insert(Cell(rows, r, "formula"));
  EXPECT_EQ(csvFormulas, (std::set<std::string>{"", "N", "W", "W < N ? W : N"}));
  EXPECT_NE(ReadText(html).find("W &lt; N ? W : N"), std::string::npos);

  // Without -p: the window's rows, then the file's.
  const std::string all = dir_ / "all.json";
  ASSERT_EQ(Batch({"-q", "--formulas", file, "-f", "zstd", "--json", all, picture}).status, 0);
  const QJsonArray defaults = ReadJsonFile(all)["run"].toObject()["predictors"].toArray();
  ASSERT_GE(defaults.size(), 3);
  EXPECT_EQ(defaults.first().toInt(), 0);
  EXPECT_EQ(defaults[defaults.size() - 2].toInt(), 1000);
  EXPECT_EQ(defaults.last().toInt(), 1001);
}

// A formula row goes through 7za, the residual pictures and the kept streams as any row.
TEST_F(FormulaLab, ArchivesAndPictures) {
  if (!Exists("/usr/bin/7za")) GTEST_SKIP() << "no 7za";
  const std::string picture = Picture(PatternBitmap8(9, 7, 3)), json = dir_ / "a.json";
  const std::string pictures = dir_ / "pictures";
  const Outcome o = Batch(
      {"-q", "-p", "med,m=" + kMed, "-f", "7z", "--residuals", pictures, "--json", json, picture});
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<std::string, QJsonObject> byName;
  for (const auto& value : ReadJsonFile(json)["records"].toArray())
    byName[value.toObject()["name"].toString().toStdString()] = value.toObject();
  ASSERT_EQ(byName.count("m"), 1u);
  EXPECT_EQ(byName["m"]["status"].toString(), "measured");
  // The archive holds the same planes; its size may differ only by the header's number byte.
  EXPECT_NEAR(byName["m"]["bytes"].toDouble(), byName["med"]["bytes"].toDouble(), 8);
  bool drawn = false;
  for (const auto& e : fs::recursive_directory_iterator(pictures))
    drawn = drawn || e.path().filename().string().find(".p1000-m") != std::string::npos;
  EXPECT_TRUE(drawn);
}

// Two runs with a row of one name and other formulas: compare does not pair those rows (the
// rows of one name and one formula it pairs), and merge refuses the parts, naming both.
TEST_F(FormulaLab, OneNameTwoFormulasNeverPair) {
  const fs::path corpus = dir_.path() / "corpus";
  fs::create_directories(corpus);
  WriteBytes((corpus / "a.bmp").string(), PatternBitmap24(6, 5, 2));
  WriteBytes((corpus / "b.bmp").string(), PatternBitmap24(7, 4, 3));
  const auto run = [&](const std::string& formula, const std::string& json,
                       const std::string& shard) {
    std::vector<std::string> args = {"-q",     "-p", "med,grad=" + formula, "-f", "zstd",
                                     "--json", json};
    if (!shard.empty()) args.insert(args.end(), {"--shard", shard});
    args.push_back(corpus.string());
    const Outcome o = Batch(args);
    EXPECT_EQ(o.status, 0) << o.err;
  };
  const std::string a = dir_ / "a.json", b = dir_ / "b.json", c = dir_ / "c.json";
  run("W + (N - NW) / 2", a, "");
  run("W + (N - NW) / 4", b, "");
  run("W + (N - NW) / 2", c, "");
  const Outcome apart = Batch({"compare", a, b});
  ASSERT_EQ(apart.status, 0) << apart.err;
  EXPECT_NE(apart.out.find(":med"), std::string::npos);
  EXPECT_EQ(apart.out.find(":grad"), std::string::npos) << apart.out;
  const Outcome paired = Batch({"compare", a, c});
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_NE(paired.out.find(":grad"), std::string::npos) << paired.out;
  // Asked for by name, each run's own row: a's med against its grad, and a's grad against b's.
  const Outcome rows = Batch({"compare", a, "--predictors", "med,grad"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  EXPECT_NE(rows.out.find(":med -> "), std::string::npos) << rows.out;
  EXPECT_NE(rows.out.find(":grad"), std::string::npos) << rows.out;
  const Outcome texts = Batch({"compare", a, b, "-p", "grad,grad"});
  ASSERT_EQ(texts.status, 0) << texts.err;
  EXPECT_NE(texts.out.find(":grad -> "), std::string::npos) << texts.out;
  const Outcome unknown = Batch({"compare", a, "-p", "med,nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("measured no row 'nosuch'"), std::string::npos) << unknown.err;

  const std::string s1 = dir_ / "s1.json", s2 = dir_ / "s2.json", s2same = dir_ / "s2same.json";
  run("W + (N - NW) / 2", s1, "1/2");
  run("W + (N - NW) / 4", s2, "2/2");
  run("W + (N - NW) / 2", s2same, "2/2");
  const Outcome refused = Batch({"merge", s1, s2, "--json", dir_ / "m.json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("formula"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "m.json"));
  const std::string merged = dir_ / "merged.json";
  const Outcome o = Batch({"merge", s1, s2same, "-q", "--json", merged});
  ASSERT_EQ(o.status, 0) << o.err;
  int grads = 0;
  for (const auto& value : ReadJsonFile(merged)["records"].toArray()) {
    const QJsonObject r = value.toObject();
    if (r["name"] == "grad") {
      EXPECT_EQ(r["formula"].toString(), "W + (N - NW) / 2");
      ++grads;
    }
  }
  EXPECT_EQ(grads, 2);  // one a picture
}

// --resume takes over a formula row's records only for the same name and text: a row of the
// same name and another formula is measured anew.
TEST_F(FormulaLab, ResumeTakesOverTheSameFormulaOnly) {
  const std::string picture = Picture(PatternBitmap24(8, 6, 4)), json = dir_ / "r.json";
  const auto grad = [&](const std::string& formula) {
    const Outcome o =
        Batch({"-q", "-p", "grad=" + formula, "-f", "zstd", "--json", json, "--resume", picture});
    EXPECT_EQ(o.status, 0) << o.err;
    const QJsonArray records = ReadJsonFile(json)["records"].toArray();
    EXPECT_EQ(records.size(), 1);
    return records.first().toObject();
  };
  WriteText(dir_ / "r.jsonl", "");
  const QJsonObject first = grad("W");
  const QJsonObject same = grad("W");
  EXPECT_EQ(same["encode_s"], first["encode_s"]);  // taken over, times and all
  const QJsonObject other = grad("N");
  EXPECT_EQ(other["formula"].toString(), "N");
  EXPECT_NE(other["bytes"], first["bytes"]);
}

}  // namespace
}  // namespace ravek::test
