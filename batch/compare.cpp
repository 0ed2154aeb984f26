// SPDX-License-Identifier: MIT
#include "batch/compare.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <tuple>

#include "batch/measure.hpp"
#include "batch/paired_stats.hpp"
#include "batch/report.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

std::string Family(const std::string& coder) { return coder.substr(0, coder.find(':')); }

std::string PredictorText(const std::optional<unsigned>& p) {
  return p ? std::to_string(*p) + ":" + std::string(PredictorName(*p)) : std::string("-");
}

// A's coder for each of B's: the same name, or the only one of the same family in each run.
std::map<std::string, std::string> PairCoders(const std::vector<Record>& a,
                                              const std::vector<Record>& b) {
  std::set<std::string> inA, inB;
  for (const auto& r : a) inA.insert(r.coder);
  for (const auto& r : b) inB.insert(r.coder);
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

struct Pair {
  const Record* a;
  const Record* b;
};

// A population's pairs: their totals, and each image's change for the paired tests.
struct Group {
  int images = 0;
  std::int64_t bytesA = 0, bytesB = 0, pixels = 0;
  std::vector<double> differences;  // bpp B - bpp A
  std::vector<double> changes;      // (B - A) / A, in %
};

std::string LatexText(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (std::string("&%$#_{}").find(ch) != std::string::npos) {
      out += '\\';
      out += ch;
    } else if (ch == '~' || ch == '^' || ch == '\\') {
      out += ch == '\\' ? "\\textbackslash{}" : ch == '~' ? "\\textasciitilde{}" : "\\^{}";
    } else if (ch == '<' || ch == '>' || ch == '|') {
      // The default font encoding has no such glyphs in text: they would print as others.
      out += ch == '<' ? "\\textless{}" : ch == '>' ? "\\textgreater{}" : "\\textbar{}";
    } else {
      out += ch;
    }
  }
  return out;
}

// A cell of a Markdown table: a bar would end it, a backslash escape what follows.
std::string MarkdownText(const std::string& text) {
  std::string out;
  for (const char ch : ForTerminal(text)) {
    if (ch == '|') out += '\\';
    out += ch;
  }
  return out;
}

// A cell in each form: text for a terminal, a Markdown cell, or LaTeX.
class Cells {
 public:
  explicit Cells(TableForm form) : form_(form) {}

  std::string Text(const std::string& text) const {
    switch (form_) {
      case TableForm::Markdown:
        return MarkdownText(text);
      case TableForm::Latex:
        return LatexText(ForTerminal(text));
      case TableForm::Text:
        break;
    }
    return ForTerminal(text);
  }
  std::string Coders(const std::string& a, const std::string& b) const {
    if (a == b) return Text(a);
    return Text(a) + (form_ == TableForm::Latex ? " $\\to$ " : " -> ") + Text(b);
  }
  // A signed figure: a real minus in LaTeX.
  std::string Signed(double value, int decimals) const {
    std::string text = value > 0 ? "+" : "";
    text += Fixed(value, decimals);
    if (form_ == TableForm::Latex && text[0] == '-') text = "$-$" + text.substr(1);
    return text;
  }
  std::string Percent(double value) const {
    return Signed(value, 2) + (form_ == TableForm::Latex ? "\\,\\%" : " %");
  }
  std::string P(double p) const {
    if (p < 0.0001) return form_ == TableForm::Latex ? "$<$0.0001" : "<0.0001";
    return Fixed(p, 4);
  }

 private:
  TableForm form_;
};

void WriteMarkdown(std::ostream& out, const std::vector<std::vector<std::string>>& table,
                   const std::string& align) {
  for (std::size_t r = 0; r < table.size(); ++r) {
    out << "|";
    for (const auto& cell : table[r]) out << " " << cell << " |";
    out << "\n";
    if (r == 0) {
      out << "|";
      for (const char a : align) out << (a == 'r' ? " ---: |" : a == 'c' ? " :---: |" : " --- |");
      out << "\n";
    }
  }
}

