// SPDX-License-Identifier: MIT
// ravek-batch as a researcher reads it: populations never pooled, timings with their spread,
// coder levels, kept streams a tool can check, two runs compared.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/batch_run.hpp"
#include "tests/support/test_support.hpp"

namespace ravek::test {
namespace {

namespace fs = std::filesystem;

// Two grey and one RGB bitmap: every total, every best and every plot panel is of one class,
// with its n; the per-image best stands under each coder's fixed predictors.
TEST(LabScience, TotalsBestAndPlotsNeverPoolTwoClasses) {
  TempDir corpus, out, tmp;
  WriteBytes(corpus / "grey1.bmp", PatternBitmap8(16, 12, 1));
  WriteBytes(corpus / "grey2.bmp", PatternBitmap8(20, 9, 2));
  WriteBytes(corpus / "rgb.bmp", PatternBitmap24(18, 10, 3));
  const Outcome o = RunBatch({"-p", "0,1,5", "-f", "zip,bzip2", "--json", out / "r.json", "--plot",
                              out / "p.svg", corpus.path().string()},
                             tmp.path().string());
  ASSERT_EQ(o.status, 0) << o.err;
  const QJsonObject doc = ReadJsonFile(out / "r.json");
  std::map<std::string, int> images;                        // class -> n of its totals
  std::map<std::pair<std::string, std::string>, int> best;  // class, coder -> bests
  for (const auto& value : doc["totals"].toArray()) {
    const QJsonObject t = value.toObject();
    const std::string cls = t["class"].toString().toStdString();
    ASSERT_TRUE(cls == "8-bit" || cls == "24-bit") << cls;
    const int n = t["images"].toInt();
    EXPECT_EQ(n, cls == "8-bit" ? 2 : 1) << "a total pools classes";
    if (t["best"].toBool()) ++best[{cls, t["coder"].toString().toStdString()}];
    if (t["per_image_best"].toBool()) {
      EXPECT_TRUE(t["predictor"].isNull());
      EXPECT_EQ(t["name"].toString(), "best per image");
    }
    images[cls] = n;
  }
  EXPECT_EQ(images.size(), 2u);
  for (const char* cls : {"8-bit", "24-bit"}) {
    for (const char* coder : {"zip", "bzip2"}) EXPECT_EQ((best[{cls, coder}]), 1) << cls << coder;
  }
  // The table: one block per class, saying its n.
  EXPECT_NE(o.out.find("\n8-bit (2 images; bitmap mode):\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n24-bit (1 image; bitmap mode):\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("best/image"), std::string::npos);
  // The plot: a panel per class, titled with it.
  std::ifstream svg(out / "p.svg");
  std::stringstream text;
  text << svg.rdbuf();
  EXPECT_NE(text.str().find("8-bit images: Bits per pixel per predictor"), std::string::npos);
  EXPECT_NE(text.str().find("24-bit images: Bits per pixel per predictor"), std::string::npos);
}

// --repeat 3: each figure's times measured three times, median within least and most; the
// entropy has none, and 7z and zip are decoded too.
TEST(LabScience, RepeatedTimingsKeepTheirSpread) {
  TempDir corpus, out, tmp;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(24, 16, 1));
  const Outcome o = RunBatch({"-q", "-p", "0", "-f", "zip,zstd:3", "--entropy", "--codecs", "png",
                              "--repeat", "3", "--json", out / "r.json", corpus / "a.bmp"},
                             tmp.path().string());
  ASSERT_EQ(o.status, 0) << o.err;
  for (const auto& value : ReadJsonFile(out / "r.json")["records"].toArray()) {
    const QJsonObject r = value.toObject();
    SCOPED_TRACE(r["coder"].toString().toStdString());
    if (r["kind"] == "entropy") {
      EXPECT_TRUE(r["encode_s"].isNull() && r["decode_s"].isNull() && r["repeats"].isNull());
      continue;
    }
    EXPECT_EQ(r["repeats"].toInt(), 3);
    for (const char* step : {"encode", "decode"}) {
      const double median = r[QString(step) + "_s"].toDouble();
      EXPECT_LE(r[QString(step) + "_min_s"].toDouble(), median);
      EXPECT_GE(r[QString(step) + "_max_s"].toDouble(), median);
      EXPECT_GE(r[QString(step) + "_cpu_s"].toDouble(), 0);
      EXPECT_GT(r[QString(step) + "_mb_s"].toDouble(), 0);
    }
    EXPECT_GT(r["input_bytes"].toInteger(), 0);
  }
}

// What --keep-streams keeps is what was measured: the streams add up to the figure, and the
// coder's own tool writes the same bytes from the kept input.
TEST(LabScience, KeptStreamsAreTheMeasuredBytes) {
  TempDir corpus, out, tmp;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(24, 16, 1));
  const Outcome o = RunBatch({"-q", "-p", "2", "-f", "zstd:3", "--keep-streams", out / "kept",
                              "--json", out / "r.json", corpus / "a.bmp"},
                             tmp.path().string());
  ASSERT_EQ(o.status, 0) << o.err;
  const QJsonObject r = ReadJsonFile(out / "r.json")["records"].toArray()[0].toObject();
  std::int64_t sum = 0;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out / "kept")) {
    names.insert(e.path().filename().string());
    if (e.path().string().ends_with(".zstd:3")) sum += static_cast<std::int64_t>(e.file_size());
  }
  EXPECT_EQ(names, (std::set<std::string>{
                       "a.bmp.p2-p1ver.1", "a.bmp.p2-p1ver.1.zstd:3", "a.bmp.p2-p1ver.2",
                       "a.bmp.p2-p1ver.2.zstd:3", "a.bmp.p2-p1ver.3", "a.bmp.p2-p1ver.3.zstd:3",
                       "a.bmp.p2-p1ver.header", "a.bmp.p2-p1ver.header.zstd:3"}));
  EXPECT_EQ(sum, r["bytes"].toInteger());
  const std::string command = "zstd -q -3 --long -c '" + out / "kept/a.bmp.p2-p1ver.1" +
                              "' | cmp -s - '" + out / "kept/a.bmp.p2-p1ver.1.zstd:3" + "'";
  const int status = std::system(command.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no zstd tool";
  EXPECT_EQ(status, 0) << command;
}

// Two runs that differ in one coder's level: compare pairs the level with the other, and its
// Markdown table reads back as the runs' totals.
TEST(LabScience, CompareShowsWhatALevelChanges) {
  TempDir corpus, out, tmp;
  WriteBytes(corpus / "a.bmp", PatternBitmap24(24, 16, 1));
  WriteBytes(corpus / "g.bmp", PatternBitmap8(24, 16, 2));
  for (const char* level : {"1", "19"}) {
    ASSERT_EQ(RunBatch({"-q", "-p", "0", "-f", std::string("zip,zstd:") + level, "--json",
                        out / (std::string("l") + level + ".json"), corpus.path().string()},
                       tmp.path().string())
                  .status,
              0);
  }
  const Outcome o =
      RunBatch({"compare", out / "l1.json", out / "l19.json", "--markdown"}, tmp.path().string());
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream parts(line);
    for (std::string cell; std::getline(parts, cell, '|');) {
      const auto from = cell.find_first_not_of(' '), to = cell.find_last_not_of(' ');
      if (from != std::string::npos) cells.push_back(cell.substr(from, to - from + 1));
    }
    rows.push_back(cells);
  }
  ASSERT_EQ(rows.size(), 2u + 4);  // heading, rule, 2 classes x (zip, zstd)
  EXPECT_EQ(rows[0][0], "class");
  const QJsonArray totals1 = ReadJsonFile(out / "l1.json")["totals"].toArray();
  int zstd = 0;
  for (std::size_t i = 2; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][3], "1");  // one image of each class
    if (rows[i][1] == "zip") {
      EXPECT_EQ(rows[i][6], "0.00 %");
    }
    if (rows[i][1] != "zstd:1 -> zstd:19") continue;
    ++zstd;
    for (const auto& value : totals1) {
      const QJsonObject t = value.toObject();
      if (t["coder"] == "zstd:1" && t["predictor"].toInt() == 0 &&
          t["class"].toString().toStdString() == rows[i][0] && !t["per_image_best"].toBool()) {
        EXPECT_EQ(rows[i][4], std::to_string(t["bytes"].toInteger()));
      }
    }
  }
  EXPECT_EQ(zstd, 2);
}

}  // namespace
}  // namespace ravek::test
