// SPDX-License-Identifier: MIT
// The lab's SVG: well-formed for any totals, every total drawn once, the front honest, round
// ticks, and no text over another.
#include "batch/plot.hpp"

#include <gtest/gtest.h>

#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/svg_reader.hpp"

namespace ravek::batch {
namespace {

using test::Element;
using test::Parse;
using test::Svg;

// The layout's own estimate of a text's extent, without its 1 px of air: 0.6 em per character
// (0.66 bold), 0.8 em above the baseline, 0.25 below.
struct Box {
  // Corners in pixels. In SVG y grows downwards, so y0 is the top edge and y1 the bottom.
  double x0, y0, x1, y1;
};

// Estimates the space a text takes from its attributes alone, with no font at hand. Ten characters
// at size 12 count as 72 px wide, or 79.2 in bold.
Box TextBox(const Element& e) {
  std::size_t chars = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are passed
  // over, so a two-byte letter counts once.
  for (char ch : e.text) chars += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  const double size = e.Number("font-size"), x = e.Number("x"), y = e.Number("y");
  const double w =
      static_cast<double>(chars) * size * (e.Get("font-weight") == "bold" ? 0.66 : 0.6);
  // Text turned by -90 degrees runs upwards, so its width lies along y and its ascent points left
  // of x. The box is centred on y without a look at text-anchor, so it fits only rotated texts
  // that are anchored in the middle.
  if (e.Get("transform").rfind("rotate(-90", 0) == 0) {
    return {x - 0.8 * size, y - w / 2, x + 0.25 * size, y + w / 2};
  }
  const std::string anchor = e.Get("text-anchor");
  // Without an anchor, or with "start", x is the left edge, which is SVG's default.
  const double left = anchor == "middle" ? x - w / 2 : anchor == "end" ? x - w : x;
  return {left, y - 0.8 * size, left + w, y + 0.25 * size};
}

// Indexed by predictor number, 0 to 19, like kBase; the two have to stay in the same order and of
// the same length.
constexpr const char* kNames[] = {
    "p0", "p1hor", "p1ver", "p1avg", "p1pae", "p1horA", "p1horB", "p1verA", "p1verB", "p2hor",
    "s0", "s1hor", "s1ver", "s1avg", "s1pae", "s1horA", "s1horB", "s1verA", "s1verB", "s2hor"};

// A photo corpus as the lab sees it: archive and stream coders a little apart, the ideal size
// below them except on the raw predictors, the reference codecs between.
struct Coder {
  std::string name, kind;
  // In kCoders offset is added to the predictor's kBase value; in kCodecs it is the whole size in
  // bits per pixel. seconds is the encode time before scaling.
  double offset, seconds;
};
const std::vector<Coder> kCoders = {{"7z", "7za format", 0, 3.5},   {"zip", "7za format", 0.6, 0.9},
                                    {"xz", "stream", 0.02, 3.3},    {"zstd", "stream", 0.35, 0.25},
                                    {"brotli", "stream", 0.1, 2.2}, {"bzip2", "stream", -0.05, 1.4},
                                    {"entropy", "entropy", -0.3, 0}};
const std::vector<Coder> kCodecs = {{"png", "image codec", 10.5, 4.8},
                                    {"jpegls", "image codec", 8.6, 0.35},
                                    {"webp", "image codec", 8.4, 3.9},
                                    {"jxl", "image codec", 7.9, 2.6},
                                    {"j2k", "image codec", 8.8, 1.6}};
// Bits per pixel for each predictor, before a coder's offset. Entries 0 and 10 are the high ones
// that the entropy rows treat apart.
constexpr double kBase[] = {12.0, 10.6, 10.2, 10.0, 10.1, 10.5, 10.55, 10.15, 10.2, 11.0,
                            11.6, 10.0, 9.5,  9.6,  9.65, 9.95, 9.98,  9.55,  9.6,  10.6};

// Derives the sums from rates: 6 images are 36,000,000 pixels, and at 12 bits per pixel that makes
// 54,000,000 bytes. Zero images give zero pixels and bytes. The best flag is not touched here; Lab
// sets it afterwards.
Total Make(const std::string& coder, const std::string& kind, std::optional<unsigned> predictor,
           int images, double bpp, double seconds) {
  Total t;
  t.coder = coder;
  t.kind = kind;
  t.predictor = predictor;
  // A reference codec has no predictor, hence an empty name. kNames is indexed without a check, so
  // predictors have to stay below 20.
  t.name = predictor ? kNames[*predictor] : "";
  t.images = images;
  t.pixels = std::int64_t{images} * 6'000'000;
  t.bytes = static_cast<std::int64_t>(bpp * static_cast<double>(t.pixels) / 8);
  t.encodeSeconds = seconds;
  t.decodeSeconds = seconds / 3;
  return t;
}

// `imagesOf(p)` images behind predictor p; each coder's smallest among the most measured
// predictors is its best.
template <typename ImagesOf>
std::vector<Total> Lab(ImagesOf imagesOf, int codecImages, double timeScale) {
  std::vector<Total> totals;
  for (const Coder& c : kCoders) {
    // An index and not a pointer, since the push_back calls below may move the elements.
    const std::size_t first = totals.size();
    for (unsigned p = 0; p < 20; ++p) {
      // The sine adds at most 0.03 either way, so the coders' curves are not exact copies of each
      // other, yet the data is the same on every run.
      double bpp = kBase[p] + c.offset + 0.03 * std::sin(p * 1.7 + c.offset * 10);
      // Lifts the ideal size above the real coders on the raw predictors: 12.0 + 1.5 = 13.5 at
      // predictor 0, where 7z lies near 12.
      if (c.kind == "entropy" && (p == 0 || p == 10)) bpp = kBase[p] + 1.5;
      totals.push_back(Make(c.name, c.kind, p, imagesOf(p), bpp,
                            c.seconds * timeScale * (1 + 0.15 * std::sin(p * 2.3 + c.seconds))));
    }
    int most = 0;
    for (std::size_t i = first; i < totals.size(); ++i) most = std::max(most, totals[i].images);
    Total* best = nullptr;
    for (std::size_t i = first; i < totals.size(); ++i) {
      // Compares bytes per pixel by cross-multiplying, which stays in integers and divides by
      // nothing. On a tie the lower predictor keeps its place, as the comparison is strict.
      if (totals[i].images == most &&
          (!best || totals[i].bytes * best->pixels < best->bytes * totals[i].pixels)) {
        best = &totals[i];
      }
    }
    // best cannot be null: most was taken from these same twenty entries, so at least one of them
    // matches it. The pointer is used before anything more is appended.
    best->best = true;
  }
  for (const Coder& c : kCodecs) {
    totals.push_back(
        Make(c.name, c.kind, std::nullopt, codecImages, c.offset, c.seconds * timeScale));
  }
  return totals;
}

std::vector<Total> Photos() {
  return Lab([](unsigned) { return 6; }, 6, 1);
}

// Takes the totals by value, so the caller's list is untouched, and keeps their order. The best
// flags stay as Lab set them, so a filtered set may hold a coder without any best point.
template <typename Keep>
std::vector<Total> Only(std::vector<Total> totals, Keep keep) {
  totals.erase(
      std::remove_if(totals.begin(), totals.end(), [&](const Total& t) { return !keep(t); }),
      totals.end());
  return totals;
}

struct Case {
  const char* name;
  std::vector<Total> totals;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"photos", Photos()});
  // 8-bit images measured by predictors 0 to 4 only.
  cases.push_back({"mixed counts", Lab([](unsigned p) { return p < 5 ? 10 : 6; }, 10, 1)});
  cases.push_back({"empty", {}});
  cases.push_back({"codecs only", Only(Photos(), [](const Total& t) { return !t.predictor; })});
  // Entropy rows have no place in the time chart, so this case leaves that chart without points
  // while the other one is full.
  cases.push_back(
      {"entropy only", Only(Photos(), [](const Total& t) { return t.kind == "entropy"; })});
  cases.push_back({"one predictor", Only(Photos(), [](const Total& t) {
                     return !t.predictor || *t.predictor == 12;
                   })});
  cases.push_back({"one coder", Only(Photos(), [](const Total& t) { return t.coder == "7z"; })});
  // A time scale of 0 makes all times zero, which leaves a logarithmic axis no positive value to
  // start from.
  cases.push_back({"zero times", Lab([](unsigned) { return 6; }, 6, 0)});
  std::vector<Total> someZero = Photos();
  for (Total& t : someZero) {
    // The predictor is read only once the coder is known to be zstd, whose rows all have one; for
    // a codec it would be empty.
    if (t.coder == "zstd" && *t.predictor % 3 == 0) t.encodeSeconds = 0;
  }
  cases.push_back({"log scale with zero times", someZero});
  std::vector<Total> same = Photos();
  for (Total& t : same) {
    // Nine bytes for every eight pixels are exactly 9 bits per pixel. With all sizes and times
    // equal, both axes get a range of zero width.
    t.bytes = t.pixels / 8 * 9;
    t.encodeSeconds = 1;
  }
  cases.push_back({"identical values", same});
  std::vector<Total> unmeasured = Photos();
  for (Total& t : unmeasured) {
    // Rebuilt from nothing, so pixels are 0 too: working out bits per pixel for such a total would
    // divide by zero. It also loses any best flag.
    if (t.predictor && *t.predictor >= 15) t = Make(t.coder, t.kind, t.predictor, 0, 0, 0);
  }
  cases.push_back({"unmeasured predictors", unmeasured});
  std::vector<Total> odd = Only(Photos(), [](const Total& t) { return t.coder == "7z"; });
  // Holds characters that XML reserves and a byte that is not valid UTF-8; the next name adds a
  // control character that XML 1.0 forbids even when escaped.
  for (Total& t : odd) t.coder = "a<b&\"c\xff";
  odd.push_back(Make("\x01<png>", "image codec", std::nullopt, 6, 10, 1));
  cases.push_back({"names needing escapes", odd});
  return cases;
}

