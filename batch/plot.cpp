// SPDX-License-Identifier: MIT
#include "batch/plot.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "batch/report.hpp"
#include "coders/coder_table.hpp"

namespace ravek::batch {
namespace {

// Text is laid out from estimated widths: 0.6 em per character (0.66 em bold) covers the
// digits and lower case of the usual sans-serif faces; boxes get 1 px of air on each side.
constexpr double kEm = 0.6, kEmBold = 0.66, kAscent = 0.8, kDescent = 0.25;
constexpr double kTitleSize = 15, kAxisTitleSize = 12, kTextSize = 11, kSmallSize = 10;
constexpr double kPlotHeight = 300, kRowHeight = 18;
// The document is drawn for a 7-inch column: 630 units across, 1.25 units a point, so that the
// smallest text (10 units) prints at 8 points.
constexpr double kPageWidth = 630, kPageInches = 7;
// A predictor chart wider than the page is wrapped into rows of this height.
constexpr double kRowPlotHeight = 130;
constexpr const char* kCodecGrey = "#555555";
constexpr const char* kEntropyKind = "entropy";

// One hue per coder (degrees), well apart, none weak on white; beyond them the golden angle
// goes on, so that no two coders share one. Each coder's levels are shades of its hue.
constexpr double kHues[] = {210, 28, 135, 355, 280, 180, 320, 50};

enum class Shape { Circle, Square, Triangle, TriangleDown, Diamond, Cross };

// A colour from hue (degrees), saturation and lightness (0 to 1), as #rrggbb.
std::string Hsl(double hue, double saturation, double lightness) {
  const double chroma = (1 - std::fabs(2 * lightness - 1)) * saturation;
  const double h = std::fmod(hue, 360.0) / 60;
  const double x = chroma * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  if (h < 1) {
    r = chroma, g = x;
  } else if (h < 2) {
    r = x, g = chroma;
  } else if (h < 3) {
    g = chroma, b = x;
  } else if (h < 4) {
    g = x, b = chroma;
  } else if (h < 5) {
    r = x, b = chroma;
  } else {
    r = chroma, b = x;
  }
  const double m = lightness - chroma / 2;
  const auto byte = [&](double v) {
    return static_cast<unsigned>(std::lround(std::clamp(v + m, 0.0, 1.0) * 255));
  };
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(r), byte(g), byte(b));
  return text;
}
enum class Anchor { Start, Middle, End };

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool Overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  bool Inside(const Box& o) const { return x0 >= o.x0 && x1 <= o.x1 && y0 >= o.y0 && y1 <= o.y1; }
};

// Characters as Xml shows them, escapes included.
std::size_t Chars(std::string_view text) {
  const std::string shown = ForTerminal(std::string(text));
  return static_cast<std::size_t>(std::count_if(shown.begin(), shown.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  }));
}

double TextWidth(std::string_view text, double size, bool bold = false) {
  return static_cast<double>(Chars(text)) * size * (bold ? kEmBold : kEm);
}

Box TextBox(double x, double y, double size, Anchor anchor, std::string_view text, bool bold) {
  const double width = TextWidth(text, size, bold);
  const double left = anchor == Anchor::Start    ? x
                      : anchor == Anchor::Middle ? x - width / 2
                                                 : x - width;
  return {left - 1, y - kAscent * size - 1, left + width + 1, y + kDescent * size + 1};
}

std::string Px(double value) { return Fixed(value, 1); }