// A table no wider than the column: shrunk when it would be wider, as it is when it is not.
void WriteLatex(std::ostream& out, const std::vector<std::vector<std::string>>& table,
                const std::string& align) {
  out << "\\noindent\\resizebox{\\ifdim\\width>\\columnwidth\\columnwidth\\else\\width\\fi}{!}{%\n"
      << "\\begin{tabular}{" << align << "}\n\\toprule\n";
  for (std::size_t r = 0; r < table.size(); ++r) {
    for (std::size_t c = 0; c < table[r].size(); ++c) out << (c ? " & " : "") << table[r][c];
    out << " \\\\\n" << (r == 0 ? "\\midrule\n" : "");
  }
  out << "\\bottomrule\n\\end{tabular}}\n";
}

}  // namespace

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
  if (modesA.size() > 1 || modesB.size() > 1 || (!a.empty() && !b.empty() && modesA != modesB)) {
    const auto text = [](const std::set<std::string>& modes) {
      std::string t;
      for (const auto& m : modes) t += (t.empty() ? "" : " and ") + m;
      return t;
    };
    return "A measured the " + text(modesA) + ", B the " + text(modesB) +
           ": figures of two modes do not compare";
  }
  const std::string mode = a.empty() ? std::string("bitmap") : a.front().mode;
  const std::string rootA = CommonFolder(imagesA), rootB = CommonFolder(imagesB);
  const auto coders = PairCoders(a, b);

  using Key = std::tuple<std::string, std::string, int>;  // image under its root, coder, p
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

  const auto bpp = [](std::int64_t bytes, std::int64_t pixels) {
    return pixels > 0 ? 8.0 * static_cast<double>(bytes) / static_cast<double>(pixels) : 0.0;
  };
  const auto change = [](std::int64_t from, std::int64_t to) {
    return from > 0 ? 100.0 * static_cast<double>(to - from) / static_cast<double>(from) : 0.0;
  };

  // Per population, coder pair and predictor, over the images measured in both.
  using GroupKey = std::tuple<std::string, std::string, std::string, int>;
  std::map<GroupKey, Group> groups;
  for (const Pair& p : pairs) {
    Group& g = groups[{p.a->imageClass.value_or("unknown"), p.a->coder, p.b->coder,
                       p.a->predictor ? static_cast<int>(*p.a->predictor) : -1}];
    const std::int64_t pixels = p.a->pixels.value_or(0);
    ++g.images;
    g.bytesA += *p.a->bytes;
    g.bytesB += *p.b->bytes;
    g.pixels += pixels;
    // Each difference is the one rounding of an exact fraction: equal ones tie exactly.
    const auto delta = static_cast<double>(*p.b->bytes - *p.a->bytes);
    g.differences.push_back(pixels > 0 ? 8.0 * delta / static_cast<double>(pixels) : delta);
    g.changes.push_back(change(*p.a->bytes, *p.b->bytes));
  }

  const Cells cell(form);
  const bool paper = form != TableForm::Text;
  const auto predictorText = [&](int p) {
    if (rows) return cell.Coders(PredictorText(rows->first), PredictorText(rows->second));
    return cell.Text(PredictorText(p < 0 ? std::nullopt : std::optional<unsigned>(p)));
  };
  // The totals and, image by image, the paired figures. The Markdown table keeps the byte
  // totals and the mode; the LaTeX one, for a column of a paper, the bits per pixel alone.
  std::vector<std::vector<std::string>> totals, paired;
  if (form == TableForm::Latex) {
    totals.push_back({"class", "coder", "predictor", "images", "bpp A", "bpp B", "change", "median",
                      "better/worse/tied", "$p$ Wilcoxon", "$p$ sign"});
  } else if (form == TableForm::Markdown) {
    totals.push_back({"class", "coder", "predictor", "images", "bytes A", "bytes B", "change",
                      "bpp A", "bpp B", "median", "better/worse/tied", "p Wilcoxon", "p sign",
                      "mode"});
  } else {
    totals.push_back({"class", "coder", "predictor", "images", "bytes A", "bytes B", "change",
                      "bpp A", "bpp B", "mode"});
    paired.push_back({"class", "coder", "predictor", "images", "median", "better", "worse", "tied",
                      "W+", "p Wilcoxon", "", "p sign"});
  }
  for (const auto& [key, g] : groups) {
    const auto& [population, ca, cb, p] = key;
    const PairedTest t = TestPairs(g.differences);
    const std::string median = cell.Percent(Median(g.changes));
    // Better: B smaller.
    const std::string counts = std::to_string(t.negative) + "/" + std::to_string(t.positive) + "/" +
                               std::to_string(t.zero);
    std::vector<std::string> row = {cell.Text(population), cell.Coders(ca, cb), predictorText(p),
                                    std::to_string(g.images)};
    if (form != TableForm::Latex)
      row.insert(row.end(), {std::to_string(g.bytesA), std::to_string(g.bytesB),
                             cell.Percent(change(g.bytesA, g.bytesB))});
    row.insert(row.end(), {Fixed(bpp(g.bytesA, g.pixels), 3), Fixed(bpp(g.bytesB, g.pixels), 3)});
    if (form == TableForm::Latex) row.push_back(cell.Percent(change(g.bytesA, g.bytesB)));
    if (paper) {
      row.insert(row.end(), {median, counts, cell.P(t.wilcoxonP), cell.P(t.signP)});
      if (form == TableForm::Markdown) row.push_back(mode);
    } else {
      row.push_back(mode);
      paired.push_back({population, cell.Coders(ca, cb), predictorText(p), std::to_string(g.images),
                        median, std::to_string(t.negative), std::to_string(t.positive),
                        std::to_string(t.zero), Fixed(t.wPlus, 1), cell.P(t.wilcoxonP),
                        t.exact ? "exact" : "normal", cell.P(t.signP)});
    }
    totals.push_back(std::move(row));
  }

  // Each pair, when asked for.
  std::vector<std::vector<std::string>> images;
  if (form == TableForm::Latex) {
    images.push_back({"image", "coder", "predictor", "bpp A", "bpp B", "change"});
  } else {
    images.push_back(
        {"image", "coder", "predictor", "bytes A", "bytes B", "change", "bpp A", "bpp B"});
  }
  for (const Pair& p : pairs) {
    if (!perImage) break;
    const std::string bppA = p.a->bitsPerPixel ? Fixed(*p.a->bitsPerPixel, 3) : "-";
    const std::string bppB = p.b->bitsPerPixel ? Fixed(*p.b->bitsPerPixel, 3) : "-";
    const std::string changed = cell.Percent(change(*p.a->bytes, *p.b->bytes));
    std::vector<std::string> row = {
        cell.Text(PathUnder(p.a->image, rootA)), cell.Coders(p.a->coder, p.b->coder),
        rows ? predictorText(0) : cell.Text(PredictorText(p.a->predictor))};
    if (form == TableForm::Latex) {
      row.insert(row.end(), {bppA, bppB, changed});
    } else {
      row.insert(row.end(),
                 {std::to_string(*p.a->bytes), std::to_string(*p.b->bytes), changed, bppA, bppB});
    }
    images.push_back(std::move(row));
  }

  switch (form) {
    case TableForm::Markdown:
      if (perImage) {
        WriteMarkdown(out, images, "lllrrrrr");
        out << "\n";
      }
      WriteMarkdown(out, totals, "lllrrrrrrrcrrl");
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
        WriteLatex(out, images, "lllrrr");
        out << "\n";
      }
      WriteLatex(out, totals, "lllrrrrrcrr");
      return {};
    case TableForm::Text:
      break;
  }
  out << "Both runs measured " << ModeText(mode) << ".\n";
  if (perImage) {
    out << "Per image (names under each run's common folder); change = (B - A) / A.\n";
    PrintAligned(out, images);
    out << "\n";
  }
  out << "Totals per population over the images measured in both runs.\n";
  PrintAligned(out, totals);
  out << "\nImage by image: the median change; how many images B made smaller (better), larger\n"
         "(worse) or left alike (tied); two-sided p of the Wilcoxon signed-rank test on the bpp\n"
         "differences (W+: the ranks' sum of those B made larger; exact up to "
      << kExactSignedRankLimit
      << " images that\n"
         "changed, else the normal approximation) and of the exact sign test, which to read when\n"
         "few images changed.\n";
  PrintAligned(out, paired);
  return {};
}

}  // namespace ravek::batch