std::string Draw(const std::vector<Total>& totals) {
  std::ostringstream out;
  WriteSvg(out, totals);
  return out.str();
}

TEST(Plot, EveryTotalDrawnOnceInAWellFormedDocument) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string document = Draw(c.totals);
    const Svg svg = Parse(document);
    ASSERT_EQ(svg.error, "");
    std::string lower = document;
    // Lower case finds every spelling of NaN and Inf. The search covers the whole document, so no
    // label or name in it may contain "nan" or "inf" either. tolower gets an unsigned char because
    // a negative value would be undefined.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(lower.find("nan"), std::string::npos);
    EXPECT_EQ(lower.find("inf"), std::string::npos);
    EXPECT_GT(svg.width, 0);
    EXPECT_GT(svg.height, 0);

    // Expected counts, taken from the totals alone. For the photos they are 140 points by
    // predictor, 125 against time, 5 codec lines and 7 best marks.
    std::size_t perPredictor = 0, timed = 0, codecs = 0, best = 0;
    for (const Total& t : c.totals) {
      // A total without images was never measured and must not be drawn anywhere.
      if (t.images <= 0) continue;
      perPredictor += t.predictor.has_value();
      timed += t.kind != "entropy";
      codecs += !t.predictor;
      best += t.best && t.predictor;
    }
    EXPECT_EQ(svg.Select("point", "bpp-per-predictor").size(), perPredictor);
    EXPECT_EQ(svg.Select("point", "size-against-time").size(), timed);
    EXPECT_EQ(svg.Select("codec-line", "bpp-per-predictor").size(), codecs);
    EXPECT_EQ(svg.Select("best", "bpp-per-predictor").size(), best);
    for (const Element* p : svg.Select("point", "bpp-per-predictor")) {
      EXPECT_NE(p->Get("data-coder"), "");
      EXPECT_NE(p->Get("data-predictor"), "");
    }
    if (c.totals.empty()) {
      EXPECT_TRUE(std::any_of(svg.elements.begin(), svg.elements.end(), [](const Element& e) {
        return e.name == "text" && e.text == "nothing measured";
      }));
    }
  }
}

