// SPDX-License-Identifier: MIT
// Two runs compared image by image: the signed-rank and sign tests against worked examples,
// compare's paired lines on a tiny corpus, its LaTeX compiled as a paper would, its Markdown
// cells, and a run's recorded options run again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonObject>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "batch/paired_stats.hpp"
#include "engine/predictors.hpp"
#include "tests/support/batch_run.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

namespace fs = std::filesystem;
using batch::PairedTest;
using batch::TestPairs;

// Expected values: published ones where the source is named; the others computed apart from
// this code, by enumerating all 2^n signs with Python's fractions (exact p) and by the normal
// approximation's formula with math.erfc, and written here as literals.
TEST(PairedStats, WorkedExamples) {
  // Hollander, Wolfe & Chicken, Nonparametric Statistical Methods, Example 3.1 (Hamilton
  // depression scale factor IV, first and second visit; also in R's ?wilcox.test): T+ = 40,
  // P(T+ >= 40) = 0.01953 one-sided, so 0.0390625 two-sided; the sign test on the same pairs,
  // 7 of 9 positive: binom.test(7, 9) gives 0.1797 (46/256).
  const double x[] = {1.83, 0.50, 1.62, 2.48, 1.68, 1.88, 1.55, 3.06, 1.30};
  const double y[] = {0.878, 0.647, 0.598, 2.05, 1.06, 1.29, 1.06, 3.14, 1.29};
  std::vector<double> depression;
  for (int i = 0; i < 9; ++i) depression.push_back(x[i] - y[i]);

  // 25 non-zero with tied pairs: the last exact case.
  const std::vector<double> d25 = {1,  -1, 2, -2, 3, 3,   -4, 4,  -5,  5,  6,   -6, 7,
                                   -7, 8,  8, -9, 9, -10, 10, 11, -11, 12, -12, 13};
  std::vector<double> d26 = d25;  // one more: the normal approximation
  d26.push_back(13);
  std::vector<double> d40;  // 40 with ties and a zero
  for (int i = 0; i < 40; ++i) d40.push_back(i % 9 - 2.5 + (i % 4 == 0 ? 0.5 : 0.0));
  std::vector<double> lopsided(25, 1.0);  // sign test: 25 up, 5 down
  lopsided.insert(lopsided.end(), 5, -1.0);

  struct Case {
    const char* what;
    std::vector<double> d;
    int positive, negative, zero;
    double wPlus;
    bool exact;
    double wilcoxonP, signP;
  };
  const Case cases[] = {
      {"HWC Example 3.1", depression, 7, 2, 0, 40, true, 0.0390625, 0.1796875},
      // Zeros dropped, tied |d| averaged: 7/64 exactly (conditional on the ties), sign 11/32.
      {"ties and zeros",
       {0, 0, 1, -1, 2, 2, -3, 4, 4, 4, 5, -2},
       7,
       3,
       2,
       43.5,
       true,
       0.109375,
       0.34375},
      {"all |d| tied", {1, 1, -1, 1, 1, 1}, 5, 1, 0, 17.5, true, 0.21875, 0.21875},
      {"one difference", {-0.5}, 0, 1, 0, 0, true, 1, 1},
      {"no change at all", {0, 0, 0}, 0, 0, 3, 0, true, 1, 1},
      {"n = 25, exact", d25, 15, 10, 0, 196, true, 6346887.0 / 16777216, 0.42435622215270996},
      {"n = 26, normal", d26, 16, 10, 0, 222, false, 0.2424359630721734, 0.32693958282470703},
      {"n = 39, ties, normal", d40, 25, 14, 1, 588, false, 0.005734729294024727,
       0.10812902140605729},
      {"25 up, 5 down, all |d| tied", lopsided, 25, 5, 0, 387.5, false, 0.0002729508421167824,
       0.00032491423189640045},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PairedTest t = TestPairs(c.d);
    EXPECT_EQ(t.positive, c.positive);
    EXPECT_EQ(t.negative, c.negative);
    EXPECT_EQ(t.zero, c.zero);
    EXPECT_DOUBLE_EQ(t.wPlus, c.wPlus);
    EXPECT_EQ(t.exact, c.exact);
    EXPECT_NEAR(t.wilcoxonP, c.wilcoxonP, 1e-12);
    EXPECT_NEAR(t.signP, c.signP, 1e-12);
  }
  EXPECT_DOUBLE_EQ(batch::Median({3, -1, 2}), 2);
  EXPECT_DOUBLE_EQ(batch::Median({4, -1, 2, 0}), 1);
  // A corpus far larger than any exact table: the tail stays a number.
  EXPECT_GT(batch::SignTestP(3000, 2900), 0.1);
  EXPECT_LT(batch::SignTestP(3000, 2900), 0.5);
}