// A tick value with no trailing zeros; ticks are round, so a few decimals past the first
// significant digit hold them exactly.
std::string TickText(double value) {
  if (!std::isfinite(value) || value == 0) return "0";
  const int decimals =
      std::clamp(3 - static_cast<int>(std::floor(std::log10(std::fabs(value)))), 0, 12);
  std::string text = Fixed(value, decimals);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

// Names come from the coder and predictor tables, which are ASCII, but a population may name
// a folder: control characters and bytes that are not UTF-8 are shown as for a terminal, so
// that the document stays well-formed UTF-8 XML and two folders never read alike.
std::string Xml(std::string_view text) { return EscapeHtml(ForTerminal(std::string(text)), false); }

Box MarkerBox(double x, double y, double r) { return {x - r, y - r, x + r, y + r}; }

// A line as small boxes every 3 px along it, for labels to keep off.
void Trace(std::vector<Box>& boxes, double x1, double y1, double x2, double y2) {
  const int steps = std::max(1, static_cast<int>(std::hypot(x2 - x1, y2 - y1) / 3));
  for (int k = 0; k <= steps; ++k) {
    const double f = static_cast<double>(k) / steps;
    boxes.push_back(MarkerBox(x1 + (x2 - x1) * f, y1 + (y2 - y1) * f, 1.5));
  }
}

// The SVG body and every text box drawn so far, so that no label is placed over another.
class Canvas {
 public:
  std::ostringstream out;
  std::vector<Box> texts;
  std::vector<Box> leaders;  // traced: no later label may cross one

  void Text(double x, double y, double size, Anchor anchor, std::string_view text,
            std::string_view attributes = {}, bool bold = false) {
    texts.push_back(TextBox(x, y, size, anchor, text, bold));
    out << "<text x=\"" << Px(x) << "\" y=\"" << Px(y) << "\" font-size=\"" << Px(size)
        << "\" text-anchor=\""
        << (anchor == Anchor::Start    ? "start"
            : anchor == Anchor::Middle ? "middle"
                                       : "end")
        << '"' << (bold ? " font-weight=\"bold\"" : "") << attributes << '>' << Xml(text)
        << "</text>\n";
  }
  // Reads bottom to top, centred on (x, y); x is the baseline.
  void VerticalText(double x, double y, double size, std::string_view text) {
    const double half = TextWidth(text, size) / 2;
    texts.push_back({x - kAscent * size - 1, y - half - 1, x + kDescent * size + 1, y + half + 1});
    out << "<text x=\"" << Px(x) << "\" y=\"" << Px(y) << "\" font-size=\"" << Px(size)
        << "\" text-anchor=\"middle\" transform=\"rotate(-90 " << Px(x) << ' ' << Px(y) << ")\">"
        << Xml(text) << "</text>\n";
  }
  bool Free(const Box& box) const {
    const auto hit = [&](const Box& t) { return t.Overlaps(box); };
    return std::none_of(texts.begin(), texts.end(), hit) &&
           std::none_of(leaders.begin(), leaders.end(), hit);
  }
  void Line(double x1, double y1, double x2, double y2, std::string_view stroke, double width,
            std::string_view attributes = {}) {
    out << "<line x1=\"" << Px(x1) << "\" y1=\"" << Px(y1) << "\" x2=\"" << Px(x2) << "\" y2=\""
        << Px(y2) << "\" stroke=\"" << stroke << "\" stroke-width=\"" << Fixed(width, 1) << '"'
        << attributes << "/>\n";
  }
};

// A marker; `attributes` and `title` make it a data point.
void Marker(Canvas& c, Shape shape, double x, double y, double r, std::string_view colour,
            bool hollow, std::string_view attributes = {}, std::string_view title = {}) {
  std::ostringstream& o = c.out;
  const std::string fill = hollow ? "white" : std::string(colour);
  const auto point = [&](double px, double py) { return Px(x + px * r) + ',' + Px(y + py * r); };
  switch (shape) {
    case Shape::Circle:
      o << "<circle cx=\"" << Px(x) << "\" cy=\"" << Px(y) << "\" r=\"" << Fixed(r, 1) << '"';
      break;
    case Shape::Square:
      o << "<rect x=\"" << Px(x - 0.9 * r) << "\" y=\"" << Px(y - 0.9 * r) << "\" width=\""
        << Px(1.8 * r) << "\" height=\"" << Px(1.8 * r) << '"';
      break;
    case Shape::Triangle:
      o << "<polygon points=\"" << point(0, -1.2) << ' ' << point(1.1, 0.8) << ' '
        << point(-1.1, 0.8) << '"';
      break;
    case Shape::TriangleDown:
      o << "<polygon points=\"" << point(0, 1.2) << ' ' << point(1.1, -0.8) << ' '
        << point(-1.1, -0.8) << '"';
      break;
    case Shape::Diamond:
      o << "<polygon points=\"" << point(0, -1.4) << ' ' << point(1.1, 0) << ' ' << point(0, 1.4)
        << ' ' << point(-1.1, 0) << '"';
      break;
    case Shape::Cross:
      o << "<path d=\"M" << point(-1, -1) << " L" << point(1, 1) << " M" << point(-1, 1) << " L"
        << point(1, -1) << "\" stroke-width=\"2\"";
      break;
  }
  if (shape == Shape::Cross) {
    o << " fill=\"none\" stroke=\"" << colour << '"';
  } else {
    o << " fill=\"" << fill << "\" stroke=\"" << colour << "\" stroke-width=\"1.2\"";
  }
  o << attributes;
  if (title.empty()) {
    o << "/>\n";
  } else {
    o << "><title>" << Xml(title) << "</title>"
      << (shape == Shape::Circle   ? "</circle>\n"
          : shape == Shape::Square ? "</rect>\n"
          : shape == Shape::Cross  ? "</path>\n"
                                   : "</polygon>\n");
  }
}

// A value axis: linear, or logarithmic with an optional slot at its start for zeros.
struct Axis {
  double lo = 0, hi = 1;  // the values (their log10 on a log axis) at p0 and p1
  double p0 = 0, p1 = 1;  // pixels
  bool log = false;
  bool zeroSlot = false;  // a log axis whose data hold zeros: drawn at zeroPixel
  double zeroPixel = 0;
  std::vector<double> ticks;  // values

  double Map(double v) const {
    if (!std::isfinite(v)) v = 0;
    if (log) {
      if (v <= 0) return zeroPixel;
      v = std::log10(v);
    }
    return p0 + (v - lo) / (hi - lo) * (p1 - p0);
  }
};

// The round step (1, 2, 2.5 or 5 x 10^k) nearest to `raw` on a log scale; raw > 0.
double NiceStep(double raw) {
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double best = power;
  for (double m : {2.0, 2.5, 5.0, 10.0}) {
    if (std::fabs(std::log(m * power / raw)) < std::fabs(std::log(best / raw))) best = m * power;
  }
  return best;
}

// About six round ticks over [low, high] with a little room at both ends; never crosses 0
// when the data do not. Equal values get a range around them (0 to 1 for zeros).
Axis LinearAxis(double low, double high, bool fromZero) {
  Axis axis;
  if (!std::isfinite(low) || !std::isfinite(high) || low > high) low = high = 0;
  if (fromZero) low = std::min(low, 0.0);
  double span = high - low;
  if (span <= 0) {
    span = low == 0 ? 1 : std::fabs(low) * 0.1;
    if (low != 0) low -= span / 2;
    high = low + span;
  } else if (!fromZero) {
    const double pad = span * 0.04;
    low = low >= 0 ? std::max(0.0, low - pad) : low - pad;
  }
  high += span * 0.04;
  const double step = NiceStep((high - low) / 6);
  const double first = std::floor(low / step + 1e-9), last = std::ceil(high / step - 1e-9);
  axis.lo = first * step;
  axis.hi = std::max(last, first + 1) * step;
  for (double k = first; k <= last + 0.5; ++k) axis.ticks.push_back(k * step);
  return axis;
}

// Log10 from a little below the smallest positive value to a little above the largest,
// bounded by 1-2-5 numbers; ticks at 1, 2, 5 x 10^k over up to three decades, else at 10^k.
Axis LogAxis(double smallest, double largest, bool zeros) {
  Axis axis;
  axis.log = true;
  axis.zeroSlot = zeros;
  const auto below = [](double v) {
    const double power = std::pow(10.0, std::floor(std::log10(v)));
    const double f = v / power;
    return power * (f >= 5 ? 5 : f >= 2 ? 2 : 1);
  };
  const auto above = [](double v) {
    const double power = std::pow(10.0, std::floor(std::log10(v)));
    const double f = v / power;
    return power * (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10);
  };
  const double from = below(smallest / 1.15), to = above(largest * 1.15);
  axis.lo = std::log10(from);
  axis.hi = std::log10(to);
  const bool fine = axis.hi - axis.lo <= 3.01;
  for (double power = std::pow(10.0, std::floor(axis.lo)); power <= to * 1.0001; power *= 10) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double v = m * power;
      if ((m == 1 || fine) && v >= from * 0.9999 && v <= to * 1.0001) axis.ticks.push_back(v);
    }
  }
  return axis;
}

struct Style {
  std::string colour;
  Shape shape = Shape::Circle;
};

struct Series {
  std::string coder;
  std::string kind;
  Style style;
  std::vector<const Total*> points;  // ascending predictor
};

// The totals as drawn: those of predictors that measured no image are left out.
struct Lab {
  std::string population;      // the images' class ("24-bit"), shown in the titles
  std::string id;              // the population as part of an element id
  std::vector<Series> series;  // 7za formats, then streams, then entropy, else as they come
  std::vector<const Total*> codecs;
  std::vector<unsigned> predictors;  // measured by some series, ascending
  std::map<unsigned, std::string> names;
  int common = 0;  // the most frequent image count
  bool uniform = true;

  const Style& StyleOf(const std::string& coder) const {
    static const Style none{kCodecGrey, Shape::Diamond};
    for (const Series& s : series) {
      if (s.coder == coder) return s.style;
    }
    return none;
  }
};

// A coder's name without its level: "zstd" for "zstd:19".
std::string BaseOf(const std::string& coder) { return coder.substr(0, coder.find(':')); }

// The order of a coder's levels: its level, xz's extreme variant just after the plain one.
int LevelOf(const std::string& coder) {
  const coders::Coder* row = coders::CoderByName(coder);
  return row == nullptr ? 0 : row->level * 2 + (row->extreme ? 1 : 0);
}

int KindRank(const std::string& kind) {
  if (kind == "7za format") return 0;
  if (kind == "stream") return 1;
  if (kind == kEntropyKind) return 3;
  return 2;
}