// Front points beat one another on one axis each; every other point that took part is beaten
// on both by some point of the front.
TEST(Plot, FrontIsExactlyTheUnbeatenPoints) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Svg svg = Parse(Draw(c.totals));
    ASSERT_EQ(svg.error, "");
    const auto points = svg.Select("point", "size-against-time");
    const auto front = svg.Select("front", "size-against-time");
    EXPECT_EQ(front.empty(), points.empty());
    // Only points with the highest image count compete for the front, since sizes over different
    // sets of images cannot be compared.
    int most = 0;
    for (const Element* p : points) most = std::max(most, std::stoi(p->Get("data-images")));
    // No worse on both axes and better on at least one. Equal points do not beat each other, so
    // with identical values every point belongs to the front.
    const auto beats = [](const Element* a, const Element* b) {
      const double ab = a->Number("data-bpp"), as = a->Number("data-seconds");
      const double bb = b->Number("data-bpp"), bs = b->Number("data-seconds");
      return ab <= bb && as <= bs && (ab < bb || as < bs);
    };
    // Front marks and points are separate elements, so they are matched by their data attributes
    // and not by address.
    const auto same = [](const Element* a, const Element* b) {
      return a->Get("data-coder") == b->Get("data-coder") &&
             a->Get("data-codec") == b->Get("data-codec") &&
             a->Get("data-predictor") == b->Get("data-predictor");
    };
    for (const Element* f : front) {
      EXPECT_EQ(std::stoi(f->Get("data-images")), most);
      for (const Element* p : points) {
        if (std::stoi(p->Get("data-images")) == most) {
          EXPECT_FALSE(beats(p, f))
              << f->Get("data-coder") << f->Get("data-codec") << ' ' << f->Get("data-predictor");
        }
      }
    }
    for (const Element* p : points) {
      if (std::stoi(p->Get("data-images")) != most) continue;
      const bool onFront =
          std::any_of(front.begin(), front.end(), [&](auto f) { return same(f, p); });
      const bool beaten =
          std::any_of(front.begin(), front.end(), [&](auto f) { return beats(f, p); });
      // Exactly one of the two must hold. A point both on the front and beaten is a false front;
      // one that is neither has been left out.
      EXPECT_NE(onFront, beaten) << p->Get("data-coder") << p->Get("data-codec") << ' '
                                 << p->Get("data-predictor");
    }
  }
}

