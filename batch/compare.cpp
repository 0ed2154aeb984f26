// SPDX-License-Identifier: MIT
#include "batch/compare.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <tuple>

#include "batch/measure.hpp"
#include "batch/paired_stats.hpp"
#include "batch/report.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

// Cuts at the first colon, so "zstd:3" gives "zstd". Without a colon find returns npos, and substr
// then takes the whole name.
std::string Family(const std::string& coder) { return coder.substr(0, coder.find(':')); }

std::string PredictorText(const std::optional<unsigned>& p) {
  return p ? std::to_string(*p) + ":" + std::string(PredictorName(*p)) : std::string("-");
}

// A's coder for each of B's: the same name, or the only one of the same family in each run.
std::map<std::string, std::string> PairCoders(const std::vector<Record>& a,
                                              const std::vector<Record>& b) {
  // Sets, because a coder recurs for every image it ran on, and the family search below must count
  // distinct names.
  std::set<std::string> inA, inB;
  for (const auto& r : a) inA.insert(r.coder);
  for (const auto& r : b) inB.insert(r.coder);
  // Gives a name only if it is the family's single one: a second match returns nothing, just as no
  // match does.
  const auto only = [](const std::set<std::string>& names, const std::string& family) {
    std::optional<std::string> found;
    for (const auto& n : names) {
      if (Family(n) != family) continue;
      if (found) return std::optional<std::string>();
      found = n;
    }
    return found;
  };
  std::map<std::string, std::string> pairs;  // A's name -> B's
  // An equal name wins over the family. If A ran "zstd:3" and "zstd:19" and B ran "zstd:19" alone,
  // "zstd:19" pairs with itself and "zstd:3" gets no entry, since A has two of that family. No two
  // of A's names can therefore share a B name through the family.
  for (const auto& name : inA) {
    if (inB.contains(name)) {
      pairs[name] = name;
    } else if (const auto mine = only(inA, Family(name)), theirs = only(inB, Family(name));
               mine && theirs) {
      pairs[name] = *theirs;
    }
  }
  return pairs;
}

// Points into the two record vectors passed to WriteComparison, which must stay unchanged while
// pairs are in use.
struct Pair {
  const Record* a;
  const Record* b;
};

// A population's pairs: each run's records of them, summed as a run sums its own, and each
// image's change for the paired tests.
struct Group {
  // All four vectors grow together, one element per pair, so the same index means the same image
  // in each.
  std::vector<Record> a, b;         // B's in A's population, so that the two pool alike
  std::vector<double> differences;  // bpp B - bpp A
  std::vector<double> changes;      // (B - A) / A, in %
};

// The total of records of one population, coder and predictor, as a run makes it.
Total Sum(const std::vector<Record>& records) {
  // Takes the first total that is not a per-image best. The caller passes records of one group
  // only, so that one total stands for them all.
  for (Total& t : Totals(records)) {
    if (!t.perImageBest) return std::move(t);
  }
  // Reached when there is no such total, as for no records: a default Total.
  return {};
}

// Cells in each form: names are text, which the table writer escapes; the figures carry their
// form's markup (a real minus in LaTeX).
class Cells {
 public:
  explicit Cells(TableForm form) : form_(form) {}

  // Equal names go out as plain text. Two names joined by an arrow become markup, which the table
  // writer does not escape, so each name is escaped here first.
  Cell Coders(const std::string& a, const std::string& b) const {
    if (a == b) return a;
    return Cell::Markup(Escape(form_, a) + (form_ == TableForm::Latex ? " $\\to$ " : " -> ") +
                        Escape(form_, b));
  }
  // A change that rounds to zero has no sign.
  Cell Signed(double value, int decimals) const {
    // The sign is decided on the printed digits, not on the value: 0.004 at two decimals has no
    // digit from 1 to 9 left and gets no plus, while 0.006 prints as +0.01.
    const std::string digits = Fixed(value, decimals);
    std::string text =
        value > 0 && digits.find_first_of("123456789") != std::string::npos ? "+" + digits : digits;
    if (form_ == TableForm::Latex && text[0] == '-') text = "$-$" + text.substr(1);
    return Cell::Markup(text);
  }
  // Reuses the text of Signed and marks the whole as markup again, so the LaTeX minus and the
  // escaped percent sign reach the output untouched.
  Cell Percent(double value) const {
    return Cell::Markup(Signed(value, 2).text + (form_ == TableForm::Latex ? "\\,\\%" : " %"));
  }
  // A p-value such as 0.00004 would print as 0.0000 at four decimals, so small ones are given as a
  // bound.
  Cell P(double p) const {
    if (p < 0.0001) return Cell::Markup(form_ == TableForm::Latex ? "$<$0.0001" : "<0.0001");
    return Fixed(p, 4);
  }