Lab Gather(const std::vector<Total>& totals) {
  Lab lab;
  std::map<int, int> counts;
  for (const Total& t : totals) {
    // The per-image best is a choice no fixed predictor makes: the table and the JSON show it.
    if (t.images <= 0 || t.perImageBest) continue;
    ++counts[t.images];
    if (!t.predictor) {
      lab.codecs.push_back(&t);
      continue;
    }
    auto s = std::find_if(lab.series.begin(), lab.series.end(),
                          [&](const Series& x) { return x.coder == t.coder; });
    if (s == lab.series.end()) s = lab.series.insert(lab.series.end(), {t.coder, t.kind, {}, {}});
    s->points.push_back(&t);
    lab.names.emplace(*t.predictor, t.name);
  }
  std::stable_sort(lab.series.begin(), lab.series.end(), [](const Series& a, const Series& b) {
    return KindRank(a.kind) < KindRank(b.kind);
  });
  // A hue per coder (its name before the level), a shade per level, darker the higher; the
  // marker's shape steps on with both, so that no two series look alike.
  const Shape shapes[] = {Shape::Circle, Shape::Square, Shape::Triangle, Shape::TriangleDown};
  std::vector<std::string> bases;
  std::map<std::string, std::vector<std::pair<int, Series*>>> levels;
  for (Series& s : lab.series) {
    std::stable_sort(s.points.begin(), s.points.end(),
                     [](const Total* a, const Total* b) { return *a->predictor < *b->predictor; });
    if (s.kind == kEntropyKind) {
      s.style = {"#000000", Shape::Cross};
      continue;
    }
    const std::string base = BaseOf(s.coder);
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
    levels[base].emplace_back(LevelOf(s.coder), &s);
  }
  for (std::size_t b = 0; b < bases.size(); ++b) {
    const double hue =
        b < std::size(kHues)
            ? kHues[b]
            : kHues[std::size(kHues) - 1] + 137.508 * static_cast<double>(b - std::size(kHues) + 1);
    auto& shades = levels[bases[b]];
    std::stable_sort(shades.begin(), shades.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = 0; i < shades.size(); ++i) {
      const double lightness =
          shades.size() == 1
              ? 0.40
              : 0.62 - 0.34 * static_cast<double>(i) / static_cast<double>(shades.size() - 1);
      shades[i].second->style = {Hsl(hue, 0.8, lightness), shapes[(b + i) % std::size(shapes)]};
    }
  }
  for (const auto& [p, name] : lab.names) lab.predictors.push_back(p);
  int most = 0;
  for (const auto& [images, n] : counts) {
    if (n >= most) {
      most = n;
      lab.common = images;
    }
  }
  lab.uniform = counts.size() <= 1;
  return lab;
}

double Bpp(const Total& t) {
  const double v = t.BitsPerPixel();
  return std::isfinite(v) ? v : 0;
}

double Finite(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

// Whether a total has CPU times of the step to chart: totals made from records that kept them.
bool HasCpu(const Total& t, TimeStep step) {
  return step == TimeStep::Encode ? t.encodeCpu.timed > 0 : t.decodeCpu.timed > 0;
}

// The time a total's point stands at: the coder's summed medians of the step, CPU or wall
// clock, and for encoding its predictor's conversions added, measured on the same clock.
double Seconds(const Total& t, TimeStep step, ChartClock clock) {
  const bool cpu = clock == ChartClock::Cpu;
  if (step == TimeStep::Decode) return Finite(cpu ? t.decodeCpu.median : t.decodeSeconds);
  return Finite(cpu ? t.encodeCpu.median : t.encodeSeconds) +
         Finite(cpu ? t.convertCpu.median : t.convert.median);
}

std::string What(const Total& t) {
  return t.predictor ? t.coder + ", " + std::to_string(*t.predictor) + ' ' + t.name : t.coder;
}

std::string HoverText(const Total& t) {
  std::string text =
      What(t) + ": " + Fixed(Bpp(t), 3) + " bpp, " + std::to_string(t.bytes) + " bytes over " +
      std::to_string(t.images) + (t.images == 1 ? " image" : " images") + ", encode " +
      Fixed(Finite(t.encodeSeconds), 3) + " s, decode " + Fixed(Finite(t.decodeSeconds), 3) + " s";
  if (t.encodeCpu.timed > 0 || t.decodeCpu.timed > 0) {
    text += "; CPU: encode " + Fixed(Finite(t.encodeCpu.median), 3) + " s, decode " +
            Fixed(Finite(t.decodeCpu.median), 3) + " s";
  }
  if (t.convert.timed > 0) {
    text += "; conversion " + Fixed(Finite(t.convert.median), 3) + " s, CPU " +
            Fixed(Finite(t.convertCpu.median), 3) + " s";
  }
  return text;
}

std::string DataAttributes(const Total& t) {
  std::string text = t.predictor ? " data-coder=\"" + Xml(t.coder) + "\" data-predictor=\"" +
                                       std::to_string(*t.predictor) + '"'
                                 : " data-codec=\"" + Xml(t.coder) + '"';
  return text + " data-images=\"" + std::to_string(t.images) + '"';
}

std::string ImagesText(int images) {
  return "n = " + std::to_string(images) + (images == 1 ? " image" : " images");
}

// A legend laid out in rows from left to right, wrapping before `right`.
class Legend {
 public:
  Legend(Canvas& c, double left, double right, double baseline)
      : c_(c), left_(left), right_(right), x_(left), y_(baseline) {}

  // The sample is drawn by `draw` into the 22 px before the text, centred on its middle.
  template <typename Draw>
  void Add(const std::string& text, Draw draw) {
    const double width = 24 + TextWidth(text, kTextSize);
    if (x_ > left_ && x_ + width > right_) {
      x_ = left_;
      y_ += kRowHeight;
    }
    draw(x_ + 10, y_ - 4);
    c_.Text(x_ + 24, y_, kTextSize, Anchor::Start, text);
    x_ += width + 18;
  }
  void Note(const std::string& text) {
    const double width = TextWidth(text, kTextSize);
    if (x_ > left_ && x_ + width > right_) {
      x_ = left_;
      y_ += kRowHeight;
    }
    c_.Text(x_, y_, kTextSize, Anchor::Start, text, " fill=\"#555555\"");
    x_ += width + 18;
  }
  double Bottom() const { return y_ + kDescent * kTextSize; }

 private:
  Canvas& c_;
  double left_, right_, x_, y_;
};

// What labels keep off when they can: data markers (rings included) and the lines between them.
struct Obstacles {
  std::vector<Box> marks;
  std::vector<Box> lines;
};

bool HitsAny(const Box& box, const std::vector<Box>& boxes) {
  return std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) { return b.Overlaps(box); });
}

// A block of labels placed by Place: its box, and the leader that joins it to what it labels
// when it stands away from it.
struct Spot {
  Box box;
  bool far = false;
  double fromX = 0, fromY = 0, toX = 0, toY = 0;
};

// The leader runs between the nearest points of the target's and the block's boxes. True when
// it stays clear of `boxes` (its ends are left out: they touch the target and the block).
bool Lead(Spot& spot, const Box& target, std::initializer_list<const std::vector<Box>*> boxes) {
  const Box& b = spot.box;
  spot.toX = std::clamp((target.x0 + target.x1) / 2, b.x0, b.x1);
  spot.toY = std::clamp((target.y0 + target.y1) / 2, b.y0, b.y1);
  spot.fromX = std::clamp(spot.toX, target.x0, target.x1);
  spot.fromY = std::clamp(spot.toY, target.y0, target.y1);
  const double dx = spot.toX - spot.fromX, dy = spot.toY - spot.fromY;
  const double length = std::hypot(dx, dy);
  for (double along = 1.5; along < length - 1.5; along += 2) {
    const Box dot =
        MarkerBox(spot.fromX + dx / length * along, spot.fromY + dy / length * along, 0.5);
    for (const std::vector<Box>* list : boxes) {
      if (HitsAny(dot, *list)) return false;
    }
  }
  return true;
}