TEST(Plot, NoTextOverAnotherNorOutsideTheDocument) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Svg svg = Parse(Draw(c.totals));
    ASSERT_EQ(svg.error, "");
    std::vector<std::pair<Box, const Element*>> texts;
    for (const Element& e : svg.elements) {
      if (e.name == "text") texts.emplace_back(TextBox(e), &e);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const Box& a = texts[i].first;
      EXPECT_TRUE(a.x0 >= 0 && a.y0 >= 0 && a.x1 <= svg.width && a.y1 <= svg.height)
          << texts[i].second->text;
      for (std::size_t j = i + 1; j < texts.size(); ++j) {
        const Box& b = texts[j].first;
        // Strict comparisons let boxes share an edge: a text ending at x = 100 and another
        // starting there do not overlap. Starting j after i checks each pair once.
        EXPECT_FALSE(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)
            << '"' << texts[i].second->text << "\" over \"" << texts[j].second->text << '"';
      }
    }
  }
}

TEST(Plot, BitsPerPixelTicksAreRound) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Svg svg = Parse(Draw(c.totals));
    for (const char* chart : {"bpp-per-predictor", "size-against-time"}) {
      const auto ticks = svg.Select("tick-y", chart);
      // A chart with nothing to show has no ticks, which is allowed; once there are some, there
      // must be at least three.
      if (ticks.empty()) continue;
      ASSERT_GE(ticks.size(), 3u) << chart;
      // The step is read from the printed labels, so a label rounded too far fails here even if
      // the tick itself is in the right place.
      const double step = std::stod(ticks[1]->text) - std::stod(ticks[0]->text);
      ASSERT_GT(step, 0);
      // Brings the step to between 1 and 10: 0.25 has the floor -1 and gives 2.5. The 1e-9 keeps
      // an exact power of ten from falling just below its whole logarithm, which would give 10
      // instead of 1.
      const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
      constexpr double kRound[] = {1, 2, 2.5, 5};
      EXPECT_TRUE(std::any_of(std::begin(kRound), std::end(kRound), [&](double m) {
        return std::fabs(mantissa - m) < 1e-6;
      })) << step;
      for (std::size_t i = 1; i < ticks.size(); ++i) {
        const double value = std::stod(ticks[i]->text);
        EXPECT_NEAR(value - std::stod(ticks[i - 1]->text), step, step * 1e-6);
        // Even spacing is not enough: the values must be multiples of the step. With a step of
        // 0.5, 9.5 passes and 9.7 does not.
        EXPECT_NEAR(value / step, std::round(value / step), 1e-6);
      }
    }
  }
}