// A Markdown line's cells: a bar escaped with a backslash is the cell's, not a border.
std::vector<std::string> MarkdownCells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      cell += line.substr(i++, 2);
    } else if (line[i] == '|') {
      cells.push_back(cell.substr(1, cell.size() - 2));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return cells;
}

// Three images in two corpora of the same names: in B two of them uniform (far smaller), the
// third the same as in A. Run with two predictors each.
class Compared : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(corpusA / "c");
    fs::create_directories(corpusB / "c");
    for (int i = 0; i < 3; ++i) {
      const Bytes patterned = PatternBitmap24(16, 12, static_cast<std::uint32_t>(i + 1));
      const Bytes flat = Bitmap(16, 12, 24, Bytes(16 * 3 * 12, static_cast<std::uint8_t>(40 * i)));
      WriteBytes(corpusA / ("c/" + names[i]), patterned);
      WriteBytes(corpusB / ("c/" + names[i]), i < 2 ? flat : patterned);
    }
    for (const char* run : {"A", "B"}) {
      const std::string corpus = (std::string(run) == "A" ? corpusA : corpusB) / "c";
      // B runs xz at another level: the two pair up as one coder.
      const std::string coders = std::string(run) == "A" ? "zstd:3,xz:1" : "zstd:3,xz:6";
      const Outcome o = RunBatch(
          {"-q", "-p", "0,2", "-f", coders, "--json", out / (std::string(run) + ".json"), corpus},
          tmp.path().string());
      ASSERT_EQ(o.status, 0) << o.err;
    }
  }
  Outcome Compare(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"compare", out / "A.json", out / "B.json"};
    args.insert(args.end(), options.begin(), options.end());
    return RunBatch(args, tmp.path().string());
  }
  // Each image's change in %, (B - A) / A, per predictor, from the runs' zstd:3 records.
  std::map<int, std::vector<double>> Changes() {
    std::map<std::string, std::int64_t> bytesA;
    for (const auto& v : ReadJsonFile(out / "A.json")["records"].toArray()) {
      const QJsonObject r = v.toObject();
      if (r["coder"] != "zstd:3") continue;
      bytesA[fs::path(r["image"].toString().toStdString()).filename().string() + "/" +
             std::to_string(r["predictor"].toInt())] = r["bytes"].toInteger();
    }
    std::map<int, std::vector<double>> changes;
    for (const auto& v : ReadJsonFile(out / "B.json")["records"].toArray()) {
      const QJsonObject r = v.toObject();
      if (r["coder"] != "zstd:3") continue;
      const std::int64_t a =
          bytesA.at(fs::path(r["image"].toString().toStdString()).filename().string() + "/" +
                    std::to_string(r["predictor"].toInt()));
      changes[r["predictor"].toInt()].push_back(
          100.0 * static_cast<double>(r["bytes"].toInteger() - a) / static_cast<double>(a));
    }
    return changes;
  }

  const std::vector<std::string> names = {"flat|one.bmp", "flat 50% & $2_{x}^~\\.bmp",
                                          "same-as-before-with-a-rather-long-name-for-a-"
                                          "column-of-a-paper.bmp"};
  TempDir corpusA, corpusB, out, tmp;
};