// Greedy placement of a w x h block around `target`, from near to far: the block must stay
// within `bounds` and clear every text and leader drawn so far. The first pass also keeps it
// off the data and its leader off the markers; the second lets them cover data. None when all
// spots are taken.
std::optional<Spot> Place(const Canvas& c, const Obstacles& o, const Box& bounds, const Box& target,
                          double w, double h, double gap) {
  const double cx = (target.x0 + target.x1) / 2, cy = (target.y0 + target.y1) / 2;
  for (bool clear : {true, false}) {
    for (double d : {gap, gap + 7, gap + 16, gap + 28, gap + 44}) {
      const double e = d * 0.7;
      const std::pair<double, double> corners[] = {
          {target.x1 + d, cy - h / 2},
          {target.x0 - d - w, cy - h / 2},
          {cx - w / 2, target.y0 - d - h},
          {cx - w / 2, target.y1 + d},
          {target.x1 + e, target.y0 - e - h},
          {target.x1 + e, target.y1 + e},
          {target.x0 - e - w, target.y0 - e - h},
          {target.x0 - e - w, target.y1 + e},
      };
      for (const auto& [left, top] : corners) {
        Spot spot{{left, top, left + w, top + h}};
        if (!spot.box.Inside(bounds) || !c.Free(spot.box)) continue;
        if (clear && (HitsAny(spot.box, o.marks) || HitsAny(spot.box, o.lines))) continue;
        spot.far = d > gap;
        if (spot.far && !Lead(spot, target, {&c.texts, &c.leaders, clear ? &o.marks : &c.texts})) {
          continue;
        }
        return spot;
      }
    }
  }
  return std::nullopt;
}

void DrawLeader(Canvas& c, const Spot& spot) {
  if (!spot.far) return;
  c.Line(spot.fromX, spot.fromY, spot.toX, spot.toY, "#999999", 0.8);
  Trace(c.leaders, spot.fromX, spot.fromY, spot.toX, spot.toY);
}

// A white halo keeps a label readable over the lines it crosses.
constexpr std::string_view kHalo = " stroke=\"white\" stroke-width=\"3\" paint-order=\"stroke\"";

// One label near `target` where Place finds room; left out where it finds none.
void PlaceLabel(Canvas& c, const Obstacles& o, const Box& bounds, const Box& target, double gap,
                double size, const std::string& text, std::string_view attributes) {
  const double w = TextWidth(text, size) + 2, h = (kAscent + kDescent) * size + 2;
  const std::optional<Spot> spot = Place(c, o, bounds, target, w, h, gap);
  if (!spot) return;
  DrawLeader(c, *spot);
  c.Text(spot->box.x0 + 1, spot->box.y0 + 1 + kAscent * size, size, Anchor::Start, text,
         std::string(attributes) + std::string(kHalo));
}

// The colour three quarters as bright, for text: the palette's light hues are weak as letters.
std::string Darker(const std::string& colour) {
  if (colour.size() != 7 || colour[0] != '#') return colour;
  char text[8];
  const unsigned long rgb = std::strtoul(colour.c_str() + 1, nullptr, 16);
  std::snprintf(text, sizeof text, "#%02lx%02lx%02lx", (rgb >> 16 & 0xff) * 3 / 4,
                (rgb >> 8 & 0xff) * 3 / 4, (rgb & 0xff) * 3 / 4);
  return text;
}

void Grid(Canvas& c, const Axis& y, double left, double right) {
  for (double v : y.ticks) c.Line(left, y.Map(v), right, y.Map(v), "#e6e6e6", 1);
}

double TickWidth(const Axis& axis) {
  double widest = 0;
  for (double v : axis.ticks) widest = std::max(widest, TextWidth(TickText(v), kTextSize));
  return widest;
}

// A chart's title from `left`, its words wrapped before `right`, before its parenthesis first;
// the last line's baseline.
double Title(Canvas& c, double left, double right, double baseline, const std::string& text) {
  if (const std::size_t aside = text.rfind(" (");
      aside != std::string::npos && left + TextWidth(text, kTitleSize, true) > right &&
      left + TextWidth(text.substr(0, aside), kTitleSize, true) <= right) {
    c.Text(left, baseline, kTitleSize, Anchor::Start, text.substr(0, aside), {}, true);
    return Title(c, left, right, baseline + kTitleSize * 1.25, text.substr(aside + 1));
  }
  std::string line;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find(' ', from);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(from, end - from);
    const std::string longer = line.empty() ? word : line + ' ' + word;
    if (!line.empty() && left + TextWidth(longer, kTitleSize, true) > right) {
      c.Text(left, baseline, kTitleSize, Anchor::Start, line, {}, true);
      baseline += kTitleSize * 1.25;
      line = word;
    } else {
      line = longer;
    }
    from = end + 1;
  }
  c.Text(left, baseline, kTitleSize, Anchor::Start, line, {}, true);
  return baseline;
}

// The tick labels carry `tickClass`: "tick-y" on a chart's first axis, another on its repeats.
void YAxis(Canvas& c, const Axis& y, double left, double top, double bottom, std::string_view title,
           std::string_view tickClass = "tick-y") {
  for (double v : y.ticks) {
    c.Line(left - 4, y.Map(v), left, y.Map(v), "#333333", 1);
    c.Text(left - 7, y.Map(v) + 3.5, kTextSize, Anchor::End, TickText(v),
           " class=\"" + std::string(tickClass) + '"');
  }
  c.Line(left, top, left, bottom, "#333333", 1);
  c.VerticalText(6 + kAscent * kAxisTitleSize, (top + bottom) / 2, kAxisTitleSize, title);
}

// Room left of a plot: the vertical axis title, its tick labels, and air between them.
double LeftMargin(const Axis& y) {
  return 6 + (kAscent + kDescent) * kAxisTitleSize + 8 + TickWidth(y) + 8;
}

// The layout of the predictor chart, measured before anything is drawn: its predictors in rows
// of columns that fit the page, each column a slot per series.
struct PredictorLayout {
  Axis y;
  double left = 0, right = 0, column = 0, slot = 0;
  std::size_t perRow = 1, rows = 0;
  bool stagger = false;  // names too wide for a column, every other one a line lower
  double plotHeight = kPlotHeight;
  std::vector<std::string> codecLabels;
};

std::string CodecLabel(const Total& t, const Lab& lab) {
  std::string text = t.coder + ' ' + Fixed(Bpp(t), 2);
  if (!lab.uniform && t.images != lab.common) text += " (n=" + std::to_string(t.images) + ')';
  return text;
}

// Each image's values are drawn as dots up to this many images, beyond as a box.
constexpr std::size_t kMostDots = 12;

PredictorLayout MeasurePredictorChart(const Lab& lab, double width) {
  PredictorLayout l;
  double low = INFINITY, high = -INFINITY;
  const auto span = [&](double v) {
    if (std::isfinite(v)) low = std::min(low, v), high = std::max(high, v);
  };
  for (const Series& s : lab.series) {
    for (const Total* t : s.points) {
      span(Bpp(*t));
      if (!t->imageBpp.empty()) span(t->imageBpp.front()), span(t->imageBpp.back());
    }
  }
  for (const Total* t : lab.codecs) span(Bpp(*t));
  l.y = LinearAxis(low, high, false);
  l.left = LeftMargin(l.y);
  double widest = 0;
  for (const Total* t : lab.codecs) {
    l.codecLabels.push_back(CodecLabel(*t, lab));
    widest = std::max(widest, TextWidth(l.codecLabels.back(), kTextSize));
  }
  l.right = lab.codecs.empty() ? 24 : widest + 24;
  const std::size_t columns = lab.predictors.size();
  l.rows = 1;
  if (columns == 0) return l;
  const double plotWidth = std::max(40.0, width - l.left - l.right);
  const auto series = static_cast<double>(std::max<std::size_t>(1, lab.series.size()));
  // A column holds a slot of 6 units per series and some air, and the image counts.
  const double need = std::max({series * 6 + 6, TextWidth("n=000", kSmallSize) + 6, 40.0});
  l.perRow = std::clamp<std::size_t>(static_cast<std::size_t>(plotWidth / need), 1, columns);
  l.rows = (columns + l.perRow - 1) / l.perRow;
  l.perRow = (columns + l.rows - 1) / l.rows;  // rows as even as they go
  l.column = plotWidth / static_cast<double>(l.perRow);
  l.slot = std::clamp((l.column - 8) / series, 2.0, 12.0);
  l.plotHeight = l.rows == 1 ? kPlotHeight : kRowPlotHeight;
  for (const auto& [p, name] : lab.names) l.stagger |= TextWidth(name, kTextSize) > l.column - 4;
  return l;
}