 private:
  TableForm form_;
};

// Columns by letter: l left, r right, c centred.
std::vector<Align> Columns(std::string_view letters) {
  // Any letter other than r and c counts as left. The string needs one letter for each header cell
  // of its table.
  std::vector<Align> align;
  for (const char a : letters)
    align.push_back(a == 'r' ? Align::Right : a == 'c' ? Align::Center : Align::Left);
  return align;
}

}  // namespace

// Works in stages: check the modes, index B's records, look up each of A's in that index, gather
// the pairs into groups, fill the tables, then print them. Both error returns come before the
// first write to `out`, so a non-empty result means nothing was printed.
std::string WriteComparison(std::ostream& out, const std::vector<Record>& a,
                            const std::vector<Record>& b, TableForm form, bool perImage,
                            std::optional<PredictorPair> rows) {
  std::vector<std::string> imagesA, imagesB;
  for (const auto& r : a) imagesA.push_back(r.image);
  for (const auto& r : b) imagesB.push_back(r.image);
  // Figures of the two modes measure different bytes: a change between them says nothing.
  const auto modeOf = [](const std::vector<Record>& run) {
    std::set<std::string> modes;
    for (const auto& r : run) modes.insert(r.mode);
    return modes;
  };
  const std::set<std::string> modesA = modeOf(a), modesB = modeOf(b);
  // A run that mixes modes is refused, and so are two runs of different modes. An empty run has no
  // mode to disagree with and is left to the message about missing pairs below.
  if (modesA.size() > 1 || modesB.size() > 1 || (!a.empty() && !b.empty() && modesA != modesB)) {
    const auto text = [](const std::set<std::string>& modes) {
      std::string t;
      for (const auto& m : modes) t += (t.empty() ? "" : " and ") + m;
      return t;
    };
    return "A measured the " + text(modesA) + ", B the " + text(modesB) +
           ": figures of two modes do not compare";
  }
  // After the check above, A's first record speaks for every record of both runs. The fallback is
  // never printed: an empty A makes no pairs, and the function returns before any output.
  const std::string mode = a.empty() ? std::string("bitmap") : a.front().mode;
  // Taken over all records, including unmeasured ones and those `rows` leaves out, so the choice
  // of predictors does not shift the relative names that serve as keys.
  const std::string rootA = CommonFolder(imagesA), rootB = CommonFolder(imagesB);
  const auto coders = PairCoders(a, b);

  using Key = std::tuple<std::string, std::string, int>;  // image under its root, coder, p
  // Holds B's measured records under B's own coder names. A record without a predictor is keyed
  // with -1, and if a key occurs twice the later record replaces the earlier.
  std::map<Key, const Record*> fromB;
  const auto predictorOf = [](const Record& r) { return r.predictor ? int(*r.predictor) : -1; };
  for (const auto& r : b) {
    if (r.Measured() && (!rows || predictorOf(r) == int(rows->second)))
      fromB[{PathUnder(r.image, rootB), r.coder, predictorOf(r)}] = &r;
  }
  std::vector<Pair> pairs;
  for (const auto& r : a) {
    const auto partner = coders.find(r.coder);
    if (!r.Measured() || partner == coders.end()) continue;
    // With `rows` of 2 and 5, only A's records of predictor 2 pass here, and each is looked up
    // under predictor 5, the only one indexed from B. Without `rows` a record looks for its own
    // predictor.
    if (rows && predictorOf(r) != int(rows->first)) continue;
    const auto it = fromB.find(
        {PathUnder(r.image, rootA), partner->second, rows ? int(rows->second) : predictorOf(r)});
    if (it != fromB.end()) pairs.push_back({&r, it->second});
  }
  if (pairs.empty()) {
    if (!rows) return "no image, coder and predictor measured in both runs";
    return "no image and coder measured with " + PredictorText(rows->first) + " in A and " +
           PredictorText(rows->second) + " in B";
  }

  // Relative to A: 200 bytes to 150 gives -25. A size of zero has no relative change and counts as
  // 0, which avoids the division.
  const auto change = [](std::int64_t from, std::int64_t to) {
    return from > 0 ? 100.0 * static_cast<double>(to - from) / static_cast<double>(from) : 0.0;
  };

  // Per population, coder pair and predictor, over the images measured in both.
  using GroupKey = std::tuple<std::string, std::string, std::string, int>;
  // The map's order is the order of the printed rows: by population, then A's coder, B's coder and
  // predictor, whatever the order of the records.
  std::map<GroupKey, Group> groups;
  for (const Pair& p : pairs) {
    Group& g = groups[{p.a->imageClass.value_or("unknown"), p.a->coder, p.b->coder,
                       p.a->predictor ? static_cast<int>(*p.a->predictor) : -1}];
    g.a.push_back(*p.a);
    g.b.push_back(*p.b);
    // Changes the group's copy, not the caller's record. Sum returns a single total, so B records
    // left under another class could drop out of B's figures.
    g.b.back().imageClass = p.a->imageClass;
    const std::int64_t pixels = p.a->pixels.value_or(0);
    // Each difference is the one rounding of an exact fraction: equal ones tie exactly.
    const auto delta = static_cast<double>(*p.b->bytes - *p.a->bytes);
    // Without a pixel count the plain byte difference stands in: its sign still tells better from
    // worse.
    g.differences.push_back(pixels > 0 ? BitsPerPixel(delta, pixels) : delta);
    g.changes.push_back(change(*p.a->bytes, *p.b->bytes));
  }

  const Cells cell(form);
  const bool paper = form != TableForm::Text;
  const auto predictorText = [&](int p) {
    // With `rows` every line compares the same two predictors, so the argument is ignored.
    // Otherwise -1 turns back into no predictor and shows as "-".
    if (rows) return cell.Coders(PredictorText(rows->first), PredictorText(rows->second));
    return Cell(PredictorText(p < 0 ? std::nullopt : std::optional<unsigned>(p)));
  };
  // The totals and, image by image, the paired figures. The Markdown table keeps the byte
  // totals and the mode; the LaTeX one, for a column of a paper, the bits per pixel alone.
  // The terminal's tables stand left-aligned.
  Table totals, paired;
  if (form == TableForm::Latex) {
    totals.align = Columns("lllrrrrrcrr");
    totals.rows.push_back({"class", "coder", "predictor", "images", "bpp A", "bpp B", "change",
                           "median", "better/worse/tied", Cell::Markup("$p$ Wilcoxon"),
                           Cell::Markup("$p$ sign")});
  } else if (form == TableForm::Markdown) {
    totals.align = Columns("lllrrrrrrrcrrl");
    totals.rows.push_back({"class", "coder", "predictor", "images", "bytes A", "bytes B", "change",
                           "bpp A", "bpp B", "median", "better/worse/tied", "p Wilcoxon", "p sign",
                           "mode"});
  } else {
    totals.rows.push_back({"class", "coder", "predictor", "images", "bytes A", "bytes B", "change",
                           "bpp A", "bpp B", "mode"});
    // The unnamed column says how the Wilcoxon p beside it was found, "exact" or "normal".
    paired.rows.push_back({"class", "coder", "predictor", "images", "median", "better", "worse",
                           "tied", "W+", "p Wilcoxon", "", "p sign"});
  }
  for (const auto& [key, g] : groups) {
    const auto& [population, ca, cb, p] = key;
    // The two figures weigh images differently. With sizes 100, 100 and 800 going to 50, 50 and
    // 800, the totals change by -10 % (1000 to 900), but the median of the images' changes is -50
    // %.
    const Total ta = Sum(g.a), tb = Sum(g.b);
    const PairedTest t = TestPairs(g.differences);
    const Cell median = cell.Percent(Median(g.changes));
    const Cell changed = cell.Percent(change(ta.bytes, tb.bytes));
    // Better: B smaller.
    const std::string counts = std::to_string(t.negative) + "/" + std::to_string(t.positive) + "/" +
                               std::to_string(t.zero);
    // Cells must follow the header of the same form: LaTeX has the change after the bits per pixel
    // and no byte columns, the others have bytes and change before them. A column added here needs
    // its header cell and, in the paper forms, its alignment letter.
    std::vector<Cell> row = {population, cell.Coders(ca, cb), predictorText(p),
                             std::to_string(ta.images)};
    if (form != TableForm::Latex)
      row.insert(row.end(), {std::to_string(ta.bytes), std::to_string(tb.bytes), changed});
    row.insert(row.end(), {Fixed(ta.BitsPerPixel(), 3), Fixed(tb.BitsPerPixel(), 3)});
    if (form == TableForm::Latex) row.push_back(changed);
    if (paper) {
      row.insert(row.end(), {median, counts, cell.P(t.wilcoxonP), cell.P(t.signP)});
      if (form == TableForm::Markdown) row.emplace_back(mode);
    } else {
      row.emplace_back(mode);
      paired.rows.push_back({population, cell.Coders(ca, cb), predictorText(p),
                             std::to_string(ta.images), median, std::to_string(t.negative),
                             std::to_string(t.positive), std::to_string(t.zero), Fixed(t.wPlus, 1),
                             cell.P(t.wilcoxonP), t.exact ? "exact" : "normal", cell.P(t.signP)});
    }
    totals.rows.push_back(std::move(row));
  }

  // Each pair, when asked for.
  Table images;
  if (form == TableForm::Latex) {
    images.align = Columns("lllrrr");
    images.rows.push_back({"image", "coder", "predictor", "bpp A", "bpp B", "change"});
  } else {
    if (form == TableForm::Markdown) images.align = Columns("lllrrrrr");
    images.rows.push_back(
        {"image", "coder", "predictor", "bytes A", "bytes B", "change", "bpp A", "bpp B"});
  }
  for (const Pair& p : pairs) {
    // Without `perImage` the table keeps its header alone, and no branch below writes it.
    if (!perImage) break;
    const std::string bppA = p.a->bitsPerPixel ? Fixed(*p.a->bitsPerPixel, 3) : "-";
    const std::string bppB = p.b->bitsPerPixel ? Fixed(*p.b->bitsPerPixel, 3) : "-";
    const Cell changed = cell.Percent(change(*p.a->bytes, *p.b->bytes));
    // The 0 is only a placeholder, since predictorText ignores its argument when `rows` is set.
    std::vector<Cell> row = {PathUnder(p.a->image, rootA), cell.Coders(p.a->coder, p.b->coder),
                             rows ? predictorText(0) : Cell(PredictorText(p.a->predictor))};
    if (form == TableForm::Latex) {
      row.insert(row.end(), {bppA, bppB, changed});
    } else {
      row.insert(row.end(),
                 {std::to_string(*p.a->bytes), std::to_string(*p.b->bytes), changed, bppA, bppB});
    }
    images.rows.push_back(std::move(row));
  }

  // The paper forms return from inside the switch; the text form leaves it and prints below. With
  // no default, a compiler can warn when a new form has no case.
  switch (form) {
    case TableForm::Markdown:
      if (perImage) {
        WriteTable(out, images, form);
        out << "\n";
      }
      WriteTable(out, totals, form);
      return {};
    case TableForm::Latex:
      // The preamble it needs, and what the columns hold, for whoever takes it into a paper.
      out << "% ravek-batch compare: compiles as printed in\n"
          << "% \\documentclass{article}\\usepackage{booktabs}\\usepackage{graphicx}\n"
          << "% \\begin{document} ... \\end{document}\n"
          << "% Both runs measured " << ModeText(mode) << ".\n"
          << "% change: (B - A) / A over the total bytes; median: of the images' changes;\n"
          << "% better/worse/tied: the images B made smaller, larger, or left alike; p, "
             "two-sided,\n"
          << "% on the images' bpp differences: Wilcoxon signed-rank (exact up to "
          << kExactSignedRankLimit << " images that\n"
          << "% changed, else the normal approximation) and the exact sign test.\n";
      if (perImage) {
        WriteTable(out, images, form);
        out << "\n";
      }
      WriteTable(out, totals, form);
      return {};
    case TableForm::Text:
    case TableForm::Roff:
      break;
  }
  out << "Both runs measured " << ModeText(mode) << ".\n";
  if (perImage) {
    out << "Per image (names under each run's common folder); change = (B - A) / A.\n";
    WriteTable(out, images, TableForm::Text);
    out << "\n";
  }
  out << "Totals per population over the images measured in both runs.\n";
  WriteTable(out, totals, TableForm::Text);
  out << "\nImage by image: the median change; how many images B made smaller (better), larger\n"
         "(worse) or left alike (tied); two-sided p of the Wilcoxon signed-rank test on the bpp\n"
         "differences (W+: the ranks' sum of those B made larger; exact up to "
      << kExactSignedRankLimit
      << " images that\n"
         "changed, else the normal approximation) and of the exact sign test, which to read when\n"
         "few images changed.\n";
  WriteTable(out, paired, TableForm::Text);
  return {};
}

}  // namespace ravek::batch