TEST(Plot, ImageCountsShownWhereTheyDiffer) {
  const Svg even = Parse(Draw(Photos()));
  const auto titled = [](const Svg& svg, const std::string& words) {
    return std::any_of(svg.elements.begin(), svg.elements.end(), [&](const Element& e) {
      return e.name == "text" && e.text.find(words) != std::string::npos;
    });
  };
  EXPECT_TRUE(titled(even, "n = 6 images each"));
  // With equal counts the title says it once and no column carries a count of its own.
  EXPECT_TRUE(even.Select("images", "bpp-per-predictor").empty());

  // Predictors 0 to 4 and the codecs have 10 images, the other predictors 6, so both counts have
  // to be told to the reader.
  const Svg mixed = Parse(Draw(Lab([](unsigned p) { return p < 5 ? 10 : 6; }, 10, 1)));
  const auto columns = mixed.Select("images", "bpp-per-predictor");
  ASSERT_EQ(columns.size(), 5u);  // under predictors 0 to 4
  for (const Element* e : columns) EXPECT_EQ(e->text, "n=10");
  for (const Element* e : mixed.Select("codec-label", "bpp-per-predictor")) {
    EXPECT_NE(e->text.find("(n=10)"), std::string::npos) << e->text;
  }
  // Points with the smaller count are explained by the legend instead of a label under each
  // column.
  EXPECT_TRUE(titled(mixed, "hollow: n = 6"));
}

TEST(Plot, LogarithmicTimeAxisSaysSo) {
  EXPECT_NE(Draw(Photos()).find("logarithmic scale"), std::string::npos);
  std::vector<Total> close = Photos();
  for (Total& t : close)  // both time charts, encode and decode, on close times
    t.encodeSeconds = t.decodeSeconds = 1 + (t.predictor ? *t.predictor : 0) * 0.1;
  // The times now run from 1 to 2.9 seconds, close enough for a linear axis. The shorter word is
  // searched for, so any mention of a logarithmic scale fails.
  EXPECT_EQ(Draw(close).find("logarithmic"), std::string::npos);
}

}  // namespace
}  // namespace ravek::batch