// Codec labels at the right end of their lines, pushed apart where lines lie close.
std::vector<double> SpreadLabels(std::vector<double> wanted, double spacing, double top,
                                 double bottom) {
  std::vector<std::size_t> order(wanted.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return wanted[a] < wanted[b]; });
  std::vector<double> at(wanted.size());
  double previous = top - spacing;
  for (std::size_t i : order) previous = at[i] = std::max(wanted[i], previous + spacing);
  double next = bottom + spacing;
  for (auto i = order.rbegin(); i != order.rend(); ++i) {
    next = at[*i] = std::min(at[*i], next - spacing);
  }
  // More labels than the height holds: keep them apart and let the lowest run past the bottom.
  previous = -INFINITY;
  for (std::size_t i : order) previous = at[i] = std::max(at[i], previous + spacing);
  return at;
}

// The predictor chart: a row of columns per page width, one column per predictor, in it one
// slot per series: each image's value (dots, or beyond kMostDots images the quartiles as a box
// and the least and most as whiskers) and over them the total's figure. Predictors are
// categories: nothing joins one column to the next.
double PredictorChart(Canvas& c, const Lab& lab, const PredictorLayout& l, double top,
                      double width) {
  const double plotLeft = l.left;
  const std::size_t columns = lab.predictors.size();
  const auto indexOf = [&](unsigned p) {
    return static_cast<std::size_t>(
        std::lower_bound(lab.predictors.begin(), lab.predictors.end(), p) - lab.predictors.begin());
  };
  const auto xOf = [&](unsigned p) {
    return plotLeft + l.column * (static_cast<double>(indexOf(p) % l.perRow) + 0.5);
  };
  const auto rowOf = [&](unsigned p) { return indexOf(p) / l.perRow; };
  std::map<std::string, double> offsets;  // each series' slot from its column's middle
  for (std::size_t k = 0; k < lab.series.size(); ++k) {
    offsets[lab.series[k].coder] =
        (static_cast<double>(k) - static_cast<double>(lab.series.size() - 1) / 2) * l.slot;
  }

  c.out << "<g id=\"bpp-per-predictor" << lab.id << "\" data-chart=\"bpp-per-predictor\">\n";
  std::string title =
      (lab.population.empty() ? "" : lab.population + " images: ") + "Bits per pixel per predictor";
  title += lab.uniform ? " (" + ImagesText(lab.common) + " each)"
                       : " (" + ImagesText(lab.common) + " where no other n is shown)";
  Legend legend(c, plotLeft, width - 20, Title(c, plotLeft, width - 8, top + 20, title) + 24);
  for (const Series& s : lab.series) {
    std::string text = s.coder;
    const auto best =
        std::find_if(s.points.begin(), s.points.end(), [](auto t) { return t->best; });
    if (best != s.points.end()) text += ": best " + (*best)->name + ' ' + Fixed(Bpp(**best), 2);
    legend.Add(text, [&](double x, double y) {
      Marker(c, s.style.shape, x, y, 3.5, s.style.colour, false);
    });
  }
  if (!lab.codecs.empty()) {
    legend.Add("image codec, whole image", [&](double x, double y) {
      c.Line(x - 10, y, x + 10, y, kCodecGrey, 1.2, " stroke-dasharray=\"5 3\"");
    });
  }
  if (std::any_of(lab.series.begin(), lab.series.end(), [](const Series& s) {
        return std::any_of(s.points.begin(), s.points.end(), [](auto t) { return t->best; });
      })) {
    legend.Add("the coder's smallest", [&](double x, double y) {
      c.out << "<circle cx=\"" << Px(x) << "\" cy=\"" << Px(y)
            << "\" r=\"6\" fill=\"none\" stroke=\"#333333\" stroke-width=\"1.5\"/>\n";
    });
  }
  bool dots = false, boxes = false;
  for (const Series& s : lab.series) {
    for (const Total* t : s.points) {
      (t->imageBpp.size() > kMostDots ? boxes : dots) |= !t->imageBpp.empty();
    }
  }
  if (dots) {
    legend.Add("each image", [&](double x, double y) {
      c.Line(x, y - 6, x, y + 6, "#666666", 0.8);
      for (double dy : {-5.0, -1.0, 4.0}) {
        c.out << "<circle cx=\"" << Px(x) << "\" cy=\"" << Px(y + dy)
              << "\" r=\"1.5\" fill=\"#666666\"/>\n";
      }
    });
  }
  if (boxes) {
    legend.Add("images: quartiles, least to most", [&](double x, double y) {
      c.Line(x, y - 7, x, y + 7, "#666666", 0.8);
      c.out << "<rect x=\"" << Px(x - 2.5) << "\" y=\"" << Px(y - 3.5)
            << "\" width=\"5\" height=\"7\" fill=\"white\" stroke=\"#666666\"/>\n";
    });
  }
  Axis y = l.y;
  double rowTop = legend.Bottom() + 16, bottom = rowTop;
  // Column labels: number, name, and the image count where a whole column differs.
  std::map<unsigned, std::map<int, int>> columnCounts;
  for (const Series& s : lab.series) {
    for (const Total* t : s.points) ++columnCounts[*t->predictor][t->images];
  }
  for (std::size_t row = 0; row < l.rows; ++row) {
    const std::size_t from = row * l.perRow, to = std::min(columns, from + l.perRow);
    const double plotTop = rowTop, plotBottom = plotTop + l.plotHeight;
    const double plotRight =
        columns == 0 ? width - l.right : plotLeft + l.column * static_cast<double>(to - from);
    y.p0 = plotBottom;
    y.p1 = plotTop;
    Grid(c, y, plotLeft, plotRight);
    YAxis(c, y, plotLeft, plotTop, plotBottom, "bits per pixel",
          row == 0 ? "tick-y" : "tick-y-repeated");
    c.Line(plotLeft, plotBottom, plotRight, plotBottom, "#333333", 1);
    bool notes = false;
    for (std::size_t i = from; i < to; ++i) {
      const unsigned p = lab.predictors[i];
      const double x = xOf(p);
      if (i > from) {
        const double edge = x - l.column / 2;
        c.Line(edge, plotTop, edge, plotBottom, "#f0f0f0", 1);
      }
      c.Line(x, plotBottom, x, plotBottom + 4, "#333333", 1);
      c.Text(x, plotBottom + 17, kTextSize, Anchor::Middle, std::to_string(p));
      if (l.stagger) {
        c.Text(x, plotBottom + ((i - from) % 2 ? 41 : 29), kSmallSize, Anchor::Middle,
               lab.names.at(p));
      } else {
        c.Text(x, plotBottom + 30, kTextSize, Anchor::Middle, lab.names.at(p));
      }
      const auto& counts = columnCounts[p];
      if (counts.size() == 1 && counts.begin()->first != lab.common) {
        c.Text(x, plotBottom + (l.stagger ? 54 : 43), kSmallSize, Anchor::Middle,
               "n=" + std::to_string(counts.begin()->first), " class=\"images\"");
        notes = true;
      }
    }
    double below = plotBottom + (l.stagger ? 41 : 30) + (notes ? 13 : 0);
    if (columns == 0) {
      c.Text((plotLeft + plotRight) / 2, (plotTop + plotBottom) / 2, kTextSize, Anchor::Middle,
             "no predictor measured: image codecs only");
    } else if (row + 1 == l.rows) {
      c.Text((plotLeft + plotRight) / 2, below + 19, kAxisTitleSize, Anchor::Middle, "predictor");
      below += 19;
    }
    bottom = below + 8;

    // Codec reference lines across the row, labelled at its right end.
    std::vector<double> wanted;
    for (const Total* t : lab.codecs) {
      const double ly = y.Map(Bpp(*t));
      c.out << "<line class=\"" << (row == 0 ? "codec-line" : "codec-line-repeated") << '"'
            << DataAttributes(*t) << " data-bpp=\"" << Fixed(Bpp(*t), 4) << "\" x1=\""
            << Px(plotLeft) << "\" y1=\"" << Px(ly) << "\" x2=\"" << Px(plotRight) << "\" y2=\""
            << Px(ly) << "\" stroke=\"" << kCodecGrey
            << "\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"><title>" << Xml(HoverText(*t))
            << "</title></line>\n";
      wanted.push_back(ly + 4);
    }
    Obstacles avoid;
    for (double w : wanted) avoid.lines.push_back({plotLeft, w - 5, plotRight, w - 3});
    const std::vector<double> at = SpreadLabels(wanted, kTextSize + 3, plotTop, plotBottom + 4);
    for (std::size_t i = 0; i < lab.codecs.size(); ++i) {
      const double ly = wanted[i] - 4;
      c.Line(plotRight, ly, plotRight + 8, at[i] - 4, kCodecGrey, 1);
      c.Text(plotRight + 11, at[i], kTextSize, Anchor::Start, l.codecLabels[i],
             " class=\"codec-label\" fill=\"" + std::string(kCodecGrey) + '"');
    }

    // Each image's value behind its series' figure.
    for (const Series& s : lab.series) {
      for (const Total* t : s.points) {
        if (rowOf(*t->predictor) != row || t->imageBpp.empty()) continue;
        const double px = xOf(*t->predictor) + offsets[s.coder];
        const std::string attributes = " class=\"image-bpp\"" + DataAttributes(*t);
        c.out << "<g" << attributes << ">";
        c.Line(px, y.Map(t->imageBpp.front()), px, y.Map(t->imageBpp.back()), s.style.colour, 0.8,
               " stroke-opacity=\"0.6\"");
        if (t->imageBpp.size() <= kMostDots) {
          for (double v : t->imageBpp) {
            c.out << "<circle class=\"image-dot\" cx=\"" << Px(px) << "\" cy=\"" << Px(y.Map(v))
                  << "\" r=\"1.5\" fill=\"" << s.style.colour << "\" fill-opacity=\"0.7\"/>\n";
          }
        } else {
          const double q1 = y.Map(*t->BppQuantile(0.25)), q3 = y.Map(*t->BppQuantile(0.75));
          const double half = std::min(2.5, l.slot * 0.4);
          c.out << "<rect class=\"image-box\" x=\"" << Px(px - half) << "\" y=\"" << Px(q3)
                << "\" width=\"" << Px(2 * half) << "\" height=\"" << Px(std::max(0.5, q1 - q3))
                << "\" fill=\"white\" stroke=\"" << s.style.colour << "\" stroke-width=\"0.8\"/>\n";
        }
        c.out << "</g>\n";
      }
    }
    for (const Series& s : lab.series) {
      for (const Total* t : s.points) {
        if (rowOf(*t->predictor) != row) continue;
        const double px = xOf(*t->predictor) + offsets[s.coder], py = y.Map(Bpp(*t));
        Marker(c, s.style.shape, px, py, 3, s.style.colour, false,
               " class=\"point\"" + DataAttributes(*t) + " data-bpp=\"" + Fixed(Bpp(*t), 4) + '"',
               HoverText(*t));
        avoid.marks.push_back(MarkerBox(px, py, 3.5));
      }
    }
    const Box bounds{plotLeft + 1, plotTop, plotRight, plotBottom - 1};
    for (const Series& s : lab.series) {
      for (const Total* t : s.points) {
        if (!t->best || rowOf(*t->predictor) != row) continue;
        const double px = xOf(*t->predictor) + offsets[s.coder], py = y.Map(Bpp(*t));
        c.out << "<circle class=\"best\"" << DataAttributes(*t) << " cx=\"" << Px(px) << "\" cy=\""
              << Px(py) << "\" r=\"6\" fill=\"none\" stroke=\"" << s.style.colour
              << "\" stroke-width=\"1.5\"/>\n";
        avoid.marks.push_back(MarkerBox(px, py, 7));
      }
    }
    // The values of the smallest, one block per predictor: where several coders share it, one
    // list beside their rings (each value after its series' marker) reads best.
    std::map<unsigned, std::vector<std::pair<const Total*, const Series*>>> bests;
    for (const Series& s : lab.series) {
      for (const Total* t : s.points) {
        if (t->best && rowOf(*t->predictor) == row) bests[*t->predictor].emplace_back(t, &s);
      }
    }
    for (auto& [p, entries] : bests) {
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return Bpp(*a.first) > Bpp(*b.first); });
      Box target{INFINITY, INFINITY, -INFINITY, -INFINITY};
      double widest = 0;
      for (const auto& [t, s] : entries) {
        const Box ring = MarkerBox(xOf(p) + offsets[s->coder], y.Map(Bpp(*t)), 7);
        target = {std::min(target.x0, ring.x0), std::min(target.y0, ring.y0),
                  std::max(target.x1, ring.x1), std::max(target.y1, ring.y1)};
        widest = std::max(widest, TextWidth(Fixed(Bpp(*t), 2), kSmallSize));
      }
      const double line = (kAscent + kDescent) * kSmallSize + 3;
      const std::optional<Spot> spot = Place(c, avoid, bounds, target, widest + 14,
                                             line * static_cast<double>(entries.size()), 3);
      if (!spot) continue;
      DrawLeader(c, *spot);
      double lineTop = spot->box.y0;
      for (const auto& [t, s] : entries) {
        Marker(c, s->style.shape, spot->box.x0 + 4, lineTop + line / 2, 3, s->style.colour, false);
        c.Text(
            spot->box.x0 + 11, lineTop + 1.5 + kAscent * kSmallSize, kSmallSize, Anchor::Start,
            Fixed(Bpp(*t), 2),
            " class=\"best-label\" fill=\"" + Darker(s->style.colour) + '"' + std::string(kHalo));
        lineTop += line;
      }
    }
    // Image counts of single points that neither the title nor their column tells.
    for (const Series& s : lab.series) {
      for (const Total* t : s.points) {
        const auto& counts = columnCounts[*t->predictor];
        if (rowOf(*t->predictor) != row || t->images == lab.common || counts.size() == 1) continue;
        PlaceLabel(c, avoid, bounds,
                   MarkerBox(xOf(*t->predictor) + offsets[s.coder], y.Map(Bpp(*t)), 4), 2,
                   kSmallSize, "n=" + std::to_string(t->images), " class=\"images\"");
      }
    }
    rowTop = bottom + 14;
  }
  c.out << "</g>\n";
  return bottom;
}