// zstd:3 in both, per predictor: two images better, none worse, one tied; both tests over the
// two that changed, exact: p = 2 * 1/4. The median is the smaller of the two gains. xz's two
// levels pair up as one coder.
TEST_F(Compared, PairedLinesCountAndTestImageByImage) {
  const auto changes = Changes();
  const Outcome md = Compare({"--markdown"});
  ASSERT_EQ(md.status, 0) << md.err;
  std::istringstream lines(md.out);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(MarkdownCells(line));
  ASSERT_EQ(rows.size(), 2u + 4) << md.out;  // heading, rule, 1 class x 2 coders x 2 predictors
  const std::vector<std::string> heading = {
      "class", "coder",  "predictor",         "images",     "bytes A", "bytes B", "change", "bpp A",
      "bpp B", "median", "better/worse/tied", "p Wilcoxon", "p sign",  "mode"};
  EXPECT_EQ(rows[0], heading);
  for (std::size_t r = 2; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r][1] + " " + rows[r][2]);
    EXPECT_EQ(rows[r][0], "24-bit");
    EXPECT_EQ(rows[r][3], "3");
    if (rows[r][1] == "xz:1 -> xz:6") continue;
    const int predictor = rows[r][2] == "0:p0" ? 0 : 2;
    std::vector<double> c = changes.at(predictor);
    std::sort(c.begin(), c.end());
    EXPECT_EQ(rows[r][1], "zstd:3");
    char median[32];
    std::snprintf(median, sizeof median, "%.2f %%", c[1]);
    EXPECT_LT(c[1], 0);
    EXPECT_EQ(rows[r][9], median);
    EXPECT_EQ(rows[r][10], "2/0/1");
    EXPECT_EQ(rows[r][11], "0.5000");
    EXPECT_EQ(rows[r][12], "0.5000");
  }

  // The text says the same, with W+ (no image made larger: 0) and that p is exact.
  const Outcome text = Compare({});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string paired = text.out.substr(text.out.find("Image by image"));
  int lines24 = 0;
  std::istringstream tableLines(paired);
  for (std::string line; std::getline(tableLines, line);) {
    if (line.rfind("24-bit  zstd:3 ", 0) != 0) continue;
    ++lines24;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    ASSERT_EQ(w.size(), 13u) << line;  // the median is a number and "%"
    EXPECT_EQ(std::vector<std::string>(w.begin() + 6, w.end()),
              (std::vector<std::string>{"2", "0", "1", "0.0", "0.5000", "exact", "0.5000"}))
        << line;
  }
  EXPECT_EQ(lines24, 2);
  EXPECT_EQ(text.out.find("flat"), std::string::npos) << "no image without --per-image";
}

// Two rows of one run against each other: each image's change from p0 to row 2 in zstd:3 is
// what the run's own records say; one row, or a row the run lacks, is refused.
TEST_F(Compared, TwoRowsOfOneRun) {
  std::map<std::string, std::map<int, std::int64_t>> bytes;  // image, predictor
  for (const auto& v : ReadJsonFile(out / "A.json")["records"].toArray()) {
    const QJsonObject r = v.toObject();
    if (r["coder"] == "zstd:3")
      bytes[fs::path(r["image"].toString().toStdString()).filename().string()]
           [r["predictor"].toInt()] = r["bytes"].toInteger();
  }
  const Outcome md =
      RunBatch({"compare", out / "A.json", "--predictors", "0,2", "--markdown", "--per-image"},
               tmp.path().string());
  ASSERT_EQ(md.status, 0) << md.err;
  const auto unescape = [](const std::string& cell) {
    std::string text;
    for (std::size_t i = 0; i < cell.size(); ++i) text += cell[cell[i] == '\\' ? ++i : i];
    return text;
  };
  std::istringstream lines(md.out);
  int perImage = 0, totals = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto cells = MarkdownCells(line);
    if (cells.size() < 3 || cells[1] != "zstd:3") continue;
    EXPECT_EQ(cells[2], std::string("0:p0 -> 2:") + std::string(ravek::PredictorName(2)));
    if (cells.size() == 8) {  // image, coder, predictors, bytes A, bytes B, change, bpp A, bpp B
      ++perImage;
      const auto& b = bytes.at(fs::path(unescape(cells[0])).filename().string());
      EXPECT_EQ(cells[3], std::to_string(b.at(0)));
      EXPECT_EQ(cells[4], std::to_string(b.at(2)));
    } else {
      ++totals;
      EXPECT_EQ(cells[3], "3");
    }
  }
  EXPECT_EQ(perImage, 3) << md.out;
  EXPECT_EQ(totals, 1) << md.out;

  const Outcome one =
      RunBatch({"compare", out / "A.json", "--predictors", "0"}, tmp.path().string());
  EXPECT_EQ(one.status, 2) << one.err;
  const Outcome missing =
      RunBatch({"compare", out / "A.json", "--predictors", "0,5"}, tmp.path().string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no image and coder measured with 0:p0 in A and 5:"),
            std::string::npos)
      << missing.err;
}

