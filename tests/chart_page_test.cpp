// SPDX-License-Identifier: MIT
// The spread of each total over its images, and charts that fit a 7-inch column: text no
// smaller than 8 pt there, a hue per coder with its levels as shades, and predictors drawn as
// categories.
#include <gtest/gtest.h>

#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "batch/plot.hpp"
#include "batch/report.hpp"
#include "coders/coder_table.hpp"
#include "tests/support/svg_reader.hpp"

namespace ravek::batch {
namespace {

// A measured zstd record of a 10 x 10 image of `imageClass`.
Record Measured(const std::string& image, const std::string& imageClass, unsigned predictor,
                std::int64_t bytes) {
  Record r;
  r.image = image;
  r.hash = std::string(64, 'a' + static_cast<char>(image.back() % 6));
  r.width = r.height = 10;
  r.pixels = 100;
  r.imageClass = imageClass;
  r.coder = "zstd";
  r.kind = "stream";
  r.settings = coders::CoderByName("zstd")->settings;
  r.predictor = predictor;
  r.bytes = bytes;
  r.bitsPerPixel = 8.0 * static_cast<double>(bytes) / 100;
  return r;
}

const Total& Find(const std::vector<Total>& totals, const std::string& imageClass,
                  std::optional<unsigned> predictor, bool perImageBest = false) {
  const auto it = std::find_if(totals.begin(), totals.end(), [&](const Total& t) {
    return t.imageClass == imageClass && t.predictor == predictor && t.perImageBest == perImageBest;
  });
  EXPECT_NE(it, totals.end());
  return *it;
}

// Three grey images at 2, 4 and 8 bpp with predictor 1 (4, 3 and 9 with predictor 2), and one
// RGB image, which no grey total may take in.
std::vector<Record> ThreeImages() {
  return {Measured("a", "8-bit", 1, 25),  Measured("b", "8-bit", 1, 50),
          Measured("c", "8-bit", 1, 100), Measured("a", "8-bit", 2, 50),
          Measured("b", "8-bit", 2, 38),  Measured("c", "8-bit", 2, 112),
          Measured("d", "24-bit", 1, 10), Measured("d", "24-bit", 2, 20)};
}

TEST(Spread, QuartilesOfEachImagesBitsPerPixel) {
  std::vector<Record> records = ThreeImages();
  RankAll(records);
  const std::vector<Total> totals = Totals(records);
  struct Case {
    std::optional<unsigned> predictor;
    bool perImageBest;
    double min, q1, median, q3, max;
  };
  // Type 7: the quartiles at positions 0.5 and 1.5 of the three ascending values. The best per
  // image: a 2 (p1), b 3.04 (p2), c 8 (p1).
  const Case cases[] = {{1, false, 2, 3, 4, 6, 8},
                        {2, false, 3.04, 3.52, 4, 6.48, 8.96},
                        {std::nullopt, true, 2, 2.52, 3.04, 5.52, 8}};
  for (const Case& c : cases) {
    const Total& t = Find(totals, "8-bit", c.predictor, c.perImageBest);
    EXPECT_EQ(t.images, 3);
    ASSERT_EQ(t.imageBpp.size(), 3u);
    EXPECT_NEAR(*t.BppQuantile(0), c.min, 1e-9);
    EXPECT_NEAR(*t.BppQuantile(0.25), c.q1, 1e-9);
    EXPECT_NEAR(*t.BppQuantile(0.5), c.median, 1e-9);
    EXPECT_NEAR(*t.BppQuantile(0.75), c.q3, 1e-9);
    EXPECT_NEAR(*t.BppQuantile(1), c.max, 1e-9);
  }
  // One image: every figure of the spread is its value.
  const Total& one = Find(totals, "24-bit", 1u);
  for (double q : {0.0, 0.25, 0.5, 0.75, 1.0}) EXPECT_DOUBLE_EQ(*one.BppQuantile(q), 0.8);
  EXPECT_FALSE(Total{}.BppQuantile(0.5));
}

// The JSON carries the spread, and totals made again from the document's records (as a merge
// or a resume makes them, in any order) find the same.
TEST(Spread, InTheJsonAndTheSameFromItsRecords) {
  std::vector<Record> records = ThreeImages();
  for (Record& r : records) r.version = coders::CoderByName("zstd")->version();
  RankAll(records);
  RunInfo run;
  std::ostringstream out;
  WriteJson(out, run, records, Totals(records));
  Json doc;
  ASSERT_EQ(ParseJson(out.str(), doc), "");
  bool seen = false;
  for (const Json& t : doc["totals"]) {
    if (t["class"] != "8-bit" || t["predictor"] != 1) continue;
    seen = true;
    EXPECT_EQ(t["bpp_min"], 2);
    EXPECT_EQ(t["bpp_q1"], 3);
    EXPECT_EQ(t["bpp_median"], 4);
    EXPECT_EQ(t["bpp_q3"], 6);
    EXPECT_EQ(t["bpp_max"], 8);
  }
  EXPECT_TRUE(seen);

  RunInfo back;
  std::vector<Record> read;
  ASSERT_EQ(ReadJson(out.str(), back, read), "");
  std::reverse(read.begin(), read.end());
  RankAll(read);
  const std::vector<Total> before = Totals(records), after = Totals(read);
  ASSERT_EQ(before.size(), after.size());
  for (const Total& t : before) {
    const Total& u = Find(after, t.imageClass, t.predictor, t.perImageBest);
    EXPECT_EQ(t.imageBpp, u.imageBpp) << t.Population() << ' ' << t.name;
  }
}

using test::Element;
using test::Svg;

Svg Parse(const std::string& document) {
  Svg svg = test::Parse(document);
  EXPECT_EQ(svg.error, "");
  return svg;
}

// `coders` over predictors 0 to `predictors` - 1, each total over `images` images whose bits
// per pixel spread around the total's, and two image codecs.
std::vector<Total> Wide(const std::vector<std::string>& coders, unsigned predictors, int images) {
  std::vector<Total> totals;
  for (std::size_t k = 0; k < coders.size(); ++k) {
    const coders::Coder* row = coders::CoderByName(coders[k]);
    for (unsigned p = 0; p < predictors; ++p) {
      Total t;
      t.imageClass = "24-bit";
      t.coder = coders[k];
      t.kind = row ? coders::KindName(row->kind) : "stream";
      t.predictor = p;
      // Appended, not "p" + std::to_string(p): GCC 12 warns falsely (-Wrestrict) on that in
      // Release builds.
      t.name = 'p';
      t.name += std::to_string(p);
      if (p % 3 == 0) t.name += "-adaptive";
      t.images = images;
      t.pixels = std::int64_t{images} * 1'000'000;
      const double bpp = 10 + 0.1 * static_cast<double>(k) + 0.5 * std::sin(p);
      t.bytes = static_cast<std::int64_t>(bpp * static_cast<double>(t.pixels) / 8);
      for (int i = 0; i < images; ++i) t.imageBpp.push_back(bpp - 1 + 2.0 * i / images);
      t.encodeSeconds = 0.1 + 0.05 * static_cast<double>(k) + 0.01 * p;
      t.encodeTimed = images;
      t.best = p == 4;
      totals.push_back(t);
    }
  }
  for (const char* codec : {"png", "jxl"}) {
    Total t;
    t.imageClass = "24-bit";
    t.coder = codec;
    t.kind = "image codec";
    t.images = images;
    t.pixels = std::int64_t{images} * 1'000'000;
    t.bytes = t.pixels * 11 / 8;
    t.encodeSeconds = 1;
    totals.push_back(t);
  }
  return totals;
}

std::string Draw(const std::vector<Total>& totals) {
  std::ostringstream out;
  WriteSvg(out, totals);
  return out.str();
}

const std::vector<std::string> kLevels = {"7z",        "zip",     "zstd:1", "zstd:3",
                                          "zstd:19",   "xz:1",    "xz:9e",  "brotli:5",
                                          "brotli:11", "bzip2:9", "entropy"};

// Set 7 inches wide, as the document says it is, no text is under 8 points and none leaves
// the page, however many predictors and coders.
TEST(Chart, FitsASevenInchColumn) {
  for (unsigned predictors : {1u, 4u, 26u, 60u}) {
    for (const auto& coders : {std::vector<std::string>{"7z", "xz", "zstd"}, kLevels}) {
      SCOPED_TRACE(std::to_string(predictors) + " predictors, " + std::to_string(coders.size()) +
                   " coders");
      const Svg svg = Parse(Draw(Wide(coders, predictors, 30)));
      ASSERT_EQ(svg.widthAttribute, "7.00in");
      ASSERT_GT(svg.width, 0);
      const double points = 7 * 72 / svg.width;  // a unit, in points
      EXPECT_NEAR(std::stod(svg.heightAttribute) * 72, svg.height * points, 0.01 * 72);
      std::size_t texts = 0;
      for (const Element& e : svg.elements) {
        if (e.name != "text") continue;
        ++texts;
        EXPECT_GE(std::stod(e.Get("font-size")) * points, 8 - 1e-9) << e.text;
        // Its extent as the layout estimates it: 0.66 em a character at most.
        const double x = std::stod(e.Get("x")),
                     w = 0.66 * std::stod(e.Get("font-size")) * static_cast<double>(e.text.size());
        const std::string anchor = e.Get("text-anchor");
        const double left = anchor == "middle" ? x - w / 2 : anchor == "end" ? x - w : x;
        if (e.Get("transform").empty()) {
          EXPECT_GE(left, -0.5) << e.text;
          EXPECT_LE(left + w, svg.width * 1.05) << e.text;
        }
      }
      EXPECT_GT(texts, 0u);
    }
  }
}

double HueOf(const std::string& colour) {
  const unsigned long rgb = std::stoul(colour.substr(1), nullptr, 16);
  const double r = (rgb >> 16 & 0xff) / 255.0, g = (rgb >> 8 & 0xff) / 255.0,
               b = (rgb & 0xff) / 255.0;
  const double hi = std::max({r, g, b}), lo = std::min({r, g, b}), d = hi - lo;
  if (d == 0) return 0;
  const double h = hi == r   ? std::fmod((g - b) / d + 6, 6.0)
                   : hi == g ? (b - r) / d + 2
                             : (r - g) / d + 4;
  return h * 60;
}

double HueDistance(double a, double b) {
  const double d = std::fabs(a - b);
  return std::min(d, 360 - d);
}

// One colour per coder, never shared; the levels of one coder are shades of one hue, other
// coders' hues stand well apart.
TEST(Chart, AHuePerCoderAndShadesForItsLevels) {
  const Svg svg = Parse(Draw(Wide(kLevels, 4, 3)));
  std::map<std::string, std::set<std::string>> colours;  // coder: its points' colours
  for (const Element& e : svg.elements) {
    if (e.Get("class") == "point" && e.chart == "bpp-per-predictor")
      colours[e.Get("data-coder")].insert(e.Get("stroke"));
  }
  ASSERT_EQ(colours.size(), kLevels.size());
  std::map<std::string, std::string> colourOf;
  for (const auto& [coder, set] : colours) {
    ASSERT_EQ(set.size(), 1u) << coder;
    colourOf[coder] = *set.begin();
  }
  for (const auto& [a, ca] : colourOf) {
    for (const auto& [b, cb] : colourOf) {
      if (a >= b) continue;
      EXPECT_NE(ca, cb) << a << " and " << b;
      if (a == "entropy" || b == "entropy") continue;
      const bool levels = a.substr(0, a.find(':')) == b.substr(0, b.find(':'));
      if (levels) {
        EXPECT_LT(HueDistance(HueOf(ca), HueOf(cb)), 4) << a << ' ' << ca << ", " << b << ' ' << cb;
      } else {
        EXPECT_GT(HueDistance(HueOf(ca), HueOf(cb)), 20)
            << a << ' ' << ca << ", " << b << ' ' << cb;
      }
    }
  }
}

// Predictors are categories: no line joins one's figure to the next's. Each total shows its
// images beside it: a dot each up to twelve, else a box.
TEST(Chart, PredictorsAreCategoriesWithEachImageShown) {
  for (int images : {3, 40}) {
    SCOPED_TRACE(images);
    const std::vector<Total> totals = Wide({"7z", "xz", "zstd"}, 26, images);
    const Svg svg = Parse(Draw(totals));
    std::size_t spreads = 0, dots = 0, boxes = 0;
    for (const Element& e : svg.elements) {
      if (e.chart != "bpp-per-predictor") continue;
      EXPECT_NE(e.name, "polyline");
      spreads += e.Get("class") == "image-bpp";
      dots += e.Get("class") == "image-dot";
      boxes += e.Get("class") == "image-box";
    }
    EXPECT_EQ(spreads, 3u * 26);
    EXPECT_EQ(dots, images <= 12 ? 3u * 26 * static_cast<std::size_t>(images) : 0u);
    EXPECT_EQ(boxes, images <= 12 ? 0u : 3u * 26);
  }
}

}  // namespace
}  // namespace ravek::batch