struct TimedPoint {
  const Total* total;
  double bpp, seconds;  // as written in the document, so that its readers see the same front
  std::string bppText, secondsText;
  bool compared;  // measured the most images: only these take part in the front
  bool front = false;
};

double TimeChart(Canvas& c, const Lab& lab, const std::vector<Total>& totals, double top,
                 double width, TimeStep step, ChartClock wanted) {
  const bool encode = step == TimeStep::Encode;
  const std::string stepName = encode ? "encode" : "decode";
  const std::string chartName = encode ? "size-against-time" : "size-against-decode-time";
  std::vector<TimedPoint> points;
  bool entropy = false;
  int most = 0;
  // CPU time where every point has it; else the wall clock for all, never the two mixed.
  bool cpu = wanted == ChartClock::Cpu;
  bool converted = false;  // a point with its predictor's conversion added
  for (const Total& t : totals) {
    if (t.images <= 0 || t.perImageBest || t.kind == kEntropyKind) continue;
    cpu = cpu && HasCpu(t, step);
    converted = converted || (encode && t.predictor && t.convert.timed > 0);
  }
  const ChartClock clock = cpu ? ChartClock::Cpu : ChartClock::Wall;
  for (const Total& t : totals) {
    if (t.images <= 0 || t.perImageBest) continue;
    // The ideal size has no encoder, hence no time, and is no file one could choose.
    if (t.kind == kEntropyKind) {
      entropy = true;
      continue;
    }
    TimedPoint p{&t, 0, 0, Fixed(Bpp(t), 4), Fixed(Seconds(t, step, clock), 6), false};
    p.bpp = std::strtod(p.bppText.c_str(), nullptr);
    p.seconds = std::strtod(p.secondsText.c_str(), nullptr);
    points.push_back(p);
    most = std::max(most, t.images);
  }
  for (TimedPoint& p : points) p.compared = p.total->images == most;
  for (TimedPoint& p : points) {
    if (!p.compared) continue;
    p.front = std::none_of(points.begin(), points.end(), [&](const TimedPoint& q) {
      return q.compared && q.bpp <= p.bpp && q.seconds <= p.seconds &&
             (q.bpp < p.bpp || q.seconds < p.seconds);
    });
  }

  double low = INFINITY, high = -INFINITY, fastest = INFINITY, slowest = 0;
  bool zeros = false;
  for (const TimedPoint& p : points) {
    low = std::min(low, p.bpp);
    high = std::max(high, p.bpp);
    if (p.seconds > 0) {
      fastest = std::min(fastest, p.seconds);
      slowest = std::max(slowest, p.seconds);
    } else {
      zeros = true;
    }
  }
  // A spread of more than 20 times would crowd the fast coders into the first few pixels.
  const bool log = slowest > 0 && slowest / fastest > 20;
  Axis y = LinearAxis(low, high, false);
  Axis x = log ? LogAxis(fastest, slowest, zeros) : LinearAxis(0, slowest, true);

  const double plotLeft = LeftMargin(y), plotRight = width - 24;
  c.out << "<g id=\"" << chartName << lab.id << "\" data-chart=\"" << chartName
        << "\" data-clock=\"" << (cpu ? "cpu" : "wall") << "\">\n";
  const double titled =
      Title(c, plotLeft, width - 8, top + 20,
            (lab.population.empty() ? "" : lab.population + " images: ") + "Size against " +
                stepName + (cpu ? " CPU" : "") + " time (" + ImagesText(most) +
                (std::all_of(points.begin(), points.end(), [](auto& p) { return p.compared; })
                     ? " each)"
                     : " where filled)"));
  Legend legend(c, plotLeft, width - 20, titled + 24);
  std::vector<std::string> shown;
  for (const TimedPoint& p : points) {
    if (p.total->predictor &&
        std::find(shown.begin(), shown.end(), p.total->coder) == shown.end()) {
      shown.push_back(p.total->coder);
    }
  }
  for (const Series& s : lab.series) {
    if (std::find(shown.begin(), shown.end(), s.coder) == shown.end()) continue;
    legend.Add(s.coder, [&](double lx, double ly) {
      Marker(c, s.style.shape, lx, ly, 3.5, s.style.colour, false);
    });
  }
  if (!lab.codecs.empty()) {
    legend.Add("image codec", [&](double lx, double ly) {
      Marker(c, Shape::Diamond, lx, ly, 4, kCodecGrey, false);
    });
  }
  if (!points.empty()) {
    legend.Add("front: nothing is both smaller and faster", [&](double lx, double ly) {
      c.Line(lx - 10, ly, lx + 10, ly, "#222222", 1.2);
      c.out << "<circle cx=\"" << Px(lx) << "\" cy=\"" << Px(ly)
            << "\" r=\"5.5\" fill=\"none\" stroke=\"#222222\" stroke-width=\"1.2\"/>\n";
    });
  }
  std::map<int, int> fewer;
  for (const TimedPoint& p : points) {
    if (!p.compared) ++fewer[p.total->images];
  }
  if (!fewer.empty()) {
    legend.Add(
        (fewer.size() == 1 ? "hollow: n = " + std::to_string(fewer.begin()->first)
                           : std::string("hollow: fewer images")) +
            ", left out of the front",
        [&](double lx, double ly) { Marker(c, Shape::Circle, lx, ly, 3.5, "#333333", true); });
  }
  if (std::any_of(points.begin(), points.end(),
                  [](const TimedPoint& p) { return p.total->predictor && !p.total->best; })) {
    legend.Note("large: each coder's best predictor; small: its other predictors");
  }
  if (entropy) legend.Note("entropy rows left out: ideal sizes of a model, not coders run");
  if (!points.empty()) {
    legend.Note(cpu ? "time: CPU time of the coder (its threads, or 7za), median of repetitions"
                    : "time: wall clock, median of the repetitions (no CPU time kept)");
  }
  if (converted) legend.Note("predictors' points: their conversion's time added to the coder's");
  if (!encode && std::any_of(points.begin(), points.end(),
                             [](const TimedPoint& p) { return p.total->predictor.has_value(); })) {
    legend.Note("predictors' points: the coder's time alone, the inverse conversion not timed");
  }
  const double plotTop = legend.Bottom() + 16, plotBottom = plotTop + kPlotHeight;
  y.p0 = plotBottom;
  y.p1 = plotTop;
  x.p0 = plotLeft + (x.zeroSlot ? 40 : 0);
  x.p1 = plotRight;
  x.zeroPixel = plotLeft + 10;

  if (points.empty()) {
    c.Text((plotLeft + plotRight) / 2, (plotTop + plotBottom) / 2, kTextSize, Anchor::Middle,
           "no coder with a file and a time to show");
    c.out << "</g>\n";
    return plotBottom + 8;
  }
  Grid(c, y, plotLeft, plotRight);
  std::vector<double> xTicks = x.ticks;
  if (x.zeroSlot) xTicks.insert(xTicks.begin(), 0.0);
  for (double v : xTicks) c.Line(x.Map(v), plotTop, x.Map(v), plotBottom, "#e6e6e6", 1);
  YAxis(c, y, plotLeft, plotTop, plotBottom, "bits per pixel");
  c.Line(plotLeft, plotBottom, plotRight, plotBottom, "#333333", 1);
  if (x.zeroSlot) {  // the axis is broken between 0 and the logarithmic part
    const double bx = plotLeft + 25;
    c.out << "<rect x=\"" << Px(bx - 3) << "\" y=\"" << Px(plotBottom - 4)
          << "\" width=\"6\" height=\"8\" fill=\"white\"/>\n";
    for (double dx : {-3.0, 3.0}) {
      c.Line(bx + dx - 2, plotBottom + 4, bx + dx + 2, plotBottom - 4, "#333333", 1);
    }
  }
  for (double v : xTicks) {
    const double px = x.Map(v);
    c.Line(px, plotBottom, px, plotBottom + 4, "#333333", 1);
    const std::string text = TickText(v);
    if (c.Free(TextBox(px, plotBottom + 18, kTextSize, Anchor::Middle, text, false))) {
      c.Text(px, plotBottom + 18, kTextSize, Anchor::Middle, text, " class=\"tick-x\"");
    }
  }
  c.Text((plotLeft + plotRight) / 2, plotBottom + 36, kAxisTitleSize, Anchor::Middle,
         stepName + (cpu ? " CPU" : " wall-clock") + " time (s), summed over the images" +
             (x.log ? ", logarithmic scale" : ""));
  const double bottom = plotBottom + 36 + 8;
  if (slowest == 0) {
    c.Text((plotLeft + plotRight) / 2, plotTop + 20, kTextSize, Anchor::Middle,
           "every " + stepName + " time is 0 s", " fill=\"#555555\"");
  }

  // The front, fastest first, then the points over it and the rings that mark it.
  std::vector<const TimedPoint*> front;
  for (const TimedPoint& p : points) {
    if (p.front) front.push_back(&p);
  }
  std::sort(front.begin(), front.end(), [](auto a, auto b) {
    return a->seconds != b->seconds ? a->seconds < b->seconds : a->bpp > b->bpp;
  });
  std::string line;
  for (const TimedPoint* p : front) line += Px(x.Map(p->seconds)) + ',' + Px(y.Map(p->bpp)) + ' ';
  c.out << "<polyline class=\"front-line\" points=\"" << line
        << "\" fill=\"none\" stroke=\"#222222\" stroke-width=\"1.2\"/>\n";

  // Each coder measured at several levels (zstd:3, zstd:19, zstd) joined in the order of its
  // levels: its best predictor at each, or the codec's figure.
  std::map<std::string, std::vector<std::pair<int, const TimedPoint*>>> levels;
  for (const TimedPoint& p : points) {
    if (p.total->predictor && !p.total->best) continue;
    const coders::Coder* row = coders::CoderByName(p.total->coder);
    if (row == nullptr) continue;
    const std::string base = p.total->coder.substr(0, p.total->coder.find(':'));
    levels[base].emplace_back(row->level * 2 + (row->extreme ? 1 : 0), &p);
  }
  for (auto& [base, curve] : levels) {
    if (curve.size() < 2) continue;
    std::sort(curve.begin(), curve.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string polyline;
    for (const auto& [level, p] : curve)
      polyline += Px(x.Map(p->seconds)) + ',' + Px(y.Map(p->bpp)) + ' ';
    c.out << "<polyline class=\"level-curve\" data-coder=\"" << Xml(base) << "\" points=\""
          << polyline << "\" fill=\"none\" stroke=\""
          << lab.StyleOf(curve[0].second->total->coder).colour
          << "\" stroke-width=\"1.2\" stroke-dasharray=\"4 3\"/>\n";
  }

  Obstacles avoid;
  for (std::size_t k = 1; k < front.size(); ++k) {
    Trace(avoid.lines, x.Map(front[k - 1]->seconds), y.Map(front[k - 1]->bpp),
          x.Map(front[k]->seconds), y.Map(front[k]->bpp));
  }
  for (const TimedPoint& p : points) {
    const double px = x.Map(p.seconds), py = y.Map(p.bpp);
    const bool codec = !p.total->predictor;
    const Style& style = lab.StyleOf(p.total->coder);
    // Each coder's best predictor stands out; its other predictors are the cloud around it.
    const double r = codec ? 4.5 : p.total->best ? 3.5 : 2.5;
    Marker(c, codec ? Shape::Diamond : style.shape, px, py, r, style.colour, !p.compared,
           " class=\"point\"" + DataAttributes(*p.total) + " data-bpp=\"" + p.bppText +
               "\" data-seconds=\"" + p.secondsText + '"',
           HoverText(*p.total));
    avoid.marks.push_back(MarkerBox(px, py, r + 1));
  }
  for (const TimedPoint* p : front) {
    const double px = x.Map(p->seconds), py = y.Map(p->bpp);
    c.out << "<circle class=\"front\"" << DataAttributes(*p->total) << " data-bpp=\"" << p->bppText
          << "\" data-seconds=\"" << p->secondsText << "\" cx=\"" << Px(px) << "\" cy=\"" << Px(py)
          << "\" r=\"7\" fill=\"none\" stroke=\"#222222\" stroke-width=\"1.2\"/>\n";
    avoid.marks.push_back(MarkerBox(px, py, 8));
  }
  // Labels: the front first, then the codecs and each coder's best predictor off it.
  const Box bounds{plotLeft + 1, plotTop, width - 4, plotBottom - 1};
  const auto label = [&](const TimedPoint& p) {
    const std::string text =
        p.total->predictor ? p.total->coder + ' ' + p.total->name : p.total->coder;
    PlaceLabel(c, avoid, bounds, MarkerBox(x.Map(p.seconds), y.Map(p.bpp), p.front ? 8 : 5.5), 2,
               kSmallSize, text,
               p.front               ? " class=\"front-label\""
               : !p.total->predictor ? " class=\"codec-label\""
                                     : " class=\"best-label\" fill=\"" +
                                           Darker(lab.StyleOf(p.total->coder).colour) + '"');
  };
  for (const TimedPoint* p : front) label(*p);
  for (const TimedPoint& p : points) {
    if (!p.front && !p.total->predictor) label(p);
  }
  for (const TimedPoint& p : points) {
    if (!p.front && p.total->predictor && p.total->best) label(p);
  }
  c.out << "</g>\n";
  return bottom;
}

}  // namespace