// --per-image in Markdown: a bar in a name is escaped, and every row has the heading's cells.
TEST_F(Compared, MarkdownEscapesBarsInCells) {
  const Outcome md = Compare({"--markdown", "--per-image"});
  ASSERT_EQ(md.status, 0) << md.err;
  std::istringstream lines(md.out);
  std::size_t width = 0;
  int images = 0;
  bool seen = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {  // between the images' table and the totals'
      width = 0;
      continue;
    }
    const auto cells = MarkdownCells(line);
    if (width == 0) width = cells.size();
    EXPECT_EQ(cells.size(), width) << line;
    if (cells[0] == "flat\\|one.bmp") seen = true;
    if (cells.size() == 8 && cells[0] != "image" && cells[0] != "---") ++images;
  }
  EXPECT_TRUE(seen) << md.out;
  EXPECT_EQ(images, 12);  // 3 images x 2 coders x 2 predictors
}

// The LaTeX, images and totals, compiles as printed in the preamble its first lines name, and
// nothing is wider than the column.
TEST_F(Compared, LatexCompilesAndFitsTheColumn) {
  const Outcome tex = Compare({"--latex", "--per-image"});
  ASSERT_EQ(tex.status, 0) << tex.err;
  EXPECT_EQ(tex.out.find("->"), std::string::npos);
  EXPECT_NE(tex.out.find("$\\to$"), std::string::npos);
  EXPECT_NE(tex.out.find("$-$"), std::string::npos);
  // The preamble, as the comment states it.
  std::string preamble;
  std::istringstream lines(tex.out);
  for (std::string line; std::getline(lines, line) && line.rfind("% ", 0) == 0;) {
    if (line.find("\\documentclass") != std::string::npos) preamble = line.substr(2);
  }
  ASSERT_EQ(preamble.rfind("\\documentclass{article}", 0), 0u) << tex.out;
  if (std::system("command -v pdflatex > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no pdflatex (Debian: texlive-latex-base, and texlive-latex-recommended "
                    "for booktabs)";
  TempDir doc;
  WriteText(doc / "paper.tex", preamble + "\n\\begin{document}\n" + tex.out + "\\end{document}\n");
  const std::string command = "cd '" + doc.path().string() +
                              "' && pdflatex -interaction=nonstopmode -halt-on-error paper.tex "
                              "> /dev/null 2>&1";
  const int status = std::system(command.c_str());
  const std::string log = ReadText(doc / "paper.log");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_EQ(log.find("Overfull \\hbox"), std::string::npos) << log;
  EXPECT_EQ(log.find("Missing character"), std::string::npos) << log;
}

// A run's recorded options, given again with its paths in a fresh folder, measure the same.
TEST(RecordedArguments, RunAgainAsRecorded) {
  TempDir corpus, first, second, tmp;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(12, 8, 1));
  WriteBytes(corpus / "g.bmp", PatternBitmap8(12, 8, 2));
  Launch launch;
  launch.tmp = tmp.path().string();
  launch.cwd = first.path().string();
  const Outcome o = RunBatch({"-q", "-p", "0,s1ver", "-f", "zstd:3", "--codecs=png", "-j2",
                              "--entropy", "--json", "r.json", corpus.path().string()},
                             launch);
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> args;
  for (const auto& v : ReadJsonFile(first / "r.json")["run"].toObject()["arguments"].toArray())
    args.push_back(v.toString().toStdString());
  EXPECT_EQ(args,
            (std::vector<std::string>{"--quiet", "--predictors=0,s1ver", "--coders=zstd:3",
                                      "--codecs=png", "--jobs=2", "--entropy", "--json=r.json"}));
  args.push_back(corpus.path().string());
  launch.cwd = second.path().string();
  const Outcome again = RunBatch(args, launch);
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string figures = Figures(first / "r.json");
  EXPECT_NE(figures.find("\"coder\":\"png\""), std::string::npos) << figures;
  EXPECT_EQ(Figures(second / "r.json"), figures);
}

}  // namespace
}  // namespace ravek::test