void WriteSvg(std::ostream& out, const std::vector<Total>& totals, ChartClock clock) {
  // One panel of both charts per population: figures over different images never share one.
  std::vector<std::vector<Total>> populations;
  for (const Total& t : totals) {
    if (populations.empty() || populations.back().front().Population() != t.Population()) {
      populations.emplace_back();
    }
    populations.back().push_back(t);
  }
  std::vector<Lab> labs;
  std::vector<PredictorLayout> layouts;
  std::vector<const std::vector<Total>*> members;
  double width = kPageWidth;
  for (const auto& group : populations) {
    Lab lab = Gather(group);
    if (lab.series.empty() && lab.codecs.empty()) continue;
    lab.population = group.front().Population();
    if (populations.size() > 1) {
      lab.id = "-";
      for (const char ch : lab.population) {
        lab.id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
      }
    }
    layouts.push_back(MeasurePredictorChart(lab, width));
    labs.push_back(std::move(lab));
    members.push_back(&group);
  }
  Canvas c;
  double height = 0;
  if (labs.empty()) {
    height = 80;
    c.Text(width / 2, 46, kTitleSize, Anchor::Middle, "nothing measured", {}, true);
  }
  for (std::size_t i = 0; i < labs.size(); ++i) {
    const double middle = PredictorChart(c, labs[i], layouts[i], height, width);
    const double encoded =
        TimeChart(c, labs[i], *members[i], middle + 24, width, TimeStep::Encode, clock);
    height = TimeChart(c, labs[i], *members[i], encoded + 24, width, TimeStep::Decode, clock) +
             (i + 1 < labs.size() ? 36 : 0);
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Fixed(kPageInches, 2)
      << "in\" height=\"" << Fixed(height * kPageInches / width, 2) << "in\" viewBox=\"0 0 "
      << Px(width) << ' ' << Px(height)
      << "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" fill=\"#222222\">\n"
      << "<title>Bits per pixel per predictor and coder; size against encode and decode time; "
         "measured on "
      << Xml(totals.empty() ? std::string("nothing") : ModeText(totals.front().mode))
      << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << c.out.str() << "</svg>\n";
}

}  // namespace ravek::batch
